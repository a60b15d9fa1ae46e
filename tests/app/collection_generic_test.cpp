/*
 * Runs the generic collection and the shuffle on small local row structs instead of domain types.
 * The key getters are the ones from the collection modules; they work here because the structs
 * have the fields they read. Groups, lookups and filtered results are all derived from one
 * constant collection, which has to come out unchanged. The shuffle is checked first for its
 * contents and then for how evenly the orders are spread.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "collection/collection.hpp"
#include "collection/group.hpp"
#include "collection/jadwal.hpp"
#include "collection/jawaban_soal.hpp"
#include "util/types.hpp"

namespace {

using cbt::collection::Collection;
using cbt::collection::Shuffle;
using V = std::vector<std::string>;

struct Row {
  std::string Id;
  std::string SoalId;
};
struct GroupRow {
  std::string Id;
  cbt::NullString ParentId;
};
struct JadwalRow {
  std::string Id;
  cbt::NullString EventId;
};

std::vector<std::string> ids(const std::vector<Row>& rows) {
  V out;
  for (const auto& r : rows) out.push_back(r.Id);
  return out;
}

TEST(Collection, GroupingLookupFilterAndKeys) {
  const Collection rows(std::vector<Row>{{"r1", "A"}, {"r2", "B"}, {"r3", "A"}});
  const auto bySoal = rows.GroupKeyString(cbt::collection::jawaban_soal::GetSoalId);
  EXPECT_EQ(bySoal.size(), 2u);
  // Rows keep their input order inside a group.
  EXPECT_EQ(ids(bySoal.at("A")), (V{"r1", "r3"}));
  EXPECT_EQ(ids(bySoal.at("B")), (V{"r2"}));

  const auto last = rows.WithKeyString(cbt::collection::jawaban_soal::GetSoalId);
  // With one row per key the last duplicate wins: r3 replaces r1 under A.
  EXPECT_EQ(last.at("A").Id, "r3");
  EXPECT_EQ(last.at("B").Id, "r2");

  EXPECT_EQ(rows.GetString(cbt::collection::jawaban_soal::GetSoalId), (V{"A", "B", "A"}));
  // Unique keys come in the order of their first appearance.
  EXPECT_EQ(rows.GetUniqueString(cbt::collection::jawaban_soal::GetSoalId), (V{"A", "B"}));

  const auto none = rows.Filter([](const Row&) { return false; });
  EXPECT_EQ(none.Size(), 0u);
  EXPECT_TRUE(none.GroupKeyString(cbt::collection::jawaban_soal::GetSoalId).empty());
  EXPECT_EQ(ids(rows.Filter([](const Row& r) { return r.Id != "r2"; }).Items()), (V{"r1", "r3"}));
  EXPECT_EQ(rows.Size(), 3u);  // operations never change the collection
}

TEST(Collection, NullKeysFallIntoOneGroup) {
  const Collection groups(std::vector<GroupRow>{{"g1", {}}, {"g2", cbt::NullString("g1")}, {"g3", {}}});
  const auto byParent = groups.GroupKeyString(cbt::collection::group::GetParentId);
  // A null parent is read as the empty key, so g1 and g3 meet there.
  EXPECT_EQ(byParent.at("").size(), 2u);
  EXPECT_EQ(byParent.at("g1").front().Id, "g2");

  JadwalRow stale{"j1", {}};
  stale.EventId.value = "leftover";  // a null value never shows its text
  const Collection jadwals(std::vector<JadwalRow>{stale, {"j2", cbt::NullString("e1")}});
  EXPECT_EQ(jadwals.GetString(cbt::collection::jadwal::GetEventId), (V{"", "e1"}));
}

TEST(Shuffle, IsAUniformPermutationAndLeavesTheInputAlone) {
  EXPECT_TRUE(Shuffle(std::vector<int>{}).empty());
  EXPECT_EQ(Shuffle(std::vector<std::string>{"only"}), V{"only"});

  std::vector<int> input(50);
  for (int i = 0; i < 50; ++i) input[i] = i;
  const auto copy = input;
  bool moved = false;
  for (int round = 0; round < 5; ++round) {
    auto out = Shuffle(input);
    // Multisets ignore order but count duplicates, so a lost or doubled element shows.
    EXPECT_EQ(std::multiset<int>(out.begin(), out.end()), std::multiset<int>(input.begin(), input.end()));
    // A shuffle may return the input order by chance; with 50 elements and five rounds that is
    // practically impossible every time.
    moved = moved || out != input;
  }
  EXPECT_TRUE(moved);
  EXPECT_EQ(input, copy);

  // All six orders of three elements come up about equally often (expected 1000 each).
  std::map<std::vector<int>, int> seen;
  for (int i = 0; i < 6000; ++i) ++seen[Shuffle(std::vector<int>{1, 2, 3})];
  EXPECT_EQ(seen.size(), 6u);
  // The standard deviation is about 29, so the band of 150 either way is some five deviations wide
  // and rarely fails by chance.
  for (const auto& [order, n] : seen) EXPECT_TRUE(n > 850 && n < 1150) << n;
}

}  // namespace
