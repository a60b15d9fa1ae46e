#include "reader/word/objects.hpp"

#include <charconv>
#include <cmath>

#include "collection/alpha/active_content.hpp"
#include "reader/pool/parse.hpp"
#include "reader/word/records/vml_style.hpp"

namespace cbt::reader::word::objects {
namespace {

// A number with an optional unit, in points; -1 when it is no length.
double points(std::string_view v) {
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  double n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || !std::isfinite(n) || n < 0) return -1;
  const std::string_view unit(end, static_cast<std::size_t>(v.data() + v.size() - end));
  if (unit == "pt") return n;
  if (unit == "in") return n * 72;
  if (unit == "cm") return n * 72 / 2.54;
  if (unit == "mm") return n * 72 / 25.4;
  if (unit == "pc") return n * 12;
  if (unit == "px" || unit.empty()) return n * 0.75;
  return -1;
}

}  // namespace

std::string UnshownGraphic(std::string_view uri) {
  if (uri == "http://schemas.openxmlformats.org/drawingml/2006/chart" ||
      uri == "http://schemas.microsoft.com/office/drawing/2014/chartex")
    return "a chart";
  if (uri == "http://schemas.openxmlformats.org/drawingml/2006/diagram") return "a SmartArt graphic";
  if (uri == "http://schemas.microsoft.com/office/word/2010/wordprocessingInk") return "ink";
  return {};
}

std::string JudgedSvg(std::string svg) {
  // judged as every text a question shows; what the judge would take out cannot be taken out of
  // a picture here (its markup is XML, whose names the judge's HTML form would change), so such
  // a picture is not stored at all
  collection::alpha::html::Judged judged;
  try {
    judged = collection::alpha::html::JudgeText(svg);
  } catch (const std::exception& e) {
    throw metafiles::MetafileError(e.what());
  }
  if (judged.how != collection::alpha::html::Stored::AsSent) throw metafiles::MetafileError("its drawing holds active content");
  return svg;
}

std::chrono::seconds MetafileCpu(std::size_t bytes) {
  return std::chrono::seconds(2 + static_cast<long>((bytes + (1u << 20) - 1) >> 20));
}

std::string MetafilePicture(std::string_view bytes, metafiles::MetafileType type) {
  const char* name = type == metafiles::MetafileType::Wmf ? "WMF" : "EMF";
  // drawn under an allowance of its own: a picture whose drawing runs away ends the job within
  // seconds, whatever the document's own allowance
  const pool::CpuStep step(MetafileCpu(bytes.size()));
  try {
    return JudgedSvg(metafiles::MetafileToSvg(bytes, type));
  } catch (const metafiles::MetafileError& e) {
    const std::string_view text = e.what();
    if (text.starts_with(name)) throw;
    throw metafiles::MetafileError(std::string(name) + " picture: " + std::string(text));
  }
}

Extent VmlExtent(std::string_view style) {
  Extent out;
  word::records::ForEachVmlStyleDeclaration(style, [&](std::string_view name, std::string_view value) {
    const double pt = points(value);
    if (pt < 0 || pt > 100000) return;
    // CSS pixels, 96 to the inch
    if (name == "width") out.width = std::lround(pt * 4 / 3);
    if (name == "height") out.height = std::lround(pt * 4 / 3);
  });
  return out;
}

std::string CannotShow(std::string_view where, std::string_view what) {
  return std::string(where) + " holds " + std::string(what) + ", which the import cannot show; the table was not stored";
}

}  // namespace cbt::reader::word::objects
