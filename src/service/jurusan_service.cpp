/*
 * Serves majors on top of the repository: requests are turned into domain rows for saving, and
 * rows into short records for the answer. Each repository call runs inside hai::Logged under its
 * own tag, and the repository pointer is the only state kept between calls. A delete or update
 * that matches no row ends in ErrDataNotFound.
 */
#include "service/jurusan_service.hpp"

#include "util/crypto.hpp"
#include "util/hai/hai.hpp"

namespace cbt::service {
namespace {

class jurusanService final : public domain::JurusanService {
 public:
  explicit jurusanService(const container::Repository& repo) : jurusans_(repo.JurusanRepository) {}

  // Delete and update answer by their own row counts: a lookup first would answer success for a
  // major deleted between the two.
  void Delete(const Context& ctx, const std::string& id) override {
    const bool found = hai::Logged(ctx, "[ID:201016-1-425123]", [&] { return jurusans_->DeleteById(ctx, id); });
    if (!found) throw domain::ErrDataNotFound;
  }

  std::vector<dto::JurusanData> Select(const Context& ctx) override {
    std::vector<domain::Jurusan> rows = hai::Logged(ctx, "[ID:201222-2-047023]", [&] { return jurusans_->Find(ctx); });
    std::vector<dto::JurusanData> out;
    out.reserve(rows.size());
    // The rows are local and not read again, so their strings are moved out; no rows give an empty
    // list.
    for (auto& j : rows) out.push_back({std::move(j.Id), std::move(j.Kode), std::move(j.Nama)});
    return out;
  }

  void Store(const Context& ctx, const dto::JurusanReq& req) override {
    // The id is made here, so an id sent in the request is ignored.
    const domain::Jurusan j{util::NewUUID(), req.Kode, req.Name};
    hai::Logged(ctx, "[ID:201214-1-419023]", [&] { jurusans_->Save(ctx, j); });
  }

  void Update(const Context& ctx, const dto::JurusanReq& req) override {
    const domain::Jurusan j{req.Id, req.Kode, req.Name};
    const bool found = hai::Logged(ctx, "[ID:201017-2-585123]", [&] { return jurusans_->UpdateDetails(ctx, j); });
    if (!found) throw domain::ErrDataNotFound;
  }

 private:
  std::shared_ptr<domain::JurusanRepository> jurusans_;
};

}  // namespace

std::shared_ptr<domain::JurusanService> NewJurusanService(const container::Repository& repo) {
  return std::make_shared<jurusanService>(repo);
}

}  // namespace cbt::service
