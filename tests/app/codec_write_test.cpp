// The write codec: the stored question and rows of every type, ids, letters, flags and times.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "app/codec_fixture.hpp"
#include "collection/alpha/alpha.hpp"
#include "domain/errors.hpp"
#include "util/validate.hpp"

namespace cbt::testing::codec {
namespace {

// Each TypeCase carries a form together with the question and rows expected from it, so a further
// type is covered by an entry in typeCases() and needs no test body of its own.
class StoredShape : public ::testing::TestWithParam<TypeCase> {};

TEST_P(StoredShape, MatchesTheTypesLayout) {
  const TypeCase& tc = GetParam();
  auto req = bindForm(tc.form);
  // write returns the question and its rows as the members soal and jawabans; the binding gives
  // the second one the shorter name rows.
  auto [soal, rows] = write(req);

  EXPECT_EQ(soal.Id, "q-1");
  EXPECT_EQ(soal.BanksoalId, "bank-1");
  EXPECT_EQ(soal.TipeSoal, req.TipeSoal);
  EXPECT_EQ(soal.Pertanyaan, tc.pertanyaan);
  // Validity is compared on its own first, so a null Supports and a present but empty text cannot
  // pass for each other.
  EXPECT_EQ(soal.Supports.valid, tc.supports.has_value());
  if (tc.supports) {
    EXPECT_EQ(soal.Supports.value, *tc.supports);
  }
  EXPECT_EQ(soal.CaseSensitive, tc.caseSensitive);
  EXPECT_EQ(soal.AbsoluteEval, tc.absoluteEval);
  EXPECT_EQ(soal.PaperAnswer, tc.paperAnswer);
  EXPECT_EQ(soal.Layout, req.Layout);
  EXPECT_EQ(soal.Sequence, 0);
  // A competence item left empty in the form has to be stored as null, not as an empty id. The
  // value is compared as well, because the flag alone would not notice a wrong id.
  EXPECT_EQ(soal.CompetenceItemId.valid, !req.CompetenceItemId.empty());
  EXPECT_EQ(soal.CompetenceItemId.value, req.CompetenceItemId);
  ASSERT_TRUE(soal.CreatedAt.valid && soal.UpdatedAt.valid);
  EXPECT_GE(soal.UpdatedAt.value, soal.CreatedAt.value);

  // This has to be an ASSERT: the loop runs to rows.size() but also indexes tc.rows, so a surplus
  // row would read past the end of the expected list.
  ASSERT_EQ(rows.size(), tc.rows.size());
  // Starting from the question's own time makes the first row strictly later than the question
  // too: with the question at 1000, the first row needs at least 1001.
  std::int64_t previous = soal.CreatedAt.value.us;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    const auto& row = rows[i];
    EXPECT_EQ(row.Id, tc.rows[i].id);
    EXPECT_EQ(row.SoalId, "q-1");
    ASSERT_TRUE(row.TextJawaban.valid);
    // Ids generated during the write differ on every run, so they are masked to a fixed marker
    // before the text is compared with the expected one.
    EXPECT_EQ(maskUUIDs(row.TextJawaban.value), tc.rows[i].text);
    EXPECT_EQ(row.Correct, tc.rows[i].correct);
    ASSERT_TRUE(row.LabelMark.valid);  // "" in key rows, never NULL
    EXPECT_EQ(row.LabelMark.value, tc.rows[i].label);
    // rows are read back in created_at order: each strictly later, at microsecond resolution
    ASSERT_TRUE(row.CreatedAt.valid && row.UpdatedAt.valid);
    EXPECT_GT(row.CreatedAt.value.us, previous);
    EXPECT_GE(row.UpdatedAt.value, row.CreatedAt.value);
    previous = row.CreatedAt.value.us;
  }
}

// The name generator puts the case name into the test name. GoogleTest accepts only unique names
// of letters, digits and underscores there, which binds the names in typeCases().
INSTANTIATE_TEST_SUITE_P(EveryTypeButFifteen, StoredShape, ::testing::ValuesIn(typeCases()),
                         [](const auto& info) { return info.param.name; });

TEST(WriteCodec, TypesWithoutBuilderStoreNothing) {
  for (int tipe : {0, 15, 17, 99, -1}) {
    auto req = bindForm(R"({"tipe_soal":1,"tipe_soal_1":{"question":"q","options":[{"literal":"a","is_correct":true}]}})");
    // The number is replaced only after binding, so write gets a complete type 1 part and the
    // empty result can come from nothing but the type number.
    req.TipeSoal = tipe;
    auto [soal, rows] = write(req);
    EXPECT_TRUE(soal.Id.empty()) << tipe;
    EXPECT_TRUE(rows.empty()) << tipe;
  }
}

TEST(WriteCodec, EmptyIdsGetNewOnesOfTheirKind) {
  // question and row ids are UUIDs; ids inside key texts ULIDs, except types 14 and 16 (UUIDs)
  auto one = write(bindForm(
      R"({"tipe_soal":1,"tipe_soal_1":{"question":"q","options":[{"id":"","literal":"a"},{"id":"keep","literal":"b"}]}})", ""));
  // The form was bound with an empty question id, so the question needs a fresh id as well, where
  // StoredShape gets q-1.
  EXPECT_TRUE(util::is_uuid4(one.soal.Id));
  EXPECT_TRUE(util::is_uuid4(one.jawabans[0].Id));
  EXPECT_EQ(one.jawabans[1].Id, "keep");
  EXPECT_EQ(one.jawabans[0].SoalId, one.soal.Id);

  auto five = write(bindForm(R"({"tipe_soal":5,"tipe_soal_5":{"pairs":[{"left":"a","right":"b"}]}})"));
  // A ULID is 26 characters of Crockford's Base32, which leaves out I, L, O and U; the gaps in the
  // character class follow from that.
  const std::regex pair(R"(\[\["[0-9A-HJKMNP-TV-Z]{26}","a"\],\["[0-9A-HJKMNP-TV-Z]{26}","b"\]\])");
  EXPECT_TRUE(std::regex_match(five.jawabans[0].TextJawaban.value, pair)) << five.jawabans[0].TextJawaban.value;
  EXPECT_TRUE(util::is_uuid4(five.jawabans[0].Id));

  auto seven = write(bindForm(R"({"tipe_soal":7,"tipe_soal_7":{"items":[{"text":"a"}]}})"));
  EXPECT_TRUE(std::regex_match(seven.jawabans[0].TextJawaban.value,
                               std::regex(R"(\{"0":\{"id":"[0-9A-HJKMNP-TV-Z]{26}","text":"a"\}\})")));
  EXPECT_TRUE(util::is_uuid4(seven.jawabans[0].Id));

  // a point without id: one new UUID serves as its row id and as the id inside its text
  auto sixteen = write(bindForm(R"({"tipe_soal":16,"tipe_soal_16":{"pointers":[{"x":1,"y":2,"content":"c"}]}})"));
  const auto& point = sixteen.jawabans.at(0);
  EXPECT_TRUE(util::is_uuid4(point.Id));
  EXPECT_EQ(maskUUIDs(point.TextJawaban.value), R"({"x":1,"y":2,"pair_id":"<UUID>","id":"<UUID>","content":"c"})");
  // Masking hides whether the two ids are equal, so the row id is looked up in the raw text. The
  // quote in front of id keeps pair_id from matching.
  EXPECT_NE(point.TextJawaban.value.find("\"id\":\"" + point.Id + "\""), std::string::npos);
}

TEST(WriteCodec, SameFormTwiceUpdatesTheSameRowsButPlacesAreNew) {
  auto req = bindForm(typeCases()[0].form);
  // The declarators are evaluated from left to right, so a is written before b; the comparison of
  // the creation times below depends on that order.
  auto a = write(req), b = write(req);
  ASSERT_EQ(a.jawabans.size(), b.jawabans.size());
  for (std::size_t i = 0; i < a.jawabans.size(); ++i) EXPECT_EQ(a.jawabans[i].Id, b.jawabans[i].Id);
  EXPECT_GT(b.soal.CreatedAt.value, a.soal.CreatedAt.value);

  auto places = bindForm(R"({"tipe_soal":14,"tipe_soal_14":{"answer_id":"k","places":[{"id":"p","text":"x"}]}})");
  // The place arrives with the id p, yet two writes give different texts, because places get new
  // ids each time. The row id comes from answer_id and stays.
  EXPECT_NE(write(places).jawabans[0].TextJawaban.value, write(places).jawabans[0].TextJawaban.value);
  EXPECT_EQ(write(places).jawabans[0].Id, "k");
}

// The types fall into two groups. Those with a row per option, pair or point store no row for an
// empty list, while those that keep everything in one key row write that row even when there is
// nothing to put in it.
TEST(WriteCodec, EmptyAndMissingListsPerType) {
  struct Case {
    const char* form;
    std::size_t rows;
    const char* text;  // of the one key row, when there is one
  };
  // Type 6 tells a missing list (null) from an empty one ([]), while type 8 turns an empty list
  // into null. Type 11 has y_size 1 without any matrix because the header counts as a row.
  const Case cases[] = {
      {R"({"tipe_soal":1,"tipe_soal_1":{"question":"q","options":[]}})", 0, nullptr},
      {R"({"tipe_soal":3,"tipe_soal_3":{"question":"q"}})", 0, nullptr},
      {R"({"tipe_soal":4,"tipe_soal_4":{"question":"q"}})", 0, nullptr},
      {R"({"tipe_soal":5,"tipe_soal_5":{"pairs":[]}})", 0, nullptr},
      {R"({"tipe_soal":10,"tipe_soal_10":{"pairs":[],"codomainsNoDomains":null}})", 0, nullptr},
      {R"({"tipe_soal":16,"tipe_soal_16":{"pointers":[]}})", 0, nullptr},
      {R"({"tipe_soal":6,"tipe_soal_6":{"answer_id":"k"}})", 1, "null"},
      {R"({"tipe_soal":6,"tipe_soal_6":{"answer_id":"k","answers":[]}})", 1, "[]"},
      {R"({"tipe_soal":7,"tipe_soal_7":{"answer_id":"k","items":[]}})", 1, "{}"},
      {R"({"tipe_soal":8,"tipe_soal_8":{"answer_id":"k","items":[]}})", 1, "null"},
      {R"({"tipe_soal":9,"tipe_soal_9":{"answer_id":"k"}})", 1, "null"},
      {R"({"tipe_soal":11,"tipe_soal_11":{"answer_id":"k"}})", 1, R"({"x_size":0,"y_size":1,"data":{}})"},
      {R"({"tipe_soal":13,"tipe_soal_13":{"answer_id":"k"}})", 1, R"({"header":{},"groups":{}})"},
      {R"({"tipe_soal":14,"tipe_soal_14":{"answer_id":"k","places":[]}})", 1, "{}"},
  };
  for (const auto& c : cases) {
    auto [soal, rows] = write(bindForm(c.form));
    // ASSERT ends the whole test at the first wrong count, so rows[0] is read only where the
    // expected row exists.
    ASSERT_EQ(rows.size(), c.rows) << c.form;
    if (c.text) {
      EXPECT_EQ(rows[0].TextJawaban.value, c.text) << c.form;
    }
  }
}

TEST(WriteCodec, TableRowsShorterThanTheHeader) {
  // x_size follows the header; only the cells that exist are stored
  auto [soal, rows] = write(bindForm(R"({"tipe_soal":11,"tipe_soal_11":{"answer_id":"k",
      "header":[{"id":"a","text":""},{"id":"b","text":"B"},{"id":"c","text":"C"}],
      "matrix":[[{"id":"d","text":"r1"},{"id":"e","text":"x"}],[]]}})"));
  // The header is row 0, so two matrix rows give y_size 3 although the last one is empty. Keys are
  // row_column: the first matrix row has two cells and therefore no 1_2. The header cells and the
  // row's first cell are not fillable, the cell at 1_1 is.
  EXPECT_EQ(rows[0].TextJawaban.value,
            R"({"x_size":3,"y_size":3,"data":{"0_0":{"id":"a","text":"","fillable":false},)"
            R"("0_1":{"id":"b","text":"B","fillable":false},"0_2":{"id":"c","text":"C","fillable":false},)"
            R"("1_0":{"id":"d","text":"r1","fillable":false},"1_1":{"id":"e","text":"x","fillable":true}}})");
}

TEST(WriteCodec, GroupsKeepOneEntryPerIdAndKeysSortAsText) {
  auto [soal, rows] = write(bindForm(R"({"tipe_soal":13,"tipe_soal_13":{"answer_id":"k",
      "header":[{"text":"g"}],"matrix":[[{"id":"I1","text":"first"},{"id":"I1","text":"later"}]]}})"));
  // Both cells stand in matrix row 0 and so go into group 0. They share the id I1, and the later
  // text replaces the first.
  EXPECT_EQ(rows[0].TextJawaban.value, R"({"header":{"0":"g"},"groups":{"0":{"I1":"later"}}})");

  std::string items;
  // Twelve items reach the keys 10 and 11, where text order and number order part: 11 stands
  // before 2 as text.
  for (int i = 0; i < 12; ++i) items += std::string(i ? "," : "") + R"({"id":"I)" + std::to_string(i) + R"(","text":"t"})";
  auto seven = write(bindForm(R"({"tipe_soal":7,"tipe_soal_7":{"answer_id":"k","items":[)" + items + "]}}"));
  const auto& text = seven.jawabans[0].TextJawaban.value;
  // Position 1 is right behind the opening brace, so this entry is the first one.
  EXPECT_EQ(text.find(R"("0":{"id":"I0")"), 1u);
  EXPECT_LT(text.find(R"("11":{"id":"I11")"), text.find(R"("2":{"id":"I2")"));  // map order, by text
}

TEST(WriteCodec, Type10RowIdsByPositionSurplusIgnored) {
  auto [soal, rows] = write(bindForm(R"({"tipe_soal":10,"tipe_soal_10":{
      "answer_pair_ids":["a","b"],"answer_wd_ids":["w1","w2","w3"],
      "pairs":[{"id":"x","left":"1","right":"1"},{"left":"2","right":"2"},{"left":"3","right":"3"}],
      "codomainsNoDomains":[{"id":"e","text":"extra"}]}})"));
  // Three pairs and one surplus codomain give four rows, pairs first. The third pair has no entry
  // in answer_pair_ids and gets a UUID; w2 and w3 find no codomain and are dropped. The id x
  // inside the first pair does not become a row id.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].Id, "a");
  EXPECT_EQ(rows[1].Id, "b");
  EXPECT_TRUE(util::is_uuid4(rows[2].Id));
  EXPECT_EQ(rows[3].Id, "w1");
}

TEST(WriteCodec, PlaceholderEverywhereOnlyWhenBaseUrlSet) {
  const std::string form =
      R"({"tipe_soal":1,"tipe_soal_1":{"question":"see https://cbt.example.sch.id and <img src=\"https://cbt.example.sch.id/wormhole/x.png\">",
          "options":[{"id":"o","literal":"https://cbt.example.sch.id/wormhole/y.png"}]}})";
  auto set = write(bindForm(form));
  // The address is replaced in running text as well as inside the image tag, and the path behind
  // it is kept.
  EXPECT_EQ(set.soal.Pertanyaan, R"(see {{.BaseURL}} and <img src="{{.BaseURL}}/wormhole/x.png">)");
  EXPECT_EQ(set.jawabans[0].TextJawaban.value, "{{.BaseURL}}/wormhole/y.png");

  // Built directly instead of through write, with no base URL; the address then has to stay as
  // sent in question and option alike.
  auto unset = collection::alpha::New(bindForm(form), nullptr, "")->Get();
  EXPECT_EQ(unset.soal.Pertanyaan, R"(see https://cbt.example.sch.id and <img src="https://cbt.example.sch.id/wormhole/x.png">)");
  EXPECT_EQ(unset.jawabans[0].TextJawaban.value, "https://cbt.example.sch.id/wormhole/y.png");
}

TEST(WriteCodec, AudioOutsideTheAssetUrlStoredAsSent) {
  auto [soal, rows] = write(bindForm(R"({"tipe_soal":3,"tipe_soal_3":{"audio":"https://elsewhere.example/a.mp3"}})"));
  // The form has no direction audio, yet its key is written with an empty text, so both keys are
  // present in the stored JSON.
  EXPECT_EQ(soal.Supports.value, R"({"DIRECTION_AUDIO":"","LISTENING_AUDIO":"https://elsewhere.example/a.mp3"})");
}

TEST(WriteCodec, MoreOptionsThanLettersRefused) {
  std::string options;
  for (int i = 0; i < 27; ++i) options += std::string(i ? "," : "") + R"({"literal":"x"})";
  for (int tipe : {1, 3, 4}) {
    std::string part = "tipe_soal_" + std::to_string(tipe);
    auto req = bindForm(R"({"tipe_soal":)" + std::to_string(tipe) + R"(,")" + part + R"(":{"options":[)" + options + "]}}");
    // A try block is used instead of EXPECT_THROW because the kind of the error is checked too,
    // not just its class.
    try {
      write(req);
      // ADD_FAILURE does not end the test, so the remaining types are still tried.
      ADD_FAILURE() << "type " << tipe << " with 27 options was accepted";
    } catch (const domain::DomainError& e) {
      EXPECT_TRUE(e.is(domain::ErrValidation));
    }
  }
  // 26 options still fit: the last one is "Z"
  options = options.substr(0, options.rfind(','));
  auto [soal, rows] = write(bindForm(R"({"tipe_soal":1,"tipe_soal_1":{"options":[)" + options + "]}}"));
  ASSERT_EQ(rows.size(), 26u);
  EXPECT_EQ(rows.back().LabelMark.value, "Z");
}

TEST(WriteCodec, PointOutsideDoubleRangeRefused) {
  // 1e400 is well-formed JSON but beyond the largest double, about 1.8e308. Binding stands outside
  // EXPECT_THROW, so it must accept the number and the refusal has to come from write.
  auto req = bindForm(R"({"tipe_soal":16,"tipe_soal_16":{"pointers":[{"x":1e400,"y":2}]}})");
  EXPECT_THROW(write(req), domain::DomainError);
}

TEST(RowClock, RisesByTheStepWhenTheSourceStandsStill) {
  collection::alpha::RowClock clock([] { return std::int64_t{1000}; });
  EXPECT_EQ(clock.Next(), 1000);
  EXPECT_EQ(clock.Next(), 1010);
  EXPECT_EQ(clock.Next(), 1020);
  // The source still says 1000, so the given floor of 1020 is returned: the result may equal the
  // floor but not lie before it.
  EXPECT_EQ(clock.NowNotBefore(1020), 1020);

  std::int64_t now = 5000;
  collection::alpha::RowClock moving([&] { return now; });
  EXPECT_EQ(moving.Next(), 5000);
  now = 9000;  // a source that moved on wins
  // The last time given out was 5000, so the step alone would give 5010; the source is ahead of
  // that and its 9000 is taken.
  EXPECT_EQ(moving.Next(), 9000);
}

TEST(RowClock, ConcurrentWritersNeverShareATime) {
  // With the source frozen at 0, distinct times can come only from the clock's own stepping. Two
  // threads that took the same last value would produce a duplicate and leave the set below 4000.
  collection::alpha::RowClock clock([] { return std::int64_t{0}; });
  std::vector<std::int64_t> seen[4];
  std::vector<std::thread> threads;
  // Each thread fills its own vector, so the clock is the only object they share and the vectors
  // need no lock.
  for (auto& s : seen)
    threads.emplace_back([&clock, &s] {
      for (int i = 0; i < 1000; ++i) s.push_back(clock.Next());
    });
  // All threads have to be joined before seen is read, otherwise the reads would race with
  // push_back.
  for (auto& t : threads) t.join();
  std::set<std::int64_t> all;
  for (auto& s : seen) all.insert(s.begin(), s.end());
  EXPECT_EQ(all.size(), 4000u);
}

}  // namespace
}  // namespace cbt::testing::codec
