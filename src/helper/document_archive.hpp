#pragma once
// What the three archive readers of the question import share: opening an uploaded archive under
// size and entry caps, the extension rule of entry names, storing an image entry in the bank's
// media folder under a fresh ULID name, and the list of images stored so far, which removes them
// again unless the reading succeeds.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helper/backup_archive.hpp"

namespace cbt::helper {

// Caps of an uploaded document: entries of the archive, bytes of one entry and of all entries read.
ArchiveLimits DocumentArchiveLimits();
// Caps of a single-bank archive: a bank's media folder is filled by many documents and by the
// media library, so a document's caps scaled to that.
ArchiveLimits BankArchiveLimits();

// The extension of an entry name: from its last "." on, provided no "/" follows; "" otherwise.
std::string_view EntryExtension(std::string_view name);
// ".svg", ".png", ".jpg", ".jpeg" and, when `gif`, ".gif"; compared without case (".PNG" is one,
// as cameras and some writers name their pictures).
bool IsImageExtension(std::string_view ext, bool gif = true);
// The extension with ASCII letters in lower case: the extension a stored image is named with.
std::string LowerExtension(std::string_view ext);

// The log tags of the four steps of storing one image.
struct ImageStepTags {
  std::string_view folder, file, entry, copy;
};

// Files stored by one operation (a reading's images, a restore's files). They are removed when
// the list is destroyed, unless the operation handed them out with Release() first.
class StoredFiles {
 public:
  explicit StoredFiles(std::string storageRoot) : root_(std::move(storageRoot)) {}
  StoredFiles(const StoredFiles&) = delete;
  StoredFiles& operator=(const StoredFiles&) = delete;
  ~StoredFiles();
  void Add(std::string storagePath) { paths_.push_back(std::move(storagePath)); }
  const std::vector<std::string>& Paths() const { return paths_; }
  std::vector<std::string> Release();

 private:
  std::string root_;
  std::vector<std::string> paths_;
};

// Removes stored files (storage paths below `storageRoot`) without following links, and their
// folders once empty; files that are already gone are no error.
void RemoveStoredFiles(const std::string& storageRoot, const std::vector<std::string>& storagePaths);

// An uploaded document archive. Opening logs every entry at INFO as `scanTag` + "scanned file
// name: " + name, with a logging context of its own.
class DocumentArchive {
 public:
  DocumentArchive(const std::string& path, std::string_view scanTag);

  const std::vector<ArchiveReader::Entry>& Entries() const { return reader_.entries(); }
  // Regular file entries only: folders and links are never read or stored.
  static bool IsFile(const ArchiveReader::Entry& e) { return !e.is_dir && !e.is_symlink; }

  // The entry's bytes, whole (within the caps). Throws domain::Failure.
  std::string Read(const ArchiveReader::Entry& entry) { return reader_.Read(entry); }

  // Stores the entry as "<mediaDir>/<ULID><ext in lower case>" below the storage root and records it in
  // `images`; returns the storage path. A failed step is logged at ERROR with its tag and thrown.
  std::string StoreImage(const ArchiveReader::Entry& entry, std::string_view ext, const std::string& storageRoot,
                         const std::string& mediaDir, StoredFiles& images, const ImageStepTags& tags);

 private:
  ArchiveReader reader_;
};

}  // namespace cbt::helper
