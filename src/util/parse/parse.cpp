/*
 * Runs registered readers by kind and packs values into flat byte records. Register fills a
 * process-wide table, which Run consults before calling the reader on its own thread. Encoder and
 * Decoder mirror each other; records carry no type marks, so reads must follow the order of the
 * writes.
 */
#include "util/parse/parse.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace cbt::parse {

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, Reader, std::less<>> readers;
};

Registry& registry() {
  // Built on first use, so registration also works during static initialisation.
  static Registry r;
  return r;
}

}  // namespace

void Register(std::string kind, Reader reader) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  r.readers.insert_or_assign(std::move(kind), std::move(reader));
}

// The in-process reading, until the pool of worker processes takes the jobs.
void Start(const Settings&) {}
void Stop() {}

std::string Run(const Context& ctx, std::string_view kind, std::string_view input) {
  if (ctx.expired()) throw domain::DeadlineExceeded();
  Reader reader;
  {
    auto& r = registry();
    std::shared_lock lock(r.mu);
    auto it = r.readers.find(kind);
    if (it == r.readers.end()) throw domain::Failure("parse: unknown job kind " + std::string(kind));
    // Copied so that the lock is released before the reader runs; a slow one does not block
    // Register.
    reader = it->second;
  }
  return reader(input);
}

int WorkerMain() { return 0; }

Encoder& Encoder::u64(std::uint64_t v) {
  // Lowest byte first: 258 becomes 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xFF);
  return *this;
}

Encoder& Encoder::str(std::string_view v) {
  u64(v.size());
  out_.append(v);
  return *this;
}

Encoder& Encoder::strs(const std::vector<std::string>& v) {
  u64(v.size());
  for (const auto& s : v) str(s);
  return *this;
}

std::uint64_t Decoder::u64() {
  if (in_.size() - at_ < 8) throw domain::Failure("parse: the record ends early");
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[at_ + i])) << (8 * i);
  at_ += 8;
  return v;
}

std::string Decoder::str() {
  const std::uint64_t n = u64();
  // Compared with what is left, because at_ + n could wrap around.
  if (n > in_.size() - at_) throw domain::Failure("parse: a text runs past the record");
  std::string s(in_.substr(at_, n));
  at_ += n;
  return s;
}

std::size_t Decoder::count(std::size_t least) {
  const std::uint64_t n = u64();
  if (least == 0) least = 1;
  // With 24 bytes left and `least` 8, a count of 4 is refused before the caller reserves memory.
  if (n > (in_.size() - at_) / least) throw domain::Failure("parse: a list runs past the record");
  return static_cast<std::size_t>(n);
}

std::vector<std::string> Decoder::strs() {
  // Even an empty text takes its 8-byte length.
  const std::size_t n = count(8);
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(str());
  return out;
}

}  // namespace cbt::parse
