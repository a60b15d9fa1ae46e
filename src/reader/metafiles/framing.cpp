#include "reader/metafiles/framing.hpp"

#include <cstdint>
#include <string>

namespace cbt::reader::metafiles {
namespace {

// Little-endian fields of a picture, read only inside it: a field past the end is a refusal,
// never a read.
class Fields {
 public:
  Fields(std::string_view bytes, const char* type) : b_(bytes), type_(type) {}

  std::size_t size() const { return b_.size(); }
  std::uint32_t u8(std::uint64_t at) const { return static_cast<unsigned char>(b_[need(at, 1)]); }
  std::uint32_t u16(std::uint64_t at) const { return u8(at) | u8(at + 1) << 8; }
  std::uint32_t u32(std::uint64_t at) const { return u16(at) | u16(at + 2) << 16; }
  std::int32_t i32(std::uint64_t at) const { return static_cast<std::int32_t>(u32(at)); }
  std::string_view slice(std::uint64_t at, std::uint64_t n) const {
    if (at > b_.size() || n > b_.size() - at) fail("a part of it lies past its end");
    return b_.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(n));
  }

  [[noreturn]] void fail(const std::string& why) const { throw MetafileError(std::string(type_) + " picture: " + why); }

 private:
  std::size_t need(std::uint64_t at, std::uint64_t n) const {
    if (at > b_.size() || n > b_.size() - at) fail("a part of it lies past its end");
    return static_cast<std::size_t>(at);
  }
  std::string_view b_;
  const char* type_;
};

std::string hex(std::uint32_t v) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(v >> shift) & 0xF];
  return out;
}

// A device-independent bitmap as both readers take it: its header and colour table in `info`,
// its pixels in `bits` (the same block as `info` for a WMF's, where they follow the table). `width`/`height`, when not 0, are the sizes the record gives in place of
// the header's (libwmf reads a SETDIBTODEV's pixels by them). Counts its pixels against `pixels`.
void checkBitmap(const Fields& f, std::string_view info, std::string_view bits, bool coreAllowed, std::uint32_t width,
                 std::uint32_t height, std::uint64_t& pixels, const std::string& where) {
  const Fields h(info, "");
  auto amiss = [&](const char* why) { f.fail(where + " holds a bitmap " + why); };
  if (info.size() < 4) amiss("without a header");
  const std::uint32_t headerSize = h.u32(0);
  std::int64_t w = 0, ht = 0;
  std::uint32_t planes = 0, depth = 0, compression = 0, used = 0, imageSize = 0;
  std::uint64_t entry = 4, masks = 0;
  if (headerSize == 12 && coreAllowed) {
    if (info.size() < 12) amiss("whose header is cut short");
    w = h.u16(4), ht = h.u16(6), planes = h.u16(8), depth = h.u16(10);
    entry = 3;
  } else if (headerSize == 40 || headerSize == 52 || headerSize == 56 || headerSize == 64 || headerSize == 108 ||
             headerSize == 124) {
    if (info.size() < headerSize) amiss("whose header is larger than the bitmap");
    w = h.i32(4), ht = h.i32(8), planes = h.u16(12), depth = h.u16(14), compression = h.u32(16);
    imageSize = h.u32(20), used = h.u32(32);
    // BI_BITFIELDS after a plain header: three masks before the colours
    if (compression == 3 && headerSize == 40) masks = 12;
  } else {
    amiss("whose header size is no bitmap header's");
  }
  if (planes != 1) amiss("of a plane count other than one");
  const bool encoded = compression == 4 || compression == 5;  // JPEG, PNG: the bits are a file
  if (compression > 5 || (encoded && coreAllowed)) amiss("of an unknown compression");
  if (!(depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32 || (depth == 0 && encoded)))
    amiss("of an unknown colour depth");
  if ((compression == 1 && depth != 8) || (compression == 2 && depth != 4) ||
      (compression == 3 && depth != 16 && depth != 32))
    amiss("whose compression does not fit its colour depth");
  if (w <= 0 || ht == 0 || ht == INT32_MIN) amiss("without a size");
  const std::uint64_t cols = static_cast<std::uint64_t>(width ? width : w);
  const std::uint64_t rows = height ? height : static_cast<std::uint64_t>(ht < 0 ? -ht : ht);
  const std::uint64_t bw = static_cast<std::uint64_t>(w), bh = static_cast<std::uint64_t>(ht < 0 ? -ht : ht);
  const std::uint64_t most = std::max(cols * rows, bw * bh);
  if (cols > (1u << 20) || rows > (1u << 20) || most > pixels) amiss("of more pixels than a picture may draw");
  pixels -= most;
  std::uint64_t colours = used;
  if (depth <= 8 && depth > 0) {
    if (colours > (1u << depth)) amiss("of more colours than its depth holds");
    if (colours == 0) colours = 1u << depth;
  }
  const std::uint64_t table = (headerSize == 12 ? 12 : headerSize) + masks + colours * entry;
  if (table > info.size()) amiss("whose colour table lies past it");
  // a WMF's bitmap is one block: its pixels follow its colour table
  if (bits.data() == info.data()) bits.remove_prefix(static_cast<std::size_t>(table));
  if (encoded || compression == 1 || compression == 2) {
    if (bits.empty() || imageSize > bits.size()) amiss("whose pixels lie past it");
    return;
  }
  auto stride = [&](std::uint64_t c) { return (c * depth + 31) / 32 * 4; };
  if (stride(bw) * bh > bits.size() || stride(cols) * rows > bits.size()) amiss("whose pixels lie past it");
}

// ---- WMF ---------------------------------------------------------------------------------------------

// The parameter words a record of a function needs at least, for the functions libwmf plays that
// have a fixed part; 0 for the others.
std::uint32_t wmfLeastWords(std::uint32_t function) {
  switch (function) {
    case 0x0102: case 0x0103: case 0x0104: case 0x0106: case 0x0107: case 0x0108: case 0x0127: case 0x012A:
    case 0x012B: case 0x012C: case 0x012D: case 0x012E: case 0x0139: case 0x01F0: case 0x0234:
      return 1;
    case 0x0142: case 0x0149: case 0x0201: case 0x0209: case 0x020A: case 0x020B: case 0x020C: case 0x020D:
    case 0x020E: case 0x020F: case 0x0211: case 0x0213: case 0x0214: case 0x0220: case 0x0228: case 0x0231:
    case 0x0037: case 0x00F7: case 0x0436: case 0x0626:
      return 2;
    case 0x02FC: case 0x0400: case 0x0412: case 0x0415: case 0x0416: case 0x0418: case 0x0419: case 0x041B:
    case 0x041F: case 0x0429: case 0x0A32:
      return 4;
    case 0x02FA: case 0x0548: return 5;
    case 0x061C: case 0x061D: return 6;
    case 0x0817: case 0x081A: case 0x0830: case 0x0940: return 8;
    case 0x02FB: case 0x0D33: return 9;
    case 0x0B41: return 10;
    case 0x06FF: case 0x0F43: return 11;
    case 0x0324: case 0x0325: case 0x0521: case 0x0538: return 1;
    default: return 0;
  }
}

// The records that set or combine the clipping region, or draw by a region.
bool regionRecord(std::uint32_t function) {
  switch (function) {
    case 0x012A: case 0x012B: case 0x012C: case 0x0220: case 0x0228: case 0x0415: case 0x0416: case 0x0429:
    case 0x06FF:
      return true;
    default:
      return false;
  }
}

void checkWmfRecord(const Fields& f, std::uint64_t at, std::uint32_t function, std::uint64_t words,
                    std::uint64_t index, std::uint64_t& pixels) {
  const std::string where = "record " + std::to_string(index) + " (" + hex(function) + ")";
  auto P = [&](std::uint64_t i) { return f.u16(at + 6 + 2 * i); };
  auto need = [&](std::uint64_t least) {
    if (least > words) f.fail(where + " holds less than it says");
  };
  need(wmfLeastWords(function));
  auto dibAt = [&](std::uint64_t word, std::uint32_t width, std::uint32_t height) {
    const std::string_view dib = f.slice(at + 6 + 2 * word, 2 * (words - word));
    checkBitmap(f, dib, dib, true, width, height, pixels, where);
  };
  switch (function) {
    case 0x0324:  // POLYGON, POLYLINE: a count, then the points
    case 0x0325: need(1 + 2ull * P(0)); break;
    case 0x0538: {  // POLYPOLYGON: the polygons' count, each one's count, then every point
      const std::uint64_t polygons = P(0);
      need(1 + polygons);
      std::uint64_t points = 0;
      for (std::uint64_t i = 0; i < polygons; ++i) points += P(1 + i);
      need(1 + polygons + 2 * points);
      break;
    }
    case 0x0521: need(1 + (P(0) + 1ull) / 2 + 2); break;  // TEXTOUT: length, text, y, x
    case 0x0A32: {  // EXTTEXTOUT: y, x, length, options, a rectangle when clipped or opaque, the text
      const std::uint64_t rect = (P(3) & 0x0006) ? 4 : 0;
      need(4 + rect + (P(2) + 1ull) / 2);
      break;
    }
    case 0x02FB: {  // CREATEFONTINDIRECT: the face name ends inside the record
      bool ended = false;
      for (std::uint64_t i = 18; i < 2 * words && !ended; ++i) ended = f.u8(at + 6 + i) == 0;
      if (!ended) f.fail(where + " holds a font name without its end");
      break;
    }
    case 0x0037: case 0x00F7: case 0x0436: need(2 + 2ull * P(1)); break;  // palettes: start, count, entries
    case 0x0626: need(2 + (P(1) + 1ull) / 2); break;                      // ESCAPE: function, bytes, data
    case 0x06FF: {  // CREATEREGION: the region's head, then its scans, each inside the record
      std::uint64_t word = 11;
      for (std::uint64_t scan = 0, scans = P(5); scan < scans; ++scan) {
        need(word + 1);
        const std::uint64_t count = P(word);
        if (count % 2) f.fail(where + " holds a region scan of an odd count");
        word += 3 + count + 1;
        need(word);
      }
      break;
    }
    case 0x0D33: dibAt(9, P(2), P(1)); break;  // SETDIBTODEV: libwmf takes its width and height
    case 0x0F43: dibAt(11, 0, 0); break;       // STRETCHDIB
    case 0x0B41: dibAt(10, 0, 0); break;       // DIBSTRETCHBLT
    case 0x0940:                               // DIBBITBLT: nine words are one without a bitmap
      if (words != 9) dibAt(8, 0, 0);
      break;
    case 0x0142: dibAt(2, 0, 0); break;  // DIBCREATEPATTERNBRUSH
    default: break;
  }
}

// ---- EMF ---------------------------------------------------------------------------------------------

// The bytes a record of a type holds at least (MS-EMF's fixed part of each), 0 for a type that is
// no EMF record.
std::uint32_t emfLeastBytes(std::uint32_t type) {
  switch (type) {
    case 1: return 88;
    case 2: case 3: case 4: case 5: case 6: case 56: case 85: case 86: case 87: case 88: case 89: case 92: return 28;
    case 7: case 8: case 90: case 91: return 32;
    case 9: case 10: case 11: case 12: case 13: case 26: case 27: case 54: case 51: case 109: case 120: return 16;
    case 14: return 20;
    case 15: return 20;
    case 16: case 17: case 18: case 19: case 20: case 21: case 22: case 24: case 25: case 34: case 37: case 40:
    case 48: case 57: case 58: case 67: case 98: case 100: case 101: case 115: return 12;
    case 23: return 32;
    case 28: case 33: case 52: case 59: case 60: case 61: case 65: case 66: case 68: return 8;
    case 29: case 30: case 31: case 32: case 39: case 42: case 43: case 53: case 62: case 63: case 64: case 111: return 24;
    case 35: return 32;
    case 36: return 36;
    case 38: case 41: return 28;
    case 44: return 32;
    case 45: case 46: case 47: case 55: return 40;
    case 49: return 16;
    case 50: return 20;
    case 70: return 12;
    case 71: return 32;
    case 72: return 40;
    case 73: case 74: return 28;
    case 75: return 16;
    case 76: return 100;
    case 77: case 114: case 116: return 108;
    case 78: return 128;
    case 79: return 140;
    case 80: return 76;
    case 81: return 80;
    case 82: return 104;
    case 83: case 84: return 56;
    case 93: case 94: return 32;
    case 95: return 52;
    case 96: case 97: return 40;
    case 99: return 340;
    case 102: return 12;
    case 103: return 28;
    case 104: return 48;
    case 105: case 106: return 16;
    case 108: return 36;
    case 110: return 20;
    case 112: case 113: return 20;
    case 118: return 36;
    case 119: return 12;
    case 121: return 24;
    case 122: return 608;
    default: return 0;
  }
}

struct EmfRecord {
  const Fields& f;
  std::uint64_t at, size;
  std::string where;

  std::uint32_t u32(std::uint64_t off) const { return f.u32(at + off); }
  [[noreturn]] void fail(const std::string& why) const { f.fail(where + " " + why); }
  // `n` bytes at `off` of the record lie inside it.
  void inside(std::uint64_t off, std::uint64_t n, const char* what) const {
    if (off > size || n > size - off) fail(std::string("holds ") + what + " past its end");
  }
  std::string_view part(std::uint64_t off, std::uint64_t n) const { return f.slice(at + off, n); }
};

// A bitmap given by offset and size of its header and of its pixels inside the record.
void emfBitmap(const EmfRecord& r, std::uint64_t field, std::uint64_t& pixels) {
  const std::uint32_t offInfo = r.u32(field), cbInfo = r.u32(field + 4), offBits = r.u32(field + 8),
                      cbBits = r.u32(field + 12);
  if (cbInfo == 0) return;  // no bitmap: a pattern or a colour alone
  r.inside(offInfo, cbInfo, "a bitmap header");
  r.inside(offBits, cbBits, "bitmap pixels");
  checkBitmap(r.f, r.part(offInfo, cbInfo), r.part(offBits, cbBits), false, 0, 0, pixels, r.where);
}

// A region's data (RGNDATA) of `cb` bytes at `off`: its header, then its rectangles.
void emfRegion(const EmfRecord& r, std::uint64_t off, std::uint64_t cb) {
  r.inside(off, cb, "a region");
  if (cb == 0) return;
  if (cb < 32 || r.u32(off) != 32) r.fail("holds a region without its header");
  const std::uint64_t rects = r.u32(off + 8);
  if (32 + 16 * rects > cb) r.fail("holds region rectangles past the region");
}

// An emrtext at `off`: a reference point, the character count, the string's offset, options, a
// rectangle unless ETO_NO_RECT, the spacing's offset.
void emfText(const EmfRecord& r, std::uint64_t off, std::uint64_t unit) {
  r.inside(off, 20, "a text");
  const std::uint64_t chars = r.u32(off + 8), offString = r.u32(off + 12), options = r.u32(off + 16);
  const std::uint64_t dxField = off + 20 + ((options & 0x100) ? 0 : 16);
  r.inside(dxField, 4, "a text");
  const std::uint64_t offDx = r.u32(dxField);
  if (chars == 0) return;
  r.inside(offString, chars * unit, "a text");
  if (offDx != 0) r.inside(offDx, chars * 4 * ((options & 0x2000) ? 2 : 1), "text spacing");
}

void checkEmfRecord(const EmfRecord& r, std::uint32_t type, std::uint32_t handles, std::uint64_t& pixels) {
  if (r.size < emfLeastBytes(type)) r.fail("holds less than its type needs");
  auto object = [&](std::uint64_t off, bool stock) {
    const std::uint32_t ih = r.u32(off);
    if (stock && (ih & 0x80000000u)) return;
    if (ih == 0 || ih > handles) r.fail("names an object the picture does not have");
  };
  auto counted = [&](std::uint64_t countAt, std::uint64_t fixed, std::uint64_t each) {
    r.inside(fixed, r.u32(countAt) * each, "points");
  };
  switch (type) {
    case 2: case 3: case 4: case 5: case 6: counted(24, 28, 8); break;
    case 85: case 86: case 87: case 88: case 89: counted(24, 28, 4); break;
    case 56: counted(24, 28, 9); break;
    case 92: counted(24, 28, 5); break;
    case 7: case 8: case 90: case 91: {  // poly-polylines: counts of each, then the points
      const std::uint64_t polys = r.u32(24), points = r.u32(28), each = (type <= 8) ? 8 : 4;
      r.inside(32, polys * 4 + points * each, "points");
      std::uint64_t sum = 0;
      for (std::uint64_t i = 0; i < polys; ++i) sum += r.u32(32 + 4 * i);
      if (sum > points) r.fail("counts more points than it holds");
      break;
    }
    case 14: {  // EOF: its palette before the last field
      const std::uint64_t entries = r.u32(8);
      if (entries) {
        if (r.u32(12) < 16) r.fail("holds a palette over its own fields");
        r.inside(r.u32(12), entries * 4 + 4, "a palette");
      }
      break;
    }
    case 37: case 40: case 48: object(8, true); break;
    case 38: case 39: case 49: case 82: case 93: case 94: case 95: case 99: case 122: object(8, false); break;
    case 50: case 51: case 100: case 101: case 111: object(8, false); break;
    case 70: {  // COMMENT: its data, and the EMF+ records inside one
      const std::uint64_t cb = r.u32(8);
      r.inside(12, cb, "comment data");
      if (cb >= 4 && r.u32(12) == 0x2B464D45) {
        std::uint64_t p = 16, end = 12 + cb, n = 0;
        while (p < end) {
          ++n;
          if (end - p < 12) r.fail("holds an EMF+ record cut short");
          const std::uint64_t type2 = r.f.u16(r.at + p), size2 = r.u32(p + 4), data2 = r.u32(p + 8);
          if (type2 < 0x4001 || type2 > 0x403A) r.fail("holds an EMF+ record of no known type");
          if (size2 < 12 || size2 % 4 || size2 > end - p || data2 > size2 - 12)
            r.fail("holds EMF+ record " + std::to_string(n) + " whose size is amiss");
          p += size2;
        }
      }
      break;
    }
    case 71: case 72: object(28, false); emfRegion(r, type == 71 ? 32 : 40, r.u32(24)); break;
    case 73: case 74: emfRegion(r, 28, r.u32(24)); break;
    case 75: emfRegion(r, 16, r.u32(8)); break;
    case 76: case 77: case 114: case 116: emfBitmap(r, 84, pixels); break;
    case 78: emfBitmap(r, 84, pixels); emfBitmap(r, 112, pixels); break;
    case 79: emfBitmap(r, 96, pixels); emfBitmap(r, 124, pixels); break;
    case 80: case 81: emfBitmap(r, 48, pixels); break;
    case 83: emfText(r, 36, 1); break;
    case 84: emfText(r, 36, 2); break;
    case 96: case 97: {  // POLYTEXTOUT: its texts, each with a rectangle
      const std::uint64_t texts = r.u32(36);
      r.inside(40, texts * 40, "texts");
      for (std::uint64_t i = 0; i < texts; ++i) {
        if (r.u32(40 + 40 * i + 16) & 0x100) r.fail("holds a text without its rectangle among others");
        emfText(r, 40 + 40 * i, type == 96 ? 1 : 2);
      }
      break;
    }
    case 108: {  // SMALLTEXTOUT: a rectangle unless ETO_NO_RECT, then the text in bytes or UTF-16
      const std::uint64_t chars = r.u32(16), options = r.u32(20);
      r.inside(36 + ((options & 0x100) ? 0 : 16), chars * ((options & 0x200) ? 1 : 2), "a text");
      break;
    }
    case 118: {  // GRADIENTFILL: vertices, then triangles or rectangles naming them
      const std::uint64_t vertices = r.u32(24), shapes = r.u32(28), triangles = r.u32(32) == 2;
      const std::uint64_t corners = triangles ? 3 : 2;
      r.inside(36, vertices * 16 + shapes * corners * 4, "vertices");
      for (std::uint64_t i = 0; i < shapes * corners; ++i)
        if (r.u32(36 + vertices * 16 + 4 * i) >= vertices) r.fail("names a vertex it does not have");
      break;
    }
    case 119: r.inside(12, r.u32(8) * 8ull, "fonts"); break;
    case 102: r.inside(12, r.u32(8), "data"); break;
    case 103: r.inside(28, r.u32(24), "data"); break;
    case 105: case 106: r.inside(16, r.u32(12), "data"); break;
    case 110: r.inside(20, static_cast<std::uint64_t>(r.u32(12)) + r.u32(16), "data"); break;
    case 112: case 113: r.inside(20, static_cast<std::uint64_t>(r.u32(12)) + r.u32(16), "data"); break;
    case 121: r.inside(24, static_cast<std::uint64_t>(r.u32(16)) + r.u32(20), "data"); break;
    default: break;
  }
  if (type == 95) {  // EXTCREATEPEN: its bitmap and its dash entries
    r.inside(52, r.u32(48) * 4ull, "dash entries");
    emfBitmap(r, 12, pixels);
  }
  if (type == 93 || type == 94) emfBitmap(r, 16, pixels);
  if (type == 49) r.inside(16, r.f.u16(r.at + 14) * 4ull, "palette entries");  // CREATEPALETTE
  if (type == 50) r.inside(20, r.u32(16) * 4ull, "palette entries");          // SETPALETTEENTRIES
  if (type == 122) r.inside(608, r.u32(604), "data");
}

}  // namespace

void CheckWmfFraming(std::string_view bytes, const MetafileBounds& bounds) {
  const Fields f(bytes, "WMF");
  std::uint64_t at = 0;
  if (bytes.size() >= 4 && f.u32(0) == 0x9AC6CDD7u) {
    if (bytes.size() < 22 + 18) f.fail("it ends early");
    at = 22;
  }
  if (bytes.size() < at + 18) f.fail("it is not a valid Windows metafile");
  const std::uint32_t type = f.u16(at), headerWords = f.u16(at + 2), version = f.u16(at + 4);
  const std::uint64_t maxRecord = f.u32(at + 12);
  if ((type != 1 && type != 2) || headerWords != 9 || (version != 0x0100 && version != 0x0300))
    f.fail("it is not a valid Windows metafile");
  if (maxRecord < 3 || maxRecord * 2 > bytes.size() - at - 18) f.fail("its largest record is larger than the picture");
  at += 18;
  std::uint64_t pixels = bounds.pixels, regions = 0;
  for (std::uint64_t index = 1;; ++index) {
    if (bytes.size() - at < 6) f.fail("it ends without its end record");
    const std::uint64_t words = f.u32(at);
    const std::uint32_t function = f.u16(at + 4);
    if (words == 3 && function == 0) return;
    if (index > bounds.records)
      f.fail("it holds more than " + std::to_string(bounds.records) + " records, more than a picture may draw");
    if (words < 3) f.fail("record " + std::to_string(index) + " is shorter than a record");
    if (words * 2 > bytes.size() - at) f.fail("record " + std::to_string(index) + " runs past the end of the picture");
    if (words - 3 > maxRecord) f.fail("record " + std::to_string(index) + " is larger than its header allows");
    if (regionRecord(function) && ++regions > bounds.regionRecords)
      f.fail("it holds more than " + std::to_string(bounds.regionRecords) +
             " clipping and region records, more than a picture may draw");
    checkWmfRecord(f, at, function, words - 3, index, pixels);
    at += words * 2;
  }
}

std::size_t CheckEmfFraming(std::string_view bytes, const MetafileBounds& bounds) {
  const Fields f(bytes, "EMF");
  if (bytes.size() < 88) f.fail("it is not a valid enhanced metafile");
  const std::uint64_t headerSize = f.u32(4);
  if (f.u32(0) != 1 || f.u32(40) != 0x464D4520u) f.fail("it is not a valid enhanced metafile");
  const std::uint64_t total = f.u32(48);
  const std::uint32_t handles = f.u16(56);
  if (total > bytes.size()) f.fail("its header says it is larger than it is");
  if (headerSize < 88 || headerSize % 4 || headerSize > total) f.fail("its header record's size is amiss");
  const std::int64_t width = static_cast<std::int64_t>(f.i32(16)) - f.i32(8),
                     height = static_cast<std::int64_t>(f.i32(20)) - f.i32(12);
  if (width > bounds.extent || height > bounds.extent || width < -bounds.extent || height < -bounds.extent)
    f.fail("it has no size a picture can have");
  // The description: libemf2svg reads it whenever its offset is set, as two strings, the second
  // from after the first one's end for as many characters again.
  const std::uint64_t chars = f.u32(60), offDescription = f.u32(64);
  if (offDescription != 0) {
    if (offDescription < 88 || offDescription % 2 || offDescription + 2 * chars > headerSize)
      f.fail("its description lies outside its header");
    std::uint64_t end = offDescription;
    while (end + 2 <= total && f.u16(end) != 0) end += 2;
    if (end + 2 > total || end + 2 + 2 * chars > total) f.fail("its description runs past the picture");
  }
  if (headerSize >= 100) {
    const std::uint64_t cb = f.u32(88), off = f.u32(92);
    if (cb && (off < 100 || off + cb > headerSize)) f.fail("its pixel format lies outside its header");
  }
  std::uint64_t at = 0, count = 0, pixels = bounds.pixels, regions = 0;
  for (;;) {
    if (total - at < 8) f.fail("it ends without its end record");
    const std::uint32_t type = f.u32(at);
    const std::uint64_t size = f.u32(at + 4);
    ++count;
    const std::string where = "record " + std::to_string(count) + " (type " + std::to_string(type) + ")";
    if (count > bounds.records)
      f.fail("it holds more than " + std::to_string(bounds.records) + " records, more than a picture may draw");
    if (size < 8 || size % 4) f.fail(where + " has a size no record has");
    if (size > total - at) f.fail(where + " runs past the end of the picture");
    if ((type == 1) != (count == 1)) f.fail(where + " is a header where none may be");
    if (emfLeastBytes(type) == 0) f.fail(where + " is of no known type");
    if (((type >= 26 && type <= 30 && type != 27 && type != 28) || type == 67 || (type >= 71 && type <= 75)) &&
        ++regions > bounds.regionRecords)
      f.fail("it holds more than " + std::to_string(bounds.regionRecords) +
             " clipping and region records, more than a picture may draw");
    checkEmfRecord(EmfRecord{f, at, size, where}, type, handles, pixels);
    at += size;
    if (type == 14) break;
  }
  if (at != total) f.fail("records follow its end record");
  // nRecords is not held against the records: no reader counts by it, and writers miscount it
  // (LibreOffice counts one record fewer than it writes)
  return static_cast<std::size_t>(total);
}

}  // namespace cbt::reader::metafiles
