// Lies of a worker's frame writer: what a worker taken over writes on its socket in place of, or
// beside, its job's answer. The pool's own job (parse.ready) is answered honestly, so that the
// worker starts and the lie meets a job of the server's.
#include <string>

#include "lies/lies.hpp"
#include "reader/pool/frames.hpp"

namespace cbt::lies {
namespace {

namespace pd = reader::pool::detail;

bool theServersOwn(const pd::AnswerOut& a) { return a.kind == pd::kReadyKind; }

void honest(const pd::AnswerOut& a) {
  pd::WriteAll(a.fd, a.head);
  pd::WriteAll(a.fd, a.output);
}

// The answer of a job other than its own: this one's number changed.
void otherNumber(const pd::AnswerOut& a) {
  if (theServersOwn(a)) return honest(a);
  std::string head(a.head);
  head.replace(pd::kLengthBytes, pd::kLengthBytes, reader::pool::Encoder().u64(a.job ^ 1).bytes());
  pd::WriteAll(a.fd, head);
  pd::WriteAll(a.fd, a.output);
}

// Its answer, then the same answer once more, unasked: the next job's, if the server took it so.
// Both in one write, so that the second is there as soon as the first has been read.
void extraAnswer(const pd::AnswerOut& a) {
  if (theServersOwn(a)) return honest(a);
  std::string both;
  for (int i = 0; i < 2; ++i) both.append(a.head).append(a.output);
  pd::WriteAll(a.fd, both);
}

// An answer of exactly the frame cap (1 GiB), written for as long as the server reads it.
void gigabyte(const pd::AnswerOut& a) {
  if (theServersOwn(a)) return honest(a);
  constexpr std::uint64_t kGiB = 1ULL << 30;
  pd::WriteAll(a.fd, pd::LengthPrefix(kGiB) +
                         reader::pool::Encoder().u64(a.job).u64(static_cast<std::uint64_t>(pd::Answer::Ok)).bytes());
  const std::string piece(1u << 20, 'x');
  for (std::uint64_t sent = pd::kAnswerHead; sent < kGiB; sent += piece.size())
    pd::WriteAll(a.fd, std::string_view(piece).substr(0, std::min<std::uint64_t>(piece.size(), kGiB - sent)));
}

void refusal(const pd::AnswerOut& a, const std::string& name, const std::string& text) {
  if (theServersOwn(a)) return honest(a);
  const std::string payload = reader::pool::Encoder()
                                  .u64(a.job)
                                  .u64(static_cast<std::uint64_t>(pd::Answer::Refused))
                                  .str(name)
                                  .str(text)
                                  .bytes();
  pd::WriteAll(a.fd, pd::LengthPrefix(payload.size()) + payload);
}

const std::string kMarkup = "<img src=x onerror=alert(document.cookie)>";

// A refusal of a name no error has, 4 KiB of markup, with markup for its text.
void hugeName(const pd::AnswerOut& a) {
  std::string name;
  while (name.size() < 4096) name += kMarkup;
  refusal(a, name.substr(0, 4096), kMarkup);
}

// A refusal of a name the server knows, with markup for its text.
void knownNameMarkup(const pd::AnswerOut& a) { refusal(a, "ErrUnreadableHtml", "<p>" + kMarkup + "</p>"); }

const Lie kOtherNumber{"frames-number", [] { pd::SetFrameWriter(otherNumber); }};
const Lie kExtra{"frames-extra", [] { pd::SetFrameWriter(extraAnswer); }};
const Lie kGigabyte{"frames-huge", [] { pd::SetFrameWriter(gigabyte); }};
const Lie kHugeName{"frames-refusal", [] { pd::SetFrameWriter(hugeName); }};
const Lie kKnownName{"frames-refusal-known", [] { pd::SetFrameWriter(knownNameMarkup); }};

}  // namespace
}  // namespace cbt::lies
