// The text readers of the parse workers: the active-content judge of stored texts and the
// image-source scan of question texts (reader/html/text_judge.hpp runs them).
#include "collection/alpha/active_content.hpp"
#include "collection/alpha/html_token.hpp"
#include "reader/jobs/registry.hpp"
#include "reader/html/text_judge.hpp"
#include "reader/pictures/image.hpp"
#include "reader/pool/parse.hpp"

namespace cbt::reader::html {

namespace {

namespace html = collection::alpha::html;

// count, then each text; answers count, then per text its JudgeCode with the stored text (none
// for AsSent) or the refusal's name and text.
std::string judge(std::string_view input) {
  return AnswerEachText(input, [](const std::string& text, pool::Encoder& out) {
    try {
      html::Judged j = html::JudgeIntoSafeSubset(text);
      switch (j.how) {
        case html::Stored::AsSent: out.u64(static_cast<std::uint64_t>(JudgeCode::AsSent)); break;
        case html::Stored::WithoutActiveContent:
          out.u64(static_cast<std::uint64_t>(JudgeCode::WithoutActiveContent)).str(j.text);
          break;
        case html::Stored::Rebuilt: out.u64(static_cast<std::uint64_t>(JudgeCode::Rebuilt)).str(j.text); break;
      }
    } catch (const domain::DomainError& e) {
      out.u64(static_cast<std::uint64_t>(JudgeCode::Refused)).str(e.name()).str(e.what());
    }
  });
}

// The image sources of a text, from the tree a browser builds. A text past the judge's tree
// bounds (stored before them) would cost the square of its length there; its sources are read
// from its tokens instead, in the order written, the first src and data-src of each img: the
// same images, of which the tree builder would only move some (the readiness check counts them).
std::vector<std::string> imageSources(const std::string& text) {
  if (html::WithinTreeBounds(text)) return pictures::ExtractImgSrc(text);
  std::vector<std::string> found;
  html::Tokenizer t(text);
  html::Token tok;
  while (t.Next(tok)) {
    if ((tok.Type != html::TokenType::StartTag && tok.Type != html::TokenType::SelfClosingTag) || tok.Data != "img")
      continue;
    bool src = false, dataSrc = false;
    for (const auto& a : tok.Attr) {
      bool& seen = a.Key == "src" ? src : dataSrc;
      if ((a.Key != "src" && a.Key != "data-src") || seen) continue;
      seen = true;
      found.push_back(a.Val);
    }
  }
  return found;
}

// count, then each text; answers count, then per text the list of its image sources.
std::string images(std::string_view input) {
  return AnswerEachText(input, [](const std::string& text, pool::Encoder& out) { out.strs(imageSources(text)); });
}

}  // namespace

std::string AnswerEachText(std::string_view input, const std::function<void(const std::string&, pool::Encoder&)>& each) {
  pool::Decoder in(input);
  const std::size_t n = in.count(8);
  pool::Encoder out;
  out.u64(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string text = in.str();
    // Each text its own allowance and budget: a worker lost on it names it, and its verdict
    // does not depend on the texts before it in the job.
    pool::BeginItem(i, TextJobAllowance(text.size()));
    each(text, out);
  }
  return std::move(out).bytes();
}

void RegisterTextReaders() {
  // A judged text comes back at most a few times its size (its "<" written "&lt;", its rebuilt
  // form no larger than it was sent) or as a refusal's few words; the image sources of a text are
  // pieces of it.
  pool::Register(std::string(kJudgeJob), judge, [](const pool::JobInput& j) { return 16 * j.bytes() + (64u << 10); });
  pool::Register(std::string(kImagesJob), images, [](const pool::JobInput& j) { return 4 * j.bytes() + (64u << 10); });
}

}  // namespace cbt::reader::html
