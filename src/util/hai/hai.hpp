#pragma once
// Structured logging: one JSON object per line on standard error. Lines are queued and written by
// a thread of the logger's own: logging never blocks the caller, and when the output cannot keep
// up (a stalled or absent reader) lines are dropped and counted instead.
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.hpp"

namespace cbt::hai {

// TraceID is the context's request id when it has one, else a fresh UUID for this line.
void Info(const Context& ctx, std::string_view msg);
void Warn(const Context& ctx, std::string_view msg);
// tag is the call site's literal "[ID:...]".
void Error(const Context& ctx, std::string_view tag, std::string_view msg);

enum class Level { Info, Warn, Error };
// A line with attributes of the caller's own (text values), after "time", "level", "msg".
void Log(Level level, std::string_view msg, const std::vector<std::pair<std::string, std::string>>& attrs = {});

// The plain logger: before Install() a text line prefixed with the local date and time; after it
// an INFO JSON line whose message is the text without its closing newline.
void Plain(std::string_view text);
void Install();
bool Installed();

// Runs one step of an operation; a failure is logged with the call site's tag and thrown on.
template <class Fn>
auto Logged(const Context& ctx, std::string_view tag, Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    Error(ctx, tag, e.what());
    throw;
  }
}

// Where lines go (standard error by default); tests point it at a pipe. Lines logged before the
// call are written to the old descriptor first.
void SetOutputFd(int fd);

// Queues a ready text (one or more whole lines) for descriptor fd, through the same writer: the
// access log and the panic lines use it.
void Write(int fd, std::string text);
// Waits until every queued line is written, at most `max`; false when lines remain.
bool Flush(std::chrono::milliseconds max = std::chrono::seconds(5));
// Lines dropped so far because the queue was full.
std::uint64_t Dropped();

}  // namespace cbt::hai
