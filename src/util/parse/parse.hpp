#pragma once
// Untrusted bytes are read outside the server process. The server is one process: an abort in a
// parser, a runaway loop or a tree of gigabytes in it would stop every exam. So the readers of
// bytes that come from outside (HTML judged by a tree builder, the image-source scan, Word
// documents, HTML pages, image zips, Google Docs exports, workbooks) run in parse workers: child
// processes running this same binary in worker mode, under a memory and a CPU limit, with no
// database connection and no listening socket, speaking with the server over pipes in
// length-prefixed frames.
//
// A reader is a pure step: the bytes of one job in, the bytes of its records out (Encoder and
// Decoder below carry records across). The server stores what comes back.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errors.hpp"
#include "util/context.hpp"

namespace cbt::parse {

// A reader runs in a worker, so it may be handed anything. It refuses its input by throwing a
// domain::DomainError, which is thrown again, by name and text, where the job was run; any other
// std::exception comes back as a domain::Failure with its text.
using Reader = std::function<std::string(std::string_view input)>;

// Makes a job kind known. Every reader is registered, in the server and in the worker alike, before
// the pool starts and before a worker reads its first job.
void Register(std::string kind, Reader reader);

// How a job ended whose worker gave no answer.
enum class Limit {
  Crashed,   // the worker aborted or died of a signal
  Memory,    // it met its memory limit
  Cpu,       // it met its CPU limit
  Deadline,  // it was still reading at the request's deadline and was killed
};

// Thrown by Run when the worker died on the job or was killed at the deadline; the worker is
// replaced. The caller turns it into the refusal of its route (ErrUnreadableHtml,
// ErrDocumentTooLarge) and stores nothing.
class WorkerLost : public domain::Failure {
 public:
  WorkerLost(Limit limit, std::string text) : domain::Failure(std::move(text)), limit_(limit) {}
  Limit limit() const noexcept { return limit_; }

 private:
  Limit limit_;
};

// The refusals a route gives for a job that met a limit.
inline const domain::DomainError ErrUnreadableHtml{"ErrUnreadableHtml", "the text could not be read as HTML"};
inline const domain::DomainError ErrDocumentTooLarge{"ErrDocumentTooLarge", "the document is too large to read"};

struct Settings {
  std::string executable;               // the binary run in worker mode
  std::vector<std::string> arguments;   // its arguments, the worker-mode flag among them
  int workers = 2;                      // workers kept running
  std::uint64_t memory_bytes = 1ULL << 30;  // RLIMIT_AS of each worker
  std::chrono::seconds cpu_per_job{120};    // RLIMIT_CPU granted for each job
  int jobs_per_worker = 1000;           // a worker is replaced after this many jobs
};

// Starts the workers. Until it is called, Run reads each job in the calling process: that serves
// the readers' unit tests and tools, never the server, which starts the pool before it listens.
void Start(const Settings& settings);
// Ends every worker (and reaps it); Run afterwards reads in the calling process again.
void Stop();

// Runs one job within the context's deadline: waits for a free worker (never past the deadline),
// sends the input, reads the output. Throws what the reader threw (see Reader), WorkerLost, or
// domain::DeadlineExceeded when no worker was free in time.
std::string Run(const Context& ctx, std::string_view kind, std::string_view input);

// Worker mode: reads jobs on standard input and answers on standard output until the input ends.
int WorkerMain();

// Records across the pipe: integers as 8 bytes little-endian, texts as their length and bytes.
class Encoder {
 public:
  Encoder& u64(std::uint64_t v);
  Encoder& i64(std::int64_t v) { return u64(static_cast<std::uint64_t>(v)); }
  Encoder& boolean(bool v) { return u64(v ? 1 : 0); }
  Encoder& str(std::string_view v);
  Encoder& strs(const std::vector<std::string>& v);
  const std::string& bytes() const& { return out_; }
  std::string bytes() && { return std::move(out_); }

 private:
  std::string out_;
};

// Reads what an Encoder wrote, in the same order; a short or malformed input throws
// domain::Failure, never reads past the end.
class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}
  std::uint64_t u64();
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  bool boolean() { return u64() != 0; }
  std::string str();
  std::vector<std::string> strs();
  // A count of items that each take at least `least` bytes, checked against what is left.
  std::size_t count(std::size_t least = 8);
  bool done() const { return at_ == in_.size(); }

 private:
  std::string_view in_;
  std::size_t at_ = 0;
};

}  // namespace cbt::parse
