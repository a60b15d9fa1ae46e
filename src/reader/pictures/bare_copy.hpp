#pragma once
// A picture stored as it was sent, without what tells where, when and with what it was made: the
// bare copy of a JPEG, PNG, TIFF or WebP file. Its pixels are never decoded nor encoded again:
// the file's own parts are kept byte for byte where they show the picture (a JPEG's tables,
// frames and scans; a PNG's header, palette and image data; a TIFF's strips or tiles; a WebP's
// bitstreams) together with its colour profile, and every other part goes (EXIF with its GPS
// position, serial numbers and maker notes, XMP, IPTC and Photoshop blocks, comments, thumbnails
// and preview pictures, PNG text, time and eXIf chunks, data after the picture's end). The
// orientation stays as it was shown: a minimal EXIF holding the orientation alone (a TIFF keeps
// its own orientation tag).
//
// Two halves: the plan is made in a parse worker from the sent bytes (reader/pictures/picture_jobs.hpp);
// the server builds the file from the plan and checks the result with CheckBarePicture, its own
// strict reading of what a bare picture may hold, before it stores it: a worker can never make the
// server store metadata.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errors.hpp"

namespace cbt::reader::pictures {

enum class PictureFormat { None, Jpeg, Png, Tiff, Webp, Heif, Avif, Gif };

// The format by the file's first bytes (12 are enough), None for anything else.
PictureFormat SniffPictureFormat(std::string_view head);
// "JPEG", "PNG", "TIFF", "WebP", "HEIF", "AVIF", "GIF"; "" for None.
const char* PictureFormatName(PictureFormat format);

// A picture whose parts cannot be told apart (its structure is broken where a part begins), so
// that what it carries cannot be taken out: refused, never stored as it came.
inline const domain::DomainError ErrPictureStructure{"ErrPictureStructure", "image: the picture's parts cannot be read"};
// What the server found in a bare copy a worker planned: the copy is not stored.
inline const domain::DomainError ErrPictureMetadataLeft{"ErrPictureMetadataLeft",
                                                        "image: the picture still holds metadata"};

// One piece of the bare copy: a range of the sent file, or bytes of the copy's own (a header
// rewritten, a minimal EXIF).
struct BarePiece {
  bool copy = true;
  std::uint64_t offset = 0, length = 0;  // copy
  std::string bytes;                      // otherwise
};
struct BarePlan {
  PictureFormat format = PictureFormat::None;
  int orientation = 1;  // what the copy shows it as (EXIF orientation 1 to 8)
  std::vector<BarePiece> pieces;
};

// The plan of the bare copy of `bytes`; format None (no pieces) for bytes of no format above.
// Throws ErrPictureStructure (its text saying what could not be read) for a file of one of them
// whose parts cannot be told apart, and a BigTIFF or an old-JPEG TIFF, which are not read.
BarePlan PlanBareCopy(std::string_view bytes);

// The bytes of the copy a plan makes from `sent`. Throws ErrPictureMetadataLeft for a plan that
// reaches outside `sent` or makes more than `sent` and a little more.
std::string BuildBareCopy(const BarePlan& plan, std::string_view sent);

// The server's check of a picture it is about to store (a bare copy, a crop or PNG a worker
// encoded): read strictly by its format, it holds only the parts that show a picture, its colour
// profile, and at most a minimal EXIF orientation (JPEG, PNG, WebP; a JPEG's JFIF header without a
// thumbnail). Linear in the bytes. Throws ErrPictureMetadataLeft naming what it found.
void CheckBarePicture(std::string_view bytes, PictureFormat format);

// A PNG chunk: its data's length, its type, the data and the CRC of type and data.
std::string PngChunk(std::string_view type, std::string_view data);

// The orientation a minimal EXIF holds (a TIFF structure, big-endian, of one entry): what the
// copies carry and what the check accepts, byte for byte.
std::string MinimalExif(int orientation);

}  // namespace cbt::reader::pictures
