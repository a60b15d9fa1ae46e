#include "service/media_service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>

#include "domain/errors.hpp"
#include "domain/storage.hpp"
#include "helper/storage_helper.hpp"
#include "reader/pictures/picture_jobs.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/storage_path.hpp"
#include "util/time.hpp"

namespace cbt::service {
namespace {

// The extension of a path's last element, dot included: from its last "." to the end; "" when
// that element has none.
std::string extension_of(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  return std::string(last.substr(dot));
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

class mediaService : public domain::MediaService {
 public:
  mediaService(const container::Repository& repo, const container::Helper& helper, const config::Config& cfg)
      : medias_(repo.MediaRepository), storage_(helper.StorageHelper), root_(cfg.Storage.Path) {}

  std::string Store(const Context& ctx, const dto::CreateMediaReq& req) override {
    domain::Media dir = directory(ctx, req.ParentId);

    std::string rel;
    helper::UploadedFiles written(root_);
    if (req.IsBinnary) {
      rel = store_file(ctx, dir.Name, req.Media);
    } else {
      rel = hai::Logged(ctx, "[ID:201222-7-047023]",
                        [&] { return storage_->StoreBase64Image(ctx, dir.Name, {req.Media, req.MediaJsonEscaped}); });
      written.Add(rel);
    }

    domain::Media file;
    file.Id = util::NewUUID();
    file.Name = rel;
    file.IsDirectory = false;
    file.ParentId = dir.Id;
    file.CreatedAt = Time{timeutil::now_us()};
    hai::Logged(ctx, "[ID:201222-8-047023]", [&] { medias_->Save(ctx, file); });
    written.Keep();
    return storage_->GetAssetURL(rel);
  }

 private:
  domain::Media find_directory(const Context& ctx, const std::string& parentId) {
    return hai::Logged(ctx, "[ID:201222-6-047023]", [&] { return medias_->FindByParentId(ctx, parentId); });
  }

  // The owner's directory row, created on its first upload. Creation is serialised in the
  // process, so two first uploads for one owner share one folder instead of racing to make two.
  domain::Media directory(const Context& ctx, const std::string& parentId) {
    domain::Media dir = find_directory(ctx, parentId);
    if (!dir.Id.empty()) return dir;

    std::lock_guard<std::mutex> lock(create_mu_);
    dir = find_directory(ctx, parentId);
    if (!dir.Id.empty()) return dir;

    domain::Media fresh;
    fresh.Id = util::NewUUID();
    fresh.Name = std::string(domain::kMediaDirectoryPrefix) + util::NewULID();
    fresh.IsDirectory = true;
    fresh.ParentId = parentId;
    fresh.CreatedAt = Time{timeutil::now_us()};
    hai::Logged(ctx, "[ID:1715924722]", [&] { medias_->Save(ctx, fresh); });
    dir = hai::Logged(ctx, "[ID:1715924926]", [&] { return medias_->FindByParentId(ctx, parentId); });
    if (dir.Id.empty()) {
      hai::Error(ctx, "[ID:1715924926]", "media directory not found after insert");
      throw domain::Failure("media directory not found after insert");
    }
    return dir;
  }

  // Copies an uploaded file into the folder under a fresh name; only the extension comes from the
  // source's name, so the client's name can never choose where the file lands.
  std::string store_file(const Context& ctx, const std::string& folderName, const std::string& source) {
    const std::string name = util::NewUUID() + extension_of(source);
    const std::string rel = folderName + "/" + name;

    util::ConfinedDir folder =
        hai::Logged(ctx, "[ID:201117-1-461223]", [&] { return util::ConfinedDir::Open(root_, folderName, true); });
    util::AtomicFile target = hai::Logged(ctx, "[ID:201000-1-277223]", [&] { return util::AtomicFile(folder, name); });
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::string msg = util::ErrnoText("open " + source, errno);
      hai::Error(ctx, "[ID:201000-1-287223]", msg);
      throw domain::Failure(msg);
    }
    FdCloser closer(fd);
    // A picture (by its bytes) is stored as its bare copy: as sent, without what tells where and
    // with what it was taken; any other file as it came.
    const bool bare = hai::Logged(ctx, "[ID:201000-3-287223]", [&] { return reader::pictures::WriteBareCopy(ctx, source, target.fd()); });
    if (bare) {
      hai::Logged(ctx, "[ID:201000-2-287223]", [&] { target.Commit(); });
      return rel;
    }
    hai::Logged(ctx, "[ID:201000-2-287223]", [&] {
      std::string buf(64 * 1024, '\0');
      for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          throw domain::Failure(util::ErrnoText("read " + source, errno));
        }
        if (n == 0) break;
        target.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      }
      target.Commit();
    });
    return rel;
  }

  std::shared_ptr<domain::MediaRepository> medias_;
  std::shared_ptr<domain::StorageHelper> storage_;
  std::string root_;
  std::mutex create_mu_;
};

}  // namespace

std::shared_ptr<domain::MediaService> NewMediaService(const container::Repository& repo,
                                                      const container::Helper& helper, const config::Config& cfg) {
  return std::make_shared<mediaService>(repo, helper, cfg);
}

}  // namespace cbt::service
