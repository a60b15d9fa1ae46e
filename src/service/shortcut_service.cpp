/*
 * Keeps a list of shortcuts for each administrator: adds one with an optional icon, deletes one
 * and lists them. Every operation first takes the owner's id from the request context and passes
 * it on to the repository, so the owner never comes from request data. Icons are stored as files
 * and listed as URLs.
 */
#include "service/shortcut_service.hpp"

#include "domain/errors.hpp"
#include "domain/storage.hpp"
#include "dto/response.hpp"
#include "helper/storage_helper.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"

namespace cbt::service {
namespace {

class shortcut : public domain::ShortcutService {
 public:
  shortcut(const container::Repository& repo, const container::Helper& helper, std::string root)
      : shortcuts_(repo.ShortcutRepository), storage_(helper.StorageHelper), root_(std::move(root)) {}

  void Create(const Context& ctx, const dto::ShortcutRequest& req) override {
    const std::string owner = caller(ctx);
    domain::Shortcut s;
    s.Id = util::NewULID();
    s.UserId = owner;
    s.Name = req.Name;
    s.Destination = req.Destination;
    // Declared before the icon is stored, so it is still in scope when Save throws. Keep is
    // reached only after Save has returned, because from then on a row refers to the file.
    helper::UploadedFiles written(root_);
    if (!req.Icon64.empty()) {
      s.Icon = hai::Logged(ctx, "[ID:EWBEWQYTC9]", [&] {
        return storage_->StoreBase64Image(ctx, domain::kShortcutIconFolder, req.Icon64);
      });
      written.Add(s.Icon.value);
    }
    hai::Logged(ctx, "[ID:9FPBCJ0D0P]", [&] { shortcuts_->Save(ctx, s); });
    written.Keep();
  }

  void Delete(const Context& ctx, const std::string& id) override {
    const std::string owner = caller(ctx);
    // The owner goes along with the id, so that the delete is limited to the caller's own
    // shortcuts.
    hai::Logged(ctx, "[ID:2EXEFG7T2K]", [&] { shortcuts_->DeleteByIdAndUserId(ctx, id, owner); });
  }

  std::vector<dto::ShortcutData> Index(const Context& ctx) override {
    const std::string owner = caller(ctx);
    std::vector<domain::Shortcut> rows = hai::Logged(ctx, "[ID:ZL1YS9SFFG]", [&] {
      return shortcuts_->FindByUserId(ctx, owner);
    });
    std::vector<dto::ShortcutData> out;
    out.reserve(rows.size());
    for (auto& r : rows) {
      // A shortcut without an icon gets an empty string, not a URL built from an empty path.
      out.push_back({r.Id, r.Name, r.Destination, r.Icon.valid ? storage_->GetAssetURL(r.Icon.value) : std::string()});
    }
    return out;
  }

 private:
  // The calling administrator's id. The guard always stores one; without it nobody's shortcuts
  // may be read or written (an empty owner would otherwise be a shared list).
  static std::string caller(const Context& ctx) {
    auto user = util::GetUserValueInterface(ctx);
    if (user.Id.empty()) throw domain::ErrUserNotFound;
    return user.Id;
  }

  std::shared_ptr<domain::ShortcutRepository> shortcuts_;
  std::shared_ptr<domain::StorageHelper> storage_;
  std::string root_;
};

}  // namespace

std::shared_ptr<domain::ShortcutService> NewShortcutService(const container::Repository& repo,
                                                            const container::Helper& helper,
                                                            const config::Config& cfg) {
  return std::make_shared<shortcut>(repo, helper, cfg.Storage.Path);
}

}  // namespace cbt::service
