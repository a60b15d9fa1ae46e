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
// inside a metafile, as a scanned figure pasted into an equation is. `headerSize` is what its
// bitmap header says of its own size (40, as every writer writes it).
inline std::string wmfBitmapRecord(std::uint32_t headerSize = 40) {
  std::string params;
  u32(params, 0x00CC0020);  // SRCCOPY
  u16(params, 0);           // RGB colours
  i16(params, 2), i16(params, 2), i16(params, 0), i16(params, 0);     // source height, width, y, x
  i16(params, 720), i16(params, 1440), i16(params, 0), i16(params, 0);  // destination
  // BITMAPINFOHEADER: size, width, height, planes, bits, no compression, image size, resolution
  u32(params, headerSize), i32(params, 2), i32(params, 2), u16(params, 1), u16(params, 24), u32(params, 0), u32(params, 16);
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

// The EMF of `body` (its records, EMR_EOF left out) at `width` × `height` device pixels (at 96
// an inch), declaring `handles` object handles; `headerPad` bytes more in its header record.
inline std::string emfOf(const std::string& records, int width, int height, std::uint16_t handles = 1,
                         std::size_t headerPad = 0) {
  std::string body = records;
  std::string eof;  // EMR_EOF: no palette
  u32(eof, 0), u32(eof, 16), u32(eof, 20);
  body += emfRecord(14, eof);
  std::uint32_t count = 0;
  for (std::size_t at = 0; at + 8 <= body.size(); ++count) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(body[at + i])); };
    at += b(4) | b(5) << 8 | b(6) << 16 | b(7) << 24;
  }
  std::string head;
  // bounds (pixels), frame (0.01 mm), signature, version, bytes, records, handles, reserved,
  // description, palette, reference device in pixels and millimetres
  i32(head, 0), i32(head, 0), i32(head, width - 1), i32(head, height - 1);
  i32(head, 0), i32(head, 0), i32(head, width * 2540 / 96), i32(head, height * 2540 / 96);
  u32(head, 0x464D4520);
  u32(head, 0x00010000);
  const std::uint32_t total = 88 + static_cast<std::uint32_t>(headerPad + body.size());
  u32(head, total);
  u32(head, count + 1);
  u16(head, handles), u16(head, 0);
  u32(head, 0), u32(head, 0), u32(head, 0);
  i32(head, 1920), i32(head, 1080), i32(head, 508), i32(head, 286);
  head += std::string(headerPad, '\0');
  return emfRecord(1, head) + body;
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
  return emfOf(body, width, height);
}

// An EMF of 200 × 100 pixels writing `text` (ASCII) in Arial with EMR_EXTTEXTOUTW, as a drawing
// program writes a label and Word the preview of an embedded sheet.
inline std::string emf_text(const std::string& text) {
  std::string body;
  {
    std::string font;  // EMR_EXTCREATEFONTINDIRECTW: handle 1, a LOGFONTW
    u32(font, 1);
    i32(font, -16), i32(font, 0), i32(font, 0), i32(font, 0), i32(font, 400);
    font += std::string("\0\0\0\0\0\0\0\0", 8);  // italic, underline, strike-out, charset, precisions, quality, pitch
    const std::string face = "Arial";
    for (std::size_t i = 0; i < 32; ++i) u16(font, i < face.size() ? static_cast<unsigned char>(face[i]) : 0);
    body += emfRecord(82, font);
  }
  {
    std::string select;  // EMR_SELECTOBJECT 1
    u32(select, 1);
    body += emfRecord(37, select);
  }
  {
    std::string out;  // EMR_EXTTEXTOUTW: bounds, graphics mode, scales, then its emrtext
    i32(out, 10), i32(out, 10), i32(out, 190), i32(out, 40);
    u32(out, 1), u32(out, 0), u32(out, 0);
    const std::uint32_t chars = static_cast<std::uint32_t>(text.size());
    const std::uint32_t offString = 76, stringBytes = (chars * 2 + 3) / 4 * 4;
    i32(out, 10), i32(out, 30), u32(out, chars), u32(out, offString), u32(out, 0);
    i32(out, 10), i32(out, 10), i32(out, 190), i32(out, 40);
    u32(out, offString + stringBytes);
    std::string utf16;
    for (char c : text) u16(utf16, static_cast<unsigned char>(c));
    utf16.resize(stringBytes, '\0');
    out += utf16;
    for (std::uint32_t i = 0; i < chars; ++i) u32(out, 9);
    body += emfRecord(84, out);
  }
  return emfOf(body, 200, 100, 2);
}

// Pictures that held the readers past their picture, each found by fuzzing the metafile readers:
// a 262-byte WMF (the picture of an equation's object) whose bitmap header says its size is one
// byte, which libwmf reads as 2^64 bytes to pass over, holding a worker until its CPU limit; and a
// 248-byte EMF whose description starts at the end of the picture, which libemf2svg reads on
// past it.
inline std::string wmf_holding_a_worker() { return wmf(2880, 1440, "2pr", "Symbol", wmfBitmapRecord(1)); }
inline std::string emf_reading_past_its_end() {
  std::string out = emf(200, 100);
  out = emfOf(out.substr(88, out.size() - 88 - 20), 200, 100, 1, 76);
  const std::uint32_t total = static_cast<std::uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[64 + i] = static_cast<char>((total >> (8 * i)) & 0xFF);  // offDescription
  return out;
}

}  // namespace cbt::testing::metafile
