// A school's morning on the parse workers: colleagues importing and duplicating while a teacher
// saves a question every 0.3 s, on 4 request threads, through the real pool (worker processes
// running the real text judge) and a request pool of the server's kind (util::WorkerPool, whose
// threads waiting on the workers are counted blocked). Each "request" is posted to the request
// pool and runs there as the route would, with the route's deadline:
//  - three colleagues, each again and again: a Word import of 300 questions with 100 pictures (the
//    package read in a worker, then its question texts judged), a page import's judge of 300
//    questions (the question and five option texts each, pictures named in them), and a
//    duplicate's judge of a 3,000-question bank (its 3,000 question texts), all Bulk;
//  - one teacher's editor save (a question and its five options, Single) every 0.3 s;
//  - a plain route (a task that needs no worker) every 50 ms.
// Each job carries its sender (each colleague, each editor its own account), and the morning runs
// twice: with every worker reading one sender's jobs only (fresh workers started ahead, as the
// server runs) and with any worker reading any job (as it ran before), the save p95 of both and
// their ratio printed.
// Printed first: what a fresh worker costs, from its start to its first answer (a question's
// judge) beside the same job on a worker already running, and an idle worker's memory (RSS, PSS,
// private).
// Printed for each morning: the teacher's saves, how many were refused, their p50/p95/max; the
// colleagues' jobs and refusals; the workers started; the plain route's p50/p95 beside a run
// without the load, and their ratio.
// Targets: 0 refused saves, save p95 under 1 s, the isolated morning's save p95 within 1.2 of the
// shared one's (or within 5 ms of it), plain route unaffected.
//
//   ninja -C build-rel parse_morning_bench && build-rel/parse_morning_bench
//
// BENCH_SECONDS (30) of load for each morning, BENCH_WORKERS request threads (4),
// BENCH_PARSE_WORKERS (2), BENCH_EDITORS teachers saving in turn (3), BENCH_CALLERS the pool's
// waiting room (0: the server's, the spares of the request pool), BENCH_ISOLATED_FIRST=1 runs the
// isolated morning first.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <zip.h>

#include <filesystem>
#include <span>

#include "collection/alpha_docx/alpha_docx.hpp"
#include "reader/jobs/registry.hpp"
#include "reader/word/document.hpp"
#include "util/crypto.hpp"
#include "reader/html/text_judge.hpp"
#include "util/hai/hai.hpp"
#include "reader/pool/parse.hpp"
#include "util/time.hpp"
#include "util/worker_pool.hpp"
#include "word_document.hpp"

namespace {

using namespace cbt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long envInt(const char* k, long fallback) {
  const char* v = std::getenv(k);
  return v && *v ? std::atol(v) : fallback;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A question text as a Word or page import makes them: a paragraph, formatting, a picture, a
// small table now and then.
std::string questionText(int n) {
  std::string t = "<p>Soal nomor " + std::to_string(n) + ": <b>manakah</b> pernyataan yang <i>paling tepat</i> "
                  "tentang bacaan berikut? <img src=\"/wormhole/soal/" + std::to_string(n) + ".png\"></p>";
  if (n % 4 == 0)
    t += "<table><tr><td>x</td><td>f(x)</td></tr><tr><td>" + std::to_string(n) + "</td><td>" +
         std::to_string(n * n) + "</td></tr></table>";
  return t;
}
std::string optionText(int n, int k) {
  return "<p>Pilihan " + std::string(1, static_cast<char>('A' + k)) + " untuk soal " + std::to_string(n) +
         " dengan <sup>2</sup> dan <span style=\"color:red\">catatan</span></p>";
}

std::vector<std::string> texts(int questions, bool options, int salt) {
  std::vector<std::string> out;
  for (int q = 0; q < questions; ++q) {
    out.push_back(questionText(q + salt));
    if (options)
      for (int k = 0; k < 5; ++k) out.push_back(optionText(q + salt, k));
  }
  return out;
}

constexpr int kWordQuestions = 300;
constexpr int kWordImages = 100;

// The Word document of the import (as bench/word_import_bench.cpp makes it): 300 questions, 100
// images of 24 KiB each.
void makeDocument(const std::string& path) { bench_word::makeDocument(path, kWordQuestions, kWordImages); }

struct Outcome {
  std::mutex mu;
  std::vector<double> ms;
  int refused = 0, failed = 0;
};

// The texts judged as a writer judges them; whether one was refused.
bool judge(const Context& ctx, const std::vector<std::string>& body) {
  std::vector<std::string_view> views(body.begin(), body.end());
  bool refused = false;
  for (const auto& v : reader::html::JudgeTexts(ctx, views)) refused = refused || v.refusal.has_value();
  return refused;
}

// The Word import's reading: the package in a worker, then its question texts judged.
bool importWord(const Context& ctx, const std::string& path, const std::string& storage) {
  static std::atomic<int> n{0};
  const std::string media = "directory-media-BENCH-" + std::to_string(n++);
  auto doc = reader::word::NewWordProcessingHelper()->GetSoul(ctx, path, storage, media);
  domain::Banksoal bank;
  bank.Id = "bench";
  auto out = collection::alpha_docx::New(std::move(doc.souls), bank, {})->Get();
  std::vector<std::string> body;
  for (const auto& soal : out.soals) body.push_back(soal.Pertanyaan);
  std::filesystem::remove_all(storage + "/" + media);
  return judge(ctx, body);
}

// Posts one request to the request pool and waits for its end; its latency from the post.
template <class Work>
void request(util::WorkerPool& pool, std::chrono::seconds deadline, Outcome& out, Work&& work) {
  std::promise<void> done;
  const auto t0 = Clock::now();
  pool.post([&] {
    const Context ctx = Context::background().with_timeout(deadline);
    bool refused = false, failed = false;
    try {
      failed = work(ctx);
    } catch (const reader::pool::Busy&) {
      refused = true;
    } catch (const domain::DeadlineExceeded&) {
      refused = true;
    } catch (const std::exception&) {
      failed = true;
    }
    std::lock_guard lock(out.mu);
    out.ms.push_back(ms(Clock::now() - t0));
    out.refused += refused;
    out.failed += failed;
    done.set_value();
  });
  done.get_future().wait();
}

// The plain route's latency: a task that needs no worker, every 50 ms, until `until`.
std::vector<double> plainProbe(util::WorkerPool& pool, Clock::time_point until) {
  std::vector<double> out;
  while (Clock::now() < until) {
    std::promise<void> ran;
    const auto t0 = Clock::now();
    pool.post([&] { ran.set_value(); });
    ran.get_future().wait();
    out.push_back(ms(Clock::now() - t0));
    std::this_thread::sleep_for(50ms);
  }
  return out;
}

// This process's worker children.
std::vector<pid_t> workerPids() {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::FILE* f = std::fopen((e.path() / "stat").c_str(), "r");
    if (!f) continue;
    char buf[512];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char* close = std::strrchr(buf, ')');
    char state = 0;
    int ppid = 0;
    if (close && std::sscanf(close + 2, "%c %d", &state, &ppid) == 2 && ppid == ::getpid())
      out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// A field of /proc/PID/smaps_rollup in kB (0 if absent).
long rollup(pid_t pid, const char* field) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/smaps_rollup").c_str(), "r");
  if (!f) return 0;
  char line[256];
  long total = 0;
  const std::size_t len = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, len) == 0 && line[len] == ':') total += std::atol(line + len + 1);
  std::fclose(f);
  return total;
}

// What a fresh worker costs: its start to its first answer, against the same job on a worker
// that runs already; and an idle worker's memory once it has answered.
void freshWorkerCost(reader::pool::Settings s) {
  s.workers = 1;
  s.fresh_workers = 1;
  const auto body = texts(1, true, 70000);
  std::vector<double> first, again;
  long rss = 0, pss = 0, priv = 0, freshRss = 0, freshPss = 0, freshPriv = 0;
  constexpr int kRounds = 10;
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = Clock::now();
    reader::pool::Start(s);
    const Context ctx = Context::background().with_timeout(30s);
    judge(ctx, body);
    first.push_back(ms(Clock::now() - t0));
    const auto t1 = Clock::now();
    judge(ctx, body);
    again.push_back(ms(Clock::now() - t1));
    if (i == kRounds - 1) {
      // The worker that answered and the fresh one the pool started beside it.
      while (reader::pool::PoolCounts().fresh < 1) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(200ms);  // the fresh one past its start-up
      struct Figures {
        long rss, pss, priv;
      };
      std::vector<Figures> seen;
      for (pid_t pid : workerPids())
        seen.push_back({rollup(pid, "Rss"), rollup(pid, "Pss"), rollup(pid, "Private_Clean") + rollup(pid, "Private_Dirty")});
      // the one that answered has grown; the other is fresh
      std::sort(seen.begin(), seen.end(), [](const Figures& a, const Figures& b) { return a.rss < b.rss; });
      if (!seen.empty()) {
        freshRss = seen.front().rss, freshPss = seen.front().pss, freshPriv = seen.front().priv;
        rss = seen.back().rss, pss = seen.back().pss, priv = seen.back().priv;
      }
    }
    reader::pool::Stop();
  }
  std::printf("fresh worker: start to first answer p50 %.1f ms, max %.1f ms; the same job on a running worker p50 %.2f ms\n",
              pct(first, 0.5), pct(first, 1.0), pct(again, 0.5));
  std::printf("  memory: fresh idle RSS %.1f MiB, PSS %.1f MiB, private %.1f MiB; after two jobs RSS %.1f MiB, PSS %.1f MiB, private %.1f MiB\n",
              freshRss / 1024.0, freshPss / 1024.0, freshPriv / 1024.0, rss / 1024.0, pss / 1024.0, priv / 1024.0);
}

struct Morning {
  Outcome saves, colleagues;
  std::vector<double> loaded;
  std::uint64_t spawned = 0, spawnedForJob = 0;
};

void morning(reader::pool::Settings s, util::WorkerPool& pool, std::chrono::seconds seconds, int editors,
             const std::string& docx, const std::string& storage, Morning& m) {
  reader::pool::Start(s);
  const auto page = texts(300, true, 1000), bank = texts(3000, false, 5000);
  std::atomic<bool> over{false};
  const auto until = Clock::now() + seconds;
  std::vector<std::thread> load;
  auto as = [](const Context& ctx, std::string sender) {
    Context c = ctx;
    c.set_sender(std::move(sender));
    return c;
  };
  load.emplace_back([&] {
    while (!over)
      request(pool, 60s, m.colleagues,
              [&](const Context& ctx) { return importWord(as(ctx, "user:colleague-word"), docx, storage); });
  });
  int colleague = 0;
  for (const auto* body : {&page, &bank})
    load.emplace_back([&, body, who = "user:colleague-" + std::to_string(colleague++)] {
      while (!over) request(pool, 15s, m.colleagues, [&](const Context& ctx) { return judge(as(ctx, who), *body); });
    });
  load.emplace_back([&] {
    int n = 0;
    for (auto next = Clock::now(); Clock::now() < until; next += 300ms) {
      std::this_thread::sleep_until(next);
      const auto body = texts(1, true, 90000 + n);
      const std::string editor = "user:editor-" + std::to_string(n++ % editors);
      request(pool, 15s, m.saves, [&](const Context& ctx) { return judge(as(ctx, editor), body); });
    }
  });
  m.loaded = plainProbe(pool, until);
  over = true;
  for (auto& t : load) t.join();
  const auto c = reader::pool::PoolCounts();
  m.spawned = c.spawned;
  m.spawnedForJob = c.spawned_for_job;
  reader::pool::Stop();
}

void print(const char* name, const Morning& m, const std::vector<double>& quiet) {
  std::printf(" %s:\n", name);
  std::printf("  teacher saves     %4zu  refused %d  failed %d  p50 %7.1f ms  p95 %7.1f ms  max %7.1f ms\n",
              m.saves.ms.size(), m.saves.refused, m.saves.failed, pct(m.saves.ms, 0.5), pct(m.saves.ms, 0.95),
              pct(m.saves.ms, 1.0));
  std::printf("  colleagues' jobs  %4zu  refused %d  failed %d  p50 %7.1f ms  p95 %7.1f ms\n", m.colleagues.ms.size(),
              m.colleagues.refused, m.colleagues.failed, pct(m.colleagues.ms, 0.5), pct(m.colleagues.ms, 0.95));
  std::printf("  workers started   %llu (%llu on a job's path)\n", static_cast<unsigned long long>(m.spawned),
              static_cast<unsigned long long>(m.spawnedForJob));
  const double q95 = pct(quiet, 0.95), l95 = pct(m.loaded, 0.95);
  std::printf("  plain route       quiet p50 %.3f ms p95 %.3f ms  loaded p50 %.3f ms p95 %.3f ms  ratio p95 %.2f\n",
              pct(quiet, 0.5), q95, pct(m.loaded, 0.5), l95, q95 > 0 ? l95 / q95 : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == reader::pool::kWorkerFlag) {
    timeutil::init_zone();
    reader::jobs::RegisterReaders();
    return reader::pool::WorkerMain();
  }
  timeutil::init_zone();
  hai::Install();
  hai::SetOutputFd(::open("/dev/null", O_WRONLY));  // the judge's warnings are not the figures
  const auto seconds = std::chrono::seconds(envInt("BENCH_SECONDS", 30));
  const auto threads = static_cast<std::size_t>(envInt("BENCH_WORKERS", 4));
  const int editors = static_cast<int>(std::max(1L, envInt("BENCH_EDITORS", 3)));
  reader::jobs::RegisterReaders();
  reader::pool::Settings s;
  s.executable = "/proc/self/exe";
  s.arguments = {std::string(reader::pool::kWorkerFlag)};
  s.workers = static_cast<int>(envInt("BENCH_PARSE_WORKERS", 2));
  s.callers = static_cast<int>(envInt("BENCH_CALLERS", 0));
  if (s.callers <= 0) s.callers = static_cast<int>(util::WorkerPool::DefaultSpares(threads));

  freshWorkerCost(s);

  util::WorkerPool pool(threads, 10);
  const auto quiet = plainProbe(pool, Clock::now() + std::min<Clock::duration>(seconds, 10s));

  const auto dir = std::filesystem::temp_directory_path() / ("parse-morning-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "storage");
  const std::string docx = (dir / "bank.docx").string(), storage = (dir / "storage").string();
  makeDocument(docx);
  Morning isolated, shared;
  reader::pool::Settings sharing = s;
  sharing.one_sender_per_worker = false;
  if (envInt("BENCH_ISOLATED_FIRST", 0)) {
    morning(s, pool, seconds, editors, docx, storage, isolated);
    morning(sharing, pool, seconds, editors, docx, storage, shared);
  } else {
    morning(sharing, pool, seconds, editors, docx, storage, shared);
    morning(s, pool, seconds, editors, docx, storage, isolated);
  }
  std::filesystem::remove_all(dir);

  std::printf("parse morning: %zu request threads, %d parse workers, waiting room %d, %lld s each, %d editors\n",
              threads, s.workers, s.callers, static_cast<long long>(seconds.count()), editors);
  print("any worker reads any sender's job (before)", shared, quiet);
  print("one sender's jobs to a worker, fresh ones started ahead", isolated, quiet);
  const double iso95 = pct(isolated.saves.ms, 0.95), sh95 = pct(shared.saves.ms, 0.95);
  std::printf("  save p95 ratio, one sender to a worker over any: %.2f (%.1f over %.1f ms)\n",
              sh95 > 0 ? iso95 / sh95 : 0.0, iso95, sh95);
  const bool ok = isolated.saves.refused == 0 && shared.saves.refused == 0 && iso95 < 1000 &&
                  (iso95 <= 1.2 * sh95 || iso95 - sh95 < 5.0) && isolated.spawnedForJob == 0;
  std::printf("  %s\n", ok ? "targets met" : "targets NOT met");
  return ok ? 0 : 1;
}
