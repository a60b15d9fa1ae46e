// The HTML page reader over the input as the page of an archive, with two images beside it.
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cbt::fuzz::Init();
  cbt::fuzz::HtmlPage(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
