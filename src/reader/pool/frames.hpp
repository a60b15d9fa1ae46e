#pragma once
// The frames between the server and its parse workers, and what both sides share of the registry.
//
//   frame    = 8 bytes little-endian payload length, then the payload
//   job      = u64(number), str(kind), u64(CPU seconds allowed), then the input bytes up to the
//              frame's end; a job may carry one descriptor, as SCM_RIGHTS on the frame's first
//              bytes (its length), which the worker reads with recvmsg: the file it reads
//              (pool::RunWithFile) or the file it writes (pool::RunInto), as its kind says
//   answer   = u64(the number of its job), u64(Answer), then: Ok the output bytes up to the
//              frame's end; Refused str(name), str(text); Failed str(text); Lost u64(Limit),
//              u64(item + 1, 0 for none): the worker met a limit and ends after it (written from
//              a signal handler or the allocator, so it is fixed-size)
//
// A job's number is drawn at random by the server for each job, so that an answer written ahead
// of its job, or kept from an earlier one, is never taken for the answer of the job in flight: an
// answer of another number, or any byte from a worker that has no job, ends the worker. Either
// side refuses a length larger than its cap before it keeps a byte of the payload, and the server
// an answer larger than its job's kind can make (AnswerBound), so that a length that lies costs
// no more than its head.
#include <cstdint>
#include <string>
#include <string_view>

#include "reader/pool/parse.hpp"

namespace cbt::reader::pool::detail {

inline constexpr std::size_t kLengthBytes = 8;

enum class Answer : std::uint64_t { Ok = 0, Refused = 1, Failed = 2, Lost = 4 };

// The reader registered for `kind`; an empty function when there is none.
Reader Find(std::string_view kind);
// The bound of `kind`'s answers for this job (the frame cap alone for a kind registered without one).
std::uint64_t AnswerBoundOf(std::string_view kind, const JobInput& job, std::uint64_t frameCap);

// The head of every answer: its job's number and its status.
inline constexpr std::size_t kAnswerHead = 16;
// What a refusal or a failure may hold, its texts together: they are a few words of plain text.
inline constexpr std::size_t kMostRefusalBytes = 4096;
inline constexpr std::size_t kMostRefusalName = 64;
inline constexpr std::size_t kMostRefusalText = 1024;

// How a worker writes one answer: its frame's head (length, number, status, and the whole of a
// refusal or failure) then the reader's output, if any. The tests' lying build sets a writer of
// its own (a worker taken over writes what it likes); every other build leaves it null and the
// worker writes the two as they are.
struct AnswerOut {
  int fd;
  std::uint64_t job;      // the number of the job answered
  std::string_view kind;  // its kind
  std::string_view head;
  std::string_view output;
};
using FrameWriter = void (*)(const AnswerOut& answer);
void SetFrameWriter(FrameWriter writer);
// The worker's own writer of bytes to its socket (ends the worker when the server is gone).
void WriteAll(int fd, std::string_view bytes);

// The descriptor a reader's job was handed (JobOutput), set around the reader; -1 for none.
void SetJobOutput(int fd);

// The environment variables a worker reads its limits from.
inline constexpr const char* kMemoryVar = "CBT_PARSE_MEMORY";
inline constexpr const char* kFrameVar = "CBT_PARSE_FRAME";
inline constexpr const char* kNiceVar = "CBT_PARSE_NICE";
// The CPU seconds a worker may spend in its life: its CPU limit, soft and hard alike.
inline constexpr const char* kLifeCpuVar = "CBT_PARSE_LIFE_CPU";
// The pool's own job to a worker it started: answered empty once the worker reads jobs, so that a
// worker counts as fresh only once it has finished starting. Known to every worker, never run
// on anyone's bytes.
inline constexpr std::string_view kReadyKind = "parse.ready";

inline std::string LengthPrefix(std::uint64_t n) {
  std::string out(kLengthBytes, '\0');
  for (std::size_t i = 0; i < kLengthBytes; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}

inline std::uint64_t ReadLength(const char* p) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < kLengthBytes; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

}  // namespace cbt::reader::pool::detail
