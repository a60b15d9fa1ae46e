/*
 * Turns the questions an AI model returned into question and answer-key rows, and prepares text
 * for prompts and messages. Replies are first sanitized, which trims texts and drops empty
 * questions and answers; then TopicRows builds rows of one requested type, or ConvertedRows picks
 * a type for each question and writes its keys in the layout of that type. Rows are only built in
 * memory and returned, so an exception on the way leaves the caller with none. Texts meant for
 * display are HTML-escaped while the rows are built, so callers should pass them unescaped.
 */
#include "collection/ai_questions.hpp"

#include <array>
#include <cstdio>
#include <map>

#include "collection/alpha/html_token.hpp"
#include "domain/errors.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"

namespace cbt::collection::ai {
namespace {

// Rows with fewer than six forms leave the rest as empty views, which the lookup has to skip.
struct LabelForms {
  int tipe;
  std::array<std::string_view, 6> forms;
};
// Forms must be written as QuestionTypeFromAI normalizes labels: lower case, without spaces or any
// of "_-/.". A form such as "true/false" would not match anything.
constexpr LabelForms kLabels[] = {
    {domain::tipe_soal::PilihanGanda, {"pg", "pilihanganda", "singlechoice", "multiplechoice"}},
    {domain::tipe_soal::Esay, {"esai", "esay", "essay", "uraian"}},
    {domain::tipe_soal::PilihanGandaKomplek,
     {"pgkomplek", "pgkompleks", "multipleanswer", "multiplecorrect", "pilihangandakomplek", "pilihangandakompleks"}},
    {domain::tipe_soal::Menjodohkan, {"match", "matching", "menjodohkan"}},
    {domain::tipe_soal::IsianSingkat, {"isian", "isiansingkat", "shortanswer"}},
    {domain::tipe_soal::Mengurutkan, {"urutan", "ordering", "mengurutkan"}},
    {domain::tipe_soal::BenarSalah, {"truefalse", "benarsalah"}},
    {domain::tipe_soal::SetujuTidak, {"setujutidak", "setujutidaksetuju", "agreeordisagree"}},
};

// Takes an unsigned char, so bytes of UTF-8 text above 0x7F are not turned into negative values;
// only ASCII white space counts.
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The option letter of position i; refuses a question past the letter table.
std::string letter(std::size_t i) {
  // Positions start at 0, so 0 gives "A" and 25 gives "Z". The exception leaves the row builders
  // before they return, so no part of the batch reaches the caller.
  if (i >= domain::kMaxOptionLetters)
    throw domain::Failure("ai menghasilkan lebih dari 26 opsi pada satu soal, tidak ada soal yang disimpan");
  return std::string(1, static_cast<char>('A' + i));
}

NullString escaped(std::string_view text) { return NullString(EscapeHtml(text)); }

// Decodes one UTF-8 sequence at s[i]; 0 length when invalid.
std::pair<char32_t, std::size_t> rune_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0, 0};
  // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
  // 0x07 for four. For C3 A9 that leaves 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
  char32_t r = c & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // Refuses values written with more bytes than they need, values past U+10FFFF and the surrogate
  // range, none of which is valid UTF-8.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF))
    return {0, 0};
  return {r, n};
}

}  // namespace

std::string Trim(std::string_view text) {
  std::size_t a = 0, e = text.size();
  while (a < e && is_space(static_cast<unsigned char>(text[a]))) ++a;
  while (e > a && is_space(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(a, e - a));
}

// Compares the label without case, spaces and separators: "Pilihan-Ganda" becomes "pilihanganda"
// and "True/False" becomes "truefalse". Returns 0 for an empty or unknown label, which callers
// take as no type given.
int QuestionTypeFromAI(std::string_view label) {
  std::string norm;
  for (char c : Trim(label)) {
    if (c == ' ' || c == '_' || c == '-' || c == '/' || c == '.') continue;
    norm += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (norm.empty()) return 0;
  for (const auto& l : kLabels)
    for (auto f : l.forms)
      if (!f.empty() && f == norm) return l.tipe;
  return 0;
}

// A label that is recognised wins over the shape of the answers. Otherwise no answers means an
// essay, two or more correct ones mean complex choice, and the rest, even with no correct answer
// at all, is single choice.
int DetectConvertedQuestionType(const dto::GenerateAiQuestion& q) {
  if (int t = QuestionTypeFromAI(q.QuestionType); t > 0) return t;
  if (q.Answers.empty()) return domain::tipe_soal::Esay;
  int correct = 0;
  for (const auto& a : q.Answers) correct += a.IsTrue ? 1 : 0;
  return correct >= 2 ? domain::tipe_soal::PilihanGandaKomplek : domain::tipe_soal::PilihanGanda;
}

std::optional<std::pair<std::string, std::string>> SplitMatchingPair(std::string_view text) {
  // The order of the list decides, not the position in the text. "=>" has to come before "=", or
  // "a => b" would split into "a" and "> b"; likewise "a | b -> c" splits at the arrow.
  for (std::string_view sep : {"=>", "->", "|", "="}) {
    auto at = text.find(sep);
    if (at == std::string_view::npos) continue;
    std::string left = Trim(text.substr(0, at)), right = Trim(text.substr(at + sep.size()));
    // The first separator found settles the matter: with an empty side the text is no pair, and
    // the remaining separators are not tried.
    if (left.empty() || right.empty()) return std::nullopt;
    return std::make_pair(std::move(left), std::move(right));
  }
  return std::nullopt;
}

std::vector<std::string> AnswerTexts(const std::vector<dto::GenerateAiAnswerQuestion>& answers) {
  std::vector<std::string> out;
  for (const auto& a : answers)
    if (auto t = Trim(a.Text); !t.empty()) out.push_back(std::move(t));
  return out;
}

std::string JoinedAnswerText(const std::vector<dto::GenerateAiAnswerQuestion>& answers) {
  std::string out;
  for (const auto& t : AnswerTexts(answers)) {
    if (!out.empty()) out += '\n';
    out += t;
  }
  return out;
}

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = rune_at(s, i);
    // An invalid byte is escaped alone and the scan moves on by one, so a valid character right
    // behind it is still read whole.
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Control characters without a short form of their own, and DEL, become two hex digits:
        // 0x7F gives \x7f.
        if (r < 0x20 || r == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          out += buf;
        } else if ((r >= 0x80 && r < 0xA0) || r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) {
          // Invisible format and C1 control characters are shown as escapes, like controls.
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

// Keeps text from closing the tag it is wrapped in. The tag must be given in lower case, because
// only the text is folded before the comparison. The match is on the prefix, so with the tag
// "data" both "</DATA>" and "</database>" are changed.
std::string FenceText(std::string_view text, std::string_view tag) {
  const std::string close = "</" + std::string(tag);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // i is below text.size() here, so the unsigned subtraction cannot wrap; a tail shorter than
    // the closing tag is copied as it is.
    bool hit = text.size() - i >= close.size();
    for (std::size_t k = 0; hit && k < close.size(); ++k) {
      char c = text[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      hit = c == close[k];
    }
    if (hit) {
      // Only "</" is replaced and skipped; the name follows through the normal copy in its own
      // case, so "</DATA>" becomes "&lt;/DATA>".
      out += "&lt;/";
      i += 2;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string EscapeHtml(std::string_view text) { return alpha::html::EscapeString(text); }

std::vector<dto::GenerateAiQuestion> SanitizeConvertedQuestions(std::vector<dto::GenerateAiQuestion> qs) {
  std::vector<dto::GenerateAiQuestion> out;
  for (auto& q : qs) {
    q.Question = Trim(q.Question);
    q.QuestionType = Trim(q.QuestionType);
    if (q.Question.empty()) continue;
    std::vector<dto::GenerateAiAnswerQuestion> kept;
    // An answer without text is dropped together with its IsTrue flag, so a question can come out
    // with fewer answers or none.
    for (auto& a : q.Answers)
      if (auto t = Trim(a.Text); !t.empty()) kept.push_back({std::move(t), a.IsTrue});
    q.Answers = std::move(kept);
    out.push_back(std::move(q));
  }
  return out;
}

std::vector<dto::GenerateAiQuestion> SanitizeGeneratedMaterialQuestions(const std::string& questionType,
                                                                        std::int64_t total,
                                                                        std::vector<dto::GenerateAiQuestion> qs) {
  auto out = SanitizeConvertedQuestions(std::move(qs));
  const std::string fallback = Trim(questionType);
  for (auto& q : out)
    if (q.QuestionType.empty()) q.QuestionType = fallback;
  // Cuts the surplus from the end but does not fill up a shortage: with a total of 3, five
  // questions become the first three and two stay two. A total of 0 or less sets no limit.
  if (total > 0 && static_cast<std::size_t>(total) < out.size()) out.resize(static_cast<std::size_t>(total));
  return out;
}

Rows TopicRows(const std::vector<dto::GenerateAiQuestion>& qs, const dto::GenerateSoalReq& req) {
  Rows rows;
  // The type comes from the request and holds for the whole batch; the type on each question is
  // not looked at. Only the exact text "Esay" selects essays, anything else is single choice.
  const int tipe = req.QuestionType == "Esay" ? domain::tipe_soal::Esay : domain::tipe_soal::PilihanGanda;
  for (const auto& q : qs) {
    domain::Soal s;
    s.Id = util::NewUUID();
    s.BanksoalId = req.BanksoalId;
    s.TipeSoal = tipe;
    s.Pertanyaan = EscapeHtml(q.Question);
    s.AbsoluteEval = true;
    s.CreatedAt = NullTime(Time{timeutil::now_us()});
    for (std::size_t i = 0; i < q.Answers.size(); ++i) {
      domain::JawabanSoal j;
      j.Id = util::NewUUID();
      j.SoalId = s.Id;
      j.TextJawaban = escaped(q.Answers[i].Text);
      j.Correct = q.Answers[i].IsTrue;
      // Letters follow the index in Answers, with no skipping of empty texts here, so the list
      // should have been sanitized first.
      j.LabelMark = letter(i);
      j.CreatedAt = NullTime(Time{timeutil::now_us()});
      rows.keys.push_back(std::move(j));
    }
    rows.soals.push_back(std::move(s));
  }
  return rows;
}

Rows ConvertedRows(const std::string& bankId, const std::vector<dto::GenerateAiQuestion>& qs, Time at) {
  namespace t = domain::tipe_soal;
  Rows rows;
  for (const auto& q : qs) {
    const int tipe = DetectConvertedQuestionType(q);
    domain::Soal s;
    s.Id = util::NewUUID();
    const std::string text = Trim(q.Question);
    // Skipped before anything is added to rows, so an empty question leaves neither a question nor
    // keys behind.
    if (text.empty()) continue;
    s.BanksoalId = bankId;
    s.TipeSoal = tipe;
    s.CaseSensitive = true;
    s.Pertanyaan = EscapeHtml(text);
    s.Layout = 1;
    // Off for essays and for agree-or-disagree questions, on for every other type.
    s.AbsoluteEval = tipe != t::Esay && tipe != t::SetujuTidak;
    s.CreatedAt = NullTime(at);
    s.UpdatedAt = NullTime(at);

    // Adds one answer key for the current question. It reads s.Id through a reference, so s may be
    // moved into rows only after the last key is written. For the choice types jsonText holds
    // escaped text and not JSON.
    auto key_row = [&](std::string jsonText, bool correct, std::string label) {
      domain::JawabanSoal j;
      j.Id = util::NewUUID();
      j.SoalId = s.Id;
      j.TextJawaban = NullString(std::move(jsonText));
      j.Correct = correct;
      j.LabelMark = NullString(std::move(label));
      j.CreatedAt = NullTime(at);
      j.UpdatedAt = NullTime(at);
      rows.keys.push_back(std::move(j));
    };
    const auto texts = AnswerTexts(q.Answers);
    json::Writer w;
    switch (tipe) {
      case t::PilihanGanda:
      case t::PilihanGandaKomplek: {
        std::size_t i = 0;
        for (const auto& a : q.Answers) {
          auto trimmed = Trim(a.Text);
          if (trimmed.empty()) continue;
          // The letter advances only for answers that are kept: with the texts "x", "" and "y" the
          // keys are marked A and B, without a gap.
          key_row(EscapeHtml(trimmed), a.IsTrue, letter(i++));
        }
        break;
      }
      case t::Esay:
        // An essay gets no key row. Its reference answer, with the texts joined by line breaks, is
        // stored as a JSON object in the question's Supports, which stays unset when there is no
        // text.
        if (auto ref = JoinedAnswerText(q.Answers); !ref.empty())
          s.Supports = NullString(json::Writer().begin_object().key(domain::kSupportRefEsay).value(EscapeHtml(ref))
                                      .end_object().take());
        break;
      case t::Menjodohkan:
        for (const auto& a : q.Answers) {
          auto pair = SplitMatchingPair(a.Text);
          // Answers that do not split into two sides are left out; IsTrue plays no part for this
          // type.
          if (!pair) continue;
          json::Writer p;
          p.begin_array();
          // Each pair becomes a key row of the form [[id, left], [id, right]], and both sides get
          // an id of their own.
          p.begin_array().value(util::NewULID()).value(EscapeHtml(pair->first)).end_array();
          p.begin_array().value(util::NewULID()).value(EscapeHtml(pair->second)).end_array();
          p.end_array();
          key_row(p.take(), true, "");
        }
        break;
      case t::IsianSingkat:
        if (texts.empty()) break;
        // Accepted answers are compared with what the participant types, never shown as HTML:
        // kept as given, as the editor keeps them.
        w.begin_array();
        for (const auto& x : texts) w.value(x);
        // All accepted answers share one key row as a JSON array of texts, unlike the choice types
        // with a row for each answer.
        key_row(w.end_array().take(), true, "");
        break;
      case t::Mengurutkan: {
        if (texts.empty()) break;
        // Keys sorted as text ("0", "1", "10", "2", ...), each the answer's position.
        std::map<std::string, std::string> byPos;
        // The order in which the answers came is taken as the right one: the first gets position
        // "0", the second "1".
        for (std::size_t i = 0; i < texts.size(); ++i) byPos[std::to_string(i)] = texts[i];
        w.begin_object();
        for (const auto& [pos, x] : byPos)
          w.key(pos).begin_object().key("id").value(util::NewULID()).key("text").value(EscapeHtml(x)).end_object();
        key_row(w.end_object().take(), true, "");
        break;
      }
      case t::BenarSalah: {
        w.begin_array();
        // The array is opened before it is known whether any answer has text; if none has, the
        // writer is dropped and no key row is added.
        bool any = false;
        for (const auto& a : q.Answers) {
          auto trimmed = Trim(a.Text);
          if (trimmed.empty()) continue;
          any = true;
          w.begin_object().key("id").value(util::NewULID()).key("text").value(EscapeHtml(trimmed));
          // Each statement carries its own verdict, "B" when IsTrue is set and "S" when not; the
          // Correct flag of the row is true either way.
          w.key("right").value(a.IsTrue ? "B" : "S").end_object();
        }
        if (any) key_row(w.end_array().take(), true, "");
        break;
      }
      case t::SetujuTidak:
        if (texts.empty()) break;
        w.begin_array();
        // Same layout as the true-or-false statements but without "right"; IsTrue is not used for
        // this type.
        for (const auto& x : texts)
          w.begin_object().key("id").value(util::NewULID()).key("text").value(EscapeHtml(x)).end_object();
        key_row(w.end_array().take(), true, "");
        break;
      default:
        break;
    }
    // Reached also when the switch added no key, so a question whose answers were all unusable is
    // still returned, without any.
    rows.soals.push_back(std::move(s));
  }
  return rows;
}

}  // namespace cbt::collection::ai
