/*
 * Tells a picture's format either from its leading bytes or from the extension of its name. The
 * two public functions work apart and neither checks the other's answer, but both return copies of
 * the same constants, and an empty optional when nothing matches. The byte test tries the fixed
 * signatures first and leaves the box with its list of brands to the last.
 */
#include "util/picture_kind.hpp"

#include <algorithm>
#include <array>

#include "util/strings.hpp"

namespace cbt::util {
namespace {

constexpr PictureKind kJpeg{"JPEG", "image/jpeg"}, kPng{"PNG", "image/png"}, kGif{"GIF", "image/gif"},
    kWebp{"WebP", "image/webp"}, kTiff{"TIFF", "image/tiff"}, kBmp{"BMP", "image/bmp"}, kIco{"ICO", "image/x-icon"},
    kHeic{"HEIC", "image/heic"}, kHeif{"HEIF", "image/heif"}, kAvif{"AVIF", "image/avif"};

bool starts(std::string_view b, std::string_view p) { return b.substr(0, p.size()) == p; }
// Unchecked, so callers test the size first. The cast matters where char is signed: a byte of 0xFF
// would otherwise compare as -1.
unsigned char at(std::string_view b, std::size_t i) { return static_cast<unsigned char>(b[i]); }

// An ISO base media file (HEIF and AVIF): a "ftyp" box first, its brands saying which.
std::optional<PictureKind> by_brands(std::string_view b) {
  if (b.size() < 16 || b.substr(4, 4) != "ftyp") return std::nullopt;
  const std::size_t box = (std::size_t(at(b, 0)) << 24) | (std::size_t(at(b, 1)) << 16) | (std::size_t(at(b, 2)) << 8) | at(b, 3);
  // A stated size under 16 still lets the major brand be read, and one past the buffer is cut to
  // the bytes present. A box of 28 gives brands at 8, 16, 20 and 24.
  const std::size_t end = std::min(b.size(), box < 16 ? std::size_t(16) : box);
  bool heif = false, heic = false, avif = false;
  for (std::size_t i = 8; i + 4 <= end; i += 4) {
    if (i == 12) continue;  // the minor version
    const std::string_view brand = b.substr(i, 4);
    if (brand == "avif" || brand == "avis") avif = true;
    if (brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis" || brand == "hevc" || brand == "hevx")
      heic = true;
    if (brand == "mif1" || brand == "msf1") heif = true;
  }
  // The major brand decides only for AVIF. Otherwise the specific brands go before the general
  // ones: major "mif1" with "heic" and "avif" listed gives HEIC.
  const std::string_view major = b.substr(8, 4);
  if (major == "avif" || major == "avis") return kAvif;
  if (heic) return kHeic;
  if (avif) return kAvif;
  if (heif) return kHeif;
  return std::nullopt;
}

}  // namespace

std::optional<PictureKind> SniffPictureKind(std::string_view b) {
  if (b.size() >= 3 && at(b, 0) == 0xFF && at(b, 1) == 0xD8 && at(b, 2) == 0xFF) return kJpeg;
  if (starts(b, std::string_view("\x89PNG\r\n\x1a\n", 8))) return kPng;
  if (starts(b, "GIF87a") || starts(b, "GIF89a")) return kGif;
  if (b.size() >= 12 && starts(b, "RIFF") && b.substr(8, 4) == "WEBP") return kWebp;
  // The explicit lengths keep the NUL bytes: without them "MM\0\x2A" would shrink to "MM" and
  // match far too much.
  if (starts(b, std::string_view("II\x2A\0", 4)) || starts(b, std::string_view("MM\0\x2A", 4)) ||
      starts(b, std::string_view("II\x2B\0", 4)) || starts(b, std::string_view("MM\0\x2B", 4)))
    return kTiff;
  // "BM", the file's size, two reserved words of zero, a header of a known size
  if (b.size() >= 18 && starts(b, "BM") && at(b, 6) == 0 && at(b, 7) == 0 && at(b, 8) == 0 && at(b, 9) == 0) {
    // Low byte first: 28 00 in hex reads as 40.
    const unsigned header = at(b, 14) | (unsigned(at(b, 15)) << 8);
    if (header == 12 || header == 40 || header == 52 || header == 56 || header == 64 || header == 108 || header == 124)
      return kBmp;
  }
  // an icon directory: reserved 0, type 1, at least one image
  if (b.size() >= 6 && at(b, 0) == 0 && at(b, 1) == 0 && at(b, 2) == 1 && at(b, 3) == 0 && (at(b, 4) || at(b, 5)))
    return kIco;
  return by_brands(b);
}

std::optional<PictureKind> PictureKindByName(std::string_view name) {
  // The directories go first, so that the dot in "a.b/photo" is not taken for an extension.
  const auto slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string ext = LowerAscii(base.substr(dot + 1));
  static constexpr std::array<std::pair<std::string_view, const PictureKind*>, 11> kByExtension{{
      {"jpg", &kJpeg}, {"jpeg", &kJpeg}, {"png", &kPng}, {"gif", &kGif}, {"webp", &kWebp}, {"tif", &kTiff},
      {"tiff", &kTiff}, {"bmp", &kBmp}, {"heic", &kHeic}, {"heif", &kHeif}, {"avif", &kAvif}}};
  for (const auto& [e, kind] : kByExtension)
    if (e == ext) return *kind;
  return std::nullopt;
}

}  // namespace cbt::util
