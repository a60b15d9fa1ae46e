#pragma once
// The storage helper over the configuration's storage folder (STORAGE_PATH) and public base URL
// (SERVER_ASSET_URL).
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "domain/storage.hpp"

namespace cbt::helper {

// `cfg` must outlive the helper (the process-wide configuration does).
std::shared_ptr<domain::StorageHelper> NewStorageHelper(const config::Config& cfg);

// The bank code as one file-name element: separators, NUL and control bytes become "_", and the
// text is cut to at most 120 bytes (at a character boundary).
std::string SafeFileElement(std::string_view code);

// Files a request stored, removed again unless it keeps them: an upload refused after its file
// was written (a deadline passed, the attempt finished meanwhile, the row write failed) leaves
// nothing behind, as the refusals before the write do. Only the files go; their folders stay, as
// other requests may be writing into them.
class UploadedFiles {
 public:
  explicit UploadedFiles(std::string storageRoot) : root_(std::move(storageRoot)) {}
  UploadedFiles(const UploadedFiles&) = delete;
  UploadedFiles& operator=(const UploadedFiles&) = delete;
  ~UploadedFiles();
  void Add(std::string storagePath) { paths_.push_back(std::move(storagePath)); }
  // Removes them now (a refusal that is answered before the guard ends).
  void Remove();
  void Keep() { paths_.clear(); }
  // Hands the files over without removing them (the caller keeps or removes them).
  std::vector<std::string> Release() {
    std::vector<std::string> out;
    out.swap(paths_);
    return out;
  }

 private:
  std::string root_;
  std::vector<std::string> paths_;
};

// Removes one stored file (a storage path) without following links; a file already gone is no
// error, nor is a path that leads outside the storage folder (nothing of ours is there).
void RemoveStoredFile(const std::string& storageRoot, std::string_view storagePath);
// Removes the folder at `folder` below the storage root when it is empty (one level; nothing else).
void RemoveEmptyFolder(const std::string& storageRoot, std::string_view folder);

}  // namespace cbt::helper
