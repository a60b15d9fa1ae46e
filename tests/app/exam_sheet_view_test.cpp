// The sheet view: options per type, shuffling, media, the current answer and its null-versus-empty
// rules, and that no key ever reaches the sheet.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "collection/delta/delta.hpp"
#include "util/json.hpp"

namespace {

using namespace cbt;
namespace delta = cbt::collection::delta;
namespace bj = boost::json;

// Builds questions, stored keys and one student's answer rows in memory, runs them through
// delta::New(...)->Get() and compares the resulting sheet as JSON text. Except for the test on
// rows, which calls delta::New itself, the tests go through sheet(), and qanswers() and jawab()
// cut out the part being judged. Comparing serialised text keeps null, [] and {} apart and pins
// the order of fields as well. Where the order of items is not under test, they are first
// collected into a set or map, or just counted.
const std::string kBase = "https://cbt.example.sch.id";

domain::Soal q(std::string id, int tipe, std::string text = "Q") {
  domain::Soal s;
  s.Id = std::move(id);
  s.TipeSoal = tipe;
  s.Pertanyaan = std::move(text);
  return s;
}
// The question's id comes first here but second in row(). Both are plain strings, so a swapped
// pair still compiles and merely ties the key to no question.
domain::JawabanSoal key(std::string soal, std::string id, std::string text, bool correct = false) {
  domain::JawabanSoal k;
  k.Id = std::move(id);
  k.SoalId = std::move(soal);
  k.TextJawaban = NullString(std::move(text));
  k.Correct = correct;
  return k;
}
domain::JawabanPeserta row(std::string id, std::string soal, std::optional<std::string> jawab) {
  domain::JawabanPeserta r;
  r.Id = std::move(id);
  r.SoalId = std::move(soal);
  // nullopt leaves the column null, while "" stores an empty string. The answer tests depend on
  // this difference.
  if (jawab) r.Jawab = NullString(*jawab);
  return r;
}

// The sheet of one question as parsed JSON.
bj::value sheet(const domain::Soal& s, std::vector<domain::JawabanSoal> keys, std::optional<std::string> jawab,
                bool acak = false) {
  // One row pointing at one question must give one sheet. ASSERT cannot be used in a function that
  // returns a value, so out.at(0) is what stops an empty result, by throwing.
  auto out = delta::New({row("r", s.Id, std::move(jawab))}, {s}, std::move(keys), acak, nullptr, kBase)->Get();
  EXPECT_EQ(out.size(), 1u);
  return *json::parse(json::to_json(out.at(0)));
}
std::string qanswers(const bj::value& v) { return json::to_json(v.at("question").at("qanswers")); }
std::string jawab(const bj::value& v) { return json::to_json(v.at("jawab")); }

std::vector<domain::JawabanSoal> four_options(const std::string& soal) {
  // A is both the correct option and the one whose text holds the placeholder. The Correct flag
  // goes in, yet the expected options carry just id and text_jawaban.
  return {key(soal, "A", "{{.BaseURL}}/wormhole/a.png", true), key(soal, "B", "b"), key(soal, "C", "c"),
          key(soal, "D", "d")};
}
std::string option_order(const bj::value& v) {
  std::string ids;
  for (const auto& o : v.at("question").at("qanswers").as_array()) ids += std::string(o.at("id").as_string());
  return ids;
}

TEST(ExamSheetView, OptionsInKeyOrderOrShuffled) {
  const auto v = sheet(q("s", 1), four_options("s"), "0");
  EXPECT_EQ(qanswers(v), R"([{"id":"A","text_jawaban":"https://cbt.example.sch.id/wormhole/a.png"},)"
                         R"({"id":"B","text_jawaban":"b"},{"id":"C","text_jawaban":"c"},{"id":"D","text_jawaban":"d"}])");
  // Four options have 24 orders. If the shuffle is even, twenty draws all agree with a chance of 1
  // in 24 to the 19th, so more than one distinct order is as good as certain.
  std::set<std::string> shuffled, listening;
  for (int i = 0; i < 20; ++i) {
    shuffled.insert(option_order(sheet(q("s", 1), four_options("s"), "0", true)));
    listening.insert(option_order(sheet(q("s", 3), four_options("s"), "0", true)));
  }
  EXPECT_GT(shuffled.size(), 1u);
  // A set holding just ABCD means all twenty sheets of type 3 kept the key order, although
  // shuffling was asked for.
  EXPECT_EQ(listening, (std::set<std::string>{"ABCD"}));
  // Image choices keep the stored text, placeholder and all.
  EXPECT_NE(qanswers(sheet(q("s", 15), four_options("s"), "0")).find("{{.BaseURL}}"), std::string::npos);
}

TEST(ExamSheetView, EmptyListsAreNullUnlessShuffled) {
  // With no options the result depends on the type and, for type 1, on acak: null unshuffled, []
  // shuffled. Type 3 stays null either way because it is not shuffled. A stored "[]" is null for
  // type 8 but [] for type 9, and text that does not parse is null for type 9. The unknown type 99
  // gives [].
  struct Case {
    int tipe;
    bool acak;
    std::vector<domain::JawabanSoal> keys;
    const char* want;
  } cases[] = {
      {1, false, {}, "null"},
      {1, true, {}, "[]"},
      {3, true, {}, "null"},
      {4, true, {}, "[]"},
      {15, false, {}, "null"},
      {7, false, {}, "null"},
      {8, false, {key("s", "k", "[]")}, "null"},
      {9, false, {key("s", "k", "[]")}, "[]"},
      {9, false, {key("s", "k", "nope")}, "null"},
      {2, false, {}, "[]"},
      {6, false, {}, "[]"},
      {5, false, {}, "[]"},
      {11, false, {}, R"({"x_size":0,"y_size":0,"data":{}})"},
      {13, false, {}, R"({"header":{},"groups":[]})"},
      {14, false, {}, R"({"sentence":{},"places":[]})"},
      {16, false, {}, R"({"pointers":[],"options":[]})"},
      {99, false, {}, "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(qanswers(sheet(q("s", c.tipe), c.keys, "", c.acak)), c.want) << c.tipe;
}

TEST(ExamSheetView, MatchingItems) {
  // Each key text is a list of [key, text] entries. k1 gives A and B, k2 gives X from its single
  // entry, and k4 gives only C because its first entry lacks a text. k3 has three entries and
  // gives nothing, which leaves four items.
  const std::vector<domain::JawabanSoal> keys = {key("s", "k1", R"([["A","left"],["B","right"]])"),
                                                 key("s", "k2", R"([["X","extra"]])"),
                                                 key("s", "k3", R"([["1","a"],["2","b"],["3","c"]])"),
                                                 key("s", "k4", R"([["short"],["C","alone"]])")};
  for (int tipe : {5, 10}) {
    const auto v = sheet(q("s", tipe), keys, "[]");
    std::map<std::string, std::string> items;
    for (const auto& it : v.at("question").at("qanswers").as_array())
      items[std::string(it.at("key").as_string())] = json::to_json(it);
    // This has to come before the lookups below, since items["B"] would insert an empty entry for
    // a missing key and change the count.
    ASSERT_EQ(items.size(), 4u) << tipe;
    EXPECT_EQ(items["B"], R"({"key":"B","text":"right","pos":false,"choose":true})");
    // Types 5 and 10 differ in one value here: pos of the first item of a pair is false for 5 and
    // true for 10.
    EXPECT_EQ(items["A"], tipe == 5 ? R"({"key":"A","text":"left","pos":false,"choose":false})"
                                    : R"({"key":"A","text":"left","pos":true,"choose":false})");
    EXPECT_EQ(items["X"], R"({"key":"X","text":"extra","pos":false,"choose":true})");
    EXPECT_EQ(items["C"], R"({"key":"C","text":"alone","pos":false,"choose":true})");
  }
}

TEST(ExamSheetView, NoKeyEverReachesTheSheet) {
  const auto tf = sheet(q("s", 8), {key("s", "k", R"([{"id":"S1","text":"a","right":"SECRET"}])")}, "{}");
  EXPECT_EQ(qanswers(tf), R"([{"id":"S1","text":"a"}])");
  const auto grid = sheet(q("s", 12),
                          {key("s", "k", R"({"x_size":3,"y_size":2,"data":{"0_0":{"id":"a","text":"Head","fillable":false},)"
                                         R"("1_2":{"id":"b","text":"SECRET","fillable":true}}})")},
                          "{}");
  // Positions are named row_column: the first number stays below y_size (2) and the second below
  // x_size (3), giving six cells. The fillable cell 1_2 is written as "", just like 0_1, which has
  // no entry in the key at all.
  EXPECT_EQ(qanswers(grid), R"({"x_size":3,"y_size":2,"data":{"0_0":"Head","0_1":"","0_2":"","1_0":"","1_1":"","1_2":""}})");
  const auto blanks = sheet(q("s", 14),
                            {key("s", "k", R"({"0":{"id":"P0","text":"The","fillable":false},)"
                                           R"("1":{"id":"P1","text":"cat","fillable":true}})")},
                            "{}");
  // The fixed part appears by its id, P0, and the fillable one as "". Both parts are still counted
  // in places.
  EXPECT_EQ(json::to_json(blanks.at("question").at("qanswers").at("sentence")), R"({"0":"P0","1":""})");
  EXPECT_EQ(blanks.at("question").at("qanswers").at("places").as_array().size(), 2u);
  auto essay = q("s", 2);
  // The three entries are treated differently: REF_ESAY is dropped, DIRECTION_AUDIO passes as
  // stored, and LISTENING_AUDIO gets the base address and /wormhole/ in front.
  essay.Supports = NullString(R"({"REF_ESAY":"SECRET","DIRECTION_AUDIO":"d.mp3","LISTENING_AUDIO":"audio/l.mp3"})");
  const auto e = sheet(essay, {}, R"({"text":"","images":[]})");
  EXPECT_EQ(json::to_json(e.at("question").at("supports")),
            R"({"DIRECTION_AUDIO":"d.mp3","LISTENING_AUDIO":"https://cbt.example.sch.id/wormhole/audio/l.mp3"})");
  // Searches the whole sheet and not just qanswers, so key text that came out through another
  // field would be found too.
  for (const auto* v : {&tf, &grid, &blanks, &e}) EXPECT_EQ(json::to_json(*v).find("SECRET"), std::string::npos);
  EXPECT_EQ(json::to_json(sheet(q("s", 1), {}, "0").at("question").at("supports")), "{}");
}

TEST(ExamSheetView, CurrentAnswerAndItsEmptyValues) {
  // A null answer reads as "" for the types 1, 3 and 15 and as null for 4, 7, 9 and 13, while a
  // stored [] or {} stays as it is. Text that does not parse counts as null for type 8. For type 2
  // a missing and an unreadable answer both give the same empty object, and urls repeats each
  // image with its full address.
  struct Case {
    int tipe;
    std::optional<std::string> stored;
    const char* want;
  } cases[] = {
      {1, "B", R"("B")"},
      {1, std::nullopt, R"("")"},
      {3, std::nullopt, R"("")"},
      {6, " jakarta ", R"(" jakarta ")"},
      {15, std::nullopt, R"("")"},
      {4, R"(["A","B"])", R"(["A","B"])"},
      {4, std::nullopt, "null"},
      {4, "[]", "[]"},
      {5, R"([["L","R"]])", R"([["L","R"]])"},
      {10, "null", "null"},
      {7, R"({"0":"I1","1":"I0"})", R"({"0":"I1","1":"I0"})"},
      {7, std::nullopt, "null"},
      {8, "garbage", "null"},
      {9, R"({"S":{"text":"t","right":"Y"}})", R"({"S":{"text":"t","right":"Y"}})"},
      {9, std::nullopt, "null"},
      {13, R"({"0":["a"],"1":[]})", R"({"0":["a"],"1":[]})"},
      {13, std::nullopt, "null"},
      {16, "{}", "{}"},
      {99, "x", R"("")"},
      {2, R"({"text":"my essay","images":[{"id":"01A","text":"student-answers/1.png"},{"id":"01B","text":"student-answers/2.png"}]})",
       R"({"urls":[{"id":"01A","text":"https://cbt.example.sch.id/wormhole/student-answers/1.png"},)"
       R"({"id":"01B","text":"https://cbt.example.sch.id/wormhole/student-answers/2.png"}],)"
       R"("jawab":{"text":"my essay","images":[{"id":"01A","text":"student-answers/1.png"},{"id":"01B","text":"student-answers/2.png"}]}})"},
      {2, "{not json", R"({"urls":[],"jawab":{"text":"","images":null}})"},
      {2, std::nullopt, R"({"urls":[],"jawab":{"text":"","images":null}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(jawab(sheet(q("s", c.tipe), {}, c.stored)), c.want) << c.tipe;
}

TEST(ExamSheetView, RowsAndQuestionFields) {
  auto s1 = q("s1", 1, "<img src='{{.BaseURL}}/wormhole/x.png'>");
  s1.Layout = 2;
  s1.PaperAnswer = true;
  auto r1 = row("r1", "s1", "0");
  r1.Answered = true;
  r1.RaguRagu = true;
  r1.PaperCode = NullString("1;2;3;4");
  // No question has the id "deleted", so this row must vanish without leaving a gap: three rows go
  // in, and r1 and r3 come out in their order.
  auto gone = row("r2", "deleted", "0");
  auto r3 = row("r3", "s1", "0");
  const auto out = delta::New({r1, gone, r3}, {s1}, {}, false, nullptr, kBase)->Get();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Id, "r1");
  EXPECT_EQ(out[1].Id, "r3");
  EXPECT_EQ(out[1].PaperCode, "");
  const auto v = *json::parse(json::to_json(out[0]));
  EXPECT_EQ(json::to_json(v),
            R"({"id":"r1","jawab":"0","answered":true,"ragu":true,"paper_code":"1;2;3;4","question":{"id":"s1",)"
            R"("qanswers":null,"question":"\u003cimg src='https://cbt.example.sch.id/wormhole/x.png'\u003e",)"
            R"("tipe_soal":1,"layout":2,"paper_answer":true,"supports":{}}})");
}

TEST(ExamSheetView, ImageLabelsAndGroups) {
  // Each key feeds both lists. The pointer takes pair_id and the coordinates, while the option
  // takes the key row's own id (O1) and the content. The inner id "a" shows up in neither.
  const auto labels = sheet(q("s", 16),
                            {key("s", "O1", R"({"x":1.5,"y":2,"pair_id":"p1","id":"a","content":"eye"})"),
                             key("s", "O2", R"({"x":3,"y":4,"pair_id":"p2","id":"b","content":"ear"})")},
                            "{}");
  std::set<std::string> pointers, options;
  for (const auto& p : labels.at("question").at("qanswers").at("pointers").as_array()) pointers.insert(json::to_json(p));
  for (const auto& o : labels.at("question").at("qanswers").at("options").as_array()) options.insert(json::to_json(o));
  EXPECT_EQ(pointers, (std::set<std::string>{R"({"id":"p1","x":1.5,"y":2})", R"({"id":"p2","x":3,"y":4})"}));
  EXPECT_EQ(options, (std::set<std::string>{R"({"id":"O1","text":"eye"})", R"({"id":"O2","text":"ear"})"}));
  const auto groups =
      sheet(q("s", 13), {key("s", "k", R"({"header":{"0":"A","1":"B"},"groups":{"0":{"i1":"x"},"1":{"i2":"y","i3":"z"},"7":{"i9":"no"}}})")},
            "{}");
  EXPECT_EQ(json::to_json(groups.at("question").at("qanswers").at("header")), R"({"0":"A","1":"B"})");
  // Group 0 holds one item and group 1 holds two, which makes three. Group 7 has no header entry,
  // so a count of 4 would mean i9 had come through.
  EXPECT_EQ(groups.at("question").at("qanswers").at("groups").as_array().size(), 3u);
}

}  // namespace
