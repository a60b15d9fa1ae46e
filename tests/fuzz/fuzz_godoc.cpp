// The Google Docs reader over the input as the export's JSON: both of its jobs, the second given
// a stored image for the inline objects "kix.1" and "kix.2".
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cbt::fuzz::Init();
  cbt::fuzz::Godoc(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
