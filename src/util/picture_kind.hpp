#pragma once
// What kind of picture a file's first bytes show, among the picture formats alone: the one
// reading of a file's bytes that names its picture type (the file server's type, a refused
// upload's format, an archive's entry passed over). Nothing else is ever sniffed: a text, markup
// (SVG, HTML) or a document is no kind here.
#include <optional>
#include <string_view>

namespace cbt::util {

struct PictureKind {
  std::string_view name;  // "JPEG", "PNG", "GIF", "WebP", "TIFF", "BMP", "ICO", "HEIC", "HEIF", "AVIF"
  std::string_view mime;  // "image/jpeg", ...
};

// At least the first 32 bytes of the file should be given (fewer: only the kinds they show).
std::optional<PictureKind> SniffPictureKind(std::string_view head);

// The picture kind a file name's extension names (letter case ignored), for the formats whose
// bytes are not read as pictures here (HEIC, HEIF, AVIF, WebP, GIF, BMP, TIFF) and those that are
// (JPEG, PNG); nullopt for any other name.
std::optional<PictureKind> PictureKindByName(std::string_view name);

}  // namespace cbt::util
