// The scorer over tables of answers per question type, in both scoring modes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "collection/beta/beta.hpp"

namespace {

using namespace cbt;
namespace beta = cbt::collection::beta;

// The id matters where an answer names a row, as with choice options and labels. SoalId stays
// unset because score() hands the rows straight to the scorer.
domain::JawabanSoal key(std::string id, std::string text, bool correct = true) {
  domain::JawabanSoal k;
  k.Id = std::move(id);
  k.TextJawaban = NullString(std::move(text));
  k.Correct = correct;
  return k;
}

// The last two fields have defaults, so a case names them only when it turns partial credit off or
// marks the question as never answered.
struct Case {
  const char* name;
  int tipe;
  std::vector<domain::JawabanSoal> keys;
  // The stored answer as raw text: an option id, a JSON value or typed words, depending on the
  // type.
  std::string jawab;
  double point;
  bool correct;
  // With absolute evaluation a partly right answer earns no share of the points.
  bool absolute = false;
  // Penalty scoring depends on this flag: a wrong answer that was given costs points, one never
  // given costs nothing.
  bool answered = true;
};

// A percentage bank: weight 60 over 3 questions of each type, so a right answer earns 20.
domain::Banksoal percentage_bank() {
  domain::Banksoal b;
  b.Id = "bank";
  // All sixteen weights are the same, so the expected points of a case depend on the answer alone
  // and not on its type.
  b.Persen = NullString(
      R"({"pilihan_ganda":60,"pilihan_ganda_komplek":60,"pilihan_ganda_citra":60,"menjodohkan":60,"isian_singkat":60,)"
      R"("listening":60,"esay":60,"mengurutkan":60,"benar_salah":60,"setuju_tidak":60,"menjodohkan_many":60,)"
      R"("matrix_text":60,"matrix_checkbox":60,"groupping":60,"blank_space":60,"image_labeling":60})");
  // The count that divides the weight is the quota of the type, so every one has to be set: 60 / 3
  // = 20.
  b.Code01Max = b.Code02Max = b.Code03Max = b.Code04Max = b.Code05Max = b.Code06Max = b.Code07Max = b.Code08Max =
      b.Code09Max = b.Code10Max = b.Code11Max = b.Code12Max = b.Code13Max = b.Code14Max = b.Code15Max =
          b.Code16Max = 3;
  return b;
}

// Only the inputs of the case are used here. The expected point and correct fields are left to the
// caller, which is why tests that check the result themselves pass 0 and false as fillers.
beta::Score score(const Case& c, const domain::Banksoal& bank, const domain::CompetenceItem& item) {
  domain::Soal s;
  s.Id = "q";
  s.TipeSoal = c.tipe;
  s.AbsoluteEval = c.absolute;
  domain::JawabanPeserta jp;
  jp.Jawab = NullString(c.jawab);
  jp.Answered = c.answered;
  return beta::New(s, bank, item, c.keys, jp).GetCorrectionPoint();
}

// B is the only right option. The tables further down copy these vectors while globals are set up,
// so the vectors must stay above them.
const std::vector<domain::JawabanSoal> kOptions = {key("A", "a", false), key("B", "b", true), key("C", "c", false)};
// Two of three options are right, so each is worth half: A alone earns 10 of 20. Picking the wrong
// B beside A takes the share back to 0, while an id that is not in the key changes nothing.
const std::vector<domain::JawabanSoal> kMulti = {key("A", "a", true), key("B", "b", false), key("C", "c", true)};
// The third row has no left item, so R3 is a spare right side and only two pairs are expected,
// worth 10 each.
const std::vector<domain::JawabanSoal> kPairs = {key("k1", R"([["L1","l1"],["R1","r1"]])"),
                                                 key("k2", R"([["L2","l2"],["R2","r2"]])"),
                                                 key("k3", R"([["R3","extra"]])")};
// Each of the four places is worth a quarter. In the quarter cases only place 0 holds its own
// item, which gives 20 / 4 = 5.
const std::vector<domain::JawabanSoal> kOrder = {
    key("k", R"({"0":{"id":"I0","text":"a"},"1":{"id":"I1","text":"b"},"2":{"id":"I2","text":"c"},"3":{"id":"I3","text":"d"}})")};
// Two statements at 10 each; the answer maps a statement id to Y or N, and an empty value matches
// neither.
const std::vector<domain::JawabanSoal> kTrueFalse = {
    key("k", R"([{"id":"S1","text":"a","right":"Y"},{"id":"S2","text":"b","right":"N"}])")};
// Only 0_1 and 1_0 are expected: 0_0 and 1_1 are not fillable and 5_5 lies outside the 2 by 2
// size. The answer 0_0, 1_1 and 0_1 therefore has one of two cells right and earns 10.
const std::vector<domain::JawabanSoal> kGrid = {key(
    "k", R"({"x_size":2,"y_size":2,"data":{"0_0":{"id":"a","text":"Head","fillable":false},)"
         R"("0_1":{"id":"b","text":"x","fillable":true},"1_0":{"id":"c","text":"Y","fillable":true},)"
         R"("1_1":{"id":"d","text":"N","fillable":false},"5_5":{"id":"e","text":"out","fillable":true}}})")};
// Three items are spread over two groups, so each is worth 20 / 3. When i3 is placed in both
// groups, its first place in group 0 is the one judged, which leaves only i1 right.
const std::vector<domain::JawabanSoal> kGroups = {
    key("k", R"({"header":{"0":"A","1":"B"},"groups":{"0":{"i1":"x","i2":"y"},"1":{"i3":"z"}}})")};
// Word 0 is fixed, so two blanks are expected. The answer maps a position to a word id, and one id
// may fill two blanks: P2 in both still earns the 10 for blank 2.
const std::vector<domain::JawabanSoal> kBlanks = {key(
    "k", R"({"0":{"id":"P0","text":"The","fillable":false},"1":{"id":"P1","text":"cat","fillable":true},)"
         R"("2":{"id":"P2","text":"sat","fillable":true}})")};
// The answer maps a pair_id to the id of the key row, O1 or O2, and not to the id inside the JSON.
const std::vector<domain::JawabanSoal> kLabels = {key("O1", R"({"x":1,"y":2,"pair_id":"p1","id":"a","content":"eye"})"),
                                                  key("O2", R"({"x":3,"y":4,"pair_id":"p2","id":"b","content":"ear"})")};
// The key is a JSON list of accepted answers, and matching any one of them is enough.
const std::vector<domain::JawabanSoal> kShort = {key("k", R"(["Jakarta","DKI"])")};

// Each case is worth 20 when fully right, so a lower number shows the share. Unreadable answers,
// missing keys and types outside the known range must end in 0 points without an error.
const std::vector<Case> kPercentage = {
    {"single right", 1, kOptions, "B", 20, true},
    {"single wrong", 1, kOptions, "A", 0, false},
    {"single unanswered", 1, kOptions, "0", 0, false},
    {"single without keys", 1, {}, "B", 0, false},
    {"listening right", 3, kOptions, "B", 20, true},
    {"image choice right", 15, kOptions, "B", 20, true},
    {"several all right", 4, kMulti, R"(["A","C"])", 20, true},
    {"several half", 4, kMulti, R"(["A"])", 10, false},
    {"several repeated id counts once", 4, kMulti, R"(["A","A"])", 10, false},
    {"several one wrong", 4, kMulti, R"(["A","B"])", 0, false},
    {"several unknown id ignored", 4, kMulti, R"(["A","C","Z"])", 20, true},
    {"several half absolute", 4, kMulti, R"(["A"])", 0, false, true},
    {"several empty", 4, kMulti, "[]", 0, false},
    {"several unreadable", 4, kMulti, "not json", 0, false},
    {"short exact", 6, kShort, "Jakarta", 20, true},
    {"short folded and trimmed", 6, kShort, " \u00a0jAKARTA\t", 20, true},
    {"short wrong", 6, kShort, "Bandung", 0, false},
    {"short without keys", 6, {}, "Jakarta", 0, false},
    {"matching right", 5, kPairs, R"([["L1","R1"],["L2","R2"]])", 20, true},
    {"matching half", 5, kPairs, R"([["L1","R1"],["L2","R3"]])", 10, false},
    {"matching left repeated counts once", 5, kPairs, R"([["L1","R1"],["L1","R1"]])", 10, false},
    {"matching short pair skipped", 5, kPairs, R"([["L1"],["L2","R2"]])", 10, false},
    {"matching half absolute", 5, kPairs, R"([["L1","R1"],["L2","R3"]])", 0, false, true},
    {"matching without keys", 5, {}, "[]", 0, false},
    {"matching many right", 10, kPairs, R"([["L1","R1"],["L2","R2"]])", 20, true},
    {"matching many unanswered", 10, kPairs, R"([["L1",""],["L2",""]])", 0, false},
    {"ordering right", 7, kOrder, R"({"0":"I0","1":"I1","2":"I2","3":"I3"})", 20, true},
    {"ordering quarter", 7, kOrder, R"({"0":"I0","1":"I2","2":"I3","3":"I1"})", 5, false},
    {"ordering empty", 7, kOrder, "{}", 0, false},
    {"ordering without keys", 7, {}, "{}", 0, false},
    {"true false right", 8, kTrueFalse, R"({"S1":"Y","S2":"N"})", 20, true},
    {"true false half", 8, kTrueFalse, R"({"S1":"Y","S2":"Y"})", 10, false},
    {"true false unanswered", 8, kTrueFalse, R"({"S1":"","S2":""})", 0, false},
    {"grid right", 11, kGrid, R"({"0_1":"x","1_0":"Y"})", 20, true},
    {"grid fixed cell never counts", 11, kGrid, R"({"0_0":"Head","1_1":"N","0_1":"x"})", 10, false},
    {"grid cell outside the size ignored", 12, kGrid, R"({"0_1":"x","1_0":"Y","5_5":"out"})", 20, true},
    {"grid checkbox unanswered", 12, kGrid, R"({"0_1":"N","1_0":"N"})", 0, false},
    {"groups right", 13, kGroups, R"({"0":["i1","i2"],"1":["i3"]})", 20, true},
    {"groups item in two groups counts first", 13, kGroups, R"({"0":["i3","i1"],"1":["i3"]})", 20.0 / 3, false},
    {"groups item twice in its group counts once", 13, kGroups, R"({"0":["i1","i1"],"1":[]})", 20.0 / 3, false},
    {"groups empty", 13, kGroups, R"({"0":[],"1":[]})", 0, false},
    {"blanks right", 14, kBlanks, R"({"1":"P1","2":"P2"})", 20, true},
    {"blanks half", 14, kBlanks, R"({"1":"P2","2":"P2"})", 10, false},
    {"blanks unanswered", 14, kBlanks, R"({"1":"","2":""})", 0, false},
    {"labels right", 16, kLabels, R"({"p1":"O1","p2":"O2"})", 20, true},
    {"labels swapped", 16, kLabels, R"({"p1":"O2","p2":"O1"})", 0, false},
    {"labels without keys", 16, {}, "{}", 0, false},
    {"essay is scored by hand", 2, {}, R"({"text":"x","images":[]})", 0, false},
    {"agree is scored by hand", 9, {}, "{}", 0, false},
    {"unknown type", 42, kOptions, "B", 0, false},
};

TEST(ExamScorer, PercentageScoringPerType) {
  const auto bank = percentage_bank();
  // The bank has no CompetenceId, so this empty item takes no part in the result.
  const domain::CompetenceItem none;
  for (const auto& c : kPercentage) {
    const auto r = score(c, bank, none);
    // Shares such as 20 / 3 have no exact binary form, hence the tolerance.
    EXPECT_NEAR(r.Point, c.point, 1e-9) << c.name;
    EXPECT_EQ(r.Correct, c.correct) << c.name;
  }
}

// Point 4, WrongPoint -1: a right answer earns 4, a wrong given answer costs 1, a share earns
// its part of 4 unless absolute evaluation is on.
TEST(ExamScorer, CompetenceScoringWithPenalty) {
  auto bank = percentage_bank();
  // Setting CompetenceId switches the scoring from weights to item points; the item needs an Id as
  // well, or scoring falls back to the percentages.
  bank.CompetenceId = NullString("comp");
  domain::CompetenceItem item;
  item.Id = "item";
  item.Point = 4;
  item.WrongPoint = -1;
  // A share of 0 in a given answer counts as wrong, so A with B costs 1 instead of earning 0. A
  // quarter of the order earns 4 / 4 = 1, but with absolute evaluation it costs 1. An ordering key
  // of {} or labels without rows expect nothing and earn the full 4, whereas a short answer
  // without a key earns 0 and is not penalised.
  const std::vector<Case> cases = {
      {"single right", 1, kOptions, "B", 4, true},
      {"single wrong given", 1, kOptions, "A", -1, false},
      {"single never answered", 1, kOptions, "0", 0, false, false, false},
      {"several half", 4, kMulti, R"(["A"])", 2, false},
      {"several half absolute", 4, kMulti, R"(["A"])", -1, false, true},
      {"several one right one wrong", 4, kMulti, R"(["A","B"])", -1, false},
      {"several without correct option", 4, {key("A", "a", false)}, R"(["A"])", -1, false},
      {"short right", 6, kShort, "dki", 4, true},
      {"short without keys", 6, {}, "DKI", 0, false},
      {"ordering quarter", 7, kOrder, R"({"0":"I0","1":"I2","2":"I3","3":"I1"})", 1, false},
      {"ordering quarter absolute", 7, kOrder, R"({"0":"I0","1":"I2","2":"I3","3":"I1"})", -1, false, true},
      {"ordering empty key object", 7, {key("k", "{}")}, "{}", 4, true},
      {"labels without keys", 16, {}, "{}", 4, true},
      {"matching half", 5, kPairs, R"([["L1","R1"],["L2","R3"]])", 2, false},
  };
  for (const auto& c : cases) {
    const auto r = score(c, bank, item);
    EXPECT_NEAR(r.Point, c.point, 1e-9) << c.name;
    EXPECT_EQ(r.Correct, c.correct) << c.name;
  }
}

// Correct and Point can part ways: ordering and short answers judge correctness by the answer
// itself, while a single choice also needs points above 0.
TEST(ExamScorer, WeightsAndCountsOfThePercentageMode) {
  auto bank = percentage_bank();
  const domain::CompetenceItem none;
  bank.Persen = NullString(R"({"pilihan_ganda":0,"mengurutkan":0,"isian_singkat":0,"menjodohkan":60})");
  // A weight of 0: a right single choice is not correct; a right share type or short answer is.
  auto r = score({"", 1, kOptions, "B", 0, false}, bank, none);
  EXPECT_EQ(r.Point, 0);
  EXPECT_FALSE(r.Correct);
  r = score({"", 7, kOrder, R"({"0":"I0","1":"I1","2":"I2","3":"I3"})", 0, false}, bank, none);
  EXPECT_EQ(r.Point, 0);
  EXPECT_TRUE(r.Correct);
  r = score({"", 6, kShort, "Jakarta", 0, false}, bank, none);
  EXPECT_EQ(r.Point, 0);
  EXPECT_TRUE(r.Correct);
  // A count of 0 for the type: nothing, whatever the answer.
  bank.Code05Max = 0;
  // The weight of this type is still 60, so the 0 points come from the count alone, which cannot
  // serve as a divisor.
  r = score({"", 5, kPairs, R"([["L1","R1"],["L2","R2"]])", 0, false}, bank, none);
  EXPECT_EQ(r.Point, 0);
  EXPECT_FALSE(r.Correct);
  // Unreadable weights are all 0.
  bank.Persen = NullString("{broken");
  // The answer is fully right, so it stays correct with 0 points, just as with an explicit weight
  // of 0.
  r = score({"", 7, kOrder, R"({"0":"I0","1":"I1","2":"I2","3":"I3"})", 0, false}, bank, none);
  EXPECT_EQ(r.Point, 0);
  EXPECT_TRUE(r.Correct);
}

TEST(ExamScorer, CompetenceBankWithoutTheItemFallsBackToPercentage) {
  auto bank = percentage_bank();
  bank.CompetenceId = NullString("comp");
  const domain::CompetenceItem missing;  // the question's item is not among the competence's
  auto r = score({"", 1, kOptions, "B", 0, false}, bank, missing);
  // The 20 is 60 / 3 from the bank's weights, not a value of the empty item.
  EXPECT_EQ(r.Point, 20);
  EXPECT_TRUE(r.Correct);
}

// Both rows describe L1, so one pair is expected. The second row replaces R1 with R9, after which
// L1 with R1 is wrong and L1 with R9 is the full answer.
TEST(ExamScorer, LaterKeyRowWinsForTheSameLeftItem) {
  const std::vector<domain::JawabanSoal> keys = {key("k1", R"([["L1","x"],["R1","y"]])"),
                                                 key("k2", R"([["L1","x"],["R9","z"]])")};
  const auto bank = percentage_bank();
  EXPECT_FALSE(score({"", 5, keys, R"([["L1","R1"]])", 0, false}, bank, {}).Correct);
  EXPECT_TRUE(score({"", 5, keys, R"([["L1","R9"]])", 0, false}, bank, {}).Correct);
}

TEST(ExamScorer, ShortAnswerComparison) {
  struct Cmp {
    const char* a;
    const char* b;
    bool sensitive;
    bool equal;
  } cases[] = {
      {"JAKARTA", "jakarta", false, true},   {" Jakarta ", "Jakarta", true, true},
      {"JAKARTA", "jakarta", true, false},   {"\u03a3", "\u03c3", false, true},
      {"\u03c2", "\u03c3", false, true},     {"\u212a", "k", false, true},
      {"\u00df", "SS", false, false},        {"\u0130", "i", false, false},
      {"\u3000x\u2029", "x", true, true},    {"\u200bx", "x", false, false},
      {"", "", false, true},                 {"ab", "abc", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(beta::ShortAnswerEquals(c.a, c.b, c.sensitive), c.equal) << c.a << " vs " << c.b;
}

// With no cell expected, a share worked out as 0 / 0 would be NaN, so both scoring modes need a
// defined result: 0 points by percentage, the full item points by competence.
TEST(ExamScorer, PointsAreAlwaysFinite) {
  auto bank = percentage_bank();
  bank.Persen = NullString(R"({"matrix_text":60})");
  // A table whose key has no fillable cell: nothing is expected, nothing can be earned.
  const std::vector<domain::JawabanSoal> fixed = {
      key("k", R"({"x_size":1,"y_size":1,"data":{"0_0":{"id":"a","text":"T","fillable":false}}})")};
  // The answer fills the fixed cell with its own text, which must not count as an earned cell.
  auto r = score({"", 11, fixed, R"({"0_0":"T"})", 0, false}, bank, {});
  EXPECT_TRUE(std::isfinite(r.Point));
  EXPECT_EQ(r.Point, 0);
  bank.CompetenceId = NullString("comp");
  domain::CompetenceItem item;
  item.Id = "i";
  item.Point = 3;
  r = score({"", 11, fixed, R"({"0_0":"T"})", 0, false}, bank, item);
  EXPECT_TRUE(std::isfinite(r.Point));
  EXPECT_EQ(r.Point, 3);  // nothing expected, nothing missed
}

}  // namespace
