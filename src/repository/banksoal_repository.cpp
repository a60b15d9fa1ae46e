#include "repository/banksoal_repository.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::Banksoal;

constexpr const char* kTable = "banksoals";

class banksoalRepository final : public domain::BanksoalRepository {
 public:
  explicit banksoalRepository(Db db) : db_(std::move(db)) {}

  Banksoal FindById(const Context& ctx, const std::string& id) override {
    Banksoal b;
    db_.on(ctx).first(Select(columns<Banksoal>()).from(kTable).where("id = ?", id).limit(1), b);
    return b;
  }

 private:
  Db db_;
};

}  // namespace

std::shared_ptr<domain::BanksoalRepository> NewBanksoalRepository(component::Db db) {
  return std::make_shared<banksoalRepository>(std::move(db));
}

}  // namespace cbt::repository
