// What a parse worker's namespaces cost its start: a pool of one place is started and asked one
// question's judge, again and again, the worker from its start to its first answer, with each
// worker in namespaces of its own (user, PID, mount, network, IPC, under an empty root) and without
// them (its filter and Landlock alone), the two ways in turns in one run; p50, p95 and the ratio of
// the p50s printed. The worker is this binary in worker mode, loading what the server's workers
// load before their first job (libvips and its modules, the converters).
//
//   ninja -C build-rel worker_start_bench && build-rel/worker_start_bench
//
// BENCH_ROUNDS (40) starts each way.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "reader/html/text_judge.hpp"
#include "reader/jobs/registry.hpp"
#include "reader/pool/parse.hpp"
#include "util/hai/hai.hpp"
#include "util/time.hpp"

namespace {

using namespace cbt;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Milliseconds from the pool's start (its one worker started and ready) to the first answer.
double oneStart(const reader::pool::Settings& s, bool& inNamespaces) {
  const auto t0 = Clock::now();
  reader::pool::Start(s);
  const Context ctx = Context::background().with_timeout(30s);
  const auto verdicts = reader::html::JudgeTexts(ctx, {std::string_view("<p>Ibu kota <b>Indonesia</b>?</p>")});
  const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  inNamespaces = reader::pool::PoolCounts().namespaces;
  reader::pool::Stop();
  if (verdicts.size() != 1 || verdicts[0].refusal) std::fprintf(stderr, "the judge refused the text\n");
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == reader::pool::kWorkerFlag) {
    timeutil::init_zone();
    reader::jobs::RegisterReaders();
    return reader::pool::WorkerMain(reader::jobs::PrepareReaders);
  }
  timeutil::init_zone();
  hai::Install();
  hai::SetOutputFd(::open("/dev/null", O_WRONLY));
  reader::jobs::RegisterReaders();
  const char* r = std::getenv("BENCH_ROUNDS");
  const int rounds = r && *r ? std::max(1, std::atoi(r)) : 40;
  reader::pool::Settings s;
  s.executable = "/proc/self/exe";
  s.arguments = {std::string(reader::pool::kWorkerFlag)};
  s.workers = 1;
  s.fresh_workers = 1;
  reader::pool::Settings plain = s;
  plain.namespaces = false;
  std::vector<double> with, without;
  bool nsOn = false, nsOff = true;
  for (int i = 0; i < rounds; ++i) {
    // In turns, each way first every other round: neither gains from what the other left warm.
    for (int way = 0; way < 2; ++way) {
      const bool namespaced = (way == 0) == (i % 2 == 0);
      bool seen = false;
      (namespaced ? with : without).push_back(oneStart(namespaced ? s : plain, seen));
      (namespaced ? nsOn : nsOff) = seen;
    }
  }
  std::printf("worker start to first answer, %d starts each way, in turns:\n", rounds);
  std::printf("  in namespaces of its own%s  p50 %6.1f ms  p95 %6.1f ms\n", nsOn ? "" : " (REFUSED by the kernel)",
              pct(with, 0.5), pct(with, 0.95));
  std::printf("  filter and Landlock alone%s p50 %6.1f ms  p95 %6.1f ms\n", nsOff ? " (?)" : "", pct(without, 0.5),
              pct(without, 0.95));
  const double base = pct(without, 0.5);
  std::printf("  ratio of the p50s %.2f (%+.1f ms a start)\n", base > 0 ? pct(with, 0.5) / base : 0.0,
              pct(with, 0.5) - base);
  return nsOn && !nsOff ? 0 : 1;
}
