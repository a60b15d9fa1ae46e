#include "service/photo_zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "domain/errors.hpp"
#include "helper/storage_helper.hpp"
#include "reader/jobs/archive.hpp"
#include "reader/pictures/picture_jobs.hpp"
#include "util/hai/hai.hpp"
#include "reader/pictures/image.hpp"
#include "reader/pool/parse.hpp"
#include "util/blocking.hpp"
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

std::string extension_of(std::string_view path) {
  const auto base = path.substr(path.rfind('/') + 1);
  const auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : util::LowerAscii(base.substr(dot + 1));
}

// The loader of a photo, by its name.
std::optional<reader::pictures::ImageType> photo_type(const std::string& ext) {
  if (ext == "jpg" || ext == "jpeg") return reader::pictures::ImageType::Jpeg;
  if (ext == "png") return reader::pictures::ImageType::Png;
  return std::nullopt;
}

// Why an entry that is no JPEG or PNG photo by its name is not stored.
std::string not_a_photo(const std::string& ext) {
  const char* kind = ext == "heic" || ext == "heif" ? "HEIC"
                     : ext == "webp"                ? "WebP"
                     : ext == "avif"                ? "AVIF"
                     : ext == "gif"                 ? "GIF"
                     : ext == "bmp"                 ? "BMP"
                     : ext == "tif" || ext == "tiff" ? "TIFF"
                                                    : nullptr;
  if (kind) return std::string("a ") + kind + " picture, which is not read: send the photo as JPEG or PNG";
  return "not a JPEG or PNG photo";
}

// The key: the last element of the path without its extension.
std::string key_of(std::string_view path) {
  auto base = path.substr(path.rfind('/') + 1);
  const auto dot = base.rfind('.');
  return std::string(dot == std::string_view::npos ? base : base.substr(0, dot));
}

std::string mib(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// The entry's bytes, or nullopt when it inflates past `cap`.
std::optional<std::string> read_entry(const Context& ctx, zip_t* za, zip_uint64_t index, std::uint64_t cap) {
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
    if (out.size() > cap) return std::nullopt;
  }
  return out;
}

constexpr const char* kOutOfTime = "not read within the upload's time: send it again in a smaller zip";

// The folders below `storageRoot` that opening `sub` would make (the missing ones, outermost
// first): taken away again when the photos they were made for are not stored.
std::vector<std::string> missing_folders(const std::string& storageRoot, const std::string& sub) {
  std::vector<std::string> missing;
  for (std::size_t at = 0;;) {
    const auto slash = sub.find('/', at);
    const std::string prefix = sub.substr(0, slash);
    struct stat st {};
    if (::lstat((storageRoot + "/" + prefix).c_str(), &st) != 0) missing.push_back(prefix);
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return missing;
}

}  // namespace

PhotoZip ExtractPhotoZip(const Context& ctx, const std::string& zipPath, const std::string& storageRoot,
                         const PhotoZipLimits& limits) {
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

  // The photos are read before the request's own deadline by the reserve: those read by then
  // are still given to their participants, the rest named.
  Context photoCtx = ctx;
  if (ctx.deadline()) photoCtx = ctx.with_deadline(*ctx.deadline() - limits.reserve);

  const std::string folder = util::CleanPath(storageRoot + "/" + kPhotoOutputFolder);
  PhotoZip out;
  std::uint64_t total = 0;
  bool outOfTime = false;
  // What this upload made that no earlier upload held: taken away when the upload fails, so that
  // nothing of it stays that no participant was given (a photo that replaced an earlier one of
  // its name keeps its place: the earlier participant's photo is that file).
  helper::UploadedFiles fresh(storageRoot);
  std::vector<std::string> madeFolders;
  struct Unmake {
    const std::string& root;
    std::vector<std::string>& folders;
    ~Unmake() {
      for (auto it = folders.rbegin(); it != folders.rend(); ++it) helper::RemoveEmptyFolder(root, *it);
    }
  } unmake{storageRoot, madeFolders};
  // How long a photo has taken here: a photo refused for the room near the end of the time is
  // not waited for longer than one could be read in.
  std::chrono::milliseconds perPhoto{0};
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
    if (reader::jobs::IsArchiverEntry(*rel)) continue;
    const std::string ext = extension_of(*rel);
    const auto type = photo_type(ext);
    if (!type) {
      out.not_read.push_back({name, not_a_photo(ext)});
      continue;
    }
    if (outOfTime || photoCtx.expired()) {
      outOfTime = true;
      out.not_read.push_back({name, kOutOfTime});
      continue;
    }
    const auto bytes = read_entry(ctx, za.get(), index, limits.max_photo_bytes);
    if (!bytes) {
      out.not_read.push_back({name, "larger than " + mib(limits.max_photo_bytes) + " as decompressed"});
      continue;
    }
    total += bytes->size();
    if (total > limits.max_total_bytes) throw domain::Failure("photo archive: the photos are larger than allowed");

    const auto slash = rel->rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : rel->substr(0, slash);
    const std::string file = rel->substr(slash == std::string::npos ? 0 : slash + 1);
    std::string sub = kPhotoOutputFolder;
    if (!dir.empty()) sub += "/" + dir;
    const std::string stored = std::string(kPhotoOutputFolder) + "/" + *rel;
    // Written by the worker into a temporary file the server opened, in place of a photo of the
    // same name only once whole: a photo refused leaves the file it would have replaced.
    std::optional<util::ConfinedDir> target;
    std::optional<util::AtomicFile> written;
    bool storage_failed = false;
    auto open = [&] {
      try {
        if (!target) {
          for (auto& f : missing_folders(storageRoot, sub)) madeFolders.push_back(std::move(f));
          target.emplace(util::ConfinedDir::Open(storageRoot, sub, true));
        }
        written.emplace(*target, file);
      } catch (const util::PathOutside&) {
        storage_failed = true;
        hai::Error(ctx, "[ID:201222-1-067023]", "Invalid Path");
        throw domain::Failure("Invalid Path");
      } catch (const std::exception& e) {
        storage_failed = true;
        hai::Error(ctx, "[ID:201222-2-077023]", e.what());
        throw;
      }
    };
    const auto began = std::chrono::steady_clock::now();
    std::optional<std::string> refusal;
    try {
      open();
      // A photo refused for the room is read when the room has a place for it, while the time
      // left could still read it; the zip is never refused whole for it.
      for (;;) {
        try {
          reader::pictures::DecodePictureInto(photoCtx, *type, *bytes, written->fd());
          break;
        } catch (const reader::pool::Busy&) {
          // refused for the pictures ahead of it: named once the time left could not read it
          const auto left = photoCtx.remaining();
          if (left && *left <= std::max(perPhoto, std::chrono::milliseconds(200))) {
            outOfTime = true;
            refusal = kOutOfTime;
            break;
          }
          util::BlockingScope waiting;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
      if (!refusal) {
        struct stat st {};
        const bool replaces = ::fstatat(target->fd(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        written->Commit();
        if (!replaces) fresh.Add(stored);
      }
    } catch (const std::exception& e) {
      if (storage_failed) throw;
      // The photo's own refusal, or the time kept for the rows reached while it was read.
      if (photoCtx.expired() || ctx.expired() || dynamic_cast<const domain::DeadlineExceeded*>(&e)) {
        outOfTime = true;
        refusal = kOutOfTime;
      } else {
        // a refusal by name, or a picture's own words, say what it is; any other failure is told as
        // the picture's
        const bool told = dynamic_cast<const domain::DomainError*>(&e) != nullptr ||
                          std::string_view(e.what()).starts_with("image: ");
        refusal = (told ? std::string() : "the picture could not be read: ") + e.what();
      }
    }
    if (refusal) {
      out.not_read.push_back({name, *refusal});
      continue;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    perPhoto = perPhoto.count() ? (perPhoto * 3 + took) / 4 : took;
    out.photos.push_back({key_of(*rel), stored});
  }
  out.fresh = fresh.Release();
  return out;
}

}  // namespace cbt::service
