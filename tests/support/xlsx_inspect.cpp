/*
 * Opens a workbook as a zip archive and joins its XML parts into a Workbook held in memory.
 * inspect() loads shared strings and styles first, because cells refer to both by index, then
 * follows each sheet's relationship id to its part and fills cells, widths, heights and merges.
 * The archive is open for that one call, and the result holds copies only. Lookups on a Sheet
 * answer with a blank cell, zero or false for what is absent, while asking a Workbook for an
 * unknown sheet throws.
 */
#include "support/xlsx_inspect.hpp"

#include <zip.h>

#include <cmath>
#include <cstdlib>
#include <pugixml.hpp>
#include <stdexcept>

namespace cbt::test::xlsx {
namespace {

struct Zip {
  zip_t* za = nullptr;
  explicit Zip(const std::string& path) {
    int err = 0;
    za = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!za) throw std::runtime_error("xlsx_inspect: cannot open " + path);
  }
  // Closes the archive without writing anything back. za is not null here, since a constructor
  // that throws leaves no object to destroy.
  ~Zip() { zip_discard(za); }
  std::optional<std::string> part(const std::string& name) const {
    zip_file_t* f = zip_fopen(za, name.c_str(), 0);
    if (!f) return std::nullopt;
    std::string out;
    char buf[1 << 16];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    zip_fclose(f);
    return out;
  }
  // An absent part gives an empty document, on which child lookups find nothing and loops do not
  // run, so a workbook without shared strings needs no special case.
  pugi::xml_document xml(const std::string& name) const {
    pugi::xml_document doc;
    auto data = part(name);
    // parse_ws_pcdata keeps text made of spaces alone; by default pugixml drops it, and a run
    // holding just the space between two words would vanish.
    if (data && !doc.load_buffer(data->data(), data->size(), pugi::parse_default | pugi::parse_ws_pcdata))
      throw std::runtime_error("xlsx_inspect: part " + name + " is no XML");
    return doc;
  }
};

// Eight digits start with the alpha byte, which is cut off: FFC7FFCC becomes 0xC7FFCC. Six digits
// are taken as they are.
std::uint32_t rgb(const char* argb) {
  std::string s(argb);
  if (s.size() == 8) s = s.substr(2);
  return static_cast<std::uint32_t>(std::strtoul(s.c_str(), nullptr, 16));
}

// Plain text of a shared or inline string item (<t> or runs of <r><t>).
std::string item_text(const pugi::xml_node& si) {
  std::string out;
  if (auto t = si.child("t")) return t.text().get();
  for (auto r : si.children("r")) out += r.child("t").text().get();
  return out;
}

struct Xf {
  std::optional<std::uint32_t> fill;
  int rotation = 0;
  bool wrap = false, border = false, bold = false;
};

// The result is indexed by a cell's `s` attribute, and the fill, border and font lists by the ids
// in each xf. Every element therefore adds an entry, even one with nothing to report; skipping it
// would shift all later ones.
std::vector<Xf> read_styles(const Zip& z) {
  auto doc = z.xml("xl/styles.xml");
  auto ss = doc.child("styleSheet");
  std::vector<std::optional<std::uint32_t>> fills;
  for (auto f : ss.child("fills").children("fill")) {
    auto p = f.child("patternFill");
    std::optional<std::uint32_t> c;
    // Colours given by theme or palette index carry no rgb attribute and leave the fill unset, as
    // do patterns other than solid.
    if (std::string_view(p.attribute("patternType").as_string()) == "solid" && p.child("fgColor").attribute("rgb"))
      c = rgb(p.child("fgColor").attribute("rgb").as_string());
    fills.push_back(c);
  }
  std::vector<bool> borders;
  for (auto b : ss.child("borders").children("border")) {
    bool all = true;
    for (const char* side : {"left", "right", "top", "bottom"})
      all = all && b.child(side).attribute("style");
    borders.push_back(all);
  }
  std::vector<bool> bolds;
  for (auto f : ss.child("fonts").children("font")) bolds.push_back(static_cast<bool>(f.child("b")));
  std::vector<Xf> out;
  for (auto x : ss.child("cellXfs").children("xf")) {
    Xf xf;
    // A missing id reads as 0 and so picks the first entry; an id past the list leaves the
    // default.
    auto fi = x.attribute("fillId").as_uint();
    if (fi < fills.size()) xf.fill = fills[fi];
    auto bi = x.attribute("borderId").as_uint();
    xf.border = bi < borders.size() && borders[bi];
    auto fo = x.attribute("fontId").as_uint();
    xf.bold = fo < bolds.size() && bolds[fo];
    auto al = x.child("alignment");
    xf.rotation = al.attribute("textRotation").as_int();
    xf.wrap = al.attribute("wrapText").as_bool();
    out.push_back(xf);
  }
  return out;
}

// The stored width carries the cell padding (5 pixels at the default font's 7-pixel digit); the
// width a writer asked for, as a spreadsheet program shows it, is the rest in digits.
double character_width(double stored) {
  // A stored 10.7109375 is 74.98, so 75 pixels; less the padding of 5 that is 70 / 7 = 10
  // characters.
  double pixels = std::round(stored * 7);
  // Narrow columns scale in proportion instead: 6 pixels give 0.5. Both formulas give 1 at 12
  // pixels, so they meet without a jump.
  if (pixels <= 12) return std::round(pixels / 12 * 100) / 100;
  return std::round((pixels - 5) / 7 * 100) / 100;
}

// Base 26 with digits 1 to 26 and no zero, shifted to start at 0: A is 0, Z is 25, AB is 1 * 26 +
// 2 - 1 = 27. It stops at the first character that is no capital letter; no letters at all give
// -1.
int column_index(std::string_view letters) {
  int n = 0;
  for (char c : letters) {
    if (c < 'A' || c > 'Z') break;
    n = n * 26 + (c - 'A' + 1);
  }
  return n - 1;
}

std::pair<int, int> split_ref(std::string_view ref) {
  std::size_t i = 0;
  while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z') ++i;
  return {column_index(ref.substr(0, i)), std::atoi(std::string(ref.substr(i)).c_str())};
}

}  // namespace

const Cell& Sheet::at(std::string_view name) const {
  // Static because a reference is returned, which must outlive the call.
  static const Cell blank;
  auto it = cells.find(std::string(name));
  return it == cells.end() ? blank : it->second;
}

bool Sheet::merged(std::string_view range) const {
  for (const auto& m : merges)
    if (m == range) return true;
  return false;
}

double Sheet::width(std::string_view letters) const {
  auto it = widths.find(column_index(letters));
  return it == widths.end() ? 0 : it->second;
}

double Sheet::height(int row) const {
  auto it = heights.find(row);
  return it == heights.end() ? 0 : it->second;
}

// Looks at all cells because the map is ordered by name as text, where "A10" comes before "A2";
// its last entry need not be in the last row. Cells that only carry a style do not count.
int Sheet::last_row() const {
  int last = 0;
  for (const auto& [name, c] : cells)
    if (c.type != Cell::Type::Blank) last = std::max(last, split_ref(name).second);
  return last;
}

std::vector<std::string> Workbook::names() const {
  std::vector<std::string> out;
  for (const auto& s : sheets) out.push_back(s.name);
  return out;
}

const Sheet& Workbook::sheet(std::string_view name) const {
  for (const auto& s : sheets)
    if (s.name == name) return s;
  throw std::out_of_range("xlsx_inspect: no sheet " + std::string(name));
}

Workbook inspect(const std::string& path) {
  Zip z(path);
  Workbook wb;

  std::vector<std::string> shared;
  if (auto doc = z.xml("xl/sharedStrings.xml"); doc.child("sst"))
    for (auto si : doc.child("sst").children("si")) shared.push_back(item_text(si));
  auto xfs = read_styles(z);

  std::map<std::string, std::string> targets;  // relationship id -> part name
  auto rels = z.xml("xl/_rels/workbook.xml.rels");
  for (auto r : rels.child("Relationships").children("Relationship")) {
    // A target with a leading slash counts from the archive's root, and zip names have no such
    // slash; others are relative to the workbook's folder: worksheets/sheet1.xml becomes
    // xl/worksheets/sheet1.xml.
    std::string t = r.attribute("Target").as_string();
    targets[r.attribute("Id").as_string()] = t.starts_with("/") ? t.substr(1) : "xl/" + t;
  }

  auto book = z.xml("xl/workbook.xml");
  auto wbn = book.child("workbook");
  // This is where a zip archive that is no workbook gets rejected, since absent parts pass
  // silently until here.
  if (!wbn) throw std::runtime_error("xlsx_inspect: " + path + " has no workbook part");
  wb.active = wbn.child("bookViews").child("workbookView").attribute("activeTab").as_uint();
  for (auto s : wbn.child("sheets").children("sheet")) {
    Sheet sh;
    sh.name = s.attribute("name").as_string();
    std::string part = targets[s.attribute("r:id").as_string()];
    auto doc = z.xml(part);
    auto ws = doc.child("worksheet");
    // One col element covers a one-based range of columns: min 2 and max 4 fill the keys 1, 2 and
    // 3.
    for (auto col : ws.child("cols").children("col"))
      for (int c = col.attribute("min").as_int(); c <= col.attribute("max").as_int(); ++c)
        sh.widths[c - 1] = character_width(col.attribute("width").as_double());
    for (auto row : ws.child("sheetData").children("row")) {
      if (row.attribute("customHeight").as_bool() || row.attribute("ht"))
        sh.heights[row.attribute("r").as_int()] = row.attribute("ht").as_double();
      for (auto c : row.children("c")) {
        Cell cell;
        // A number usually has no type attribute, so it is recognised last, by its having a value.
        // With neither a known type nor a value the cell stays Blank and is kept for its style.
        std::string_view t = c.attribute("t").as_string();
        auto v = c.child("v");
        if (t == "s") {
          auto i = v.text().as_uint();
          cell.type = Cell::Type::Text;
          cell.text = i < shared.size() ? shared[i] : std::string();
        } else if (t == "inlineStr") {
          cell.type = Cell::Type::Text;
          cell.text = item_text(c.child("is"));
        } else if (t == "str") {
          cell.type = Cell::Type::Text;
          cell.text = v.text().get();
        } else if (t == "b") {
          cell.type = Cell::Type::Bool;
          cell.text = v.text().get();
        } else if (t == "e") {
          cell.type = Cell::Type::Error;
          cell.text = v.text().get();
        } else if (v) {
          cell.type = Cell::Type::Number;
          cell.text = v.text().get();
          cell.number = v.text().as_double();
        }
        // A cell without the attribute reads as style 0, the first xf.
        auto s_idx = c.attribute("s").as_uint();
        if (s_idx < xfs.size()) {
          const Xf& xf = xfs[s_idx];
          cell.fill = xf.fill;
          cell.rotation = xf.rotation;
          cell.wrap = xf.wrap;
          cell.border = xf.border;
          cell.bold = xf.bold;
        }
        sh.cells[c.attribute("r").as_string()] = std::move(cell);
      }
    }
    for (auto m : ws.child("mergeCells").children("mergeCell")) sh.merges.push_back(m.attribute("ref").as_string());
    wb.sheets.push_back(std::move(sh));
  }
  return wb;
}

}  // namespace cbt::test::xlsx
