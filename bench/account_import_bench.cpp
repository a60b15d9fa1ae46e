// Account imports beside a school's ordinary requests, against the real server: BENCH_UPLOADS
// (default 8) colleagues send a workbook of BENCH_ROWS accounts (default 40, each password hashed
// with bcrypt at cost 12) to POST /api/v1/users-master, BENCH_GAP_MS (300) apart, while probes
// go on every BENCH_PROBE_MS (200): a plain route (GET /api/v1/info-features) and an
// administrator's sign-in (POST /api/v1/token/generate, itself one bcrypt). It prints the probes'
// p50, p95 and max and their failures first alone (BENCH_BASELINE_SECONDS, 5), then while the
// imports run, and each import's answer and time. The target: the probes answer as before (no
// failure, p95 of the plain route under 100 ms), whatever the imports answer.
//
//   bench/imports.sh                  (BENCH_CPUS=0,1 holds the server to two cores)
//
// Settings (environment, set by the script): BENCH_PORT, BENCH_TOKEN (a head master's token),
// BENCH_ADMIN_EMAIL and BENCH_ADMIN_PASSWORD (the sign-in probe's account).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_conn.hpp"
#include "util/xlsx/xlsx.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A variable set to the empty string counts as unset. atoi gives 0 for text without a leading
// number, so BENCH_PORT=abc ends as port 0, which main turns down like a port that was not given.
int env(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

std::string workbook(int upload, int rows) {
  cbt::util::xlsx::Writer w;
  auto& sh = w.sheet(0);
  sh.set_text(0, 0, "Nama");
  sh.set_text(0, 1, "Email");
  sh.set_text(0, 2, "Password");
  // The process id and the clock's tick count go into each address and into the file name, so a
  // repeated run, or another upload of this one, does not send the same emails again.
  const std::string run = std::to_string(::getpid()) + "-" + std::to_string(Clock::now().time_since_epoch().count());
  for (int r = 1; r <= rows; ++r) {
    sh.set_text(r, 0, "Guru " + std::to_string(r));
    sh.set_text(r, 1, "bench-" + run + "-" + std::to_string(upload) + "-" + std::to_string(r) + "@sekolah.test");
    // Upload 2, row 7 gives sandi-2007. The factor of 1000 keeps the passwords of different
    // uploads apart as long as a workbook has at most 1000 rows.
    sh.set_text(r, 2, "sandi-" + std::to_string(upload * 1000 + r));
  }
  const std::string path = "/tmp/account_import_bench_" + run + "_" + std::to_string(upload) + ".xlsx";
  w.save(path);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::remove(path.c_str());
  return ss.str();
}

// Ends after the Host line with the header section still open: the caller appends its other
// headers and the blank line. The plain GET has none to add and appends the blank line alone.
std::string head(const std::string& method, const std::string& target, unsigned short port) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

// One probe thread adds samples through run while main prints and clears, so mu guards ms and
// failed. name and request stay as constructed and are read without the lock.
struct Probe {
  std::string name;
  std::string request;
  std::mutex mu;
  std::vector<double> ms;
  int failed = 0;

  // Opens a new connection for each sample, so the time covers connecting as well as the answer.
  // The lock is taken after the clock is read and does not lengthen the sample. An answer other
  // than 200 counts as a failure and its time is still kept.
  void run(unsigned short port) {
    const auto t0 = Clock::now();
    cbt::bench::Conn c(port);
    const int status = c.round_trip(request);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::lock_guard lock(mu);
    ms.push_back(took);
    if (status != 200) ++failed;
  }
  void print(const char* phase) {
    std::lock_guard lock(mu);
    std::sort(ms.begin(), ms.end());
    // Takes the sample at index q * n, rounded down: of 25 sorted samples p50 is index 12 and p95
    // is index 23. The min holds the index inside the vector, and no samples give 0.
    auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    std::printf("  %-8s %-16s n=%3zu failed=%d p50=%7.1f ms p95=%7.1f ms max=%7.1f ms\n", phase, name.c_str(), ms.size(),
                failed, at(0.5), at(0.95), ms.empty() ? 0.0 : ms.back());
  }
  void clear() {
    std::lock_guard lock(mu);
    ms.clear();
    failed = 0;
  }
};

}  // namespace

// Returns 2 when a setting is missing, 1 when a probe failed while the imports ran, else 0.
// Failures of the first phase are cleared before that check, and the p95 target is printed for the
// reader but does not change the exit code.
int main() {
  const char* token = std::getenv("BENCH_TOKEN");
  const char* email = std::getenv("BENCH_ADMIN_EMAIL");
  const char* password = std::getenv("BENCH_ADMIN_PASSWORD");
  const int portNumber = env("BENCH_PORT", 0);
  if (!token || !email || !password || portNumber == 0) {
    std::fprintf(stderr, "BENCH_PORT, BENCH_TOKEN, BENCH_ADMIN_EMAIL and BENCH_ADMIN_PASSWORD are needed (bench/imports.sh)\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(portNumber);
  const int uploads = env("BENCH_UPLOADS", 8), rows = env("BENCH_ROWS", 40), gapMs = env("BENCH_GAP_MS", 300);
  const int probeMs = env("BENCH_PROBE_MS", 200), baselineSeconds = env("BENCH_BASELINE_SECONDS", 5);

  Probe plain{"info-features", head("GET", "/api/v1/info-features", port) + "\r\n"};
  const std::string signInBody = std::string("{\"email\":\"") + email + "\",\"password\":\"" + password + "\"}";
  Probe signIn{"sign-in", head("POST", "/api/v1/token/generate", port) +
                              "Content-Type: application/json\r\nContent-Length: " + std::to_string(signInBody.size()) +
                              "\r\n\r\n" + signInBody};
  std::vector<Probe*> probes{&plain, &signIn};

  std::atomic<bool> probing{true};
  // The next start is fixed before the request goes out: at 200 ms, a probe that took 50 ms sleeps
  // 150, and one that took 500 is followed at once. The flag is read between probes, so a join
  // waits for the running request and the rest of its pause.
  auto probeLoop = [&](Probe* p) {
    while (probing) {
      const auto next = Clock::now() + std::chrono::milliseconds(probeMs);
      p->run(port);
      std::this_thread::sleep_until(next);
    }
  };
  std::printf("account imports: %d uploads of %d rows, %d ms apart; probes every %d ms\n", uploads, rows, gapMs, probeMs);
  {
    std::vector<std::thread> t;
    for (auto* p : probes) t.emplace_back(probeLoop, p);
    std::this_thread::sleep_for(std::chrono::seconds(baselineSeconds));
    probing = false;
    for (auto& one : t) one.join();
  }
  for (auto* p : probes) p->print("alone");
  for (auto* p : probes) p->clear();

  std::vector<std::string> books;
  // All workbooks are built while no probe runs, so that work does not slow the samples of the
  // second phase.
  for (int i = 0; i < uploads; ++i) books.push_back(workbook(i, rows));
  // Sized before the threads start: each import writes only its own index, so the three vectors
  // need no lock, and main reads them after the joins.
  std::vector<int> statuses(static_cast<std::size_t>(uploads));
  std::vector<double> seconds(static_cast<std::size_t>(uploads));
  std::vector<std::string> bodies(static_cast<std::size_t>(uploads));
  // Has to be true again before the threads start, or probeLoop would return without a single
  // sample.
  probing = true;
  std::vector<std::thread> probeThreads;
  for (auto* p : probes) probeThreads.emplace_back(probeLoop, p);
  std::vector<std::thread> importThreads;
  for (int i = 0; i < uploads; ++i) {
    // i is captured by value because the loop changes it while the thread runs. The rest is
    // captured by reference and outlives the threads, which are joined below.
    importThreads.emplace_back([&, i] {
      const std::string boundary = "bench-accounts-5c1e";
      const std::string body = "--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"master\"; filename=\"users.xlsx\"\r\n"
                               "Content-Type: application/octet-stream\r\n\r\n" +
                               books[static_cast<std::size_t>(i)] + "\r\n--" + boundary + "--\r\n";
      const std::string request = head("POST", "/api/v1/users-master", port) + "Authorization: Bearer " + token +
                                  "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      const auto t0 = Clock::now();
      cbt::bench::Conn c(port);
      statuses[static_cast<std::size_t>(i)] = c.round_trip(request);
      seconds[static_cast<std::size_t>(i)] = std::chrono::duration<double>(Clock::now() - t0).count();
      bodies[static_cast<std::size_t>(i)] = c.body_;
    });
    // The gap runs from start to start without waiting for an answer: 8 uploads at 300 ms begin
    // between 0 and 2.1 s, and slower imports overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
  }
  // The imports are joined before the probes are stopped, so the samples reach up to the last
  // import's answer.
  for (auto& t : importThreads) t.join();
  probing = false;
  for (auto& t : probeThreads) t.join();
  for (auto* p : probes) p->print("imports");
  int stored = 0;
  for (int i = 0; i < uploads; ++i) {
    const auto k = static_cast<std::size_t>(i);
    if (statuses[k] == 200) ++stored;
    std::printf("  import %d: %d after %.1f s %s\n", i + 1, statuses[k], seconds[k], bodies[k].substr(0, 160).c_str());
  }
  std::printf("  imports stored whole: %d of %d\n", stored, uploads);
  const bool ok = plain.failed == 0 && signIn.failed == 0;
  return ok ? 0 : 1;
}
