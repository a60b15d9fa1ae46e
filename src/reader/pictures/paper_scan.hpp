#pragma once
// Scanned answer papers: every scanned page (JPEG, PNG, TIFF) of an uploaded zip is stored as it
// came but for its metadata (its bare copy, reader/pictures/bare_copy.hpp), under a new name below
// "paper-answers", and a small crop of its top-left corner (where the sheet shows its paper code)
// is stored below "crop-answers": the scan in gray (0.299 R + 0.587 G + 0.114 B, rounded), resized
// with Lanczos3 to a width of 1300 pixels, the 400 x 300 pixels at its top left, saved as JPEG of
// quality 95 without any metadata (named with the page's extension when the page is a JPEG, ".jpg"
// otherwise).
//
// The zip is read entry by entry in chunks and each scan is decoded from its stored file, so the
// memory used is bounded by one scan, never by the archive. Entry names never become paths.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.hpp"
#include "reader/pictures/image.hpp"

namespace cbt::reader::pictures {

inline constexpr const char* kPaperAnswerFolder = "paper-answers";
inline constexpr const char* kCropAnswerFolder = "crop-answers";
// The width a scan is resized to, and the crop of its top left.
inline constexpr int kScanWidth = 1300;
inline constexpr int kScanCropWidth = 400;
inline constexpr int kScanCropHeight = 300;

// What an upload may hold; an archive beyond any of them fails the whole upload.
struct PaperScanLimits {
  std::size_t max_entries = 20000;             // entries of the archive, folders included
  std::uint64_t max_scan_bytes = 64u << 20;    // one scan, as decompressed
  std::uint64_t max_total_bytes = 8ull << 30;  // all scans, as decompressed
  std::uint64_t max_pixels = 100'000'000;      // width x height of one scan, read from its header
};

struct StoredScan {
  std::string scan_path;  // storage-relative: "paper-answers/<uuid>.jpg"
  std::string crop_path;  // storage-relative: "crop-answers/<uuid>.jpg"; empty when no crop was made
};

// The scans of the zip at `zipPath`, in archive order. The entries that count are pages: a name
// ending in ".jpg", ".jpeg", ".png", ".tif" or ".tiff" in any letter case, outside "__MACOSX"; a
// page of a format that is not read (HEIC, WebP, AVIF, GIF, BMP, PDF) refuses the upload by its
// name, and other entries (notes, folders, links) are skipped. A scan that is too small after
// resizing (less than 400 x 300) or whose crop cannot be encoded keeps no crop. Each page is
// decoded whole (a page cut short refuses the upload), turned upright, scaled and cropped in a
// parse worker (reader/pictures/picture_jobs.hpp).
// Throws domain::Failure (logged with its tag) when the archive cannot be read, a page cannot be
// read with the loader of its name or is larger than the limits allow, or the storage cannot be
// written; a page refused by its header's bounds or its worker's limits by name (the page named
// in the text), pool::Busy when the workers' share for pictures is full. A refused upload
// removes every scan and crop it wrote.
std::vector<StoredScan> StorePaperScans(const Context& ctx, const std::string& zipPath, const std::string& storageRoot,
                                        const PaperScanLimits& limits = {});

struct ScanCrop {
  enum class Outcome { Made, TooSmall, NotEncoded } outcome = Outcome::Made;
  std::string jpeg;   // Made: the crop's JPEG bytes
  int width = 0;      // the resized picture's size
  int height = 0;
  std::string error;  // NotEncoded: the encoder's text
};
// The loader of a page, by its name's extension in any letter case; nullopt for a name of another kind.
std::optional<pictures::ImageType> ScanType(std::string_view name);

// The crop of one page file, read with the loader of its name (ScanType), turned upright and in
// sRGB (reader/pictures/image_vips.hpp), every row decoded.
// Throws domain::Failure when the file is not a picture of its name's type, has more pixels than `maxPixels`
// (checked from its header, before any pixel is decoded), or its pixels cannot be decoded; the
// named refusals of reader/pictures/image.hpp past the other bounds of its header. Runs the codec on the
// calling thread: the server calls it in a worker.
ScanCrop CropScan(const std::string& file, std::uint64_t maxPixels);

}  // namespace cbt::reader::pictures
