/*
 * Gathers stored files for a backup, writes ZIP archives with libzip and takes them apart again.
 * CollectStoredFiles gives a list of full and relative paths. ArchiveWriter queues files and
 * buffers under entry names and leaves the compressing and writing to Close, so the sources must
 * last until then. ArchiveReader lists the entries when built; Read and the extract methods then
 * add to one running total of unpacked bytes, checked against the limits before a piece is used.
 */
#include "helper/backup_archive.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>

#include "util/hai/hai.hpp"
#include "reader/pool/parse.hpp"
#include "util/storage_path.hpp"

namespace cbt::helper {
namespace {

constexpr zip_uint16_t kDosEpochDate = (1 << 5) | 1;  // 1980-01-01
constexpr std::string_view kExcludedWords[] = {"qorv-backup", "excel-output", "student-answers"};

std::string zip_error_text(::zip* za) { return zip_error_strerror(zip_get_error(za)); }

// Appends the files below dir to out; rel is the path from the root so far. What cannot be opened
// or examined is logged and skipped, so one bad entry does not end the walk. The names are read
// and the folder closed before the recursion, so a deep tree does not hold one descriptor per
// level.
void walk(const std::string& dir, const std::string& rel, std::string_view log_id, std::vector<CollectedFile>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    hai::Log(hai::Level::Info, util::ErrnoText(dir, errno), {{"ID", std::string(log_id)}});
    return;
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string full = dir + "/" + name;
    std::string sub = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link is neither folder nor regular file and is
    // left out below.
    if (::lstat(full.c_str(), &st) != 0) {
      hai::Log(hai::Level::Info, util::ErrnoText(full, errno), {{"ID", std::string(log_id)}});
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // Every file below an excluded folder is excluded too: no need to read it.
      if (!IsExcludedPath(full)) walk(full, sub, log_id, out);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (IsExcludedPath(full) || IsExcludedExtension(name)) continue;
    out.push_back({std::move(full), std::move(sub)});
  }
}

std::vector<std::string_view> split_all(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (true) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) {
      parts.push_back(s.substr(i));
      break;
    }
    parts.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

int cancel_on_deadline(::zip*, void* state) {
  return static_cast<const Context*>(state)->expired() ? 1 : 0;
}

}  // namespace

// Matches anywhere in the full path, parent folders included, so "/x/excel-output-old/a.txt" is
// excluded too.
bool IsExcludedPath(std::string_view full_path) {
  for (auto w : kExcludedWords)
    if (full_path.find(w) != std::string_view::npos) return true;
  return false;
}

// Looks only at what follows the last dot of the last element, and case counts: "a.tar.gz" is
// excluded, "a.gz.txt" and "a.GZ" are not.
bool IsExcludedExtension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = last.substr(dot);
  return ext == ".gz" || ext == ".fiber";
}

std::vector<CollectedFile> CollectStoredFiles(const std::string& dir, std::string_view log_id) {
  std::vector<CollectedFile> out;
  std::string root = util::CleanPath(dir);
  if (IsExcludedPath(root)) return out;
  walk(root, "", log_id, out);
  return out;
}

// ---- writer -------------------------------------------------------------------------------------------

ArchiveWriter::ArchiveWriter(const std::string& path) : path_(path) {
  int err = 0;
  za_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za_) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = std::string("zip: ") + zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw domain::Failure(msg);
  }
}

// A handle is left only when Close did not run; discarding it drops the queued entries without
// writing an archive.
ArchiveWriter::~ArchiveWriter() {
  if (za_) zip_discard(za_);
}

// The fixed time and the zero attributes keep a source file's date and mode out of the archive.
// The 0 after ZIP_CM_DEFLATE means the default level, not storing.
void ArchiveWriter::set_attributes(std::int64_t index) {
  auto i = static_cast<zip_uint64_t>(index);
  // libzip passes the time through the C library, which cannot hold the all-zero date; the
  // earliest time a ZIP entry can name (1980-01-01 00:00) is the nearest to "no time".
  if (zip_set_file_compression(za_, i, ZIP_CM_DEFLATE, 0) != 0 || zip_file_set_dostime(za_, i, 0, kDosEpochDate, 0) != 0 ||
      zip_file_set_external_attributes(za_, i, 0, ZIP_OPSYS_DOS, 0) != 0)
    throw domain::Failure("zip: " + zip_error_text(za_));
}

// The first entry under a name wins and later ones are skipped silently. libzip does not copy
// data, so the bytes must stay in place until Close has returned.
void ArchiveWriter::AddBuffer(std::string_view name, std::string_view data) {
  if (!names_.insert(std::string(name)).second) return;
  zip_source_t* src = zip_source_buffer(za_, data.data(), data.size(), 0);
  if (!src) throw domain::Failure("zip: " + zip_error_text(za_));
  zip_int64_t idx = zip_file_add(za_, std::string(name).c_str(), src, ZIP_FL_ENC_GUESS);
  if (idx < 0) {
    // libzip takes over the source only when the add succeeds; after a failure it must be freed
    // here.
    zip_source_free(src);
    throw domain::Failure("zip: " + zip_error_text(za_));
  }
  set_attributes(idx);
}

void ArchiveWriter::AddFile(std::string_view name, const std::string& fs_path) {
  if (names_.count(std::string(name))) return;
  // A probe before libzip gets the path: O_NOFOLLOW refuses a link as the last element, O_NONBLOCK
  // keeps a FIFO without a writer from blocking the open, and fstat then rejects what is no
  // regular file. These failures leave names_ untouched, so the name stays free.
  int fd = ::open(fs_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw ArchiveOpenError(util::ErrnoText(fs_path, errno));
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) throw ArchiveOpenError(fs_path + ": not a regular file");
  zip_source_t* src = zip_source_file(za_, fs_path.c_str(), 0, 0);
  if (!src) throw ArchiveOpenError(fs_path + ": " + zip_error_text(za_));
  zip_int64_t idx = zip_file_add(za_, std::string(name).c_str(), src, ZIP_FL_ENC_GUESS);
  if (idx < 0) {
    zip_source_free(src);
    throw domain::Failure("zip: " + zip_error_text(za_));
  }
  names_.insert(std::string(name));
  set_attributes(idx);
}

void ArchiveWriter::Close(const Context& ctx) {
  if (ctx.deadline()) zip_register_cancel_callback_with_state(za_, cancel_on_deadline, nullptr, const_cast<Context*>(&ctx));
  if (zip_close(za_) != 0) {
    // A failed zip_close leaves the handle alive: code and text are read before zip_discard frees
    // it, and za_ is cleared so that the destructor does not discard it again.
    bool cancelled = zip_error_code_zip(zip_get_error(za_)) == ZIP_ER_CANCELLED;
    std::string msg = "zip: " + zip_error_text(za_);
    zip_discard(za_);
    za_ = nullptr;
    if (cancelled) throw domain::DeadlineExceeded();
    throw domain::Failure(msg);
  }
  za_ = nullptr;
  if (::chmod(path_.c_str(), 0644) != 0) throw domain::Failure(util::ErrnoText(path_, errno));
}

// ---- reader -------------------------------------------------------------------------------------------

ArchiveReader::ArchiveReader(const std::string& path, ArchiveLimits limits) : limits_(limits) {
  int err = 0;
  // Through the job's own descriptor in a worker, which opens nothing by name.
  const int fd = reader::pool::OpenInput(path);
  if (fd < 0) throw domain::Failure("zip: " + util::ErrnoText(path, errno));
  // On success libzip owns fd and closes it; on failure it is still ours to close.
  za_ = zip_fdopen(fd, 0, &err);
  if (!za_) {
    ::close(fd);
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = std::string("zip: ") + zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw domain::Failure(msg);
  }
  zip_int64_t n = zip_get_num_entries(za_, 0);
  if (n < 0 || static_cast<std::uint64_t>(n) > limits_.max_entries) {
    // The destructor does not run when a constructor throws, so the handle is released by hand.
    zip_discard(za_);
    za_ = nullptr;
    throw domain::Failure("zip: the archive holds more entries than allowed");
  }
  for (zip_int64_t i = 0; i < n; ++i) {
    auto idx = static_cast<zip_uint64_t>(i);
    Entry e;
    e.index = idx;
    const char* name = zip_get_name(za_, idx, ZIP_FL_ENC_RAW);
    e.name = name ? name : "";
    zip_stat_t st;
    zip_stat_init(&st);
    // This size is only what the archive states; Read and ExtractTo count the bytes that really
    // come out.
    if (zip_stat_index(za_, idx, ZIP_FL_ENC_RAW, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) e.size = st.size;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za_, idx, 0, &opsys, &attr) == 0) {
      if (opsys == ZIP_OPSYS_UNIX) {
        // Unix keeps the file mode in the upper 16 bits: 0xA1FF0000 gives 0xA1FF, octal 120777, a
        // symbolic link. DOS marks a folder with bit 0x10.
        mode_t mode = attr >> 16;
        e.is_symlink = S_ISLNK(mode);
        e.is_dir = S_ISDIR(mode);
      } else if (opsys == ZIP_OPSYS_DOS) {
        e.is_dir = (attr & 0x10) != 0;
      }
    }
    if (!e.name.empty() && e.name.back() == '/') e.is_dir = true;
    entries_.push_back(std::move(e));
  }
}

ArchiveReader::~ArchiveReader() {
  if (za_) zip_discard(za_);
}

// When several entries carry the name, the last one wins; null when there is none. The pointer
// leads into entries_.
const ArchiveReader::Entry* ArchiveReader::payload() const {
  const Entry* found = nullptr;
  for (const auto& e : entries_)
    if (e.name == kPayloadEntry) found = &e;
  return found;
}

std::string ArchiveReader::Read(const Entry& entry) { return Read(entry, {}); }

// Unpacks an entry into memory in pieces of at most 65536 bytes. inspect sees each piece before it
// is appended and can stop the read by throwing; what it looks for may be split between two
// pieces.
std::string ArchiveReader::Read(const Entry& entry, const std::function<void(std::string_view)>& inspect) {
  zip_file_t* f = zip_fopen_index(za_, entry.index, 0);
  if (!f) throw domain::Failure("zip: " + zip_error_text(za_));
  std::string out;
  char buf[65536];
  while (true) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      std::string msg = std::string("zip: ") + zip_error_strerror(zip_file_get_error(f));
      zip_fclose(f);
      throw domain::Failure(msg);
    }
    if (n == 0) break;
    auto got = static_cast<std::uint64_t>(n);
    // With a payload limit of 100000, a first piece of 65536 passes, and a second full one would
    // make 131072 and is refused. total_read_ carries over between calls, so reading an entry
    // twice counts twice.
    if (out.size() + got > limits_.max_payload_bytes || total_read_ + got > limits_.max_total_bytes) {
      zip_fclose(f);
      throw domain::Failure("zip: entry exceeds the size limit");
    }
    total_read_ += got;
    if (inspect) {
      try {
        inspect(std::string_view(buf, static_cast<std::size_t>(n)));
      } catch (...) {
        zip_fclose(f);
        throw;
      }
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  zip_fclose(f);
  return out;
}

// Drops the leading elements, two for a Master archive and one otherwise: "a/b/c/d" gives "c/d" or
// "b/c/d". A name with nothing left gives nullopt, such as "a/b" in a Master archive.
std::optional<std::string> ArchiveReader::StoragePathOf(std::string_view entry_name, BackupKind kind) {
  const std::size_t drop = kind == BackupKind::Master ? 2 : 1;
  auto parts = split_all(entry_name);
  if (parts.size() <= drop) return std::nullopt;
  std::string rest;
  for (std::size_t i = drop; i < parts.size(); ++i) {
    // A master archive names every file by its full storage path: an empty element there is no
    // name this system writes, so the entry is refused rather than guessed at.
    if (kind == BackupKind::Master && parts[i].empty()) return std::nullopt;
    if (i > drop) rest += '/';
    rest += parts[i];
  }
  return util::SafeRelativePath(rest);
}

ArchiveReader::Extracted ArchiveReader::Extract(const Entry& entry, const std::string& storage_root, BackupKind kind) {
  auto rel = StoragePathOf(entry.name, kind);
  if (!rel && !entry.is_dir && !entry.is_symlink) {
    Extracted r;
    r.error = "entry gives no storage path inside the storage folder: " + entry.name;
    return r;
  }
  // Folders and links get here even without a path: ExtractTo refuses them before it looks at the
  // path and names the real reason.
  return ExtractTo(entry, storage_root, rel.value_or(std::string()));
}

// Reports these failures in the result, with an outcome for the step that failed; the refusals at
// the top keep the default outcome. Commit comes only after the whole entry was read within the
// limits.
ArchiveReader::Extracted ArchiveReader::ExtractTo(const Entry& entry, const std::string& storage_root,
                                                  const std::string& storage_path) {
  Extracted r;
  if (entry.is_dir) {
    r.error = "folder entry";
    return r;
  }
  if (entry.is_symlink) {
    r.error = "symbolic link entry refused: " + entry.name;
    return r;
  }
  auto rel = util::SafeRelativePath(storage_path);
  if (!rel) {
    r.error = "no storage path inside the storage folder: " + storage_path;
    return r;
  }
  r.storage_path = *rel;
  auto slash = rel->rfind('/');
  // "a/b/c.txt" splits into "a/b" and "c.txt"; a name without a slash goes straight into the
  // storage root.
  std::string folder = slash == std::string::npos ? "" : rel->substr(0, slash);
  std::string name = slash == std::string::npos ? *rel : rel->substr(slash + 1);

  std::optional<util::ConfinedDir> dir;
  try {
    // PathOutside counts as a refusal and keeps the default outcome; other exceptions mean
    // FolderFailed.
    dir.emplace(util::ConfinedDir::Open(storage_root, folder, true));
  } catch (const util::PathOutside& e) {
    r.error = e.what();
    return r;
  } catch (const std::exception& e) {
    r.outcome = Outcome::FolderFailed;
    r.error = e.what();
    return r;
  }
  std::optional<util::AtomicFile> file;
  try {
    file.emplace(*dir, name);
  } catch (const std::exception& e) {
    r.outcome = Outcome::FileFailed;
    r.error = e.what();
    return r;
  }
  zip_file_t* zf = zip_fopen_index(za_, entry.index, 0);
  if (!zf) {
    r.outcome = Outcome::EntryFailed;
    r.error = "zip: " + zip_error_text(za_);
    return r;
  }
  std::uint64_t written = 0;
  char buf[65536];
  try {
    while (true) {
      zip_int64_t n = zip_fread(zf, buf, sizeof buf);
      if (n < 0) throw domain::Failure(std::string("zip: ") + zip_error_strerror(zip_file_get_error(zf)));
      if (n == 0) break;
      auto got = static_cast<std::uint64_t>(n);
      if (written + got > limits_.max_entry_bytes || total_read_ + got > limits_.max_total_bytes)
        throw domain::Failure("zip: entry exceeds the size limit");
      written += got;
      total_read_ += got;
      file->Write(std::string_view(buf, static_cast<std::size_t>(n)));
    }
  } catch (const std::exception& e) {
    zip_fclose(zf);
    r.outcome = Outcome::CopyFailed;
    r.error = e.what();
    return r;
  }
  zip_fclose(zf);
  try {
    file->Commit();
  } catch (const std::exception& e) {
    r.outcome = Outcome::FileFailed;
    r.error = e.what();
    return r;
  }
  r.outcome = Outcome::Written;
  return r;
}

}  // namespace cbt::helper
