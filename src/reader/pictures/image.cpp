#include "reader/pictures/image.hpp"
#include "reader/pictures/image_vips.hpp"

#include <gumbo.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "domain/errors.hpp"
#include "reader/pictures/png_encoder.hpp"
#include "reader/pool/parse.hpp"
#include "util/crypto.hpp"
#include "util/picture_kind.hpp"
#include "util/storage_path.hpp"
#include "util/strings.hpp"

namespace cbt::reader::pictures {
namespace {

std::once_flag g_vips_once;
bool g_vips_ok = false;
std::mutex g_vips_error_mu;
std::atomic<int> g_picture_threads{1};

}  // namespace

int PictureThreads() { return g_picture_threads.load(std::memory_order_relaxed); }
void SetPictureThreads(int threads) { g_picture_threads.store(std::clamp(threads, 1, 4), std::memory_order_relaxed); }

// libvips keeps one error buffer for the whole process: copy it at once, then clear it.
std::string TakeVipsError(std::string_view fallback) {
  std::lock_guard lk(g_vips_error_mu);
  std::string msg = vips_error_buffer();
  vips_error_clear();
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg.empty() ? std::string(fallback) : msg;
}

void InitImages() {
  std::call_once(g_vips_once, [] {
    if (VIPS_INIT("cbt-server") != 0) {
      TakeVipsError("");
      return;
    }
    // libvips also reports through glib's logger, which would put plain lines among the JSON log
    // lines on standard error; every failure that matters comes back through the error buffer.
    g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO |
                                                          G_LOG_LEVEL_DEBUG),
                      [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    vips_cache_set_max(0);  // the cache would pin request buffers
    vips_concurrency_set(1);
    g_vips_ok = true;
  });
  if (!g_vips_ok) throw domain::Failure("image library could not be started");
}

namespace {

std::uint8_t byte_at(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

bool is_rst(std::uint8_t m) { return m >= 0xD0 && m <= 0xD7; }

// The segments of a JPEG, marker by marker; after a start of scan, its entropy-coded data is
// skipped up to the next marker (0xFF followed by neither a stuffed 0x00 nor a restart marker).
PictureHeader read_jpeg(std::string_view b) {
  PictureHeader h;
  bool progressive = false;
  std::size_t i = 2;
  const std::size_t n = b.size();
  while (i + 1 < n) {
    if (byte_at(b, i) != 0xFF) break;  // not a marker: the decoder says what is wrong
    const std::uint8_t m = byte_at(b, i + 1);
    if (m == 0xFF) {  // fill byte before a marker
      ++i;
      continue;
    }
    if (m == 0xD8 || m == 0x01 || is_rst(m)) {
      i += 2;
      continue;
    }
    if (m == 0xD9 || i + 3 >= n) break;
    const std::size_t len = (static_cast<std::size_t>(byte_at(b, i + 2)) << 8) | byte_at(b, i + 3);
    if (len < 2) break;
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      h.known = true;
      // SOF2, SOF6, SOF10 and SOF14 are the progressive frames.
      if (m == 0xC2 || m == 0xC6 || m == 0xCA || m == 0xCE) progressive = true;
    }
    if (m == 0xEE && len >= 7 && b.substr(i + 4, 5) == "Adobe") h.adobe = true;
    std::size_t next = i + 2 + len;
    if (m == 0xDA) {
      ++h.scans;
      std::size_t j = next;
      while (j + 1 < n) {
        if (byte_at(b, j) == 0xFF) {
          const std::uint8_t k = byte_at(b, j + 1);
          if (k != 0x00 && k != 0xFF && !is_rst(k)) break;
        }
        ++j;
      }
      next = j;
    }
    if (next <= i) break;
    i = next;
  }
  // A progressive frame, or a sequential one of several scans, keeps every coefficient of the
  // picture until its last scan.
  h.whole = progressive || h.scans > 1;
  return h;
}

// libvips' own encoders, told to leave out every metadata the image carries.
std::string save_with_vips(VipsImage* img, const EncodeOptions& o) {
  const bool jpeg = o.encoding == Encoding::Jpeg;
  if (o.out < 0) {
    void* buf = nullptr;
    std::size_t len = 0;
    const int rc = jpeg ? vips_jpegsave_buffer(img, &buf, &len, "Q", o.quality, "strip", TRUE, nullptr)
                        : vips_pngsave_buffer(img, &buf, &len, "strip", TRUE, nullptr);
    if (rc != 0) throw domain::Failure(TakeVipsError("image: cannot encode"));
    std::string bytes(static_cast<const char*>(buf), len);
    g_free(buf);
    return bytes;
  }
  VipsTarget* target = vips_target_new_to_descriptor(o.out);
  if (!target) throw domain::Failure(TakeVipsError("image: cannot write the picture"));
  const int rc = jpeg ? vips_jpegsave_target(img, target, "Q", o.quality, "strip", TRUE, nullptr)
                      : vips_pngsave_target(img, target, "strip", TRUE, nullptr);
  const int ended = rc == 0 ? vips_target_end(target) : 0;
  g_object_unref(target);
  if (rc != 0 || ended != 0) throw domain::Failure(TakeVipsError("image: cannot encode"));
  return {};
}

std::string mib(std::uint64_t bytes) { return std::to_string((bytes + (1ULL << 20) - 1) >> 20) + " MiB"; }

}  // namespace

std::string SavePicture(VipsImage* img, const EncodeOptions& o) {
  if (o.encoding != Encoding::Png || !PngEncoderTakes(img)) return save_with_vips(img, o);
  std::string bytes;
  EncodePng(img, o.threads, [&](std::string_view piece) {
    if (o.out < 0)
      bytes.append(piece);
    else
      util::WriteAll(o.out, piece, "image: cannot write the picture");
  });
  return bytes;
}

PictureHeader ReadPictureHeader(std::string_view b) {
  static constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
  if (b.size() >= 33 && b.substr(0, 8) == kPngSignature && b.substr(12, 4) == "IHDR") {
    PictureHeader h;
    h.known = true;
    h.whole = byte_at(b, 28) != 0;  // the interlace method: Adam7 is decoded whole
    return h;
  }
  if (b.size() >= 4 && byte_at(b, 0) == 0xFF && byte_at(b, 1) == 0xD8) return read_jpeg(b);
  return {};
}

void CheckPictureBounds(const PictureHeader& header, std::uint64_t width, std::uint64_t height, std::uint64_t bands,
                        std::uint64_t bytes_per_band, const PictureBounds& bounds) {
  if (header.scans > bounds.max_scans)
    throw domain::DomainError(ErrPictureTooManyScans.name(), std::string(ErrPictureTooManyScans.what()) + " (" +
                                                                 std::to_string(header.scans) + ", at most " +
                                                                 std::to_string(bounds.max_scans) + ")");
  // Each factor is below 2^32 (the header fields are), so the products do not wrap before the
  // pixel bound has been checked.
  const std::uint64_t pixels = width * height;
  if (pixels > bounds.max_pixels) throw ErrPictureTooLarge;
  const std::uint64_t samples = pixels * std::max<std::uint64_t>(bands, 1);
  if (samples > bounds.max_samples)
    throw domain::DomainError(ErrPictureTooLarge.name(), std::string(ErrPictureTooLarge.what()) + " (" +
                                                             std::to_string(width) + " x " + std::to_string(height) +
                                                             " x " + std::to_string(bands) + " bands)");
  if (!header.whole) return;
  const std::uint64_t whole = pixels * std::max<std::uint64_t>(bands, 1) * std::max<std::uint64_t>(bytes_per_band, 1);
  if (whole > bounds.max_whole_bytes)
    throw domain::DomainError(ErrPictureTooLargeWhole.name(),
                              std::string(ErrPictureTooLargeWhole.what()) + " (" + std::to_string(width) + " x " +
                                  std::to_string(height) + ", " + mib(whole) + ", at most " +
                                  mib(bounds.max_whole_bytes) + ")");
}

std::string ImageToPNG(std::string_view bytes, ImageType type, std::uint64_t max_pixels) {
  PictureBounds bounds;
  bounds.max_pixels = max_pixels;
  return ImageToPNG(bytes, type, bounds);
}

namespace {

VipsImagePtr load(std::string_view bytes, ImageType type) {
  VipsImage* raw = nullptr;
  void* buf = const_cast<char*>(bytes.data());
  int rc = 0;
  switch (type) {
    case ImageType::Png:
      rc = vips_pngload_buffer(buf, bytes.size(), &raw, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                               VIPS_FAIL_ON_ERROR, nullptr);
      break;
    case ImageType::Jpeg:
      // A browser passes over every corrupt segment its decoder warns of; libvips would refuse the
      // hundredth. A file cut short still fails.
      rc = vips_jpegload_buffer(buf, bytes.size(), &raw, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                VIPS_FAIL_ON_ERROR, "unlimited", TRUE, nullptr);
      break;
    case ImageType::Tiff:
      rc = vips_tiffload_buffer(buf, bytes.size(), &raw, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                VIPS_FAIL_ON_ERROR, nullptr);
      break;
  }
  if (rc != 0) throw domain::Failure(TakeVipsError("image: cannot decode"));
  return VipsImagePtr(raw);
}

// Orientations 3 to 8 turn the picture upside down or a quarter turn: the first rows out are the
// last ones read, or columns, so the picture is decoded whole before it is turned. A mirror (2)
// reads each row where it lies.
bool turn_reads_whole(int orientation) { return orientation >= 3 && orientation <= 8; }

// A CMYK JPEG without a profile as a browser shows it: each of red, green and blue is the
// sample of its ink times the black sample over 255 (rounded down), the samples as the file
// stores them (inverted, where Adobe's segment says the file was written so; libvips has turned
// them back).
VipsImagePtr cmyk_as_browsers(VipsImagePtr img, bool adobe) {
  auto step = [](int rc, VipsImage*& out) {  // by reference: read once the call has set it
    if (rc != 0) throw domain::Failure(TakeVipsError("image: cannot convert colours"));
    return VipsImagePtr(out);
  };
  VipsImage* out = nullptr;
  if (adobe) img = step(vips_invert(img.get(), &out, nullptr), out);
  VipsImagePtr inks = step(vips_extract_band(img.get(), &out, 0, "n", 3, nullptr), out);
  VipsImagePtr black = step(vips_extract_band(img.get(), &out, 3, nullptr), out);
  VipsImagePtr product = step(vips_multiply(inks.get(), black.get(), &out, nullptr), out);
  // a thousandth more, so that an exact multiple of 255 stays whole in single precision
  VipsImagePtr scaled = step(vips_linear1(product.get(), &out, 1.0 / 255.0, 0.001, nullptr), out);
  VipsImagePtr levels = step(vips_cast_uchar(scaled.get(), &out, nullptr), out);
  return step(vips_copy(levels.get(), &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), out);
}

// Into sRGB, as a browser shows the picture: from the profile it carries; a CMYK JPEG without one
// as a browser converts it, any other CMYK picture without one (or with one that does not fit
// it) from the standard CMYK profile, as there is no "as it is" for ink. A grey picture stays
// grey: a grey profile differs from sRGB's curve by less than a level, and converting would make
// three bands of one. 16-bit pictures stay 16-bit.
VipsImagePtr to_srgb(VipsImagePtr img, ImageType type, bool adobe) {
  const bool cmyk = vips_image_get_interpretation(img.get()) == VIPS_INTERPRETATION_CMYK;
  const bool profiled = vips_image_get_typeof(img.get(), VIPS_META_ICC_NAME) != 0;
  if (!cmyk && (!profiled || vips_image_get_bands(img.get()) < 3)) return img;
  if (cmyk && !profiled && type == ImageType::Jpeg && vips_image_get_bands(img.get()) == 4 &&
      vips_image_get_format(img.get()) == VIPS_FORMAT_UCHAR)
    return cmyk_as_browsers(std::move(img), adobe);
  const int depth = vips_image_get_format(img.get()) == VIPS_FORMAT_USHORT ? 16 : 8;
  VipsImage* out = nullptr;
  // Perceptual, as browsers take a profile's tables; a matrix profile (sRGB, P3, Adobe RGB) has
  // only the one mapping whatever the intent.
  if (vips_icc_transform(img.get(), &out, "srgb", "embedded", TRUE, "input_profile", cmyk ? "cmyk" : "srgb", "intent",
                         VIPS_INTENT_PERCEPTUAL, "depth", depth, nullptr) == 0)
    return VipsImagePtr(out);
  const std::string why = TakeVipsError("image: cannot convert colours");
  if (!cmyk) return img;  // a broken profile is ignored, as a browser ignores it
  if (vips_icc_transform(img.get(), &out, "srgb", "embedded", FALSE, "input_profile", "cmyk", "intent",
                         VIPS_INTENT_PERCEPTUAL, "depth", depth, nullptr) != 0)
    throw domain::Failure(TakeVipsError(why));
  return VipsImagePtr(out);
}

}  // namespace

VipsImagePtr ReadUpright(std::string_view bytes, ImageType type, const PictureBounds& bounds) {
  InitImages();
  // The scans are counted in the bytes before libvips sees them: a decoder walks every one.
  PictureHeader header = ReadPictureHeader(bytes);
  if (header.scans > bounds.max_scans) CheckPictureBounds(header, 0, 0, 0, 0, bounds);
  VipsImagePtr img = load(bytes, type);
  // Only the header is read so far (the orientation is in it): refuse pictures that would cost
  // too much before their pixels are decoded.
  const int orientation = vips_image_get_orientation(img.get());
  if (type == ImageType::Tiff) {
    header.whole = true;
    const int pages = vips_image_get_n_pages(img.get());
    if (pages > 1)
      throw domain::DomainError(ErrPictureManyPages.name(), std::string(ErrPictureManyPages.what()) + " (" +
                                                                std::to_string(pages) + "): send one page a file");
  }
  if (turn_reads_whole(orientation)) header.whole = true;
  CheckPictureBounds(header, static_cast<std::uint64_t>(vips_image_get_width(img.get())),
                     static_cast<std::uint64_t>(vips_image_get_height(img.get())),
                     static_cast<std::uint64_t>(vips_image_get_bands(img.get())),
                     static_cast<std::uint64_t>(vips_format_sizeof(vips_image_get_format(img.get()))), bounds);
  // The colours first, still row by row: the picture held for a turn is then the sRGB one, never
  // larger than the decoded picture the bound counted.
  img = to_srgb(std::move(img), type, header.adobe);
  if (orientation <= 1 || orientation > 8) return img;
  if (turn_reads_whole(orientation)) {
    // Decoded into memory (never a temporary file: a worker writes none), top to bottom.
    VipsImagePtr whole(vips_image_copy_memory(img.get()));
    if (!whole) throw domain::Failure(TakeVipsError("image: cannot decode"));
    img = std::move(whole);
  }
  VipsImage* turned = nullptr;
  if (vips_autorot(img.get(), &turned, nullptr) != 0) throw domain::Failure(TakeVipsError("image: cannot turn"));
  return VipsImagePtr(turned);
}

void ReadEveryRow(std::string_view bytes, ImageType type) {
  VipsImagePtr img;
  if (type == ImageType::Jpeg) {
    VipsImage* raw = nullptr;
    if (vips_jpegload_buffer(const_cast<char*>(bytes.data()), bytes.size(), &raw, "access", VIPS_ACCESS_SEQUENTIAL,
                             "fail_on", VIPS_FAIL_ON_ERROR, "unlimited", TRUE, "shrink", 8, nullptr) != 0)
      throw domain::Failure(TakeVipsError("image: cannot decode"));
    img.reset(raw);
  } else {
    img = load(bytes, type);
  }
  double mean = 0;
  if (vips_avg(img.get(), &mean, nullptr) != 0) throw domain::Failure(TakeVipsError("image: cannot decode"));
}

std::string ImageToPNG(std::string_view bytes, ImageType type, const PictureBounds& bounds, int out) {
  InitImages();
  // The picture's own cores for libvips' pipeline (its colours and turn), for this picture only: a
  // worker reads one picture at a time (read in this process, a picture has one thread).
  struct Concurrency {
    int before = 0;
    explicit Concurrency(int n) {
      if (n <= 1) return;
      before = vips_concurrency_get();
      vips_concurrency_set(n);
    }
    ~Concurrency() {
      if (before) vips_concurrency_set(before);
    }
  } concurrency(bounds.threads);
  try {
    VipsImagePtr img = ReadUpright(bytes, type, bounds);
    // What the sent file carried (EXIF with its GPS position and device, XMP, the colour profile,
    // now applied, and the orientation, now done) is not written.
    return SavePicture(img.get(), {Encoding::Png, 0, bounds.threads, out});
  } catch (const domain::DomainError&) {
    throw;
  } catch (const domain::Failure& e) {
    // The decoder's own words, with what the sender can do about them; the server's own failures
    // (writing the picture) say what they are.
    if (std::string_view(e.what()).starts_with("image: ")) throw;
    const char* kind = type == ImageType::Png ? "PNG" : type == ImageType::Jpeg ? "JPEG" : "TIFF";
    throw domain::Failure(std::string("image: the ") + kind + " picture could not be read (" + e.what() +
                          "): open it in a photo editor and save it again, or send the photo as the camera saved it");
  }
}

DataURLPicture ReadDataURL(std::string_view data) {
  if (data.find(";base64,") == std::string_view::npos) throw domain::Failure(std::string(kErrNoBase64));
  const std::size_t comma = data.find(',');
  auto decoded = util::Base64Decode(data.substr(comma + 1));
  if (!decoded) throw domain::Failure("illegal base64 data");
  if (comma < 5) throw domain::Failure(std::string(kErrImageType));
  std::string_view media = data.substr(5, comma - 5);
  constexpr std::string_view suffix = ";base64";
  if (media.size() >= suffix.size() && media.substr(media.size() - suffix.size()) == suffix)
    media.remove_suffix(suffix.size());
  // What the bytes are, when they show a picture: named in a refusal.
  const auto kind = util::SniffPictureKind(std::string_view(*decoded).substr(0, 32));
  auto refuse = [&] {
    std::string text(kErrImageType);
    if (kind) {
      std::string declared(media.substr(0, 40));
      for (auto& c : declared)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
      text += ": a " + std::string(kind->name) + " picture, declared as " + (declared.empty() ? "nothing" : declared) +
              "; send the picture as JPEG or PNG";
    }
    throw domain::Failure(std::move(text));
  };
  DataURLPicture result;
  if (media == "image/png") {
    result.type = ImageType::Png;
    result.extension = "png";
  } else if (media == "image/jpeg") {
    result.type = ImageType::Jpeg;
    result.extension = "jpeg";
  } else {
    refuse();
  }
  // a picture of another kind under the declared type is refused by its kind, not by the decoder
  if (kind && kind->name != (result.type == ImageType::Png ? "PNG" : "JPEG")) refuse();
  result.bytes = std::move(*decoded);
  return result;
}

// ---- image references ---------------------------------------------------------------------------------

namespace {

// Depth-first, a node before its children, children in document order; an explicit stack, so
// deeply nested input cannot exhaust the thread's stack.
void collect_img(const GumboNode* root, std::vector<std::string>& out) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    const GumboVector* children = nullptr;
    if (node->type == GUMBO_NODE_DOCUMENT) {
      children = &node->v.document.children;
    } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
      const GumboElement& el = node->v.element;
      if (el.tag == GUMBO_TAG_IMG) {
        for (unsigned i = 0; i < el.attributes.length; ++i) {
          auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
          std::string_view name = a->name;
          if (name == "src" || name == "data-src") out.emplace_back(a->value);
        }
      }
      children = &el.children;
    } else {
      continue;
    }
    for (unsigned i = children->length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(children->data[i]));
  }
}

// Joins the non-empty elements with "/" and cleans the result ("" when all are empty).
std::string join_clean(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return util::CleanPath(b);
  if (b.empty()) return util::CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return util::CleanPath(s);
}

}  // namespace

std::vector<std::string> ExtractImgSrc(std::string_view html) {
  std::vector<std::string> out;
  GumboOptions options = kGumboDefaultOptions;
  // Parse errors are not wanted; recording them copies the open-element stack for each one,
  // which makes deeply nested input quadratic.
  options.max_errors = 0;
  // An allocation that fails ends the worker as out of memory; gumbo would go on with null.
  options.allocator = pool::AllocateOrExit;
  options.deallocator = pool::Deallocate;
  // A text stored before its CDATA sections were written in normal form may still hold one.
  std::string unsectioned;
  html = util::WithoutCDataSections(html, unsectioned);
  GumboOutput* doc = gumbo_parse_with_options(&options, html.data(), html.size());
  if (!doc) return out;
  collect_img(doc->document, out);
  gumbo_destroy_output(&options, doc);
  return out;
}

std::string GetFilesystemPathFromSrc(std::string_view src, std::string_view base) {
  std::size_t scheme = src.rfind("://");
  if (scheme != std::string_view::npos) {
    std::string_view rest = src.substr(scheme + 3);
    std::size_t slash = rest.find('/');
    src = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  if (!src.empty() && src.front() == '/') src.remove_prefix(1);
  std::string joined = join_clean(base, src);
  std::string clean_base = util::CleanPath(base);
  if (!util::IsInside(clean_base, joined)) throw domain::Failure("path traversal attempt detected: " + joined);
  return joined;
}

bool CheckImageExists(std::string_view src, std::string_view base, std::string* error) {
  std::string path;
  try {
    path = GetFilesystemPathFromSrc(src, base);
  } catch (const domain::Failure& e) {
    if (error) *error = e.what();
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  if (error) *error = util::ErrnoText("stat " + path, errno);
  return false;
}

}  // namespace cbt::reader::pictures
