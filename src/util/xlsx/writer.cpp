// The workbook writer: an in-memory picture of sheets, cells, styles, merges, widths and heights,
// handed to libxlsxwriter in one pass by save(). libxlsxwriter cannot restyle cells once written,
// names sheets at creation and reports failures only when the file is closed; building the picture
// first lets callers work in any order and gives one place to check the result.
#include <unistd.h>
#include <xlsxwriter.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "util/strings.hpp"
#include "util/xlsx/xlsx.hpp"

namespace cbt::util::xlsx {
namespace {

constexpr std::size_t kMaxCellChars = 32767;

// Drops bytes that are not part of a valid UTF-8 sequence (overlong forms and surrogates included).
std::string strip_invalid_utf8(std::string_view s, std::size_t max_chars = std::string::npos) {
  std::string out;
  out.reserve(s.size());
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size() && chars < max_chars;) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      n = 1, cp = c;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4, cp = c & 0x07;
    }
    // n is still 0 for a byte that cannot start a sequence; the second test catches a sequence cut
    // off by the end of the text before its bytes are read.
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, below the 0x800 that three
    // bytes are for, and F4 90 80 80 decodes to 0x110000, past the last code point.
    if (ok && n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok && n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ok = false;
    if (!ok) {
      // Only one byte is skipped, so a good character right after a broken lead survives: in E2 41
      // the E2 is dropped and the "A" is kept.
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
    // The limit counts whole characters, not bytes, so cutting at max_chars never splits a
    // sequence.
    ++chars;
  }
  return out;
}

// Counts the bytes that are not continuation bytes, which equals the number of characters once
// strip_invalid_utf8 has run; add_sheet and rename_sheet both clean a name before check_name
// counts it.
std::size_t utf8_chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

bool in_sheet(int row, int col) { return row >= 0 && row < kMaxRows && col >= 0 && col < kMaxCols; }

void order(int& a, int& b) {
  if (a > b) std::swap(a, b);
}

// libxlsxwriter reads 0x000000 as "no colour"; black has its own value.
lxw_color_t color(std::uint32_t rgb) {
  // The top byte is dropped before the comparison, so 0xFF000000 is treated as black too.
  rgb &= 0xFFFFFF;
  return rgb == 0 ? static_cast<lxw_color_t>(LXW_COLOR_BLACK) : static_cast<lxw_color_t>(rgb);
}

// Shared by all Writers of the process; atomic so that saves running in parallel threads draw
// different numbers for their temporary files.
std::atomic<unsigned> g_save_counter{0};

}  // namespace

// ---- Sheet ----------------------------------------------------------------------------------

Sheet::Cell* Sheet::cell(int row, int col) {
  if (!in_sheet(row, col)) return nullptr;
  // Creates the cell when it is missing. The bounds test above keeps keys unique: (2, 1) becomes 2
  // * 16384 + 1 = 32769, which save() splits again by division and remainder.
  return &cells_[static_cast<std::uint64_t>(row) * kMaxCols + static_cast<std::uint64_t>(col)];
}

bool Sheet::style_ok(StyleId style) const {
  // A StyleId is an index into the owner's styles_, so it has meaning only for sheets of the
  // Writer whose add_style returned it.
  return style == kNoStyle || (style >= 0 && static_cast<std::size_t>(style) < owner_->styles_.size());
}

bool Sheet::set_text(int row, int col, std::string_view text, StyleId style) {
  // Both checks come before cell(), because cell() inserts an entry and a refused write must
  // change nothing. They also guarantee that the pointer is not null.
  if (!in_sheet(row, col) || !style_ok(style)) return false;
  Cell* c = cell(row, col);
  c->kind = Cell::Kind::Text;
  c->text = strip_invalid_utf8(text, kMaxCellChars);
  if (style != kNoStyle) c->style = style;
  return true;
}

bool Sheet::set_number(int row, int col, double value, StyleId style) {
  if (!in_sheet(row, col) || !style_ok(style)) return false;
  Cell* c = cell(row, col);
  c->text.clear();
  if (std::isfinite(value)) {
    c->kind = Cell::Kind::Number;
    c->number = value;
  } else {
    // NaN and the infinities have no numeric form in a workbook cell. A number stored earlier may
    // remain in the field, but save() goes by kind and ignores it.
    c->kind = Cell::Kind::Blank;
  }
  if (style != kNoStyle) c->style = style;
  return true;
}

bool Sheet::set_blank(int row, int col, StyleId style) {
  if (!in_sheet(row, col) || !style_ok(style)) return false;
  Cell* c = cell(row, col);
  c->kind = Cell::Kind::Blank;
  c->text.clear();
  if (style != kNoStyle) c->style = style;
  return true;
}

bool Sheet::set_style(int r1, int c1, int r2, int c2, StyleId style) {
  order(r1, r2);
  order(c1, c2);
  if (!in_sheet(r1, c1) || !in_sheet(r2, c2) || !style_ok(style)) return false;
  // A style over a whole sheet would be millions of cells; callers style the ranges they fill.
  if (static_cast<long long>(r2 - r1 + 1) * (c2 - c1 + 1) > 1'000'000) return false;
  // Cells not yet present are created as styled blanks. Unlike the value setters, this assigns
  // kNoStyle as well, which clears the style of the range.
  for (int r = r1; r <= r2; ++r)
    for (int c = c1; c <= c2; ++c) cell(r, c)->style = style;
  return true;
}

bool Sheet::merge(int r1, int c1, int r2, int c2) {
  order(r1, r2);
  order(c1, c2);
  if (!in_sheet(r1, c1) || !in_sheet(r2, c2)) return false;
  if (r1 == r2 && c1 == c2) return false;
  // Two rectangles overlap when, on both axes, each starts no later than the other ends. With
  // A1:B2 merged, B2:C3 is refused for sharing B2, while C1:D2 passes because its first column 2
  // lies beyond the last column 1.
  for (const auto& m : merges_)
    if (r1 <= m.r2 && m.r1 <= r2 && c1 <= m.c2 && m.c1 <= c2) return false;
  merges_.push_back({r1, c1, r2, c2});
  return true;
}

bool Sheet::set_column_width(int first, int last, double width) {
  order(first, last);
  // Written as !(width >= 0) so that NaN is refused too; width < 0 would let it through.
  if (first < 0 || last >= kMaxCols || !(width >= 0) || width > 255) return false;
  for (int c = first; c <= last; ++c) widths_[c] = width;
  return true;
}

bool Sheet::set_row_height(int row, double height) {
  if (row < 0 || row >= kMaxRows || !(height >= 0) || height > 409) return false;
  heights_[row] = height;
  return true;
}

bool Sheet::set_text_at(std::string_view name, std::string_view text, StyleId style) {
  auto r = parse_cell(name);
  // A name that does not parse ends the expression here, so r is dereferenced only when it holds a
  // cell.
  return r && set_text(r->row, r->col, text, style);
}
bool Sheet::set_number_at(std::string_view name, double value, StyleId style) {
  auto r = parse_cell(name);
  return r && set_number(r->row, r->col, value, style);
}
bool Sheet::set_blank_at(std::string_view name, StyleId style) {
  auto r = parse_cell(name);
  return r && set_blank(r->row, r->col, style);
}
bool Sheet::set_style_at(std::string_view first, std::string_view last, StyleId style) {
  auto a = parse_cell(first), b = parse_cell(last);
  return a && b && set_style(a->row, a->col, b->row, b->col, style);
}
bool Sheet::merge_at(std::string_view first, std::string_view last) {
  auto a = parse_cell(first), b = parse_cell(last);
  return a && b && merge(a->row, a->col, b->row, b->col);
}

// ---- Writer ---------------------------------------------------------------------------------

Writer::Writer() { sheets_.push_back(std::unique_ptr<Sheet>(new Sheet(this, "Sheet1"))); }

StyleId Writer::add_style(const Style& style) {
  // A style equal to a stored one gets that one's id. Styles are only appended, so ids already
  // handed out stay valid.
  for (std::size_t i = 0; i < styles_.size(); ++i)
    if (styles_[i] == style) return static_cast<StyleId>(i);
  styles_.push_back(style);
  styles_.back().num_format = strip_invalid_utf8(style.num_format, 255);
  return static_cast<StyleId>(styles_.size() - 1);
}

void Writer::check_name(std::string_view name, std::size_t except) const {
  std::string shown(name);
  std::size_t n = utf8_chars(name);
  if (n == 0) throw Error("xlsx: a sheet name must not be empty");
  if (n > 31) throw Error("xlsx: sheet name " + shown + " is longer than 31 characters");
  if (name.find_first_of("[]:*?/\\") != std::string_view::npos)
    throw Error("xlsx: sheet name " + shown + " holds one of []:*?/\\");
  // The name cannot be empty here, since a count of 0 has thrown above, so front() and back() are
  // valid.
  if (name.front() == '\'' || name.back() == '\'')
    throw Error("xlsx: sheet name " + shown + " starts or ends with an apostrophe");
  // except is the index of the sheet being renamed, so "Data" may become "DATA" without clashing
  // with itself.
  for (std::size_t i = 0; i < sheets_.size(); ++i)
    if (i != except && IEqualsAscii(sheets_[i]->name_, name))
      throw Error("xlsx: sheet name " + shown + " is already used");
}

Sheet& Writer::add_sheet(std::string_view name) {
  // Cleaned before it is checked, so the rules apply to the name that is stored; a name made only
  // of invalid bytes becomes empty and is refused.
  std::string clean = strip_invalid_utf8(name);
  // sheets_.size() matches no existing index, so the new name is compared with every sheet.
  check_name(clean, sheets_.size());
  // Each Sheet has its own allocation, so references returned earlier stay valid when the vector
  // grows.
  sheets_.push_back(std::unique_ptr<Sheet>(new Sheet(this, std::move(clean))));
  return *sheets_.back();
}

Sheet& Writer::sheet(std::size_t index) {
  if (index >= sheets_.size()) throw Error("xlsx: the workbook has no sheet " + std::to_string(index));
  return *sheets_[index];
}

Sheet* Writer::find_sheet(std::string_view name) {
  // The match is exact, while check_name ignores ASCII case: with a sheet "Data", looking up
  // "data" gives nullptr, yet adding "data" throws.
  for (auto& s : sheets_)
    if (s->name_ == name) return s.get();
  return nullptr;
}

void Writer::rename_sheet(std::size_t index, std::string_view name) {
  if (index >= sheets_.size()) throw Error("xlsx: the workbook has no sheet " + std::to_string(index));
  std::string clean = strip_invalid_utf8(name);
  check_name(clean, index);
  sheets_[index]->name_ = std::move(clean);
}

void Writer::set_active(std::size_t index) {
  if (index < sheets_.size()) active_ = index;
}

void Writer::save(const std::string& path) const {
  namespace fs = std::filesystem;
  fs::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw Error("xlsx: cannot create folder " + target.parent_path().string() + ": " + ec.message());
  }
  fs::path tmp = target;
  // Kept in the target's folder so that the final rename stays on one file system. The process id
  // and the counter keep parallel saves apart: "report.xlsx" may become ".report.xlsx.tmp-4321-0".
  tmp.replace_filename("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                       std::to_string(g_save_counter.fetch_add(1)));

  lxw_workbook* wb = workbook_new(tmp.c_str());
  if (!wb) throw Error("xlsx: cannot create the workbook " + path);

  // Filled in the order of styles_, so a StyleId indexes both vectors.
  std::vector<lxw_format*> formats;
  for (const auto& s : styles_) {
    lxw_format* f = workbook_add_format(wb);
    if (s.bold) format_set_bold(f);
    if (s.italic) format_set_italic(f);
    if (s.font_size > 0) format_set_font_size(f, s.font_size);
    if (s.font_color) format_set_font_color(f, color(*s.font_color));
    if (s.border > 0) {
      format_set_border(f, static_cast<uint8_t>(s.border));
      format_set_border_color(f, color(s.border_color));
    }
    if (s.fill) {
      format_set_pattern(f, LXW_PATTERN_SOLID);
      format_set_bg_color(f, color(*s.fill));
    }
    // Indexed by the enum's value, so the entries must follow the order of HAlign: Center is 2 and
    // picks LXW_ALIGN_CENTER. kV depends on VAlign in the same way.
    static constexpr uint8_t kH[] = {LXW_ALIGN_NONE,    LXW_ALIGN_LEFT,    LXW_ALIGN_CENTER,         LXW_ALIGN_RIGHT,
                                     LXW_ALIGN_FILL,    LXW_ALIGN_JUSTIFY, LXW_ALIGN_CENTER_ACROSS, LXW_ALIGN_DISTRIBUTED};
    static constexpr uint8_t kV[] = {LXW_ALIGN_VERTICAL_BOTTOM, LXW_ALIGN_VERTICAL_TOP, LXW_ALIGN_VERTICAL_CENTER,
                                     LXW_ALIGN_VERTICAL_JUSTIFY, LXW_ALIGN_VERTICAL_DISTRIBUTED};
    if (s.align != HAlign::General) format_set_align(f, kH[static_cast<int>(s.align)]);
    if (s.valign != VAlign::Bottom) format_set_align(f, kV[static_cast<int>(s.valign)]);
    if (s.wrap) format_set_text_wrap(f);
    if (s.rotation != 0) format_set_rotation(f, static_cast<int16_t>(s.rotation));
    if (!s.num_format.empty()) format_set_num_format(f, s.num_format.c_str());
    formats.push_back(f);
  }
  auto fmt = [&](StyleId id) -> lxw_format* {
    // kNoStyle gives nullptr, which libxlsxwriter takes as the default format.
    return id >= 0 && static_cast<std::size_t>(id) < formats.size() ? formats[static_cast<std::size_t>(id)] : nullptr;
  };

  for (std::size_t si = 0; si < sheets_.size(); ++si) {
    const Sheet& sh = *sheets_[si];
    lxw_worksheet* ws = workbook_add_worksheet(wb, sh.name_.c_str());
    if (!ws) {
      // Closing also frees the workbook and may write the temporary file, so the removal has to
      // come after it.
      workbook_close(wb);
      fs::remove(tmp, ec);
      throw Error("xlsx: cannot add sheet " + sh.name_);
    }
    for (const auto& [c, w] : sh.widths_)
      worksheet_set_column(ws, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c), w, nullptr);
    for (const auto& [r, h] : sh.heights_) worksheet_set_row(ws, static_cast<lxw_row_t>(r), h, nullptr);
    // Merges first: merge_range fills its cells with blanks of the top-left style; the cells'
    // own values and styles are written over them afterwards.
    for (const auto& m : sh.merges_) {
      // find() rather than operator[], as save() is const and must not add cells; a top-left cell
      // that was never set merges without a format.
      auto it = sh.cells_.find(static_cast<std::uint64_t>(m.r1) * kMaxCols + static_cast<std::uint64_t>(m.c1));
      lxw_format* f = it == sh.cells_.end() ? nullptr : fmt(it->second.style);
      worksheet_merge_range(ws, static_cast<lxw_row_t>(m.r1), static_cast<lxw_col_t>(m.c1),
                            static_cast<lxw_row_t>(m.r2), static_cast<lxw_col_t>(m.c2), "", f);
    }
    for (const auto& [key, c] : sh.cells_) {
      auto row = static_cast<lxw_row_t>(key / kMaxCols);
      auto col = static_cast<lxw_col_t>(key % kMaxCols);
      switch (c.kind) {
        case Sheet::Cell::Kind::Text:
          worksheet_write_string(ws, row, col, c.text.c_str(), fmt(c.style));
          break;
        case Sheet::Cell::Kind::Number:
          worksheet_write_number(ws, row, col, c.number, fmt(c.style));
          break;
        case Sheet::Cell::Kind::Blank:
          // A blank without a format carries nothing to store, so it is left out.
          if (fmt(c.style)) worksheet_write_blank(ws, row, col, fmt(c.style));
          break;
      }
    }
    if (si == active_) worksheet_activate(ws);
  }

  // The file is assembled here and wb is freed whether or not that succeeds, so wb must not be
  // used afterwards.
  lxw_error err = workbook_close(wb);
  if (err != LXW_NO_ERROR) {
    fs::remove(tmp, ec);
    throw Error(std::string("xlsx: saving the workbook failed: ") + lxw_strerror(err));
  }
  // Replaces an existing file at the target, which stays untouched until this point.
  fs::rename(tmp, target, ec);
  if (ec) {
    // Copied first because the remove() below overwrites ec.
    std::string msg = ec.message();
    fs::remove(tmp, ec);
    throw Error("xlsx: saving the workbook failed: " + msg);
  }
}

}  // namespace cbt::util::xlsx
