#pragma once
// Paths below the storage folder. Every path that is built from outside input (a request, an
// uploaded archive, a stored record) goes through these functions, so that nothing is ever read
// or written outside the folder it is meant for.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/errors.hpp"

namespace cbt::util {

// A path that would lead outside its folder (absolute, "..", NUL, empty, or a link leading out).
class PathOutside : public domain::Failure {
 public:
  explicit PathOutside(std::string_view path);
};

// Lexical cleaning of a "/"-separated path: doubled separators, "." elements and ".." elements
// that follow a name are removed; ".." at the start of a rooted path is dropped; the empty
// result is ".". No file-system access.
std::string CleanPath(std::string_view path);

// True when `path` equals `root` or lies below it ("root/..."): a bare prefix does not count
// ("/srv/storage2" is not inside "/srv/storage"). Both are compared as given (clean them first).
bool IsInside(std::string_view root, std::string_view path);

// The cleaned form of a relative path from outside input, or nullopt when it is empty (unless
// allow_empty), absolute, holds a NUL byte or has a ".." element anywhere.
std::optional<std::string> SafeRelativePath(std::string_view rel, bool allow_empty = false);

// An open folder below a root folder. Opening walks the path one element at a time without
// following links; a link is followed only when its target still lies inside the root.
class ConfinedDir {
 public:
  // Opens root/rel ("" is the root itself), creating missing folders (0755) when `create`.
  // Throws PathOutside for an unsafe `rel` or a link leading out, domain::Failure for any other
  // failure (with the system's text).
  static ConfinedDir Open(const std::string& root, std::string_view rel, bool create);

  ConfinedDir(ConfinedDir&& other) noexcept;
  ConfinedDir& operator=(ConfinedDir&& other) noexcept;
  ConfinedDir(const ConfinedDir&) = delete;
  ConfinedDir& operator=(const ConfinedDir&) = delete;
  ~ConfinedDir();

  int fd() const { return fd_; }
  // The folder's resolved absolute path.
  const std::string& path() const { return path_; }

 private:
  ConfinedDir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// A file written under a temporary name in its folder and renamed into place by Commit, so a
// reader never sees half a file and a failure leaves the old file (if any) untouched. The final
// file has the mode 0644. Without Commit the temporary file is removed.
class AtomicFile {
 public:
  // `name` is one file-name element (no "/", not "." or ".."). Throws PathOutside for a bad
  // name, domain::Failure when the temporary file cannot be created.
  AtomicFile(const ConfinedDir& dir, std::string_view name);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  void Write(std::string_view bytes);  // throws domain::Failure
  void Commit();                        // throws domain::Failure
  // The same under another name of the folder (checked as the constructor checks its own).
  void CommitAs(std::string_view name);
  // The temporary file's descriptor, for a writer elsewhere (a parse worker handed it), and the
  // bytes it holds now.
  int fd() const { return fd_; }
  std::uint64_t Size() const;

 private:
  int dir_fd_;
  int fd_ = -1;
  std::string name_;
  std::string temp_;
  bool done_ = false;
};

// Writes `bytes` to root/rel in one go (folders created, temporary name, rename).
void WriteFileInside(const std::string& root, std::string_view rel, std::string_view bytes);

// Bytes an unprivileged writer may still put into the file system that holds `dir`; nullopt when
// it cannot be examined.
std::optional<std::uint64_t> FreeBytes(const std::string& dir);

// "errno text" of the current errno, prefixed: "<what>: <strerror>".
std::string ErrnoText(std::string_view what, int err);

// Writes all of `bytes` to `fd` (short writes and interruptions resumed); throws domain::Failure
// "<what>: <strerror>".
void WriteAll(int fd, std::string_view bytes, std::string_view what);

}  // namespace cbt::util
