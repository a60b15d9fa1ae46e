/*
 * Turns a decoded shape record into an SVG picture measured in CSS pixels, and reads a text box's
 * plain lines for use in it. DrawShapes builds the matrix from the root's units to pixels and
 * hands it to a Drawer, which walks groups recursively, turns each geometry into absolute segments
 * and appends markup while it widens shared bounds. The svg element is written last, because its
 * size and viewBox come from those bounds. Whatever cannot be drawn throws Undrawable from deep
 * inside; DrawShapes catches it and returns the reason alone, so a half-made picture does not get
 * out.
 */
#include "reader/word/shape_drawing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <numbers>
#include <stdexcept>

namespace cbt::reader::word::shapes {
namespace {

// An inch is 914400 EMU and 96 CSS pixels, and 914400 / 96 = 9525.
constexpr double kEmuPerPixel = 9525;
constexpr double kPi = std::numbers::pi;
// What one drawing may make: commands of its paths, shapes in it, formulas evaluated. A drawing
// past them is named, not drawn (each bound is far above what a word processor writes).
constexpr std::size_t kMostCommands = 20000;
// Groups count too, since Drawer::shape counts before it looks at the kind.
constexpr std::size_t kMostShapes = 2000;
// Held against the adjust values and guides of one shape taken together, in geometryPaths.
constexpr std::size_t kMostGuides = 2000;

// Why a drawing cannot be drawn: thrown inside, named for the teacher outside.
struct Undrawable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// In the shape's own units before a Matrix is applied, in pixels after toPixels; the type does not
// tell which.
struct Point {
  double x = 0, y = 0;
};

// An affine map x' = a x + c y + e, y' = b x + d y + f.
struct Matrix {
  // The defaults are the identity map.
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  Point operator()(Point p) const { return {a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }
  // The right-hand factor acts first: translate(10, 0) * scaling(2, 2) takes (1, 1) to (12, 2),
  // while the other order gives (22, 2). The chains of products below are therefore read from
  // right to left.
  Matrix operator*(const Matrix& m) const {  // this after m
    return {a * m.a + c * m.b, b * m.a + d * m.b, a * m.c + c * m.d, b * m.c + d * m.d, a * m.e + c * m.f + e,
            b * m.e + d * m.f + f};
  }
  // The root of the area factor, so a mirrored map still gives a positive value and an uneven one
  // its geometric mean: scaling(2, 8) gives 4. It is 0 when the map flattens the shape, which
  // text() checks before dividing by it.
  double scale() const { return std::sqrt(std::fabs(a * d - b * c)); }
};
Matrix translate(double x, double y) { return {1, 0, 0, 1, x, y}; }
Matrix scaling(double x, double y) { return {x, 0, 0, y, 0, 0}; }
// With y running downwards a positive angle turns clockwise as seen: rotation(90) takes (1, 0) to
// (0, 1), the point below.
Matrix rotation(double degrees) {
  const double r = degrees * kPi / 180, cs = std::cos(r), sn = std::sin(r);
  return {cs, sn, -sn, cs, 0, 0};
}

// ---- geometry guides ----------------------------------------------------------------------------

// The guides of one shape: the built-in values of its size, then its adjust values and formulas.
class Guides {
 public:
  // Sizes are in the shape's own units, so the formulas' results are too. Angles are held in
  // 1/60000 degree: cd4, a quarter turn, is 90 * 60000 = 5400000.
  Guides(double w, double h) {
    const double ss = std::min(w, h), ls = std::max(w, h);
    set("l", 0), set("t", 0), set("r", w), set("b", h), set("w", w), set("h", h);
    set("hc", w / 2), set("vc", h / 2), set("ss", ss), set("ls", ls);
    // A divisor outside this list has no built-in guide; unless the geometry defines such a name
    // itself, value() refuses it.
    for (int n : {2, 3, 4, 5, 6, 8, 10, 12, 16, 32}) {
      set("wd" + std::to_string(n), w / n), set("hd" + std::to_string(n), h / n);
      set("ssd" + std::to_string(n), ss / n);
    }
    set("cd2", 10800000), set("cd4", 5400000), set("cd8", 2700000), set("3cd4", 16200000), set("3cd8", 8100000);
    set("5cd8", 13500000), set("7cd8", 18900000);
  }
  // A name set again replaces the earlier value, and formulas evaluated afterwards see the new
  // one.
  void set(const std::string& name, double v) { values_[name] = v; }
  bool has(const std::string& name) const { return values_.count(name) > 0; }

  // A guide's name or a number.
  double value(std::string_view arg) const {
    if (arg.empty()) throw Undrawable("a shape whose geometry names an empty value");
    // Names are tried before numbers, so a guide whose name looks like a number wins over that
    // number.
    const auto it = values_.find(std::string(arg));
    if (it != values_.end()) return it->second;
    std::string s(arg);
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // The whole argument must be a number: "12ab" stops strtod at the "a" and is refused. strtod
    // also accepts "inf" and "nan", which the last test keeps out of the geometry.
    if (end == s.c_str() || *end != '\0' || !std::isfinite(v))
      throw Undrawable("a shape whose geometry names the unknown value \"" + s + "\"");
    return v;
  }

  // One formula of the standard's guide language.
  double formula(std::string_view fmla) const {
    std::vector<std::string_view> parts;
    while (!fmla.empty()) {
      const auto blank = fmla.find(' ');
      // Repeated blanks give an empty piece, which is skipped, so parts[0] is the operator and
      // arg(1) its first operand however the formula is spaced.
      if (blank != 0) parts.push_back(fmla.substr(0, blank));
      fmla.remove_prefix(blank == std::string_view::npos ? fmla.size() : blank + 1);
    }
    if (parts.empty()) throw Undrawable("a shape whose geometry holds an empty formula");
    const std::string_view op = parts[0];
    // Operands are looked up when the chosen operator asks for them: a missing one throws, a
    // surplus one is ignored, and "?:" reads just the branch it takes.
    const auto arg = [&](std::size_t i) {
      if (i >= parts.size()) throw Undrawable("a shape whose geometry holds the formula \"" + std::string(op) + "\" without its values");
      return value(parts[i]);
    };
    const auto angle = [](double v) { return v / 60000.0 * kPi / 180.0; };
    // Division by zero gives 0, so a shape of no width or height, such as a straight line, still
    // has finite guides.
    const auto divide = [](double x, double y) { return y == 0 ? 0.0 : x / y; };
    if (op == "val") return arg(1);
    if (op == "*/") return divide(arg(1) * arg(2), arg(3));
    if (op == "+-") return arg(1) + arg(2) - arg(3);
    if (op == "+/") return divide(arg(1) + arg(2), arg(3));
    // The test is for strictly more than zero; a condition of 0 takes the last operand.
    if (op == "?:") return arg(1) > 0 ? arg(2) : arg(3);
    if (op == "abs") return std::fabs(arg(1));
    // A negative operand counts as 0, as its root would be NaN and spread through the guides that
    // use it.
    if (op == "sqrt") return std::sqrt(std::max(0.0, arg(1)));
    if (op == "mod") return std::sqrt(arg(1) * arg(1) + arg(2) * arg(2) + arg(3) * arg(3));
    // The value to hold is the middle operand: "pin 0 60000 50000" gives 50000.
    if (op == "pin") {
      const double lo = arg(1), v = arg(2), hi = arg(3);
      return v < lo ? lo : v > hi ? hi : v;
    }
    if (op == "max") return std::max(arg(1), arg(2));
    if (op == "min") return std::min(arg(1), arg(2));
    if (op == "sin") return arg(1) * std::sin(angle(arg(2)));
    if (op == "cos") return arg(1) * std::cos(angle(arg(2)));
    if (op == "tan") return arg(1) * std::tan(angle(arg(2)));
    if (op == "at2") {
      // The formula names x first and y second, the reverse of std::atan2. Results are brought
      // into 0 to 21600000: for x = 0, y = -5 the angle is -90 degrees, -5400000, which becomes
      // 16200000.
      double a = std::atan2(arg(2), arg(1)) * 180 / kPi * 60000;
      if (a < 0) a += 21600000;
      return a;
    }
    // The first operand is a length projected along the direction (second, third): "cat2 10 3 4"
    // gives 10 * 3/5 = 6 and "sat2 10 3 4" gives 8.
    if (op == "cat2") return arg(1) * std::cos(std::atan2(arg(3), arg(2)));
    if (op == "sat2") return arg(1) * std::sin(std::atan2(arg(3), arg(2)));
    throw Undrawable("a shape whose geometry holds the unknown formula \"" + std::string(op) + "\"");
  }

 private:
  std::map<std::string, double, std::less<>> values_;
};

// ---- paths --------------------------------------------------------------------------------------

// A path as the picture draws it: absolute segments in the drawing's pixels.
struct Segment {
  // M and L use p[0], C uses both control points and then its end in p[2], Z uses none. Points not
  // used stay at (0, 0), so the range check in add() can look at all three.
  char op;  // M, L, C, Z
  Point p[3];
};
// The flags say whether the geometry lets this path be painted; the shape must also have a fill or
// outline for anything to show.
struct DrawnPath {
  std::vector<Segment> segments;
  bool fill = true, stroke = true;
  std::string shade;
};

// Builds a path in a shape's own units, each point mapped to the drawing's pixels as it is added.
class PathBuilder {
 public:
  // The budget is a reference to the Drawer's counter, so the limit covers the whole drawing and
  // not one path.
  PathBuilder(const Matrix& toPixels, std::size_t& budget) : m_(toPixels), budget_(budget) {}

  void move(Point p) {
    add({'M', {m_(p)}});
    // The position is kept unmapped, because quad(), arcs and the relative VML commands compute
    // from it in the shape's units; the segments alone are in pixels.
    start_ = current_ = p;
  }
  void line(Point p) {
    // After a close, or before the first move, a new M at the current point opens the subpath, so
    // path data starts with M as SVG requires.
    if (!open()) move(current_);
    add({'L', {m_(p)}});
    current_ = p;
  }
  void cubic(Point c1, Point c2, Point p) {
    if (!open()) move(current_);
    add({'C', {m_(c1), m_(c2), m_(p)}});
    current_ = p;
  }
  void quad(Point c, Point p) {
    // The curve is raised to a cubic with controls two thirds of the way from each end to the
    // quadratic's control: from (0, 0) over (3, 3) to (6, 0) they are (2, 2) and (4, 2). Segment
    // then needs no quadratic kind.
    cubic({current_.x + 2.0 / 3 * (c.x - current_.x), current_.y + 2.0 / 3 * (c.y - current_.y)},
          {p.x + 2.0 / 3 * (c.x - p.x), p.y + 2.0 / 3 * (c.y - p.y)}, p);
  }
  void close() {
    // With no subpath open there is nothing to close, and a second close in a row adds no further
    // Z.
    if (!open()) return;
    add({'Z', {}});
    // After a close the pen stands at the subpath's start, where a following line or relative
    // command sets out from.
    current_ = start_;
  }
  // An elliptical arc about `centre` with radii rx, ry from parametric angle t0 through the sweep
  // (radians; positive turns from +x towards +y), in pieces of at most a quarter.
  void arc(Point centre, double rx, double ry, double t0, double sweep, bool moveFirst) {
    const auto at = [&](double t) { return Point{centre.x + rx * std::cos(t), centre.y + ry * std::sin(t)}; };
    sweep = std::clamp(sweep, -2 * kPi, 2 * kPi);  // more than a whole turn draws nothing more
    // Without moveFirst the arc is joined to the current point by a line, which has no length when
    // the pen already stands at the arc's start.
    if (moveFirst) move(at(t0));
    else line(at(t0));
    // The small subtraction keeps rounding from splitting an exact quarter in two; 270 degrees
    // gives 3 pieces. A sweep of zero still gives one piece, so the step is defined.
    const int pieces = std::max(1, static_cast<int>(std::ceil(std::fabs(sweep) / (kPi / 2) - 1e-9)));
    // The control distance that fits a cubic to an elliptical piece, about 0.5523 for a quarter.
    // It takes the sign of the step, so the same control formulas serve both directions.
    const double step = sweep / pieces, k = 4.0 / 3.0 * std::tan(step / 4);
    double t = t0;
    for (int i = 0; i < pieces; ++i) {
      const double t1 = t + step;
      const Point p0 = at(t), p1 = at(t1);
      // Each control point lies on the tangent at its end of the piece, whose direction at angle t
      // is (-rx sin t, ry cos t).
      cubic({p0.x - k * rx * std::sin(t), p0.y + k * ry * std::cos(t)},
            {p1.x + k * rx * std::sin(t1), p1.y - k * ry * std::cos(t1)}, p1);
      t = t1;
    }
  }
  Point current() const { return current_; }
  // The segments go to the caller while the position stays, so open() is false and the next line
  // begins with its own M. The finish step of vmlPaths builds on this.
  std::vector<Segment> take() { return std::move(segments_); }

 private:
  bool open() const { return !segments_.empty() && segments_.back().op != 'Z'; }
  void add(Segment s) {
    // Tested after mapping, so the limit is in pixels whatever units the shape uses. NaN and
    // infinity are refused here as well, before they can reach the bounds or the markup.
    for (const auto& p : s.p)
      if (!std::isfinite(p.x) || !std::isfinite(p.y) || std::fabs(p.x) > 1e7 || std::fabs(p.y) > 1e7)
        throw Undrawable("a shape whose geometry reaches beyond any page");
    // The count rises before the test: command 20000 passes and the next one throws. Moves
    // inserted to open a subpath count too.
    if (++budget_ > kMostCommands) throw Undrawable("a drawing of more than " + std::to_string(kMostCommands) + " path commands");
    segments_.push_back(s);
  }
  Matrix m_;
  std::size_t& budget_;
  std::vector<Segment> segments_;
  Point start_, current_;
};

// The parametric angle of an ellipse point at the visual angle `a` (radians) from its centre.
double parametric(double a, double rx, double ry) {
  // With a zero radius the ellipse is a line or a point and the conversion has no meaning, so the
  // angle is kept as it is.
  if (rx == 0 || ry == 0) return a;
  // With rx = 2, ry = 1 a visual 45 degrees becomes about 63.4, and (2 cos, sin) of that is (0.89,
  // 0.89), which does lie at 45 degrees. The result is wrapped to one turn around zero, so callers
  // must restore the direction of a sweep.
  return std::atan2(rx * std::sin(a), ry * std::cos(a));
}

// A compact preset definition's statements, split at ";".
std::vector<std::string_view> statements(std::string_view def) {
  // The pieces are views into the definition, which must outlive them.
  std::vector<std::string_view> out;
  while (!def.empty()) {
    const auto semi = def.find(';');
    if (semi != 0) out.push_back(def.substr(0, semi));
    def.remove_prefix(semi == std::string_view::npos ? def.size() : semi + 1);
  }
  return out;
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    const auto blank = s.find(' ');
    if (blank != 0) out.emplace_back(s.substr(0, blank));
    s.remove_prefix(blank == std::string_view::npos ? s.size() : blank + 1);
  }
  return out;
}

// A preset's definition as the records a custom geometry decodes into.
word::records::ShapeGeometry preset(const word::records::ShapeGeometry& shape) {
  const char* def = PresetDefinition(shape.preset);
  // A kind without a definition makes the whole drawing unshown, with the kind named in the
  // reason.
  if (!def) throw Undrawable("a shape of the kind \"" + shape.preset + "\"");
  word::records::ShapeGeometry g;
  for (const auto st : statements(def)) {
    auto w = words(st);
    if (w.empty()) continue;
    if (w[0] == "av" && w.size() == 3) {
      // A plain value is stored as a "val" formula, so adjust values from the definition and from
      // the shape go through the same evaluation.
      g.adjust.emplace_back(w[1], "val " + w[2]);
    } else if (w[0] == "gd" && w.size() >= 3) {
      std::string fmla;
      for (std::size_t i = 2; i < w.size(); ++i) fmla += (i > 2 ? " " : "") + w[i];
      g.guides.emplace_back(w[1], fmla);
    } else if (w[0] == "path") {
      auto& p = g.paths.emplace_back();
      // The flags and sizes of a path may stand in any order; without w= or h= the path keeps 0,
      // meaning the shape's own size.
      p.fill = std::find(w.begin(), w.end(), "nofill") == w.end();
      p.stroke = std::find(w.begin(), w.end(), "nostroke") == w.end();
      for (const auto& word : w)
        if (word.starts_with("shade=")) p.shade = word.substr(6);
        else if (word.starts_with("w=")) p.w = std::atoll(word.c_str() + 2);
        else if (word.starts_with("h=")) p.h = std::atoll(word.c_str() + 2);
    } else if (!g.paths.empty()) {
      // Commands belong to the latest path statement, hence the test that one has been seen. The
      // letters become the operation names of a custom geometry, so geometryPaths needs one
      // interpreter for both.
      static const std::map<std::string, std::string, std::less<>> kOps = {
          {"M", "moveTo"}, {"L", "lnTo"}, {"A", "arcTo"}, {"Q", "quadBezTo"}, {"C", "cubicBezTo"}, {"Z", "close"}};
      auto op = kOps.find(w[0]);
      if (op == kOps.end()) continue;
      g.paths.back().commands.push_back({op->second, {w.begin() + 1, w.end()}});
    }
  }
  // the shape's own adjust values stand over the definition's
  for (const auto& [name, fmla] : shape.adjust)
    for (auto& [dn, dv] : g.adjust)
      if (dn == name) dv = fmla;
  // The shape's values only replace ones the definition declares; an adjust value of another name
  // has been passed over.
  return g;
}

// The paths of a DrawingML geometry (preset or custom) in a w x h shape.
std::vector<DrawnPath> geometryPaths(const word::records::ShapeGeometry& shape, double w, double h, const Matrix& toPixels,
                                     std::size_t& budget) {
  // For a preset the paths and guides come from its definition and just the adjust values from the
  // shape; a custom geometry is used as it stands.
  const word::records::ShapeGeometry g = shape.custom ? shape : preset(shape);
  Guides guides(w, h);
  if (g.adjust.size() + g.guides.size() > kMostGuides) throw Undrawable("a shape of more than " + std::to_string(kMostGuides) + " formulas");
  // Order matters: formulas see the built-in values and those set before them. Adjust values go
  // first because guides are computed from them, and a guide naming a later one throws as an
  // unknown value.
  for (const auto& [name, fmla] : g.adjust) guides.set(name, guides.formula(fmla));
  for (const auto& [name, fmla] : g.guides) guides.set(name, guides.formula(fmla));
  std::vector<DrawnPath> out;
  for (const auto& path : g.paths) {
    // A path with its own coordinate space is stretched to the shape: w = 200 over path.w = 100
    // doubles x. Without one the coordinates already are the shape's.
    const double sx = path.w > 0 ? w / static_cast<double>(path.w) : 1, sy = path.h > 0 ? h / static_cast<double>(path.h) : 1;
    PathBuilder b(toPixels * scaling(sx, sy), budget);
    for (const auto& cmd : path.commands) {
      const auto& a = cmd.args;
      const auto pt = [&](std::size_t i) {
        // i counts values, not points, so the second point of a curve is pt(2). Both values of the
        // pair must be there.
        if (i + 1 >= a.size()) throw Undrawable("a shape whose path lacks a point");
        return Point{guides.value(a[i]), guides.value(a[i + 1])};
      };
      if (cmd.op == "moveTo") {
        b.move(pt(0));
      } else if (cmd.op == "lnTo") {
        b.line(pt(0));
      } else if (cmd.op == "cubicBezTo") {
        b.cubic(pt(0), pt(2), pt(4));
      } else if (cmd.op == "quadBezTo") {
        b.quad(pt(0), pt(2));
      } else if (cmd.op == "arcTo") {
        if (a.size() < 4) throw Undrawable("a shape whose arc lacks a value");
        const double rx = guides.value(a[0]), ry = guides.value(a[1]);
        const double st = guides.value(a[2]) / 60000 * kPi / 180, sw = guides.value(a[3]) / 60000 * kPi / 180;
        // The written angles are visual ones seen from the centre, while the arc is drawn by
        // parametric angle; the two differ as soon as the radii do.
        const double t0 = parametric(st, rx, ry);
        double t1 = parametric(st + sw, rx, ry);
        // After a whole turn the start and end angles coincide and would leave no sweep, so the
        // turn is put back by hand. Otherwise t1 is shifted by turns to the side the sweep points
        // to: from 180 degrees by +90 on a circle, t1 arrives as -90 and becomes 270.
        if (std::fabs(sw) >= 2 * kPi - 1e-9) {
          t1 = t0 + (sw > 0 ? 2 * kPi : -2 * kPi);
        } else {
          while (sw > 0 && t1 < t0) t1 += 2 * kPi;
          while (sw < 0 && t1 > t0) t1 -= 2 * kPi;
        }
        const Point from = b.current();
        // The arc starts at the current point, so the centre is found backwards from it: from
        // (100, 50) with radii 50 and a start of 180 degrees it is (150, 50).
        const Point centre{from.x - rx * std::cos(t0), from.y - ry * std::sin(t0)};
        b.arc(centre, rx, ry, t0, t1 - t0, false);
      } else if (cmd.op == "close") {
        b.close();
      }
    }
    // A path that came out empty is passed on too; the Drawer skips it for its empty data.
    out.push_back({b.take(), path.fill, path.stroke, path.shade});
  }
  return out;
}

// ---- VML paths ------------------------------------------------------------------------------------

// The formulas of a VML shape (v:formulas), evaluated when first asked for.
class VmlValues {
 public:
  // The geometry is held by reference and must outlive this object.
  VmlValues(const word::records::ShapeGeometry& g) : g_(g), done_(g.vmlFormulas.size(), false), value_(g.vmlFormulas.size(), 0) {}

  double value(std::string_view arg, int depth = 0) {
    if (arg.empty()) return 0;
    if (arg[0] == '#') {
      const std::size_t i = static_cast<std::size_t>(std::atoi(std::string(arg.substr(1)).c_str()));
      // An adjust value the shape does not give counts as 0, unlike a missing formula, which
      // throws.
      return i < g_.vmlAdjust.size() ? static_cast<double>(g_.vmlAdjust[i]) : 0;
    }
    if (arg[0] == '@') return formula(static_cast<std::size_t>(std::atoi(std::string(arg.substr(1)).c_str())), depth + 1);
    if (arg == "width") return static_cast<double>(g_.vmlWidth);
    if (arg == "height") return static_cast<double>(g_.vmlHeight);
    // The centre includes the coordinate origin: with the default origin 0 and width 21600 it is
    // 10800.
    if (arg == "xcenter") return static_cast<double>(g_.vmlLeft) + static_cast<double>(g_.vmlWidth) / 2;
    if (arg == "ycenter") return static_cast<double>(g_.vmlTop) + static_cast<double>(g_.vmlHeight) / 2;
    if (arg == "xlimo" || arg == "ylimo") return 0;
    // These names are accepted with a fixed value, so that a formula using one can still be
    // evaluated.
    if (arg == "pixelLineWidth" || arg == "lineDrawn" || arg == "pixelWidth" || arg == "pixelHeight" ||
        arg == "emuWidth" || arg == "emuHeight" || arg == "emuWidth2" || arg == "emuHeight2")
      return 1;
    std::string s(arg);
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || *end != '\0' || !std::isfinite(v))
      throw Undrawable("a VML shape whose formulas name the unknown value \"" + s + "\"");
    return v;
  }

 private:
  double formula(std::size_t i, int depth) {
    if (i >= g_.vmlFormulas.size()) throw Undrawable("a VML shape whose path names a formula it does not have");
    // Each result is kept, so a formula named by many path values or other formulas is worked out
    // once.
    if (done_[i]) return value_[i];
    // A formula is marked done only after its operands are known, so one that leads back to itself
    // would recurse without end; the depth passed through value() stops it.
    if (depth > 64) throw Undrawable("a VML shape whose formulas refer to each other in a circle");
    const auto w = words(g_.vmlFormulas[i]);
    if (w.empty()) throw Undrawable("a VML shape with an empty formula");
    // An operand left out counts as 0 here, where the DrawingML guides throw: "sum 5 3" is 5 + 3 -
    // 0 = 8.
    const auto arg = [&](std::size_t n) { return n < w.size() ? value(w[n], depth) : 0.0; };
    const auto fd = [](double v) { return v / 65536.0 * kPi / 180; };
    const auto divide = [](double x, double y) { return y == 0 ? 0.0 : x / y; };
    const std::string& op = w[0];
    double v = 0;
    // With a first adjust value of 5400, "sum 21600 0 #0" gives 16200. Angles are in 1/65536
    // degree, while the last two operands of "sumangle" are whole degrees and are converted before
    // they are added.
    if (op == "val") v = arg(1);
    else if (op == "sum") v = arg(1) + arg(2) - arg(3);
    else if (op == "prod" || op == "product") v = divide(arg(1) * arg(2), arg(3));
    else if (op == "mid") v = (arg(1) + arg(2)) / 2;
    else if (op == "abs") v = std::fabs(arg(1));
    else if (op == "min") v = std::min(arg(1), arg(2));
    else if (op == "max") v = std::max(arg(1), arg(2));
    else if (op == "if") v = arg(1) > 0 ? arg(2) : arg(3);
    else if (op == "mod") v = std::sqrt(arg(1) * arg(1) + arg(2) * arg(2) + arg(3) * arg(3));
    else if (op == "atan2") v = std::atan2(arg(2), arg(1)) * 180 / kPi * 65536;
    else if (op == "sin") v = arg(1) * std::sin(fd(arg(2)));
    else if (op == "cos") v = arg(1) * std::cos(fd(arg(2)));
    else if (op == "tan") v = arg(1) * std::tan(fd(arg(2)));
    else if (op == "cosatan2") v = arg(1) * std::cos(std::atan2(arg(3), arg(2)));
    else if (op == "sinatan2") v = arg(1) * std::sin(std::atan2(arg(3), arg(2)));
    else if (op == "sqrt") v = std::sqrt(std::max(0.0, arg(1)));
    else if (op == "sumangle") v = arg(1) + arg(2) * 65536 - arg(3) * 65536;
    else if (op == "ellipse") {
      // The height of an ellipse at a given offset: "ellipse 3 5 10" is 10 * sqrt(1 - 0.36) = 8.
      // Beyond the radius the root's operand is held at 0.
      const double r = divide(arg(1), arg(2));
      v = arg(3) * std::sqrt(std::max(0.0, 1 - r * r));
    } else throw Undrawable("a VML shape whose formulas hold the unknown operation \"" + op + "\"");
    done_[i] = true;
    return value_[i] = v;
  }

  const word::records::ShapeGeometry& g_;
  std::vector<bool> done_;
  std::vector<double> value_;
};

// A VML path (m l c x e t r v nf ns, the arcs ae al at ar wa wr, the quadrants qx qy, qb) in
// the shape's coordinate space.
std::vector<DrawnPath> vmlPaths(const word::records::ShapeGeometry& g, double w, double h, const Matrix& toPixels,
                                std::size_t& budget) {
  VmlValues values(g);
  // A coordinate size of 0 leaves that axis unscaled instead of dividing by it.
  const double sx = g.vmlWidth ? w / static_cast<double>(g.vmlWidth) : 1, sy = g.vmlHeight ? h / static_cast<double>(g.vmlHeight) : 1;
  // The coordinate origin is taken off first, then the space is stretched to the shape: with left
  // -100, width 200 and w = 400, x = 0 becomes 100 and then 200.
  const Matrix m = toPixels * scaling(sx, sy) * translate(-static_cast<double>(g.vmlLeft), -static_cast<double>(g.vmlTop));
  std::vector<DrawnPath> out;
  auto b = std::make_unique<PathBuilder>(m, budget);
  // Read when finish() ends a set of subpaths, so an nf or ns applies to the whole set even when
  // lines of it came before.
  bool fill = true, stroke = true;
  const auto finish = [&] {
    auto segments = b->take();
    // A set without segments adds no path, which lets the last finish() follow a written "e"
    // without effect.
    if (!segments.empty()) out.push_back({std::move(segments), fill, stroke});
    const Point at = b->current();
    b = std::make_unique<PathBuilder>(m, budget);
    // The new builder takes over the old position for relative commands that follow. The M this
    // adds is thrown away by take(), so that no stray move starts the next path.
    b->move(at);
    b->take();
  };
  const std::string& s = g.vmlPath;
  std::size_t i = 0;
  std::string command;
  std::vector<double> args;
  // Carries out the command read last with the values gathered since. It is called when the next
  // command's letter appears and once at the end; before the first letter the command is empty and
  // nothing is drawn.
  const auto run = [&] {
    // How many whole groups of n values there are; an incomplete rest is ignored, so 7 values make
    // one group of 6.
    const auto need = [&](std::size_t n) { return args.size() >= n ? args.size() / n : std::size_t(0); };
    const Point cur = b->current();
    if (command == "m") {
      if (args.size() < 2) b->move({0, 0});
      for (std::size_t k = 0; k < need(2); ++k) {
        const Point p{args[2 * k], args[2 * k + 1]};
        // Further points after the first of a move are lines from it.
        if (k == 0) b->move(p);
        else b->line(p);
      }
    } else if (command == "t") {
      b->move({cur.x + (args.size() > 0 ? args[0] : 0), cur.y + (args.size() > 1 ? args[1] : 0)});
    } else if (command == "l" || command == "r") {
      for (std::size_t k = 0; k < need(2); ++k) {
        // Read anew for each point, since each "r" point counts from the one before: "r10,0,0,10"
        // from the origin goes to (10, 0) and then (10, 10).
        const Point here = b->current();
        const Point p{args[2 * k], args[2 * k + 1]};
        b->line(command == "l" ? p : Point{here.x + p.x, here.y + p.y});
      }
    } else if (command == "c" || command == "v") {
      for (std::size_t k = 0; k < need(6); ++k) {
        // All three points of a "v" curve are relative to where that curve starts, not to one
        // another.
        const Point o = command == "c" ? Point{0, 0} : b->current();
        const double* a = &args[6 * k];
        b->cubic({o.x + a[0], o.y + a[1]}, {o.x + a[2], o.y + a[3]}, {o.x + a[4], o.y + a[5]});
      }
    } else if (command == "x") {
      b->close();
    } else if (command == "e") {
      finish();
    } else if (command == "nf") {
      fill = false;
    } else if (command == "ns") {
      stroke = false;
    } else if (command == "ae" || command == "al") {
      for (std::size_t k = 0; k < need(6); ++k) {
        // Centre x and y, the two radii, the start angle and the sweep. Both angles change sign
        // because y runs downwards: a sweep of 5898240 is 90 degrees and is drawn as -90.
        const double* a = &args[6 * k];
        // angles in 1/65536 degree, counter-clockwise as seen
        const double t0 = -a[4] / 65536 * kPi / 180, sweep = -a[5] / 65536 * kPi / 180;
        // "al" starts a new subpath with its first arc; "ae", and later arcs of either, are joined
        // on by a line.
        b->arc({a[0], a[1]}, a[2], a[3], t0, sweep, command == "al" && k == 0);
      }
    } else if (command == "at" || command == "ar" || command == "wa" || command == "wr") {
      for (std::size_t k = 0; k < need(8); ++k) {
        const double* a = &args[8 * k];
        // The first four values are the corners of the ellipse's box, the last four two points
        // that give the start and end directions. Those points need not lie on the ellipse.
        const Point c{(a[0] + a[2]) / 2, (a[1] + a[3]) / 2};
        const double rx = std::fabs(a[2] - a[0]) / 2, ry = std::fabs(a[3] - a[1]) / 2;
        // A flat box has no ellipse, and the divisions below would fail on a zero radius.
        if (rx == 0 || ry == 0) continue;
        // Dividing by the radii turns the ellipse into a unit circle, so this is the parametric
        // angle arc() expects.
        const double t0 = std::atan2((a[5] - c.y) / ry, (a[4] - c.x) / rx);
        double t1 = std::atan2((a[7] - c.y) / ry, (a[6] - c.x) / rx);
        const bool clockwise = command[0] == 'w';  // as seen, y downwards: increasing angle
        // An end equal to the start is moved on by a full turn, so two equal points draw the whole
        // ellipse rather than nothing.
        if (clockwise) {
          while (t1 <= t0) t1 += 2 * kPi;
        } else {
          while (t1 >= t0) t1 -= 2 * kPi;
        }
        b->arc(c, rx, ry, t0, t1 - t0, (command == "ar" || command == "wr") && k == 0);
      }
    } else if (command == "qx" || command == "qy") {
      bool horizontal = command == "qx";
      for (std::size_t k = 0; k < need(2); ++k) {
        const Point p0 = b->current(), p1{args[2 * k], args[2 * k + 1]};
        // The same control distance arc() has for a quarter, 4/3 * tan(22.5 degrees). "qx" from
        // (0, 0) to (10, 10) has controls (5.52, 0) and (10, 4.48): it leaves horizontally and
        // arrives vertically.
        constexpr double kk = 0.5522847498;
        if (horizontal)
          b->cubic({p0.x + kk * (p1.x - p0.x), p0.y}, {p1.x, p1.y + kk * (p0.y - p1.y)}, p1);
        else
          b->cubic({p0.x, p0.y + kk * (p1.y - p0.y)}, {p1.x + kk * (p0.x - p1.x), p1.y}, p1);
        // The direction alternates from point to point, so a chain of quadrants continues
        // smoothly.
        horizontal = !horizontal;
      }
    } else if (command == "qb") {
      if (args.size() == 4) b->quad({args[0], args[1]}, {args[2], args[3]});
      else
        for (std::size_t k = 0; k < need(2); ++k) b->line({args[2 * k], args[2 * k + 1]});
    } else if (command == "ha" || command == "hb" || command == "hc" || command == "hd" || command == "he" ||
               command == "hf" || command == "hg" || command == "hh" || command == "hi") {
      // the rounded corners of an old Word text box: drawn as their straight lines' ends
      for (std::size_t k = 0; k + 1 < args.size(); k += 2) b->line({args[k], args[k + 1]});
    } else if (!command.empty()) {
      throw Undrawable("a VML path with the unknown command \"" + command + "\"");
    }
    args.clear();
  };
  const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  while (i < s.size()) {
    const char c = s[i];
    if (isLetter(c)) {
      run();
      command.clear();
      const std::string two = s.substr(i, 2);
      static constexpr std::string_view kTwo[] = {"nf", "ns", "ae", "al", "at", "ar", "wa", "wr", "qx", "qy", "qb",
                                                  "ha", "hb", "hc", "hd", "he", "hf", "hg", "hh", "hi"};
      bool pair = false;
      for (auto t : kTwo) pair = pair || two == t;
      // The two-letter names are tried first, so "ae" is not read as "a" and "e", while "xe" is in
      // no list and splits into a close and an end.
      command = pair ? two : std::string(1, c);
      i += command.size();
      // a command's values may start with an empty one: ",10" is "0,10"
      if (i < s.size() && s[i] == ',') args.push_back(0);
      continue;
    }
    if (c == ',' || c == ' ') {
      // an empty value between two commas is 0
      if (c == ',' && i + 1 < s.size() && (s[i + 1] == ',' || isLetter(s[i + 1]))) args.push_back(0);
      ++i;
      continue;
    }
    // The first character is taken unseen, so a sign or marker begins a value and the next one
    // ends it: "10-20@3" is read as 10, -20 and @3 without separators.
    std::size_t end = i + 1;
    while (end < s.size() && !isLetter(s[end]) && s[end] != ',' && s[end] != ' ' && s[end] != '-' && s[end] != '@' &&
           s[end] != '#')
      ++end;
    args.push_back(values.value(std::string_view(s).substr(i, end - i)));
    // Bounds the values of one command, which are held in memory before any of them is counted as
    // a drawn command.
    if (args.size() > kMostCommands) throw Undrawable("a VML path of more than " + std::to_string(kMostCommands) + " values");
    i = end;
  }
  // No letter follows the last command, so it is run here, and finish() then keeps a path that was
  // not ended by "e".
  run();
  finish();
  return out;
}

// ---- paint ----------------------------------------------------------------------------------------

struct Rgb {
  // Components and alpha run from 0 to 1; css() turns the first three into bytes.
  double r = 0, g = 0, b = 0, alpha = 1;
};

std::string themeColor(const word::records::ShapeTheme& theme, std::string name) {
  if (name == "tx1") name = "dk1";
  else if (name == "bg1") name = "lt1";
  else if (name == "tx2") name = "dk2";
  else if (name == "bg2") name = "lt2";
  // The document's own colours go before the built-in ones, and a name found in neither gives
  // black.
  for (const auto& [n, v] : theme.colors)
    if (n == name) return v;
  // the theme Word writes when a document holds none of its own
  static constexpr std::pair<std::string_view, std::string_view> kDefault[] = {
      {"dk1", "000000"},     {"lt1", "FFFFFF"},     {"dk2", "44546A"},     {"lt2", "E7E6E6"},
      {"accent1", "4472C4"}, {"accent2", "ED7D31"}, {"accent3", "A5A5A5"}, {"accent4", "FFC000"},
      {"accent5", "5B9BD5"}, {"accent6", "70AD47"}, {"hlink", "0563C1"},   {"folHlink", "954F72"}};
  for (auto [n, v] : kDefault)
    if (n == name) return std::string(v);
  return "000000";
}

void toHsl(const Rgb& c, double& h, double& s, double& l) {
  const double mx = std::max({c.r, c.g, c.b}), mn = std::min({c.r, c.g, c.b});
  l = (mx + mn) / 2;
  // A grey has no hue, and going on would divide by a difference of 0.
  if (mx == mn) {
    h = s = 0;
    return;
  }
  const double d = mx - mn;
  s = l > 0.5 ? d / (2 - mx - mn) : d / (mx + mn);
  // The 6 keeps the hue from going negative when the strongest component is red; after the
  // division by 6 it lies between 0 and 1.
  if (mx == c.r) h = (c.g - c.b) / d + (c.g < c.b ? 6 : 0);
  else if (mx == c.g) h = (c.b - c.r) / d + 2;
  else h = (c.r - c.g) / d + 4;
  h /= 6;
}

Rgb fromHsl(double h, double s, double l, double alpha) {
  if (s == 0) return {l, l, l, alpha};
  // The three channels read one curve a third of a turn apart. For h = 0, s = 1, l = 0.5, q is 1
  // and p is 0: red reads at 1/3 and gets 1, green and blue get 0.
  const auto hue = [](double p, double q, double t) {
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1.0 / 6) return p + (q - p) * 6 * t;
    if (t < 0.5) return q;
    if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
    return p;
  };
  const double q = l < 0.5 ? l * (1 + s) : l + s - l * s, p = 2 * l - q;
  return {hue(p, q, h + 1.0 / 3), hue(p, q, h), hue(p, q, h - 1.0 / 3), alpha};
}

Rgb resolve(const word::records::ShapeColor& color, const word::records::ShapeTheme& theme) {
  std::string hex = color.kind == word::records::ShapeColor::Kind::Scheme ? themeColor(theme, color.value) : color.value;
  // Starts as opaque black and stays so when the value is not six hexadecimal digits.
  Rgb c;
  unsigned v = 0;
  if (hex.size() == 6 && std::sscanf(hex.c_str(), "%6x", &v) == 1)
    c = {((v >> 16) & 255) / 255.0, ((v >> 8) & 255) / 255.0, (v & 255) / 255.0};
  for (const auto& [mod, raw] : color.mods) {
    const double f = static_cast<double>(raw) / 100000.0;
    // Order changes the result: a lightness of 0.4 under lumMod 50000 then lumOff 50000 becomes
    // 0.2 and 0.7, the other way round 0.9 and 0.45. Working on lightness alone keeps the hue.
    if (mod == "lumMod" || mod == "lumOff") {
      double h, s, l;
      toHsl(c, h, s, l);
      l = mod == "lumMod" ? l * f : l + f;
      c = fromHsl(h, s, std::clamp(l, 0.0, 1.0), c.alpha);
    } else if (mod == "shade") {
      c.r *= f, c.g *= f, c.b *= f;
    } else if (mod == "tint") {
      // The tint is the share of the colour that stays: at 40000 a component of 0.5 goes 60% of
      // the way to white, to 0.8.
      c.r += (1 - c.r) * (1 - f), c.g += (1 - c.g) * (1 - f), c.b += (1 - c.b) * (1 - f);
    } else if (mod == "alpha") {
      // Sets the opacity outright; two alpha modifiers do not multiply.
      c.alpha = std::clamp(f, 0.0, 1.0);
    }
  }
  return c;
}

// Alpha is not part of the result; callers write it as a separate opacity attribute.
std::string css(const Rgb& c) {
  char buf[8];
  const auto byte = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", byte(c.r), byte(c.g), byte(c.b));
  return buf;
}

std::string number(double v) {
  // Without this a small negative such as -0.004 would be printed as "-0.00" and trimmed to "-0".
  if (std::fabs(v) < 0.005) v = 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  // Trimming zeros stops at the point, so 100.00 becomes "100" and not "1", while 12.50 becomes
  // "12.5".
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string escapeText(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '{': out += "&#123;"; break;  // never a template's action
      case '}': out += "&#125;"; break;
      default:
        // XML does not allow most control characters, so they are dropped. The cast matters: where
        // char is signed, the bytes of UTF-8 letters are negative and would be dropped as well.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out += c;
    }
  }
  return out;
}

// ---- the drawing ------------------------------------------------------------------------------------

struct Bounds {
  // Starts inside out, so the first point added sets all four sides, and empty() holds until then.
  double minX = 1e300, minY = 1e300, maxX = -1e300, maxY = -1e300;
  void add(Point p, double pad) {
    minX = std::min(minX, p.x - pad), minY = std::min(minY, p.y - pad);
    maxX = std::max(maxX, p.x + pad), maxY = std::max(maxY, p.y + pad);
  }
  bool empty() const { return minX > maxX; }
};

class Drawer {
 public:
  // Both arguments are kept as references and must outlive the Drawer.
  Drawer(const word::records::ShapeTheme& theme, const std::function<std::optional<TextLines>(std::size_t)>& text)
      : theme_(theme), text_(text) {}

  void shape(const word::records::DrawnShape& s, const Matrix& parent, int depth) {
    if (++shapes_ > kMostShapes) throw Undrawable("a drawing of more than " + std::to_string(kMostShapes) + " shapes");
    // One part that cannot be drawn, even deep in a group, gives up the whole drawing.
    if (!s.unshown.empty()) throw Undrawable(s.unshown);
    const double cx = static_cast<double>(s.cx), cy = static_cast<double>(s.cy);
    const double x = static_cast<double>(s.x), y = static_cast<double>(s.y);
    // From right to left: the box's centre goes to the origin, the shape is mirrored, turned, and
    // put in place. A 40 by 20 box at (100, 0) turned by 90 degrees has its corner (0, 0) go to
    // (-20, -10), (10, -20) and at last (130, -10).
    Matrix local = translate(x + cx / 2, y + cy / 2) * rotation(static_cast<double>(s.rot) / 60000.0) *
                   scaling(s.flipH ? -1 : 1, s.flipV ? -1 : 1) * translate(-cx / 2, -cy / 2);
    const Matrix m = parent * local;
    if (s.group) {
      // A group without child units of its own uses its size, which makes the scale 1. Child units
      // 2000 wide on a box 1000 wide halve the children.
      const double chCx = s.chCx ? static_cast<double>(s.chCx) : cx, chCy = s.chCy ? static_cast<double>(s.chCy) : cy;
      const Matrix inner = m * scaling(chCx ? cx / chCx : 1, chCy ? cy / chCy : 1) *
                           translate(-static_cast<double>(s.chX), -static_cast<double>(s.chY));
      for (const auto& c : s.children) shape(c, inner, depth + 1);
      return;
    }
    // Left before text() is reached, so the box is not listed in boxes as shown by the picture.
    if (s.textBoxOnly) return;
    const auto& g = s.geometry;
    if (!g.custom && g.preset.empty() && g.vmlPath.empty()) return;  // no outline of its own: a text frame
    std::vector<DrawnPath> paths =
        g.vmlPath.empty() ? geometryPaths(g, cx, cy, m, commands_) : vmlPaths(g, cx, cy, m, commands_);
    // the paint: its own, else its style's, else its kind's default
    std::optional<Rgb> fill, line;
    // An explicit None matches no branch and leaves the paint empty, so neither style nor VML
    // default can fill it in. A DrawingML shape without paint or style reference stays unpainted
    // too.
    if (s.fill.kind == word::records::ShapePaint::Kind::Solid) fill = resolve(s.fill.color, theme_);
    else if (s.fill.kind == word::records::ShapePaint::Kind::Default && s.fillRefIdx > 0) fill = resolve(s.fillRefColor, theme_);
    else if (s.fill.kind == word::records::ShapePaint::Kind::Default && s.vml) fill = Rgb{1, 1, 1};
    double width = 0;
    if (s.line.paint.kind == word::records::ShapePaint::Kind::Solid) line = resolve(s.line.paint.color, theme_);
    else if (s.line.paint.kind == word::records::ShapePaint::Kind::Default && s.lineRefIdx > 0) line = resolve(s.lineRefColor, theme_);
    else if (s.line.paint.kind == word::records::ShapePaint::Kind::Default && s.vml) line = Rgb{0, 0, 0};
    if (line) {
      // 9525 EMU is 0.75 pt, or one pixel. Without a written width a DrawingML outline takes half
      // a point (6350) per step of its style index: index 2 gives 12700, 1 pt.
      std::int64_t emu = s.line.width ? *s.line.width
                         : s.vml      ? 9525
                                      : 6350 * std::clamp<std::int64_t>(s.lineRefIdx, 1, 3);
      // an outline's width is the page's, whatever the groups around it scale
      width = std::max(0.75, static_cast<double>(emu) / kEmuPerPixel);
    }
    for (const auto& p : paths) {
      const bool filled = p.fill && fill && fill->alpha > 0;
      const bool stroked = p.stroke && line && line->alpha > 0;
      // A path with no visible paint is left out of the bounds as well, so it does not enlarge the
      // picture.
      if (!filled && !stroked) continue;
      std::string d;
      for (const auto& seg : p.segments) {
        const int n = seg.op == 'C' ? 3 : seg.op == 'Z' ? 0 : 1;
        d += seg.op;
        for (int k = 0; k < n; ++k) {
          d += (k ? " " : "") + number(seg.p[k].x) + "," + number(seg.p[k].y);
          // Control points are included: a cubic stays within the hull of its four points, so the
          // bounds may be too wide but do not cut the curve. Half the outline's width lies outside
          // the path.
          bounds_.add(seg.p[k], stroked ? width / 2 : 0);
        }
      }
      if (d.empty()) continue;
      svg_ += "<path d=\"" + d + "\" fill=\"" + (filled ? css(shaded(*fill, p.shade)) : "none") + "\"";
      if (filled && fill->alpha < 1) svg_ += " fill-opacity=\"" + number(fill->alpha) + "\"";
      if (stroked) {
        svg_ += " stroke=\"" + css(*line) + "\" stroke-width=\"" + number(width) + "\" stroke-linejoin=\"round\"";
        if (line->alpha < 1) svg_ += " stroke-opacity=\"" + number(line->alpha) + "\"";
        if (const auto dash = dashes(s.line.dash, width); !dash.empty()) svg_ += " stroke-dasharray=\"" + dash + "\"";
      }
      svg_ += "/>";
      ++paths_;
      if (stroked) arrows(p, s.line, *line, width);
    }
    // Text is added after the paths, because SVG paints later elements over earlier ones.
    if (s.text) text(s, *s.text, m);
  }

  std::string svg(double cx, double cy, long& width, long& height) {
    Bounds b = bounds_;
    // The extent itself is included, so the picture is at least that large and grows where
    // outlines or turned shapes reach past it.
    b.add({0, 0}, 0);
    b.add({cx, cy}, 0);
    const double w = b.maxX - b.minX, h = b.maxY - b.minY;
    // Written as a negation so that NaN, for which comparisons are false, is refused too.
    if (!(w < 1e7 && h < 1e7)) throw Undrawable("a drawing larger than any page");
    width = std::max(1L, std::lround(w)), height = std::max(1L, std::lround(h));
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(w) + "\" height=\"" + number(h) +
           "\" viewBox=\"" + number(b.minX) + " " + number(b.minY) + " " + number(w) + " " + number(h) + "\">" + svg_ +
           "</svg>";
  }
  // a shape of no visible outline or fill draws nothing, its text shown where it stands
  bool drewAnything() const { return paths_ > 0; }
  // The text boxes whose lines were obtained, in drawing order; blank ones are included.
  std::vector<std::size_t> boxes;

 private:
  // The faces of a solid (a cube's side, a cylinder's top) drawn darker or lighter than its
  // fill, as the word processor shades them.
  static Rgb shaded(Rgb c, const std::string& shade) {
    // Darkening scales towards black, lightening scales the distance to white: "lighten" takes 0.5
    // to 1 - 0.5 * 0.6 = 0.7. An empty shade leaves the colour alone.
    const double f = shade == "darken" ? 0.6 : shade == "darkenLess" ? 0.8 : shade == "lighten" ? 0.6
                     : shade == "lightenLess" ? 0.8 : 1;
    if (shade.starts_with("darken")) c.r *= f, c.g *= f, c.b *= f;
    if (shade.starts_with("lighten")) c.r = 1 - (1 - c.r) * f, c.g = 1 - (1 - c.g) * f, c.b = 1 - (1 - c.b) * f;
    return c;
  }

  // Patterns are multiples of the outline's width: "dash" at width 2 gives "8 6". A name not
  // listed falls back to that same pattern.
  static std::string dashes(const std::string& dash, double w) {
    const auto pattern = [&](std::initializer_list<double> l) {
      std::string out;
      for (double v : l) out += (out.empty() ? "" : " ") + number(v * w);
      return out;
    };
    if (dash.empty() || dash == "solid") return {};
    if (dash == "dot" || dash == "sysDot") return pattern({1, 1});
    if (dash == "sysDash") return pattern({3, 1});
    if (dash == "lgDash") return pattern({8, 3});
    if (dash == "dashDot" || dash == "sysDashDot") return pattern({4, 3, 1, 3});
    if (dash == "lgDashDot") return pattern({8, 3, 1, 3});
    if (dash == "lgDashDotDot" || dash == "sysDashDotDot") return pattern({8, 3, 1, 3, 1, 3});
    return pattern({4, 3});
  }

  // Arrow heads where the outline begins (head) and ends (tail), pointing along its first and
  // last pieces.
  void arrows(const DrawnPath& p, const word::records::ShapeLine& line, const Rgb& color, double width) {
    const auto& segs = p.segments;
    if (segs.size() < 2) return;
    const auto endOf = [](const Segment& s) { return s.op == 'C' ? s.p[2] : s.p[0]; };
    const auto head = [&](const word::records::ShapeArrow& a, Point tip, Point from) {
      if (a.type.empty() || a.type == "none") return;
      const double dx = tip.x - from.x, dy = tip.y - from.y, len = std::hypot(dx, dy);
      // Coinciding points give no direction, and the unit vector below would divide by 0.
      if (len == 0) return;
      const auto size = [](const std::string& v) { return v == "sm" ? 2.0 : v == "lg" ? 5.0 : 3.0; };
      const double w = std::max(width, 1.0);
      // The width is halved because at() measures from the axis to either side: a medium head on a
      // 2 pixel outline is 6 long and 3 to each side.
      const double hl = size(a.length) * w, hw = size(a.width) * w / 2;
      const Point u{dx / len, dy / len}, n{-u.y, u.x};
      // "along" is measured back from the tip. Each call also widens the bounds, so heads reaching
      // past the outline are not cut off.
      const auto at = [&](double along, double across) {
        const Point q{tip.x - u.x * along + n.x * across, tip.y - u.y * along + n.y * across};
        bounds_.add(q, 0);
        return number(q.x) + "," + number(q.y);
      };
      if (a.type == "arrow") {
        svg_ += "<path d=\"M" + at(hl, hw) + " L" + at(0, 0) + " L" + at(hl, -hw) + "\" fill=\"none\" stroke=\"" +
                css(color) + "\" stroke-width=\"" + number(width) + "\" stroke-linejoin=\"round\"/>";
      } else if (a.type == "oval") {
        svg_ += "<ellipse cx=\"" + number(tip.x) + "\" cy=\"" + number(tip.y) + "\" rx=\"" + number(hl / 2) +
                "\" ry=\"" + number(hw) + "\" transform=\"rotate(" + number(std::atan2(u.y, u.x) * 180 / kPi) + " " +
                number(tip.x) + " " + number(tip.y) + ")\" fill=\"" + css(color) + "\"/>";
      } else if (a.type == "diamond") {
        svg_ += "<path d=\"M" + at(-hl / 2, 0) + " L" + at(0, hw) + " L" + at(hl / 2, 0) + " L" + at(0, -hw) +
                "Z\" fill=\"" + css(color) + "\"/>";
      } else if (a.type == "stealth") {
        // The notch at 0.7 of the length is what tells this head from the plain triangle.
        svg_ += "<path d=\"M" + at(0, 0) + " L" + at(hl, hw) + " L" + at(hl * 0.7, 0) + " L" + at(hl, -hw) +
                "Z\" fill=\"" + css(color) + "\"/>";
      } else {
        svg_ += "<path d=\"M" + at(0, 0) + " L" + at(hl, hw) + " L" + at(hl, -hw) + "Z\" fill=\"" + css(color) + "\"/>";
      }
    };
    // the first piece: from the start towards the next point (for a curve, its first control point)
    const Point start = segs[0].p[0];
    const Segment& second = segs[1];
    if (second.op != 'Z') head(line.head, start, second.p[0]);
    const Segment& last = segs.back();
    if (last.op == 'Z') return;  // a closed outline has no ends
    const Point end = endOf(last);
    // The direction at the end of a curve is that from its second control point.
    const Point before = last.op == 'C' ? last.p[1] : endOf(segs[segs.size() - 2]);
    head(line.tail, end, before);
  }

  // The shape's plain text, in its box (less the insets), turned with the shape.
  void text(const word::records::DrawnShape& s, const word::records::ShapeText& t, const Matrix& m) {
    auto lines = text_(t.box);
    // Without plain lines the box is not listed in boxes, while the shape's paths stay drawn.
    if (!lines) return;
    boxes.push_back(t.box);
    bool any = false;
    for (const auto& l : *lines)
      for (const auto& r : l) any = any || !r.text.empty();
    if (!any) return;
    // laid out in pixels, in the shape's box turned and mirrored as the shape is (a font of the
    // shape's own units would be far too large for a renderer's font engine)
    const double scale = m.scale();  // pixels per unit of the shape
    // A flattened shape has no room for text, and the matrix below is divided by this scale.
    if (scale <= 0) return;
    // Half-points to pixels: 24 is 12 pt, and 12 * 4/3 = 16. Without a size 11 pt is taken.
    const double size = t.halfPoints > 0 ? static_cast<double>(t.halfPoints) / 2 * 4 / 3 : 11.0 * 4 / 3;
    const double lineHeight = size * 1.2;
    const double left = static_cast<double>(t.left) * scale, right = static_cast<double>(s.cx - t.right) * scale;
    const double top = static_cast<double>(t.top) * scale, bottom = static_cast<double>(s.cy - t.bottom) * scale;
    *lines = wrapped(*lines, right - left, size);
    const double block = lineHeight * static_cast<double>(lines->size());
    // For two lines of 20 pixels centred between 0 and 100 the block is 40 and starts at 30.
    double y = t.anchor == "ctr" ? (top + bottom - block) / 2 : t.anchor == "b" ? bottom - block : top;
    std::string anchor = "start";
    double x = left;
    // The x position and the SVG anchor must change together, as the anchor says which part of the
    // line x refers to.
    if (t.align == "center") anchor = "middle", x = (left + right) / 2;
    else if (t.align == "right" || t.align == "end") anchor = "end", x = right;
    Rgb color{0, 0, 0};
    if (!t.color.empty()) color = resolve({word::records::ShapeColor::Kind::Rgb, t.color, {}}, theme_);
    else if (t.fontColor.kind != word::records::ShapeColor::Kind::None) color = resolve(t.fontColor, theme_);
    // The text is already laid out in pixels, so the scale is divided out of the matrix and what
    // remains is the turn, the mirroring and any uneven stretch. The offsets are pixels already
    // and stay as they are.
    svg_ += "<g transform=\"matrix(" + number6(m.a / scale) + " " + number6(m.b / scale) + " " + number6(m.c / scale) +
            " " + number6(m.d / scale) + " " + number(m.e) + " " + number(m.f) + ")\">";
    svg_ += "<text font-family=\"Carlito, Calibri, Liberation Sans, Arial, sans-serif\" font-size=\"" + number(size) +
            "\" fill=\"" + css(color) + "\" text-anchor=\"" + anchor + "\">";
    for (const auto& l : *lines) {
      // y moves to the line's lower edge first, and the baseline is set a quarter of the line
      // above it: for a 20 pixel line starting at 0 it is at 15.
      y += lineHeight;
      svg_ += "<tspan x=\"" + number(x) + "\" y=\"" + number(y - lineHeight * 0.25) + "\">";
      for (const auto& r : l) {
        if (r.text.empty()) continue;
        std::string style;
        if (r.bold) style += " font-weight=\"bold\"";
        if (r.italic) style += " font-style=\"italic\"";
        if (r.underline) style += " text-decoration=\"underline\"";
        svg_ += style.empty() ? escapeText(r.text) : "<tspan" + style + ">" + escapeText(r.text) + "</tspan>";
      }
      svg_ += "</tspan>";
    }
    svg_ += "</text></g>";
    // the text's box counts as drawn
    bounds_.add(m({left / scale, top / scale}), 0), bounds_.add(m({right / scale, bottom / scale}), 0);
  }

  // The lines broken at spaces where they would pass the box's width, as the word processor wraps
  // a shape's text; a glyph is taken as about half the font's size wide (a little more in bold).
  static TextLines wrapped(const TextLines& lines, double width, double size) {
    // A box no wider than one letter is tall gives no useful width to break at, so the lines stay
    // whole.
    if (width <= size) return lines;
    TextLines out;
    for (const auto& line : lines) {
      // A pointer into out, fetched again at each new line because growing the vector may move its
      // elements.
      auto* current = &out.emplace_back();
      double used = 0;
      for (const auto& run : line) {
        const double glyph = size * (run.bold ? 0.58 : 0.52);
        std::size_t at = 0;
        while (at < run.text.size()) {
          // a word and the spaces after it
          std::size_t end = run.text.find(' ', at);
          end = end == std::string::npos ? run.text.size() : run.text.find_first_not_of(' ', end);
          // Spaces that run to the end of the text leave nothing to find, and the word then ends
          // with the text.
          if (end == std::string::npos) end = run.text.size();
          const std::string word = run.text.substr(at, end - at);
          std::size_t letters = 0;
          // Counts the first byte of each UTF-8 character and not its continuation bytes. Spaces
          // are left out, so trailing ones cannot push a word to the next line.
          for (unsigned char c : word) letters += (c & 0xC0) != 0x80 && c != ' ' ? 1 : 0;
          const double wide = static_cast<double>(letters) * glyph;
          // A word too long for the box stays alone on its line, since a break needs something
          // before it. At size 10 and width 100 a letter takes 5.2: two ten-letter words need 57.2
          // + 52 = 109.2, so the second wraps.
          if (used > 0 && used + wide > width) {
            current = &out.emplace_back();
            used = 0;
          }
          if (current->empty() || current->back().bold != run.bold || current->back().italic != run.italic ||
              current->back().underline != run.underline)
            current->push_back({"", run.bold, run.italic, run.underline});
          current->back().text += word;
          // Adds the trailing spaces: for "ab  " that is 4 - 1 - 1 = 2. For spaces alone the
          // search gives npos, and the unsigned arithmetic wraps round to the full length.
          used += wide + static_cast<double>(word.size() - word.find_last_not_of(' ') - 1) * glyph;
          at = end;
        }
      }
    }
    return out;
  }

  // The matrix factors need more digits than number() gives, since two decimals would visibly bend
  // a small turn.
  static std::string number6(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.8g", v);
    return buf;
  }

  const word::records::ShapeTheme& theme_;
  const std::function<std::optional<TextLines>(std::size_t)>& text_;
  std::string svg_;
  Bounds bounds_;
  // paths_ counts painted paths only, which is what drewAnything() answers from.
  std::size_t shapes_ = 0, commands_ = 0, paths_ = 0;
};

}  // namespace

// Gives nullopt as soon as the box holds something plain lines cannot carry, so that text is not
// shown with parts lost. An empty result means there is no text to show.
std::optional<TextLines> PlainText(const word::records::SeldonTextBox& box, const std::function<bool(const word::records::SeldonRune&)>& hidden) {
  using Kind = word::records::SeldonRunePart::Kind;
  TextLines lines;
  for (const auto& m : box.Contents) {
    const auto* p = m.paragraph();
    // Contents other than a paragraph, and paragraphs with numbering, are refused: their layout or
    // number would be missing.
    if (!p || (p->Style && p->Style->NumPr)) return std::nullopt;
    auto* line = &lines.emplace_back();
    for (const auto& run : p->Runes) {
      // Skipped before the checks below, so hidden content does not make the rest unusable.
      if (hidden(run)) continue;
      if (run.Math || !run.Unshown.empty() || !run.Unmapped.empty()) return std::nullopt;
      TextRun piece;
      if (run.Style) piece.bold = run.Style->B, piece.italic = run.Style->I, piece.underline = run.Style->U;
      for (const auto& part : run.Contents) {
        if (part.kind == Kind::Text) {
          piece.text += part.Text;
        } else if (part.kind == Kind::Tab) {
          piece.text += ' ';
        } else if (part.kind == Kind::Break) {
          line->push_back(piece);
          // The text is cleared but the bold, italic and underline flags stay, as the same run
          // goes on in the next line.
          piece.text.clear();
          line = &lines.emplace_back();
        } else {
          return std::nullopt;
        }
      }
      line->push_back(std::move(piece));
    }
  }
  // Empty lines are taken off the end alone, where they would shift text anchored to the centre or
  // bottom; those between lines keep their space.
  const auto empty = [](const std::vector<TextRun>& l) {
    return std::all_of(l.begin(), l.end(), [](const auto& run) { return run.text.empty(); });
  };
  while (!lines.empty() && empty(lines.back())) lines.pop_back();
  return lines;
}

Drawn DrawShapes(const word::records::ShapeDrawing& drawing, const word::records::ShapeTheme& theme,
                 const std::function<std::optional<TextLines>(std::size_t)>& text) {
  Drawn out;
  const auto& root = drawing.root;
  // The drawing's extent decides the size, and the root's own box stands in when none is given.
  const double cx = static_cast<double>(drawing.cx > 0 ? drawing.cx : root.cx);
  const double cy = static_cast<double>(drawing.cy > 0 ? drawing.cy : root.cy);
  // the top shape's box fills the drawing's extent; everything is drawn in CSS pixels
  const double rcx = static_cast<double>(root.cx), rcy = static_cast<double>(root.cy);
  // The root's position is taken off here because shape() adds it again. A root 1905000 EMU wide
  // with an extent of 952500 is halved and then divided by 9525, which makes 100 pixels.
  const Matrix toPixels = scaling(1 / kEmuPerPixel, 1 / kEmuPerPixel) *
                          scaling(rcx > 0 ? cx / rcx : 1, rcy > 0 ? cy / rcy : 1) *
                          translate(-static_cast<double>(root.x), -static_cast<double>(root.y));
  try {
    Drawer d(theme, text);
    d.shape(root, toPixels, 0);
    out.textBoxes = d.boxes;
    // With no path painted the markup is dropped, together with any text in it, so the list of
    // boxes is emptied to match.
    if (d.drewAnything()) out.svg = d.svg(cx / kEmuPerPixel, cy / kEmuPerPixel, out.width, out.height);
    else out.textBoxes.clear();
  } catch (const Undrawable& e) {
    // Clears what was already stored, as svg() can still throw after the text boxes were copied.
    out = {};
    out.unshown = e.what();
  }
  return out;
}

}  // namespace cbt::reader::word::shapes
