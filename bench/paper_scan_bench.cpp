// The scanned-paper upload: a zip of 100 scans of 2480 x 3508 pixels (A4 at 300 dpi) run through
// the upload's whole scan work (reading the zip entry by entry, storing every scan, decoding it,
// gray, Lanczos3 to 1300 wide, the 400 x 300 crop as JPEG q95, storing the crop, its cache entry)
// beside the same libvips steps run bare on the same scans already lying on disk. The database's
// part of the upload is one bank lookup and is left out. Printed: the median time of each, their
// ratio (target <= 1.3) and the peak memory each adds to the process (bounded by a few scans,
// never by the zip). Each measurement runs in a child process of its own, so its peak resident
// size is its own.
//
//   ninja -C build-rel paper_scan_bench && build-rel/paper_scan_bench
//
// BENCH_RUNS (default 3) timed runs of each; BENCH_SCANS (default 100) scans in the zip; BENCH_DEFLATE
// set: the scans are deflated in the zip (else stored).
#include <fcntl.h>
#include <unistd.h>
#include <vips/vips.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "child_measure.hpp"
#include "reader/pictures/paper_scan.hpp"
#include "reader/pictures/picture_jobs.hpp"
#include "repository/cache_repository.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "reader/pictures/image.hpp"

namespace {

using namespace cbt;
constexpr int kWidth = 2480;
constexpr int kHeight = 3508;

// A sheet-like scan: white paper, gray noise, dark lines of "writing".
std::string make_scan() {
  reader::pictures::InitImages();
  std::vector<unsigned char> px(static_cast<std::size_t>(kWidth) * kHeight * 3);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-12, 12);
  for (int y = 0; y < kHeight; ++y) {
    const bool line = (y % 60) > 44 && (y % 60) < 50;
    for (int x = 0; x < kWidth; ++x) {
      int v = 235 + noise(rng);
      if (line && (x / 23) % 3 != 0) v = 40 + noise(rng);
      auto* p = &px[(static_cast<std::size_t>(y) * kWidth + x) * 3];
      p[0] = static_cast<unsigned char>(std::clamp(v, 0, 255));
      p[1] = static_cast<unsigned char>(std::clamp(v + 3, 0, 255));
      p[2] = static_cast<unsigned char>(std::clamp(v - 4, 0, 255));
    }
  }
  VipsImage* img = vips_image_new_from_memory(px.data(), px.size(), kWidth, kHeight, 3, VIPS_FORMAT_UCHAR);
  void* buf = nullptr;
  std::size_t len = 0;
  if (vips_jpegsave_buffer(img, &buf, &len, "Q", 85, nullptr) != 0) std::_Exit(4);
  std::string out(static_cast<char*>(buf), len);
  g_free(buf);
  g_object_unref(img);
  return out;
}

void make_zip(const std::string& path, const std::string& scan, int n) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (int i = 0; i < n; ++i) {
    const std::string name = "scan/lembar-" + std::to_string(i + 1) + ".jpg";
    const auto entry = zip_file_add(za, name.c_str(), zip_source_buffer(za, scan.data(), scan.size(), 0), ZIP_FL_ENC_UTF_8);
    // Scanners and zip tools mostly store JPEG pictures: deflating them gains nothing.
    if (!std::getenv("BENCH_DEFLATE")) zip_set_file_compression(za, static_cast<zip_uint64_t>(entry), ZIP_CM_STORE, 0);
  }
  if (zip_close(za) != 0) std::_Exit(5);
}

// The libvips steps alone on one file: JPEG load, luma recomb, round, resize, crop, JPEG q95, and
// the whole file's data read once at an eighth of its size.
void bare_crop(const std::string& file) {
  VipsImage *in = nullptr, *rgb = nullptr, *luma = nullptr, *half = nullptr, *gray = nullptr, *big = nullptr,
            *crop = nullptr;
  VipsImage* m = vips_image_new_matrixv(3, 1, 0.299, 0.587, 0.114);
  void* buf = nullptr;
  std::size_t len = 0;
  const bool ok = vips_jpegload(file.c_str(), &in, "access", VIPS_ACCESS_SEQUENTIAL, nullptr) == 0 &&
                  vips_extract_band(in, &rgb, 0, "n", 3, nullptr) == 0 && vips_recomb(rgb, &luma, m, nullptr) == 0 &&
                  vips_linear1(luma, &half, 1.0, 0.5, nullptr) == 0 && vips_cast_uchar(half, &gray, nullptr) == 0 &&
                  vips_resize(gray, &big, 1300.0 / kWidth, "vscale", std::round(1300.0 * kHeight / kWidth) / kHeight,
                              "kernel", VIPS_KERNEL_LANCZOS3, nullptr) == 0 &&
                  vips_extract_area(big, &crop, 0, 0, 400, 300, nullptr) == 0 &&
                  vips_jpegsave_buffer(crop, &buf, &len, "Q", 95, nullptr) == 0;
  if (!ok) std::_Exit(6);
  g_free(buf);
  for (VipsImage* i : {crop, big, gray, half, luma, rgb, in, m}) g_object_unref(i);
  // and every row read, as the upload reads it to find a page cut short: at an eighth of its size
  VipsImage* small = nullptr;
  double mean = 0;
  if (vips_jpegload(file.c_str(), &small, "access", VIPS_ACCESS_SEQUENTIAL, "shrink", 8, nullptr) != 0 ||
      vips_avg(small, &mean, nullptr) != 0)
    std::_Exit(6);
  g_object_unref(small);
}

// Runs fn `runs` times in a child; answers the median seconds and the child's peak RSS in KiB.
template <class Fn>
std::pair<double, long> measure(int runs, Fn fn) {
  return bench::measure_in_child(runs, std::move(fn), [] {
    // Started here, not before the fork: the threads libvips starts do not survive it.
    hai::SetOutputFd(::open("/dev/null", O_WRONLY));  // the upload logs every entry it walks
    reader::pictures::InitImages();
    reader::pictures::RegisterPictureReaders();  // the crops are read as the server reads them (here in-process)
  });
}

}  // namespace

int main() {
  const int runs = std::getenv("BENCH_RUNS") ? std::max(1, std::atoi(std::getenv("BENCH_RUNS"))) : 3;
  const int scans = std::getenv("BENCH_SCANS") ? std::max(1, std::atoi(std::getenv("BENCH_SCANS"))) : 100;
  const auto dir = std::filesystem::temp_directory_path() / ("paper-scan-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "storage");
  std::filesystem::create_directories(dir / "bare");
  // libvips is started only in the children: its threads do not survive a fork.
  const std::string zip = (dir / "scans.zip").string();
  std::vector<std::string> files;
  for (int i = 0; i < scans; ++i) files.push_back((dir / "bare" / ("s" + std::to_string(i) + ".jpg")).string());
  measure(1, [&] {
    const std::string scan = make_scan();
    make_zip(zip, scan, scans);
    for (const auto& path : files) {
      FILE* f = std::fopen(path.c_str(), "wb");
      std::fwrite(scan.data(), 1, scan.size(), f);
      std::fclose(f);
    }
  });
  const auto scanBytes = std::filesystem::file_size(files.front());
  const double zipMiB = static_cast<double>(std::filesystem::file_size(zip)) / (1 << 20);

  const auto idle = measure(1, [] {});
  const auto bare = measure(runs, [&] {
    for (const auto& f : files) bare_crop(f);
  });
  const auto full = measure(runs, [&] {
    const std::string storage = (dir / "storage").string();
    auto cache = repository::NewBigCache(std::chrono::seconds(31104000));
    std::vector<reader::pictures::StoredScan> stored;
    try {
      stored = reader::pictures::StorePaperScans(Context::background().with_timeout(std::chrono::seconds(300)), zip, storage);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the upload failed: %s\n", e.what());
      std::_Exit(5);
    }
    for (const auto& s : stored)
      if (!s.crop_path.empty()) cache->Set(util::NewUUID(), "bank;" + s.scan_path);
    if (static_cast<int>(stored.size()) != scans) std::_Exit(3);
    std::filesystem::remove_all(storage + "/paper-answers");
    std::filesystem::remove_all(storage + "/crop-answers");
  });
  const double bareMiB = static_cast<double>(bare.second - idle.second) / 1024;
  const double fullMiB = static_cast<double>(full.second - idle.second) / 1024;

  std::printf("zip: %d scans of %dx%d, %.2f MiB (one scan %.2f MiB)\n", scans, kWidth, kHeight, zipMiB,
              static_cast<double>(scanBytes) / (1 << 20));
  std::printf("libvips steps alone : %8.1f ms  peak +%.1f MiB\n", bare.first * 1e3, bareMiB);
  std::printf("upload's scan work  : %8.1f ms  peak +%.1f MiB\n", full.first * 1e3, fullMiB);
  std::printf("time ratio %.2f (target <= 1.3), memory %.2fx the zip, %.2fx the bare steps\n", full.first / bare.first,
              fullMiB / zipMiB, fullMiB / std::max(bareMiB, 0.1));
  std::filesystem::remove_all(dir);
  return 0;
}
