#pragma once
// What a Word document holds besides text and pictures of the five shown types: embedded objects
// (an equation of MathType or Equation 3.0 is an OLE object shown by a WMF or EMF picture),
// charts, SmartArt and ink. A metafile picture is drawn as SVG in the parse worker and judged as
// any SVG a question shows; what cannot be shown is named, so that the reading leaves its
// question out and the import lists it with that name, never storing it without what it lost.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "reader/metafiles/convert.hpp"

namespace cbt::reader::word::objects {

// The kind of a DrawingML graphic that the reader cannot show ("a chart", "a SmartArt graphic",
// "ink"), by its graphicData uri; "" for a picture, a shape or a text box, which it reads.
std::string UnshownGraphic(std::string_view uri);

// The CPU one metafile may take to be drawn in a worker: 2 s and 1 s more a MiB begun. Honest
// pictures (an equation, a pasted drawing) are drawn in milliseconds.
std::chrono::seconds MetafileCpu(std::size_t bytes);

// The metafile drawn as an SVG picture, without active content, under MetafileCpu. Throws MetafileError naming why
// it cannot be shown.
std::string MetafilePicture(std::string_view bytes, metafiles::MetafileType type);

// An SVG picture judged as a question text is: as it came when it holds no active content.
// Throws MetafileError when it holds any, or the judge refuses it.
std::string JudgedSvg(std::string svg);

// The size a VML shape's style gives ("width:40pt;height:20.5pt", also in in, cm, mm, px or
// EMU-free numbers taken as pixels), in whole CSS pixels (96 to the inch); 0 for a side it does
// not give.
struct Extent {
  long width = 0, height = 0;
};
Extent VmlExtent(std::string_view style);

// The reason a question is left out for holding `what` ("a chart"): what the upload lists.
std::string CannotShow(std::string_view where, std::string_view what);

}  // namespace cbt::reader::word::objects
