// The question-text judge over the input as a stored text, in process. Debian's gumbo 0.10.1 keeps
// its assertions and aborts on some short benign texts inside tables: such an abort found here is
// the reason texts are judged in parse workers, and its input is kept as a case for them.
#include "collection/alpha/active_content.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cbt;
  fuzz::Init();
  try {
    auto judged = collection::alpha::html::RemoveActiveContentFromStored(
        std::string_view(reinterpret_cast<const char*>(data), size));
    (void)judged;
  } catch (const domain::DomainError&) {
    // a refusal of the text, not a fault
  }
  return 0;
}
