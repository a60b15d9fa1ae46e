#include "reader/pictures/png_encoder.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "domain/errors.hpp"
#include "reader/pictures/bare_copy.hpp"
#include "reader/pictures/image.hpp"

namespace cbt::reader::pictures {
namespace {

void put_be32(std::string& s, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// One stretch of filtered rows compressed as a piece of the stream: raw deflate, level 1 with
// run-length matching (what a filtered photo compresses best by at this speed), ending on a byte
// boundary (a sync flush) or, for the picture's last rows, ending the stream.
struct Piece {
  const unsigned char* in = nullptr;
  std::size_t length = 0;
  bool last = false;
  std::string out;
  uLong adler = 1;
  std::string error;
  std::exception_ptr failed;

  void run() {
    try {
      adler = adler32(1L, in, static_cast<uInt>(0));
      for (std::size_t at = 0; at < length;) {
        const std::size_t n = std::min<std::size_t>(length - at, 1u << 30);
        adler = adler32(adler, in + at, static_cast<uInt>(n));
        at += n;
      }
      z_stream z{};
      if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK) {
        error = "image: cannot start the PNG compressor";
        return;
      }
      out.resize(deflateBound(&z, static_cast<uLong>(length)) + 16);
      z.next_in = const_cast<Bytef*>(in);
      z.avail_in = static_cast<uInt>(length);
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
      const bool ok = last ? rc == Z_STREAM_END : (rc == Z_OK && z.avail_in == 0);
      out.resize(z.total_out);
      deflateEnd(&z);
      if (!ok) error = "image: the PNG compressor failed";
    } catch (...) {
      failed = std::current_exception();
    }
  }
  void rethrow() const {
    if (failed) std::rethrow_exception(failed);
    if (!error.empty()) throw domain::Failure(error);
  }
};

class Writer {
 public:
  Writer(VipsImage* img, int threads, const std::function<void(std::string_view)>& out)
      : out_(out),
        width_(vips_image_get_width(img)),
        height_(vips_image_get_height(img)),
        bands_(vips_image_get_bands(img)),
        wide_(vips_image_get_format(img) == VIPS_FORMAT_USHORT),
        threads_(std::clamp(threads, 1, 16)) {
    row_ = static_cast<std::size_t>(width_) * static_cast<std::size_t>(bands_) * (wide_ ? 2 : 1);
    above_.assign(row_, 0);
    // A stretch of at least 1 MiB for each thread, and a few rows whatever their width.
    const std::size_t target = std::max<std::size_t>(4u << 20, static_cast<std::size_t>(threads_) << 20);
    slab_rows_ = std::max<std::size_t>(static_cast<std::size_t>(threads_) * 2, target / (row_ + 1));
    slab_.reserve(std::min<std::size_t>(slab_rows_, static_cast<std::size_t>(height_)) * (row_ + 1));

    static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
    std::string head(kSignature);
    std::string ihdr;
    put_be32(ihdr, static_cast<std::uint32_t>(width_));
    put_be32(ihdr, static_cast<std::uint32_t>(height_));
    static constexpr char kColourType[] = {0, 0, 4, 2, 6};  // by bands: grey, grey+alpha, RGB, RGBA
    ihdr += static_cast<char>(wide_ ? 16 : 8);
    ihdr += kColourType[bands_];
    ihdr.append(3, '\0');  // deflate, adaptive filtering, no interlace
    head += PngChunk("IHDR", ihdr);
    out_(head);
    header_ = true;  // the zlib header goes with the first image data
  }

  // Rows of the picture, top to bottom, `stride` bytes apart.
  void rows(const unsigned char* first, std::size_t count, std::size_t stride) {
    for (std::size_t r = 0; r < count; ++r) {
      const unsigned char* src = first + r * stride;
      const std::size_t at = slab_.size();
      slab_.resize(at + 1 + row_);
      unsigned char* f = slab_.data() + at;
      f[0] = 2;  // "up": each byte less the one above it
      unsigned char* dst = f + 1;
      if (wide_) {
        for (std::size_t i = 0; i + 1 < row_; i += 2) {  // samples in network order
          const unsigned char hi = src[i + 1], lo = src[i];
          dst[i] = static_cast<unsigned char>(hi - above_[i]);
          dst[i + 1] = static_cast<unsigned char>(lo - above_[i + 1]);
          above_[i] = hi;
          above_[i + 1] = lo;
        }
      } else {
        for (std::size_t i = 0; i < row_; ++i) {
          dst[i] = static_cast<unsigned char>(src[i] - above_[i]);
          above_[i] = src[i];
        }
      }
      ++done_;
      if (slab_.size() >= slab_rows_ * (row_ + 1)) flush(done_ == static_cast<std::size_t>(height_));
    }
  }

  void finish() {
    flush(true);
    std::string tail;
    put_be32(tail, static_cast<std::uint32_t>(adler_));
    idat(tail);
    emit_idat();
    out_(PngChunk("IEND", {}));
  }

 private:
  // The rows gathered so far, compressed in pieces on the threads.
  void flush(bool last) {
    if (slab_.empty()) {
      if (last && !ended_) {
        // the stream's end on its own: an empty final block
        Piece p;
        p.last = true;
        p.run();
        p.rethrow();
        idat(p.out);
        ended_ = true;
      }
      return;
    }
    const std::size_t rows = slab_.size() / (row_ + 1);
    const std::size_t parts = std::min<std::size_t>(static_cast<std::size_t>(threads_), rows);
    std::vector<Piece> pieces(parts);
    for (std::size_t k = 0, row = 0; k < parts; ++k) {
      const std::size_t take = rows / parts + (k < rows % parts ? 1 : 0);
      pieces[k].in = slab_.data() + row * (row_ + 1);
      pieces[k].length = take * (row_ + 1);
      pieces[k].last = last && k + 1 == parts;
      row += take;
    }
    if (parts == 1) {
      pieces[0].run();
    } else {
      std::vector<std::thread> team;
      team.reserve(parts - 1);
      for (std::size_t k = 1; k < parts; ++k) team.emplace_back([&p = pieces[k]] { p.run(); });
      pieces[0].run();
      for (auto& t : team) t.join();
    }
    for (auto& p : pieces) {
      p.rethrow();
      adler_ = adler32_combine(adler_, p.adler, static_cast<z_off_t>(p.length));
      idat(p.out);
    }
    ended_ = last;
    slab_.clear();
  }

  // Compressed bytes into IDAT chunks of about 1 MiB.
  void idat(std::string_view bytes) {
    buffer_.append(bytes.data(), bytes.size());
    if (buffer_.size() >= (1u << 20)) emit_idat();
  }
  void emit_idat() {
    if (buffer_.empty() && !header_) return;
    std::string data;
    if (header_) {
      data.assign("\x78\x01", 2);  // the zlib header: deflate, 32 KiB window, fastest level
      header_ = false;
    }
    data += buffer_;
    buffer_.clear();
    out_(PngChunk("IDAT", data));
  }

  const std::function<void(std::string_view)>& out_;
  int width_, height_, bands_;
  bool wide_;
  int threads_;
  std::size_t row_ = 0, slab_rows_ = 0, done_ = 0;
  std::vector<unsigned char> above_, slab_;
  std::string buffer_;
  uLong adler_ = 1;
  bool header_ = false;
  bool ended_ = false;
};

}  // namespace

bool PngEncoderTakes(VipsImage* img) {
  const VipsBandFormat f = vips_image_get_format(img);
  const int bands = vips_image_get_bands(img);
  return (f == VIPS_FORMAT_UCHAR || f == VIPS_FORMAT_USHORT) && bands >= 1 && bands <= 4 &&
         vips_image_get_width(img) > 0 && vips_image_get_height(img) > 0;
}

void EncodePng(VipsImage* img, int threads, const std::function<void(std::string_view)>& out) {
  if (!PngEncoderTakes(img)) throw domain::Failure("image: the PNG encoder does not take this picture");
  Writer w(img, threads, out);
  struct Sink {
    Writer* w;
    std::exception_ptr failed;
  } sink{&w, nullptr};
  // libvips computes the rows (on its threads) and hands them over in order.
  const int rc = vips_sink_disc(
      img,
      [](VipsRegion* region, VipsRect* area, void* a) -> int {
        auto* s = static_cast<Sink*>(a);
        try {
          s->w->rows(reinterpret_cast<const unsigned char*>(VIPS_REGION_ADDR(region, area->left, area->top)),
                     static_cast<std::size_t>(area->height), static_cast<std::size_t>(VIPS_REGION_LSKIP(region)));
          return 0;
        } catch (...) {
          s->failed = std::current_exception();
          return -1;
        }
      },
      &sink);
  if (sink.failed) std::rethrow_exception(sink.failed);
  if (rc != 0) throw domain::Failure(TakeVipsError("image: cannot encode"));
  w.finish();
}

}  // namespace cbt::reader::pictures
