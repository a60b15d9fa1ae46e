#include <gtest/gtest.h>

#include <string>

#include "util/recent_decodes.hpp"

namespace {

// A kept text is not decoded again; once more distinct texts came than are kept, the oldest
// one decodes afresh, and the others stay.
TEST(RecentDecodes, KeepsTheLastFewAndDecodesAChangedTextAfresh) {
  cbt::util::RecentDecodes<std::string, 2> memo;
  int decodes = 0;
  auto get = [&](const std::string& text) {
    return memo.get(text, [&] {
      ++decodes;
      return "v:" + text;
    });
  };
  EXPECT_EQ(get("a"), "v:a");
  EXPECT_EQ(get("b"), "v:b");
  EXPECT_EQ(get("a"), "v:a");
  EXPECT_EQ(decodes, 2);
  EXPECT_EQ(get("c"), "v:c");  // pushes out "a", the oldest
  EXPECT_EQ(get("b"), "v:b");
  EXPECT_EQ(decodes, 3);
  EXPECT_EQ(get("a"), "v:a");
  EXPECT_EQ(decodes, 4);
}

}  // namespace
