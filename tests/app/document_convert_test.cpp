// The converter of the document import: every type code's question and rows, the skipped codes,
// the competence link, the rising creation times and the refusal of more than 26 options.
#include <gtest/gtest.h>

#include <regex>

#include "collection/alpha_docx/alpha_docx.hpp"
#include "domain/document_reader.hpp"

namespace {

using namespace cbt;
using collection::alpha_docx::New;
using dto::Soul;

// Every UUID of a text replaced by "<UUID>".
std::string masked(const std::string& s) {
  // Only lowercase version 4 ids match: the third group must start with 4 and the fourth with 8,
  // 9, a or b. Any other id stays in the text, so the row comparison fails on it. The pattern is
  // static and so is compiled once for all calls.
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_replace(s, uuid, "<UUID>");
}

domain::Banksoal bank() {
  domain::Banksoal b;
  b.Id = "bank-1";
  return b;
}

// Kd is left empty, so a question gets no competence link unless the test sets Kd itself
// afterwards.
Soul soul(std::string ts, std::string kj, std::vector<std::vector<std::string>> ops, std::string abs = "") {
  Soul s;
  s.Ts = std::move(ts);
  s.Kd = "";
  // Built from s.Ts because ts has already been moved from and no longer holds the code.
  s.Qs = "<p>Soal " + s.Ts + "</p>";
  s.Kj = std::move(kj);
  s.Abs = std::move(abs);
  s.Ops = std::move(ops);
  return s;
}

// An expected answer row. Its text is compared after masked(), so fresh ids stand as "<UUID>". A
// label of "" and a label of nullopt are different expectations: a valid empty string against
// NULL.
struct Row {
  std::string text;
  bool correct;
  std::optional<std::string> label;  // nullopt: NULL
};

// One input question with all that must come out of it. An empty rows list demands that no answer
// row is made, and supports left as nullopt demands an invalid field rather than an empty one.
struct Case {
  std::string name;
  Soul in;
  int tipe;
  bool absoluteEval;
  std::optional<std::string> supports;
  std::vector<Row> rows;
};

TEST(DocumentConvert, EveryTypeCode) {
  // The third key is written " C " so that the PGC and PGX cases show option keys being trimmed
  // before they are compared with the answer key. Its text has no paragraph tag and must come back
  // without one.
  const std::vector<std::vector<std::string>> abc = {{"A", "<p>satu</p>"}, {"B", "<p>dua</p>"}, {" C ", "tiga"}};
  // How the pair codes work: for JD, "A-1,B-2" gives one row joining options A and 1 and one
  // joining B and 2. "A-1-2" has three parts and "A-9" names no option, so neither gives a row.
  // For JDX, "A-2" joins A and 2, the option with the empty key gets a row of its own, and option
  // 1, which is in no pair, gets none.
  const std::vector<Case> cases = {
      {"PG key trimmed", soul("PG", " B ", abc), 1, true, std::nullopt,
       {{"<p>satu</p>", false, "A"}, {"<p>dua</p>", true, "B"}, {"tiga", false, "C"}}},
      {"PG small letter matches nothing", soul("PG", " b ", abc), 1, true, std::nullopt,
       {{"<p>satu</p>", false, "A"}, {"<p>dua</p>", false, "B"}, {"tiga", false, "C"}}},
      {"PGC", soul("PGC", "C", abc), 15, true, std::nullopt,
       {{"<p>satu</p>", false, "A"}, {"<p>dua</p>", false, "B"}, {"tiga", true, "C"}}},
      {"PGX pieces trimmed, ABS N", soul("PGX", "A, C", abc, "N"), 4, false, std::nullopt,
       {{"<p>satu</p>", true, "A"}, {"<p>dua</p>", false, "B"}, {"tiga", true, "C"}}},
      {"PGX ABS n stays on", soul("PGX", "B", abc, "n"), 4, true, std::nullopt,
       {{"<p>satu</p>", false, "A"}, {"<p>dua</p>", true, "B"}, {"tiga", false, "C"}}},
      {"ESY", soul("ESY", "a < b", abc), 2, false, R"({"REF_ESAY":"a \u003c b"})", {}},
      {"ESY empty key", soul("ESY", "", {}), 2, false, R"({"REF_ESAY":""})", {}},
      {"SKT pieces kept as written", soul("SKT", "Jakarta, DKI", {}), 6, true, std::nullopt,
       {{R"(["Jakarta"," DKI"])", true, std::nullopt}}},
      {"SKT empty key", soul("SKT", "", {}), 6, true, std::nullopt, {{R"([""])", true, std::nullopt}}},
      {"JD pairs", soul("JD", "A-1,B-2", {{"A", "a"}, {"B", "b"}, {"1", "x"}, {"2", "y"}}, "N"), 5, false,
       std::nullopt,
       {{R"([["<UUID>","a"],["<UUID>","x"]])", true, ""}, {R"([["<UUID>","b"],["<UUID>","y"]])", true, ""}}},
      {"JD three parts and unknown key", soul("JD", "A-1-2,A-9", {{"A", "a"}, {"1", "x"}}), 5, true, std::nullopt, {}},
      {"JDX pair and extra", soul("JDX", "A-2", {{"A", "a"}, {"1", "x"}, {"2", "y"}, {"", "z"}}), 10, true,
       std::nullopt, {{R"([["<UUID>","a"],["<UUID>","y"]])", true, ""}, {R"([["<UUID>","z"]])", true, ""}}},
      {"JDX without dash", soul("JDX", "A", {{"A", "a"}, {"", "z"}}), 10, true, std::nullopt,
       {{R"([["<UUID>","z"]])", true, ""}}},
      {"URT", soul("URT", "ignored", {{"x", "p"}, {"y", "q"}, {"z", "r"}}, "N"), 7, false, std::nullopt,
       {{R"({"0":{"id":"<UUID>","text":"p"},"1":{"id":"<UUID>","text":"q"},"2":{"id":"<UUID>","text":"r"}})", true,
         ""}}},
      {"BNR right as read", soul("BNR", "", {{" Y ", "p"}, {"N", "q"}}), 8, true, std::nullopt,
       {{R"([{"id":"<UUID>","text":"p","right":" Y "},{"id":"<UUID>","text":"q","right":"N"}])", true, ""}}},
      {"STJ", soul("STJ", "", {{"1", "p"}}, "N"), 9, false, std::nullopt,
       {{R"([{"id":"<UUID>","text":"p"}])", true, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The competence map is empty and each case converts alone, so rows from another case cannot
    // mix in and CompetenceItemId must be invalid.
    auto r = New({c.in}, bank(), {})->Get();
    ASSERT_EQ(r.soals.size(), 1u);
    const auto& q = r.soals[0];
    EXPECT_EQ(q.BanksoalId, "bank-1");
    EXPECT_EQ(q.TipeSoal, c.tipe);
    EXPECT_EQ(q.Pertanyaan, c.in.Qs);
    EXPECT_TRUE(q.CaseSensitive);
    EXPECT_EQ(q.Layout, 1);
    EXPECT_EQ(q.Sequence, 0);
    EXPECT_FALSE(q.PaperAnswer);
    EXPECT_EQ(q.AbsoluteEval, c.absoluteEval);
    EXPECT_FALSE(q.CompetenceItemId.valid);
    EXPECT_EQ(q.Supports.valid, c.supports.has_value());
    if (c.supports) {
      EXPECT_EQ(q.Supports.value, *c.supports);
    }
    // Fatal on a mismatch, since the loop below indexes both lists with the same i. The comparison
    // is by position, so the order of the rows is checked too.
    ASSERT_EQ(r.jawabans.size(), c.rows.size());
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const auto& j = r.jawabans[i];
      EXPECT_EQ(j.SoalId, q.Id);
      ASSERT_TRUE(j.TextJawaban.valid);
      EXPECT_EQ(masked(j.TextJawaban.value), c.rows[i].text);
      EXPECT_EQ(j.Correct, c.rows[i].correct);
      // Validity is compared first, and the value only where a label is expected, so NULL is never
      // taken for "".
      EXPECT_EQ(j.LabelMark.valid, c.rows[i].label.has_value());
      if (c.rows[i].label) {
        EXPECT_EQ(j.LabelMark.value, *c.rows[i].label);
      }
    }
  }
}

// Of the nine questions only the first and the last are converted. "PG " and "pg" are among the
// skipped, which shows that the type code is matched exactly, without trimming or folding case.
TEST(DocumentConvert, SkipsUnconvertedCodesAndKeepsTimesRising) {
  std::vector<Soul> souls = {soul("PG", "A", {{"A", "a"}, {"B", "b"}}), soul("PG ", "A", {}), soul("pg", "", {}),
                             soul("MFT", "", {}), soul("MCK", "", {}), soul("GRP", "", {}), soul("BNG", "", {}),
                             soul("", "", {}), soul("JD", "A-1,B-2", {{"A", "a"}, {"B", "b"}, {"1", "x"}, {"2", "y"}})};
  // a clock that stands still: the converter must still hand out rising times
  collection::alpha::RowClock still([] { return std::int64_t{1700000000000000}; });
  auto r = New(souls, bank(), {}, still)->Get();
  ASSERT_EQ(r.soals.size(), 2u);
  EXPECT_EQ(r.soals[0].TipeSoal, 1);
  EXPECT_EQ(r.soals[1].TipeSoal, 5);
  // Two options of the PG question plus two pairs of the JD question; the skipped codes add no
  // rows.
  ASSERT_EQ(r.jawabans.size(), 4u);
  // document order: question 1, its two options, question 2, its two pairs
  std::vector<std::int64_t> times = {r.soals[0].CreatedAt.value.us, r.jawabans[0].CreatedAt.value.us,
                                     r.jawabans[1].CreatedAt.value.us, r.soals[1].CreatedAt.value.us,
                                     r.jawabans[2].CreatedAt.value.us, r.jawabans[3].CreatedAt.value.us};
  // With the clock fixed, every gap must come from the converter. Each row must be at least 10
  // units of the us field after the one before, so the sixth is at least 50 after the first.
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 10) << i;
  for (const auto& q : r.soals) EXPECT_GE(q.UpdatedAt.value.us, q.CreatedAt.value.us);
}

TEST(DocumentConvert, CompetenceItemByTrimmedCodeExceptForJdx) {
  std::unordered_map<std::string, domain::CompetenceItem> items;
  // The map is keyed by the bare code, without the spaces that the first question puts around it.
  items["KD-1"].Id = "item-1";
  auto pg = soul("PG", "A", {{"A", "a"}});
  // The code ends in a no-break space, which is two bytes in UTF-8, so trimming plain ASCII blanks
  // alone would not find "KD-1".
  pg.Kd = "  KD-1\u00a0";
  auto other = soul("ESY", "", {});
  // This code has no entry in the map: the question is still converted, with a null link.
  other.Kd = "KD-2";
  auto jdx = soul("JDX", "", {});
  // The code is known here, yet the link must stay null because of the type.
  jdx.Kd = "KD-1";
  auto r = New({pg, other, jdx}, bank(), items)->Get();
  ASSERT_EQ(r.soals.size(), 3u);
  EXPECT_EQ(r.soals[0].CompetenceItemId.value, "item-1");
  EXPECT_FALSE(r.soals[1].CompetenceItemId.valid);
  EXPECT_FALSE(r.soals[2].CompetenceItemId.valid);
}

TEST(DocumentConvert, RefusesMoreThan26Options) {
  std::vector<std::vector<std::string>> ops;
  // The keys are "0" to "25", so the "Z" expected on the last row can only come from the option's
  // position, not from its key.
  for (int i = 0; i < 26; ++i) ops.push_back({std::to_string(i), "x"});
  auto r = New({soul("PGX", "0", ops)}, bank(), {})->Get();
  ASSERT_EQ(r.jawabans.size(), 26u);
  EXPECT_EQ(r.jawabans.back().LabelMark.value, "Z");
  ops.push_back({"26", "x"});
  // A try block rather than EXPECT_THROW, because the error's code has to be checked as well as
  // its type. FAIL ends the test if nothing is thrown.
  try {
    New({soul("PG", "0", ops)}, bank(), {})->Get();
    FAIL() << "27 options accepted";
  } catch (const domain::DomainError& e) {
    EXPECT_TRUE(e.is(domain::ErrImportTooManyOptions));
  }
}

}  // namespace
