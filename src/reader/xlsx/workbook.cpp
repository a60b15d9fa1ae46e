// The workbook reader: the package is a ZIP of XML parts; the sheet is found through the workbook
// part and its relationships, texts through the shared-string table, displayed numbers through
// the styles' number formats.
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <pugixml.hpp>
#include <unordered_map>

#include "util/json.hpp"
#include "reader/pool/parse.hpp"
#include "util/strings.hpp"
#include "reader/xlsx/workbook.hpp"
#include "util/xml_count.hpp"

namespace cbt::reader::xlsx {
namespace {

constexpr unsigned kParse = pugi::parse_default | pugi::parse_ws_pcdata;
constexpr std::size_t kInlineText = 15;  // what a std::string holds without an allocation

std::string_view local_name(const char* name) {
  std::string_view n(name);
  auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

bool is(const pugi::xml_node& n, std::string_view local) {
  return n.type() == pugi::node_element && local_name(n.name()) == local;
}

pugi::xml_node child(const pugi::xml_node& n, std::string_view local) {
  for (auto c : n.children())
    if (is(c, local)) return c;
  return {};
}

// An attribute by local name; a prefixed one ("r:id") is preferred over a plain one when asked.
pugi::xml_attribute attr(const pugi::xml_node& n, std::string_view local, bool prefixed = false) {
  pugi::xml_attribute plain;
  for (auto a : n.attributes()) {
    std::string_view name(a.name());
    if (local_name(a.name()) != local) continue;
    if (!prefixed || name.find(':') != std::string_view::npos) return a;
    plain = a;
  }
  return plain;
}

// Character data directly inside the element: every own text and CDATA child.
std::string own_text(const pugi::xml_node& n) {
  std::string out;
  for (auto c : n.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

// "_xHHHH_" at i: the UTF-16 unit, or -1.
long escape_at(std::string_view s, std::size_t i) {
  if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    char c = s[k];
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Spreadsheet texts escape characters that XML cannot carry (a carriage return is "_x000D_", an
// underscore before such a pattern "_x005F_"); decoded here to UTF-8. A NUL is dropped, a lone
// surrogate becomes U+FFFD.
std::string decode_escapes(std::string_view s) {
  if (s.find("_x") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    long u = escape_at(s, i);
    if (u < 0) {
      out += s[i++];
      continue;
    }
    i += 7;
    if (u >= 0xD800 && u <= 0xDBFF) {
      long lo = escape_at(s, i);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        i += 7;
        util::AppendUtf8(out, 0x10000 + ((static_cast<std::uint32_t>(u) - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00));
      } else {
        util::AppendUtf8(out, 0xFFFD);
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      util::AppendUtf8(out, 0xFFFD);
    } else if (u != 0) {
      util::AppendUtf8(out, static_cast<std::uint32_t>(u));
    }
  }
  return out;
}

// A string item (<si> or <is>): its own <t> and the <t> of each rich run, phonetic runs skipped.
std::string string_item(const pugi::xml_node& si) {
  std::string out;
  for (auto c : si.children()) {
    if (is(c, "t")) {
      out += own_text(c);
    } else if (is(c, "r")) {
      for (auto t : c.children())
        if (is(t, "t")) out += own_text(t);
    }
  }
  return json::sanitize_utf8(decode_escapes(out));
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A relationship target against the folder of the part that names it; "/xl/..." is absolute.
std::string resolve(std::string_view base_part, std::string_view target) {
  std::string joined;
  if (!target.empty() && target[0] == '/') {
    joined = std::string(target.substr(1));
  } else {
    auto slash = base_part.rfind('/');
    joined = (slash == std::string_view::npos ? std::string() : std::string(base_part.substr(0, slash + 1))) +
             std::string(target);
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    auto end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string seg = joined.substr(start, end - start);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

std::string rels_part_of(std::string_view part) {
  auto slash = part.rfind('/');
  std::string dir = slash == std::string_view::npos ? "" : std::string(part.substr(0, slash + 1));
  std::string file = std::string(slash == std::string_view::npos ? part : part.substr(slash + 1));
  return dir + "_rels/" + file + ".rels";
}

// The namespaces of SpreadsheetML this reader reads: the transitional one, and ISO 29500's strict
// one, whose parts hold the same elements.
constexpr std::string_view kMainNamespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kStrictNamespace = "http://purl.oclc.org/ooxml/spreadsheetml/main";

// The namespace of an element, as its own or an enclosing element declares its prefix.
std::string_view namespace_of(const pugi::xml_node& n) {
  const std::string_view name(n.name());
  const auto colon = name.find(':');
  const std::string decl = colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
  for (auto e = n; e && e.type() == pugi::node_element; e = e.parent())
    if (auto a = e.attribute(decl.c_str())) return a.value();
  return {};
}

// A part whose root is not the element `local` of SpreadsheetML is refused by name: Excel 2007's
// beta wrote its own namespaces (and <sstItem> for <si>), which no spreadsheet program now reads
// as a table; read by local names, such a workbook would lose what it holds without a word.
void check_root(const pugi::xml_node& root, std::string_view local, const std::string& part) {
  if (!is(root, local))
    throw util::xlsx::Error("xlsx: the file is not an xlsx workbook: part " + part + " is no <" + std::string(local) + ">");
  const std::string_view ns = namespace_of(root);
  if (ns == kMainNamespace || ns == kStrictNamespace) return;
  if (ns.starts_with("http://schemas.microsoft.com/office/excel/2006/") ||
      (ns.starts_with("http://schemas.openxmlformats.org/spreadsheetml/2006/") && ns.ends_with("/main")))
    throw util::xlsx::Error("xlsx: the workbook was saved by a beta of Excel 2007 (part " + part + " is in the namespace " +
                std::string(ns) + "), which this reader does not read: save it again as an Excel Workbook (.xlsx)");
  throw util::xlsx::Error("xlsx: the file is not an xlsx workbook: part " + part + " is " +
              (ns.empty() ? std::string("in no namespace") : "in the namespace " + std::string(ns)) +
              ", not SpreadsheetML's (" + std::string(kMainNamespace) + ")");
}

struct Rel {
  std::string type;
  std::string target;  // resolved part name; empty for external targets
};

}  // namespace

struct Reader::Impl {
  zip_t* za = nullptr;
  ReadLimits limits;
  std::size_t total_read = 0;
  std::unordered_map<std::string, zip_uint64_t> entries;  // raw name -> index; a later duplicate wins
  bool date1904 = false;
  struct SheetInfo {
    std::string name;
    std::string part;
  };
  std::vector<SheetInfo> sheets;
  std::vector<std::string> shared;
  std::vector<std::string> xf_formats;  // cellXfs index -> format code
  std::string workbook_part;

  ~Impl() {
    if (za) zip_discard(za);
  }

  std::optional<zip_uint64_t> find(const std::string& name) const {
    if (auto it = entries.find(name); it != entries.end()) return it->second;
    // Part names are case-insensitive in the package format.
    std::optional<zip_uint64_t> found;
    for (const auto& [n, i] : entries)
      if (util::IEqualsAscii(n, name) && (!found || i > *found)) found = i;
    return found;
  }

  std::optional<std::string> read(const std::string& name) {
    auto idx = find(name);
    if (!idx) return std::nullopt;
    zip_file_t* f = zip_fopen_index(za, *idx, 0);
    if (!f) throw util::xlsx::Error("xlsx: cannot read part " + name + " of the workbook: " + zip_strerror(za));
    std::string data;
    char buf[65536];
    while (true) {
      zip_int64_t n = zip_fread(f, buf, sizeof buf);
      if (n < 0) {
        std::string msg = zip_file_strerror(f);
        zip_fclose(f);
        throw util::xlsx::Error("xlsx: cannot read part " + name + " of the workbook: " + msg);
      }
      if (n == 0) break;
      auto un = static_cast<std::size_t>(n);
      if (data.size() + un > limits.max_part_bytes || total_read + un > limits.max_total_bytes) {
        zip_fclose(f);
        throw util::xlsx::Error("xlsx: part " + name + " of the workbook is too large");
      }
      data.append(buf, un);
      total_read += un;
    }
    zip_fclose(f);
    return data;
  }

  pugi::xml_document parse(const std::string& name, const std::string& data) {
    util::XmlElementCounter counter;
    counter.Feed(data);
    if (counter.Elements() > limits.max_elements || counter.Attributes() > limits.max_attributes)
      throw util::xlsx::Error("xlsx: part " + name + " of the workbook holds more XML elements than allowed");
    pugi::xml_document doc;
    auto res = doc.load_buffer(data.data(), data.size(), kParse);
    if (!res) throw util::xlsx::Error("xlsx: part " + name + " of the workbook is not valid XML: " + res.description());
    return doc;
  }

  std::vector<std::pair<std::string, Rel>> rels(const std::string& part) {
    std::vector<std::pair<std::string, Rel>> out;
    std::string name = rels_part_of(part);
    auto data = read(name);
    if (!data) return out;
    auto doc = parse(name, *data);
    for (auto r : doc.document_element().children()) {
      if (!is(r, "Relationship")) continue;
      Rel rel;
      rel.type = attr(r, "Type").value();
      if (std::string_view(attr(r, "TargetMode").value()) != "External")
        rel.target = resolve(part, attr(r, "Target").value());
      out.emplace_back(attr(r, "Id").value(), std::move(rel));
    }
    return out;
  }

  void open(const std::string& path) {
    int code = 0;
    // Through the job's own descriptor in a worker, which opens nothing by name.
    const int fd = pool::OpenInput(path);
    if (fd < 0) throw util::xlsx::Error("xlsx: cannot open the workbook: " + std::string(std::strerror(errno)));
    za = zip_fdopen(fd, 0, &code);
    if (!za) {
      ::close(fd);
      zip_error_t e;
      zip_error_init_with_code(&e, code);
      std::string msg = zip_error_strerror(&e);
      zip_error_fini(&e);
      if (code == ZIP_ER_NOENT || code == ZIP_ER_OPEN || code == ZIP_ER_READ)
        throw util::xlsx::Error("xlsx: cannot open the workbook: " + msg);
      throw util::xlsx::Error("xlsx: the file is not an xlsx workbook: " + msg);
    }
    zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
      if (name) entries[name] = static_cast<zip_uint64_t>(i);
    }

    // The workbook part: named by the package relationships, else at its usual place.
    workbook_part = "xl/workbook.xml";
    for (const auto& [id, rel] : rels("")) {
      (void)id;
      if (ends_with(rel.type, "/officeDocument") && !rel.target.empty()) workbook_part = rel.target;
    }
    auto wb = read(workbook_part);
    if (!wb) throw util::xlsx::Error("xlsx: the file is not an xlsx workbook: it has no workbook part");
    auto doc = parse(workbook_part, *wb);
    auto root = doc.document_element();
    check_root(root, "workbook", workbook_part);
    if (auto pr = child(root, "workbookPr")) {
      std::string_view v = attr(pr, "date1904").value();
      date1904 = v == "1" || v == "true";
    }
    auto relmap = rels(workbook_part);
    auto target_of = [&](std::string_view id) -> std::string {
      for (const auto& [rid, rel] : relmap)
        if (rid == id) return rel.target;
      return {};
    };
    for (auto s : child(root, "sheets").children()) {
      if (!is(s, "sheet")) continue;
      sheets.push_back({attr(s, "name").value(), target_of(attr(s, "id", true).value())});
    }

    std::string sst_part, styles_part;
    for (const auto& [id, rel] : relmap) {
      (void)id;
      if (ends_with(rel.type, "/sharedStrings")) sst_part = rel.target;
      if (ends_with(rel.type, "/styles")) styles_part = rel.target;
    }
    if (sst_part.empty()) sst_part = resolve(workbook_part, "sharedStrings.xml");
    if (styles_part.empty()) styles_part = resolve(workbook_part, "styles.xml");

    if (auto data = read(sst_part)) {
      auto sdoc = parse(sst_part, *data);
      check_root(sdoc.document_element(), "sst", sst_part);
      for (auto si : sdoc.document_element().children())
        if (is(si, "si")) shared.push_back(string_item(si));
    }
    if (auto data = read(styles_part)) {
      auto sdoc = parse(styles_part, *data);
      auto ss = sdoc.document_element();
      check_root(ss, "styleSheet", styles_part);
      std::unordered_map<long, std::string> custom;
      for (auto f : child(ss, "numFmts").children())
        if (is(f, "numFmt")) custom[attr(f, "numFmtId").as_llong(-1)] = attr(f, "formatCode").value();
      for (auto xf : child(ss, "cellXfs").children()) {
        if (!is(xf, "xf")) continue;
        long id = attr(xf, "numFmtId").as_llong(0);
        auto it = custom.find(id);
        xf_formats.push_back(it != custom.end() ? it->second : std::string(builtin_format(static_cast<int>(id))));
      }
    }
  }

  std::string_view format_of(const pugi::xml_node& c) const {
    auto s = attr(c, "s");
    if (!s) return "General";
    long long i = s.as_llong(-1);
    if (i < 0 || static_cast<std::size_t>(i) >= xf_formats.size()) return "General";
    return xf_formats[static_cast<std::size_t>(i)];
  }

  // A text cell's text as its format's text section shows it.
  void shown_text(const pugi::xml_node& c, std::string& text) const {
    const std::string_view code = format_of(c);
    if (code == "General") return;
    if (auto shown = format_text(text, code)) text = json::sanitize_utf8(*shown);
  }

  // The displayed text of the cell at (row, col) of `sheet` (zero-based), and whether it holds a
  // value or a formula at all. A shared string the table does not hold refuses the workbook: the
  // cell is not empty.
  bool cell_value(const pugi::xml_node& c, std::string& out, std::string_view sheet, long row, long col) const {
    auto v = child(c, "v");
    auto f = child(c, "f");
    std::string_view t = attr(c, "t").value();
    out.clear();
    if (t == "inlineStr") {
      auto isn = child(c, "is");
      if (isn)
        out = string_item(isn);
      else if (v)
        out = json::sanitize_utf8(decode_escapes(own_text(v)));
      shown_text(c, out);
      return isn || v || f;
    }
    if (!v) return static_cast<bool>(f);
    std::string raw = own_text(v);
    if (t == "s") {
      long long idx = -1;
      std::string_view r = raw;
      while (!r.empty() && (r.front() == ' ' || r.front() == '\t' || r.front() == '\n' || r.front() == '\r')) r.remove_prefix(1);
      while (!r.empty() && (r.back() == ' ' || r.back() == '\t' || r.back() == '\n' || r.back() == '\r')) r.remove_suffix(1);
      auto res = std::from_chars(r.data(), r.data() + r.size(), idx);
      if (res.ec != std::errc() || res.ptr != r.data() + r.size() || idx < 0 ||
          static_cast<std::size_t>(idx) >= shared.size())
        throw util::xlsx::Error("xlsx: sheet " + std::string(sheet) + ", cell " + cell_name(static_cast<int>(row), static_cast<int>(col)) +
                    " names shared string \"" + json::sanitize_utf8(std::string(r.substr(0, 32))) + "\", which the workbook's " +
                    std::to_string(shared.size()) + " shared strings do not hold");
      out = shared[static_cast<std::size_t>(idx)];
      shown_text(c, out);
    } else if (t == "str") {
      out = json::sanitize_utf8(decode_escapes(raw));
      shown_text(c, out);
    } else if (t == "b") {
      out = raw == "1" ? "TRUE" : raw == "0" ? "FALSE" : raw;
    } else if (t == "e") {
      out = json::sanitize_utf8(raw);
    } else if (t == "d") {
      // An ISO 8601 date (SheetJS with cellDates) shows through its number format.
      if (auto shown = format_date_text(util::TrimSpace(raw), format_of(c), date1904))
        out = std::move(*shown);
      else
        out = json::sanitize_utf8(raw);
    } else {
      std::string_view r = raw;
      while (!r.empty() && (r.front() == ' ' || r.front() == '+')) r.remove_prefix(1);
      while (!r.empty() && r.back() == ' ') r.remove_suffix(1);
      double d = 0;
      auto res = std::from_chars(r.data(), r.data() + r.size(), d);
      if (!r.empty() && res.ec == std::errc() && res.ptr == r.data() + r.size() && std::isfinite(d))
        out = format_number(d, format_of(c), date1904);
      else
        out = json::sanitize_utf8(raw);
    }
    return true;
  }

  util::xlsx::Rows rows(std::string_view name) {
    if (!za) throw util::xlsx::Error("xlsx: the workbook is closed");
    const SheetInfo* info = nullptr;
    for (const auto& s : sheets)
      if (s.name == name) info = &s;
    if (!info)
      for (const auto& s : sheets)
        if (util::IEqualsAscii(s.name, name)) info = &s;
    if (!info) throw util::xlsx::Error("xlsx: sheet " + std::string(name) + " does not exist");
    auto data = info->part.empty() ? std::nullopt : read(info->part);
    if (!data) throw util::xlsx::Error("xlsx: sheet " + std::string(name) + " has no worksheet part");
    auto doc = parse(info->part, *data);
    data.reset();
    auto root = doc.document_element();
    if (!is(root, "worksheet")) throw util::xlsx::Error("xlsx: sheet " + std::string(name) + " is not a worksheet");
    check_root(root, "worksheet", info->part);

    util::xlsx::Rows out;
    std::size_t slots = 0;
    auto budget = [&](std::size_t more) {
      slots += more;
      if (slots > limits.max_cells) throw util::xlsx::Error("xlsx: sheet " + std::string(name) + " has too many cells");
    };
    // What the rows hold, counted before each is built: a few kilobytes of one shared string
    // shown in many cells would otherwise become hundreds of megabytes here and in the server.
    std::size_t rowSlots = 0, cellSlots = 0, longText = 0, allText = 0;
    auto hold = [&](std::size_t rowsMore, std::size_t cellsMore, std::size_t textMore) {
      rowSlots += rowsMore;
      cellSlots += cellsMore;
      allText += textMore;
      if (textMore > kInlineText) longText += textMore + 1;
      if (limits.max_held != SIZE_MAX) {
        const std::size_t held = HeldBytes(rowSlots, cellSlots, longText, allText);
        if (held > limits.max_held)
          throw TooMuchToHold("xlsx: sheet " + std::string(name) + " makes " + std::to_string(held) +
                                  " bytes of rows, more than the workbook's size allows (at most " +
                                  std::to_string(limits.max_held) + ")",
                              held);
      }
    };
    long prev_row = 0;
    std::string text;
    std::size_t text_bytes = 0;
    const std::size_t most_text = limits.text_factor == 0 ? SIZE_MAX : limits.text_factor * total_read + limits.text_floor;
    for (auto row : child(root, "sheetData").children()) {
      if (!is(row, "row")) continue;
      long r = prev_row + 1;
      if (auto ra = attr(row, "r")) {
        r = ra.as_llong(0);
        if (r < 1 || r > util::xlsx::kMaxRows) throw util::xlsx::Error("xlsx: sheet " + std::string(name) + " has an invalid row number");
      }
      prev_row = r;
      if (static_cast<std::size_t>(r) > out.size()) {
        budget(static_cast<std::size_t>(r) - out.size());
        hold(static_cast<std::size_t>(r) - out.size(), 0, 0);
        out.resize(static_cast<std::size_t>(r));
      }
      auto& cells = out[static_cast<std::size_t>(r - 1)];
      long prev_col = -1;
      for (auto c : row.children()) {
        if (!is(c, "c")) continue;
        long col = prev_col + 1;
        if (auto ca = attr(c, "r")) {
          auto ref = parse_cell(ca.value());
          if (!ref) throw util::xlsx::Error("xlsx: sheet " + std::string(name) + " has an invalid cell reference");
          col = ref->col;
        }
        if (col >= util::xlsx::kMaxCols) throw util::xlsx::Error("xlsx: sheet " + std::string(name) + " has an invalid cell reference");
        prev_col = col;
        if (!cell_value(c, text, name, r - 1, col)) continue;
        text_bytes += text.size();
        if (text_bytes > most_text)
          throw util::xlsx::Error("xlsx: sheet " + std::string(name) + " shows more text than the workbook's size allows");
        const std::size_t more =
            static_cast<std::size_t>(col) >= cells.size() ? static_cast<std::size_t>(col) + 1 - cells.size() : 0;
        hold(0, more, text.size());
        if (more > 0) {
          budget(more);
          cells.resize(static_cast<std::size_t>(col) + 1);
        }
        cells[static_cast<std::size_t>(col)] = std::move(text);
      }
    }
    return out;
  }
};

std::size_t HeldBytes(std::size_t rows, std::size_t cells, std::size_t longTextBytes, std::size_t textBytes) {
  // decoded: a vector per row, a string per cell and the long texts' own bytes; encoded: a count
  // per row, a length per cell and every text's bytes
  return rows * (sizeof(std::vector<std::string>) + 8) + cells * (sizeof(std::string) + 8) + longTextBytes + textBytes;
}

Reader::Reader(const std::string& path, ReadLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  impl_->open(path);
}
Reader::~Reader() = default;
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

std::vector<std::string> Reader::sheet_names() const {
  std::vector<std::string> out;
  if (impl_)
    for (const auto& s : impl_->sheets) out.push_back(s.name);
  return out;
}

util::xlsx::Rows Reader::rows(std::string_view sheet) {
  if (!impl_) throw util::xlsx::Error("xlsx: the workbook is closed");
  return impl_->rows(sheet);
}

void Reader::close() { impl_.reset(); }

util::xlsx::Rows read_sheet(const std::string& path, std::string_view sheet, ReadLimits limits) {
  Reader r(path, limits);
  return r.rows(sheet);
}

}  // namespace cbt::reader::xlsx
