// The readers of the parse jobs, registered once for the whole test binary as the server registers
// them at start-up: tests that call a reader or an import in process run its job in process.
#include <gtest/gtest.h>

#include "reader/jobs/registry.hpp"

namespace {

class ReadersRegistered : public ::testing::Environment {
 public:
  void SetUp() override { cbt::reader::jobs::RegisterReaders(); }
};

[[maybe_unused]] ::testing::Environment* const kReaders = ::testing::AddGlobalTestEnvironment(new ReadersRegistered);

}  // namespace
