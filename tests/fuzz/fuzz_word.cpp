// The Word reader over a package built from the input: the document part, its relationships, the
// numbering part, the styles and the footnotes, cut apart at "<!--part-->" (parts left out are a
// minimal form).
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cbt::fuzz::Init();
  cbt::fuzz::Word(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
