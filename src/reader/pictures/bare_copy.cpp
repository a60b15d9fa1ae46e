#include "reader/pictures/bare_copy.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "reader/pictures/bare_formats.hpp"
#include "reader/pictures/byte_fields.hpp"
#include "util/picture_kind.hpp"

namespace cbt::reader::pictures {
namespace {

using namespace bytes;

void put_be16(std::string& s, std::uint32_t v) {
  s += static_cast<char>((v >> 8) & 0xFF);
  s += static_cast<char>(v & 0xFF);
}
void put_be32(std::string& s, std::uint32_t v) {
  put_be16(s, v >> 16);
  put_be16(s, v & 0xFFFF);
}
void put_le32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool starts(std::string_view b, std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; }

[[noreturn]] void unreadable(const std::string& what) { FailBareFormat(false, what); }
[[noreturn]] void left(const std::string& what) { FailBareFormat(true, what); }

// A TIFF structure that cannot be read: for the plan, a picture whose parts cannot be told apart;
// for the check, a copy that is not stored.
[[noreturn]] void fail(bool strict, const std::string& what) {
  if (strict) left(what);
  unreadable(what);
}

BarePiece copy_of(std::size_t offset, std::size_t length) { return {true, offset, length, {}}; }
BarePiece bytes_of(std::string bytes) { return {false, 0, 0, std::move(bytes)}; }

// ---- TIFF structures (a TIFF file, and the EXIF of the other formats) -------------------------

struct TiffOrder {
  bool little = false;
  std::uint32_t u16(std::string_view b, std::size_t i) const { return little ? le16(b, i) : be16(b, i); }
  std::uint32_t u32(std::string_view b, std::size_t i) const { return little ? le32(b, i) : be32(b, i); }
};

// The byte order of a TIFF header with the magic `magic` (42, or 43 for a BigTIFF); false when
// `t` starts with none.
bool tiff_header(std::string_view t, TiffOrder& order, std::uint32_t magic = 42) {
  if (t.size() < 8) return false;
  if (starts(t, "II")) order.little = true;
  else if (starts(t, "MM")) order.little = false;
  else return false;
  return order.u16(t, 2) == magic;
}

// The orientation an EXIF block gives as a browser reads it: tag 0x0112 of its first directory, a
// single SHORT from 1 to 8; 1 for anything else (a block that is broken, cut short or holds none).
int exif_orientation(std::string_view t) {
  if (starts(t, std::string_view("Exif\0\0", 6))) t.remove_prefix(6);
  TiffOrder o;
  if (!tiff_header(t, o)) return 1;
  const std::uint64_t ifd = o.u32(t, 4);
  if (ifd + 2 > t.size()) return 1;
  const std::uint32_t n = o.u16(t, ifd);
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint64_t e = ifd + 2 + 12ULL * k;
    if (e + 12 > t.size()) break;
    if (o.u16(t, e) != 0x0112) continue;
    if (o.u16(t, e + 2) != 3 || o.u32(t, e + 4) != 1) return 1;
    const std::uint32_t v = o.u16(t, e + 8);
    return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
  }
  return 1;
}

// The EXIF a check accepts: nothing but the minimal one, of a turn or a mirror.
bool minimal_exif(std::string_view t) {
  for (int o = 2; o <= 8; ++o)
    if (t == MinimalExif(o)) return true;
  return false;
}

// ---- JPEG ---------------------------------------------------------------------------------------

bool is_rst(std::uint8_t m) { return m >= 0xD0 && m <= 0xD7; }

// The parts of a JPEG after its start marker, one by one: a marker standing alone, a segment with
// its length, a start of scan with the entropy-coded data after it (up to the next marker that is
// neither a stuffed 0x00 nor a restart), bytes between parts that belong to none (skipped by a
// decoder too), and a header cut short by the file's end.
struct JpegPart {
  enum Kind { Alone, Segment, Scan, Stray, Cut } kind = Stray;
  std::uint8_t marker = 0;
  std::size_t begin = 0, end = 0;          // the part's bytes
  std::size_t data = 0, data_end = 0;      // a segment's payload (after its length)
};

class JpegParts {
 public:
  explicit JpegParts(std::string_view b) : b_(b) {}
  bool next(JpegPart& p) {
    const std::size_t n = b_.size();
    if (i_ >= n) return false;
    p = JpegPart{};
    if (u8(b_, i_) != 0xFF) {
      // Bytes that start no part, up to the next marker.
      const std::size_t at = marker_from(i_);
      p.kind = JpegPart::Stray;
      p.begin = i_;
      p.end = at;
      i_ = at;
      return true;
    }
    std::size_t k = i_ + 1;
    while (k < n && u8(b_, k) == 0xFF) ++k;  // fill bytes
    if (k >= n) {
      p.kind = JpegPart::Stray;
      p.begin = i_;
      p.end = n;
      i_ = n;
      return true;
    }
    const std::uint8_t m = u8(b_, k);
    p.marker = m;
    p.begin = k - 1;
    if (m == 0x00) {  // a stuffed byte where no scan is
      p.kind = JpegPart::Stray;
      p.begin = i_;
      p.end = i_ = k + 1;
      return true;
    }
    if (m == 0xD8 || m == 0xD9 || m == 0x01 || is_rst(m)) {
      p.kind = JpegPart::Alone;
      p.end = i_ = k + 1;
      return true;
    }
    if (k + 2 >= n) return cut(p);
    const std::size_t len = be16(b_, k + 1);
    if (len < 2 || k + 1 + len > n) return cut(p);
    p.data = k + 3;
    p.data_end = p.end = k + 1 + len;
    if (m != 0xDA) {
      p.kind = JpegPart::Segment;
      i_ = p.end;
      return true;
    }
    // The scan's data runs to the next marker (the file's end for a file cut short).
    p.kind = JpegPart::Scan;
    std::size_t j = p.end;
    for (;;) {
      const void* f = j < n ? std::memchr(b_.data() + j, 0xFF, n - j) : nullptr;
      if (!f) {
        j = n;
        break;
      }
      j = static_cast<std::size_t>(static_cast<const char*>(f) - b_.data());
      std::size_t q = j + 1;
      while (q < n && u8(b_, q) == 0xFF) ++q;
      if (q >= n) {
        j = n;
        break;
      }
      const std::uint8_t mm = u8(b_, q);
      if (mm == 0x00 || is_rst(mm)) {
        j = q + 1;
        continue;
      }
      break;
    }
    p.end = i_ = j;
    return true;
  }

 private:
  // The next marker at or after `from` (0xFF, fill bytes, then neither 0x00 nor 0xFF), or the end.
  std::size_t marker_from(std::size_t from) const {
    const std::size_t n = b_.size();
    for (std::size_t j = from; j < n;) {
      const void* f = std::memchr(b_.data() + j, 0xFF, n - j);
      if (!f) return n;
      j = static_cast<std::size_t>(static_cast<const char*>(f) - b_.data());
      std::size_t q = j + 1;
      while (q < n && u8(b_, q) == 0xFF) ++q;
      if (q < n && u8(b_, q) != 0x00) return j;
      j = q + 1;
    }
    return n;
  }
  bool cut(JpegPart& p) {
    p.kind = JpegPart::Cut;
    p.end = i_ = b_.size();
    return true;
  }

  std::string_view b_;
  std::size_t i_ = 2;
};

// Adobe's APP14: "Adobe", its version, two flag words and the colour transform.
constexpr std::size_t kAdobeBytes = 12;

bool jpeg_picture_marker(std::uint8_t m) {
  // frames, tables, restart interval, lines, hierarchical steps: what a decoder reads
  return (m >= 0xC0 && m <= 0xCF && m != 0xC8) || m == 0xDB || m == 0xDC || m == 0xDD || m == 0xDE || m == 0xDF;
}

std::string jpeg_app1_exif(int orientation) {
  const std::string exif = MinimalExif(orientation);
  std::string seg("\xFF\xE1", 2);
  put_be16(seg, static_cast<std::uint32_t>(2 + 6 + exif.size()));
  seg.append("Exif\0\0", 6);
  seg += exif;
  return seg;
}

BarePlan plan_jpeg(std::string_view b) {
  BarePlan plan;
  plan.format = PictureFormat::Jpeg;
  plan.pieces.push_back(copy_of(0, 2));
  std::size_t exif_at = 1;  // the piece before which the orientation goes: after SOI, or after a leading JFIF
  bool exif_seen = false, frame = false, scan = false;
  JpegParts parts(b);
  JpegPart p;
  while (parts.next(p)) {
    if (p.kind == JpegPart::Stray) continue;  // a decoder skips them too
    if (p.kind == JpegPart::Cut) {
      if (scan) break;  // cut inside a header after the picture's data: what was read stays
      unreadable("the JPEG ends inside a header, before its picture data");
    }
    const std::string_view data = b.substr(p.data, p.data_end - p.data);
    if (p.kind == JpegPart::Alone) {
      if (p.marker == 0xD9) {
        plan.pieces.push_back(copy_of(p.begin, p.end - p.begin));
        break;  // what follows the picture's end (previews, a maker's trailer) goes
      }
      if (is_rst(p.marker)) plan.pieces.push_back(copy_of(p.begin, p.end - p.begin));
      continue;
    }
    if (p.kind == JpegPart::Scan) {
      scan = true;
      plan.pieces.push_back(copy_of(p.begin, p.end - p.begin));
      continue;
    }
    const std::uint8_t m = p.marker;
    if (jpeg_picture_marker(m)) {
      if (m != 0xC4 && m != 0xCC && m >= 0xC0 && m <= 0xCF) frame = true;
      plan.pieces.push_back(copy_of(p.begin, p.end - p.begin));
    } else if (m == 0xE0) {
      // JFIF's header without its thumbnail; JFXX (a thumbnail alone) and other APP0 go
      if (starts(data, std::string_view("JFIF\0", 5)) && data.size() >= 12) {
        std::string seg("\xFF\xE0\x00\x10", 4);
        seg.append(data.substr(0, 12));
        seg.append("\0\0", 2);
        plan.pieces.push_back(bytes_of(std::move(seg)));
        if (plan.pieces.size() == 2) exif_at = 2;
      }
    } else if (m == 0xE1) {
      if (!exif_seen && starts(data, std::string_view("Exif\0\0", 6))) {
        exif_seen = true;
        plan.orientation = exif_orientation(data);
      }
    } else if (m == 0xE2 && starts(data, std::string_view("ICC_PROFILE\0", 12))) {
      plan.pieces.push_back(copy_of(p.begin, p.end - p.begin));  // the colour profile
    } else if (m == 0xEE && starts(data, "Adobe") && data.size() >= kAdobeBytes) {
      // Adobe's colour transform: its 12 bytes as a decoder reads them, nothing after them
      std::string seg("\xFF\xEE", 2);
      put_be16(seg, 2 + kAdobeBytes);
      seg.append(data.substr(0, kAdobeBytes));
      plan.pieces.push_back(bytes_of(std::move(seg)));
    }
    // every other segment (EXIF, XMP, IPTC, maker blocks, multi-picture indexes, comments) goes
  }
  if (!frame || !scan) unreadable("the JPEG holds no picture data");
  if (plan.orientation != 1)
    plan.pieces.insert(plan.pieces.begin() + static_cast<std::ptrdiff_t>(exif_at), bytes_of(jpeg_app1_exif(plan.orientation)));
  return plan;
}

void check_jpeg(std::string_view b) {
  if (b.size() < 4 || u8(b, 0) != 0xFF || u8(b, 1) != 0xD8) left("not a JPEG");
  JpegParts parts(b);
  JpegPart p;
  bool exif = false, ended = false;
  while (parts.next(p)) {
    if (ended) left("data after the JPEG's end");
    if (p.kind == JpegPart::Stray || p.kind == JpegPart::Cut) left("bytes outside the JPEG's parts");
    if (p.kind == JpegPart::Scan) continue;
    if (p.kind == JpegPart::Alone) {
      if (p.marker == 0xD9) ended = true;
      else if (!is_rst(p.marker)) left("a JPEG marker that shows no picture");
      continue;
    }
    const std::string_view data = b.substr(p.data, p.data_end - p.data);
    const std::uint8_t m = p.marker;
    if (jpeg_picture_marker(m)) continue;
    if (m == 0xE0 && data.size() == 14 && starts(data, std::string_view("JFIF\0", 5)) && u8(data, 12) == 0 &&
        u8(data, 13) == 0)
      continue;
    if (m == 0xE1 && !exif && starts(data, std::string_view("Exif\0\0", 6)) && minimal_exif(data.substr(6))) {
      exif = true;
      continue;
    }
    if (m == 0xE2 && starts(data, std::string_view("ICC_PROFILE\0", 12))) continue;
    if (m == 0xEE && starts(data, "Adobe") && data.size() == kAdobeBytes) continue;
    char name[8];
    std::snprintf(name, sizeof name, "0x%02X", m);
    left(std::string("a JPEG segment ") + name);
  }
}

// ---- PNG ----------------------------------------------------------------------------------------

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

bool png_type(std::string_view t) {
  return t.size() == 4 && std::all_of(t.begin(), t.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

// The chunks that show the picture: its header, palette and data, transparency, colour (profile,
// gamma, primaries, HDR), animation, and the pixels' physical size.
bool png_picture_chunk(std::string_view t) {
  static constexpr std::string_view kKept[] = {"IHDR", "PLTE", "IDAT", "IEND", "tRNS", "gAMA", "cHRM", "sRGB",
                                               "iCCP", "sBIT", "cICP", "mDCv", "cLLi", "acTL", "fcTL", "fdAT",
                                               "pHYs"};
  return std::find(std::begin(kKept), std::end(kKept), t) != std::end(kKept);
}

BarePlan plan_png(std::string_view b) {
  BarePlan plan;
  plan.format = PictureFormat::Png;
  plan.pieces.push_back(copy_of(0, 8));
  std::size_t exif_at = 0;  // before the first image data
  bool exif_seen = false, header = false;
  const std::size_t n = b.size();
  for (std::size_t pos = 8; pos + 8 <= n;) {
    const std::uint64_t len = be32(b, pos);
    const std::string_view type = b.substr(pos + 4, 4);
    if (!png_type(type)) unreadable("a PNG part of no known kind");
    if (!header && (type != "IHDR" || len != 13)) unreadable("the PNG does not begin with its header");
    header = true;
    const std::uint64_t end = pos + 12 + len;
    if (end > n) {
      // a file cut short inside its picture data keeps what it holds
      if (type == "IDAT" || type == "fdAT") {
        if (!exif_at) exif_at = plan.pieces.size();
        plan.pieces.push_back(copy_of(pos, n - pos));
        break;
      }
      unreadable("the PNG ends inside its part " + std::string(type));
    }
    if (png_picture_chunk(type)) {
      if ((type == "IDAT" || type == "fdAT" || type == "IEND") && !exif_at) exif_at = plan.pieces.size();
      plan.pieces.push_back(copy_of(pos, static_cast<std::size_t>(end - pos)));
      if (type == "IEND") break;
    } else if (type == "eXIf") {
      if (!exif_seen) {
        exif_seen = true;
        plan.orientation = exif_orientation(b.substr(pos + 8, static_cast<std::size_t>(len)));
      }
    } else if (type[0] >= 'A' && type[0] <= 'Z') {
      unreadable("the PNG needs a part of a kind that is not known (" + std::string(type) + ")");
    }
    // text, time, background and every other ancillary part goes
    pos = static_cast<std::size_t>(end);
  }
  if (!header) unreadable("the PNG holds no header");
  if (plan.orientation != 1) {
    if (!exif_at) exif_at = plan.pieces.size();
    plan.pieces.insert(plan.pieces.begin() + static_cast<std::ptrdiff_t>(exif_at),
                       bytes_of(PngChunk("eXIf", MinimalExif(plan.orientation))));
  }
  return plan;
}

void check_png(std::string_view b) {
  if (!starts(b, kPngSignature)) left("not a PNG");
  const std::size_t n = b.size();
  bool exif = false, first = true;
  std::size_t pos = 8;
  while (pos < n) {
    if (pos + 8 > n) left("bytes after the PNG's last part");
    const std::uint64_t len = be32(b, pos);
    const std::string_view type = b.substr(pos + 4, 4);
    if (first && (type != "IHDR" || len != 13)) left("a PNG without its header first");
    first = false;
    const std::uint64_t end = pos + 12 + len;
    if (end > n) {
      if (type == "IDAT" || type == "fdAT") return;  // cut short inside its data
      left("a PNG part past the file's end");
    }
    if (type == "eXIf") {
      if (exif || !minimal_exif(b.substr(pos + 8, static_cast<std::size_t>(len)))) left("a PNG eXIf part");
      exif = true;
    } else if (!png_picture_chunk(type)) {
      left("a PNG part " + std::string(png_type(type) ? type : "of no known kind"));
    }
    pos = static_cast<std::size_t>(end);
    if (type == "IEND") {
      if (pos != n) left("data after the PNG's end");
      return;
    }
  }
  if (first) left("a PNG without parts");
}

// ---- WebP ---------------------------------------------------------------------------------------

bool webp_picture_chunk(std::string_view t) {
  return t == "VP8 " || t == "VP8L" || t == "ALPH" || t == "ANIM" || t == "ANMF" || t == "ICCP";
}

std::string webp_chunk(std::string_view fourcc, std::string_view data) {
  std::string c(fourcc);
  put_le32(c, static_cast<std::uint32_t>(data.size()));
  c.append(data);
  if (data.size() % 2) c += '\0';
  return c;
}

BarePlan plan_webp(std::string_view b) {
  BarePlan plan;
  plan.format = PictureFormat::Webp;
  const std::size_t n = b.size();
  const std::uint64_t riff_end = std::min<std::uint64_t>(n, 8ULL + le32(b, 4));
  std::vector<BarePiece> chunks;
  std::string vp8x;  // its payload, when the file has one
  bool exif_seen = false, icc = false, first = true;
  for (std::size_t pos = 12; pos + 8 <= riff_end;) {
    if (!first && vp8x.empty()) break;  // a simple file holds its picture alone
    const std::string_view fourcc = b.substr(pos, 4);
    const std::uint64_t size = le32(b, pos + 4);
    const std::uint64_t end = pos + 8 + size;
    if (end > riff_end) unreadable("the WebP ends inside its part " + std::string(fourcc));
    const std::string_view data = b.substr(pos + 8, static_cast<std::size_t>(size));
    if (first) {
      if (fourcc == "VP8X") {
        if (size < 10) unreadable("the WebP's extended header is too short");
        vp8x.assign(data.substr(0, 10));
      } else if (fourcc != "VP8 " && fourcc != "VP8L") {
        unreadable("the WebP does not begin with a picture or its header");
      }
    }
    if (webp_picture_chunk(fourcc)) {
      icc = icc || fourcc == "ICCP";
      chunks.push_back(copy_of(pos, static_cast<std::size_t>(end - pos)));
      if (size % 2) {
        if (end < riff_end) chunks.back().length += 1;  // the padding byte
        else chunks.push_back(bytes_of(std::string(1, '\0')));
      }
    } else if (fourcc == "EXIF" && !exif_seen && !vp8x.empty()) {
      exif_seen = true;
      plan.orientation = exif_orientation(data);
    }
    // XMP and every part of no known kind go
    first = false;
    pos = static_cast<std::size_t>(end + (size % 2));
  }
  if (first) unreadable("the WebP holds no picture");
  std::string head("RIFF", 4);
  head.append(4, '\0');
  head.append("WEBP", 4);
  plan.pieces.push_back(bytes_of(std::move(head)));
  if (!vp8x.empty()) {
    // the flags of what the copy holds: its profile, alpha and animation as they were, the
    // orientation's EXIF, no XMP
    std::uint8_t flags = static_cast<std::uint8_t>(u8(vp8x, 0) & (0x10 | 0x02));
    if (icc) flags |= 0x20;
    if (plan.orientation != 1) flags |= 0x08;
    vp8x[0] = static_cast<char>(flags);
    vp8x[1] = vp8x[2] = vp8x[3] = '\0';
    plan.pieces.push_back(bytes_of(webp_chunk("VP8X", vp8x)));
  }
  for (auto& c : chunks) plan.pieces.push_back(std::move(c));
  if (plan.orientation != 1) plan.pieces.push_back(bytes_of(webp_chunk("EXIF", MinimalExif(plan.orientation))));
  std::uint64_t total = 0;
  for (const auto& p : plan.pieces) total += p.copy ? p.length : p.bytes.size();
  std::string& riff = plan.pieces.front().bytes;
  std::string size;
  put_le32(size, static_cast<std::uint32_t>(total - 8));
  riff.replace(4, 4, size);
  return plan;
}

void check_webp(std::string_view b) {
  if (b.size() < 20 || !starts(b, "RIFF") || b.substr(8, 4) != "WEBP") left("not a WebP");
  if (8ULL + le32(b, 4) != b.size()) left("a WebP whose size is not its own");
  bool exif = false, vp8x = false;
  std::uint8_t flags = 0;
  for (std::size_t pos = 12; pos < b.size();) {
    if (pos + 8 > b.size()) left("bytes after the WebP's last part");
    const std::string_view fourcc = b.substr(pos, 4);
    const std::uint64_t size = le32(b, pos + 4);
    const std::uint64_t end = pos + 8 + size + (size % 2);
    if (end > b.size()) left("a WebP part past the file's end");
    if (pos == 12 && fourcc == "VP8X" && size >= 10) {
      vp8x = true;
      flags = u8(b, pos + 8);
    } else if (fourcc == "EXIF") {
      if (!vp8x || exif || !minimal_exif(b.substr(pos + 8, static_cast<std::size_t>(size)))) left("a WebP EXIF part");
      exif = true;
    } else if (!webp_picture_chunk(fourcc)) {
      left("a WebP part " + std::string(fourcc));
    }
    pos = static_cast<std::size_t>(end);
  }
  if ((flags & 0x04) || (((flags & 0x08) != 0) != exif)) left("a WebP header naming metadata");
}

// ---- TIFF ---------------------------------------------------------------------------------------

// The tags that show a picture (its size, samples, compression, strips or tiles, colours and
// profile, orientation, resolution); every other one goes (make, model, software, dates, artist,
// copyright, descriptions, EXIF and GPS directories, XMP, IPTC, Photoshop blocks, sub-pictures).
bool tiff_picture_tag(std::uint32_t tag) {
  static const std::set<std::uint32_t> kKept = {254, 255, 256, 257, 258, 259, 262, 263, 264, 265, 266, 273, 274,
                                                277, 278, 279, 280, 281, 282, 283, 284, 290, 291, 292, 293, 296,
                                                301, 317, 318, 319, 320, 321, 322, 323, 324, 325, 332, 334, 336,
                                                338, 339, 340, 341, 347, 529, 530, 531, 532, 34675};
  return kKept.count(tag) != 0;
}

std::uint64_t tiff_type_size(std::uint32_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

constexpr std::size_t kMostTiffPages = 1024;

struct TiffEntry {
  std::uint32_t tag = 0, type = 0;
  std::uint64_t count = 0;
  std::size_t value = 0;  // where the value's bytes are in the file (inline: inside the entry)
  std::uint64_t bytes = 0;
};

// One directory's entries, each value checked to lie in the file.
std::vector<TiffEntry> tiff_entries(std::string_view b, const TiffOrder& o, std::uint64_t ifd, bool strict) {
  if (ifd + 2 > b.size()) fail(strict, "a TIFF directory past the file's end");
  const std::uint32_t n = o.u16(b, ifd);
  if (ifd + 2 + 12ULL * n + 4 > b.size()) fail(strict, "a TIFF directory past the file's end");
  std::vector<TiffEntry> out;
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::size_t e = static_cast<std::size_t>(ifd + 2 + 12ULL * k);
    TiffEntry t;
    t.tag = o.u16(b, e);
    t.type = o.u16(b, e + 2);
    t.count = o.u32(b, e + 4);
    const std::uint64_t size = tiff_type_size(t.type);
    if (size == 0) {
      if (strict) left("a TIFF tag of no known type");
      continue;
    }
    t.bytes = size * t.count;
    if (t.bytes <= 4) {
      t.value = e + 8;
    } else {
      const std::uint64_t at = o.u32(b, e + 8);
      if (at + t.bytes > b.size()) {
        if (strict) left("a TIFF value past the file's end");
        if (tiff_picture_tag(t.tag)) unreadable("a TIFF value past the file's end");
        continue;
      }
      t.value = static_cast<std::size_t>(at);
    }
    out.push_back(t);
  }
  return out;
}

std::vector<std::uint64_t> tiff_values(std::string_view b, const TiffOrder& o, const TiffEntry& e, bool strict = false) {
  std::vector<std::uint64_t> v;
  if (e.type != 3 && e.type != 4) fail(strict, "a TIFF's strips named by values of another type");
  v.reserve(static_cast<std::size_t>(e.count));
  for (std::uint64_t i = 0; i < e.count; ++i)
    v.push_back(e.type == 3 ? o.u16(b, e.value + 2 * i) : o.u32(b, e.value + 4 * i));
  return v;
}

// The offsets of the directories of the file's chain, a loop or a chain past the bound refused.
std::vector<std::uint64_t> tiff_chain(std::string_view b, const TiffOrder& o, bool strict) {
  std::vector<std::uint64_t> chain;
  std::set<std::uint64_t> seen;
  for (std::uint64_t ifd = o.u32(b, 4); ifd != 0;) {
    if (!seen.insert(ifd).second) {
      if (strict) left("a TIFF whose directories loop");
      break;  // a loop: the pages up to it
    }
    if (chain.size() >= kMostTiffPages) fail(strict, "a TIFF of more than " + std::to_string(kMostTiffPages) + " pages");
    const bool whole = ifd + 2 <= b.size() && ifd + 2 + 12ULL * o.u16(b, ifd) + 4 <= b.size();
    if (!whole) {
      // a directory cut off by the file's end: the pages before it
      if (strict || chain.empty()) fail(strict, "a TIFF directory past the file's end");
      break;
    }
    const std::uint64_t next = ifd + 2 + 12ULL * o.u16(b, ifd);
    chain.push_back(ifd);
    ifd = o.u32(b, next);
  }
  if (chain.empty()) fail(strict, "the TIFF holds no picture");
  return chain;
}

std::string tiff_u16(const TiffOrder& o, std::uint32_t v) {
  std::string s;
  if (o.little) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
  } else {
    put_be16(s, v);
  }
  return s;
}
std::string tiff_u32(const TiffOrder& o, std::uint32_t v) {
  std::string s;
  if (o.little) put_le32(s, v);
  else put_be32(s, v);
  return s;
}

BarePlan plan_tiff(std::string_view b) {
  TiffOrder o;
  if (tiff_header(b, o, 43)) unreadable("a BigTIFF, which is not read: send the picture as JPEG, PNG or TIFF");
  if (!tiff_header(b, o)) unreadable("the TIFF's header cannot be read");
  BarePlan plan;
  plan.format = PictureFormat::Tiff;
  if (b.size() > 0xFFFFFFF0ULL) unreadable("the TIFF is too large");
  struct Page {
    std::vector<TiffEntry> kept;
    std::vector<std::uint64_t> offsets, counts;
    std::uint32_t offsets_tag = 0;
    std::vector<std::uint64_t> new_offsets;
  };
  std::vector<Page> pages;
  for (const std::uint64_t ifd : tiff_chain(b, o, false)) {
    Page page;
    std::uint64_t subfile = 0;
    bool old_jpeg = false;
    const TiffEntry* offsets = nullptr;
    const TiffEntry* counts = nullptr;
    const auto entries = tiff_entries(b, o, ifd, false);
    for (const auto& e : entries) {
      if (e.tag == 274 && e.count == 1 && e.type == 3 && pages.empty()) {
        const std::uint32_t turn = o.u16(b, e.value);
        plan.orientation = turn >= 1 && turn <= 8 ? static_cast<int>(turn) : 1;  // kept as its own tag
      }
      if (e.tag == 254 && e.count == 1 && (e.type == 3 || e.type == 4)) subfile = tiff_values(b, o, e)[0];
      if (e.tag == 259 && e.count == 1 && e.type == 3 && o.u16(b, e.value) == 6) old_jpeg = true;
      if (e.tag == 273 || e.tag == 324) offsets = &e;
      if (e.tag == 279 || e.tag == 325) counts = &e;
    }
    // a preview picture of lower resolution beside the page goes; the first page always stays
    if (!pages.empty() && (subfile & 1)) continue;
    if (old_jpeg) unreadable("a TIFF of the old JPEG kind, which is not read: send the picture as JPEG");
    if (!offsets || !counts || offsets->count != counts->count || offsets->count == 0)
      unreadable("a TIFF page without its strips");
    page.offsets_tag = offsets->tag;
    page.offsets = tiff_values(b, o, *offsets);
    page.counts = tiff_values(b, o, *counts);
    for (std::size_t i = 0; i < page.offsets.size(); ++i)
      if (page.offsets[i] + page.counts[i] > b.size()) unreadable("a TIFF strip past the file's end");
    for (const auto& e : entries)
      if (tiff_picture_tag(e.tag) && e.tag != 273 && e.tag != 324) page.kept.push_back(e);
    page.kept.push_back(*offsets);
    std::sort(page.kept.begin(), page.kept.end(), [](const TiffEntry& x, const TiffEntry& y) { return x.tag < y.tag; });
    pages.push_back(std::move(page));
  }
  // The copy: the header, every page's strips, then each page's values and directory.
  std::uint64_t pos = 8;
  std::vector<BarePiece> pieces;
  auto pad = [&] {
    if (pos % 2) {
      pieces.push_back(bytes_of(std::string(1, '\0')));
      ++pos;
    }
  };
  for (auto& page : pages) {
    for (std::size_t i = 0; i < page.offsets.size(); ++i) {
      page.new_offsets.push_back(pos);
      if (page.counts[i]) pieces.push_back(copy_of(static_cast<std::size_t>(page.offsets[i]), static_cast<std::size_t>(page.counts[i])));
      pos += page.counts[i];
      pad();
    }
  }
  std::vector<std::uint64_t> ifd_at(pages.size());
  std::vector<std::string> values(pages.size()), dirs(pages.size());
  for (std::size_t pi = 0; pi < pages.size(); ++pi) {
    auto& page = pages[pi];
    // values that do not fit their entry, then the directory
    std::string vals;
    std::vector<std::string> fields;
    const std::uint64_t values_at = pos;
    for (const auto& e : page.kept) {
      std::string entry = tiff_u16(o, e.tag);
      std::string value;
      if (e.tag == page.offsets_tag) {
        entry += tiff_u16(o, 4);
        entry += tiff_u32(o, static_cast<std::uint32_t>(page.new_offsets.size()));
        for (auto v : page.new_offsets) value += tiff_u32(o, static_cast<std::uint32_t>(v));
      } else {
        entry += tiff_u16(o, e.type);
        entry += tiff_u32(o, static_cast<std::uint32_t>(e.count));
        value.assign(b.substr(e.value, static_cast<std::size_t>(e.bytes)));
      }
      if (value.size() <= 4) {
        value.resize(4, '\0');
        entry += value;
      } else {
        entry += tiff_u32(o, static_cast<std::uint32_t>(values_at + vals.size()));
        vals += value;
        if (vals.size() % 2) vals += '\0';
      }
      fields.push_back(std::move(entry));
    }
    pos += vals.size();
    values[pi] = std::move(vals);
    ifd_at[pi] = pos;
    std::string dir = tiff_u16(o, static_cast<std::uint32_t>(fields.size()));
    for (auto& f : fields) dir += f;
    dir.append(4, '\0');  // the next directory, set below
    pos += dir.size();
    dirs[pi] = std::move(dir);
    if (pos > 0xFFFFFFF0ULL) unreadable("the TIFF is too large");
  }
  std::string head = b[0] == 'I' ? std::string("II\x2A\0", 4) : std::string("MM\0\x2A", 4);
  head += tiff_u32(o, static_cast<std::uint32_t>(ifd_at.front()));
  plan.pieces.push_back(bytes_of(std::move(head)));
  for (auto& p : pieces) plan.pieces.push_back(std::move(p));
  for (std::size_t pi = 0; pi < pages.size(); ++pi) {
    if (!values[pi].empty()) plan.pieces.push_back(bytes_of(std::move(values[pi])));
    const std::uint32_t next = pi + 1 < pages.size() ? static_cast<std::uint32_t>(ifd_at[pi + 1]) : 0;
    dirs[pi].replace(dirs[pi].size() - 4, 4, tiff_u32(o, next));
    plan.pieces.push_back(bytes_of(std::move(dirs[pi])));
  }
  return plan;
}

void check_tiff(std::string_view b) {
  TiffOrder o;
  if (!tiff_header(b, o)) left("not a TIFF");
  for (const std::uint64_t ifd : tiff_chain(b, o, true))
    for (const auto& e : tiff_entries(b, o, ifd, true)) {
      if (!tiff_picture_tag(e.tag)) left("a TIFF tag " + std::to_string(e.tag));
      if (e.tag == 273 || e.tag == 324)
        for (auto v : tiff_values(b, o, e, true))
          if (v > b.size()) left("a TIFF strip past the file's end");
    }
}

}  // namespace

PictureFormat SniffPictureFormat(std::string_view h) {
  const auto kind = util::SniffPictureKind(h);
  if (!kind) return PictureFormat::None;
  if (kind->name == "JPEG") return PictureFormat::Jpeg;
  if (kind->name == "PNG") return PictureFormat::Png;
  if (kind->name == "TIFF") return PictureFormat::Tiff;
  if (kind->name == "WebP") return PictureFormat::Webp;
  if (kind->name == "HEIC" || kind->name == "HEIF") return PictureFormat::Heif;
  if (kind->name == "AVIF") return PictureFormat::Avif;
  if (kind->name == "GIF") return PictureFormat::Gif;
  return PictureFormat::None;
}

const char* PictureFormatName(PictureFormat f) {
  switch (f) {
    case PictureFormat::Jpeg: return "JPEG";
    case PictureFormat::Png: return "PNG";
    case PictureFormat::Tiff: return "TIFF";
    case PictureFormat::Webp: return "WebP";
    case PictureFormat::Heif: return "HEIF";
    case PictureFormat::Avif: return "AVIF";
    case PictureFormat::Gif: return "GIF";
    case PictureFormat::None: break;
  }
  return "";
}

std::string PngChunk(std::string_view type, std::string_view data) {
  std::string c;
  c.reserve(12 + data.size());
  put_be32(c, static_cast<std::uint32_t>(data.size()));
  c.append(type);
  c.append(data);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(c.data() + 4), static_cast<uInt>(c.size() - 4));
  put_be32(c, static_cast<std::uint32_t>(crc));
  return c;
}

std::string MinimalExif(int orientation) {
  std::string t("MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01", 18);
  put_be16(t, static_cast<std::uint32_t>(orientation));
  t.append(6, '\0');  // the value's other half, and no next directory
  return t;
}

BarePlan PlanBareCopy(std::string_view bytes) {
  switch (SniffPictureFormat(bytes.substr(0, 32))) {
    case PictureFormat::Jpeg: return plan_jpeg(bytes);
    case PictureFormat::Png: return plan_png(bytes);
    case PictureFormat::Tiff: return plan_tiff(bytes);
    case PictureFormat::Webp: return plan_webp(bytes);
    case PictureFormat::Heif: return PlanBareHeif(bytes, PictureFormat::Heif);
    case PictureFormat::Avif: return PlanBareHeif(bytes, PictureFormat::Avif);
    case PictureFormat::Gif: return PlanBareGif(bytes);
    case PictureFormat::None: break;
  }
  return {};
}

std::string BuildBareCopy(const BarePlan& plan, std::string_view sent) {
  // Nothing but the sent bytes and a few headers of the copy's own.
  constexpr std::uint64_t kOwnBytes = 1ULL << 20;
  std::uint64_t total = 0, own = 0;
  for (const auto& p : plan.pieces) {
    if (p.copy && (p.offset > sent.size() || p.length > sent.size() - p.offset)) left("a part outside the sent file");
    total += p.copy ? p.length : p.bytes.size();
    own += p.copy ? 0 : p.bytes.size();
  }
  if (total > sent.size() + kOwnBytes || own > sent.size() / 2 + kOwnBytes) left("more bytes than the sent file holds");
  std::string out;
  out.reserve(static_cast<std::size_t>(total));
  for (const auto& p : plan.pieces) {
    if (p.copy) out.append(sent.substr(static_cast<std::size_t>(p.offset), static_cast<std::size_t>(p.length)));
    else out += p.bytes;
  }
  return out;
}

void CheckBarePicture(std::string_view bytes, PictureFormat format) {
  switch (format) {
    case PictureFormat::Jpeg: return check_jpeg(bytes);
    case PictureFormat::Png: return check_png(bytes);
    case PictureFormat::Tiff: return check_tiff(bytes);
    case PictureFormat::Webp: return check_webp(bytes);
    case PictureFormat::Heif:
    case PictureFormat::Avif: return CheckBareHeif(bytes);
    case PictureFormat::Gif: return CheckBareGif(bytes);
    case PictureFormat::None: break;
  }
  left("a file of no picture format");
}

}  // namespace cbt::reader::pictures
