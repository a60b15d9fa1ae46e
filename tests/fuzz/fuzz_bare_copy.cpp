// The bare copy of a picture stored as sent: the plan of its parts and the server's check of the copy.
#include "fuzz/bare_copy_feed.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cbt::fuzz::Init();
  try {
    cbt::fuzz::BareCopy(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    // a picture whose parts cannot be told apart: refused, as a worker answers it
  }
  return 0;
}
