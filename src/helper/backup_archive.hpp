#pragma once
// The backup archive layout, shared by the master-data backup and the backup of one question bank:
//
//   1. "backup.qorv"  the payload text (EncryptAES of the backup record's JSON, util/crypto.hpp)
//   2.. one entry per stored file, no entries for folders:
//        master data  "/" + the storage folder's own name + "/" + storage path
//        one bank     "/" + media folder name + "/" + path inside that folder
//
// Every entry is Deflate-compressed and carries only its name (date and time fields zero, no mode
// attributes). Readers take the last entry named exactly "backup.qorv" as the payload and write
// every other entry to the storage folder under the storage path that StoragePathOf gives.
//
// libzip is synchronous and touches the disk: use these from a worker, never from an I/O thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "domain/errors.hpp"
#include "util/context.hpp"

struct zip;

namespace cbt::helper {

inline constexpr std::string_view kPayloadEntry = "backup.qorv";

enum class BackupKind {
  Master,  // the reader drops the first two "/"-separated elements of a name
  Bank,    // the reader drops the first element
};

// ---- collecting the stored files -------------------------------------------------------------------

// A path is never archived when it contains one of these anywhere (the folder's own path included):
// earlier backups, generated workbooks and participants' answer images.
bool IsExcludedPath(std::string_view full_path);
// Compressed copies are never archived: names whose extension (from the last "." of the last
// element) is ".gz" or ".fiber", compared case-sensitively (".GZ" is archived).
bool IsExcludedExtension(std::string_view path);

struct CollectedFile {
  std::string full_path;  // `dir` + "/" + rel: what the exclusions are tested on and what is read
  std::string rel;        // below `dir`, "/"-separated
};

// Regular files below `dir`, depth-first, each folder's entries in byte order of their names.
// Links (to files or folders), devices and pipes are not collected, so nothing outside the folder
// can be read through them. Excluded paths and extensions are left out. A folder or entry that
// cannot be read is logged at level INFO with the attribute "ID" = log_id and skipped.
std::vector<CollectedFile> CollectStoredFiles(const std::string& dir, std::string_view log_id);

// ---- writing ---------------------------------------------------------------------------------------

// The stored file could not be opened for reading when it was added.
class ArchiveOpenError : public domain::Failure {
 public:
  using domain::Failure::Failure;
};

class ArchiveWriter {
 public:
  // Creates (or truncates) the archive at `path` (an absolute file-system path). libzip writes
  // everything at Close, under a temporary name renamed into place. Throws domain::Failure.
  explicit ArchiveWriter(const std::string& path);
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;
  ~ArchiveWriter();  // an archive not closed is discarded

  // Adds an entry from memory; `data` must stay alive until Close. Throws domain::Failure.
  void AddBuffer(std::string_view name, std::string_view data);
  // Adds an entry streamed from the file at Close. The file is checked now: it must open without
  // following a link and be a regular file (else ArchiveOpenError). A name already added is not
  // added again. Throws domain::Failure when libzip refuses the entry.
  void AddFile(std::string_view name, const std::string& fs_path);
  // Writes the archive; the context's deadline (if any) cancels the writing
  // (domain::DeadlineExceeded). The finished file has the mode 0644. Throws domain::Failure.
  void Close(const Context& ctx);

 private:
  void set_attributes(std::int64_t index);
  ::zip* za_ = nullptr;
  std::string path_;
  std::unordered_set<std::string> names_;
};

// ---- reading ---------------------------------------------------------------------------------------

struct ArchiveLimits {
  std::uint64_t max_payload_bytes = 512ULL << 20;  // the payload entry, read whole into memory
  std::uint64_t max_entry_bytes = 4ULL << 30;      // one stored file, bytes actually read
  std::uint64_t max_total_bytes = 64ULL << 30;     // all entries of one reader together
  std::uint64_t max_entries = 1000000;             // more entries refuse the archive when opened
};

class ArchiveReader {
 public:
  struct Entry {
    std::uint64_t index = 0;
    std::string name;  // raw bytes as stored
    std::uint64_t size = 0;  // the size the archive claims (not trusted)
    bool is_dir = false;
    bool is_symlink = false;
  };

  enum class Outcome {
    Written,       // the file is in place
    Skipped,       // a folder, a link, a name that gives no storage path or one leading outside
    FolderFailed,  // its folder could not be created
    FileFailed,    // the file could not be created or put in place
    EntryFailed,   // the entry could not be opened (encrypted, unsupported method)
    CopyFailed,    // reading the entry failed (damaged data, size limit); nothing was written
  };
  struct Extracted {
    Outcome outcome = Outcome::Skipped;
    std::string storage_path;  // empty when the name gives none
    std::string error;         // the reason, for every outcome but Written
  };

  // Opens the archive; a file that is not a ZIP archive throws domain::Failure.
  explicit ArchiveReader(const std::string& path, ArchiveLimits limits = {});
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
  ~ArchiveReader();

  // Every entry, in archive order.
  const std::vector<Entry>& entries() const { return entries_; }
  // The last entry named exactly "backup.qorv"; nullptr when there is none.
  const Entry* payload() const;

  // The entry's bytes, whole (at most max_payload_bytes). Throws domain::Failure.
  std::string Read(const Entry& entry);
  // The same, each decompressed piece shown to `inspect` before it is kept: a reader that counts
  // what the entry would make it build stops the reading by throwing from `inspect`.
  std::string Read(const Entry& entry, const std::function<void(std::string_view piece)>& inspect);

  // Writes a stored-file entry under storage_root: folders created (0755), the file written under
  // a temporary name and renamed into place (0644, whatever the entry records). Never throws for
  // the entry's own faults: the outcome says what happened.
  Extracted Extract(const Entry& entry, const std::string& storage_root, BackupKind kind);
  // The same, written under the given storage path (cleaned and confined like an entry name).
  Extracted ExtractTo(const Entry& entry, const std::string& storage_root, const std::string& storage_path);

  // The storage path that an entry name gives, or nullopt when the entry is not written: too few
  // elements, nothing left, a ".." element or a NUL byte. Empty elements are ignored in bank
  // archives and refuse the entry in master archives.
  static std::optional<std::string> StoragePathOf(std::string_view entry_name, BackupKind kind);

 private:
  ::zip* za_ = nullptr;
  ArchiveLimits limits_;
  std::uint64_t total_read_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace cbt::helper
