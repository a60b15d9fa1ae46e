#pragma once
// The participants' photo archive: image entries are extracted below the storage folder's
// "qorv-output-photo", each on its cleaned path, and named by their key (the file name without
// its extension, the participant's exam number). Entries that are not images are left in the
// archive; an entry whose path would lead outside the folder ends the extraction.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/context.hpp"

namespace cbt::service {

inline constexpr const char* kPhotoOutputFolder = "qorv-output-photo";

struct PhotoZipLimits {
  std::size_t max_entries = 50000;              // entries of the archive, folders included
  std::uint64_t max_photo_bytes = 16u << 20;    // one photo, as decompressed
  std::uint64_t max_total_bytes = 2ull << 30;   // all photos, as decompressed
};

struct ExtractedPhoto {
  std::string key;   // "12345" for fotos/12345.jpg
  std::string path;  // storage-relative: "qorv-output-photo/fotos/12345.jpg"
};

// The photos in archive order. Throws domain::Failure: the archive reader's text for a file that
// is not a ZIP archive, "Invalid Path" for an entry leading outside the folder, the file system's
// text, or a text naming the limit that the archive passes. Each failure is logged with its tag.
std::vector<ExtractedPhoto> ExtractPhotoZip(const Context& ctx, const std::string& zipPath,
                                            const std::string& storageRoot, const PhotoZipLimits& limits = {});

// True when the bytes begin like a JPEG, PNG, GIF, WebP or BMP picture.
bool LooksLikeImage(std::string_view head);

}  // namespace cbt::service
