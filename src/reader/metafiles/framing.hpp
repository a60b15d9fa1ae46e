#pragma once
// The framing of a Windows metafile, checked before libwmf or libemf2svg sees a byte of it.
//
// Neither library checks what it reads against the picture it was given: libemf2svg reads an EMF
// header's description wherever its offset points, and libwmf reads a bitmap's header size as
// the number of bytes to skip (a 262-byte WMF whose bitmap header claims one byte turns that into
// a loop of 2^64 reads). So every size, offset and count a record holds is checked here against
// the record and the record against the picture, and what is drawn is bounded (records, bitmap
// pixels, the drawing's extent); a picture that fails is refused by name (MetafileError), as any
// picture that cannot be drawn, and one that passes is drawn exactly as before.
#include <cstddef>
#include <string_view>

#include "reader/metafiles/convert.hpp"

namespace cbt::reader::metafiles {

// Checks a WMF (with or without its placeable header): the headers, every record's size in words
// against mtMaxRecord and the file, the counts and bitmaps inside the records libwmf reads, and
// an EOF record ending the records. Throws MetafileError ("WMF picture: ...").
void CheckWmfFraming(std::string_view bytes, const MetafileBounds& bounds);

// Checks an EMF: the header record (its description and pixel format inside it, nBytes against
// the records), every record's size (a multiple of 4, at least 8, inside the
// picture) and what each record holds against its size (counts of points, texts and their
// spacing, bitmaps, regions, EMF+ records inside comments), object indexes against nHandles, and
// EMR_EOF last. Returns the bytes the picture holds (nBytes: what follows is no part of it).
// Throws MetafileError ("EMF picture: ...").
std::size_t CheckEmfFraming(std::string_view bytes, const MetafileBounds& bounds);

}  // namespace cbt::reader::metafiles
