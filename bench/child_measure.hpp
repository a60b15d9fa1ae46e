#pragma once
// Timing a step in a child process of its own, so that its peak memory is its own and nothing the
// parent allocated before counts.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace cbt::bench {

// Runs fn `runs` times in a forked child, after `setup` (also in the child: threads of libraries
// started before a fork do not survive it); answers the median seconds (-1 when the child sent
// none) and the child's peak RSS in KiB.
template <class Fn, class Setup>
std::pair<double, long> measure_in_child(int runs, Fn fn, Setup setup) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    setup();
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      fn();
      times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    double median = times.empty() ? 0 : times[times.size() / 2];
    if (::write(fds[1], &median, sizeof median) != sizeof median) std::_Exit(2);
    std::_Exit(0);
  }
  ::close(fds[1]);
  double median = 0;
  if (::read(fds[0], &median, sizeof median) != sizeof median) median = -1;
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "a measurement failed (%d)\n", status);
  return {median, ru.ru_maxrss};
}

template <class Fn>
std::pair<double, long> measure_in_child(int runs, Fn fn) {
  return measure_in_child(runs, std::move(fn), [] {});
}

}  // namespace cbt::bench
