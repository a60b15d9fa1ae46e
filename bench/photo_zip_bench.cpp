// A class's photo zip: 30 phone photos of 4000 x 3000 (12 MP, turned by their EXIF orientation
// as a phone held upright writes them) read as the upload reads them (the zip entry by entry, each
// photo decoded, turned and encoded as PNG in a parse worker of the real pool, on the default
// settings of a machine of BENCH_CORES cores, to which the whole run is held), beside libvips'
// own decode and encode of the same photos on one core in the same run (jpegload, autorot,
// pngsave with its defaults). Printed: the photos stored within the upload's 15 s (less the 2 s
// kept for the participants' rows) and when the last one was, photos a second of each, the cores
// the pictures have (picture places x the threads of a picture) and the zip's rate per core over
// libvips' (target at least 0.8).
//
//   ninja -C build-rel photo_zip_bench && build-rel/photo_zip_bench
//
// BENCH_CORES (default 4): the machine's cores; BENCH_PHOTOS (default 30); BENCH_RUNS (default 1)
// zips read, the best one printed.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <vips/vips.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "reader/jobs/registry.hpp"
#include "reader/pictures/image.hpp"
#include "reader/pool/parse.hpp"
#include "service/photo_zip.hpp"
#include "util/hai/hai.hpp"
#include "util/time.hpp"

namespace {

using namespace cbt;
using Clock = std::chrono::steady_clock;

long env_int(const char* k, long fallback) {
  const char* v = std::getenv(k);
  return v && *v ? std::atol(v) : fallback;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A phone-like photo: smooth detail at several scales and a little grain in each band, stored a
// quarter turned with EXIF orientation 6, JPEG of quality 90 (about 2 MB).
std::string make_photo(int seed) {
  VipsImage* bands[3];
  for (int b = 0; b < 3; ++b) {
    VipsImage* acc = nullptr;
    for (int scale : {400, 80, 16, 3}) {
      VipsImage *noise = nullptr, *big = nullptr;
      vips_gaussnoise(&noise, std::max(2, 3000 / scale), std::max(2, 4000 / scale), "sigma", 40.0, "mean", 128.0,
                      "seed", seed * 31 + b * 7 + scale, nullptr);
      vips_resize(noise, &big, static_cast<double>(scale), "kernel", VIPS_KERNEL_CUBIC, nullptr);
      g_object_unref(noise);
      if (!acc) {
        acc = big;
        continue;
      }
      VipsImage* sum = nullptr;
      VipsImage* part[] = {acc, big};
      vips_sum(part, &sum, 2, nullptr);
      g_object_unref(acc);
      g_object_unref(big);
      acc = sum;
    }
    VipsImage *scaled = nullptr, *cut = nullptr;
    vips_linear1(acc, &scaled, 0.25, 0.0, nullptr);
    vips_extract_area(scaled, &cut, 0, 0, 3000, 4000, nullptr);
    g_object_unref(acc);
    g_object_unref(scaled);
    bands[b] = cut;
  }
  VipsImage *rgb = nullptr, *u8 = nullptr, *tagged = nullptr;
  vips_bandjoin(bands, &rgb, 3, nullptr);
  for (auto* b : bands) g_object_unref(b);
  vips_cast_uchar(rgb, &u8, nullptr);
  vips_copy(u8, &tagged, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  // stored so that turning by orientation 6 shows it 4000 wide: the phone held upright
  VipsImage* stored = nullptr;
  vips_rot270(tagged, &stored, nullptr);
  vips_image_set_int(stored, VIPS_META_ORIENTATION, 6);
  void* buf = nullptr;
  std::size_t len = 0;
  if (vips_jpegsave_buffer(stored, &buf, &len, "Q", 90, nullptr) != 0) {
    std::fprintf(stderr, "photo: %s\n", vips_error_buffer());
    std::exit(1);
  }
  std::string jpeg(static_cast<char*>(buf), len);
  g_free(buf);
  for (auto* i : {rgb, u8, tagged, stored}) g_object_unref(i);
  return jpeg;
}

// libvips' own: decode, turn by the orientation (whole, as a turn reads it), encode as PNG.
double libvips_own(const std::vector<std::string>& photos) {
  vips_concurrency_set(1);
  const auto t0 = Clock::now();
  for (const auto& p : photos) {
    VipsImage* in = nullptr;
    if (vips_jpegload_buffer(const_cast<char*>(p.data()), p.size(), &in, "access", VIPS_ACCESS_SEQUENTIAL, nullptr)) {
      std::fprintf(stderr, "libvips: %s\n", vips_error_buffer());
      std::exit(1);
    }
    VipsImage* whole = vips_image_copy_memory(in);
    VipsImage* upright = nullptr;
    vips_autorot(whole, &upright, nullptr);
    void* buf = nullptr;
    std::size_t len = 0;
    vips_pngsave_buffer(upright, &buf, &len, nullptr);
    g_free(buf);
    for (auto* i : {in, whole, upright}) g_object_unref(i);
  }
  return seconds_since(t0);
}

void write_zip(const std::string& path, const std::vector<std::string>& photos, int count) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) std::exit(1);
  for (int i = 0; i < count; ++i) {
    const auto& p = photos[static_cast<std::size_t>(i) % photos.size()];
    zip_source_t* src = zip_source_buffer(za, p.data(), p.size(), 0);
    char name[32];
    std::snprintf(name, sizeof name, "kelas/%05d.jpg", 10001 + i);
    const zip_int64_t at = zip_file_add(za, name, src, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(za, at, ZIP_CM_STORE, 0);  // as phones' JPEGs are zipped: they do not shrink
  }
  if (zip_close(za) != 0) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == reader::pool::kWorkerFlag) {
    timeutil::init_zone();
    reader::jobs::RegisterReaders();
    return reader::pool::WorkerMain(reader::jobs::PrepareReaders);
  }
  const int cores = static_cast<int>(std::max(1L, env_int("BENCH_CORES", 4)));
  const int count = static_cast<int>(std::max(1L, env_int("BENCH_PHOTOS", 30)));
  const int runs = static_cast<int>(std::max(1L, env_int("BENCH_RUNS", 1)));
  // The whole run on the machine's cores, the workers too (they inherit it).
  cpu_set_t held;
  CPU_ZERO(&held);
  cpu_set_t all;
  sched_getaffinity(0, sizeof all, &all);
  for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < cores; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &held);
      ++taken;
    }
  sched_setaffinity(0, sizeof held, &held);

  timeutil::init_zone();
  hai::Install();
  hai::SetOutputFd(::open("/dev/null", O_WRONLY));
  reader::pictures::InitImages();
  reader::jobs::RegisterReaders();

  std::vector<std::string> photos;
  std::size_t bytes = 0;
  for (int i = 0; i < std::min(count, 10); ++i) {
    photos.push_back(make_photo(i + 1));
    bytes += photos.back().size();
  }
  std::printf("%d photos of 4000 x 3000 (orientation 6), %.1f MB each on average, %d cores\n", count,
              static_cast<double>(bytes) / photos.size() / 1e6, cores);

  std::vector<std::string> reference;
  for (int i = 0; i < count; ++i) reference.push_back(photos[static_cast<std::size_t>(i) % photos.size()]);
  const double own = libvips_own(reference);
  const double ownRate = count / own;
  std::printf("libvips' own decode, turn and encode, one core: %.2f s, %.2f photos/s\n", own, ownRate);

  // The pool as the server starts it on such a machine.
  const auto dir = std::filesystem::temp_directory_path() / ("photo-zip-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "storage");
  const std::string zip = (dir / "kelas.zip").string();
  write_zip(zip, photos, count);
  reader::pool::Settings s;
  s.executable = "/proc/self/exe";
  s.arguments = {std::string(reader::pool::kWorkerFlag)};
  s.workers = static_cast<int>(config::DefaultParseWorkers(static_cast<unsigned>(cores)));
  const int threads = std::max(1, cores / s.workers);
  reader::pictures::SetPictureThreads(threads);
  reader::pool::Start(s);
  // the pictures' places, as the pool gives them: all but the one kept for single texts, less one
  const int places = std::max(1, (s.workers > 1 ? s.workers - 1 : 1) - 1);
  const int pictureCores = places * reader::pictures::PictureThreads();

  double best = -1, bestLast = 0;
  std::size_t bestStored = 0, bestNamed = 0;
  for (int run = 0; run < runs; ++run) {
    std::filesystem::remove_all(dir / "storage");
    std::filesystem::create_directories(dir / "storage");
    Context ctx = Context::background().with_deadline(Clock::now() + std::chrono::seconds(15));
    ctx.set_sender("bench-teacher");
    const auto t0 = Clock::now();
    const auto read = service::ExtractPhotoZip(ctx, zip, (dir / "storage").string());
    const double took = seconds_since(t0);
    const double rate = static_cast<double>(read.photos.size()) / took;
    std::printf("run %d: %zu of %d stored, %zu named, in %.2f s%s%s\n", run + 1, read.photos.size(), count,
                read.not_read.size(), took, read.not_read.empty() ? "" : "; the first named: ",
                read.not_read.empty() ? "" : read.not_read.front().Reason.c_str());
    if (rate > best) {
      best = rate;
      bestLast = took;
      bestStored = read.photos.size();
      bestNamed = read.not_read.size();
    }
  }
  reader::pool::Stop();
  std::filesystem::remove_all(dir);

  std::printf("photo zip on %d parse workers (%d picture place%s x %d threads = %d cores): %zu of %d stored, %zu named, "
              "the last at %.2f s (the upload's 15 s less 2 kept for the rows): %.2f photos/s\n",
              s.workers, places, places == 1 ? "" : "s", reader::pictures::PictureThreads(), pictureCores, bestStored, count,
              bestNamed, bestLast, best);
  std::printf("per core: zip %.2f photos/s over libvips %.2f photos/s = %.2f (target >= 0.8)\n", best / pictureCores,
              ownRate, best / pictureCores / ownRate);
  return 0;
}
