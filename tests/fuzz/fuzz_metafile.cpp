// The WMF and EMF readers (libwmf, libemf2svg) over the input, as the Word reader draws the
// pictures of OLE equations in a parse worker.
#include "fuzz/metafile_feed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cbt::fuzz::Init();
  cbt::fuzz::Metafile(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
