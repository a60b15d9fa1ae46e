#pragma once
// The frames between the server and its parse workers, and what both sides share of the registry.
//
//   frame    = 8 bytes little-endian payload length, then the payload
//   job      = str(kind), u64(CPU seconds allowed), then the input bytes up to the frame's end;
//              a job may carry one descriptor, as SCM_RIGHTS on the frame's first bytes (its
//              length), which the worker reads with recvmsg: the file it reads
//              (parse::RunWithFile) or the file it writes (parse::RunInto), as its kind says
//   answer   = u64(Answer), then: Ok the output bytes up to the frame's end; Refused str(name),
//              str(text); Failed str(text); Lost u64(Limit), u64(item + 1, 0 for none): the
//              worker met a limit and ends after it (written from a signal handler or the
//              allocator, so it is fixed-size)
//
// Either side refuses a length larger than its cap before it keeps a byte of the payload, and
// keeps what arrives as it arrives, so a length that lies costs no more than the bytes sent.
#include <cstdint>
#include <string>
#include <string_view>

#include "reader/pool/parse.hpp"

namespace cbt::parse::detail {

inline constexpr std::size_t kLengthBytes = 8;

enum class Answer : std::uint64_t { Ok = 0, Refused = 1, Failed = 2, Lost = 4 };

// The reader registered for `kind`; an empty function when there is none.
Reader Find(std::string_view kind);

// A stable name for a domain error that came across by name (DomainError keeps a const char*).
// Names are few (the named errors of the code base); past a bound a generic one is given.
const char* InternName(std::string_view name);

// The descriptor a reader's job was handed (JobOutput), set around the reader; -1 for none.
void SetJobOutput(int fd);

// The environment variables a worker reads its limits from.
inline constexpr const char* kMemoryVar = "CBT_PARSE_MEMORY";
inline constexpr const char* kFrameVar = "CBT_PARSE_FRAME";
inline constexpr const char* kNiceVar = "CBT_PARSE_NICE";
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

}  // namespace cbt::parse::detail
