#pragma once
// Windows metafiles (WMF, and EMF with or without EMF+ records) as SVG, the form a browser can
// show: the pictures Word stores for OLE objects (a MathType or Equation 3.0 equation, a
// pasted drawing) and for pictures pasted from older programs. libwmf reads WMF, libemf2svg EMF.
//
// Both libraries are old C code over bytes from outside: call this only in a parse worker, whose
// limits hold what the libraries do not bound themselves. Here the input, every allocation libwmf
// makes and the SVG written are bounded, so that a picture that would cost more is refused by
// name, the same for every run, before a worker's limit decides.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cbt::reader::metafiles {

enum class MetafileType { Wmf, Emf };

// The metafile could not be read or written as SVG: its text says why.
class MetafileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MetafileBounds {
  std::size_t inputBytes = 16u << 20;   // a metafile larger than this is not read
  std::size_t outputBytes = 32u << 20;  // nor one whose SVG grows past this
  std::size_t allocBytes = 256u << 20;  // what the WMF reader may hold at once
  // What one picture may make the readers draw: its records, the pixels of the bitmaps inside it
  // (all of them together), and its extent in either direction (in points or device pixels).
  std::size_t records = 250'000;
  // Records that change the clipping region or draw by a region: libwmf combines regions at a
  // cost that grows with the region, so a picture of many of them costs by their square (80,000
  // excluded rectangles take 9 s); drawings hold a few.
  std::size_t regionRecords = 4'096;
  std::uint64_t pixels = 32u << 20;
  long extent = 100'000;
};

// Whether the extension (".wmf", ".emf", in any case) names a metafile, and which.
bool MetafileTypeOf(std::string_view ext, MetafileType& type);

// The metafile drawn as an SVG document. Throws MetafileError.
std::string MetafileToSvg(std::string_view bytes, MetafileType type, const MetafileBounds& bounds = {});

// An SVG drawn here cut to a part of it: each side cut by a fraction of its width or height
// (from 0 to 1; a picture cropped in Word), by its view box and size. Throws MetafileError.
std::string CropSvgDrawing(std::string_view svg, double left, double top, double right, double bottom);

}  // namespace cbt::reader::metafiles
