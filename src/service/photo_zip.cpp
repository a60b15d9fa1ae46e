#include "service/photo_zip.hpp"

#include <zip.h>

#include <memory>
#include <string_view>

#include "domain/errors.hpp"
#include "util/hai/hai.hpp"
#include "util/storage_path.hpp"
#include "util/strings.hpp"

namespace cbt::service {
namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

bool image_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = util::LowerAscii(name.substr(dot + 1));
  return ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "gif" || ext == "webp" || ext == "bmp";
}

// The last element of the path without its extension.
std::string key_of(std::string_view path) {
  auto base = path.substr(path.rfind('/') + 1);
  const auto dot = base.rfind('.');
  return std::string(dot == std::string_view::npos ? base : base.substr(0, dot));
}

std::string read_entry(const Context& ctx, zip_t* za, zip_uint64_t index, std::uint64_t cap) {
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(za, index, 0));
  if (!f) {
    const std::string msg = zip_strerror(za);
    hai::Error(ctx, "[ID:201222-3-077023]", msg);
    throw domain::Failure(msg);
  }
  std::string out;
  char buf[64 * 1024];
  while (true) {
    const zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
    if (n < 0) {
      const std::string msg = zip_file_strerror(f.get());
      hai::Error(ctx, "[ID:201222-4-077023]", msg);
      throw domain::Failure(msg);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > cap) throw domain::Failure("photo archive: a photo is larger than the allowed size");
  }
  return out;
}

}  // namespace

bool LooksLikeImage(std::string_view h) {
  auto starts = [&](std::string_view p) { return h.substr(0, p.size()) == p; };
  return starts("\xFF\xD8\xFF") || starts("\x89PNG\r\n\x1A\n") || starts("GIF87a") || starts("GIF89a") ||
         (starts("RIFF") && h.size() >= 12 && h.substr(8, 4) == "WEBP") || starts("BM");
}

std::vector<ExtractedPhoto> ExtractPhotoZip(const Context& ctx, const std::string& zipPath,
                                            const std::string& storageRoot, const PhotoZipLimits& limits) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(zipPath.c_str(), ZIP_RDONLY, &code));
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    const std::string msg = zip_error_strerror(&e);
    zip_error_fini(&e);
    hai::Error(ctx, "[ID:201222-4-057023]", msg);
    throw domain::Failure(msg);
  }
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > limits.max_entries)
    throw domain::Failure("photo archive: too many entries");

  const std::string folder = util::CleanPath(storageRoot + "/" + kPhotoOutputFolder);
  std::vector<ExtractedPhoto> out;
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za.get(), index, 0);
    const std::string name = raw ? raw : "";
    const auto rel = util::SafeRelativePath(name);
    hai::Info(ctx, "unzipping file " + util::CleanPath(folder + "/" + name));
    if (!rel || *rel == ".") {
      hai::Error(ctx, "[ID:201222-1-067023]", "Invalid Path");
      throw domain::Failure("Invalid Path");
    }
    if (!name.empty() && name.back() == '/') {
      hai::Info(ctx, "[ID:201222-2-067023]Creating directory...");
      continue;  // folders are made for the photos they hold
    }
    if (!image_extension(*rel)) continue;
    std::string bytes = read_entry(ctx, za.get(), index, limits.max_photo_bytes);
    total += bytes.size();
    if (total > limits.max_total_bytes) throw domain::Failure("photo archive: the photos are larger than allowed");
    if (!LooksLikeImage(bytes)) continue;

    const auto slash = rel->rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : rel->substr(0, slash);
    const std::string file = rel->substr(slash == std::string::npos ? 0 : slash + 1);
    std::string sub = kPhotoOutputFolder;
    if (!dir.empty()) sub += "/" + dir;
    try {
      auto d = util::ConfinedDir::Open(storageRoot, sub, true);
      util::AtomicFile f(d, file);
      f.Write(bytes);
      f.Commit();
    } catch (const util::PathOutside&) {
      hai::Error(ctx, "[ID:201222-1-067023]", "Invalid Path");
      throw domain::Failure("Invalid Path");
    } catch (const std::exception& e) {
      hai::Error(ctx, "[ID:201222-2-077023]", e.what());
      throw;
    }
    out.push_back({key_of(*rel), std::string(kPhotoOutputFolder) + "/" + *rel});
  }
  return out;
}

}  // namespace cbt::service
