#pragma once
// The picture readers' shared libvips step, for the readers that go on working on the picture
// (the PNG encoder of reader/pictures/image.hpp, the scan crops): only files that already use libvips
// include it.
#include <vips/vips.h>

#include <memory>
#include <string_view>

#include "reader/pictures/image.hpp"

namespace cbt::util {

struct VipsUnref {
  void operator()(VipsImage* img) const { g_object_unref(img); }
};
using VipsImagePtr = std::unique_ptr<VipsImage, VipsUnref>;

// The picture of `bytes` as the browser shows it, its pixels not yet decoded: read with the
// loader of `type` alone (sequentially, failing on a truncated or broken file), refused by name
// past `bounds` from its header before any pixel is decoded, converted to sRGB from its embedded
// colour profile (a CMYK picture from the standard CMYK profile when it carries none or one that
// does not fit; an RGB picture with a profile that cannot be used stays as it is, as a browser
// shows it) and turned upright by its orientation. A turn that wants the rows out of order
// decodes the picture into memory here, within the whole-picture bound. `bytes` must outlive
// the image. Throws domain::Failure with libvips' text for a file that cannot be read.
VipsImagePtr ReadUpright(std::string_view bytes, ImageType type, const PictureBounds& bounds);

// Reads every row of the picture and keeps none, so that a file cut short or broken past the rows
// a reader wants (a crop of the top of a page) fails as the file it is: a JPEG at an eighth of its
// size (its data all read, little of the work done), the others whole, row by row. Call it after
// ReadUpright has checked the header's bounds. Throws domain::Failure with libvips' text.
void ReadEveryRow(std::string_view bytes, ImageType type);

}  // namespace cbt::util
