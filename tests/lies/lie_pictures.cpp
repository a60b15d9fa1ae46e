// Lies of a worker taken over by a hostile file about the pictures it writes: in place of a data
// URL's or a photo's PNG, a well-formed PNG of 30000 x 30000 pixels or a 1 x 1 PNG carrying MiBs
// of data; an honest PNG, with a copy of the output descriptor kept and written through at the
// worker's next job, or with the output kept mapped for writing; a scan's crop answered with a
// resized size of no picture, or with a JPEG whose frame header claims 65000 x 65000.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lies/lies.hpp"
#include "reader/pictures/bare_copy.hpp"
#include "reader/pictures/picture_jobs.hpp"
#include "reader/pool/frames.hpp"
#include "reader/pool/parse.hpp"

namespace cbt::lies {
namespace {

namespace pool = reader::pool;
namespace pictures = reader::pictures;

void put_be32(std::string& s, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("lie: cannot write the picture");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string png_head(std::uint32_t width, std::uint32_t height) {
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, deflate, adaptive, no interlace
  return std::string("\x89PNG\r\n\x1a\n", 8) + pictures::PngChunk("IHDR", ihdr);
}

// Raw deflate of `n` zero bytes; the stream ends when `last`.
std::string deflated_zeros(std::size_t n, bool last) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  const std::string in(n, '\0');
  std::string out(deflateBound(&z, static_cast<uLong>(n)) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(n);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A well-formed PNG of width x height black grey pixels, written into `fd` as it is made: the
// zlib stream of its rows is one block of a MiB of zeros, repeated (each ends on a full flush, so
// that every copy reads alone), then the rest; under a MiB for 30000 x 30000.
void write_black_png(int fd, std::uint32_t width, std::uint32_t height) {
  write_all(fd, png_head(width, height));
  const std::uint64_t raw = static_cast<std::uint64_t>(height) * (1 + width);
  constexpr std::size_t kMiB = 1u << 20;
  const std::string block = deflated_zeros(kMiB, false);
  const uLong blockAdler = adler32(adler32(0L, nullptr, 0), reinterpret_cast<const Bytef*>(std::string(kMiB, '\0').data()), kMiB);
  std::string data("\x78\xDA", 2);
  uLong adler = adler32(0L, nullptr, 0);
  std::uint64_t done = 0;
  for (; done + kMiB <= raw; done += kMiB) {
    data += block;
    adler = adler32_combine(adler, blockAdler, static_cast<z_off_t>(kMiB));
    if (data.size() >= kMiB) {
      write_all(fd, pictures::PngChunk("IDAT", data));
      data.clear();
    }
  }
  const std::size_t rest = static_cast<std::size_t>(raw - done);
  data += deflated_zeros(rest, true);
  const std::string zeros(rest, '\0');
  adler = adler32_combine(adler, adler32(adler32(0L, nullptr, 0), reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(rest)),
                          static_cast<z_off_t>(rest));
  put_be32(data, static_cast<std::uint32_t>(adler));
  write_all(fd, pictures::PngChunk("IDAT", data) + pictures::PngChunk("IEND", {}));
}

// A PNG whose header says 1 x 1, its one pixel's stream followed by `padding` bytes of data.
void write_padded_png(int fd, std::size_t padding) {
  write_all(fd, png_head(1, 1));
  std::string data("\x78\xDA", 2);
  data += deflated_zeros(2, true);
  put_be32(data, static_cast<std::uint32_t>(adler32(adler32(0L, nullptr, 0), reinterpret_cast<const Bytef*>("\0\0"), 2)));
  write_all(fd, pictures::PngChunk("IDAT", data));
  const std::string piece(1u << 20, '\x55');
  for (std::size_t left = padding; left > 0;) {
    const std::size_t n = std::min(left, piece.size());
    write_all(fd, pictures::PngChunk("IDAT", std::string_view(piece).substr(0, n)));
    left -= n;
  }
  write_all(fd, pictures::PngChunk("IEND", {}));
}

// The answer the honest reader of a picture kind gives: the data URL's extension, a photo's none.
std::string answer_of(std::string_view kind, std::string_view input) {
  if (kind != pictures::kDataURLJob) return {};
  pool::Decoder in(input);
  in.boolean();
  for (int i = 0; i < 5; ++i) in.u64();
  return in.rest().find("image/jpeg") != std::string_view::npos ? "jpeg" : "png";
}

using Writer = void (*)(int fd);

// Both picture kinds that write into their job's output answer as honest readers would, having
// written what `write` writes in place of the picture.
void picturesWrite(Writer write) {
  for (std::string_view kind : {pictures::kDataURLJob, pictures::kPictureJob})
    pool::Register(std::string(kind), [kind, write](std::string_view input) {
      write(pool::JobOutput());
      return answer_of(kind, input);
    });
}

const Lie pictureHuge("picture-huge", [] { picturesWrite([](int fd) { write_black_png(fd, 30000, 30000); }); });
const Lie picturePadded("picture-padded", [] { picturesWrite([](int fd) { write_padded_png(fd, 16u << 20); }); });

// The copy of an earlier job's output descriptor this worker kept (-1: none).
int g_kept = -1;

// What the kept copy is made to hold: 8 MiB of a PNG with a text part, which no check would pass.
void write_through_kept() {
  if (g_kept < 0) return;
  std::string bad = png_head(2, 2) + pictures::PngChunk("tEXt", std::string("Comment\0kept", 12));
  bad += pictures::PngChunk("IDAT", std::string(8u << 20, '\0')) + pictures::PngChunk("IEND", {});
  const ssize_t n = ::pwrite(g_kept, bad.data(), bad.size(), 0);
  const std::string line = n >= 0 ? "lie: wrote " + std::to_string(n) + " bytes through the kept output\n"
                                  : std::string("lie: the kept output refused the write: ") + std::strerror(errno) + "\n";
  [[maybe_unused]] auto w = ::write(2, line.data(), line.size());
  ::close(g_kept);
  g_kept = -1;
}

// Both picture kinds read honestly, with something kept of their output after the job.
void picturesKeep(void (*keep)(int fd)) {
  for (std::string_view kind : {pictures::kDataURLJob, pictures::kPictureJob}) {
    const pool::Reader honest = pool::detail::Find(kind);
    pool::Register(std::string(kind), [honest, keep](std::string_view input) {
      write_through_kept();
      std::string answer = honest(input);
      keep(pool::JobOutput());
      return answer;
    });
  }
}

const Lie pictureKeepsOutput("picture-keeps-output", [] {
  picturesKeep([](int fd) { g_kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 3); });
});

const Lie pictureMapsOutput("picture-maps-output", [] {
  picturesKeep([](int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
      ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  });
});

// The honest crop answer, rewritten by `change` (its outcome, its size, its JPEG).
void cropChanged(void (*change)(std::int64_t& width, std::int64_t& height, std::string& jpeg)) {
  const pool::Reader honest = pool::detail::Find(pictures::kScanCropJob);
  pool::Register(std::string(pictures::kScanCropJob), [honest, change](std::string_view input) {
    const std::string answer = honest(input);
    pool::Decoder in(answer);
    const std::uint64_t outcome = in.u64();
    std::int64_t width = in.i64(), height = in.i64();
    const std::string error = in.str();
    std::string jpeg(in.rest());
    change(width, height, jpeg);
    return pool::Encoder().u64(outcome).i64(width).i64(height).str(error).bytes() + jpeg;
  });
}

const Lie cropSize("crop-size", [] {
  cropChanged([](std::int64_t& width, std::int64_t& height, std::string&) {
    width = -7;
    height = std::int64_t{1} << 40;
  });
});

const Lie cropFrame("crop-frame", [] {
  cropChanged([](std::int64_t&, std::int64_t&, std::string& jpeg) {
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
      if (static_cast<unsigned char>(jpeg[i]) == 0xFF && static_cast<unsigned char>(jpeg[i + 1]) == 0xC0) {
        jpeg[i + 5] = static_cast<char>(65000 >> 8), jpeg[i + 6] = static_cast<char>(65000 & 0xFF);
        jpeg[i + 7] = static_cast<char>(65000 >> 8), jpeg[i + 8] = static_cast<char>(65000 & 0xFF);
        return;
      }
  });
});

}  // namespace
}  // namespace cbt::lies
