#include "reader/pictures/written_picture.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "reader/pictures/bare_copy.hpp"
#include "reader/pictures/byte_fields.hpp"
#include "util/storage_path.hpp"

namespace cbt::reader::pictures {
namespace {

using namespace bytes;

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
// The parts of a PNG beside its image data (a palette, its transparency, the colour's few words)
// take no more than this.
constexpr std::uint64_t kPngOtherBytes = 64u << 10;
// A JPEG's tables, its header and its colour profile.
constexpr std::uint64_t kJpegOtherBytes = 1u << 20;

[[noreturn]] void wrong(const std::string& what) { throw PictureWrittenWrong(what); }

std::uint64_t saturated(unsigned __int128 v) { return v > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(v); }

std::string size_text(std::uint64_t w, std::uint64_t h) { return std::to_string(w) + " x " + std::to_string(h); }

struct PngHead {
  std::uint64_t width = 0, height = 0, channels = 0, depth = 0;
};

// The header of a PNG from its first 33 bytes, held to `bounds`: the signature, IHDR first with a
// size, a depth its colour type takes, deflate, adaptive filtering and no interlace (which none of
// the server's writers makes).
PngHead png_head(std::string_view b, const PictureBounds& bounds) {
  if (b.size() < 33 || b.substr(0, 8) != kPngSignature) wrong("not a PNG");
  if (be32(b, 8) != 13 || b.substr(12, 4) != "IHDR") wrong("a PNG without its header first");
  PngHead h;
  h.width = be32(b, 16);
  h.height = be32(b, 20);
  h.depth = u8(b, 24);
  const unsigned colour = u8(b, 25);
  if (h.width == 0 || h.height == 0 || h.width > 0x7FFFFFFF || h.height > 0x7FFFFFFF)
    wrong("a PNG header of " + size_text(h.width, h.height));
  bool depthTaken = false;
  switch (colour) {
    case 0: h.channels = 1, depthTaken = h.depth == 1 || h.depth == 2 || h.depth == 4 || h.depth == 8 || h.depth == 16; break;
    case 3: h.channels = 1, depthTaken = h.depth == 1 || h.depth == 2 || h.depth == 4 || h.depth == 8; break;
    case 2: h.channels = 3, depthTaken = h.depth == 8 || h.depth == 16; break;
    case 4: h.channels = 2, depthTaken = h.depth == 8 || h.depth == 16; break;
    case 6: h.channels = 4, depthTaken = h.depth == 8 || h.depth == 16; break;
    default: break;
  }
  if (!depthTaken) wrong("a PNG header of colour type " + std::to_string(colour) + " at " + std::to_string(h.depth) + " bits");
  if (u8(b, 26) != 0 || u8(b, 27) != 0) wrong("a PNG of an unknown compression or filtering");
  if (u8(b, 28) != 0) wrong("an interlaced PNG");
  PictureHeader header;
  header.known = true;
  CheckPictureBounds(header, h.width, h.height, h.channels, std::max<std::uint64_t>(h.depth / 8, 1), bounds);
  return h;
}

std::uint64_t png_image_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t bitsPerPixel) {
  const unsigned __int128 row = 1 + (static_cast<unsigned __int128>(width) * bitsPerPixel + 7) / 8;
  return saturated(row * height);
}

// The image data's most: every byte of the filtered rows in stored blocks (5 bytes each of at
// most 64 KiB, and a compressor's pieces each flushed apart), the zlib header and checksum.
std::uint64_t png_data_most(std::uint64_t raw) { return saturated(static_cast<unsigned __int128>(raw) + raw / 128 + (64u << 10)); }

std::uint64_t png_most(std::uint64_t raw) {
  const std::uint64_t data = png_data_most(raw);
  // framing: signature, header, end, and 12 bytes for each part of the data (parts of at least
  // 4 KiB, as every writer makes them, and a few shorter ones)
  return saturated(static_cast<unsigned __int128>(data) + data / 4096 * 12 + 8 + 25 + 12 + kPngOtherBytes + 12 * 64);
}

bool is_rst(unsigned m) { return m >= 0xD0 && m <= 0xD7; }

}  // namespace

domain::DomainError PictureWrittenWrong(const std::string& what) {
  return domain::DomainError(ErrPictureWrittenWrong.name(), std::string(ErrPictureWrittenWrong.what()) + " (" + what + ")");
}

MappedFile::MappedFile(int fd, bool own) : fd_(own ? fd : -1) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    const int e = errno;
    if (fd_ >= 0) ::close(fd_);
    throw domain::Failure(util::ErrnoText("image: cannot read the picture", e));
  }
  size_ = static_cast<std::size_t>(st.st_size);
  if (size_ == 0) return;
  void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
  if (at == MAP_FAILED) {
    const int e = errno;
    if (fd_ >= 0) ::close(fd_);
    throw domain::Failure(util::ErrnoText("image: cannot read the picture", e));
  }
  at_ = static_cast<const char*>(at);
}

MappedFile::~MappedFile() {
  if (at_) ::munmap(const_cast<char*>(at_), size_);
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t PngBytesMost(std::uint64_t width, std::uint64_t height, std::uint64_t bitsPerPixel) {
  return png_most(png_image_bytes(width, height, bitsPerPixel));
}

std::uint64_t JpegBytesMost(std::uint64_t blocks) {
  // A block's worst: a DC difference of 11 bits and 63 AC coefficients of 10 bits, each after a
  // code of at most 16 bits (209 bytes), every byte stuffed.
  return saturated(static_cast<unsigned __int128>(blocks) * 512 + kJpegOtherBytes);
}

void CheckWrittenPng(std::string_view b, const PictureBounds& bounds) {
  const PngHead h = png_head(b, bounds);
  const std::uint64_t raw = png_image_bytes(h.width, h.height, h.channels * h.depth);
  if (b.size() > png_most(raw))
    wrong(std::to_string(b.size()) + " bytes, more than a PNG of " + size_text(h.width, h.height) + " can take");
  const std::size_t n = b.size();
  std::uint64_t data = 0, other = 0;
  bool inData = false, dataDone = false;
  std::string zlibHead;
  for (std::size_t pos = 33; pos < n;) {
    if (n - pos < 12) wrong("bytes after the PNG's last part");
    const std::uint64_t len = be32(b, pos);
    const std::string_view type = b.substr(pos + 4, 4);
    if (len > 0x7FFFFFFF || len > n - pos - 12) wrong("a PNG part past the file's end");
    const std::size_t end = pos + 12 + static_cast<std::size_t>(len);
    if (type == "IHDR") wrong("a PNG of two headers");
    if (type == "IDAT") {
      if (dataDone) wrong("a PNG whose image data is split by other parts");
      inData = true;
      data += len;
      if (zlibHead.size() < 2) zlibHead.append(b.substr(pos + 8, std::min<std::size_t>(len, 2 - zlibHead.size())));
    } else {
      if (inData) dataDone = true;
      if (type == "IEND") {
        if (len != 0) wrong("a PNG end that holds data");
        if (end != n) wrong("data after the PNG's end");
        if (!inData) wrong("a PNG without image data");
        // deflate of at most a 32 KiB window, no preset dictionary, its check bits right
        const unsigned cmf = zlibHead.size() == 2 ? u8(zlibHead, 0) : 0, flg = zlibHead.size() == 2 ? u8(zlibHead, 1) : 0;
        if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (flg & 0x20) != 0 || ((cmf << 8) | flg) % 31 != 0)
          wrong("a PNG whose image data is no zlib stream");
        if (data > png_data_most(raw))
          wrong(std::to_string(data) + " bytes of image data, more than a PNG of " + size_text(h.width, h.height) +
                " can take");
        if (other > kPngOtherBytes) wrong(std::to_string(other) + " bytes of parts beside the image data");
        return;
      }
      other += len;
    }
    pos = end;
  }
  wrong("a PNG without its end");
}

void CheckWrittenJpeg(std::string_view b, std::uint64_t maxPixels, int width, int height, int components) {
  const std::size_t n = b.size();
  if (n < 4 || u8(b, 0) != 0xFF || u8(b, 1) != 0xD8) wrong("not a JPEG");
  std::uint64_t blocks = 0;
  unsigned frameComponents = 0, scans = 0;
  bool framed = false;
  for (std::size_t i = 2;;) {
    if (i + 1 >= n) wrong("a JPEG without its end");
    if (u8(b, i) != 0xFF) wrong("bytes outside the JPEG's parts");
    const unsigned m = u8(b, i + 1);
    if (m == 0xFF) {  // a fill byte before a marker
      ++i;
      continue;
    }
    if (m == 0xD9) {
      if (i + 2 != n) wrong("data after the JPEG's end");
      break;
    }
    if (m == 0xD8 || m == 0x01 || m == 0x00 || is_rst(m)) wrong("a JPEG marker out of its place");
    if (i + 4 > n) wrong("a JPEG segment past the file's end");
    const std::size_t len = be16(b, i + 2);
    if (len < 2 || len > n - i - 2) wrong("a JPEG segment past the file's end");
    const std::size_t end = i + 2 + len;
    const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (frame) {
      // the server's writers make baseline frames alone
      if (m != 0xC0 && m != 0xC1) wrong("a JPEG frame that is not sequential");
      if (framed) wrong("a JPEG of two frames");
      framed = true;
      if (len < 8) wrong("a JPEG frame header cut short");
      const unsigned precision = u8(b, i + 4), h = be16(b, i + 5), w = be16(b, i + 7), nf = u8(b, i + 9);
      if (precision != 8 || nf < 1 || nf > 4 || len != 8 + 3 * nf) wrong("a JPEG frame of " + std::to_string(nf) + " components at " + std::to_string(precision) + " bits");
      if (w == 0 || h == 0) wrong("a JPEG frame header of " + size_text(w, h));
      if ((width > 0 && static_cast<int>(w) != width) || (height > 0 && static_cast<int>(h) != height))
        wrong("a JPEG of " + size_text(w, h) + " in place of " + size_text(static_cast<unsigned>(width), static_cast<unsigned>(height)));
      if (static_cast<std::uint64_t>(w) * h > maxPixels) throw ErrPictureTooLarge;
      if (components > 0 && static_cast<int>(nf) != components)
        wrong("a JPEG of " + std::to_string(nf) + " components in place of " + std::to_string(components));
      unsigned hmax = 1, vmax = 1, units = 0;
      for (unsigned c = 0; c < nf; ++c) {
        const unsigned f = u8(b, i + 11 + 3 * c), hs = f >> 4, vs = f & 0x0F;
        if (hs < 1 || hs > 4 || vs < 1 || vs > 4) wrong("a JPEG component of no sampling");
        hmax = std::max(hmax, hs);
        vmax = std::max(vmax, vs);
        units += hs * vs;
      }
      if (units > 10) wrong("a JPEG of more blocks a unit than a frame takes");
      frameComponents = nf;
      blocks = static_cast<std::uint64_t>((w + 8 * hmax - 1) / (8 * hmax)) * ((h + 8 * vmax - 1) / (8 * vmax)) * units;
    }
    if (m == 0xDA) {
      if (!framed) wrong("a JPEG scan before its frame");
      if (++scans > frameComponents) wrong("a JPEG of more scans than components");
      // its entropy-coded data up to the next marker (a stuffed 0xFF 0x00 or a restart is data)
      std::size_t j = end;
      while (j + 1 < n) {
        if (u8(b, j) == 0xFF) {
          const unsigned k = u8(b, j + 1);
          if (k == 0x00 || is_rst(k)) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      if (j + 1 >= n) wrong("a JPEG without its end");
      i = j;
      continue;
    }
    i = end;
  }
  if (!framed || scans == 0) wrong("a JPEG without a picture");
  if (n > JpegBytesMost(blocks)) wrong(std::to_string(n) + " bytes, more than its frame can take");
}

void KeepWrittenPng(const pool::OutputFile& written, int out, const PictureBounds& bounds,
                    const std::function<void(std::uint64_t)>& budget) {
  // Its header and size, before a byte is copied: a header past the bounds, or a file larger than
  // its header's picture can be, is refused on them.
  const std::uint64_t size = written.Size();
  const PngHead h = png_head(written.Read(0, 33), bounds);
  if (size > PngBytesMost(h.width, h.height, h.channels * h.depth))
    wrong(std::to_string(size) + " bytes, more than a PNG of " + size_text(h.width, h.height) + " can take");
  if (budget) budget(size);
  if (!written.CopyTo(out, size)) wrong("the picture was cut short while it was read");
  // The copy is the server's alone: what is checked now is what is kept.
  const MappedFile copy(out, false);
  if (copy.bytes().size() != size) wrong("the picture was changed while it was read");
  CheckWrittenPng(copy.bytes(), bounds);
  CheckBarePicture(copy.bytes(), PictureFormat::Png);
}

}  // namespace cbt::reader::pictures
