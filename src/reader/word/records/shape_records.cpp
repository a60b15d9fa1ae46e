// Decoding of drawn shapes (DrawingML and VML) into the shape records.
#include "reader/word/records/shape_records.hpp"

#include "reader/word/records/parts.hpp"
#include "reader/word/records/vml_style.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <pugixml.hpp>
#include <unordered_map>

namespace cbt::reader::word::records {
namespace {

// Turns drawn shapes, DrawingML or VML, into a tree of records holding place, paint, line,
// geometry and text. Both shape entry points first number the drawing's text boxes by node, then
// walk the elements with that index, so a shape names its text by position instead of copying it.
// What cannot be drawn is noted in `unshown` and decoding goes on where it can. Finding a VML type
// outside the shape's own picture needs a live ShapeTypesScope on the same thread and document.
// Lengths at the top are EMU; inside a group they are the group's own units.
constexpr std::int64_t kEmuPerPoint = 12700;
// Groups in groups: deep enough for any drawing, shallow enough for the stack.
constexpr int kMaxGroupDepth = 32;


// Tells an attribute that is written but empty from one that is absent, which matters where a
// record's default or a type's value must stand only in the second case.
bool has_attr(const pugi::xml_node& n, std::string_view name) {
  for (auto a : n.attributes())
    if (LocalName(a.name()) == name) return true;
  return false;
}

// A whole number as written; `fallback` when it is none (shapes are drawn leniently: a value
// that cannot be read keeps its default, as a word processor does).
std::int64_t number(std::string_view v, std::int64_t fallback = 0) {
  // strtod needs a terminated string, which a view does not promise.
  std::string s(v);
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it, so an old ERANGE would make a good
  // number fail.
  errno = 0;
  const double d = std::strtod(s.c_str(), &end);
  // The limit of 9e15 lies under 2^53, so whole numbers are exact in the double and llround cannot
  // overflow. Text after the number is ignored: "12abc" gives 12 and "1.5" gives 2.
  if (end == s.c_str() || errno == ERANGE || !std::isfinite(d) || std::fabs(d) > 9e15) return fallback;
  return static_cast<std::int64_t>(std::llround(d));
}

std::int64_t attr_number(const pugi::xml_node& n, std::string_view name, std::int64_t fallback = 0) {
  return has_attr(n, name) ? number(LocalAttribute(n, name), fallback) : fallback;
}

// A word known to neither on() nor off() is false in both, so the caller picks the default by the
// one it asks: `!off(x)` means yes unless denied, `on(x)` means no unless said.
bool on(std::string_view v) { return v == "1" || v == "true" || v == "t" || v == "on"; }
bool off(std::string_view v) { return v == "0" || v == "false" || v == "f" || v == "off"; }

template <class F>
void each_element(const pugi::xml_node& n, F&& f) {
  // Text, comments and processing instructions between the elements are passed over; names arrive
  // without their prefix.
  for (auto c : n.children())
    if (c.type() == pugi::node_element) f(LocalName(c.name()), c);
}

// Gives the first child element of that local name, or a null node, which tests false.
pugi::xml_node child(const pugi::xml_node& n, std::string_view name) {
  pugi::xml_node found;
  each_element(n, [&](std::string_view cn, const pugi::xml_node& c) {
    if (!found && cn == name) found = c;
  });
  return found;
}

// ---- DrawingML --------------------------------------------------------------------------------

bool decode_color(const pugi::xml_node& n, ShapeColor& out) {
  const std::string_view name = LocalName(n.name());
  // Built aside and moved out at the end, so `out` keeps its old value when the element is no
  // colour.
  ShapeColor c;
  if (name == "srgbClr") {
    c.kind = ShapeColor::Kind::Rgb, c.value = LocalAttribute(n, "val");
  } else if (name == "schemeClr") {
    c.kind = ShapeColor::Kind::Scheme, c.value = LocalAttribute(n, "val");
  } else if (name == "sysClr") {
    c.kind = ShapeColor::Kind::Rgb, c.value = LocalAttribute(n, "lastClr");
    // Without the saved colour only "window" is taken as white; any other system colour becomes
    // black.
    if (c.value.empty()) c.value = LocalAttribute(n, "val") == "window" ? "FFFFFF" : "000000";
  } else if (name == "prstClr") {
    static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
        {"black", "000000"}, {"white", "FFFFFF"}, {"red", "FF0000"},    {"green", "008000"}, {"blue", "0000FF"},
        {"yellow", "FFFF00"}, {"gray", "808080"}, {"orange", "FFA500"}, {"purple", "800080"}, {"cyan", "00FFFF"},
        {"magenta", "FF00FF"}, {"lime", "00FF00"}, {"navy", "000080"}, {"brown", "A52A2A"}, {"pink", "FFC0CB"}};
    // A preset name missing from the table still counts as a colour and comes out black.
    c.kind = ShapeColor::Kind::Rgb, c.value = "000000";
    const std::string v = LocalAttribute(n, "val");
    for (auto [k, rgb] : kNames)
      if (v == k) c.value = rgb;
  } else if (name == "scrgbClr") {
    auto part = [&](std::string_view a) {
      // The parts run from 0 to 100000: 50000 * 255 / 100000 is 127, written "7F". attr_number's
      // limit keeps the product inside 64 bits, and the clamp keeps each part to two digits, so
      // the buffer holds all six and the terminator.
      return static_cast<int>(std::clamp<std::int64_t>(attr_number(n, a) * 255 / 100000, 0, 255));
    };
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X%02X%02X", part("r"), part("g"), part("b"));
    c.kind = ShapeColor::Kind::Rgb, c.value = buf;
  } else {
    return false;
  }
  // Each child element is a change to the colour, kept as name and value in document order,
  // because applying them in another order can give another colour.
  each_element(n, [&](std::string_view mn, const pugi::xml_node& m) { c.mods.emplace_back(mn, attr_number(m, "val")); });
  out = std::move(c);
  return true;
}

// The first colour among the node's children.
bool first_color(const pugi::xml_node& n, ShapeColor& out) {
  bool found = false;
  each_element(n, [&](std::string_view, const pugi::xml_node& c) {
    // Children that are no colour are passed over, and nothing more is decoded once one has been
    // read.
    if (!found) found = decode_color(c, out);
  });
  return found;
}

// A fill element (noFill, solidFill, gradFill, pattFill, blipFill) into the paint; false when the
// element is no fill.
bool decode_fill(std::string_view name, const pugi::xml_node& n, ShapePaint& paint, std::string& unshown) {
  if (name == "noFill") {
    paint.kind = ShapePaint::Kind::None;
  } else if (name == "solidFill") {
    // A solid fill whose colour cannot be read paints nothing, rather than leaving the paint at
    // whatever it was before.
    paint.kind = first_color(n, paint.color) ? ShapePaint::Kind::Solid : ShapePaint::Kind::None;
  } else if (name == "gradFill") {
    // drawn in its first stop's colour
    bool found = false;
    if (auto list = child(n, "gsLst"))
      each_element(list, [&](std::string_view gn, const pugi::xml_node& gs) {
        // The first stop means the first in document order with a readable colour; the stops'
        // positions are not compared.
        if (!found && gn == "gs") found = first_color(gs, paint.color);
      });
    paint.kind = found ? ShapePaint::Kind::Solid : ShapePaint::Kind::None;
  } else if (name == "pattFill") {
    const auto fg = child(n, "fgClr");
    // A pattern is reduced to its foreground colour, drawn solid.
    paint.kind = fg && first_color(fg, paint.color) ? ShapePaint::Kind::Solid : ShapePaint::Kind::None;
  } else if (name == "blipFill") {
    // The paint is left as it was and only the note is set; the element still counts as a fill, so
    // the result is true.
    unshown = "a shape filled with a picture";
  } else {
    return false;
  }
  return true;
}

// Names and formulas stay text, in document order, since a guide's formula may refer to guides
// listed before it.
void decode_guides(const pugi::xml_node& list, std::vector<std::pair<std::string, std::string>>& into) {
  each_element(list, [&](std::string_view name, const pugi::xml_node& gd) {
    if (name == "gd") into.emplace_back(LocalAttribute(gd, "name"), LocalAttribute(gd, "fmla"));
  });
}

void decode_geometry(std::string_view name, const pugi::xml_node& n, ShapeGeometry& g) {
  if (name == "prstGeom") {
    // Starting afresh drops the adjust values and paths of an earlier geometry element, so two of
    // them never mix.
    g = {};
    g.preset = LocalAttribute(n, "prst");
    if (auto av = child(n, "avLst")) decode_guides(av, g.adjust);
    return;
  }
  g = {};
  // Any name but prstGeom lands here; decode_shape_properties passes only prstGeom and custGeom.
  g.custom = true;
  each_element(n, [&](std::string_view cn, const pugi::xml_node& c) {
    if (cn == "avLst") decode_guides(c, g.adjust);
    if (cn == "gdLst") decode_guides(c, g.guides);
    if (cn != "pathLst") return;
    each_element(c, [&](std::string_view pn, const pugi::xml_node& p) {
      if (pn != "path") return;
      // The reference stays valid while the commands are read, because the next path is added only
      // after this one is finished.
      ShapePath& path = g.paths.emplace_back();
      path.w = attr_number(p, "w");
      path.h = attr_number(p, "h");
      const std::string fill = LocalAttribute(p, "fill");
      // A path is filled unless it says "none". Any other word but "norm" is kept as its shade:
      // "darken" gives a filled path with shade "darken", and no attribute gives a filled path
      // with an empty shade.
      path.fill = fill != "none";
      if (fill != "none" && fill != "norm") path.shade = fill;
      path.stroke = !off(LocalAttribute(p, "stroke"));
      each_element(p, [&](std::string_view op, const pugi::xml_node& cmd) {
        // Each child becomes a command, also one without points such as close, which then has no
        // arguments.
        ShapePathCommand& command = path.commands.emplace_back();
        command.op = std::string(op);
        if (op == "arcTo") {
          // The order is fixed: width radius, height radius, start angle, swing angle. They stay
          // text because a guide's name may stand in place of a number.
          for (auto a : {"wR", "hR", "stAng", "swAng"}) command.args.push_back(LocalAttribute(cmd, a));
          return;
        }
        // Points are laid out flat as x, y, x, y, so a moveTo has two arguments and a cubicBezTo
        // with three points has six.
        each_element(cmd, [&](std::string_view ptn, const pugi::xml_node& pt) {
          if (ptn != "pt") return;
          command.args.push_back(LocalAttribute(pt, "x"));
          command.args.push_back(LocalAttribute(pt, "y"));
        });
      });
    });
  });
}

void decode_xfrm(const pugi::xml_node& x, DrawnShape& s) {
  // Rotation is in 60000ths of a degree, so 90 degrees is 5400000; decode_vml_box scales to the
  // same unit.
  s.rot = attr_number(x, "rot");
  s.flipH = on(LocalAttribute(x, "flipH"));
  s.flipV = on(LocalAttribute(x, "flipV"));
  each_element(x, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "off") s.x = attr_number(c, "x"), s.y = attr_number(c, "y");
    if (name == "ext") s.cx = attr_number(c, "cx"), s.cy = attr_number(c, "cy");
    // The child offset and extent give the coordinate space in which a group's children are
    // placed; the group's own off and ext say where that space lands.
    if (name == "chOff") s.chX = attr_number(c, "x"), s.chY = attr_number(c, "y");
    if (name == "chExt") s.chCx = attr_number(c, "cx"), s.chCy = attr_number(c, "cy");
  });
}

// These are DrawingML's own words for arrow type and size; decode_vml_paint translates VML's words
// into them, so both kinds of shape share one vocabulary.
void decode_arrow(const pugi::xml_node& n, ShapeArrow& a) {
  a.type = LocalAttribute(n, "type");
  a.width = LocalAttribute(n, "w");
  a.length = LocalAttribute(n, "len");
}

void decode_line(const pugi::xml_node& ln, ShapeLine& line, std::string& unshown) {
  // Set only when written, so that a line element without a width keeps the record's default.
  if (has_attr(ln, "w")) line.width = attr_number(ln, "w");
  each_element(ln, [&](std::string_view name, const pugi::xml_node& c) {
    // A picture fill on the line must not mark the whole shape as unshown, so the note goes into a
    // string that is dropped.
    std::string ignored;
    // True means the element was the line's paint and needs no further look.
    if (decode_fill(name, c, line.paint, ignored)) return;
    if (name == "prstDash") line.dash = LocalAttribute(c, "val");
    if (name == "headEnd") decode_arrow(c, line.head);
    if (name == "tailEnd") decode_arrow(c, line.tail);
  });
  (void)unshown;
}

void decode_shape_properties(const pugi::xml_node& spPr, DrawnShape& s) {
  each_element(spPr, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "xfrm") decode_xfrm(c, s);
    else if (name == "prstGeom" || name == "custGeom") decode_geometry(name, c, s.geometry);
    else if (name == "ln") decode_line(c, s.line, s.unshown);
    else decode_fill(name, c, s.fill, s.unshown);
  });
}

// A drawing's text boxes (txbxContent) by node, each to its place among them.
using TextBoxes = std::unordered_map<const void*, std::size_t>;

// The txbxContent elements of a drawing in the order the run's text boxes are read from it:
// every element but a picture searched, a text box's own content not.
void text_boxes_in_order(const pugi::xml_node& n, std::vector<pugi::xml_node>& out, int depth = 0) {
  // Bounds the recursion. A text box nested deeper is not listed, and box_index then gives the
  // past-the-end value for it.
  if (depth > 256) return;
  each_element(n, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "txbxContent") out.push_back(c);
    else if (name != "pic") text_boxes_in_order(c, out, depth + 1);
  });
}

// The index of the text box among those of the drawing; past them all when not found.
std::size_t box_index(const TextBoxes& boxes, const pugi::xml_node& content) {
  // Nodes are matched by the address of their data in the tree, so the document must not be
  // changed between indexing and decoding.
  const auto it = boxes.find(content.internal_object());
  return it == boxes.end() ? boxes.size() : it->second;
}

TextBoxes indexed(const std::vector<pugi::xml_node>& inOrder) {
  TextBoxes out;
  // The position in the list is the number by which a shape's text later refers to its box.
  for (std::size_t i = 0; i < inOrder.size(); ++i) out.emplace(inOrder[i].internal_object(), i);
  return out;
}

// The look of a text box's first paragraph and run: alignment, size, colour.
void decode_text_look(const pugi::xml_node& content, ShapeText& text) {
  // Only a paragraph directly in the box counts; without one the look keeps its defaults.
  const auto p = content.find_child([](const pugi::xml_node& c) { return LocalName(c.name()) == "p"; });
  if (!p) return;
  if (auto pPr = child(p, "pPr"))
    if (auto jc = child(pPr, "jc")) text.align = LocalAttribute(jc, "val");
  // The search goes through the whole paragraph in document order. The test on the parent leaves
  // out the properties of the paragraph mark, which sit in pPr. If the first run has no
  // properties, those of a later run are found.
  const auto rPr = p.find_node([](const pugi::xml_node& c) {
    return LocalName(c.name()) == "rPr" && LocalName(c.parent().name()) == "r";
  });
  if (!rPr) return;
  // Font size is in half points: 24 means 12 points.
  if (auto sz = child(rPr, "sz")) text.halfPoints = attr_number(sz, "val");
  if (auto color = child(rPr, "color")) {
    const std::string v = LocalAttribute(color, "val");
    // Only six hex digits are taken, so "auto" leaves the colour unset.
    if (v.size() == 6 && std::all_of(v.begin(), v.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); }))
      text.color = v;
  }
}

void decode_wsp(const pugi::xml_node& wsp, DrawnShape& s, const TextBoxes& boxes) {
  // Text settings may come from the style, the body properties or the box, in any order, so each
  // creates the text record if needed. This flag remembers whether a real text box was among them.
  bool textBox = false;
  each_element(wsp, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "cNvSpPr") {
      if (on(LocalAttribute(c, "txBox"))) s.textBoxOnly = true;
    } else if (name == "spPr") {
      decode_shape_properties(c, s);
    } else if (name == "style") {
      each_element(c, [&](std::string_view rn, const pugi::xml_node& ref) {
        // The style gives an index and a colour for line and fill. They are kept apart from the
        // shape's own line and fill, so neither overwrites the other here.
        if (rn == "lnRef") s.lineRefIdx = attr_number(ref, "idx"), first_color(ref, s.lineRefColor);
        if (rn == "fillRef") s.fillRefIdx = attr_number(ref, "idx"), first_color(ref, s.fillRefColor);
        if (rn == "fontRef") first_color(ref, (s.text ? *s.text : s.text.emplace()).fontColor);
      });
    } else if (name == "txbx") {
      if (auto content = child(c, "txbxContent")) {
        ShapeText& t = s.text ? *s.text : s.text.emplace();
        textBox = true;
        // Only the box's number is stored; the content itself is looked at just for the first
        // paragraph's look.
        t.box = box_index(boxes, content);
        decode_text_look(content, t);
      }
    } else if (name == "bodyPr") {
      ShapeText& t = s.text ? *s.text : s.text.emplace();
      if (has_attr(c, "anchor")) t.anchor = LocalAttribute(c, "anchor");
      // Each inset falls back to the value already in the record, so one that is not written, or
      // cannot be read, keeps its default.
      t.left = attr_number(c, "lIns", t.left), t.top = attr_number(c, "tIns", t.top);
      t.right = attr_number(c, "rIns", t.right), t.bottom = attr_number(c, "bIns", t.bottom);
    }
  });
  // a text look with no text box is no text
  if (!textBox) s.text.reset();
}

void decode_group(const pugi::xml_node& g, DrawnShape& s, const TextBoxes& boxes, int depth) {
  // Set before the depth check, so that a group cut off for its depth is still recorded as a
  // group, with no children.
  s.group = true;
  // The outermost group has depth 0, so 32 further levels are decoded and the next one is refused.
  if (depth > kMaxGroupDepth) {
    s.unshown = "shapes grouped too deeply";
    return;
  }
  each_element(g, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "grpSpPr") {
      each_element(c, [&](std::string_view pn, const pugi::xml_node& x) {
        // Of a group's properties only the transform is read; its fill is not.
        if (pn == "xfrm") decode_xfrm(x, s);
      });
    } else if (name == "wsp") {
      // The new child is filled in place. Decoding it adds only to its own children, so the
      // reference into this list stays valid.
      decode_wsp(c, s.children.emplace_back(), boxes);
    } else if (name == "grpSp" || name == "wgp") {
      decode_group(c, s.children.emplace_back(), boxes, depth + 1);
    } else if (name == "graphicFrame") {
      // The note goes on the group, and its other shapes are still decoded.
      s.unshown = "a chart or table in a group of shapes";
    }
  });
}

// ---- VML --------------------------------------------------------------------------------------

bool is_vml_kind(std::string_view name) {
  // Serves both as the test for a whole VML shape and as the filter for a group's children; a
  // shapetype is not in the list, since it only describes shapes.
  return name == "shape" || name == "rect" || name == "oval" || name == "roundrect" || name == "line" ||
         name == "polyline" || name == "curve" || name == "arc" || name == "group";
}

// A length with an optional unit in points; a bare number is `bare` points per unit.
double vml_points(std::string_view v, double bare) {
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  // `unit` below is a view into this copy, so the copy must live to the end of the function.
  std::string s(v);
  char* end = nullptr;
  const double n = std::strtod(s.c_str(), &end);
  // Text that is no number, or one beyond 1e9, counts as 0; the limit keeps later scaling to EMU
  // within 64 bits.
  if (end == s.c_str() || !std::isfinite(n) || std::fabs(n) > 1e9) return 0;
  std::string_view unit(end);
  while (!unit.empty() && unit.back() == ' ') unit.remove_suffix(1);
  if (unit == "pt") return n;
  if (unit == "in") return n * 72;
  // An inch is 72 points or 2.54 cm, so "2.54cm" gives 72.
  if (unit == "cm") return n * 72 / 2.54;
  if (unit == "mm") return n * 72 / 25.4;
  if (unit == "pc") return n * 12;
  // A pixel is 1/96 inch, which is 0.75 points.
  if (unit == "px") return n * 0.75;
  if (unit == "emu") return n / kEmuPerPoint;
  // Reached with no unit and also with one not listed above, which is then read as if it were not
  // there.
  return n * bare;
}

// The declarations of a VML style attribute by name.
std::string style_value(std::string_view style, std::string_view name) {
  std::string out;
  ForEachVmlStyleDeclaration(style, [&](std::string_view key, std::string_view value) {
    // A later declaration of the same name replaces an earlier one, as in CSS; the result is empty
    // when there is none.
    if (key == name) out = std::string(value);
  });
  return out;
}

// Two numbers "a,b" (coordsize, coordorigin, from, to); missing ones keep their values.
void pair_of(std::string_view v, double& a, double& b, double bare) {
  if (v.empty()) return;
  const auto comma = v.find(',');
  // Without a comma the whole text is the first number. "100" sets only `a`, ",200" only `b`, and
  // "10," leaves `b` alone.
  const auto first = v.substr(0, comma);
  if (!first.empty()) a = vml_points(first, bare);
  if (comma != std::string_view::npos && comma + 1 < v.size()) b = vml_points(v.substr(comma + 1), bare);
}

// A VML colour: #RRGGBB, #RGB or a name, maybe followed by a palette index ("red [10]"); "" for
// none that can be read.
std::string vml_color(std::string v) {
  if (const auto blank = v.find(' '); blank != std::string::npos) v.resize(blank);
  // Lower-casing lets names match the table below. Hex digits come back in lower case too, so a
  // comparison with a DrawingML value must ignore case.
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto hex = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
  };
  if (v.size() == 7 && v[0] == '#' && hex(v.substr(1))) return v.substr(1);
  // Each digit is doubled: "#f80" gives "ff8800".
  if (v.size() == 4 && v[0] == '#' && hex(v.substr(1))) return std::string{v[1], v[1], v[2], v[2], v[3], v[3]};
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"black", "000000"},  {"white", "ffffff"},  {"red", "ff0000"},    {"green", "008000"},    {"blue", "0000ff"},
      {"yellow", "ffff00"}, {"aqua", "00ffff"},   {"fuchsia", "ff00ff"}, {"gray", "808080"},    {"lime", "00ff00"},
      {"maroon", "800000"}, {"navy", "000080"},   {"olive", "808000"},  {"purple", "800080"},   {"silver", "c0c0c0"},
      {"teal", "008080"},   {"window", "ffffff"}, {"windowtext", "000000"}};
  for (auto [name, rgb] : kNames)
    if (v == name) return std::string(rgb);
  return {};
}

void set_rgb(ShapePaint& paint, const std::string& value) {
  const std::string rgb = vml_color(value);
  // An unreadable colour leaves the paint as it stands, be it the default or a colour set earlier.
  if (rgb.empty()) return;
  paint.kind = ShapePaint::Kind::Solid;
  paint.color = {ShapeColor::Kind::Rgb, rgb, {}};
}

// Arrow sizes come down to DrawingML's three words; "medium", an unknown word and no attribute at
// all give "med".
std::string vml_arrow_size(const std::string& v, bool width) {
  if (v == "narrow" || v == "short") return "sm";
  if (v == "wide" || v == "long") return "lg";
  (void)width;
  return "med";
}

// The shape types of the document by id, found once per decoding of a document part.
struct ShapeTypes {
  // The document root, compared with a shape's own root so that an id is never looked up in
  // another document.
  pugi::xml_node root;
  // Set when the index is built, so the document is walked at most once per scope, and not at all
  // if no lookup needs it.
  bool indexed = false;
  std::unordered_map<std::string, pugi::xml_node> byId;  // the first of each id
};
// Null outside any ShapeTypesScope; shape_type then finds only types in the shape's own picture.
// Being per thread, a scope does not serve shapes decoded on another thread.
thread_local ShapeTypes* currentTypes = nullptr;

// The reference comes as "#id" while the type's own attribute is the bare id, so the leading mark
// is taken off first. A null node means no type was found, and the callers then use the shape's
// own attributes alone.
pugi::xml_node shape_type(const pugi::xml_node& shape, std::string id) {
  if (!id.empty() && id[0] == '#') id.erase(0, 1);
  if (id.empty()) return {};
  // most often in the same picture, just before the shape: its first few elements are looked at
  // (a crafted picture of many shapes and types costs no more than the document's index)
  pugi::xml_node picture = shape.parent();
  while (picture && LocalName(picture.name()) != "pict" && LocalName(picture.name()) != "object") picture = picture.parent();
  if (picture) {
    int looked = 0;
    // The count includes text and comments between the elements, not just shapes and types.
    for (auto c = picture.first_child(); c && looked < 16; c = c.next_sibling(), ++looked)
      if (c.type() == pugi::node_element && LocalName(c.name()) == "shapetype" && LocalAttribute(c, "id") == id) return c;
  }
  ShapeTypes* types = currentTypes;
  if (!types || shape.root() != types->root) return {};
  if (!types->indexed) {
    types->indexed = true;
    // Walks the tree without recursion, so deep nesting costs no stack: down to the first child if
    // there is one, else up until a node has a next sibling. Climbing past the root gives a null
    // node, which ends the loop.
    for (auto n = types->root.first_child(); n;) {
      // emplace does not replace an entry, so the first type of a repeated id wins.
      if (n.type() == pugi::node_element && LocalName(n.name()) == "shapetype") types->byId.emplace(LocalAttribute(n, "id"), n);
      if (n.first_child()) {
        n = n.first_child();
      } else {
        while (n && !n.next_sibling()) n = n.parent();
        if (n) n = n.next_sibling();
      }
    }
  }
  const auto it = types->byId.find(id);
  return it == types->byId.end() ? pugi::xml_node() : it->second;
}

void decode_vml_element(const pugi::xml_node& el, DrawnShape& s, const TextBoxes& boxes, bool top,
                        int depth);

void decode_vml_paint(const pugi::xml_node& el, const pugi::xml_node& type, DrawnShape& s) {
  const auto attr_or_type = [&](std::string_view name) {
    // Presence decides, not content: an attribute written empty on the shape still hides the
    // type's.
    if (has_attr(el, name)) return LocalAttribute(el, name);
    return type ? LocalAttribute(type, name) : std::string();
  };
  s.vml = true;
  // Default marks a paint that the document says nothing about, as distinct from None, which is
  // switched off.
  s.fill.kind = ShapePaint::Kind::Default;
  s.line.paint.kind = ShapePaint::Kind::Default;
  // Being switched off wins over a colour: with filled="f" the fillcolor is not even read.
  if (off(attr_or_type("filled"))) s.fill.kind = ShapePaint::Kind::None;
  else if (auto c = attr_or_type("fillcolor"); !c.empty()) set_rgb(s.fill, c);
  if (off(attr_or_type("stroked"))) s.line.paint.kind = ShapePaint::Kind::None;
  else if (auto c = attr_or_type("strokecolor"); !c.empty()) set_rgb(s.line.paint, c);
  // A bare number is EMU here, unlike in the box, where it is pixels or group units: "1.5pt" gives
  // 19050.
  if (auto w = attr_or_type("strokeweight"); !w.empty())
    s.line.width = static_cast<std::int64_t>(vml_points(w, 1.0 / kEmuPerPoint) * kEmuPerPoint);
  // The shape's fill and stroke children are read after the attributes and override them, with one
  // exception: a paint already switched off stays off whatever colour the child gives.
  each_element(el, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "fill") {
      if (off(LocalAttribute(c, "on"))) s.fill.kind = ShapePaint::Kind::None;
      else if (auto v = LocalAttribute(c, "color"); !v.empty() && s.fill.kind != ShapePaint::Kind::None) set_rgb(s.fill, v);
      if (LocalAttribute(c, "type") == "frame" || LocalAttribute(c, "type") == "tile") s.unshown = "a shape filled with a picture";
    } else if (name == "stroke") {
      if (off(LocalAttribute(c, "on"))) s.line.paint.kind = ShapePaint::Kind::None;
      else if (auto v = LocalAttribute(c, "color"); !v.empty() && s.line.paint.kind != ShapePaint::Kind::None) set_rgb(s.line.paint, v);
      if (auto w = LocalAttribute(c, "weight"); !w.empty())
        s.line.width = static_cast<std::int64_t>(vml_points(w, 1.0 / kEmuPerPoint) * kEmuPerPoint);
      // All dash styles come down to two, dots and dashes; "solid" leaves the line's dash unset.
      if (auto d = LocalAttribute(c, "dashstyle"); !d.empty() && d != "solid") s.line.dash = d == "dot" || d == "1 1" ? "sysDot" : "dash";
      // Three VML arrow names are translated; others, such as "oval" or "diamond", are the same
      // words in DrawingML and pass through.
      if (auto a = LocalAttribute(c, "startarrow"); !a.empty() && a != "none")
        s.line.head = {a == "block" ? "triangle" : a == "classic" ? "stealth" : a == "open" ? "arrow" : a,
                       vml_arrow_size(LocalAttribute(c, "startarrowwidth"), true), vml_arrow_size(LocalAttribute(c, "startarrowlength"), false)};
      if (auto a = LocalAttribute(c, "endarrow"); !a.empty() && a != "none")
        s.line.tail = {a == "block" ? "triangle" : a == "classic" ? "stealth" : a == "open" ? "arrow" : a,
                       vml_arrow_size(LocalAttribute(c, "endarrowwidth"), true), vml_arrow_size(LocalAttribute(c, "endarrowlength"), false)};
    }
  });
}

// The place of a VML shape: at the top its size (its style's width and height, in points) at the
// origin; in a group its style's left, top, width and height in the group's units.
void decode_vml_box(const pugi::xml_node& el, DrawnShape& s, bool top) {
  const std::string style = LocalAttribute(el, "style");
  // vml_points gives points, turned into EMU at the top: "width:72pt" becomes 72 * 12700 = 914400.
  // In a group "width:500" stays 500.
  const double unit = top ? kEmuPerPoint : 1.0;
  const double bare = top ? 0.75 : 1.0;  // a bare number is pixels at the top, units in a group
  if (!top) {
    s.x = std::llround(vml_points(style_value(style, "left"), bare) * unit);
    s.y = std::llround(vml_points(style_value(style, "top"), bare) * unit);
  }
  s.cx = std::llround(vml_points(style_value(style, "width"), bare) * unit);
  s.cy = std::llround(vml_points(style_value(style, "height"), bare) * unit);
  const std::string rotation = style_value(style, "rotation");
  // Degrees become 60000ths: "90" gives 5400000, the unit decode_xfrm reads.
  if (!rotation.empty()) s.rot = std::llround(vml_points(rotation, 1) * 60000);
  const std::string flip = style_value(style, "flip");
  // The style's flip may be "x", "y" or both together, so each letter is searched for on its own.
  s.flipH = flip.find('x') != std::string::npos;
  s.flipV = flip.find('y') != std::string::npos;
}

void decode_vml_text(const pugi::xml_node& el, DrawnShape& s, const TextBoxes& boxes) {
  const auto tb = child(el, "textbox");
  // Without a text box `s.text` stays empty, which decode_vml_element later uses to judge a shape
  // that has no path.
  if (!tb) return;
  const auto content = child(tb, "txbxContent");
  if (!content) return;
  ShapeText& t = s.text.emplace();
  t.box = box_index(boxes, content);
  decode_text_look(content, t);
  const std::string anchor = style_value(LocalAttribute(el, "style"), "v-text-anchor");
  // Only the start is compared, so "middle-center" is centred too; everything else, also no
  // anchor, is the top.
  t.anchor = anchor.starts_with("middle") ? "ctr" : anchor.starts_with("bottom") ? "b" : "t";
  if (const std::string inset = LocalAttribute(tb, "inset"); !inset.empty()) {
    // The order in which the inset attribute lists its sides.
    std::int64_t* sides[] = {&t.left, &t.top, &t.right, &t.bottom};
    std::string_view rest = inset;
    for (auto* side : sides) {
      const auto comma = rest.find(',');
      const auto part = rest.substr(0, comma);
      // An empty part keeps the side's default: "7.2pt,,3.6pt" sets left to 91440 and right to
      // 45720 and leaves top and bottom. A bare number is EMU.
      if (!part.empty()) *side = std::llround(vml_points(part, 1.0 / kEmuPerPoint) * kEmuPerPoint);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

void decode_vml_element(const pugi::xml_node& el, DrawnShape& s, const TextBoxes& boxes, bool top,
                        int depth) {
  const std::string_view kind = LocalName(el.name());
  // The box comes first for all kinds; lines, polylines and curves replace it further down with
  // the bounds of their points.
  decode_vml_box(el, s, top);
  if (kind == "group") {
    s.group = true;
    if (depth > kMaxGroupDepth) {
      s.unshown = "shapes grouped too deeply";
      return;
    }
    // A group that gives no coordinate space has 1000 by 1000 units from the origin; pair_of
    // leaves these values where an attribute is absent.
    double ow = 0, oh = 0, cw = 1000, ch = 1000;
    pair_of(LocalAttribute(el, "coordorigin"), ow, oh, 1);
    pair_of(LocalAttribute(el, "coordsize"), cw, ch, 1);
    s.chX = std::llround(ow), s.chY = std::llround(oh), s.chCx = std::llround(cw), s.chCy = std::llround(ch);
    each_element(el, [&](std::string_view name, const pugi::xml_node& c) {
      // Children are decoded with `top` false, so their places stay in this group's units.
      // Elements that are no shapes are skipped.
      if (is_vml_kind(name)) decode_vml_element(c, s.children.emplace_back(), boxes, false, depth + 1);
    });
    return;
  }
  pugi::xml_node type;
  // Only the general shape element is resolved to a type; the other kinds carry their form in
  // their name and go on with a null type.
  if (kind == "shape") type = shape_type(el, LocalAttribute(el, "type"));
  // Paint and text must come before the form: a line then switches its fill off, and a shape with
  // no path is judged by whether it has text.
  decode_vml_paint(el, type, s);
  decode_vml_text(el, s, boxes);
  ShapeGeometry& g = s.geometry;
  if (kind == "rect") {
    g.preset = "rect";
  } else if (kind == "oval") {
    g.preset = "ellipse";
  } else if (kind == "roundrect") {
    g.preset = "roundRect";
    std::string arc = LocalAttribute(el, "arcsize");
    // Used when no arcsize is written; it comes out below as "val 10000".
    double fraction = 0.2;
    if (!arc.empty()) {
      const bool fixed = arc.back() == 'f', percent = arc.back() == '%';
      if (fixed || percent) arc.pop_back();
      // The suffix tells the scale: "10923f" is 10923 / 65536, about 0.167, "20%" is 0.2, and a
      // bare number is already the fraction.
      fraction = std::strtod(arc.c_str(), nullptr) / (fixed ? 65536.0 : percent ? 100.0 : 1.0);
    }
    // A full fraction of 1 is 50000, the largest corner the preset allows; the clamp keeps the
    // value within it. "10923f" gives 8334.
    g.adjust.emplace_back("adj", "val " + std::to_string(std::llround(std::clamp(fraction, 0.0, 1.0) * 50000)));
  } else if (kind == "arc") {
    s.unshown = "a VML arc";
  } else if (kind == "line" || kind == "polyline" || kind == "curve") {
    // points in the parent's units: the box is their bounds, the path runs through them
    const double unit = top ? kEmuPerPoint : 1.0, bare = top ? 0.75 : 1.0;
    std::vector<std::pair<double, double>> pts;
    if (kind == "line" || kind == "curve") {
      // a curve runs from its start through its two control points to its end
      std::vector<std::string> names = {"from", "to"};
      if (kind == "curve") names = {"from", "control1", "control2", "to"};
      // A point that is not written counts as 0,0, so a line has two points and a curve four
      // whatever is missing.
      for (const auto& n : names) {
        double x = 0, y = 0;
        pair_of(LocalAttribute(el, n), x, y, bare);
        pts.emplace_back(x * unit, y * unit);
      }
    } else {
      std::string points = LocalAttribute(el, "points");
      // Commas and blanks then separate alike: "0,0 10,20" and "0 0 10 20" give the same points.
      std::replace(points.begin(), points.end(), ',', ' ');
      std::vector<double> values;
      std::size_t at = 0;
      // The cap bounds the work and memory for a very long list, at 10000 points.
      while (at < points.size() && values.size() < 20000) {
        while (at < points.size() && points[at] == ' ') ++at;
        const auto end = points.find(' ', at);
        const auto token = std::string_view(points).substr(at, end == std::string::npos ? std::string::npos : end - at);
        // A token that is no number counts as 0 rather than being dropped, so the x and y after it
        // stay paired.
        if (!token.empty()) values.push_back(vml_points(token, bare) * unit);
        at = end == std::string::npos ? points.size() : end;
      }
      // A last x without its y is left out.
      for (std::size_t i = 0; i + 1 < values.size(); i += 2) pts.emplace_back(values[i], values[i + 1]);
    }
    // Only a polyline can end here, as the other two kinds have a fixed number of points.
    if (pts.size() < 2) {
      s.unshown = "a VML line without its points";
      return;
    }
    double minX = pts[0].first, maxX = minX, minY = pts[0].second, maxY = minY;
    for (auto [x, y] : pts) minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
    // At least one unit each way, so that a level or upright line does not get a box of no height
    // or width to scale by.
    const double w = std::max(maxX - minX, 1.0), h = std::max(maxY - minY, 1.0);
    s.cx = std::llround(w), s.cy = std::llround(h);
    // At the top a shape sits at the origin of its drawing; in a group the bounds' corner is its
    // place.
    s.x = top ? 0 : std::llround(minX), s.y = top ? 0 : std::llround(minY);
    // The path's space is the same size as the box, so one path unit is one unit of the box.
    g.vmlWidth = s.cx, g.vmlHeight = s.cy;
    std::string path;
    // Points are written relative to the box's corner. A level line of 72 points at the top
    // becomes "m0,0l914400,0e"; for a curve the second point takes "c" and the two after it follow
    // with commas, as one command.
    for (std::size_t i = 0; i < pts.size(); ++i)
      path += (i == 0 ? "m" : i > 1 ? "," : kind == "curve" ? "c" : "l") + std::to_string(std::llround(pts[i].first - minX)) +
              "," + std::to_string(std::llround(pts[i].second - minY));
    g.vmlPath = path + "e";
    // A line encloses nothing; this overrides the fill decode_vml_paint has set. Polylines and
    // curves keep theirs.
    if (kind == "line") s.fill.kind = ShapePaint::Kind::None;
  } else {
    // a shape: its own path, else its type's
    // its own path (an attribute, or a v:path child's v), else its type's
    std::string path = LocalAttribute(el, "path");
    // Four places are tried in turn, and the first path that is not empty is used.
    if (path.empty())
      if (auto child_path = child(el, "path")) path = LocalAttribute(child_path, "v");
    if (path.empty() && type) path = LocalAttribute(type, "path");
    if (path.empty() && type)
      if (auto type_path = child(type, "path")) path = LocalAttribute(type_path, "v");
    const auto spt = type ? LocalAttribute(type, "spt") : std::string();
    const std::string typeRef = LocalAttribute(el, "type");
    // The reference alone is enough, so the shape is known as a text box even when its type was
    // not found. Its paint and text are already decoded; no path is kept.
    if (spt == "202" || typeRef == "#_x0000_t202" || typeRef == "_x0000_t202") {
      s.textBoxOnly = true;
      return;
    }
    if (path.empty()) {
      // a shape of no form that holds only text shows as the text does; anything else is a
      // drawing the reader does not know
      if (!s.text) s.unshown = "a VML shape without a path";
      else s.textBoxOnly = true;
      return;
    }
    g.vmlPath = path;
    // The defaults are overridden by the type and then by the shape, so the order of these calls
    // decides who wins. A half-written pair replaces only its own half.
    double w = 21600, h = 21600, l = 0, t = 0;
    pair_of(type ? LocalAttribute(type, "coordsize") : std::string(), w, h, 1);
    pair_of(LocalAttribute(el, "coordsize"), w, h, 1);
    pair_of(type ? LocalAttribute(type, "coordorigin") : std::string(), l, t, 1);
    pair_of(LocalAttribute(el, "coordorigin"), l, t, 1);
    g.vmlWidth = std::llround(w), g.vmlHeight = std::llround(h), g.vmlLeft = std::llround(l), g.vmlTop = std::llround(t);
    std::string adj = has_attr(el, "adj") ? LocalAttribute(el, "adj") : type ? LocalAttribute(type, "adj") : std::string();
    std::string_view rest = adj;
    // `adj` does not change in the loop: the test only skips an empty list, and the break after
    // the last value ends it.
    while (!adj.empty()) {
      const auto comma = rest.find(',');
      g.vmlAdjust.push_back(number(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // the type's adjust values stand where the shape gives none
    if (type && has_attr(el, "adj")) {
      std::string_view typed = LocalAttribute(type, "adj");
      std::vector<std::int64_t> defaults;
      while (!typed.empty()) {
        const auto comma = typed.find(',');
        defaults.push_back(number(typed.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        typed.remove_prefix(comma + 1);
      }
      // Only values past the end of the shape's list are filled in: "5400" on the shape with
      // "10800,3600" on the type gives 5400 and 3600.
      for (std::size_t i = g.vmlAdjust.size(); i < defaults.size(); ++i) g.vmlAdjust.push_back(defaults[i]);
    }
    auto formulas = child(el, "formulas");
    // The shape's list is used whole or not at all; it is never merged with the type's.
    if (!formulas && type) formulas = child(type, "formulas");
    if (formulas)
      each_element(formulas, [&](std::string_view fn, const pugi::xml_node& f) {
        // Kept in order, and added even when the equation is empty, because formulas refer to one
        // another by position, as in "@0".
        if (fn == "f") g.vmlFormulas.push_back(LocalAttribute(f, "eqn"));
      });
  }
}

}  // namespace

std::optional<ShapeDrawing> DecodeDrawingShape(const pugi::xml_node& drawing) {
  std::vector<pugi::xml_node> inOrder;
  // Must run over the whole drawing before any shape is decoded, since the numbers count all its
  // boxes.
  text_boxes_in_order(drawing, inOrder);
  const TextBoxes boxes = indexed(inOrder);
  std::optional<ShapeDrawing> out;
  each_element(drawing, [&](std::string_view a, const pugi::xml_node& place) {
    // The first place that yields a shape is the result; later ones are skipped.
    if (out || (a != "inline" && a != "anchor")) return;
    std::int64_t cx = 0, cy = 0;
    pugi::xml_node data;
    each_element(place, [&](std::string_view b, const pugi::xml_node& c) {
      if (b == "extent") cx = attr_number(c, "cx"), cy = attr_number(c, "cy");
      if (b == "graphic")
        if (auto gd = child(c, "graphicData")) data = gd;
    });
    // Decoding waits until all children of the place are read, so the extent is known even if it
    // follows the graphic.
    if (!data) return;
    each_element(data, [&](std::string_view kind, const pugi::xml_node& shape) {
      // Anything else, such as a picture or a chart, is no shape here, and the result stays empty.
      if (out || (kind != "wsp" && kind != "wgp" && kind != "wpc")) return;
      ShapeDrawing d;
      d.cx = cx, d.cy = cy;
      if (kind == "wsp") {
        decode_wsp(shape, d.root, boxes);
      } else {
        decode_group(shape, d.root, boxes, 0);
        // Done after decode_group so that it replaces whatever the group set; size and child space
        // are then equal and the children are not scaled.
        if (kind == "wpc") {
          // a drawing canvas: its shapes are placed in the drawing's own units
          d.root.cx = d.root.chCx = cx, d.root.cy = d.root.chCy = cy;
        }
      }
      out = std::move(d);
    });
  });
  return out;
}

bool IsVmlShape(const pugi::xml_node& element) {
  if (!is_vml_kind(LocalName(element.name()))) return false;
  // An imagedata at any depth makes the whole element count as a picture, even a group with one
  // picture among its shapes.
  return !element.find_node([](const pugi::xml_node& c) { return LocalName(c.name()) == "imagedata"; });
}

namespace {
// The VML counterpart of text_boxes_in_order: boxes inside a shapetype belong to no shape and
// would shift the numbers of those that follow.
void vml_boxes_in_order(const pugi::xml_node& n, std::vector<pugi::xml_node>& out, int depth = 0) {
  if (depth > 256) return;
  each_element(n, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "txbxContent") out.push_back(c);
    else if (name != "shapetype" && name != "imagedata") vml_boxes_in_order(c, out, depth + 1);
  });
}
}  // namespace

ShapeDrawing DecodeVmlShape(const pugi::xml_node& element) {
  std::vector<pugi::xml_node> inOrder;
  vml_boxes_in_order(element, inOrder);
  const TextBoxes boxes = indexed(inOrder);
  ShapeDrawing d;
  decode_vml_element(element, d.root, boxes, true, 0);
  // Taken after decoding, because lines and curves get their size from their points and not from
  // the style.
  d.cx = d.root.cx, d.cy = d.root.cy;
  return d;
}

// Makes the types of this node's document findable until the scope ends. The earlier pointer is
// kept so that scopes can nest; the index is built at the first lookup that needs it.
ShapeTypesScope::ShapeTypesScope(const pugi::xml_node& root) : previous_(currentTypes) {
  auto* types = new ShapeTypes;
  // Any node of the document will do, as its root is what shape_type compares.
  types->root = root.root();
  currentTypes = types;
}

ShapeTypesScope::~ShapeTypesScope() {
  // Frees whatever is current, so scopes must end in the reverse order of their making and on the
  // thread that made them.
  delete currentTypes;
  currentTypes = static_cast<ShapeTypes*>(previous_);
}

ShapeTheme DecodeTheme(std::string_view xml) {
  ShapeTheme theme;
  pugi::xml_document doc;
  // XML that cannot be parsed gives a theme without colours, the same as one without a colour
  // scheme.
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default)) return theme;
  const auto scheme = doc.find_node([](const pugi::xml_node& n) { return LocalName(n.name()) == "clrScheme"; });
  if (!scheme) return theme;
  each_element(scheme, [&](std::string_view name, const pugi::xml_node& c) {
    ShapeColor color;
    // Each child of the scheme is a slot, such as accent1, holding one colour. A slot that itself
    // points to a scheme colour is left out, and changes such as tints are not carried over.
    if (first_color(c, color) && color.kind == ShapeColor::Kind::Rgb) theme.colors.emplace_back(name, color.value);
  });
  return theme;
}

}  // namespace cbt::reader::word::records
