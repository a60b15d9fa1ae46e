/*
 * Lists the Agama records as transfer objects: the repository's rows are fetched inside a logging
 * wrapper, then converted one for one in the order they arrived.
 */
#include "service/agama_service.hpp"

#include "util/hai/hai.hpp"

namespace cbt::service {
namespace {

class agamaService final : public domain::AgamaService {
 public:
  explicit agamaService(const container::Repository& repo) : agamas_(repo.AgamaRepository) {}

  std::vector<dto::AgamaData> Select(const Context& ctx) override {
    std::vector<domain::Agama> rows = hai::Logged(ctx, "[ID:201221-1-487023]", [&] { return agamas_->Find(ctx); });
    std::vector<dto::AgamaData> out;
    out.reserve(rows.size());
    // The rows are a local copy, so their strings can be moved out instead of copied.
    for (auto& a : rows) out.push_back({std::move(a.Id), std::move(a.Kode), std::move(a.Nama)});
    return out;
  }

 private:
  std::shared_ptr<domain::AgamaRepository> agamas_;
};

}  // namespace

std::shared_ptr<domain::AgamaService> NewAgamaService(const container::Repository& repo) {
  return std::make_shared<agamaService>(repo);
}

}  // namespace cbt::service
