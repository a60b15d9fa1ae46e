// Readers that each meet one of a worker's ends on purpose, for the pool's own tests. They are
// registered only in a worker started with kProbesFlag; no server job names them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "util/parse/parse.hpp"

namespace cbt::parse {

void RegisterProbes() {
  Register("probe.echo", [](std::string_view in) { return std::string(in); });
  Register("probe.pid", [](std::string_view) { return std::to_string(::getpid()); });
  // The worker's value of an environment variable ("-" when it has none).
  Register("probe.env", [](std::string_view in) {
    const char* v = std::getenv(std::string(in).c_str());
    return v ? std::string(v) : std::string("-");
  });
  Register("probe.abort", [](std::string_view) -> std::string { std::abort(); });
  Register("probe.segv", [](std::string_view) -> std::string {
    std::raise(SIGSEGV);
    return {};
  });
  // Address space taken until the limit refuses it (pages never touched: no real memory used).
  Register("probe.allocate", [](std::string_view) -> std::string {
    std::vector<std::unique_ptr<char[]>> held;
    for (int i = 0; i < 4096; ++i) held.emplace_back(new char[64u << 20]);
    throw std::runtime_error("probe.allocate: no memory limit met");
  });
  // A C library's allocation that fails, through the allocator hook gumbo is given.
  Register("probe.exhaust", [](std::string_view) -> std::string {
    std::vector<void*> held;
    for (int i = 0; i < 4096; ++i) held.push_back(AllocateOrExit(nullptr, 64u << 20));
    throw std::runtime_error("probe.exhaust: no memory limit met");
  });
  Register("probe.spin", [](std::string_view) -> std::string {
    volatile unsigned long spins = 0;
    for (;;) spins = spins + 1;
  });
  Register("probe.sleep", [](std::string_view) -> std::string {
    for (;;) ::pause();
  });
  // A named domain error: the input is its name, kept for the life of the worker.
  Register("probe.refuse", [](std::string_view in) -> std::string {
    static std::vector<std::unique_ptr<std::string>> names;
    names.push_back(std::make_unique<std::string>(in));
    throw domain::DomainError(names.back()->c_str(), "refused by the probe: " + std::string(in));
  });
  Register("probe.fail", [](std::string_view in) -> std::string { throw std::runtime_error(std::string(in)); });
  // Holds its worker until the test lets go: the input names a FIFO, read to its end.
  Register("probe.hold", [](std::string_view in) {
    const int fd = ::open(std::string(in).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("probe.hold: no such FIFO");
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;)
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      else if (errno != EINTR) break;
    ::close(fd);
    return got;
  });
  // The jobs this worker has read, this one included: with one worker, the order jobs were served.
  Register("probe.count", [](std::string_view in) {
    static int served = 0;
    return std::to_string(++served) + ":" + std::string(in);
  });
  // Allocates as many MiB as the input says (untouched pages), then frees them.
  Register("probe.grow", [](std::string_view in) {
    std::vector<std::unique_ptr<char[]>> held;
    for (unsigned long i = 0, n = std::stoul(std::string(in)); i < n; ++i) held.emplace_back(new char[1u << 20]);
    return std::string("grown");
  });
  // A job of items, one a character: '.' read at once, 's' spins, 'a' aborts, 'm' allocates past
  // any budget; each begun with BeginItem and a second of CPU.
  Register("probe.items", [](std::string_view in) {
    std::vector<std::unique_ptr<char[]>> held;
    for (std::size_t i = 0; i < in.size(); ++i) {
      BeginItem(i, std::chrono::seconds(1));
      switch (in[i]) {
        case 's': for (volatile unsigned long spins = 0;;) spins = spins + 1;
        case 'a': std::abort();
        case 'm':
          for (;;) held.emplace_back(new char[64u << 20]);
        default: break;
      }
    }
    return std::to_string(in.size());
  });
  // Writes its input into the descriptor its job was handed and answers what it found: "wrote N",
  // or "none" without one; "!" as the input aborts after writing it.
  Register("probe.output", [](std::string_view in) {
    const int fd = JobOutput();
    if (fd < 0) return std::string("none");
    for (std::string_view rest = in; !rest.empty();) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("probe.output: write failed");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (in == "!") std::abort();
    return "wrote " + std::to_string(in.size());
  });
  // An answer of as many bytes as the input says.
  Register("probe.big", [](std::string_view in) { return std::string(std::stoull(std::string(in)), 'x'); });
}

}  // namespace cbt::parse
