// The image-zip reader over the input as the uploaded archive itself.
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cbt::fuzz::Init();
  cbt::fuzz::ImageZip(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
