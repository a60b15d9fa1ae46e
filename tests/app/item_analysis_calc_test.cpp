// The item-analysis calculators alone: group sizes, ties ranked the same way whatever the input
// order, a question without key, equal shares of two distractors.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "collection/soal_summary/analysis.hpp"

namespace {

using namespace cbt;
namespace sa = cbt::collection::soal_summary;

std::string pid(int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "p%03d", i);
  return buf;
}

// Equal scores are ranked by participant id, so the groups (and D) do not depend on the order
// the database returned the rows in; 100 results make groups of 27.
TEST(ItemAnalysisCalc, GroupsOfEqualScoresRepeat) {
  for (const int n : {30, 100}) {
    SCOPED_TRACE(n);
    const int g = n == 30 ? 10 : 27;
    std::vector<domain::ResultScore> results;
    for (int i = 0; i < n; ++i) results.push_back({pid(i), 50});
    // Correct: the g smallest ids (the upper group) and the last id (in the lower group).
    std::vector<domain::CorrectAnswer> correct;
    for (int i = 0; i < g; ++i) correct.push_back({"q", pid(i)});
    correct.push_back({"q", pid(n - 1)});
    correct.push_back({"q", pid(n - 1)});  // twice: still one member
    std::mt19937 rng(7);
    for (int round = 0; round < 5; ++round) {
      std::shuffle(results.begin(), results.end(), rng);
      auto d = sa::analyzeDiscriminationRandomized(results, correct, sa::kMinPerGroup, {"q", "untouched"});
      EXPECT_DOUBLE_EQ(d.at("q"), 1.0 - 1.0 / g);
      EXPECT_EQ(d.at("untouched"), 0);
    }
  }
  std::vector<domain::ResultScore> few(29, {"p", 1});
  EXPECT_TRUE(sa::analyzeDiscriminationRandomized(few, {{"q", "p"}}, 10, {"q"}).empty());
}

// Without a key every chosen option is a distractor; of two equal shares the smaller option id
// is the dominant one, whatever the order of the answers.
TEST(ItemAnalysisCalc, KeylessQuestionAndEqualShares) {
  std::vector<domain::ChosenOption> answers;
  for (int i = 0; i < 10; ++i) answers.push_back({"q", "c", 1});
  answers.push_back({"q", "b", 6});
  answers.push_back({"q", "b", 4});
  answers.push_back({"q", "", 5});  // no option: not counted
  std::mt19937 rng(3);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(answers.begin(), answers.end(), rng);
    auto out = sa::analyzeDominantDistractor(answers, {});
    ASSERT_EQ(out.count("q"), 1u);
    const auto& d = out.at("q");
    EXPECT_EQ(d.DominantDistractor, "b");
    EXPECT_EQ(d.MaxPersenD, 50);
    EXPECT_EQ(d.PersenBenar, 0);
    EXPECT_TRUE(d.IsConfusing);
    EXPECT_EQ(d.MaxDevFromUniform, 25);
    EXPECT_FALSE(d.IsRandomPattern);
  }
  // 19 chosen options are too few.
  EXPECT_TRUE(sa::analyzeDominantDistractor({{"q", "b", 19}, {"q", "", 3}}, {{"q", "b"}}).empty());
  EXPECT_EQ(sa::analyzeDominantDistractor({{"q", "b", 20}}, {{"q", "b"}}).at("q").PersenBenar, 100);
}

}  // namespace
