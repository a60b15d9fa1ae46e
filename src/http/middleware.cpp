// The panic trace uses the basic stack-trace backend (names from the dynamic symbol table, and
// addresses): resolving through addr2line forks the program once per frame and held a crashed
// request for seconds.
#include "http/middleware.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

#include "dto/response.hpp"
#include "http/compress.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace cbt::http {
namespace {

// Keeps the names in one comma-separated Vary value, so that Cors and Compression can both
// contribute. A name found there already is not added again.
void add_vary(Response& res, std::string_view value) {
  const std::string* v = res.header("Vary");
  if (!v) {
    res.add_header("Vary", std::string(value));
    return;
  }
  if (v->find(value) != std::string::npos) return;
  std::string joined = *v + ", " + std::string(value);
  res.set_header("Vary", std::move(joined));
}

// Guards a client's value that is sent back in a header: line breaks, other controls and non-ASCII
// bytes fail, and so does an empty value.
bool printable_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return !s.empty();
}

// ---- compression state ----

constexpr std::size_t kMinCompress = 256;
// A stored file is read whole into memory before it is compressed, so this bounds what one request
// can load.
constexpr std::uint64_t kMaxFileCompress = 16ull * 1024 * 1024;
constexpr std::size_t kFileCacheBytes = 64 * 1024 * 1024;

// Compressed copies of bytes that never change (embedded front-end files), keyed by address.
struct StaticCopies {
  std::shared_mutex mu;
  std::map<std::tuple<const char*, std::size_t, detail::Coding>, std::string> copies;

  // data must stay unchanged at its address for the life of the process, since the key holds the
  // address and length and not the content. Compression runs without the lock, so two threads may
  // compress the same bytes at once; emplace keeps the first copy and drops the second. The
  // returned view stays valid because map nodes do not move and no entry is erased.
  std::string_view get(std::string_view data, detail::Coding c) {
    auto key = std::make_tuple(data.data(), data.size(), c);
    {
      std::shared_lock lk(mu);
      auto it = copies.find(key);
      if (it != copies.end()) return it->second;
    }
    std::string z = detail::compress(c, data);
    std::unique_lock lk(mu);
    return copies.emplace(key, std::move(z)).first->second;
  }
};

StaticCopies& static_copies() {
  static StaticCopies s;
  return s;
}

// Compressed copies of stored files, valid while the file keeps its size and time of change.
class FileCopies {
 public:
  explicit FileCopies(std::int64_t ttl_seconds) : ttl_(std::chrono::seconds(ttl_seconds)) {}

  // Returns null when the file cannot be opened or is shorter than st says. The shared pointer
  // keeps the bytes alive for a caller even if another thread drops the entry meanwhile.
  std::shared_ptr<const std::string> get(const std::string& path, const struct stat& st, detail::Coding c) {
    auto now = std::chrono::steady_clock::now();
    std::string key = path;
    // A path cannot contain a null byte, so it separates the path from the coding's name without
    // ambiguity.
    key += '\0';
    key += detail::coding_name(c);
    {
      std::lock_guard lk(mu_);
      auto it = entries_.find(key);
      if (it != entries_.end()) {
        const Entry& e = it->second;
        if (e.size == st.st_size && e.mtime_ns == mtime_ns(st) && now - e.stored < ttl_) return e.data;
        // The size is taken off before the erase, because e refers into the entry being removed.
        bytes_ -= e.data->size();
        entries_.erase(it);
      }
    }
    // Reading and compressing happen outside the lock, so a large file does not hold up requests
    // for others. Several threads that miss together each do the work.
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::string raw;
    raw.resize(static_cast<std::size_t>(st.st_size));
    if (!in.read(raw.data(), static_cast<std::streamsize>(raw.size()))) return nullptr;
    auto z = std::make_shared<const std::string>(detail::compress(c, raw));
    std::lock_guard lk(mu_);
    evict_expired(now);
    // With a lifetime of zero or less nothing is stored. A copy that would exceed the memory
    // budget is still returned to the caller, just not kept; entries that have not expired are not
    // pushed out for it.
    if (ttl_.count() > 0 && bytes_ + z->size() <= kFileCacheBytes) {
      entries_[key] = Entry{z, st.st_size, mtime_ns(st), now};
      bytes_ += z->size();
    }
    return z;
  }

 private:
  struct Entry {
    std::shared_ptr<const std::string> data;
    off_t size;
    std::int64_t mtime_ns;
    std::chrono::steady_clock::time_point stored;
  };
  static std::int64_t mtime_ns(const struct stat& st) {
    // Whole seconds and the remainder become one number: 2 s and 5 ns give 2000000005.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  // The caller must hold mu_. Erasing returns the next iterator, so the loop advances itself only
  // past entries it keeps.
  void evict_expired(std::chrono::steady_clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (now - it->second.stored >= ttl_) {
        bytes_ -= it->second.data->size();
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::chrono::steady_clock::duration ttl_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t bytes_ = 0;
};

// Only s is folded to lower case, so prefix must be given in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// ---- rate limiter ----

class SlidingWindow {
 public:
  // A window of zero or less becomes 1, because hit() divides by it.
  SlidingWindow(int max, std::int64_t window, std::function<std::int64_t()> now)
      : max_(max), window_(window > 0 ? window : 1), now_(std::move(now)) {}

  // remaining falls below zero once the limit is passed, and reset is the number of seconds until
  // the current window ends.
  struct Verdict {
    bool allowed;
    std::int64_t remaining;
    std::int64_t reset;
  };

  // Estimates the rate from two counters per key: the previous window's count, weighted by how
  // much of the current window is left, plus the current count. With a window of 60, 45 seconds
  // left, prev 10 and curr 3, that is 10 * 45 / 60 = 7 (rounded down) plus 3, so 10. A maximum of
  // 10 then leaves 0 and the request is allowed; the next one in that second is refused. Refused
  // requests are counted too, so a client that keeps asking stays limited longer.
  Verdict hit(const std::string& key) {
    std::int64_t ts = now_();
    std::lock_guard lk(mu_);
    // Sweeping all entries is done when the clock's value has changed, not on each hit, which
    // spares a busy second repeated walks.
    if (ts != last_sweep_) {
      last_sweep_ = ts;
      std::erase_if(entries_, [ts](const auto& kv) { return kv.second.drop_at <= ts; });
    }
    auto [it, fresh] = entries_.try_emplace(key);
    Entry& e = it->second;
    if (fresh) e.exp = ts + window_;
    if (ts >= e.exp) {
      e.prev = e.curr;
      e.curr = 0;
      std::int64_t elapsed = ts - e.exp;
      // The late start is subtracted so that windows stay back to back: with a window of 60, an
      // end at 100 and a hit at 110, the new end is 160 rather than 170.
      e.exp = elapsed < window_ ? ts + window_ - elapsed : ts + window_;
    }
    e.curr += 1;
    std::int64_t reset = e.exp - ts;
    std::int64_t rate = e.prev * reset / window_ + e.curr;
    std::int64_t remaining = max_ - rate;
    // ts + reset is the end of this window, and one window later its count has no weight left, so
    // the entry can go without changing a verdict.
    e.drop_at = ts + reset + window_;
    return {remaining >= 0, remaining, reset};
  }

  int max() const { return max_; }

 private:
  struct Entry {
    std::int64_t prev = 0, curr = 0, exp = 0, drop_at = 0;
  };
  int max_;
  std::int64_t window_;
  std::function<std::int64_t()> now_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::int64_t last_sweep_ = 0;
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "µ" counts
// once.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

bool skipped_path(std::string_view p) {
  if (p.size() >= 9 && p.starts_with("/wormhole")) return true;
  return p.ends_with(".js") || p.ends_with(".css") || p.ends_with(".jpg") || p.ends_with(".png");
}

Middleware Recovery(int fd) {
  return [fd](Request&, Response& res, const Next& next) {
    std::string what;
    try {
      next();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    std::string trace = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
    std::string message = "panic: " + what + "\n" + trace;
    if (message.back() != '\n') message += '\n';
    hai::Write(fd, dto::envelope("01", message, std::string()));
    // Starting from a fresh response drops whatever headers, body or file path had been set before
    // the throw, so none of it mixes with the error answer.
    res = Response{};
    res.bare(500);
  };
}

Middleware RequestId() {
  return [](Request& req, Response& res, const Next& next) {
    if (skipped_path(req.path)) return next();
    const std::string* given = req.header("X-Request-ID");
    std::string id;
    if (given && printable_ascii(*given)) {
      id = *given;
    } else {
      unsigned char raw[32];
      util::RandomBytes(raw);
      // 32 bytes give 43 characters of unpadded base64url.
      id = util::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
    }
    // The header is set first because the next line moves id away. Both precede next(), so the
    // handlers inside can already read the id from the context.
    res.set_header("X-Request-ID", id);
    req.ctx.set_request_id(std::move(id));
    next();
  };
}

Middleware Cors() {
  return [](Request& req, Response& res, const Next& next) {
    if (skipped_path(req.path)) return next();
    // The headers are set before next(), so they are also on answers that middleware further in
    // gives itself, such as the rate limiter's 429.
    if (req.method != "OPTIONS") {
      add_vary(res, "Origin");
      res.set_header("Access-Control-Allow-Origin", "*");
      return next();
    }
    add_vary(res, "Origin");
    add_vary(res, "Access-Control-Request-Method");
    add_vary(res, "Access-Control-Request-Headers");
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Access-Control-Allow-Methods", "GET,POST,HEAD,PUT,DELETE,PATCH");
    if (const std::string* h = req.header("Access-Control-Request-Headers"); h && !h->empty())
      res.set_header("Access-Control-Allow-Headers", *h);
    // The preflight ends here without next(), so no later middleware or handler runs for it.
    res.status = 204;
    res.body.clear();
    res.body_view = {};
  };
}

Middleware Compression(std::int64_t file_cache_seconds) {
  // Held by shared pointer, so copies of the returned middleware use one cache.
  auto files = std::make_shared<FileCopies>(file_cache_seconds);
  return [files](Request& req, Response& res, const Next& next) {
    // The handler runs first; everything below works on its finished answer, and each early return
    // leaves that answer uncompressed.
    next();
    if (req.method == "HEAD" || res.stream || res.status < 200 || res.status == 204 || res.status == 304 ||
        res.status == 101)
      return;
    if (req.header("Upgrade") || res.header("Content-Encoding")) return;
    if (const std::string* ct = res.header("Content-Type"); ct && starts_with_ci(*ct, "text/event-stream")) return;

    struct stat st {};
    bool is_file = !res.file_path.empty();
    if (is_file) {
      if (res.file_size >= 0) {  // checked by the route already
        // Splits the nanosecond time back into the two fields that FileCopies joins again, so a
        // file gives the same cache stamp whether the route or the stat below supplied it.
        st.st_size = static_cast<off_t>(res.file_size);
        st.st_mtim.tv_sec = static_cast<time_t>(res.file_mtime_ns / 1000000000);
        st.st_mtim.tv_nsec = static_cast<long>(res.file_mtime_ns % 1000000000);
      } else if (::stat(res.file_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return;
      }
      if (static_cast<std::uint64_t>(st.st_size) < kMinCompress ||
          static_cast<std::uint64_t>(st.st_size) > kMaxFileCompress)
        return;
    } else if (res.body_bytes().size() < kMinCompress) {
      return;
    }
    // Added before the coding is chosen, so an answer sent uncompressed carries it too. A shared
    // cache would otherwise hand that answer to clients whatever they accept.
    add_vary(res, "Accept-Encoding");
    const std::string* ae = req.header("Accept-Encoding");
    detail::Coding coding = detail::negotiate(ae ? std::string_view(*ae) : std::string_view());
    if (coding == detail::Coding::Identity) return;

    if (is_file) {
      auto z = files->get(res.file_path, st, coding);
      // On a failed read the response still names the file and has no Content-Encoding.
      if (!z) return;
      res.body = *z;
      res.file_path.clear();
    } else if (res.body_view.data()) {
      // The compressed copy is kept by address for good, so body_view must point at bytes that
      // live and stay the same as long as the process. Changing content belongs in body.
      res.body_view = static_copies().get(res.body_view, coding);
    } else {
      res.body = detail::compress(coding, res.body);
    }
    // Set last, once the body has really been replaced, so that no early return labels plain bytes
    // as encoded.
    res.set_header("Content-Encoding", std::string(detail::coding_name(coding)));
  };
}

Middleware RateLimiter(int max, std::int64_t window_seconds, std::function<std::int64_t()> now_seconds) {
  if (!now_seconds)
    now_seconds = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  // One limiter is shared by the copies of the middleware; its counts live in memory and start
  // empty with the process.
  auto limiter = std::make_shared<SlidingWindow>(max, window_seconds, std::move(now_seconds));
  return [limiter](Request& req, Response& res, const Next& next) {
    if (skipped_path(req.path)) return next();
    auto v = limiter->hit(req.remote_addr);
    res.set_header("X-RateLimit-Limit", std::to_string(limiter->max()));
    res.set_header("X-RateLimit-Reset", std::to_string(v.reset));
    if (!v.allowed) {
      // v.remaining is negative here, so a plain 0 is sent instead.
      res.set_header("X-RateLimit-Remaining", "0");
      res.set_header("Retry-After", std::to_string(v.reset));
      res.json(429, dto::NewErrResponse("terlalu banyak request, request lagi nanti ya"));
      return;
    }
    res.set_header("X-RateLimit-Remaining", std::to_string(v.remaining));
    next();
  };
}

namespace {

// {"time":…,"ip":…,"method":…,"path":…,"status":…,"latency":…}, through the non-blocking log queue.
void write_access_line(int fd, const Request& req, int status, std::int64_t latency_ns) {
  std::string latency = timeutil::duration_text(latency_ns);
  std::size_t width = code_points(latency);
  std::string line;
  line.reserve(160 + req.raw_path.size());
  // The client's texts are escaped as every JSON text of the server (bytes that are not UTF-8 as
  // U+FFFD, quotes and controls escaped), so each line parses whatever the request held.
  line += "{\"time\":\"";
  line += timeutil::rfc3339_utc_ns(timeutil::now_ns());
  line += "\",\"ip\":";
  json::append_string(line, req.remote_addr);
  line += ",\"method\":";
  json::append_string(line, req.method);
  line += ",\"path\":";
  json::append_string(line, req.raw_path);
  line += ",\"status\":";
  line += std::to_string(status);
  line += ",\"latency\":";
  // Pads on the left to 13 visible characters so that the values line up: "1.234567ms" has 10 and
  // gets 3 spaces. Counting bytes would give "µs" values one space too few.
  if (width < 13) line.append(13 - width, ' ');
  line += latency;
  line += "}\n";
  hai::Write(fd, std::move(line));
}

}  // namespace

Middleware AccessLog(int fd) {
  return [fd](Request& req, Response& res, const Next& next) {
    if (skipped_path(req.path)) return next();
    // The steady clock is used so that a change of the system time cannot distort the latency.
    auto t0 = std::chrono::steady_clock::now();
    next();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    write_access_line(fd, req, res.status, ns);
  };
}

std::function<void(const Request&, int)> AccessLogRefused(int fd) {
  return [fd](const Request& req, int status) {
    if (skipped_path(req.path)) return;
    std::int64_t ns = 0;
    // A default time point means that no arrival was recorded, and the latency stays 0.
    if (req.arrived != std::chrono::steady_clock::time_point{})
      ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - req.arrived).count();
    write_access_line(fd, req, status, ns);
  };
}

}  // namespace cbt::http
