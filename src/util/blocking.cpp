#include "util/blocking.hpp"

namespace cbt::util {

// Outside a thread pool that keeps spare threads, a blocking stretch changes nothing.
BlockingScope::BlockingScope() = default;
BlockingScope::~BlockingScope() = default;

}  // namespace cbt::util
