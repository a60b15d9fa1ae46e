#pragma once
// The participants' photo archive: each JPEG or PNG photo is read in a parse worker as a
// participant's own photo is (turned upright, converted to sRGB, its metadata gone: the GPS
// position and the device of the phone that took it are never served) and stored as PNG below
// the storage folder's "qorv-output-photo", on the entry's cleaned path (a ".jpg" name holding
// the PNG, as an uploaded photo's ".jpeg" does), keyed by its file name without its extension
// (the participant's exam number). Every other entry but folders and the archiver's own files
// ("__MACOSX/…", ".DS_Store", "Thumbs.db") is named with the reason it was not stored: a
// picture of another format (HEIC, WebP, GIF…), one that cannot be read, one past a bound, a
// file of another kind. An entry whose path would lead outside the folder ends the extraction.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dto/skipped_dto.hpp"
#include "util/context.hpp"

namespace cbt::service {

inline constexpr const char* kPhotoOutputFolder = "qorv-output-photo";

struct PhotoZipLimits {
  std::size_t max_entries = 50000;              // entries of the archive, folders included
  std::uint64_t max_photo_bytes = 16u << 20;    // one photo, as decompressed (a larger one is not read)
  std::uint64_t max_total_bytes = 2ull << 30;   // all photos, as decompressed
  // Kept of the request's time for the participants' rows: the photos not read before it are
  // named, so that those read are still given to their participants.
  std::chrono::milliseconds reserve{2000};
};

struct ExtractedPhoto {
  std::string key;   // "12345" for fotos/12345.jpg
  std::string path;  // storage-relative: "qorv-output-photo/fotos/12345.jpg"
};

struct PhotoZip {
  std::vector<ExtractedPhoto> photos;    // in archive order
  std::vector<dto::SkippedFile> not_read;  // in archive order
  // The storage paths of the photos stored where no file was before: the caller removes them
  // when it cannot give them to their participants (a photo that replaced an earlier one stays).
  std::vector<std::string> fresh;
};

// The photos are read one after another (one sender's pictures, each on the cores a picture is
// given), within the request's deadline less the reserve. A photo the workers' room for pictures
// refuses waits for a place while the time left could still read one, and is named when it
// cannot; a photo that is not read leaves nothing on disk (nor a folder made for it).
// Throws domain::Failure: the archive reader's text for a file that is not a ZIP archive,
// "Invalid Path" for an entry leading outside the folder, the file system's text, or a text
// naming the limit that the archive passes; each failure is logged with its tag, and the photos
// this upload stored where no file was before are removed.
PhotoZip ExtractPhotoZip(const Context& ctx, const std::string& zipPath, const std::string& storageRoot,
                         const PhotoZipLimits& limits = {});

}  // namespace cbt::service
