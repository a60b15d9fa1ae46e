#include "repository/jawaban_peserta_repository.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;

class jawabanPesertaRepository final : public domain::JawabanPesertaRepository {
 public:
  explicit jawabanPesertaRepository(Db db) : db_(std::move(db)) {}

  bool ExistsByBanksoalId(const Context& ctx, const std::string& banksoalId) override {
    return db_.on(ctx)
        .scalar<bool>(sql("SELECT EXISTS (SELECT id FROM jawaban_pesertas WHERE banksoal_id = ?)", banksoalId))
        .value_or(false);
  }

  bool ExistsByBanksoalIdSoalId(const Context& ctx, const std::string& banksoalId,
                                const std::string& soalId) override {
    return db_.on(ctx)
        .scalar<bool>(sql("SELECT EXISTS (SELECT id FROM jawaban_pesertas WHERE banksoal_id = ? AND soal_id = ?)",
                          banksoalId, soalId))
        .value_or(false);
  }

 private:
  Db db_;
};

}  // namespace

std::shared_ptr<domain::JawabanPesertaRepository> NewJawabanPesertaRepository(component::Db db) {
  return std::make_shared<jawabanPesertaRepository>(std::move(db));
}

}  // namespace cbt::repository
