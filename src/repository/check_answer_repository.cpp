/*
 * Writes and clears rows of check_answers; it offers no reads. Each operation comes in two forms,
 * one run through the Context and one on the caller's transaction. Both forms of the per-attempt
 * delete share by_attempt, so they match the same rows.
 */
#include "repository/check_answer_repository.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::CheckAnswer;

constexpr const char* kTable = "check_answers";

class checkAnswerRepository final : public domain::CheckAnswerRepository {
 public:
  explicit checkAnswerRepository(Db db) : db_(std::move(db)) {}

  // No condition: this empties the table.
  void DeleteAll(const Context& ctx) override { db_.on(ctx).exec(Delete(kTable)); }
  void DeleteAllTx(const Context&, domain::Tx& tx) override { db_.on(tx).exec(Delete(kTable)); }

  void DeleteByJadwalAndPeserta(const Context& ctx, const std::string& jadwalId,
                                const std::string& pesertaId) override {
    db_.on(ctx).exec(by_attempt(jadwalId, pesertaId));
  }
  void DeleteByJadwalAndPesertaTx(const Context&, domain::Tx& tx, const std::string& jadwalId,
                                  const std::string& pesertaId) override {
    db_.on(tx).exec(by_attempt(jadwalId, pesertaId));
  }

  void Save(const Context& ctx, const CheckAnswer& row) override { db_.on(ctx).exec(Insert(kTable).record(row)); }
  void SaveTx(const Context&, domain::Tx& tx, const CheckAnswer& row) override {
    db_.on(tx).exec(Insert(kTable).record(row));
  }

 private:
  // An attempt is identified by schedule and participant together. Both conditions are needed:
  // dropping one would delete the answers of all participants of a schedule, or of one participant
  // across all schedules.
  static Delete by_attempt(const std::string& jadwalId, const std::string& pesertaId) {
    Delete d(kTable);
    d.where("jadwal_id = ?", jadwalId).where("peserta_id = ?", pesertaId);
    return d;
  }

  Db db_;
};

}  // namespace

std::shared_ptr<domain::CheckAnswerRepository> NewCheckAnswerRepository(component::Db db) {
  return std::make_shared<checkAnswerRepository>(std::move(db));
}

}  // namespace cbt::repository
