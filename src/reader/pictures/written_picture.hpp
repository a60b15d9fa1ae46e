#pragma once
// Pictures a parse worker made (a data URL's PNG, a class photo's, the crop of a scanned paper, a
// Word picture cut to its crop), read by the server before it keeps one. A worker's output is as
// hostile as its input: its header may claim a picture far past the job's bounds (a corrector's
// browser decodes what the header says), and its bytes may be far more than any picture of that
// size can take. So what a worker wrote is held to its job's bounds as the sent picture was: its
// header's width x height to the pixel bound, its bytes to what a picture of that size can hold,
// its parts whole and in their order, ending where the file ends. Each check reads the structure
// alone, linear in the bytes and without decoding a pixel. Its metadata is checked apart
// (pictures::CheckBarePicture).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "domain/errors.hpp"
#include "reader/pictures/image.hpp"
#include "reader/pool/parse.hpp"

namespace cbt::reader::pictures {

// A picture a worker made that is not the picture its job asked for: a header of another size
// than asked, more bytes than its size can take, parts out of their order or past the end.
inline const domain::DomainError ErrPictureWrittenWrong{"ErrPictureWrittenWrong",
                                                        "image: the picture made of it is not the one asked for"};
// ErrPictureWrittenWrong saying what is wrong: "<its text> (<what>)".
domain::DomainError PictureWrittenWrong(const std::string& what);

// A file's bytes mapped read-only, for a check that reads them whole; `own` closes the descriptor
// with it (also when mapping fails). Throws domain::Failure when the file cannot be read.
class MappedFile {
 public:
  MappedFile(int fd, bool own);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view bytes() const { return at_ ? std::string_view(at_, size_) : std::string_view(); }

 private:
  int fd_;
  const char* at_ = nullptr;
  std::size_t size_ = 0;
};

// The most bytes a PNG (as this server's writers make one: not interlaced) of `width` x `height`
// at `bits` a pixel can take: the filtered rows, their compression's worst case (stored blocks,
// each piece's flush), the parts' framing and a few small parts beside the image data.
std::uint64_t PngBytesMost(std::uint64_t width, std::uint64_t height, std::uint64_t bitsPerPixel);

// The most bytes a sequential JPEG of `blocks` 8 x 8 blocks can take: each block's worst coding,
// with every byte stuffed, beside its tables.
std::uint64_t JpegBytesMost(std::uint64_t blocks);

// A whole PNG a worker wrote: its header first and valid, width x height and its samples within
// `bounds` (refused as the sent picture is, pictures::ErrPictureTooLarge), its image data in one
// run of parts opening a zlib stream, at most PngBytesMost bytes, its end part last at the file's
// end. Throws ErrPictureWrittenWrong naming what is wrong.
void CheckWrittenPng(std::string_view bytes, const PictureBounds& bounds);

// A whole JPEG a worker wrote: one sequential frame of 8-bit samples, 1 to 4 components, width x
// height within `maxPixels` (ErrPictureTooLarge), at most one scan a component, at most
// JpegBytesMost bytes, its end marker at the file's end. With `width` and `height` above 0 the
// frame must be exactly that size, with `components` above 0 of that many components.
void CheckWrittenJpeg(std::string_view bytes, std::uint64_t maxPixels, int width = 0, int height = 0,
                      int components = 0);

// The PNG a worker wrote into `written` (sealed by its job's answer) kept in `out`, a file of the
// server's own: refused before a byte is copied when its header is past `bounds` or the file holds
// more than a picture of that size can take; `budget`, when given, told its size before the copy
// (it refuses by throwing); the copy read again whole (CheckWrittenPng, CheckBarePicture) from the
// server's own file, which no worker ever held. Throws ErrPictureWrittenWrong, the bounds'
// refusals, pictures::ErrPictureMetadataLeft, or domain::Failure when `out` cannot be written.
void KeepWrittenPng(const pool::OutputFile& written, int out, const PictureBounds& bounds,
                    const std::function<void(std::uint64_t bytes)>& budget = {});

}  // namespace cbt::reader::pictures
