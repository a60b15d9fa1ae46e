// The read codec: forms read back from stored rows, and stored rows that are not what the writer
// makes (short lists, bad JSON, table sizes that do not match their cells).
#include <gtest/gtest.h>

#include "app/codec_fixture.hpp"
#include "collection/alpha_reverse/alpha_reverse.hpp"

namespace cbt::testing::codec {
namespace {

// Removes the styler's class attribute in both forms it can take: with plain quotes, as in stored
// HTML, and with backslashed quotes, as in HTML held inside a JSON string. The search starts over
// after each removal until none is left, so a cell styled twice is cleaned as well.
std::string stripCells(std::string s) {
  for (const std::string& cell : {kCell, std::string(R"( class=\"px-1 border border-gray-400\")")})
    for (std::size_t p; (p = s.find(cell)) != std::string::npos;) s.erase(p, cell.size());
  return s;
}

class ReadBack : public ::testing::TestWithParam<TypeCase> {};

// Runs form to rows, rows to form, and form to rows again. The first half checks that the reader
// gives back what was sent, the second that writing its result does not change the stored
// question.
TEST_P(ReadBack, GivesTheFormAndWritesTheSameRowsAgain) {
  const TypeCase& tc = GetParam();
  const auto sent = bindForm(tc.form);
  const auto first = write(sent);
  const auto form = readBack(first);

  auto expected = sent;
  // These two flags are taken from the written row, because the writer may settle them differently
  // from the form sent.
  expected.CaseSensitive = first.soal.CaseSensitive;
  expected.AbsoluteEval = first.soal.AbsoluteEval;
  // Optional hook of a case, for types whose form rightly reads back different from what was sent;
  // without it the form must match as it is.
  if (tc.readBack) tc.readBack(expected);
  EXPECT_EQ(json::to_json(form), json::to_json(expected));
  EXPECT_EQ(form.Id, "q-1");
  EXPECT_EQ(form.BanksoalID, "bank-1");
  EXPECT_FALSE(form.Used);

  // written again: the same question and rows, ids included, apart from the times, the place ids
  // of type 14 and the cell classes that the styler adds once more
  const auto second = write(form);
  // Takes its argument by value, so blanking the times leaves first and second untouched. The
  // result is JSON, which is why stripCells needs the backslashed form.
  auto columns = [](domain::Soal s) {
    s.CreatedAt = s.UpdatedAt = {};
    return json::to_json(s);
  };
  EXPECT_EQ(stripCells(columns(second.soal)), stripCells(columns(first.soal)));
  // Fatal on purpose: the loop below indexes both lists by the size of the first.
  ASSERT_EQ(second.jawabans.size(), first.jawabans.size());
  for (std::size_t i = 0; i < first.jawabans.size(); ++i) {
    const auto& a = first.jawabans[i];
    const auto& b = second.jawabans[i];
    EXPECT_EQ(b.Id, a.Id);
    EXPECT_EQ(b.Correct, a.Correct);
    EXPECT_EQ(b.LabelMark, a.LabelMark);
    // Row ids were compared exactly above; only UUIDs inside the text are masked, on both sides,
    // so ids made anew on the second write do not count as a difference.
    EXPECT_EQ(maskUUIDs(stripCells(b.TextJawaban.value)), maskUUIDs(stripCells(a.TextJawaban.value)));
  }
}

// gtest needs each case name to be unique and made of letters, digits or underscores, so a new
// TypeCase must be named that way.
INSTANTIATE_TEST_SUITE_P(EveryTypeButFifteen, ReadBack, ::testing::ValuesIn(typeCases()),
                         [](const auto& info) { return info.param.name; });

// A stored question with only the fields the reader tests need. The default text "q" is what shows
// up as "question" in the expected JSON of tests that pass no text.
domain::Soal question(int tipe, std::string pertanyaan = "q", NullString supports = {}) {
  domain::Soal s;
  s.Id = "q-1";
  s.BanksoalId = "bank-1";
  s.TipeSoal = tipe;
  s.Pertanyaan = std::move(pertanyaan);
  s.Supports = std::move(supports);
  s.CaseSensitive = true;
  return s;
}

// A stored answer row belonging to the question above. It is marked correct, and its label is an
// empty string, not null; the text may be null, to stand for a column without a value.
domain::JawabanSoal row(std::string id, NullString text) {
  domain::JawabanSoal j;
  j.Id = std::move(id);
  j.SoalId = "q-1";
  j.TextJawaban = std::move(text);
  j.Correct = true;
  j.LabelMark = std::string();
  return j;
}

// Reads without a database: the rows are handed over directly, and kBaseUrl is what {{.BaseURL}}
// turns into. Leaving out the rows gives a question that has none.
dto::CreateSoalReq read(const domain::Soal& s, std::vector<domain::JawabanSoal> rows = {}) {
  return collection::alpha_reverse::New(s, std::move(rows), kBaseUrl)->Get();
}

TEST(ReadCodec, ItemsByNumericKeyAndPlaceholders) {
  std::string entries;
  // Keys are written from 11 down to 0, so neither the order in the text nor string order, which
  // puts "10" before "2", gives the expected list. The comma is left out only before the first
  // entry written.
  for (int i = 11; i >= 0; --i)
    entries += std::string(i == 11 ? "" : ",") + "\"" + std::to_string(i) + R"(":{"id":"I)" + std::to_string(i) +
               R"(","text":"{{.BaseURL}}/wormhole/)" + std::to_string(i) + R"(.png"})";
  auto f = read(question(7), {row("k", "{" + entries + "}")});
  ASSERT_TRUE(f.TipeSoal7.Items);
  ASSERT_EQ(f.TipeSoal7.Items->size(), 12u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ((*f.TipeSoal7.Items)[i].Id, "I" + std::to_string(i));
    EXPECT_EQ((*f.TipeSoal7.Items)[i].Text, kBaseUrl + "/wormhole/" + std::to_string(i) + ".png");
  }

  // an option text that is no valid template reads back unchanged
  auto one = read(question(1, "{{.BaseURL}}/wormhole/q.png"),
                  {row("a", std::string("<img src=\"{{.BaseURL}}/wormhole/a.png\">")), row("b", std::string("{{ x"))});
  EXPECT_EQ(one.TipeSoal1.Question, kBaseUrl + "/wormhole/q.png");
  EXPECT_EQ((*one.TipeSoal1.Options)[0].Literal, "<img src=\"" + kBaseUrl + "/wormhole/a.png\">");
  EXPECT_EQ((*one.TipeSoal1.Options)[1].Literal, "{{ x");
}

TEST(ReadCodec, AudioUrlFromStoredPath) {
  auto with = read(question(3, "q", std::string(R"({"DIRECTION_AUDIO":"d","LISTENING_AUDIO":"bank/a.mp3"})")));
  EXPECT_EQ(with.TipeSoal3.Audio, kBaseUrl + "/wormhole/bank/a.mp3");
  EXPECT_EQ(with.TipeSoal3.Direction, "d");
  // Writing cuts the base URL and "/wormhole/" off again, so the stored path stays "bank/a.mp3";
  // otherwise the prefix would pile up with each save.
  auto again = write(with);
  EXPECT_EQ(again.soal.Supports.value, R"({"DIRECTION_AUDIO":"d","LISTENING_AUDIO":"bank/a.mp3"})");

  // Null, no keys, invalid JSON and an empty path all give an empty audio, not a bare "/wormhole/"
  // address that a player would try to load.
  for (const NullString& s : {NullString{}, NullString(std::string("{}")), NullString(std::string("not json")),
                              NullString(std::string(R"({"LISTENING_AUDIO":""})"))}) {
    auto f = read(question(3, "q", s));
    EXPECT_EQ(f.TipeSoal3.Audio, "") << s.value;
    EXPECT_EQ(f.TipeSoal3.Direction, "") << s.value;
  }
}

TEST(ReadCodec, GroupsAndPlacesWithoutIds) {
  auto g = read(question(13), {row("k", std::string(R"({"header":{"0":"fruit","1":"veg"},"groups":{"0":{"I2":"mango","I1":"apple"},"1":{}}})"))});
  ASSERT_EQ(g.TipeSoal13.Header->size(), 2u);
  // The stored header maps a position to its text alone, so there is no id to give back.
  EXPECT_EQ((*g.TipeSoal13.Header)[1].Id, "");
  EXPECT_EQ((*g.TipeSoal13.Header)[1].Text, "veg");
  ASSERT_EQ(g.TipeSoal13.Matrix->size(), 2u);
  EXPECT_EQ((*g.TipeSoal13.Matrix)[0].size(), 2u);  // no fixed order inside a group
  EXPECT_TRUE((*g.TipeSoal13.Matrix)[1].empty());

  auto p = read(question(14), {row("k", std::string(R"({"1":{"id":"P2","text":"b","fillable":true},"0":{"id":"P1","text":"a","fillable":false}})"))});
  ASSERT_EQ(p.TipeSoal14.Places->size(), 2u);
  // The entry stored under "0" comes first although it was written second. Its stored id "P1" is
  // dropped, and the form gets an empty one.
  EXPECT_EQ((*p.TipeSoal14.Places)[0], (dto::TipeSoal14Place{"", "a", false}));
  EXPECT_EQ((*p.TipeSoal14.Places)[1], (dto::TipeSoal14Place{"", "b", true}));
}

TEST(ReadCodec, EmptyAndUnknownQuestions) {
  // type 16 always answers a list of points; other lists stay absent without rows
  EXPECT_EQ(json::to_json(read(question(16, R"({"text":"t","image":"{{.BaseURL}}/wormhole/i.png"})")).TipeSoal16),
            R"({"image":"https://cbt.example.sch.id/wormhole/i.png","question":"t","pointers":[]})");
  // Absent, which is not the same as the empty "pointers" list above.
  EXPECT_FALSE(read(question(1)).TipeSoal1.Options.has_value());
  // without rows, the table, group and blank parts stay empty, their question included
  for (int tipe : {11, 12, 13, 14}) {
    auto f = read(question(tipe, "asked"));
    // All four parts are checked for every type, so a reader that filled the part of another type
    // would fail too.
    EXPECT_EQ(f.TipeSoal11, dto::TipeSoal11{}) << tipe;
    EXPECT_EQ(f.TipeSoal12, dto::TipeSoal11{}) << tipe;
    EXPECT_EQ(f.TipeSoal13, dto::TipeSoal11{}) << tipe;
    EXPECT_EQ(f.TipeSoal14, dto::TipeSoal14{}) << tipe;
    EXPECT_EQ(f.TipeSoal, tipe);
  }
  for (int tipe : {15, 0, 17}) {
    // Even with a row present, these numbers give a wholly default form, without the question's
    // id. That is why the malformed-row test below leaves the id of type 15 unchecked.
    EXPECT_EQ(read(question(tipe), {row("a", std::string("x"))}), dto::CreateSoalReq{}) << tipe;
  }
}

TEST(ReadCodec, MalformedRowsGiveEmptyValues) {
  // Covers null, empty, invalid JSON, and valid JSON of the wrong shape, such as a list where an
  // object belongs or a size written as a string.
  const NullString bad[] = {NullString{}, std::string(""), std::string("not json"), std::string("[]"),
                            std::string("[[]]"), std::string(R"([["only-id"]])"), std::string("{}"),
                            std::string("null"), std::string("7"), std::string(R"({"x_size":"2"})")};
  for (int tipe = 1; tipe <= 16; ++tipe) {
    for (const auto& text : bad) {
      SCOPED_TRACE("type " + std::to_string(tipe) + " text " + text.value);
      // The bad text is used as the question as well, since type 16 reads JSON from there. Beyond
      // the id, the point is that none of the reads throws.
      auto f = read(question(tipe, text.value), {row("r1", text), row("r2", text)});
      if (tipe != 15) {
        EXPECT_EQ(f.Id, "q-1");
      }
    }
  }
  // a short pair keeps its row and what it has
  auto five = read(question(5), {row("r1", std::string(R"([["L1"]])"))});
  // The inner list holds only the left id, so "L1" is kept with the row's id "r1" and the three
  // remaining fields are empty.
  ASSERT_EQ(five.Tipesoal5.Pairs->size(), 1u);
  EXPECT_EQ((*five.Tipesoal5.Pairs)[0], (dto::TipeSoalPair{"r1", "L1", "", "", ""}));
  // type 10 rows with neither one nor two lists are passed over; short lists give empty texts
  auto ten = read(question(10), {row("a", std::string(R"([["R1"]])")), row("b", std::string(R"([[],[],[]])")),
                                 row("c", std::string(R"([["L"],[]])")), row("d", std::string("{}"))});
  // Row "a" has one list and becomes an entry without a partner; "c" has two and becomes a pair
  // whose right side is empty; "b" with three lists and "d" with an object leave no trace.
  EXPECT_EQ(json::to_json(ten.TipeSoal10),
            R"({"question":"q","answer_pair_ids":["c"],"answer_wd_ids":["a"],)"
            R"("pairs":[{"id":"c","left_id":"L","left":"","right_id":"","right":""}],)"
            R"("codomainsNoDomains":[{"id":"R1","text":""}]})");
}

TEST(ReadCodec, TableSizesThatDoNotMatchTheirCells) {
  struct Case {
    std::string text;
    // y_size counts the header row as well: 3 by 3 gives 3 header cells and 2 matrix rows. The
    // largest sizes are cut to 1024 columns and 64 rows, header included, so the matrix has 63.
    std::size_t headerCells, matrixRows;
  };
  const Case cases[] = {
      {R"({"x_size":2,"y_size":0,"data":{"0_0":{"id":"a","text":"t"}}})", 0, 0},
      {R"({"x_size":-5,"y_size":-1,"data":{}})", 0, 0},
      {R"({"x_size":3,"y_size":3,"data":{"0_0":{"id":"a","text":"t"}}})", 3, 2},  // missing cells empty
      {R"({"x_size":2147483647,"y_size":2147483647,"data":{}})", 1024, 63},         // cut to the bounds
  };
  for (const auto& c : cases) {
    auto f = read(question(11), {row("k", c.text)});
    // Both lists must be present even when a size is zero or negative: empty, not absent.
    ASSERT_TRUE(f.TipeSoal11.Header && f.TipeSoal11.Matrix) << c.text;
    EXPECT_EQ(f.TipeSoal11.Header->size(), c.headerCells) << c.text;
    EXPECT_EQ(f.TipeSoal11.Matrix->size(), c.matrixRows) << c.text;
    // Every matrix row is as wide as the header, however few cells were stored.
    for (const auto& r : *f.TipeSoal11.Matrix) EXPECT_EQ(r.size(), c.headerCells);
  }
  auto f = read(question(12), {row("k", std::string(R"({"x_size":3,"y_size":3,"data":{"0_0":{"id":"a","text":"t"}}})"))});
  EXPECT_EQ((*f.TipeSoal12.Header)[0], (dto::IdTextData{"a", "t"}));
  // The last cell of the 3 by 3 table was never stored, so it reads as an empty id and text
  // instead of shortening its row.
  EXPECT_EQ((*f.TipeSoal12.Matrix)[1][2], dto::IdTextData{});
}

}  // namespace
}  // namespace cbt::testing::codec
