// With CBT_TEST_CONFINED_READERS set, the binary's jobs are read by real parse workers of the server
// binary, confined as the server confines them, in place of this process: the readers' own tests
// (CMake runs them so a second time, as "Confined.*") then show that nothing a reader does at job
// time is refused by the workers' filter or Landlock.
#include <gtest/gtest.h>

#include <cstdlib>

#include "reader/pool/parse.hpp"

namespace {

class ConfinedReaders : public ::testing::Environment {
 public:
  void SetUp() override {
    cbt::reader::pool::Settings s;
    s.executable = CBT_SERVER_BIN;
    s.arguments = {std::string(cbt::reader::pool::kWorkerFlag)};
    s.workers = 2;
    s.nice = 0;
    cbt::reader::pool::Start(s);
  }
  void TearDown() override { cbt::reader::pool::Stop(); }
};

[[maybe_unused]] const ::testing::Environment* const kConfined =
    std::getenv("CBT_TEST_CONFINED_READERS") ? ::testing::AddGlobalTestEnvironment(new ConfinedReaders) : nullptr;

}  // namespace
