#pragma once
// The picture readers' shared libvips step, for the readers that go on working on the picture
// (the PNG encoder of reader/pictures/image.hpp, the scan crops): only files that already use libvips
// include it.
#include <vips/vips.h>

#include <memory>
#include <string>
#include <string_view>

#include "reader/pictures/image.hpp"

namespace cbt::reader::pictures {

struct VipsUnref {
  void operator()(VipsImage* img) const { g_object_unref(img); }
};
using VipsImagePtr = std::unique_ptr<VipsImage, VipsUnref>;

// The picture of `bytes` as the browser shows it, its pixels not yet decoded: read with the
// loader of `type` alone (sequentially, failing on a truncated or broken file), refused by name
// past `bounds` from its header before any pixel is decoded, converted to sRGB from its embedded
// colour profile (a CMYK JPEG without one as a browser converts it, a CMYK TIFF from the standard
// CMYK profile; a CMYK picture whose profile does not fit from the standard one; an RGB picture
// with a profile that cannot be used stays as it is, as a browser shows it) and turned upright by
// its orientation. A turn that wants the rows out of order
// decodes the picture into memory here, within the whole-picture bound. `bytes` must outlive
// the image. Throws domain::Failure with libvips' text for a file that cannot be read.
VipsImagePtr ReadUpright(std::string_view bytes, ImageType type, const PictureBounds& bounds);

// The one writer of every picture the server makes (a data URL's PNG, a photo's, a scan's crop, a
// picture of a document cropped as the document shows it): whatever the image was made from, the
// file holds its pixels alone, never the EXIF, XMP, IPTC, colour profile or orientation of the
// picture it came from (the metadata goes here, not at each caller). PNG is lossless (written by
// reader/pictures/png_encoder.hpp on `threads` threads where it takes the picture), JPEG of
// `quality`. Into `out` (a descriptor the caller owns, left open) as it is encoded, returning
// nothing, or into the bytes returned. Throws domain::Failure with libvips' text.
enum class Encoding { Png, Jpeg };
struct EncodeOptions {
  Encoding encoding = Encoding::Png;
  int quality = 95;
  int threads = 1;
  int out = -1;
};
std::string SavePicture(VipsImage* img, const EncodeOptions& options);

// Reads every row of the picture and keeps none, so that a file cut short or broken past the rows
// a reader wants (a crop of the top of a page) fails as the file it is: a JPEG at an eighth of its
// size (its data all read, little of the work done), the others whole, row by row. Call it after
// ReadUpright has checked the header's bounds. Throws domain::Failure with libvips' text.
void ReadEveryRow(std::string_view bytes, ImageType type);

}  // namespace cbt::reader::pictures
