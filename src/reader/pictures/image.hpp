#pragma once
// Images: decoding pictures sent as data URLs into PNG (libvips), and finding and checking the
// image references of stored HTML.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errors.hpp"

namespace cbt::reader::pictures {

// ---- data-URL images -----------------------------------------------------------------------------

// Largest picture (width × height) that is decoded; larger ones fail before their pixels are read.
inline constexpr std::uint64_t kDefaultMaxImagePixels = 100'000'000;

// The threads one picture is decoded and encoded with: the cores the machine has for each place
// of the parse workers (a picture reads on one place), 1 to 4, set by the server at start-up (1
// until then), and carried to the worker with each picture job.
int PictureThreads();
void SetPictureThreads(int threads);

// What a picture may cost, read from its header before any pixel is decoded. Progressive JPEGs
// and interlaced PNGs are decoded whole (every pixel in memory at once), so their whole-picture
// bytes are bounded apart; each scan of a progressive JPEG walks every block of the picture again,
// so their number is bounded too (a camera's or an editor's has about ten). A picture that must be
// turned upside down or a quarter turn is read whole too (its rows are wanted out of order), and
// so is a TIFF (a strip may hold every row): both count against the whole-picture bytes.
struct PictureBounds {
  std::uint64_t max_pixels = kDefaultMaxImagePixels;
  // width x height x bands: every sample is decoded, converted and encoded once, so this bounds
  // the work of a picture read row by row (a CMYK picture's colour transform the most).
  std::uint64_t max_samples = 300'000'000;
  std::uint64_t max_whole_bytes = 128ULL << 20;  // width x height x bands x bytes a band
  std::uint64_t max_scans = 100;
  // The cores the picture's decoding and encoding may use (each thread's CPU counts against the
  // job's allowance).
  int threads = PictureThreads();
};

// The refusals of a picture, by name. The header's bounds:
inline const domain::DomainError ErrPictureTooLarge{"ErrPictureTooLarge", "image: picture too large"};
inline const domain::DomainError ErrPictureTooLargeWhole{"ErrPictureTooLargeWhole",
                                                         "image: picture too large to decode whole"};
inline const domain::DomainError ErrPictureTooManyScans{"ErrPictureTooManyScans", "image: picture has too many scans"};
// and the limits of the worker that decodes it (reader/pictures/picture_jobs.hpp):
inline const domain::DomainError ErrPictureTooSlow{"ErrPictureTooSlow", "image: picture takes too much work to decode"};
inline const domain::DomainError ErrPictureTooMuchMemory{"ErrPictureTooMuchMemory",
                                                         "image: picture needs too much memory to decode"};
inline const domain::DomainError ErrPictureOutOfTime{"ErrPictureOutOfTime",
                                                     "image: picture could not be decoded within the time of the request"};
inline const domain::DomainError ErrPictureUnreadable{"ErrPictureUnreadable", "image: picture could not be decoded"};
// A TIFF of several pages: which one was meant cannot be told.
inline const domain::DomainError ErrPictureManyPages{"ErrPictureManyPages", "image: picture has several pages"};

// What the header of a PNG or JPEG says about its decoding, read from the bytes alone (no
// decoder runs): `whole` for an interlaced PNG or a progressive JPEG, and the start-of-scan
// markers of a JPEG, counted segment by segment (entropy-coded data skipped, so a marker-like
// pair inside it is never counted). `known` is false when no header was found.
struct PictureHeader {
  bool known = false;
  bool whole = false;
  std::uint64_t scans = 0;
  bool adobe = false;  // a JPEG with Adobe's APP14 segment, whose CMYK samples are stored inverted
};
PictureHeader ReadPictureHeader(std::string_view bytes);

// Refuses by name a picture past `bounds`: width x height, width x height x bands, and for one decoded whole
// width x height x bands x bytes a band; a JPEG with more scans than allowed.
void CheckPictureBounds(const PictureHeader& header, std::uint64_t width, std::uint64_t height, std::uint64_t bands,
                        std::uint64_t bytes_per_band, const PictureBounds& bounds);

inline constexpr std::string_view kErrNoBase64 = "invalid image, base64 invalid cannot read the stream";
inline constexpr std::string_view kErrImageType = "invalid image, extension not support";

// The loaders a picture may be read with: the declared type picks one, and a picture of another
// kind fails in it. TIFF is read for scanned papers only (a data URL is PNG or JPEG).
enum class ImageType { Png, Jpeg, Tiff };

// A data URL checked and its payload decoded from base64, its pixels not yet read.
struct DataURLPicture {
  ImageType type = ImageType::Png;
  std::string extension;  // "png" or "jpeg", from the declared media type
  std::string bytes;      // the sent picture
};
// The steps of a data URL "data:<type>;base64,<payload>", in this order:
// 1. without ";base64," anywhere: domain::Failure kErrNoBase64;
// 2. the text after the first "," must be standard base64 with padding, else the decoder's failure;
// 3. the media type (from the sixth character to the first ",", one trailing ";base64" removed)
//    must be exactly "image/png" or "image/jpeg", else kErrImageType;
// 4. a payload whose bytes show a picture of another kind than the declared one (a HEIC photo
//    declared as image/jpeg) is refused with kErrImageType too. Both refusals name the picture's
//    format after the text, when its bytes show one ("invalid image, extension not support: a
//    HEIC picture, declared as image/heic; send the picture as JPEG or PNG").
// Read in a parse worker with the payload's pixels (ImageToPNG) after them: a request thread
// neither decodes a photo's base64 nor holds the decoded bytes.
DataURLPicture ReadDataURL(std::string_view data);

// Decodes `bytes` with the loader of `type` only (a mislabelled payload fails) and encodes the
// picture as PNG whatever the type, as a browser shows the sent file and without its metadata:
// turned upright by its EXIF orientation and converted to sRGB from its embedded colour profile
// (a CMYK JPEG without one as a browser converts it, a CMYK TIFF from a standard CMYK profile)
// before the metadata goes. A JPEG damaged inside its data (corrupt segments that a decoder
// passes over with a warning) is read as a browser reads it; one cut short is refused.
// Decoding failures are domain::Failure with libvips' text, a picture past its header's bounds
// the named refusal. Runs the codec on the calling thread: a reader of the parse workers, never a
// request thread.
// With `out` (a descriptor the caller owns, left open) the PNG is written into it as it is encoded
// and nothing is returned: a worker writes a large picture without holding it.
std::string ImageToPNG(std::string_view bytes, ImageType type, std::uint64_t max_pixels = kDefaultMaxImagePixels);
std::string ImageToPNG(std::string_view bytes, ImageType type, const PictureBounds& bounds, int out = -1);

// libvips' error text of the call that just failed (the process-wide buffer, taken and cleared
// under a lock, trailing white space cut), or `fallback` when it holds none.
std::string TakeVipsError(std::string_view fallback);

// Starts libvips once per process (no operation cache, one worker thread per image); called by
// the functions above, callable at start-up.
void InitImages();

// ---- image references in HTML ----------------------------------------------------------------------

// The values of every "src" and "data-src" attribute of every <img>, depth-first in document
// order, each image's attributes in source order (HTML5 parsing: names lower-cased, character
// references decoded). Never fails: unparsable input gives an empty list. gumbo builds the tree,
// and it can abort on short texts: call it only in a parse worker (reader/html/text_judge.hpp).
std::vector<std::string> ExtractImgSrc(std::string_view html);

// Maps an image source to a path below `base`: an absolute URL keeps only its path (the text from
// the first "/" after the last "://", or "/"), one leading "/" is removed, the rest is joined to
// `base` and cleaned lexically. Throws domain::Failure "path traversal attempt detected: <path>"
// when the cleaned path is neither the cleaned base nor below it. Percent-escapes stay as they are.
std::string GetFilesystemPathFromSrc(std::string_view src, std::string_view base);

// Whether the source's file (or folder) exists below `base`, following links. A missing file is
// false without error; a refused path or another file-system failure is false with `error` set.
bool CheckImageExists(std::string_view src, std::string_view base, std::string* error = nullptr);

}  // namespace cbt::reader::pictures
