#include "helper/parse_readers.hpp"

namespace cbt::helper {

void RegisterReaders() {
  RegisterTextReaders();
  RegisterDocumentReaders();
}

}  // namespace cbt::helper
