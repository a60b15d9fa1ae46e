#pragma once
// Drawn shapes of a Word document as SVG pictures, in the parse worker: a preset geometry from its
// definition (the standard's guides and paths, reader/word/shape_presets.cpp), a custom geometry
// and a VML path with their formulas, placed in their groups, turned and mirrored as their xfrm
// says, filled and outlined in the colours of the document's theme, with arrow heads at the ends
// of an outline and the shape's own plain text drawn in place. The picture takes the drawing's
// extent (EMU / 9525 CSS pixels); what cannot be drawn is named instead.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reader/word/records/parts.hpp"
#include "reader/word/records/shape_records.hpp"

namespace cbt::reader::word::shapes {

// A shape's own text as lines of runs, when it is plain (words, breaks, tabs; bold, italic and
// underline kept). A text box holding more (a picture, an equation, a table) is no plain text:
// the reading shows it in place of the shape's text, after the drawing.
struct TextRun {
  std::string text;
  bool bold = false, italic = false, underline = false;
};
using TextLines = std::vector<std::vector<TextRun>>;

// A text box's text as lines, when it is plain: paragraphs of words, breaks and tabs, no list,
// table, picture, equation or note. Runs `hidden` says are hidden stay out; empty lines at its end
// are no part of it.
std::optional<TextLines> PlainText(const word::records::SeldonTextBox& box, const std::function<bool(const word::records::SeldonRune&)>& hidden);

struct Drawn {
  std::string svg;      // the drawing; "" when there is nothing to draw (a text box, no geometry)
  std::string unshown;  // why it cannot be drawn ("a shape of the kind \"cloud\""), else ""
  std::vector<std::size_t> textBoxes;  // the drawing's text boxes drawn in it (ordinals)
  long width = 0, height = 0;          // the picture's size in CSS pixels
};

// The drawing as an SVG picture. `text(n)`: the plain text of the drawing's n-th text box, if it
// has one that is plain.
Drawn DrawShapes(const word::records::ShapeDrawing& drawing, const word::records::ShapeTheme& theme,
                 const std::function<std::optional<TextLines>(std::size_t)>& text);

// The standard's definition of a preset geometry in a compact form of its avLst, gdLst and
// pathLst (statements "av name value", "gd name formula", "path [nofill] [nostroke] [shade=darken]
// [w=n h=n]", "M x y",
// "L x y", "A wR hR stAng swAng", "Q x1 y1 x y", "C x1 y1 x2 y2 x y", "Z", separated by ";"), or
// nullptr for a name the table does not hold.
const char* PresetDefinition(std::string_view name);

}  // namespace cbt::reader::word::shapes
