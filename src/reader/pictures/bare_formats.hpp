#pragma once
// The bare copy of a HEIF (HEIC) or AVIF file, and of a GIF: the parts of bare_copy.hpp for the
// formats whose pictures are items and blocks rather than segments.
//
// HEIF and AVIF (ISO base media files): the file's boxes stay where they are, so that every offset
// the file gives of its pictures' data stays true without being rewritten. The metadata box loses
// its EXIF, XMP and other descriptive items (their descriptions, locations, references and
// properties), every item's name, and its handler's name; it is followed by a `free` box of the
// bytes it lost. Every byte of the data boxes that no picture item uses (the dropped items' data
// among them) becomes a zero, as does every other top-level box (turned into `free`). The coded
// pictures, their colour profile (`colr`) and orientation (`irot`, `imir`) stay byte for byte.
// Refused by name, never stored as they came: an image sequence (a `moov` box, whose tracks hold
// metadata of their own), items made from other items' data or in other files, an item of a
// kind not known, a picture property not known, metadata whose data shares bytes with a
// picture's, and any box that runs past its parent.
//
// GIF: the header, colour tables, graphic controls and frames stay byte for byte; comments, plain
// text, XMP and every application block but the loop count (NETSCAPE2.0 and ANIMEXTS1.0, reduced
// to it) and the colour profile (ICCRGBG1012) go, with whatever follows the trailer.
#include <string>
#include <string_view>

#include "reader/pictures/bare_copy.hpp"

namespace cbt::reader::pictures {

// What a planner (`strict` false: ErrPictureStructure) or a check (`strict`:
// ErrPictureMetadataLeft) throws, its text saying `what`.
[[noreturn]] inline void FailBareFormat(bool strict, const std::string& what) {
  const domain::DomainError& e = strict ? ErrPictureMetadataLeft : ErrPictureStructure;
  throw domain::DomainError(e.name(), std::string(e.what()) + ": " + what);
}

// `format` is Heif or Avif (as the copy names it). The plan's orientation is 1: a HEIF shows its
// turn by its own properties, which stay. Throws ErrPictureStructure as PlanBareCopy.
BarePlan PlanBareHeif(std::string_view bytes, PictureFormat format);
// Throws ErrPictureMetadataLeft as CheckBarePicture: a box or item of a kind not kept, a name, a
// data byte no picture uses that is not zero, a `free` box that is not all zeros.
void CheckBareHeif(std::string_view bytes);

BarePlan PlanBareGif(std::string_view bytes);
void CheckBareGif(std::string_view bytes);

}  // namespace cbt::reader::pictures
