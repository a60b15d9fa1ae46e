// The picture readers (data URL pictures as PNG, scanned papers' crops) over the input.
#include "fuzz/picture_feed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cbt::fuzz::Init();
  try {
    cbt::fuzz::Picture(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    // a refusal or a decoder's failure: what a worker answers
  }
  return 0;
}
