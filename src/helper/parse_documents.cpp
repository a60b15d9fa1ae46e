#include "helper/parse_readers.hpp"

namespace cbt::helper {

void RegisterDocumentReaders() {}

}  // namespace cbt::helper
