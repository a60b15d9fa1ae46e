#pragma once
// Windows metafiles written record by record, as an equation editor or a drawing program saves
// them: a placeable WMF of a few records (window, a filled rectangle, a polyline, text) and an
// EMF of the same drawing. The records follow the formats' published layouts; sizes are in the
// units their headers name.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace cbt::testing::metafile {

inline void u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
inline void u32(std::string& out, std::uint32_t v) {
  u16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  u16(out, static_cast<std::uint16_t>(v >> 16));
}
inline void i16(std::string& out, int v) { u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(v))); }
inline void i32(std::string& out, int v) { u32(out, static_cast<std::uint32_t>(v)); }

// A WMF record: its size in 16-bit words, its function, its parameters (16-bit words).
inline std::string wmfRecord(std::uint16_t function, const std::vector<int>& params) {
  std::string r;
  u32(r, static_cast<std::uint32_t>(3 + params.size()));
  u16(r, function);
  for (int p : params) i16(r, p);
  return r;
}

// The records of a WMF (its EOF record last) in a placeable WMF of `width` × `height` logical
// units at 1440 units an inch, declaring `objects` objects.
inline std::string placeableWmf(const std::string& records, int width, int height, std::uint16_t objects) {
  std::uint32_t largest = 0;  // in words
  for (std::size_t at = 0; at + 4 <= records.size();) {
    const std::uint32_t words = static_cast<unsigned char>(records[at]) | (static_cast<unsigned char>(records[at + 1]) << 8) |
                                (static_cast<unsigned char>(records[at + 2]) << 16);
    largest = std::max(largest, words);
    at += words * 2;
  }
  std::string head;
  // the placeable header: key, handle, bounding box, units an inch, reserved, checksum
  u32(head, 0x9AC6CDD7);
  u16(head, 0);
  i16(head, 0), i16(head, 0), i16(head, width), i16(head, height);
  u16(head, 1440);
  u32(head, 0);
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < head.size(); i += 2)
    sum ^= static_cast<std::uint16_t>(static_cast<unsigned char>(head[i]) | (static_cast<unsigned char>(head[i + 1]) << 8));
  u16(head, sum);
  // the metafile header: type (memory), header size in words, version, size in words, objects,
  // largest record, no parameters
  std::string meta;
  u16(meta, 1);
  u16(meta, 9);
  u16(meta, 0x0300);
  u32(meta, static_cast<std::uint32_t>((18 + records.size()) / 2));
  u16(meta, objects);
  u32(meta, largest);
  u16(meta, 0);
  return head + meta + records;
}

// A placeable WMF of `width` × `height` logical units at 1440 units an inch: a red rectangle, a
// polyline and the text `text` (bytes of the font's code page) in `fontName`, as Equation 3.0 and
// MathType draw an equation.
inline std::string wmf(int width = 2880, int height = 1440, const std::string& text = "x+1",
                       const std::string& fontName = "Times New Roman", const std::string& moreRecords = "") {
  std::string records;
  records += wmfRecord(0x020B, {0, 0});             // SETWINDOWORG y, x
  records += wmfRecord(0x020C, {height, width});    // SETWINDOWEXT y, x
  records += wmfRecord(0x02FC, {0, 0x00FF, 0, 0});  // CREATEBRUSHINDIRECT solid, red (COLORREF lo, hi), hatch
  records += wmfRecord(0x012D, {0});                // SELECTOBJECT 0
  records += wmfRecord(0x041B, {height / 2, width / 2, height / 8, width / 8});  // RECTANGLE bottom right top left
  records += wmfRecord(0x0325, {3, 0, 0, width / 2, height / 2, width, 0});     // POLYLINE n, points
  {
    // CREATEFONTINDIRECT: height, width, escapement, orientation, weight, italic/underline,
    // strike-out/charset, precisions, quality/pitch, the face name; then SELECTOBJECT 1
    std::vector<int> font = {-height / 3, 0, 0, 0, 400, 0, 0, 0, 0};
    const std::string face = fontName + '\0';
    for (std::size_t i = 0; i < face.size(); i += 2)
      font.push_back(static_cast<unsigned char>(face[i]) | (i + 1 < face.size() ? static_cast<unsigned char>(face[i + 1]) << 8 : 0));
    records += wmfRecord(0x02FB, font);
    records += wmfRecord(0x012D, {1});
  }
  {
    std::vector<int> p = {static_cast<int>(text.size())};
    std::string padded = text.size() % 2 ? text + '\0' : text;
    for (std::size_t i = 0; i < padded.size(); i += 2)
      p.push_back(static_cast<unsigned char>(padded[i]) | (static_cast<unsigned char>(padded[i + 1]) << 8));
    p.push_back(height * 3 / 4);  // y
    p.push_back(width / 4);       // x
    records += wmfRecord(0x0521, p);  // TEXTOUT
  }
  records += moreRecords;
  records += wmfRecord(0x0000, {});  // EOF
  return placeableWmf(records, width, height, 2);
}

// A STRETCHDIB record drawing a 2 × 2 bitmap (red and green pixels) over the picture: a picture
// inside a metafile, as a scanned figure pasted into an equation is.
inline std::string wmfBitmapRecord() {
  std::string params;
  u32(params, 0x00CC0020);  // SRCCOPY
  u16(params, 0);           // RGB colours
  i16(params, 2), i16(params, 2), i16(params, 0), i16(params, 0);     // source height, width, y, x
  i16(params, 720), i16(params, 1440), i16(params, 0), i16(params, 0);  // destination
  // BITMAPINFOHEADER: size, width, height, planes, bits, no compression, image size, resolution
  u32(params, 40), i32(params, 2), i32(params, 2), u16(params, 1), u16(params, 24), u32(params, 0), u32(params, 16);
  i32(params, 2835), i32(params, 2835), u32(params, 0), u32(params, 0);
  for (int row = 0; row < 2; ++row) params += std::string("\x00\x00\xff\x00\xff\x00\x00\x00", 8);
  std::string r;
  u32(r, static_cast<std::uint32_t>(3 + params.size() / 2));
  u16(r, 0x0F43);
  return r + params;
}

// A placeable WMF of `lines` polylines of `points` points each: a drawing that is small in its
// package (its records repeat) and large as SVG.
inline std::string wmf_of_lines(int lines, int points) {
  std::string records;
  records += wmfRecord(0x020B, {0, 0});
  records += wmfRecord(0x020C, {1440, 2880});
  std::vector<int> line = {points};
  for (int i = 0; i < points; ++i) line.push_back(i % 2880), line.push_back((i * 7) % 1440);
  for (int l = 0; l < lines; ++l) records += wmfRecord(0x0325, line);
  records += wmfRecord(0x0000, {});
  return placeableWmf(records, 2880, 1440, 0);
}

// An EMF record: its type, then its parameters (the size is counted here).
inline std::string emfRecord(std::uint32_t type, const std::string& params) {
  std::string r;
  u32(r, type);
  u32(r, static_cast<std::uint32_t>(8 + params.size()));
  return r + params;
}

// An EMF of `width` × `height` device pixels (at 96 an inch): a rectangle and a polyline.
inline std::string emf(int width = 200, int height = 100) {
  std::string body;
  {
    std::string box;  // EMR_RECTANGLE: the box
    i32(box, width / 8), i32(box, height / 8), i32(box, width / 2), i32(box, height / 2);
    body += emfRecord(43, box);
  }
  {
    std::string line;  // EMR_POLYLINE16: bounds, count, points
    i32(line, 0), i32(line, 0), i32(line, width), i32(line, height);
    u32(line, 3);
    i16(line, 0), i16(line, 0), i16(line, width / 2), i16(line, height / 2), i16(line, width), i16(line, 0);
    body += emfRecord(87, line);
  }
  std::string eof;  // EMR_EOF: no palette
  u32(eof, 0), u32(eof, 16), u32(eof, 20);
  body += emfRecord(14, eof);
  std::string head;
  // bounds (pixels), frame (0.01 mm), signature, version, bytes, records, handles, reserved,
  // description, palette, reference device in pixels and millimetres
  i32(head, 0), i32(head, 0), i32(head, width - 1), i32(head, height - 1);
  i32(head, 0), i32(head, 0), i32(head, width * 2540 / 96), i32(head, height * 2540 / 96);
  u32(head, 0x464D4520);
  u32(head, 0x00010000);
  const std::uint32_t total = 88 + static_cast<std::uint32_t>(body.size());
  u32(head, total);
  u32(head, 4);
  u16(head, 1), u16(head, 0);
  u32(head, 0), u32(head, 0), u32(head, 0);
  i32(head, 1920), i32(head, 1080), i32(head, 508), i32(head, 286);
  return emfRecord(1, head) + body;
}

}  // namespace cbt::testing::metafile
