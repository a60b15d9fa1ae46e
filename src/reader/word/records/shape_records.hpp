#pragma once
// The drawn shapes of a Word document as records: a DrawingML shape (wps:wsp) or group of shapes
// (wpg:wgp), and a VML shape (v:shape, v:rect, v:oval, v:roundrect, v:line, v:polyline) or group
// (v:group), each with its place, geometry, fill, outline and own text, as the package writes them.
// The geometry is kept in the form it is written (a preset's name with its adjust values, guide
// formulas and path commands, a VML path with its formulas); reader/word/shape_drawing draws it.
//
// Both kinds come to one record: a VML shape's place is given in the same units as a DrawingML
// shape's (EMU at the top, the group's own units inside a group), its colours as RGB.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pugi {
class xml_node;
}

namespace cbt::reader::word::records {

// A colour as written: an RGB value, a colour of the theme (schemeClr: accent1, tx1, bg1 ...), a
// system colour (its last value), or a preset colour's name; with its modifiers (lumMod, lumOff,
// shade, tint, alpha: 1/1000 of a percent) applied in order.
struct ShapeColor {
  enum class Kind { None, Rgb, Scheme } kind = Kind::None;
  std::string value;  // Rgb: "RRGGBB"; Scheme: the theme colour's name
  std::vector<std::pair<std::string, std::int64_t>> mods;
};

// A fill or an outline's paint: not given (the shape's style, else the kind's default), none, or
// a colour. A gradient or a pattern is drawn in its first colour.
struct ShapePaint {
  enum class Kind { Default, None, Solid } kind = Kind::Default;
  ShapeColor color;
};

// An arrow head at one end of an outline (headEnd, tailEnd, VML startarrow/endarrow).
struct ShapeArrow {
  std::string type;           // "" or "none", triangle, stealth, arrow, oval, diamond
  std::string width, length;  // sm, med, lg
};

struct ShapeLine {
  ShapePaint paint;
  std::optional<std::int64_t> width;  // EMU
  std::string dash;                   // prstDash: solid, dash, dot, sysDash ...
  ShapeArrow head, tail;
};

// One command of a geometry's path, its arguments as written: a guide's name or a number.
// moveTo, lnTo: x y; arcTo: wR hR stAng swAng; quadBezTo: x1 y1 x y; cubicBezTo: x1 y1 x2 y2 x y;
// close: none.
struct ShapePathCommand {
  std::string op;
  std::vector<std::string> args;
};

struct ShapePath {
  std::int64_t w = 0, h = 0;  // the path's own coordinate space; 0 is the shape's size
  bool fill = true, stroke = true;
  std::string shade;  // a fill darker or lighter than the shape's: darken, darkenLess, lighten, lightenLess
  std::vector<ShapePathCommand> commands;
};

// A geometry as the standard writes one: guides given by adjust values (avLst) and formulas
// (gdLst), then paths. A preset geometry names its definition (prstGeom prst) and may adjust
// some of its values; a custom geometry (custGeom) holds all of it. A VML path is kept as written
// (its commands and formula references are VML's own), with its coordinate space, formulas and
// adjust values.
struct ShapeGeometry {
  std::string preset;  // prstGeom: "rect", "ellipse" ...; "" for a custom geometry
  bool custom = false;
  std::vector<std::pair<std::string, std::string>> adjust, guides;
  std::vector<ShapePath> paths;
  std::string vmlPath;
  std::vector<std::string> vmlFormulas;
  std::vector<std::int64_t> vmlAdjust;
  std::int64_t vmlWidth = 21600, vmlHeight = 21600, vmlLeft = 0, vmlTop = 0;
};

// The own text of a shape: which text box of the drawing holds it (the n-th txbxContent read in
// the drawing, in document order), its place in the shape and the look of its first run.
struct ShapeText {
  std::size_t box = 0;
  std::string anchor = "t";                           // t, ctr, b
  std::int64_t left = 91440, top = 45720, right = 91440, bottom = 45720;  // insets, EMU
  std::string align;                                  // the first paragraph's jc: "", center, right ...
  std::int64_t halfPoints = 0;                        // the first run's sz; 0 when not given
  std::string color;                                  // the first run's color, "RRGGBB", else ""
  ShapeColor fontColor;                               // the shape style's fontRef colour
};

// A shape or a group. Its box (off, ext) is in its parent's units (a group's child units, EMU at
// the top); a group maps its child units (chOff, chExt) onto its box. rot is clockwise, in
// 1/60000 degree, about the box's centre; the flips mirror the shape in its box.
struct DrawnShape {
  bool group = false;
  bool textBoxOnly = false;  // a text box (txBox, VML's text box type): its text is read in place
  std::int64_t x = 0, y = 0, cx = 0, cy = 0;
  std::int64_t chX = 0, chY = 0, chCx = 0, chCy = 0;
  std::int64_t rot = 0;
  bool flipH = false, flipV = false;
  ShapeGeometry geometry;
  ShapePaint fill;
  ShapeLine line;
  // the shape style's references (wps:style): fillRef/lnRef idx and colour, used where spPr
  // gives none
  std::int64_t fillRefIdx = 0, lineRefIdx = 0;
  ShapeColor fillRefColor, lineRefColor;
  bool vml = false;  // VML's defaults: filled white and outlined black, 0.75 pt
  std::optional<ShapeText> text;
  std::vector<DrawnShape> children;
  std::string unshown;  // what in it cannot be drawn, named for the teacher ("" when all can)
};

// The drawing of one w:drawing or VML element: the top shape or group, with its extent.
struct ShapeDrawing {
  DrawnShape root;
  std::int64_t cx = 0, cy = 0;  // the extent shown, EMU
  std::size_t firstTextBox = 0;  // the run's text box index of the drawing's first text box
};

// The colours of the document's theme (word/theme/theme1.xml: clrScheme), by name (dk1, lt1,
// accent1 ...), "RRGGBB".
struct ShapeTheme {
  std::vector<std::pair<std::string, std::string>> colors;
};

// The shape or group a DrawingML graphicData holds (wps:wsp, wpg:wgp), with the extent of its
// drawing (wp:extent); nullopt when it holds neither (a picture, a chart ...).
std::optional<ShapeDrawing> DecodeDrawingShape(const pugi::xml_node& drawing);

// Whether a VML element draws a shape: a shape kind (shape, rect, oval, roundrect, line,
// polyline, group) holding no picture (imagedata).
bool IsVmlShape(const pugi::xml_node& element);
// The VML shape or group as a drawing, its extent from its style (width, height in points).
ShapeDrawing DecodeVmlShape(const pugi::xml_node& element);

// While it lives, a VML shape decoded from the part holding `root` finds its shape type (Word
// writes each once, where it is first used) anywhere in the part, not only in its own picture.
class ShapeTypesScope {
 public:
  explicit ShapeTypesScope(const pugi::xml_node& root);
  ~ShapeTypesScope();
  ShapeTypesScope(const ShapeTypesScope&) = delete;
  ShapeTypesScope& operator=(const ShapeTypesScope&) = delete;

 private:
  void* previous_;
};

ShapeTheme DecodeTheme(std::string_view xml);

}  // namespace cbt::reader::word::records
