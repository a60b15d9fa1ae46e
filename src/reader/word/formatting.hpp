#pragma once
// What a Word document's formatting says beyond bold, italic, underline and scripts, where it can
// carry a question's meaning, and the frame a picture is shown in:
// - a paragraph's direction (bidi) and a run's (rtl), so that Arabic text reads as the page shows it;
// - a struck word (strike, dstrike), a coloured one (color), a highlighted or shaded one
//   (highlight, shd), capitals (caps) and small capitals (smallCaps);
// - a picture's size (its extent, in CSS pixels at 96 per inch), turn and mirror.
//
// Run properties come from the document defaults, the paragraph's style, the run's character
// style (each through the styles it is based on) and the run itself, the later over the earlier,
// as Word applies them. A colour "auto", a highlight "none" and a shading "auto" are no colour;
// black text and a white background are the page's own and are not written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "reader/word/records/parts.hpp"

namespace cbt::reader::word::formatting {

struct RunFormat {
  bool rtl = false, strike = false, caps = false, smallCaps = false;
  std::string color, background;  // CSS colours ("#FF0000"), "" for none

  // The CSS of the run's colours and small capitals ("color: #FF0000; background-color: #FFFF00"),
  // "" when it has none.
  std::string Css() const;
};

class Formats {
 public:
  Formats() = default;
  explicit Formats(const word::records::SeldonStyles& styles);

  // Whether the paragraph reads right to left: its own bidi, else its style's (through basedOn),
  // else the document's default.
  bool RightToLeft(const word::records::SeldonParagraph& p) const;
  // The run's formatting in that paragraph.
  RunFormat Of(const word::records::SeldonParagraph& p, const word::records::SeldonRune& r) const;

 private:
  struct Resolved {
    std::optional<bool> bidi;
    word::records::SeldonRuneStyle run;
  };
  const Resolved* paragraphStyle(const word::records::SeldonParagraph& p) const;

  std::unordered_map<std::string, Resolved> paragraph_, character_;  // by style id, chains applied
  std::string defaultParagraph_;
  std::optional<bool> defaultBidi_;
  word::records::SeldonRuneStyle defaultRun_;
};

// The text in capitals, as caps shows it (Unicode's full case mapping: "ß" becomes "SS").
std::string Capitals(std::string_view utf8);

// The frame of a picture in CSS pixels: its size, and its turn in degrees clockwise and its
// mirror, applied mirror first.
struct Frame {
  long width = 0, height = 0;  // 0 when not known
  double rotation = 0;
  bool flipH = false, flipV = false;
};
// A DrawingML picture's frame from its xfrm (ext in EMU, rot, flipH, flipV).
Frame FrameOf(const word::records::SeldonPicStyleXFrame& xfrm);
// The turn and mirror of a VML shape's style ("rotation:90;flip:x y"), with the given size.
Frame VmlFrame(std::string_view style, long width, long height);

// The attributes an img gets for the frame: " width='W' height='H'" when the size is known, and
// a style turning and mirroring it (a CSS transform) with margins that give it the room its turned
// outline takes, as the page gives it.
std::string ImageAttributes(const Frame& frame);

}  // namespace cbt::reader::word::formatting
