// The preset geometries teachers draw, as ECMA-376 Part 1 defines them (presetShapeDefinitions:
// avLst, gdLst, pathLst), written compactly: "av" an adjust value's default, "gd" a guide's
// formula, "path" a path (with "nofill"/"nostroke" for fill="none"/stroke="false", "shade=" for a
// darkened or lightened fill, "w="/"h=" for its own coordinate space), then its
// commands M (moveTo), L (lnTo), A (arcTo wR hR stAng swAng), Q (quadBezTo), C (cubicBezTo) and Z
// (close).
#include <string_view>
#include <utility>

#include "reader/word/shape_drawing.hpp"

namespace cbt::reader::word::shapes {
namespace {

// Holds each preset shape as one string of statements that a reader evaluates in order, with its
// lookup by name below. Guides stand after the adjust values and guides they use, so one pass
// resolves them; names such as l, ss, wd2 and cd4 are defined nowhere here and must be supplied by
// the evaluator. Adjacent literals join without a separator, so a piece that continues needs its
// closing ";" or two statements merge. Angle differences are brought back to a positive sweep:
// arc's defaults give sw11 = 0 - 16200000 = -16200000, so swAng takes sw12 = -16200000 + 21600000
// = 5400000.
constexpr std::pair<std::string_view, const char*> kPresets[] = {
    {"line", "path nofill;M l t;L r b"},
    {"straightConnector1", "path nofill;M l t;L r b"},
    {"bentConnector2", "path nofill;M l t;L r t;L r b"},
    {"bentConnector3", "av adj1 50000;gd x1 */ w adj1 100000;path nofill;M l t;L x1 t;L x1 b;L r b"},
    {"curvedConnector3",
     "av adj1 50000;gd x2 */ w adj1 100000;gd x1 +/ l x2 2;gd x3 +/ r x2 2;gd y3 */ h 3 4;"
     "path nofill;M l t;C x1 t x2 hd4 x2 vc;C x2 y3 x3 b r b"},
    {"rect", "path;M l t;L r t;L r b;L l b;Z"},
    {"roundRect",
     "av adj 16667;gd a pin 0 adj 50000;gd dx1 */ ss a 100000;gd x2 +- r 0 dx1;gd y2 +- b 0 dx1;"
     "path;M l dx1;A dx1 dx1 cd2 cd4;L x2 t;A dx1 dx1 3cd4 cd4;L r y2;A dx1 dx1 0 cd4;L dx1 b;A dx1 dx1 cd4 cd4;Z"},
    {"ellipse", "path;M l vc;A wd2 hd2 cd2 cd4;A wd2 hd2 3cd4 cd4;A wd2 hd2 0 cd4;A wd2 hd2 cd4 cd4;Z"},
    {"triangle",
     "av adj 50000;gd a pin 0 adj 100000;gd x1 */ w a 200000;gd x2 */ w a 100000;gd x3 +- x1 wd2 0;"
     "path;M l b;L x2 t;L r b;Z"},
    {"rtTriangle", "path;M l b;L l t;L r b;Z"},
    {"parallelogram",
     "av adj 25000;gd maxAdj */ 100000 w ss;gd a pin 0 adj maxAdj;gd x1 */ ss a 200000;gd x2 */ ss a 100000;"
     "gd x6 +- r 0 x2;gd x5 +- r 0 x1;path;M l b;L x2 t;L r t;L x6 b;Z"},
    {"trapezoid",
     "av adj 25000;gd maxAdj */ 50000 w ss;gd a pin 0 adj maxAdj;gd x1 */ ss a 200000;gd x2 */ ss a 100000;"
     "gd x3 +- r 0 x2;gd x4 +- r 0 x1;path;M l b;L x2 t;L x3 t;L r b;Z"},
    {"diamond", "path;M l vc;L hc t;L r vc;L hc b;Z"},
    {"pentagon",
     "av hf 105146;av vf 110557;gd swd2 */ wd2 hf 100000;gd shd2 */ hd2 vf 100000;gd svc */ vc vf 100000;"
     "gd dx1 cos swd2 1080000;gd dx2 cos swd2 18360000;gd dy1 sin shd2 1080000;gd dy2 sin shd2 18360000;"
     "gd x1 +- hc 0 dx1;gd x2 +- hc 0 dx2;gd x3 +- hc dx2 0;gd x4 +- hc dx1 0;gd y1 +- svc 0 dy1;gd y2 +- svc 0 dy2;"
     "path;M x1 y1;L hc t;L x4 y1;L x3 y2;L x2 y2;Z"},
    {"hexagon",
     "av adj 25000;av vf 115470;gd maxAdj */ 50000 w ss;gd a pin 0 adj maxAdj;gd shd2 */ hd2 vf 100000;"
     "gd x1 */ ss a 100000;gd x2 +- r 0 x1;gd dy1 sin shd2 3600000;gd y1 +- vc 0 dy1;gd y2 +- vc dy1 0;"
     "path;M l vc;L x1 y1;L x2 y1;L r vc;L x2 y2;L x1 y2;Z"},
    {"octagon",
     "av adj 29289;gd a pin 0 adj 50000;gd x1 */ ss a 100000;gd x2 +- r 0 x1;gd y2 +- b 0 x1;"
     "path;M l x1;L x1 t;L x2 t;L r x1;L r y2;L x2 b;L x1 b;L l y2;Z"},
    {"star4",
     "av adj 12500;gd a pin 0 adj 50000;gd iwd2 */ wd2 a 50000;gd ihd2 */ hd2 a 50000;gd sdx cos iwd2 2700000;"
     "gd sdy sin ihd2 2700000;gd sx1 +- hc 0 sdx;gd sx2 +- hc sdx 0;gd sy1 +- vc 0 sdy;gd sy2 +- vc sdy 0;"
     "path;M l vc;L sx1 sy1;L hc t;L sx2 sy1;L r vc;L sx2 sy2;L hc b;L sx1 sy2;Z"},
    {"star5",
     "av adj 19098;av hf 105146;av vf 110557;gd a pin 0 adj 50000;gd swd2 */ wd2 hf 100000;"
     "gd shd2 */ hd2 vf 100000;gd svc */ vc vf 100000;gd dx1 cos swd2 1080000;gd dx2 cos swd2 18360000;"
     "gd dy1 sin shd2 1080000;gd dy2 sin shd2 18360000;gd x1 +- hc 0 dx1;gd x2 +- hc 0 dx2;gd x3 +- hc dx2 0;"
     "gd x4 +- hc dx1 0;gd y1 +- svc 0 dy1;gd y2 +- svc 0 dy2;gd iwd2 */ swd2 a 50000;gd ihd2 */ shd2 a 50000;"
     "gd sdx1 cos iwd2 20520000;gd sdx2 cos iwd2 3240000;gd sdy1 sin ihd2 3240000;gd sdy2 sin ihd2 20520000;"
     "gd sx1 +- hc 0 sdx1;gd sx2 +- hc 0 sdx2;gd sx3 +- hc sdx2 0;gd sx4 +- hc sdx1 0;gd sy1 +- svc 0 sdy1;"
     "gd sy2 +- svc 0 sdy2;gd sy3 +- svc ihd2 0;"
     "path;M x1 y1;L sx2 sy1;L hc t;L sx3 sy1;L x4 y1;L sx4 sy2;L x3 y2;L hc sy3;L x2 y2;L sx1 sy2;Z"},
    {"star6",
     "av adj 28868;av hf 115470;gd a pin 0 adj 50000;gd swd2 */ wd2 hf 100000;gd dx1 cos swd2 1800000;"
     "gd x1 +- hc 0 dx1;gd x2 +- hc dx1 0;gd y2 +- vc hd4 0;gd iwd2 */ swd2 a 50000;gd ihd2 */ hd2 a 50000;"
     "gd sdx2 */ iwd2 1 2;gd sx1 +- hc 0 iwd2;gd sx2 +- hc 0 sdx2;gd sx3 +- hc sdx2 0;gd sx4 +- hc iwd2 0;"
     "gd sdy1 sin ihd2 3600000;gd sy1 +- vc 0 sdy1;gd sy2 +- vc sdy1 0;"
     "path;M x1 hd4;L sx2 sy1;L hc t;L sx3 sy1;L x2 hd4;L sx4 vc;L x2 y2;L sx3 sy2;L hc b;L sx2 sy2;L x1 y2;"
     "L sx1 vc;Z"},
    {"rightArrow",
     "av adj1 50000;av adj2 50000;gd maxAdj2 */ 100000 w ss;gd a1 pin 0 adj1 100000;gd a2 pin 0 adj2 maxAdj2;"
     "gd dx1 */ ss a2 100000;gd x1 +- r 0 dx1;gd dy1 */ h a1 200000;gd y1 +- vc 0 dy1;gd y2 +- vc dy1 0;"
     "path;M l y1;L x1 y1;L x1 t;L r vc;L x1 b;L x1 y2;L l y2;Z"},
    {"leftArrow",
     "av adj1 50000;av adj2 50000;gd maxAdj2 */ 100000 w ss;gd a1 pin 0 adj1 100000;gd a2 pin 0 adj2 maxAdj2;"
     "gd dx2 */ ss a2 100000;gd x2 +- l dx2 0;gd dy1 */ h a1 200000;gd y1 +- vc 0 dy1;gd y2 +- vc dy1 0;"
     "path;M l vc;L x2 t;L x2 y1;L r y1;L r y2;L x2 y2;L x2 b;Z"},
    {"upArrow",
     "av adj1 50000;av adj2 50000;gd maxAdj2 */ 100000 h ss;gd a1 pin 0 adj1 100000;gd a2 pin 0 adj2 maxAdj2;"
     "gd dy2 */ ss a2 100000;gd y2 +- t dy2 0;gd dx1 */ w a1 200000;gd x1 +- hc 0 dx1;gd x2 +- hc dx1 0;"
     "path;M l y2;L hc t;L r y2;L x2 y2;L x2 b;L x1 b;L x1 y2;Z"},
    {"downArrow",
     "av adj1 50000;av adj2 50000;gd maxAdj2 */ 100000 h ss;gd a1 pin 0 adj1 100000;gd a2 pin 0 adj2 maxAdj2;"
     "gd dy1 */ ss a2 100000;gd y1 +- b 0 dy1;gd dx1 */ w a1 200000;gd x1 +- hc 0 dx1;gd x2 +- hc dx1 0;"
     "path;M l y1;L x1 y1;L x1 t;L x2 t;L x2 y1;L r y1;L hc b;Z"},
    {"leftRightArrow",
     "av adj1 50000;av adj2 50000;gd maxAdj2 */ 50000 w ss;gd a1 pin 0 adj1 100000;gd a2 pin 0 adj2 maxAdj2;"
     "gd x2 */ ss a2 100000;gd x3 +- r 0 x2;gd dy */ h a1 200000;gd y1 +- vc 0 dy;gd y2 +- vc dy 0;"
     "path;M l vc;L x2 t;L x2 y1;L x3 y1;L x3 t;L r vc;L x3 b;L x3 y2;L x2 y2;L x2 b;Z"},
    {"upDownArrow",
     "av adj1 50000;av adj2 50000;gd maxAdj2 */ 50000 h ss;gd a1 pin 0 adj1 100000;gd a2 pin 0 adj2 maxAdj2;"
     "gd y2 */ ss a2 100000;gd y3 +- b 0 y2;gd dx1 */ w a1 200000;gd x1 +- hc 0 dx1;gd x2 +- hc dx1 0;"
     "path;M l y2;L hc t;L r y2;L x2 y2;L x2 y3;L r y3;L hc b;L l y3;L x1 y3;L x1 y2;Z"},
    {"plus",
     "av adj 25000;gd a pin 0 adj 50000;gd x1 */ ss a 100000;gd x2 +- r 0 x1;gd y2 +- b 0 x1;"
     "path;M l x1;L x1 x1;L x1 t;L x2 t;L x2 x1;L r x1;L r y2;L x2 y2;L x2 b;L x1 b;L x1 y2;L l y2;Z"},
    {"wedgeRectCallout",
     "av adj1 -20833;av adj2 62500;gd dxPos */ w adj1 100000;gd dyPos */ h adj2 100000;gd xPos +- hc dxPos 0;"
     "gd yPos +- vc dyPos 0;gd dx +- xPos 0 hc;gd dy +- yPos 0 vc;gd dq */ dxPos h w;gd ady abs dyPos;"
     "gd adq abs dq;gd dz +- ady 0 adq;gd xg1 ?: dxPos 7 2;gd xg2 ?: dxPos 10 5;gd x1 */ w xg1 12;"
     "gd x2 */ w xg2 12;gd yg1 ?: dyPos 7 2;gd yg2 ?: dyPos 10 5;gd y1 */ h yg1 12;gd y2 */ h yg2 12;"
     "gd t1 ?: dxPos l xPos;gd xl ?: dz l t1;gd t2 ?: dyPos x1 xPos;gd xt ?: dz t2 x1;gd t3 ?: dxPos xPos r;"
     "gd xr ?: dz r t3;gd t4 ?: dyPos xPos x1;gd xb ?: dz t4 x1;gd t5 ?: dxPos y1 yPos;gd yl ?: dz y1 t5;"
     "gd t6 ?: dyPos t yPos;gd yt ?: dz t6 t;gd t7 ?: dxPos yPos y1;gd yr ?: dz y1 t7;gd t8 ?: dyPos yPos b;"
     "gd yb ?: dz t8 b;"
     "path;M l t;L x1 t;L xt yt;L x2 t;L r t;L r y1;L xr yr;L r y2;L r b;L x2 b;L xb yb;L x1 b;L l b;L l y2;"
     "L xl yl;L l y1;Z"},
    {"wedgeRoundRectCallout",
     "av adj1 -20833;av adj2 62500;av adj3 16667;gd dxPos */ w adj1 100000;gd dyPos */ h adj2 100000;"
     "gd xPos +- hc dxPos 0;gd yPos +- vc dyPos 0;gd dq */ dxPos h w;gd ady abs dyPos;gd adq abs dq;"
     "gd dz +- ady 0 adq;gd xg1 ?: dxPos 7 2;gd xg2 ?: dxPos 10 5;gd x1 */ w xg1 12;gd x2 */ w xg2 12;"
     "gd yg1 ?: dyPos 7 2;gd yg2 ?: dyPos 10 5;gd y1 */ h yg1 12;gd y2 */ h yg2 12;gd t1 ?: dxPos l xPos;"
     "gd xl ?: dz l t1;gd t2 ?: dyPos x1 xPos;gd xt ?: dz t2 x1;gd t3 ?: dxPos xPos r;gd xr ?: dz r t3;"
     "gd t4 ?: dyPos xPos x1;gd xb ?: dz t4 x1;gd t5 ?: dxPos y1 yPos;gd yl ?: dz y1 t5;gd t6 ?: dyPos t yPos;"
     "gd yt ?: dz t6 t;gd t7 ?: dxPos yPos y1;gd yr ?: dz y1 t7;gd t8 ?: dyPos yPos b;gd yb ?: dz t8 b;"
     "gd u1 */ ss adj3 100000;gd u2 +- r 0 u1;gd v2 +- b 0 u1;"
     "path;M l u1;A u1 u1 cd2 cd4;L x1 t;L xt yt;L x2 t;L u2 t;A u1 u1 3cd4 cd4;L r y1;L xr yr;L r y2;L r v2;"
     "A u1 u1 0 cd4;L x2 b;L xb yb;L x1 b;L u1 b;A u1 u1 cd4 cd4;L l y2;L xl yl;L l y1;Z"},
    {"wedgeEllipseCallout",
     "av adj1 -20833;av adj2 62500;gd dxPos */ w adj1 100000;gd dyPos */ h adj2 100000;gd xPos +- hc dxPos 0;"
     "gd yPos +- vc dyPos 0;gd sdx */ dxPos h 1;gd sdy */ dyPos w 1;gd pang at2 sdx sdy;"
     "gd stAng +- pang 660000 0;gd enAng +- pang 0 660000;gd dx1 cos wd2 stAng;gd dy1 sin hd2 stAng;"
     "gd x1 +- hc dx1 0;gd y1 +- vc dy1 0;gd dx2 cos wd2 enAng;gd dy2 sin hd2 enAng;gd x2 +- hc dx2 0;"
     "gd y2 +- vc dy2 0;gd stAng1 at2 dx1 dy1;gd enAng1 at2 dx2 dy2;gd swAng1 +- enAng1 0 stAng1;"
     "gd swAng2 +- swAng1 21600000 0;gd swAng ?: swAng1 swAng1 swAng2;"
     "path;M xPos yPos;L x1 y1;A wd2 hd2 stAng1 swAng;Z"},
    {"arc",
     "av adj1 16200000;av adj2 0;gd stAng pin 0 adj1 21599999;gd enAng pin 0 adj2 21599999;"
     "gd sw11 +- enAng 0 stAng;gd sw12 +- sw11 21600000 0;gd swAng ?: sw11 sw11 sw12;gd wt1 sin wd2 stAng;"
     "gd ht1 cos hd2 stAng;gd dx1 cat2 wd2 ht1 wt1;gd dy1 sat2 hd2 ht1 wt1;gd x1 +- hc dx1 0;gd y1 +- vc dy1 0;"
     "path nostroke;M x1 y1;A wd2 hd2 stAng swAng;L hc vc;Z;path nofill;M x1 y1;A wd2 hd2 stAng swAng"},
    {"chord",
     "av adj1 2700000;av adj2 16200000;gd stAng pin 0 adj1 21599999;gd enAng pin 0 adj2 21599999;"
     "gd sw1 +- enAng 0 stAng;gd sw2 +- sw1 21600000 0;gd swAng ?: sw1 sw1 sw2;gd wt1 sin wd2 stAng;"
     "gd ht1 cos hd2 stAng;gd dx1 cat2 wd2 ht1 wt1;gd dy1 sat2 hd2 ht1 wt1;gd x1 +- hc dx1 0;gd y1 +- vc dy1 0;"
     "path;M x1 y1;A wd2 hd2 stAng swAng;Z"},
    {"pie",
     "av adj1 0;av adj2 16200000;gd stAng pin 0 adj1 21599999;gd enAng pin 0 adj2 21599999;"
     "gd sw1 +- enAng 0 stAng;gd sw2 +- sw1 21600000 0;gd swAng ?: sw1 sw1 sw2;gd wt1 sin wd2 stAng;"
     "gd ht1 cos hd2 stAng;gd dx1 cat2 wd2 ht1 wt1;gd dy1 sat2 hd2 ht1 wt1;gd x1 +- hc dx1 0;gd y1 +- vc dy1 0;"
     "path;M x1 y1;A wd2 hd2 stAng swAng;L hc vc;Z"},
    {"homePlate",
     "av adj 50000;gd maxAdj */ 100000 w ss;gd a pin 0 adj maxAdj;gd dx1 */ ss a 100000;gd x1 +- r 0 dx1;"
     "path;M l t;L x1 t;L r vc;L x1 b;L l b;Z"},
    {"chevron",
     "av adj 50000;gd maxAdj */ 100000 w ss;gd a pin 0 adj maxAdj;gd x1 */ ss a 100000;gd x2 +- r 0 x1;"
     "path;M l t;L x2 t;L r vc;L x2 b;L l b;L x1 vc;Z"},
    {"can",
     "av adj 25000;gd maxAdj */ 50000 h ss;gd a pin 0 adj maxAdj;gd y1 */ ss a 200000;gd y2 +- y1 y1 0;"
     "gd y3 +- b 0 y1;"
     "path nostroke;M l y1;A wd2 y1 cd2 -10800000;L r y3;A wd2 y1 0 cd2;Z;"
     "path nostroke shade=lighten;M l y1;A wd2 y1 cd2 cd2;A wd2 y1 0 cd2;Z;"
     "path nofill;M r y1;A wd2 y1 0 cd2;A wd2 y1 cd2 cd2;L r y3;A wd2 y1 0 cd2;L l y1"},
    {"cube",
     "av adj 25000;gd a pin 0 adj 100000;gd y1 */ ss a 100000;gd y4 +- b 0 y1;gd y2 */ y4 1 2;gd y3 +/ y1 b 2;"
     "gd x4 +- r 0 y1;gd x2 */ x4 1 2;gd x3 +/ y1 r 2;"
     "path nostroke;M l y1;L x4 y1;L x4 b;L l b;Z;"
     "path nostroke shade=darkenLess;M x4 y1;L r t;L r y4;L x4 b;Z;"
     "path nostroke shade=lightenLess;M l y1;L y1 t;L r t;L x4 y1;Z;"
     "path nofill;M l y1;L y1 t;L r t;L r y4;L x4 b;L l b;Z;M l y1;L x4 y1;L r t;M x4 y1;L x4 b"},
    {"donut",
     "av adj 25000;gd a pin 0 adj 50000;gd dr */ ss a 100000;gd iwd2 +- wd2 0 dr;gd ihd2 +- hd2 0 dr;"
     "path;M l vc;A wd2 hd2 cd2 cd4;A wd2 hd2 3cd4 cd4;A wd2 hd2 0 cd4;A wd2 hd2 cd4 cd4;Z;"
     "M dr vc;A iwd2 ihd2 cd2 -5400000;A iwd2 ihd2 cd4 -5400000;A iwd2 ihd2 0 -5400000;A iwd2 ihd2 3cd4 -5400000;Z"},
    {"flowChartProcess", "path w=1 h=1;M 0 0;L 1 0;L 1 1;L 0 1;Z"},
    {"flowChartDecision", "path w=2 h=2;M 0 1;L 1 0;L 2 1;L 1 2;Z"},
};

}  // namespace

// Hands back the definition as unevaluated text, so sizes and adjust values are the caller's work.
// For roundRect at w 200 and h 100, ss is the shorter side, 100; the default adj 16667 lies within
// 0 to 50000, so a stays 16667, dx1 = 100 * 16667 / 100000 = 16.667, x2 = 183.333 and y2 = 83.333.
// A drawing's own adjust values have to replace the "av" defaults before the guides are computed,
// as a and everything after it derive from them. The result points to a string literal, which
// lives as long as the program and must not be freed; name is only read during the call.
const char* PresetDefinition(std::string_view name) {
  // A linear search in table order: should a name be entered twice, the first entry wins and the
  // later one is never reached. The comparison covers the whole name and is case-sensitive, so
  // "rect" does not stop at "roundRect", and "roundrect" finds nothing. Because string_view
  // compares by length and characters, name may be a slice of a longer buffer without a
  // terminating zero. Binding by reference reads the pairs in place, and d is the literal's own
  // pointer, so returning it from inside the loop leaves nothing dangling.
  for (const auto& [n, d] : kPresets)
    if (n == name) return d;
  // Reached when no entry matches, which includes an empty name, as no key in the table is empty.
  // "cloud" is one such name. Callers must test for null before making a string or string_view
  // from the result, since building either from a null pointer is undefined behaviour. Null also
  // keeps an unknown shape distinct from a known one, whose definition is never an empty string.
  return nullptr;
}

}  // namespace cbt::reader::word::shapes
