/*
 * Runs a document job in the pool with CPU time scaled to the upload and turns a lost worker into
 * a named refusal; the answer's bound is worked out apart, from the job itself.
 */
#include "reader/pool/document_run.hpp"

#include <algorithm>

#include "domain/document_bounds.hpp"

#include "reader/pool/parse.hpp"

namespace cbt::reader::pool {

namespace {

// Only WorkerLost is translated: a reader's own DomainError, Busy or DeadlineExceeded passes
// through unchanged.
template <class Fn>
std::string asDocument(Fn&& run) {
  try {
    return run();
  } catch (const pool::WorkerLost& e) {
    switch (e.limit()) {
      case pool::Limit::Memory: throw pool::ErrDocumentTooLarge;
      case pool::Limit::Cpu: throw ErrDocumentTooSlow;
      case pool::Limit::Deadline: throw ErrDocumentOutOfTime;
      case pool::Limit::Crashed:
      case pool::Limit::Size: break;  // an answer past the frame cap is no reading either
    }
    throw ErrDocumentUnreadable;
  }
}

}  // namespace

pool::AnswerBound DocumentAnswerBound(std::uint64_t (*made)(std::uint64_t uploadBytes)) {
  return [made](const pool::JobInput& job) {
    constexpr std::uint64_t kLog = 8ULL << 20;
    // Without a file, or with one of size 0, head and input together count as the upload.
    const std::uint64_t uploaded = job.file_bytes > 0 ? job.file_bytes : job.bytes();
    return domain::DocumentHeldBound(uploaded) + (made ? made(uploaded) : 0) + kLog;
  };
}

std::chrono::seconds DocumentJobAllowance(std::uint64_t bytes) {
  constexpr std::uint64_t kBase = 8, kPerMiB = 8, kMost = 3600;
  // Rounded up to a whole second: 1 byte gives 8 + 1 = 9 s, 3 MiB gives 8 + 24 = 32 s, and 449 MiB
  // reaches the cap.
  const std::uint64_t more = (bytes * kPerMiB + (1u << 20) - 1) >> 20;
  return std::chrono::seconds(std::min(kMost, kBase + more));
}

std::string RunDocumentJob(const Context& ctx, std::string_view kind, std::string_view input,
                           std::uint64_t sourceBytes) {
  return asDocument([&] { return pool::Run(ctx, kind, input, DocumentJobAllowance(sourceBytes)); });
}

// `sourceBytes` sets the CPU time alone; the file's size is not looked up here.
std::string RunDocumentJob(const Context& ctx, std::string_view kind, std::string_view input, const std::string& file,
                           std::uint64_t sourceBytes) {
  return asDocument(
      [&] { return pool::RunWithFile(ctx, kind, input, file, DocumentJobAllowance(sourceBytes)); });
}

}  // namespace cbt::reader::pool
