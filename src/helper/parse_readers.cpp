/*
 * Registers the text, document and picture jobs, in that order.
 */
#include "helper/parse_readers.hpp"

namespace cbt::helper {

void RegisterReaders() {
  RegisterTextReaders();
  RegisterDocumentReaders();
  RegisterPictureReaders();
}

}  // namespace cbt::helper
