#include "reader/pictures/paper_scan.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>

#include "domain/errors.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "reader/pictures/picture_jobs.hpp"
#include "helper/storage_helper.hpp"
#include "reader/pictures/image.hpp"
#include "reader/pictures/image_vips.hpp"
#include "util/strings.hpp"
#include "reader/pool/parse.hpp"
#include "util/storage_path.hpp"

namespace cbt::reader::pictures {
namespace {

constexpr int kWidth = kScanWidth;
constexpr int kCropWidth = kScanCropWidth;
constexpr int kCropHeight = kScanCropHeight;
constexpr int kQuality = 95;

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ImagePtr = pictures::VipsImagePtr;

// Through the job's own descriptor in a worker, which opens nothing by name.
std::string read_file(const std::string& path) {
  const int fd = pool::OpenInput(path);
  if (fd < 0) throw domain::Failure("scan: cannot open " + path);
  std::string bytes;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    if (n < 0) throw domain::Failure("scan: cannot read " + path);
    return bytes;
  }
}

[[noreturn]] void fail(const Context& ctx, std::string_view tag, const std::string& msg) {
  hai::Error(ctx, tag, msg);
  throw domain::Failure(msg);
}

// The part of the name from the last "." after the last "/"; "" when there is none.
std::string_view extension_of(std::string_view name) {
  const auto slash = name.rfind('/');
  const auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

// The picture formats a scanner or a phone may write that are not read as pages, by the name's
// extension; nullptr for a name of another kind.
const char* UnreadPictureKind(std::string_view name) {
  const std::string ext = util::LowerAscii(extension_of(name));
  if (ext == ".heic" || ext == ".heif") return "a HEIC picture";
  if (ext == ".webp") return "a WebP picture";
  if (ext == ".avif") return "a AVIF picture";
  if (ext == ".gif") return "a GIF picture";
  if (ext == ".bmp") return "a BMP picture";
  if (ext == ".pdf") return "a PDF document";
  return nullptr;
}

bool is_symlink_entry(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) != 0) return false;
  return opsys == ZIP_OPSYS_UNIX && ((attr >> 16) & S_IFMT) == S_IFLNK;
}

// Copies one entry into `file` in chunks, counting the bytes actually read against both caps.
void copy_entry(const Context& ctx, zip_t* za, zip_uint64_t index, util::AtomicFile& file,
                const PaperScanLimits& limits, std::uint64_t& total) {
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(za, index, 0));
  if (!f) fail(ctx, "[ID:4EM3T7IME5]", zip_strerror(za));
  std::uint64_t own = 0;
  std::string buf(256 * 1024, '\0');
  for (;;) {
    const zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
    if (n < 0) fail(ctx, "[ID:RIB1RQFLN5]", zip_file_strerror(f.get()));
    if (n == 0) break;
    own += static_cast<std::uint64_t>(n);
    total += static_cast<std::uint64_t>(n);
    if (own > limits.max_scan_bytes) fail(ctx, "[ID:RIB1RQFLN5]", "scanned paper archive: a scan is larger than allowed");
    if (total > limits.max_total_bytes)
      fail(ctx, "[ID:RIB1RQFLN5]", "scanned paper archive: the scans are larger than allowed");
    try {
      file.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    } catch (const std::exception& e) {
      fail(ctx, "[ID:RIB1RQFLN5]", e.what());
    }
  }
}

// Gray by the luma weights, rounded to the nearest level; one band in, one band out.
ImagePtr to_gray(VipsImage* in) {
  VipsImage* out = nullptr;
  if (vips_image_get_format(in) != VIPS_FORMAT_UCHAR) {
    // A 16-bit page: its 8-bit levels first (in sRGB by now, or grey).
    const auto to = vips_image_get_bands(in) < 3 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    if (vips_colourspace(in, &out, to, nullptr) != 0)
      throw domain::Failure(pictures::TakeVipsError("scan: cannot convert colours"));
    ImagePtr eight(out);
    if (vips_image_get_format(eight.get()) != VIPS_FORMAT_UCHAR) throw domain::Failure("scan: unknown sample format");
    return to_gray(eight.get());
  }
  if (vips_image_get_bands(in) < 3) {
    if (vips_extract_band(in, &out, 0, nullptr) != 0) throw domain::Failure(pictures::TakeVipsError("scan: cannot read band"));
    return ImagePtr(out);
  }
  VipsImage* rgb = nullptr;
  if (vips_extract_band(in, &rgb, 0, "n", 3, nullptr) != 0) throw domain::Failure(pictures::TakeVipsError("scan: cannot read bands"));
  ImagePtr rgbp(rgb);
  ImagePtr matrix(vips_image_new_matrixv(3, 1, 0.299, 0.587, 0.114));
  VipsImage* luma = nullptr;
  if (vips_recomb(rgbp.get(), &luma, matrix.get(), nullptr) != 0)
    throw domain::Failure(pictures::TakeVipsError("scan: cannot convert to gray"));
  ImagePtr lumap(luma);
  // + 0.5, then the cast truncates: the nearest level.
  VipsImage* half = nullptr;
  if (vips_linear1(lumap.get(), &half, 1.0, 0.5, nullptr) != 0)
    throw domain::Failure(pictures::TakeVipsError("scan: cannot convert to gray"));
  ImagePtr halfp(half);
  VipsImage* gray = nullptr;
  if (vips_cast_uchar(halfp.get(), &gray, nullptr) != 0)
    throw domain::Failure(pictures::TakeVipsError("scan: cannot convert to gray"));
  ImagePtr grayp(gray);
  VipsImage* tagged = nullptr;
  if (vips_copy(grayp.get(), &tagged, "interpretation", VIPS_INTERPRETATION_B_W, nullptr) != 0)
    throw domain::Failure(pictures::TakeVipsError("scan: cannot convert to gray"));
  return ImagePtr(tagged);
}

}  // namespace

std::optional<pictures::ImageType> ScanType(std::string_view name) {
  const std::string ext = util::LowerAscii(extension_of(name));
  if (ext == ".jpg" || ext == ".jpeg") return pictures::ImageType::Jpeg;
  if (ext == ".png") return pictures::ImageType::Png;
  if (ext == ".tif" || ext == ".tiff") return pictures::ImageType::Tiff;
  return std::nullopt;
}

ScanCrop CropScan(const std::string& file, std::uint64_t maxPixels) {
  pictures::InitImages();
  const auto type = ScanType(file);
  if (!type) throw domain::Failure("scan: not a JPEG, PNG or TIFF file");
  // The scan is read whole (its size is bounded by the upload's limits): its scans are counted in
  // the bytes before the decoder walks them.
  const std::string bytes = read_file(file);
  pictures::PictureBounds bounds;
  bounds.max_pixels = maxPixels;
  // The loader of the name's type alone: a picture of another kind under a ".jpg" name fails
  // here. Upright and in sRGB, as the corrector sees the scan. The bytes outlive the image: both
  // end with this function.
  ImagePtr img = pictures::ReadUpright(bytes, *type, bounds);
  const int w = vips_image_get_width(img.get());
  const int h = vips_image_get_height(img.get());
  if (w <= 0 || h <= 0) throw domain::Failure("scan: picture has no pixels");
  // The crop decodes only the top of the page: a page cut short or broken further down fails
  // here as the page it is, and is not kept as a sheet.
  pictures::ReadEveryRow(bytes, *type);

  ScanCrop out;
  out.width = kWidth;
  out.height = std::max(1, static_cast<int>(std::lround(static_cast<double>(kWidth) * h / w)));

  if (out.height < kCropHeight) {
    out.outcome = ScanCrop::Outcome::TooSmall;
    return out;
  }

  ImagePtr gray = to_gray(img.get());
  VipsImage* resized = nullptr;
  if (vips_resize(gray.get(), &resized, static_cast<double>(kWidth) / w, "vscale",
                  static_cast<double>(out.height) / h, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) != 0)
    throw domain::Failure(pictures::TakeVipsError("scan: cannot resize"));
  ImagePtr big(resized);
  // Rounding inside the resampler may leave a pixel less than asked for.
  if (vips_image_get_width(big.get()) < kCropWidth || vips_image_get_height(big.get()) < kCropHeight) {
    VipsImage* padded = nullptr;
    if (vips_embed(big.get(), &padded, 0, 0, std::max(kCropWidth, vips_image_get_width(big.get())),
                   std::max(kCropHeight, vips_image_get_height(big.get())), "extend", VIPS_EXTEND_COPY, nullptr) != 0)
      throw domain::Failure(pictures::TakeVipsError("scan: cannot resize"));
    big.reset(padded);
  }
  VipsImage* area = nullptr;
  if (vips_extract_area(big.get(), &area, 0, 0, kCropWidth, kCropHeight, nullptr) != 0)
    throw domain::Failure(pictures::TakeVipsError("scan: cannot crop"));
  ImagePtr crop(area);
  // The crop's pixels are decoded here, from the top rows of the page only.
  ImagePtr pixels(vips_image_copy_memory(crop.get()));
  if (!pixels) throw domain::Failure(pictures::TakeVipsError("scan: cannot decode"));

  try {
    // without the page's metadata, whatever the scanner or the phone wrote into it
    out.jpeg = pictures::SavePicture(pixels.get(), {pictures::Encoding::Jpeg, kQuality});
  } catch (const domain::Failure& e) {
    out.outcome = ScanCrop::Outcome::NotEncoded;
    out.error = std::string("scan: cannot encode the crop: ") + e.what();
  }
  return out;
}

std::vector<StoredScan> StorePaperScans(const Context& ctx, const std::string& zipPath, const std::string& storageRoot,
                                        const PaperScanLimits& limits) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(zipPath.c_str(), ZIP_RDONLY, &code));
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    const std::string msg = zip_error_strerror(&e);
    zip_error_fini(&e);
    fail(ctx, "[ID:492Z1XKLBY]", msg);
  }
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > limits.max_entries)
    fail(ctx, "[ID:492Z1XKLBY]", "scanned paper archive: too many entries");

  // Every scan and crop this upload writes goes again when a later page refuses the upload: a
  // stack sent again once mended is stored once.
  helper::UploadedFiles written(storageRoot);
  std::vector<StoredScan> out;
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    const std::string name = raw ? raw : "";
    const std::string ext(extension_of(name));
    hai::Info(ctx, "[ID:G2ONWGIMWH] scanned file name: " + name);
    if (name.rfind("__MACOSX", 0) == 0 || (!name.empty() && name.back() == '/')) continue;
    if (!ScanType(name)) {
      // A page in a format that is not read refuses the upload by its name, rather than leaving
      // a sheet out of a "success"; files of other kinds (notes, the scanner's index) are no pages.
      if (const char* kind = UnreadPictureKind(name))
        fail(ctx, "[ID:FCFU2]", "scanned paper archive: page " + name + " is " + kind +
                                    ", which is not read: send the pages as JPEG, PNG or TIFF pictures");
      continue;
    }
    if (is_symlink_entry(za.get(), index)) continue;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size > limits.max_scan_bytes)
      fail(ctx, "[ID:RIB1RQFLN5]", "scanned paper archive: page " + name + " is larger than allowed");

    // The stored names are ours; the entry's name gives only the extension.
    const std::string scanName = util::NewUUID() + ext;
    std::string scanFile;
    {
      std::optional<util::ConfinedDir> dir;
      try {
        dir.emplace(util::ConfinedDir::Open(storageRoot, kPaperAnswerFolder, true));
      } catch (const std::exception& e) {
        fail(ctx, "[ID:15DUDEJGYE]", e.what());
      }
      std::optional<util::AtomicFile> file;
      try {
        file.emplace(*dir, scanName);
      } catch (const std::exception& e) {
        fail(ctx, "[ID:OC8HBR2JWU]", e.what());
      }
      copy_entry(ctx, za.get(), index, *file, limits, total);
      try {
        file->Commit();
      } catch (const std::exception& e) {
        fail(ctx, "[ID:RIB1RQFLN5]", e.what());
      }
      written.Add(std::string(kPaperAnswerFolder) + "/" + scanName);
      scanFile = dir->path() + "/" + scanName;
    }
    // A page's step in a worker refuses the stack with the page's name: a named refusal keeps its
    // name, told with the page it met; the workers' share being full and the deadline stay what
    // they are.
    auto page_step = [&](auto&& step) {
      try {
        return step();
      } catch (const pool::Busy&) {
        throw;
      } catch (const domain::DeadlineExceeded&) {
        throw;
      } catch (const domain::DomainError& e) {
        const std::string msg = "scanned paper archive: page " + name + ": " + e.what();
        hai::Error(ctx, "[ID:FCFU2]", msg);
        throw domain::DomainError(e.name(), msg);
      } catch (const std::exception& e) {
        fail(ctx, "[ID:FCFU2]", "scanned paper archive: page " + name + " could not be read: " + e.what());
      }
    };
    // Stored as it came, but without what tells where and with what it was made (its pixels,
    // profile and orientation as they were): the crop is read from this copy.
    page_step([&] { BareStoredPicture(ctx, storageRoot, std::string(kPaperAnswerFolder) + "/" + scanName); });
    StoredScan stored{std::string(kPaperAnswerFolder) + "/" + scanName, ""};
    struct stat scanStat {};
    const std::uint64_t scanBytes = ::stat(scanFile.c_str(), &scanStat) == 0 ? static_cast<std::uint64_t>(scanStat.st_size) : 0;

    // Decoded, scaled and cropped in a worker: the scan's bytes are the sender's.
    const ScanCrop crop = page_step([&] { return CropScanInWorker(ctx, scanFile, limits.max_pixels, scanBytes); });
    if (crop.outcome == ScanCrop::Outcome::TooSmall) {
      hai::Warn(ctx, "Image too small after resize, got " + std::to_string(crop.width) + "x" +
                         std::to_string(crop.height));
      out.push_back(std::move(stored));
      continue;
    }
    if (crop.outcome == ScanCrop::Outcome::NotEncoded) {
      hai::Error(ctx, "[ID:SEHUY]", crop.error);
      out.push_back(std::move(stored));
      continue;
    }
    // The crop is a JPEG whatever the page was.
    const std::string cropName = util::NewUUID() + (ScanType(name) == pictures::ImageType::Jpeg ? ext : std::string(".jpg"));
    std::optional<util::ConfinedDir> cropDir;
    try {
      cropDir.emplace(util::ConfinedDir::Open(storageRoot, kCropAnswerFolder, true));
    } catch (const std::exception& e) {
      fail(ctx, "[ID:KTOGR]", e.what());
    }
    std::optional<util::AtomicFile> cropFile;
    try {
      cropFile.emplace(*cropDir, cropName);
    } catch (const std::exception& e) {
      fail(ctx, "[ID:WKX90]", e.what());
    }
    try {
      cropFile->Write(crop.jpeg);
      cropFile->Commit();
      stored.crop_path = std::string(kCropAnswerFolder) + "/" + cropName;
      written.Add(stored.crop_path);
    } catch (const std::exception& e) {
      hai::Error(ctx, "[ID:SEHUY]", e.what());
    }
    out.push_back(std::move(stored));
  }
  written.Keep();
  return out;
}

}  // namespace cbt::reader::pictures
