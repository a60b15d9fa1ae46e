#pragma once
// The PNG encoder of the pictures the server stores: the image's rows as libvips computes them,
// filtered (each row against the one above it) and compressed on several threads at once, the
// pieces joined into the one zlib stream a PNG holds (each piece ends on a byte boundary, flushed
// without ending the stream), so that a phone photo is written in a fraction of the time one
// thread takes. It writes the header, the image data and the end, nothing else: no metadata.
// Only the writer of reader/pictures/image_vips.hpp calls it.
#include <vips/vips.h>

#include <functional>
#include <string_view>

namespace cbt::reader::pictures {

// Whether the encoder writes `img` itself: 8- or 16-bit samples, 1 to 4 bands (grey, grey and
// alpha, RGB, RGBA). Other pictures are written by libvips' own encoder.
bool PngEncoderTakes(VipsImage* img);

// Computes `img` top to bottom and hands the PNG's bytes to `out` as they are made, in order.
// `threads` (at least 1) compress at once. Throws domain::Failure with libvips' text when the
// picture cannot be computed, or what `out` throws.
void EncodePng(VipsImage* img, int threads, const std::function<void(std::string_view)>& out);

}  // namespace cbt::reader::pictures
