#pragma once
// Question, option, answer-key and support texts judged for the store, and image sources found in
// question texts, both in the parse workers (reader/pool): the judge builds the tree a browser
// builds with gumbo, which can abort on a short text or take time and memory by the square of a
// long one, so it never runs in the server process.
//
// Writers judge their texts before their transaction opens, many texts to a worker job, so that
// no row lock is held while a worker reads:
//
//   auto judged = html::JudgeQuestions(ctx, soals, rows);     // texts replaced by their stored form
//   if (auto* refusal = judged.FirstRefusal()) throw *refusal;  // a single save answers it
//   ... Begin(ctx) ... soals->SaveAllTx(judged.ctx, tx, soals) ...
//
// The repositories store a text as it is only when the context they get says it was judged (or
// when it holds no markup at all); any other text they judge themselves, there and then.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "collection/alpha/active_content.hpp"
#include "domain/errors.hpp"
#include "domain/soal.hpp"
#include "dto/skipped_dto.hpp"
#include "reader/pool/parse.hpp"
#include "util/context.hpp"

namespace cbt::reader::html {

using collection::alpha::html::Stored;

// The jobs of the text readers (reader/html/text_readers.cpp).
inline constexpr std::string_view kJudgeJob = "text.judge";
inline constexpr std::string_view kImagesJob = "text.images";
// What the judge job answers for each text.
enum class JudgeCode : std::uint64_t { AsSent = 0, WithoutActiveContent = 1, Rebuilt = 2, Refused = 3 };

// A text of a bulk judge that the request's time did not reach: listed, not stored.
inline const domain::DomainError ErrNotReadInTime{"ErrNotReadInTime",
                                                  "the text could not be read within the request's time"};

// The worker's half of a text job: the job's count, then each text; the answer's count, then what
// `each` writes of each text, read under an allowance and budget of its own.
std::string AnswerEachText(std::string_view input, const std::function<void(const std::string&, pool::Encoder&)>& each);

// The CPU a worker may spend on a job of texts of `bytes` in all: 2 s, and 1 s more for every
// MiB begun.
std::chrono::seconds TextJobAllowance(std::size_t bytes);

// A text without any "<" (nor a JSON escape that could make one, nor a template action) holds no
// markup: it is stored as sent without a worker.
bool HoldsNoMarkup(std::string_view text);

struct TextVerdict {
  Stored how = Stored::AsSent;
  std::string text;                             // what is stored (when not refused)
  std::optional<domain::DomainError> refusal;   // ErrTooManyTags, ErrUnreadableJson, pool::ErrUnreadableHtml
};

// Each stored text (HTML, or the JSON text of an answer key, a type-16 question or supports) as it
// is stored. JSON past the bounds of the server's check is refused with ErrUnreadableJson before
// any worker reads it (collection/alpha/safe_html.hpp). A text that the workers could not read (a
// crash, a limit) is refused with pool::ErrUnreadableHtml and never read again, the others of its
// job are read on. Texts that fit
// one worker job wait as a single text; more wait as a bulk job, which ends within three quarters
// of the request's time and refuses the texts it did not reach with ErrNotReadInTime. Throws
// pool::Busy, domain::DeadlineExceeded or a failure when the pool cannot take them at all.
std::vector<TextVerdict> JudgeTexts(const Context& ctx, const std::vector<std::string_view>& texts);

// The image sources of each question text (pictures::ExtractImgSrc); nothing for a text the workers
// could not read.
std::vector<std::optional<std::vector<std::string>>> ImageSources(const Context& ctx,
                                                                   const std::vector<std::string_view>& texts);

// The texts a writer has judged: a context that carries them lets the repositories store them as
// they are. Texts are known by their SHA-256.
class JudgedTexts {
 public:
  void Add(std::string_view text);
  bool Holds(std::string_view text) const;

 private:
  struct Hash {
    std::size_t operator()(const std::string& d) const noexcept;
  };
  std::unordered_set<std::string, Hash> digests_;
};
Context WithJudged(const Context& ctx, std::shared_ptr<const JudgedTexts> judged);

// The texts as a repository stores them: as they are when judged under `ctx` or free of markup,
// else judged now; a refusal is thrown.
std::vector<std::string> AsStored(const Context& ctx, const std::vector<std::string_view>& texts);

// ---- question records ----------------------------------------------------------------------------

// A text of a question record that was not stored as sent.
struct TextNote {
  std::string SoalId;
  std::string JawabanSoalId;  // empty for the question's own texts
  std::string_view Column;    // "pertanyaan", "supports", "text_jawaban"
  Stored How = Stored::AsSent;
  std::optional<domain::DomainError> Refusal;
  std::string Reason() const;
};

struct JudgedQuestions {
  Context ctx;                  // for the repositories' writes of these records
  std::vector<TextNote> notes;  // question by question, the question's own texts first
  const domain::DomainError* FirstRefusal() const;
  // The questions a refused text of theirs (or of one of their rows) leaves out.
  std::unordered_set<std::string> RefusedSoalIds() const;
  // The notes as a bulk answer lists them.
  std::vector<dto::SkippedText> Skipped() const;
};

// Judges every text the questions and rows would store (question texts, supports, answer-key
// texts) and puts its stored form in place; refused texts stay as they were, noted.
JudgedQuestions JudgeQuestions(const Context& ctx, std::vector<domain::Soal>& soals,
                               std::vector<domain::JawabanSoal>& rows);

// Removes the questions a refused text leaves out, with all their rows.
void LeaveOutRefused(const JudgedQuestions& judged, std::vector<domain::Soal>& soals,
                     std::vector<domain::JawabanSoal>& rows);

}  // namespace cbt::reader::html
