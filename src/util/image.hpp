#pragma once
// Images: decoding pictures sent as data URLs into PNG (libvips), and finding and checking the
// image references of stored HTML.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cbt::util {

// ---- data-URL images -----------------------------------------------------------------------------

// Largest picture (width × height) that is decoded; larger ones fail before their pixels are read.
inline constexpr std::uint64_t kDefaultMaxImagePixels = 100'000'000;

inline constexpr std::string_view kErrNoBase64 = "invalid image, base64 invalid cannot read the stream";
inline constexpr std::string_view kErrImageType = "invalid image, extension not support";

struct DataURLImage {
  std::string extension;  // "png" or "jpeg", from the declared media type
  std::string png;        // the picture re-encoded as PNG, without the sent file's metadata
};

// The steps of a data URL "data:<type>;base64,<payload>", in this order:
// 1. without ";base64," anywhere: domain::Failure kErrNoBase64;
// 2. the text after the first "," must be standard base64 with padding, else the decoder's failure;
// 3. the media type (from the sixth character to the first ",", one trailing ";base64" removed)
//    must be exactly "image/png" or "image/jpeg", else kErrImageType;
// 4. the payload is decoded by the loader of that type only (a mislabelled payload fails) and
//    written as PNG whatever the type. Decoding failures are domain::Failure with libvips' text.
// Runs the codec on the calling thread: call it from a worker, never from an I/O thread.
DataURLImage DecodeDataURLImage(std::string_view data, std::uint64_t max_pixels = kDefaultMaxImagePixels);

enum class ImageType { Png, Jpeg };
// Decodes `bytes` with the loader of `type` and encodes the picture as PNG.
std::string ImageToPNG(std::string_view bytes, ImageType type, std::uint64_t max_pixels = kDefaultMaxImagePixels);

// Starts libvips once per process (no operation cache, one worker thread per image); called by
// the functions above, callable at start-up.
void InitImages();

// ---- image references in HTML ----------------------------------------------------------------------

// The values of every "src" and "data-src" attribute of every <img>, depth-first in document
// order, each image's attributes in source order (HTML5 parsing: names lower-cased, character
// references decoded). Never fails: unparsable input gives an empty list. gumbo builds the tree,
// and it can abort on short texts: call it only in a parse worker (helper/text_judge.hpp).
std::vector<std::string> ExtractImgSrc(std::string_view html);

// Maps an image source to a path below `base`: an absolute URL keeps only its path (the text from
// the first "/" after the last "://", or "/"), one leading "/" is removed, the rest is joined to
// `base` and cleaned lexically. Throws domain::Failure "path traversal attempt detected: <path>"
// when the cleaned path is neither the cleaned base nor below it. Percent-escapes stay as they are.
std::string GetFilesystemPathFromSrc(std::string_view src, std::string_view base);

// Whether the source's file (or folder) exists below `base`, following links. A missing file is
// false without error; a refused path or another file-system failure is false with `error` set.
bool CheckImageExists(std::string_view src, std::string_view base, std::string* error = nullptr);

}  // namespace cbt::util
