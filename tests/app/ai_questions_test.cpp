// The pure pieces of the AI question generators: labels, matching pairs, prompt quoting, tidying
// and the stored shapes of generated questions (a short answer's key as the scorer reads it).
#include <gtest/gtest.h>

#include "collection/ai_questions.hpp"
#include "collection/beta/beta.hpp"
#include "domain/errors.hpp"
#include "util/json.hpp"

namespace {

using namespace cbt;
namespace qa = cbt::collection::ai;
using dto::GenerateAiQuestion;

// Case, outer blanks and separators such as "-", "_", "/" and a final dot don't matter, but the
// whole label has to match: "pg x" gives 0 although it starts with a known label. 0 stands for
// unknown.
TEST(AiQuestionLabels, LooseFormsAndUnknown) {
  struct Case {
    const char* label;
    int tipe;
  } cases[] = {
      {"PG", 1},          {"Pilihan-Ganda.", 1}, {"Multiple Choice", 1}, {"pilihan ganda", 1}, {"Esay", 2},
      {"ESAY", 2},        {"uraian", 2},         {"PG_KOMPLEK", 4},      {"multiple answer", 4}, {"Multiple-Correct", 4},
      {"MENJODOHKAN", 5}, {"matching", 5},       {"ISIAN_SINGKAT", 6},   {"short/answer", 6},    {"MENGURUTKAN", 7},
      {"BENAR_SALAH", 8}, {"true false", 8},     {"SETUJU_TIDAK", 9},    {" agree or disagree ", 9},
      {"matrix", 0},      {"", 0},               {"pg x", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(qa::QuestionTypeFromAI(c.label), c.tipe) << c.label;
}

TEST(AiQuestionLabels, UnknownLabelTypedByAnswers) {
  // "matrix" is a label that QuestionTypeFromAI maps to 0, so the type has to come from the
  // answers. Without answers it is an essay, 2.
  GenerateAiQuestion q{"Q", "matrix", {}};
  EXPECT_EQ(qa::DetectConvertedQuestionType(q), 2);
  // More than one correct answer makes it 4. The steps below have one or none correct and both
  // give 1, so a question with options doesn't turn into an essay just because no answer is
  // marked.
  q.Answers = {{"a", true}, {"b", true}};
  EXPECT_EQ(qa::DetectConvertedQuestionType(q), 4);
  q.Answers = {{"a", true}, {"b", false}};
  EXPECT_EQ(qa::DetectConvertedQuestionType(q), 1);
  q.Answers = {{"a", false}};
  EXPECT_EQ(qa::DetectConvertedQuestionType(q), 1);
}

// Separators are tried in list order, not by their position in the text. In "a = b -> c" the "="
// stands first, yet "->" wins and the left side is "a = b". In "x => y = z" the "=>" must be tried
// before "=", or the right side would start with ">".
TEST(AiQuestionMatching, SeparatorOrderDecides) {
  struct Case {
    const char* text;
    bool ok;
    const char* left;
    const char* right;
  } cases[] = {
      {"kiri | kanan", true, "kiri", "kanan"},
      {"a = b -> c", true, "a = b", "c"},  // "->" comes before "=" in the list
      {"x => y = z", true, "x", "y = z"},
      {"p=q", true, "p", "q"},
      {" | kanan", false, "", ""},
      {"kiri ->  ", false, "", ""},
      {"tanpa pemisah", false, "", ""},
  };
  for (const auto& c : cases) {
    // A pair needs text on both sides after trimming, so " | kanan" is refused just like a text
    // without a separator. For refused cases left and right are not compared.
    auto got = qa::SplitMatchingPair(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (got) {
      EXPECT_EQ(got->first, c.left) << c.text;
      EXPECT_EQ(got->second, c.right) << c.text;
    }
  }
}

TEST(AiQuestionPrompt, QuotingAndFences) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Esay", "\"Esay\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"a\tb\nc\r", "\"a\\tb\\nc\\r\""},
      {"Soal ujian ü 日本", "\"Soal ujian ü 日本\""},
      {std::string("x\x01y\x7f"), "\"x\\x01y\\x7f\""},
      {std::string("bad\xff"), "\"bad\\xff\""},
  };
  // Quotes, backslashes and control characters are escaped, while printable text such as "ü 日本"
  // stays readable. A byte that isn't valid UTF-8 is written as \xff, so the quoted text itself
  // stays valid.
  for (const auto& c : cases) EXPECT_EQ(qa::QuoteText(c.in), c.out) << c.in;
  // Only the "<" of a closing tag with the given name is replaced, in either case and even when
  // the ">" is missing. Text placed between such tags therefore can't end its own block early.
  EXPECT_EQ(qa::FenceText("a </materi_raw> b </MATERI_RAW", "materi_raw"), "a &lt;/materi_raw> b &lt;/MATERI_RAW");
  EXPECT_EQ(qa::FenceText("</raw_content>", "raw_content"), "&lt;/raw_content>");
}

TEST(AiQuestionTidy, BlanksDroppedLabelsFilledAndTotalCut) {
  std::vector<GenerateAiQuestion> qs = {
      {"  Q1 ", " PG ", {{" a ", true}, {"   ", false}}},
      {"   ", "PG", {{"x", true}}},
      {"Q2", "", {}},
      {"Q3", "", {}},
  };
  // Blank questions are dropped before the total is applied. Of four questions three survive and
  // the first two are kept; cutting first would leave Q1 alone.
  auto tidy = qa::SanitizeGeneratedMaterialQuestions(" Esay ", 2, qs);
  ASSERT_EQ(tidy.size(), 2u);
  EXPECT_EQ(tidy[0].Question, "Q1");
  EXPECT_EQ(tidy[0].QuestionType, "PG");
  ASSERT_EQ(tidy[0].Answers.size(), 1u);
  EXPECT_EQ(tidy[0].Answers[0].Text, "a");
  // Q2 came without a label and takes the requested one, trimmed from " Esay ".
  EXPECT_EQ(tidy[1].QuestionType, "Esay");
  // The total is an upper limit: asking for 9 returns the 3 usable questions and nothing is made
  // up.
  EXPECT_EQ(qa::SanitizeGeneratedMaterialQuestions("PG", 9, qs).size(), 3u);
  // Converted questions have no requested type to fall back on, so the empty label stays and the
  // type can be worked out from the answers later.
  EXPECT_EQ(qa::SanitizeConvertedQuestions(qs)[1].QuestionType, "");
}

TEST(AiQuestionRows, TopicRowsExactEssayWordAndEscapedText) {
  // The type is in lower case here. Unlike the loose labels of converted questions, a topic
  // request compares the word exactly, so "esay" still makes a choice question.
  dto::GenerateSoalReq req{"esay", "t", "mudah", "5", "bank-1"};
  std::vector<GenerateAiQuestion> qs = {{"<script>alert(1)</script>", "", {{"<b>A</b>", false}, {"B", true}}}};
  auto rows = qa::TopicRows(qs, req);
  ASSERT_EQ(rows.soals.size(), 1u);
  EXPECT_EQ(rows.soals[0].TipeSoal, 1);  // only "Esay" exactly makes essays
  EXPECT_EQ(rows.soals[0].Pertanyaan, "&lt;script&gt;alert(1)&lt;/script&gt;");
  ASSERT_EQ(rows.keys.size(), 2u);
  EXPECT_EQ(rows.keys[0].TextJawaban.value, "&lt;b&gt;A&lt;/b&gt;");
  // Labels follow the position of the answer, not its correctness: the wrong answer comes first
  // and is A.
  EXPECT_EQ(rows.keys[0].LabelMark.value, "A");
  EXPECT_EQ(rows.keys[1].LabelMark.value, "B");
  EXPECT_TRUE(rows.keys[1].Correct);
  req.QuestionType = "Esay";
  EXPECT_EQ(qa::TopicRows(qs, req).soals[0].TipeSoal, 2);
  EXPECT_EQ(qa::TopicRows(qs, req).keys.size(), 2u);  // an essay keeps the answers sent
}

// Options are labelled with single letters, so the 27th has none left. Both row builders refuse
// the question instead of dropping options, which could lose the correct one. With 26 the last
// label is Z.
TEST(AiQuestionRows, MoreThan26OptionsRefused) {
  GenerateAiQuestion q{"Q", "PG", {}};
  for (int i = 0; i < 27; ++i) q.Answers.push_back({"o" + std::to_string(i), i == 0});
  EXPECT_THROW(qa::ConvertedRows("b", {q}, Time{1}), domain::Failure);
  EXPECT_THROW(qa::TopicRows({q}, dto::GenerateSoalReq{"PG", "t", "l", "1", "b"}), domain::Failure);
  q.Answers.resize(26);
  EXPECT_EQ(qa::ConvertedRows("b", {q}, Time{1}).keys.back().LabelMark.value, "Z");
}

// Replaces every 26-character id in a JSON text with "ID", so shapes compare exactly.
std::string ids_out(std::string s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // The opening quote is at i, the id fills i+1 to i+26 and the closing quote is at i+27. The
    // bound is checked first, so a quote near the end of the text is simply copied.
    if (s[i] == '"' && i + 27 < s.size() && s[i + 27] == '"') {
      bool id = true;
      // The cast is needed because isalnum is undefined for negative char values, which UTF-8
      // bytes can have.
      for (std::size_t k = i + 1; k <= i + 26 && id; ++k) id = std::isalnum(static_cast<unsigned char>(s[k]));
      if (id) {
        out += "\"ID\"";
        // Skips the 26 characters and both quotes. Any quoted text of 26 letters or digits would
        // be replaced as well, so the answers in the cases are kept short.
        i += 28;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

TEST(AiQuestionRows, KeyShapeOfEachType) {
  struct Case {
    GenerateAiQuestion q;
    int tipe;
    // False for essays (2) and agree/disagree (9), true for the other types in the table.
    bool absolute;
    std::string supports;            // "" for NULL
    std::vector<std::string> keys;  // text_jawaban of the key rows ("label:correct:text" for options)
  };
  // Types 1 and 4 get a row per option; blanks go before labelling, so "b" is B and not C. Essays
  // get no key row: their trimmed answers are joined by newlines under REF_ESAY. The others pack
  // their list into one row. Matching leaves out "tanpa", which has no separator, and gives each
  // side its own id. Short answers accept "y" although it isn't marked correct. For type 8 the
  // flag becomes "B" or "S".
  const std::vector<Case> cases = {
      {{"pg", "", {{"a", true}, {"b", true}}}, 4, true, "", {"A:1:a", "B:1:b"}},
      {{"pg", "", {{"a", true}, {" ", false}, {"b", false}}}, 1, true, "", {"A:1:a", "B:0:b"}},
      {{"es", "", {}}, 2, false, "", {}},
      {{"es", "ESAY", {{"ref 1", false}, {" ref 2 ", false}}}, 2, false, R"({"REF_ESAY":"ref 1\nref 2"})", {}},
      {{"jd", "MENJODOHKAN", {{"a | b", true}, {"tanpa", true}, {"c -> d", true}}},
       5, true, "", {R"([["ID","a"],["ID","b"]])", R"([["ID","c"],["ID","d"]])"}},
      {{"is", "ISIAN_SINGKAT", {{"x", true}, {"y", false}}}, 6, true, "", {R"(["x","y"])"}},
      {{"is", "ISIAN_SINGKAT", {}}, 6, true, "", {}},
      {{"ur", "MENGURUTKAN", {{"1", true}, {"2", true}}}, 7, true, "",
       {R"({"0":{"id":"ID","text":"1"},"1":{"id":"ID","text":"2"}})"}},
      {{"bs", "BENAR_SALAH", {{"p", true}, {"q", false}}}, 8, true, "",
       {R"([{"id":"ID","text":"p","right":"B"},{"id":"ID","text":"q","right":"S"}])"}},
      {{"st", "SETUJU_TIDAK", {{"p", false}}}, 9, false, "", {R"([{"id":"ID","text":"p"}])"}},
  };
  for (const auto& c : cases) {
    auto rows = qa::ConvertedRows("bank", {c.q}, Time{42});
    ASSERT_EQ(rows.soals.size(), 1u) << c.q.Question;
    const auto& s = rows.soals[0];
    EXPECT_EQ(s.TipeSoal, c.tipe) << c.q.Question;
    EXPECT_EQ(s.AbsoluteEval, c.absolute) << c.q.Question;
    EXPECT_TRUE(s.CaseSensitive);
    EXPECT_EQ(s.Layout, 1);
    EXPECT_EQ(s.Supports.valid ? s.Supports.value : "", c.supports) << c.q.Question;
    EXPECT_EQ(s.CreatedAt, NullTime(Time{42}));
    EXPECT_EQ(s.UpdatedAt, NullTime(Time{42}));
    std::vector<std::string> got;
    for (const auto& k : rows.keys) {
      EXPECT_EQ(k.CreatedAt, NullTime(Time{42}));
      // Option rows carry their own label and flag. In the other types the single row is the whole
      // key, so it is marked correct and has an empty label, whatever flags the answers had.
      if (c.tipe == 1 || c.tipe == 4)
        got.push_back(k.LabelMark.value + ":" + (k.Correct ? "1" : "0") + ":" + k.TextJawaban.value);
      else {
        EXPECT_TRUE(k.Correct);
        EXPECT_EQ(k.LabelMark, NullString(""));
        // The ids aren't known in advance, so they are masked before comparing; the rest must
        // match to the character, including key order.
        got.push_back(ids_out(k.TextJawaban.value));
      }
    }
    EXPECT_EQ(got, c.keys) << c.q.Question;
  }
}

// Accepted short answers are compared with typed text: they keep quotes, ampersands and angle
// brackets as given, while the question around them is escaped HTML.
TEST(AiQuestionRows, ShortAnswerKeyStoredRawAndScoredAgainstTypedText) {
  // Both answers hold characters that HTML escaping would change, and the second isn't marked
  // correct but must still be accepted.
  const GenerateAiQuestion q{"Hari <i>apa</i>?", "ISIAN_SINGKAT", {{" Jum'at & <Sabtu> ", true}, {"a<b", false}}};
  const auto rows = qa::ConvertedRows("bank", {q}, Time{7});
  ASSERT_EQ(rows.soals.size(), 1u);
  // The question is shown as HTML and is escaped, while the key below must keep its characters as
  // typed.
  EXPECT_EQ(rows.soals[0].Pertanyaan, "Hari &lt;i&gt;apa&lt;/i&gt;?");
  ASSERT_EQ(rows.keys.size(), 1u);
  // The very JSON text the editor writes for that list.
  EXPECT_EQ(rows.keys[0].TextJawaban.value, json::to_json(std::vector<std::string>{"Jum'at & <Sabtu>", "a<b"}));

  domain::Banksoal bank;
  bank.CompetenceId = NullString("comp");
  domain::CompetenceItem item;
  item.Id = "item";
  // The only points at stake: a match scores 4, anything else 0.
  item.Point = 4;
  struct Case {
    std::string typed;
    bool correct;
  } cases[] = {
      {"Jum'at & <Sabtu>", true},      {"  Jum'at & <Sabtu>\t", true}, {"a<b", true},
      {"Jum&#39;at &amp; &lt;Sabtu&gt;", false}, {"jum'at & <sabtu>", false},  // case-sensitive key
  };
  for (const auto& c : cases) {
    // A new answer for each case, so nothing carries over from the one scored before.
    domain::JawabanPeserta jp;
    jp.Jawab = NullString(c.typed);
    jp.Answered = true;
    // Scores with the very rows ConvertedRows produced, so a change in the key format on either
    // side shows up here. Blanks and tabs around the typed text are ignored. The escaped form
    // "Jum&#39;at" fails because the key is raw, and lower case fails because the rows are
    // case-sensitive.
    const auto score = collection::beta::New(rows.soals[0], bank, item, rows.keys, jp).GetCorrectionPoint();
    EXPECT_EQ(score.Correct, c.correct) << c.typed;
    EXPECT_EQ(score.Point, c.correct ? 4 : 0) << c.typed;
  }
}

}  // namespace
