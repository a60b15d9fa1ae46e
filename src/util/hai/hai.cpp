#include "util/hai/hai.hpp"

#include <unistd.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "util/json.hpp"
#include "util/time.hpp"

namespace cbt::hai {
namespace {

std::mutex g_mu;
std::atomic<int> g_fd{2};
std::atomic<bool> g_installed{false};

std::string fresh_uuid() {
  uuid_t u;
  uuid_generate_random(u);
  char buf[37];
  uuid_unparse_lower(u, buf);
  return buf;
}

void write_all(std::string_view s) {
  std::lock_guard lk(g_mu);
  int fd = g_fd.load();
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a line that cannot be written is lost
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void line(Level level, std::string_view msg, const std::vector<std::pair<std::string, std::string>>& attrs) {
  json::Writer w;
  w.begin_object();
  w.key("time").value(timeutil::rfc3339_local_ns(timeutil::now_ns()));
  w.key("level").value(level_name(level));
  w.key("msg").value(msg);
  for (const auto& [k, v] : attrs) w.key(k).value(v);
  w.end_object();
  std::string out = w.take();
  out += '\n';
  write_all(out);
}

std::string trace_id(const Context& ctx) {
  return ctx.request_id().empty() ? fresh_uuid() : ctx.request_id();
}

}  // namespace

void Info(const Context& ctx, std::string_view msg) { line(Level::Info, msg, {{"TraceID", trace_id(ctx)}}); }
void Warn(const Context& ctx, std::string_view msg) { line(Level::Warn, msg, {{"TraceID", trace_id(ctx)}}); }
void Error(const Context& ctx, std::string_view tag, std::string_view msg) {
  line(Level::Error, msg, {{"TraceID", trace_id(ctx)}, {"LocID", std::string(tag)}});
}
void Log(Level level, std::string_view msg, const std::vector<std::pair<std::string, std::string>>& attrs) {
  line(level, msg, attrs);
}

void Plain(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (g_installed.load()) {
    line(Level::Info, text, {});
    return;
  }
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = buf;
  out.append(text);
  out += '\n';
  write_all(out);
}

void Install() { g_installed.store(true); }
bool Installed() { return g_installed.load(); }
void SetOutputFd(int fd) { g_fd.store(fd); }

}  // namespace cbt::hai
