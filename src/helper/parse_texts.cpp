/*
 * Registers no job; RegisterReaders calls it before the other groups.
 */
#include "helper/parse_readers.hpp"

namespace cbt::helper {

void RegisterTextReaders() {}

}  // namespace cbt::helper
