#include "reader/html/text_judge.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "collection/alpha/safe_html.hpp"
#include "reader/jobs/registry.hpp"
#include "util/hai/hai.hpp"
#include "reader/pool/parse.hpp"

namespace cbt::reader::html {

namespace {

constexpr const char* kJudgedKey = "x-judged-texts";

// Texts go to the workers many to a job, but a job stays small enough that a text which costs a
// worker its life costs the others little: they are read again one by one.
constexpr std::size_t kJobTexts = 128;
constexpr std::size_t kJobBytes = 2u << 20;

std::string digestOf(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw domain::Failure("sha256 of a judged text failed");
  return std::string(reinterpret_cast<const char*>(md), len);
}

// Groups of indices into `texts`, in order, each within a job's bounds.
std::vector<std::vector<std::size_t>> jobsOf(const std::vector<std::string_view>& texts,
                                             const std::vector<std::size_t>& which) {
  std::vector<std::vector<std::size_t>> jobs;
  std::size_t bytes = 0;
  for (std::size_t i : which) {
    if (jobs.empty() || jobs.back().size() >= kJobTexts || bytes + texts[i].size() > kJobBytes) {
      jobs.emplace_back();
      bytes = 0;
    }
    jobs.back().push_back(i);
    bytes += texts[i].size();
  }
  return jobs;
}

// A bulk judge keeps this share of the request's time for what comes after it (the rows'
// writes); past its own end the texts not yet read are listed as such, not the request failed.
constexpr int kBulkShareOfTime = 3;  // in quarters

// Runs `kind` over the texts of each job and hands each answer to `take(index, decoder)`; a text
// that could not be read goes to `lost(index, refusal)`.
//
// A worker lost on a job names the text it was reading (pool::BeginItem): that text is refused
// by the limit it met and never read again, and the job's other texts go on as a job of their
// own. A job lost without a name (its answer too large, say) is split in halves. Texts that fit
// one job are a Single job (an editor save waits behind no bulk batch); more are Bulk, and a
// bulk judge ends within its share of the request's time with the texts it did not reach listed.
template <class Take, class Lost>
void runJobs(const Context& ctx, std::string_view kind, const std::vector<std::string_view>& texts,
             const std::vector<std::size_t>& which, Take&& take, Lost&& lost) {
  // The job kinds are known wherever texts are judged: the server and its workers register them
  // at start-up, a process without workers (tests, tools) reads them here.
  static std::once_flag registered;
  std::call_once(registered, RegisterTextReaders);
  auto pending = jobsOf(texts, which);
  const bool bulk = pending.size() > 1;
  const pool::JobClass cls = bulk ? pool::JobClass::Bulk : pool::JobClass::Single;
  Context jobCtx = ctx;
  if (bulk && ctx.deadline()) {
    const auto now = std::chrono::steady_clock::now();
    if (*ctx.deadline() > now) jobCtx = ctx.with_deadline(now + (*ctx.deadline() - now) * kBulkShareOfTime / 4);
  }
  auto run = [&](const std::vector<std::size_t>& job) {
    pool::Encoder in;
    std::size_t bytes = 0;
    in.u64(job.size());
    for (std::size_t i : job) {
      in.str(texts[i]);
      bytes += texts[i].size();
    }
    const std::string out = pool::Run(jobCtx, kind, in.bytes(), TextJobAllowance(bytes), cls);
    pool::Decoder d(out);
    if (d.u64() != job.size()) throw domain::Failure("parse: a text job answered another number of texts");
    for (std::size_t i : job) take(i, d);
  };
  std::deque<std::vector<std::size_t>> queue(pending.begin(), pending.end());
  while (!queue.empty()) {
    std::vector<std::size_t> job = std::move(queue.front());
    queue.pop_front();
    auto outOfTime = [&] {
      // The request's own deadline is its error; the bulk judge's share lists what is left.
      if (ctx.expired() || !bulk) throw;
      hai::Warn(ctx, std::to_string(job.size() + [&] {
                       std::size_t n = 0;
                       for (const auto& j : queue) n += j.size();
                       return n;
                     }()) + " texts not read within the time of the request");
      for (std::size_t i : job) lost(i, ErrNotReadInTime);
      for (const auto& j : queue)
        for (std::size_t i : j) lost(i, ErrNotReadInTime);
      queue.clear();
    };
    try {
      run(job);
    } catch (const domain::DeadlineExceeded&) {
      outOfTime();
    } catch (const pool::WorkerLost& e) {
      // Killed at a deadline: the request's own is its error (the text may have waited its turn
      // for most of it, so this says nothing of the text), the bulk judge's share lists the rest.
      if (e.limit() == pool::Limit::Deadline) {
        if (ctx.expired()) throw domain::DeadlineExceeded();
        if (bulk && jobCtx.expired()) {
          outOfTime();
          continue;
        }
      }
      const auto item = e.item();
      if (item && *item < job.size()) {
        hai::Warn(ctx, std::string("a text could not be read: ") + e.what());
        lost(job[*item], pool::ErrUnreadableHtml);
        job.erase(job.begin() + static_cast<std::ptrdiff_t>(*item));
        if (!job.empty()) queue.push_front(std::move(job));
      } else if (job.size() > 1) {
        const auto half = job.begin() + static_cast<std::ptrdiff_t>(job.size() / 2);
        queue.push_front(std::vector<std::size_t>(half, job.end()));
        queue.push_front(std::vector<std::size_t>(job.begin(), half));
      } else {
        hai::Warn(ctx, std::string("a text could not be read: ") + e.what());
        lost(job.front(), pool::ErrUnreadableHtml);
      }
    }
  }
}

}  // namespace

// A question text is read in milliseconds; the square-cost shapes of the tree builder are what
// this stops.
std::chrono::seconds TextJobAllowance(std::size_t bytes) {
  return std::chrono::seconds(2 + static_cast<long>((bytes + (1u << 20) - 1) >> 20));
}

namespace {

std::string_view columnName(std::size_t place) {
  static constexpr std::string_view kNames[] = {"pertanyaan", "supports", "text_jawaban"};
  return kNames[place];
}

}  // namespace

bool HoldsNoMarkup(std::string_view text) {
  return text.find('<') == std::string_view::npos && text.find('\\') == std::string_view::npos &&
         text.find("{{") == std::string_view::npos;
}

std::vector<TextVerdict> JudgeTexts(const Context& ctx, const std::vector<std::string_view>& texts) {
  std::vector<TextVerdict> out(texts.size());
  std::vector<std::size_t> which;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (HoldsNoMarkup(texts[i]))
      out[i].text = texts[i];
    else if (collection::alpha::html::ReadStoredJson(texts[i]).reading ==
             collection::alpha::html::StoredJson::Reading::Unreadable)
      // JSON that a reader's JSON.parse reads and the check does not: refused here, by name,
      // whatever a worker would say of it as HTML
      out[i].refusal.emplace(collection::alpha::html::ErrUnreadableJson);
    else
      which.push_back(i);
  }
  // A worker's verdict is taken only when the server's own check accepts what it would store: a
  // worker can make a text stricter (rewrite or refuse it), never let through what the check does
  // not accept, as sent or rewritten.
  auto checked = [&](TextVerdict& v) {
    if (auto why = collection::alpha::html::OutsideSafeStoredText(v.text)) {
      hai::Warn(ctx, "a judged text was refused by the server's own check: " + *why);
      v.refusal.emplace(collection::alpha::html::ErrUnsafeText);
    }
  };
  runJobs(
      ctx, kJudgeJob, texts, which,
      [&](std::size_t i, pool::Decoder& d) {
        auto& v = out[i];
        switch (static_cast<JudgeCode>(d.u64())) {
          case JudgeCode::AsSent:
            v.text = texts[i];
            return checked(v);
          case JudgeCode::WithoutActiveContent:
            v.how = Stored::WithoutActiveContent;
            v.text = d.str();
            return checked(v);
          case JudgeCode::Rebuilt:
            v.how = Stored::Rebuilt;
            v.text = d.str();
            return checked(v);
          case JudgeCode::Refused: {
            const std::string name = d.str();
            v.refusal.emplace(pool::ErrUnreadableHtml);
            if (const auto* known = collection::alpha::html::TextRefusalNamed(name)) v.refusal.emplace(*known);
            d.str();
            return;
          }
        }
        throw domain::Failure("parse: a text job answered an unknown outcome");
      },
      [&](std::size_t i, const domain::DomainError& why) { out[i].refusal.emplace(why); });
  return out;
}

std::vector<std::optional<std::vector<std::string>>> ImageSources(const Context& ctx,
                                                                   const std::vector<std::string_view>& texts) {
  std::vector<std::optional<std::vector<std::string>>> out(texts.size());
  std::vector<std::size_t> which;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].find('<') == std::string_view::npos)
      out[i].emplace();  // no element at all
    else
      which.push_back(i);
  }
  runJobs(
      ctx, kImagesJob, texts, which, [&](std::size_t i, pool::Decoder& d) { out[i] = d.strs(); },
      [](std::size_t, const domain::DomainError&) {});
  return out;
}

std::size_t JudgedTexts::Hash::operator()(const std::string& d) const noexcept {
  std::size_t h = 0;
  std::memcpy(&h, d.data(), std::min(sizeof h, d.size()));
  return h;
}

void JudgedTexts::Add(std::string_view text) {
  if (!HoldsNoMarkup(text)) digests_.insert(digestOf(text));
}

bool JudgedTexts::Holds(std::string_view text) const {
  return HoldsNoMarkup(text) || digests_.count(digestOf(text)) > 0;
}

Context WithJudged(const Context& ctx, std::shared_ptr<const JudgedTexts> judged) {
  Context c = ctx;
  c.set_value(kJudgedKey, std::move(judged));
  return c;
}

std::vector<std::string> AsStored(const Context& ctx, const std::vector<std::string_view>& texts) {
  const auto* held = ctx.value_as<std::shared_ptr<const JudgedTexts>>(kJudgedKey);
  const JudgedTexts* judged = held ? held->get() : nullptr;
  std::vector<std::string> out(texts.size());
  std::vector<std::string_view> rest;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (HoldsNoMarkup(texts[i]) || (judged && judged->Holds(texts[i]))) {
      out[i] = texts[i];
    } else {
      rest.push_back(texts[i]);
      at.push_back(i);
    }
  }
  if (rest.empty()) return out;
  // A writer that did not judge its texts first: they are judged here, inside its transaction.
  if (pool::Started())
    hai::Warn(ctx, std::to_string(rest.size()) + " texts judged while they were being stored");
  auto verdicts = JudgeTexts(ctx, rest);
  for (std::size_t k = 0; k < verdicts.size(); ++k) {
    if (verdicts[k].refusal) throw *verdicts[k].refusal;
    out[at[k]] = std::move(verdicts[k].text);
  }
  return out;
}

std::string TextNote::Reason() const {
  if (Refusal) return Refusal->what();
  return How == Stored::Rebuilt ? "stored as written again from the tree a browser builds of it"
                                : "stored without its active content";
}

const domain::DomainError* JudgedQuestions::FirstRefusal() const {
  for (const auto& n : notes)
    if (n.Refusal) return &*n.Refusal;
  return nullptr;
}

std::unordered_set<std::string> JudgedQuestions::RefusedSoalIds() const {
  std::unordered_set<std::string> ids;
  for (const auto& n : notes)
    if (n.Refusal) ids.insert(n.SoalId);
  return ids;
}

std::vector<dto::SkippedText> JudgedQuestions::Skipped() const {
  std::vector<dto::SkippedText> out;
  out.reserve(notes.size());
  for (const auto& n : notes) out.push_back({n.SoalId, n.JawabanSoalId, std::string(n.Column), !n.Refusal, n.Reason()});
  return out;
}

JudgedQuestions JudgeQuestions(const Context& ctx, std::vector<domain::Soal>& soals,
                               std::vector<domain::JawabanSoal>& rows) {
  // Every text in one list, with where it goes back to.
  struct Place {
    std::string* text;
    std::size_t column;  // 0 pertanyaan, 1 supports, 2 text_jawaban
    const std::string* soal;
    const std::string* row;
  };
  std::vector<Place> places;
  std::vector<std::string_view> texts;
  for (auto& s : soals) {
    places.push_back({&s.Pertanyaan, 0, &s.Id, nullptr});
    if (s.Supports.valid) places.push_back({&s.Supports.value, 1, &s.Id, nullptr});
  }
  for (auto& r : rows)
    if (r.TextJawaban.valid) places.push_back({&r.TextJawaban.value, 2, &r.SoalId, &r.Id});
  texts.reserve(places.size());
  for (const auto& p : places) texts.push_back(*p.text);

  auto verdicts = JudgeTexts(ctx, texts);
  auto judged = std::make_shared<JudgedTexts>();
  JudgedQuestions out;
  for (std::size_t i = 0; i < places.size(); ++i) {
    auto& v = verdicts[i];
    const auto& p = places[i];
    if (!v.refusal) {
      judged->Add(v.text);
      if (v.how != Stored::AsSent) *p.text = v.text;
    }
    if (v.how == Stored::AsSent && !v.refusal) continue;
    TextNote n;
    n.SoalId = *p.soal;
    n.JawabanSoalId = p.row ? *p.row : std::string();
    n.Column = columnName(p.column);
    n.How = v.how;
    n.Refusal = std::move(v.refusal);
    out.notes.push_back(std::move(n));
  }
  // Question by question, in the questions' order, each question's own texts first.
  std::unordered_map<std::string, std::size_t> rank;
  for (std::size_t i = 0; i < soals.size(); ++i) rank.emplace(soals[i].Id, i);
  auto rankOf = [&](const std::string& id) {
    auto it = rank.find(id);
    return it == rank.end() ? soals.size() : it->second;
  };
  std::stable_sort(out.notes.begin(), out.notes.end(), [&](const TextNote& a, const TextNote& b) {
    const auto ra = rankOf(a.SoalId), rb = rankOf(b.SoalId);
    if (ra != rb) return ra < rb;
    return a.JawabanSoalId.empty() && !b.JawabanSoalId.empty();
  });
  out.ctx = WithJudged(ctx, std::move(judged));
  return out;
}

void LeaveOutRefused(const JudgedQuestions& judged, std::vector<domain::Soal>& soals,
                     std::vector<domain::JawabanSoal>& rows) {
  const auto refused = judged.RefusedSoalIds();
  if (refused.empty()) return;
  std::erase_if(soals, [&](const domain::Soal& s) { return refused.count(s.Id) > 0; });
  std::erase_if(rows, [&](const domain::JawabanSoal& r) { return refused.count(r.SoalId) > 0; });
}

}  // namespace cbt::reader::html
