/*
 * Turns the command line, an env file and the process environment into one Config record.
 * GetConfig picks the file name from the options, LoadEnvFile copies the file's variables into the
 * environment, and FromEnvironment then reads the environment key by key. That order matters: a
 * key read before the load would miss the file's value. Numbers that do not parse become 0, which
 * many settings replace with a default. Ranges are judged afterwards by the two Check functions,
 * which GetConfig leaves to its caller.
 */
#include "config/config.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <thread>

#include "util/hai/hai.hpp"

namespace cbt::config {
namespace {

// Provider base addresses of the model table.
constexpr const char* kOpenAIBase = "https://api.openai.com/v1/";
constexpr const char* kDeepSeekBase = "https://api.deepseek.com/v1/";

struct ModelRow {
  const char* name;
  const char* base;
};
// FromEnvironment compares OPEN_AI_MODEL with these names exactly and falls back to the first row,
// so the row at index 0 is the default model. An empty base keeps BaseURL empty even when
// OPEN_AI_BASE_URL is set.
constexpr ModelRow kModels[] = {
    {"gpt-4o-mini", kOpenAIBase},      {"o1", kOpenAIBase},
    {"o3-mini", kOpenAIBase},          {"gpt-4o", kOpenAIBase},
    {"chatgpt-4o-latest", kOpenAIBase}, {"gpt-4.5-preview", kOpenAIBase},
    {"deepseek-chat", kDeepSeekBase},  {"deepseek-reasoner", kDeepSeekBase},
    {"gemini-2.5-flash", ""},          {"gemini-2.5-pro", ""},
    {"gemini-2.5-flash-lite", ""},
};

// Unset and set-but-empty both come back as an empty string; code that must tell them apart calls
// getenv itself.
std::string env_text(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::string(v) : std::string();
}

[[noreturn]] void die_after_wait(int code) {
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::_Exit(code);
}

std::string usage(const char* prog) {
  return std::string("Usage of ") + prog + ":\n  -env string\n    \tLokasi file env\n";
}

// Decodes the value part of one line, whose leading blanks LoadEnvFile has already removed. When
// ok turns false the empty result means an opening quote without a partner on the line, not an
// empty value.
std::string unquote(std::string_view v, bool& ok) {
  ok = true;
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) {
    char q = v.front();
    auto end = v.rfind(q);
    // The search runs from the right, so index 0 means the only quote is the opening one.
    // Otherwise text after the last matching quote is dropped: "abc" # x has end 4 and yields abc.
    if (end == 0) {
      ok = false;
      return {};
    }
    std::string_view inner = v.substr(1, end - 1);
    if (q == '\'') return std::string(inner);
    std::string out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      // A backslash takes the next character with it: n, r and t become control characters and any
      // other stands for itself, so an escaped quote gives a plain quote. A backslash at the very
      // end is kept.
      if (inner[i] == '\\' && i + 1 < inner.size()) {
        char n = inner[++i];
        out += n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n;
      } else {
        out += inner[i];
      }
    }
    return out;
  }
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
    ok = false;
    return {};
  }
  // an unquoted value ends at " #" (an inline comment); surrounding blanks are trimmed
  std::string s(v);
  // The blank before # is required: a#b stays whole while a #b becomes a.
  if (auto c = s.find(" #"); c != std::string::npos) s.erase(c);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

// Matches whole words without trimming, so yes, on and a padded true read as false, as does an
// unset variable passed as null.
bool ParseBool(const char* v) {
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// Null, empty text, a lone sign, blanks, trailing text and overflow all give 0, so callers cannot
// tell a bad number from a real 0. The magnitude is parsed unsigned because the smallest int64 has
// no positive counterpart.
std::int64_t ParseInt(const char* v) {
  if (!v) return 0;
  std::string_view s(v);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t u = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), u);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (neg) {
    if (u > kMax + 1) return 0;
    // For -9223372036854775808 the magnitude is kMax + 1, which does not fit an int64 before
    // negation, so the minimum is returned directly.
    return u == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(u);
  }
  if (u > kMax) return 0;
  return static_cast<std::int64_t>(u);
}

// Parses every line into vars first and sets the variables in a second pass. setenv must not race
// with getenv in other threads, so this belongs before any thread that reads the environment.
std::string LoadEnvFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int e = errno;
    return "open " + path + ": " + std::string(e ? std::strerror(e) : "cannot open file");
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return "read " + path + ": input/output error";
  std::string text = ss.str();
  std::vector<std::pair<std::string, std::string>> vars;
  std::istringstream lines(text);
  std::string line;
  int no = 0;
  while (std::getline(lines, line)) {
    ++no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view l(line);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (l.empty() || l.front() == '#') continue;
    if (l.substr(0, 7) == "export ") l.remove_prefix(7);
    auto eq = l.find('=');
    if (eq == std::string_view::npos) {
      return "unexpected character in line " + std::to_string(no) + " of " + path + ": missing '='";
    }
    std::string_view key = l.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    if (key.empty() || key.find_first_of(" \t\"'") != std::string_view::npos) {
      return "unexpected character in line " + std::to_string(no) + " of " + path + ": invalid key";
    }
    std::string_view val = l.substr(eq + 1);
    while (!val.empty() && (val.front() == ' ' || val.front() == '\t')) val.remove_prefix(1);
    bool ok = true;
    std::string v = unquote(val, ok);
    if (!ok) return "unterminated quoted value in line " + std::to_string(no) + " of " + path;
    vars.emplace_back(std::string(key), std::move(v));
  }
  // Only after the whole file parsed: a malformed file sets nothing. Present variables win,
  // even when they are empty.
  for (const auto& [k, v] : vars) {
    // The test also sees variables set by earlier turns of this loop, so for a key written twice
    // in the file the first value stays.
    if (std::getenv(k.c_str()) == nullptr) ::setenv(k.c_str(), v.c_str(), 0);
  }
  return {};
}

Config FromEnvironment() {
  auto B = [](const char* k) { return ParseBool(std::getenv(k)); };
  auto I = [](const char* k) { return ParseInt(std::getenv(k)); };
  Config c;
  auto& s = c.Server;
  s.Host = env_text("SERVER_HOST");
  s.Port = env_text("SERVER_PORT");
  s.PortFile = env_text("SERVER_PORT_FILE");
  s.ServerAssetURL = env_text("SERVER_ASSET_URL");
  s.ServerAssetCache = I("SERVER_ASSET_CACHE_TIME_SECOND");
  // The assignment above has already overwritten the struct's default, so it is restored by hand.
  // The size limits below assign only a positive value and thus keep theirs.
  if (s.ServerAssetCache <= 0) s.ServerAssetCache = 900;
  s.ServerCacheInExam = B("SERVER_CACHE_IN_EXAM_ENABLE");
  s.WebSocketActive = B("SERVER_WS_ACTIVE");
  s.LogReqActive = B("SERVER_LOG_REQ_ACTIVE");
  s.WriteBufferSize = I("SERVER_WRITE_BUFFER_SIZE");
  if (s.WriteBufferSize <= 0) s.WriteBufferSize = 4096;
  s.BehindProxy = B("SERVER_BEHIND_PROXY");
  s.ProxyIpHeader = env_text("SERVER_PROXY_REAL_API_HEADER");
  if (auto v = I("SERVER_MAX_BODY_SIZE"); v > 0) s.MaxBodySize = v;
  if (auto v = I("SERVER_MAX_UPLOAD_SIZE"); v > 0) s.MaxUploadSize = v;
  if (auto v = I("SERVER_MAX_RESTORE_SIZE"); v > 0) s.MaxRestoreSize = v;
  s.WorkerThreads = I("SERVER_WORKER_THREADS");
  s.WorkerNice = I("SERVER_WORKER_NICE");
  if (auto v = I("SERVER_STREAM_THREADS"); v > 0) s.StreamThreads = v;

  auto& d = c.Database;
  d.Host = env_text("DB_HOST");
  d.Port = env_text("DB_PORT");
  d.Name = env_text("DB_NAME");
  d.User = env_text("DB_USER");
  d.Pass = env_text("DB_PASS");
  d.Tz = env_text("DB_TZ");
  d.Encrypt = B("DB_SECURE_ENCRYPT");
  d.ConnMaxLifetime = I("DB_CONNECTION_MAX_LIFETIME");
  d.ConnMaxIdleTime = I("DB_CONNECTION_MAX_IDLE_TIME");
  d.ConnMaxIdleSize = I("DB_CONNECTION_MAX_IDLE_SIZE");
  d.ConnMaxOpenSize = I("DB_CONNECTION_MAX_OPEN_SIZE");

  c.Storage.Path = env_text("STORAGE_PATH");

  auto& sec = c.Security;
  sec.RateLimitActive = B("SECURITY_RATE_LIMIT_ACTIVE");
  sec.RateLimitMax = I("SECURITY_RATE_LIMIT_MAX");
  sec.RateLimitExp = I("SECURITY_RATE_LIMIT_EXP");
  sec.BackupKey = env_text("SECURITY_BACKUP_KEY");
  // Asks for presence, not content: unset keeps the struct's default, while a variable set to
  // nothing replaces it with an empty string.
  if (std::getenv("SECURITY_BACKUP_LEGACY_KEY")) sec.BackupLegacyKey = env_text("SECURITY_BACKUP_LEGACY_KEY");
  sec.DbTextKey = env_text("SECURITY_DB_TEXT_KEY");

  c.Google.Active = B("GOOGLE_DOC_ACTIVE");
  c.Google.CredentialJson = env_text("GOOGLE_CREDENTIAL");
  c.Google.TokenURL = env_text("GOOGLE_TOKEN_URL");
  if (auto v = env_text("GOOGLE_DOCS_URL"); !v.empty()) c.Google.DocsURL = v;
  c.Google.AllowHttp = B("GOOGLE_DOC_ALLOW_HTTP");

  auto& ai = c.OpenAI;
  ai.Active = B("OPEN_AI_ACTIVE");
  ai.Model = env_text("OPEN_AI_MODEL");
  ai.AccessKey = env_text("OPEN_AI_ACCESS_KEY");
  ai.GeminiBaseURL = env_text("GEMINI_BASE_URL");
  if (ai.GeminiBaseURL.empty()) ai.GeminiBaseURL = "https://generativelanguage.googleapis.com";
  if (ai.Active) {
    // Without a match row stays on the first entry, so an unknown or empty name becomes
    // gpt-4o-mini. When Active is false, Model stays as given and BaseURL empty.
    const ModelRow* row = &kModels[0];
    for (const auto& m : kModels)
      if (ai.Model == m.name) row = &m;
    ai.Model = row->name;
    ai.BaseURL = row->base;
    // An installation behind its own gateway (and the tests' fake provider) names the endpoint.
    if (auto own = env_text("OPEN_AI_BASE_URL"); !own.empty() && *row->base) ai.BaseURL = own;
    if (ai.Model.size() >= 6 && ai.Model.rfind("gemini", 0) == 0) ::setenv("GEMINI_API_KEY", ai.AccessKey.c_str(), 1);
  }

  c.Parse.Workers = DefaultParseWorkers(UsableCores());
  // A positive value is taken unclamped: 100 is stored as 100, and it is CheckParseSettings that
  // refuses it.
  if (auto v = I("PARSE_WORKERS"); v > 0) c.Parse.Workers = v;
  if (auto v = I("PARSE_WORKER_MEMORY_MB"); v > 0) c.Parse.WorkerMemoryMB = v;

  if (auto v = I("EXAM_ANSWER_IMAGES_MAX"); v > 0) c.Picture.AnswerImagesMax = v;
  if (auto v = I("EXAM_ATTEMPT_IMAGES_MAX_MB"); v > 0) c.Picture.AttemptImagesMB = v;

  c.Feature.RealtimeExamProgress = B("REALTIME_PROGRESS_EXAM_ACTIVE");
  return c;
}

// Halves as an integer, then applies the bounds: 1 core gives 0 and is raised to 2, 9 cores give
// 4, 200 give 100 and are cut to 64.
std::int64_t DefaultParseWorkers(unsigned cores) {
  return std::clamp<std::int64_t>(cores / 2, 2, 64);
}

// The fixed cpu_set_t has room for 1024 CPUs; where the kernel's mask is larger the call fails and
// the fallback is used. hardware_concurrency may return 0, hence the floor of 1.
unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string CheckParseSettings(const Config& cfg) {
  // Past 64 workers start-up spends minutes and gigabytes spawning them; below 256 MiB a worker
  // cannot map what it needs to read a document (it maps about 128 MiB before it reads).
  constexpr std::int64_t kMostWorkers = 64, kLeastMB = 256, kMostMB = 65536;
  if (cfg.Parse.Workers < 1 || cfg.Parse.Workers > kMostWorkers)
    return "PARSE_WORKERS must be between 1 and " + std::to_string(kMostWorkers) +
           " (0 or less: half the cores, at least 2), not " + std::to_string(cfg.Parse.Workers);
  if (cfg.Parse.WorkerMemoryMB < kLeastMB || cfg.Parse.WorkerMemoryMB > kMostMB)
    return "PARSE_WORKER_MEMORY_MB must be between " + std::to_string(kLeastMB) + " and " + std::to_string(kMostMB) +
           " (0 or less: 1024), not " + std::to_string(cfg.Parse.WorkerMemoryMB);
  return {};
}

// FromEnvironment copies WorkerNice without a default, so a negative setting such as -5 does reach
// this check and is reported.
std::string CheckServerSettings(const Config& cfg) {
  // 15 is the niceness of the parse workers and of the account imports' hashing: the request
  // workers stay above them, and a negative niceness is the unit's to give, not ours to take.
  constexpr std::int64_t kMostNice = 14;
  if (cfg.Server.WorkerNice < 0 || cfg.Server.WorkerNice > kMostNice)
    return "SERVER_WORKER_NICE must be between 0 and " + std::to_string(kMostNice) + " (0: the process's own), not " +
           std::to_string(cfg.Server.WorkerNice);
  return {};
}

// The record is a function-local static, built on the first call and valid until the process
// exits. A later call parses the options and loads the file again but returns the same record
// unchanged.
const Config* GetConfig(int argc, char** argv) {
  std::string env_path;
  const char* prog = argc > 0 ? argv[0] : "cbt-server";
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends the options
    if (a == "--") break;
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    std::string_view value;
    // Tells -env= (an empty value, which later means .env) from -env, whose value is the next
    // argument.
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      std::fputs(usage(prog).c_str(), stderr);
      std::exit(0);
    }
    if (name != "env") {
      std::fprintf(stderr, "flag provided but not defined: -%.*s\n%s", static_cast<int>(name.size()), name.data(),
                   usage(prog).c_str());
      std::exit(2);
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -env\n%s", usage(prog).c_str());
        std::exit(2);
      }
      value = argv[++i];
    }
    env_path = std::string(value);
  }
  // The default is relative to the working directory. The file must open even if every variable is
  // already set, since a failed load ends the process.
  std::string file = env_path.empty() ? ".env" : env_path;
  if (auto err = LoadEnvFile(file); !err.empty()) {
    hai::Plain("error load configuration file:  " + err);
    die_after_wait(1);
  }
  static Config cfg = FromEnvironment();
  return &cfg;
}

}  // namespace cbt::config
