// The paper builder: selection modes, quotas, shuffling rules, initial answer forms and offsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "collection/gama/gama.hpp"
#include "util/json.hpp"

namespace {

using namespace cbt;
namespace gama = cbt::collection::gama;

// A fixed clock reading in microseconds, so a row's CreatedAt minus this value gives a small exact
// offset the tests can compare.
constexpr std::int64_t kNow = 1'700'000'000'000'000;

// An empty item leaves CompetenceItemId unset, which is enough for selection by type or in manual
// order; only the competence test passes item ids, since there a question is drawn through its
// item.
domain::Soal q(std::string id, int tipe, std::string item = {}) {
  domain::Soal s;
  s.Id = std::move(id);
  s.TipeSoal = tipe;
  if (!item.empty()) s.CompetenceItemId = NullString(std::move(item));
  return s;
}
// Several rows built for one question all get the same Id, so a test must tell such rows apart by
// their text and not by Id.
domain::JawabanSoal key(std::string soal, std::string text) {
  domain::JawabanSoal k;
  // Id is built before soal is moved into SoalId; in the other order it would read a moved-from
  // string.
  k.Id = soal + "-k";
  k.SoalId = std::move(soal);
  k.TextJawaban = NullString(std::move(text));
  return k;
}

// The input starts with no quota, key row or competence item, so a test that sets no quota draws
// nothing by type, as the last test of the file checks.
gama::Input input(std::vector<domain::Soal> soals) {
  gama::Input in;
  in.Soals = std::move(soals);
  in.Banksoal.Id = "bank";
  in.JadwalId = "jadwal";
  in.PesertaId = "peserta";
  in.Now = [] { return kNow; };
  return in;
}

std::vector<std::string> soal_ids(const std::vector<domain::JawabanPeserta>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.SoalId);
  return out;
}
// Offsets are in microseconds from the fixed clock, listed in row order.
std::vector<std::int64_t> offsets(const std::vector<domain::JawabanPeserta>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.CreatedAt.value.us - kNow);
  return out;
}

// With a quota of 2, a3 is dropped although e1 stands before it in the bank. The rows of type 1
// get offsets 0 and 1; e1 opens the next type's block at 5, which is the 2 rows already placed
// plus a gap of 3.
TEST(ExamPaperBuilder, ByTypeKeepsTypeOrderQuotasAndOffsets) {
  auto in = input({q("a1", 1), q("e1", 2), q("a2", 1), q("a3", 1)});
  in.Banksoal.Code01Max = 2;
  in.Banksoal.Code02Max = 5;
  const auto rows = gama::New(in)->GetAll();
  EXPECT_EQ(soal_ids(rows), (std::vector<std::string>{"a1", "a2", "e1"}));
  EXPECT_EQ(offsets(rows), (std::vector<std::int64_t>{0, 1, 5}));
  for (const auto& r : rows) {
    EXPECT_EQ(r.BanksoalId, "bank");
    EXPECT_EQ(r.JadwalId, "jadwal");
    EXPECT_EQ(r.PesertaId, "peserta");
    EXPECT_EQ(r.Part, 1);
    // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(r.Id.size(), 36u);
    EXPECT_FALSE(r.Answered || r.RaguRagu || r.Checked || r.Iscorrect);
    EXPECT_EQ(r.UpdatedAt, r.CreatedAt);
  }
  EXPECT_EQ(rows[0].Jawab.value, "0");
  // An essay starts as a JSON object with empty text and no images, where a single choice starts
  // as the plain text 0.
  EXPECT_EQ(rows[2].Jawab.value, R"({"text":"","images":[]})");
  // PaperAnswer is not set on e1, so its row carries no paper code.
  EXPECT_FALSE(rows[2].PaperCode.valid);
}

// The listening questions come first in the bank, yet their five rows come last, because blocks
// follow the type number. The quota of 5 takes the first five of twelve in bank order, even with
// AcakSoal on.
TEST(ExamPaperBuilder, ShufflingNeverTouchesListeningQuestions) {
  std::vector<domain::Soal> soals;
  for (int i = 0; i < 12; ++i) soals.push_back(q("l" + std::to_string(i), 3));
  for (int i = 0; i < 12; ++i) soals.push_back(q("p" + std::to_string(i), 1));
  auto in = input(soals);
  in.AcakSoal = true;
  in.Banksoal.Code03Max = 5;
  in.Banksoal.Code01Max = 12;
  // Each distinct order of the type 1 block is kept once, so a size above 1 proves that two rounds
  // differed.
  std::set<std::vector<std::string>> orders;
  for (int round = 0; round < 10; ++round) {
    auto ids = soal_ids(gama::New(in)->GetAll());
    ASSERT_EQ(ids.size(), 17u);
    EXPECT_EQ(std::vector<std::string>(ids.begin() + 12, ids.end()),
              (std::vector<std::string>{"l0", "l1", "l2", "l3", "l4"}));
    orders.insert(std::vector<std::string>(ids.begin(), ids.begin() + 12));
  }
  // Twelve questions have 12! orders, so ten even shuffles that all agree are practically
  // impossible and the check does not fail by chance.
  EXPECT_GT(orders.size(), 1u);  // type 1 comes out in new orders
}

// The quotas still apply while walking the bank: a3 is over the quota of 2 for type 1, and x has
// type 0, which no quota covers. The offset is the index in the bank and not in the paper, so the
// skipped a3 and x leave 4 and 5 unused and b3 gets 6.
TEST(ExamPaperBuilder, ManualOrderAppliesQuotasInBankOrderWithPositionOffsets) {
  auto in = input({q("b1", 4), q("a1", 1), q("a2", 1), q("b2", 4), q("a3", 1), q("x", 0), q("b3", 4)});
  in.Banksoal.SequenceType = 1;
  in.Banksoal.Code01Max = 2;
  in.Banksoal.Code04Max = 3;
  in.AcakSoal = true;  // no effect in this mode
  const auto rows = gama::New(in)->GetAll();
  EXPECT_EQ(soal_ids(rows), (std::vector<std::string>{"b1", "a1", "a2", "b2", "b3"}));
  EXPECT_EQ(offsets(rows), (std::vector<std::int64_t>{0, 1, 2, 3, 6}));
}

// By index the items run itemC, itemA, itemB. itemC has no questions and adds nothing, itemA gives
// 4 of its 10, and itemB asks for 9 but has only 2, so the paper holds 4 + 2 = 6 rows. The
// question of an unknown item is never drawn.
TEST(ExamPaperBuilder, CompetenceModeDrawsPerItemAndPart) {
  std::vector<domain::Soal> soals;
  for (int i = 0; i < 10; ++i) soals.push_back(q("m" + std::to_string(i), 5, "itemA"));
  soals.push_back(q("wrongtype", 1, "itemA"));  // type differs from its item's: not drawn
  soals.push_back(q("o1", 1, "itemB"));
  soals.push_back(q("o2", 1, "itemB"));
  soals.push_back(q("stray", 1, "nope"));
  auto in = input(soals);
  in.Banksoal.CompetenceId = NullString("comp");
  in.Banksoal.Code01Max = 0;  // quotas play no part
  domain::CompetenceItem a, b, empty;
  a.Id = "itemA", a.TipeSoal = 5, a.TotalSoal = 4, a.Part = 1, a.Index = 1;
  b.Id = "itemB", b.TipeSoal = 1, b.TotalSoal = 9, b.Part = 2, b.Index = 2;
  empty.Id = "itemC", empty.TipeSoal = 1, empty.TotalSoal = 3, empty.Index = 0;
  in.Items = {b, empty, a};  // sorted by index inside
  const auto rows = gama::New(in)->GetAll();
  ASSERT_EQ(rows.size(), 6u);
  // Offset 4 stays unused between the two items: itemA fills 0 to 3 and itemB begins at 5.
  EXPECT_EQ(offsets(rows), (std::vector<std::int64_t>{0, 1, 2, 3, 5, 6}));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rows[i].Part, 1);
  EXPECT_EQ(rows[4].SoalId, "o1");
  EXPECT_EQ(rows[5].Part, 2);
  // A negative number draws nothing and breaks nothing.
  in.Items[0].TotalSoal = -3;
  EXPECT_NO_THROW(gama::New(in)->GetAll());
}

// A key row holds a left and a right entry. The R4 row has a single entry and only adds a spare
// right side; the row with an empty left entry adds nothing, so R5 must not show up.
TEST(ExamPaperBuilder, MatchingFormsFromPairRows) {
  const std::vector<domain::JawabanSoal> keys = {
      key("m", R"([["L1","a"],["R1","b"]])"), key("m", R"([["L2","a"],["R2","b"]])"),
      key("m", R"([["L3","a"],["R3","b"]])"), key("m", R"([["R4","extra"]])"), key("m", R"([[],["R5","x"]])")};
  auto five = json::parse(*gama::InitialJawab(5, keys));
  ASSERT_TRUE(five && five->is_array());
  // A set drops repeats, so a size of 3 below proves that the three left items got three different
  // right sides.
  std::set<std::string> rights;
  std::vector<std::string> lefts;
  for (const auto& p : five->as_array()) {
    lefts.emplace_back(p.as_array()[0].as_string());
    rights.emplace(p.as_array()[1].as_string());
  }
  EXPECT_EQ(lefts, (std::vector<std::string>{"L1", "L2", "L3"}));
  EXPECT_EQ(rights.size(), 3u);
  // R4 may take the place of a true partner, so any three of the four right sides are accepted.
  for (const auto& r : rights) EXPECT_TRUE(r == "R1" || r == "R2" || r == "R3" || r == "R4") << r;
  EXPECT_EQ(*gama::InitialJawab(10, keys), R"([["L1",""],["L2",""],["L3",""]])");
  // Without a left item the result is the JSON text null, a present value, unlike the nullopt that
  // other types return when they have no key.
  EXPECT_EQ(*gama::InitialJawab(5, {}), "null");
  EXPECT_EQ(*gama::InitialJawab(10, {key("m", R"([["R4","extra"]])")}), "null");
}

TEST(ExamPaperBuilder, InitialFormsPerType) {
  // A want of nullopt means the type has no initial form, which differs from the empty string of
  // type 6. For type 11, cell 0_0 is fixed and 9_9 lies outside the 2 by 2 size, so only 1_1 is
  // left. Type 13 follows the groups and not the header, so header 1 gets no list. Type 14 is
  // keyed by position 1, not by the id P1.
  struct Case {
    int tipe;
    std::vector<domain::JawabanSoal> keys;
    std::optional<std::string> want;
  } cases[] = {
      {1, {}, "0"},
      {3, {}, "0"},
      {15, {}, "0"},
      {4, {}, "[]"},
      {6, {}, ""},
      {16, {}, "{}"},
      {7, {}, "{}"},
      {8, {key("s", R"([{"id":"S1","text":"a","right":"Y"},{"id":"S2","text":"b","right":"N"}])")},
       R"({"S1":"","S2":""})"},
      {8, {}, "{}"},
      {9, {key("s", R"([{"id":"S1","text":"a"}])")}, R"({"S1":{"text":"","right":"N"}})"},
      {9, {key("s", "oops")}, "{}"},
      {11,
       {key("s", R"({"x_size":2,"y_size":2,"data":{"0_0":{"id":"a","text":"H","fillable":false},)"
                 R"("1_1":{"id":"b","text":"x","fillable":true},"9_9":{"id":"c","text":"x","fillable":true}}})")},
       R"({"1_1":""})"},
      {12, {key("s", R"({"x_size":2,"y_size":2,"data":{"0_1":{"id":"a","text":"Y","fillable":true}}})")},
       R"({"0_1":"N"})"},
      {11, {}, std::nullopt},
      {13, {key("s", R"({"header":{"0":"A","1":"B","2":"C"},"groups":{"0":{"i":"x"},"2":{}}})")},
       R"({"0":[],"2":[]})"},
      {13, {}, std::nullopt},
      {14, {key("s", R"({"0":{"id":"P0","text":"a","fillable":false},"1":{"id":"P1","text":"b","fillable":true}})")},
       R"({"1":""})"},
      {14, {}, std::nullopt},
      {0, {}, std::nullopt},
      {17, {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gama::InitialJawab(c.tipe, c.keys), c.want) << "type " << c.tipe;

  // The order items come out shuffled, each id once under the keys 0..n-1.
  const std::vector<domain::JawabanSoal> order = {
      key("o", R"({"0":{"id":"I0","text":"a"},"1":{"id":"I1","text":"b"},"2":{"id":"I2","text":"c"}})")};
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto v = json::parse(*gama::InitialJawab(7, order));
    ASSERT_TRUE(v && v->is_object());
    std::set<std::string> ids;
    for (const auto& kv : v->as_object()) ids.emplace(kv.value().as_string());
    EXPECT_EQ(ids, (std::set<std::string>{"I0", "I1", "I2"}));
    // This is a second, separate draw, so seen collects orders other than the one just checked.
    seen.insert(*gama::InitialJawab(7, order));
  }
  // Three items have 6 orders; twenty even draws that all agree are too rare to matter.
  EXPECT_GT(seen.size(), 1u);
}

// InitialJawab has no form for a table without a key, so t gets no row. It still uses up position
// 0 of its block, which puts u at 1 after the gap of 3.
TEST(ExamPaperBuilder, TableQuestionWithoutKeyIsLeftOutButCountsForOffsets) {
  auto in = input({q("t", 11), q("u", 11)});
  in.Keys = {key("u", R"({"x_size":1,"y_size":1,"data":{"0_0":{"id":"a","text":"x","fillable":true}}})")};
  in.Banksoal.Code11Max = 5;
  const auto rows = gama::New(in)->GetAll();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].SoalId, "u");
  EXPECT_EQ(offsets(rows), (std::vector<std::int64_t>{3 + 1}));  // type 11's block starts at 0 rows + 3
}

TEST(ExamPaperBuilder, PaperCodesOfEssaysAreDistinctWithinTheBank) {
  std::vector<domain::Soal> soals;
  for (int i = 0; i < 6; ++i) {
    auto s = q("e" + std::to_string(i), 2);
    s.PaperAnswer = true;
    soals.push_back(s);
  }
  auto plain = q("plain", 2);
  soals.push_back(plain);
  auto in = input(soals);
  in.Banksoal.Code02Max = 10;
  // All but five codes are taken by earlier papers of the bank.
  std::vector<std::string> all;
  // The loops list each choice of four rising numbers from 1 to 16, which is 16·15·14·13 / 24 =
  // 1820 codes, from 1;2;3;4 upwards.
  for (int a = 1; a <= 13; ++a)
    for (int b = a + 1; b <= 14; ++b)
      for (int c = b + 1; c <= 15; ++c)
        for (int d = c + 1; d <= 16; ++d)
          all.push_back(std::to_string(a) + ";" + std::to_string(b) + ";" + std::to_string(c) + ";" +
                        std::to_string(d));
  // If the builder's code space changed, this stops the test before it calls the wrong codes free.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(gama::kPaperCodeCombinations));
  // The first five codes, 1;2;3;4 to 1;2;3;8, stay free.
  in.TakenPaperCodes = std::unordered_set<std::string>(all.begin() + 5, all.end());
  const auto rows = gama::New(in)->GetAll();
  std::set<std::string> codes;
  int without = 0;
  for (const auto& r : rows) {
    if (r.SoalId == "plain") {
      EXPECT_FALSE(r.PaperCode.valid);
      continue;
    }
    if (r.PaperCode.valid)
      codes.insert(r.PaperCode.value);
    else
      ++without;
  }
  // Five free codes for six essays: the five free ones, then none (never a repeated one).
  EXPECT_EQ(codes, std::set<std::string>(all.begin(), all.begin() + 5));
  // The plain essay was skipped above, so this counts only the one paper essay for which no code
  // was left.
  EXPECT_EQ(without, 1);
}

TEST(ExamPaperBuilder, NothingDrawnGivesAnEmptyPaper) {
  auto in = input({q("a", 1)});
  EXPECT_TRUE(gama::New(in)->GetAll().empty());  // quota 0
}

}  // namespace
