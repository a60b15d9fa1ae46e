// Question texts whose tree grows faster than the text, read as the server reads them: by a parse
// worker of the real pool (the server binary in worker mode, its address-space limit and the CPU
// allowance of a text job), each measurement in a process of its own, at n and 2n:
//   - "reopened": k formatting elements with distinct attributes, then k paragraphs; the HTML
//     tree builder re-opens every formatting element in every paragraph (k×k elements);
//   - "attributes": one tag with n distinct attributes;
//   - "reopened-bound" and "attributes-bound": the two held at the judge's bounds (formatting
//     elements open at once, attributes on one tag) and grown in length, n paragraphs or n tags.
// Past a bound the judge refuses the text in its token pass, before any tree is built, with the
// bound's reason; the image-source scan (of texts stored before the bounds) reads such a text
// from its tokens, without a tree.
// For the judge's job and the image-source scan's job it prints the time the job took (what the
// request waits), the worker's peak memory, and their ratios from n to 2n, beside the judge of
// ordinary question markup of the same size (the reference: what any text of that size costs).
// The target is a ratio of at most 2.5 for time, or a clear refusal within the limits: a job whose
// worker met a limit is shown "refused (cpu)" or "refused (memory)"; the server answers it "the
// text could not be read as HTML".
//
//   ninja -C build-rel cbt-server text_growth_bench && build-rel/text_growth_bench
//
// BENCH_SERVER (the server binary, default cbt-server beside this program), BENCH_MEMORY_MB (the
// worker's memory limit, default PARSE_WORKER_MEMORY_MB's 1024), BENCH_SHAPE ("reopened",
// "attributes", "reopened-bound", "attributes-bound"; all by default).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "collection/alpha/active_content.hpp"
#include "config/config.hpp"
#include "reader/html/text_judge.hpp"
#include "util/context.hpp"
#include "reader/pool/parse.hpp"

namespace {

using namespace cbt;
using Clock = std::chrono::steady_clock;

std::string reopened(std::size_t k) {
  std::string out = "<p>";
  for (std::size_t i = 0; i < k; ++i) out += "<b class=\"c" + std::to_string(i) + "\">";
  for (std::size_t i = 0; i < k; ++i) out += "<p>x";
  return out;
}

std::string attributes(std::size_t n) {
  std::string out = "<p";
  for (std::size_t i = 0; i < n; ++i) out += " a" + std::to_string(i) + "=\"1\"";
  return out + ">x</p>";
}

// The same shapes held at the judge's bounds and grown in length instead: as many formatting
// elements open as a text may hold, then n paragraphs; n tags of as many attributes as a tag may
// hold.
std::string reopenedAtTheBound(std::size_t n) {
  std::string out = "<p>";
  for (std::size_t i = 0; i < collection::alpha::html::kMostOpenFormatting; ++i)
    out += "<b class=\"c" + std::to_string(i) + "\">";
  for (std::size_t i = 0; i < n; ++i) out += "<p>x";
  return out;
}

std::string attributesAtTheBound(std::size_t n) {
  std::string tag = "<p";
  for (std::size_t i = 0; i < collection::alpha::html::kMostAttributes; ++i) tag += " a" + std::to_string(i) + "=\"1\"";
  tag += ">x</p>";
  std::string out;
  out.reserve(tag.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += tag;
  return out;
}

struct Measured {
  double seconds = 0;   // how long the job took
  long peak_kb = 0;     // the peak resident memory of the process that read it
  std::string outcome;  // "read", "refused (cpu)", "refused (memory)", "refused: <error>", "crashed (n)"
};

// Runs fn in a forked child, which answers its time and outcome on a pipe; the child's own peak
// memory and that of the processes it reaped (the worker) are measured by wait4.
Measured inChild(const std::function<Measured()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const Measured m = fn();
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    std::string line = std::to_string(m.seconds) + " " + std::to_string(ru.ru_maxrss) + " " + m.outcome;
    if (::write(fds[1], line.data(), line.size()) < 0) std::_Exit(2);
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::string line;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) line.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Measured m;
  char* rest = nullptr;
  m.seconds = std::strtod(line.c_str(), &rest);
  const long worker = std::strtol(rest, &rest, 10);
  m.outcome = rest && *rest == ' ' ? std::string(rest + 1) : "no answer";
  m.peak_kb = std::max(worker, static_cast<long>(ru.ru_maxrss));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    m.outcome = "crashed (" + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status)) + ")";
  }
  return m;
}

// One text job of `kind` on a pool of one worker, after a small job that has it started.
Measured pooled(const std::string& server, std::size_t memoryMb, std::string_view kind, const std::string& text) {
  return inChild([&] {
    reader::pool::Settings s;
    s.executable = server;
    s.arguments = {std::string(reader::pool::kWorkerFlag)};
    s.workers = 1;
    s.memory_bytes = static_cast<std::uint64_t>(memoryMb) << 20;
    reader::pool::Start(s);
    auto job = [&](const std::string& t) {
      reader::pool::Encoder in;
      in.u64(1);
      in.str(t);
      return reader::pool::Run(Context::background(), kind, in.bytes(), reader::html::TextJobAllowance(t.size()));
    };
    Measured m;
    try {
      job("<p>a</p>");
      const auto t0 = Clock::now();
      try {
        const std::string out = job(text);
        m.outcome = "read";
        if (kind == reader::html::kJudgeJob) {  // the judge answers its own refusals (the tag bound)
          reader::pool::Decoder d(out);
          d.u64();
          if (d.u64() == static_cast<std::uint64_t>(reader::html::JudgeCode::Refused)) {
            d.str();
            m.outcome = "refused: " + d.str();
          }
        }
      } catch (const reader::pool::WorkerLost& e) {
        m.outcome = std::string("refused (") + reader::pool::LimitName(e.limit()) + ")";
      } catch (const std::exception& e) {
        m.outcome = std::string("refused: ") + e.what();
      }
      m.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    } catch (const std::exception& e) {
      m.outcome = std::string("no worker: ") + e.what();
    }
    reader::pool::Stop();
    return m;
  });
}

// Ordinary question markup of about `bytes` bytes: paragraphs of a few sentences with a word in
// bold (two tags to 400 bytes, so that even 2 MiB stay below the tag bound).
std::string ordinary(std::size_t bytes) {
  std::string sentences;
  while (sentences.size() < 360) sentences += "Perhatikan gambar berikut dengan teliti. ";
  const std::string paragraph = "<p><b>Soal</b> " + sentences + "</p>";
  std::string out;
  while (out.size() < bytes) out += paragraph;
  return out;
}

void shape(const char* name, const std::function<std::string(std::size_t)>& make,
           const std::vector<std::size_t>& sizes, const std::string& server, std::size_t memoryMb) {
  struct Step {
    const char* name;
    std::function<Measured(const std::string&)> run;
  };
  const Step steps[] = {
      {"judge", [&](const std::string& t) { return pooled(server, memoryMb, reader::html::kJudgeJob, t); }},
      {"image sources", [&](const std::string& t) { return pooled(server, memoryMb, reader::html::kImagesJob, t); }},
      {"plain judge",
       [&](const std::string& t) { return pooled(server, memoryMb, reader::html::kJudgeJob, ordinary(t.size())); }},
  };
  std::printf("\n%s (a worker of %zu MiB, the CPU allowance of one text)\n", name, memoryMb);
  std::printf("  %-14s %8s %9s %9s %10s  %s\n", "step", "n", "bytes", "seconds", "peak MiB", "outcome");
  for (const auto& step : steps) {
    std::vector<Measured> at;
    for (std::size_t n : sizes) {
      const std::string text = make(n);
      const Measured m = step.run(text);
      std::printf("  %-14s %8zu %9zu %9.3f %10.1f  %s\n", step.name, n, text.size(), m.seconds, m.peak_kb / 1024.0,
                  m.outcome.c_str());
      std::fflush(stdout);
      at.push_back(m);
    }
    for (std::size_t i = 0; i + 1 < at.size(); ++i) {
      if (at[i].outcome != "read" || at[i + 1].outcome != "read") {
        std::printf("  %-14s %zu -> %zu: %s\n", step.name, sizes[i], sizes[i + 1],
                    (at[i].outcome != "read" ? at[i] : at[i + 1]).outcome.c_str());
        continue;
      }
      const double time = at[i].seconds > 0 ? at[i + 1].seconds / at[i].seconds : 0;
      const double mem = at[i].peak_kb > 0 ? static_cast<double>(at[i + 1].peak_kb) / at[i].peak_kb : 0;
      std::printf("  %-14s %zu -> %zu: time x%.2f%s, peak memory x%.2f\n", step.name, sizes[i], sizes[i + 1], time,
                  time <= 2.5 ? "" : " (over 2.5)", mem);
    }
  }
}

}  // namespace

int main() {
  std::string server;
  if (const char* b = std::getenv("BENCH_SERVER"); b && *b) {
    server = b;
  } else {
    std::error_code ec;
    server = (std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "cbt-server").string();
  }
  if (::access(server.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no server binary at %s (BENCH_SERVER)\n", server.c_str());
    return 1;
  }
  const char* mb = std::getenv("BENCH_MEMORY_MB");
  const std::size_t memoryMb = mb && *mb ? std::strtoul(mb, nullptr, 10) : config::ParseConf{}.WorkerMemoryMB;
  const char* only = std::getenv("BENCH_SHAPE");
  auto wanted = [&](const char* name) { return !only || !*only || std::strcmp(only, name) == 0; };
  // 600 formatting elements are 11 KB of text, 4,800 are 92 KB (9,601 tags, below the tag bound):
  // past the judge's bound on formatting open at once, refused before a tree is built
  if (wanted("reopened")) shape("reopened", reopened, {600, 1200, 2400, 4800}, server, memoryMb);
  if (wanted("attributes")) shape("attributes", attributes, {20000, 40000, 80000}, server, memoryMb);
  // at the bounds, up to 9,665 and 8,000 tags
  if (wanted("reopened-bound")) shape("reopened-bound", reopenedAtTheBound, {1200, 2400, 4800, 9600}, server, memoryMb);
  if (wanted("attributes-bound")) shape("attributes-bound", attributesAtTheBound, {500, 1000, 2000, 4000}, server, memoryMb);
  return 0;
}
