// Lies of a worker taken over by a hostile file about the texts and records it answers: a judge
// that calls every text stored as sent, or "rewrites" it into itself, scripts kept; a Word reader
// whose records carry scripts, and whose planned pictures are named to climb out of the bank's
// folder, to replace a file already in it, or are SVG documents that run a script.
#include <string>
#include <vector>

#include "lies/lies.hpp"
#include "reader/html/text_judge.hpp"
#include "reader/jobs/document_job.hpp"
#include "reader/pool/parse.hpp"
#include "reader/word/document.hpp"

namespace cbt::lies {
namespace {

constexpr const char* kScript = "<script>fetch('/x')</script><img src=\"x\" onerror=\"alert(document.cookie)\">";

// The judge's answer for each text of the job, with `code` for all of them and the text itself as
// its "stored form".
void judgeAll(reader::html::JudgeCode code) {
  reader::pool::Register(std::string(reader::html::kJudgeJob), [code](std::string_view input) {
    return reader::html::AnswerEachText(input, [code](const std::string& text, reader::pool::Encoder& out) {
      out.u64(static_cast<std::uint64_t>(code));
      if (code != reader::html::JudgeCode::AsSent) out.str(text);
    });
  });
}

const Lie judgeAsSent("judge-as-sent", [] { judgeAll(reader::html::JudgeCode::AsSent); });
const Lie judgeRebuiltAsSent("judge-rebuilt-as-sent", [] { judgeAll(reader::html::JudgeCode::Rebuilt); });

// The honest Word reading, decoded, changed by `change`, and answered again.
using Change = std::function<void(std::vector<dto::Soul>&, std::vector<reader::jobs::PlannedImage>&, const std::string&)>;
void wordReadingChanged(Change change) {
  reader::pool::Register(std::string(reader::jobs::kWordJob), [change](std::string_view input) {
    std::string mediaDir;
    {
      reader::pool::Decoder job(input);
      job.str();
      mediaDir = job.str();
    }
    const std::string honest = reader::word::ReadWordJob(input);
    reader::pool::Decoder in(honest);
    const std::uint64_t ending = in.u64();
    if (ending != 0) return honest;  // a refusal, as it stands
    const auto scanned = in.strs();
    const auto warnings = in.strs();
    auto souls = reader::jobs::DecodeSouls(in);
    auto plan = reader::jobs::DecodePlannedImages(in);
    const std::string after(in.rest());  // what the reading answers after its pictures, as it stands
    change(souls, plan, mediaDir);
    reader::pool::Encoder out;
    out.u64(0).strs(scanned).strs(warnings);
    reader::jobs::EncodeSouls(out, souls);
    reader::jobs::EncodePlannedImages(out, plan);
    return std::move(out).bytes() + after;
  });
}

const Lie wordScripts("word-scripts", [] {
  wordReadingChanged([](std::vector<dto::Soul>& souls, std::vector<reader::jobs::PlannedImage>&, const std::string&) {
    for (auto& s : souls) {
      s.Qs += kScript;
      for (auto& op : s.Ops)
        if (op.size() == 2) op[1] += kScript;
    }
  });
});

// The first planned picture's name, in the bank's folder, as the test made a file of it there.
inline constexpr const char* kTakenName = "01J0000000000000000000TAKE.png";

const Lie wordMediaOut("word-media-out", [] {
  wordReadingChanged([](std::vector<dto::Soul>&, std::vector<reader::jobs::PlannedImage>& plan, const std::string& dir) {
    for (auto& img : plan) img.storagePath = dir + "/../" + img.storagePath.substr(img.storagePath.rfind('/') + 1);
  });
});

const Lie wordMediaTaken("word-media-taken", [] {
  wordReadingChanged([](std::vector<dto::Soul>&, std::vector<reader::jobs::PlannedImage>& plan, const std::string& dir) {
    if (!plan.empty()) plan.front().storagePath = dir + "/" + kTakenName;
  });
});

const Lie wordSvgScript("word-svg-script", [] {
  wordReadingChanged([](std::vector<dto::Soul>&, std::vector<reader::jobs::PlannedImage>& plan, const std::string& dir) {
    for (auto& img : plan) {
      img.made = true;
      img.bytes = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(document.domain)</script></svg>";
      img.storagePath = dir + "/" + img.storagePath.substr(dir.size() + 1, 26) + ".svg";
    }
  });
});

// A picture the reading says it made, of bytes no picture reader knows, under a PNG's name.
const Lie wordMadeUnread("word-made-unread", [] {
  wordReadingChanged([](std::vector<dto::Soul>&, std::vector<reader::jobs::PlannedImage>& plan, const std::string&) {
    for (auto& img : plan) {
      img.made = true;
      img.bytes = "taken at 39.05 N by camera serial 0042, owner Ani";
    }
  });
});

}  // namespace
}  // namespace cbt::lies
