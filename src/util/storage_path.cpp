/*
 * Turns paths from outside input into names that stay below a root folder, and writes files there
 * so that they appear whole or not at all. A relative path is first checked as text, then
 * ConfinedDir opens it element by element and keeps a descriptor of the last folder. AtomicFile
 * works relative to that descriptor and does not own it, so the folder object must outlive the
 * file object. WriteFileInside runs the whole chain: check, open, temporary file, write, rename.
 * Failures travel as exceptions carrying the system's error text, and descriptors are closed
 * before they leave.
 */
#include "util/storage_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "util/crypto.hpp"

namespace cbt::util {
namespace {

// Elements of "a//./b" are "a" and "b"; ".." is kept for the caller to judge. The views point into
// the text behind p, which must outlive them.
std::vector<std::string_view> split_elements(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto e = p.substr(i, j - i);
    if (!e.empty() && e != ".") out.push_back(e);
    i = j + 1;
  }
  return out;
}

// Resolves every link on the way, so the path must exist.
std::string real_path(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) throw domain::Failure(ErrnoText(p, errno));
  return buf;
}

// With O_NOFOLLOW a link as the last element makes the open fail instead of being followed;
// O_DIRECTORY refuses anything that is no folder.
int open_dir_nofollow(int at, const char* name) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string hex(std::span<const unsigned char> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

}  // namespace

PathOutside::PathOutside(std::string_view path)
    : domain::Failure("path outside storage folder: " + std::string(path)) {}

// f_bavail leaves out the blocks reserved for root and counts in units of f_frsize: 1000 blocks of
// 4096 give 4,096,000. The cast comes before the product so that it is formed in 64 bits.
std::optional<std::uint64_t> FreeBytes(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::string ErrnoText(std::string_view what, int err) {
  char buf[256];
  // This is the GNU form, which returns the text; that text need not lie in buf, so the result is
  // used and not the buffer.
  const char* msg = ::strerror_r(err, buf, sizeof buf);
  return std::string(what) + ": " + msg;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." removes the name before it, but never an earlier kept "..": "a/../../b" becomes
      // "../b", while the rooted "/../a" becomes "/a".
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (!rooted)
        out.push_back(e);
      continue;
    }
    out.push_back(e);
  }
  std::string s = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k) s += '/';
    s += out[k];
  }
  return s.empty() ? "." : s;
}

bool IsInside(std::string_view root, std::string_view path) {
  if (path == root) return true;
  // Under "/" the general test below would look for a second slash at index 1 and refuse "/etc".
  if (root == "/") return !path.empty() && path.front() == '/';
  return path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

std::optional<std::string> SafeRelativePath(std::string_view rel, bool allow_empty) {
  if (rel.find('\0') != std::string_view::npos) return std::nullopt;
  if (!rel.empty() && rel.front() == '/') return std::nullopt;
  auto elems = split_elements(rel);
  std::string out;
  for (auto e : elems) {
    // Refused even where it would stay inside, as in "a/../b": with links in play, removing "a/.."
    // as text could name another folder than the system would reach.
    if (e == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += e;
  }
  // Tested after the split, so "." and "./" count as empty too.
  if (out.empty() && !allow_empty) return std::nullopt;
  return out;
}

ConfinedDir ConfinedDir::Open(const std::string& root, std::string_view rel, bool create) {
  auto safe = SafeRelativePath(rel, true);
  if (!safe) throw PathOutside(rel);
  // The root may itself be reached through a link; its resolved form is what link targets are
  // compared with below, since those come out of real_path as well.
  std::string root_real = real_path(root);
  int cur = ::open(root_real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) throw domain::Failure(ErrnoText(root, errno));
  std::string cur_path = root_real;
  for (auto e : split_elements(*safe)) {
    std::string name(e);
    int next = open_dir_nofollow(cur, name.c_str());
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST is no failure: another process may have made the folder since the open above. The
      // second open then decides whether it is usable.
      if (::mkdirat(cur, name.c_str(), 0755) != 0 && errno != EEXIST) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(cur);
        throw domain::Failure(ErrnoText(cur_path + "/" + name, err));
      }
      next = open_dir_nofollow(cur, name.c_str());
    }
    if (next < 0) {
      int err = errno;
      struct stat st {};
      // Asks what the element is rather than reading it from errno, which differs between systems
      // for a link opened this way.
      if (::fstatat(cur, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        // A link is followed only while its target stays inside the root.
        std::string target;
        try {
          target = real_path(cur_path + "/" + name);
        } catch (...) {
          ::close(cur);
          throw;
        }
        // With the root "/srv/a", a link to "/srv/a/x" passes and one to "/srv/ab" is refused.
        if (!IsInside(root_real, target)) {
          ::close(cur);
          throw PathOutside(rel);
        }
        next = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
          err = errno;
          ::close(cur);
          throw domain::Failure(ErrnoText(target, err));
        }
        ::close(cur);
        cur = next;
        // The walk goes on from the link's target, so that later links are resolved and errors
        // reported from the real place.
        cur_path = target;
        continue;
      }
      ::close(cur);
      throw domain::Failure(ErrnoText(cur_path + "/" + name, err));
    }
    ::close(cur);
    cur = next;
    cur_path += "/" + name;
  }
  return ConfinedDir(cur, std::move(cur_path));
}

// The source gives up its descriptor, so that its destructor does not close the one now held here.
ConfinedDir::ConfinedDir(ConfinedDir&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

ConfinedDir& ConfinedDir::operator=(ConfinedDir&& other) noexcept {
  // Without this test a self-move would close the descriptor and then forget it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

ConfinedDir::~ConfinedDir() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
// A slash would let openat and renameat leave the folder, and a NUL would cut the name short in
// c_str().
bool file_element(std::string_view name) {
  return !(name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
           name.find('\0') != std::string_view::npos);
}
}  // namespace

AtomicFile::AtomicFile(const ConfinedDir& dir, std::string_view name) : dir_fd_(dir.fd()), name_(name) {
  if (!file_element(name)) throw PathOutside(name);
  // O_EXCL makes a taken name fail with EEXIST, and only then is another random name tried; any
  // other error ends the loop at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::array<unsigned char, 8> rnd{};
    RandomBytes(rnd);
    temp_ = ".tmp-" + hex(rnd);
    // readable too: a picture a worker wrote into it is read again before it is committed
    fd_ = ::openat(dir_fd_, temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ >= 0) return;
    if (errno != EEXIST) break;
  }
  throw domain::Failure(ErrnoText(dir.path() + "/" + name_, errno));
}

// After a failed or absent Commit the temporary file is removed here; fd_ is already -1 if Commit
// got as far as closing it.
AtomicFile::~AtomicFile() {
  if (done_) return;
  if (fd_ >= 0) ::close(fd_);
  ::unlinkat(dir_fd_, temp_.c_str(), 0);
}

void WriteAll(int fd, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    // write may take only part of the bytes; the loop drops what was taken and offers the rest.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw domain::Failure(ErrnoText(what, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void AtomicFile::Write(std::string_view bytes) { WriteAll(fd_, bytes, "write " + name_); }

void AtomicFile::Commit() {
  // The mode given at creation is reduced by the process umask (077 would leave 0600), so it is
  // set again explicitly.
  if (::fchmod(fd_, 0644) != 0) throw domain::Failure(ErrnoText("chmod " + name_, errno));
  int fd = fd_;
  // Cleared before the close, so that the destructor does not close the number a second time if
  // close reports an error; it may by then belong to another file.
  fd_ = -1;
  if (::close(fd) != 0) throw domain::Failure(ErrnoText("close " + name_, errno));
  // Both names are in the same folder, so the rename replaces an old file in one step.
  if (::renameat(dir_fd_, temp_.c_str(), dir_fd_, name_.c_str()) != 0)
    throw domain::Failure(ErrnoText("rename " + name_, errno));
  done_ = true;
}

void AtomicFile::CommitAs(std::string_view name) {
  if (!file_element(name)) throw PathOutside(name);
  name_ = name;
  Commit();
}

// Asks the system instead of counting Write's bytes, so what another writer put in through fd() is
// included. After Commit the descriptor is gone and this throws.
std::uint64_t AtomicFile::Size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) throw domain::Failure(ErrnoText("stat " + name_, errno));
  return static_cast<std::uint64_t>(st.st_size);
}

void WriteFileInside(const std::string& root, std::string_view rel, std::string_view bytes) {
  auto safe = SafeRelativePath(rel);
  if (!safe) throw PathOutside(rel);
  auto slash = safe->rfind('/');
  // "a/b/c.txt" gives the folder "a/b" and the name "c.txt"; a path without a slash goes into the
  // root itself.
  std::string folder = slash == std::string::npos ? "" : safe->substr(0, slash);
  std::string name = slash == std::string::npos ? *safe : safe->substr(slash + 1);
  // Declared before f, so it is destroyed after it: f's destructor still needs this descriptor to
  // remove the temporary file.
  auto dir = ConfinedDir::Open(root, folder, true);
  AtomicFile f(dir, name);
  f.Write(bytes);
  f.Commit();
}

}  // namespace cbt::util
