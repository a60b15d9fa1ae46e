/*
 * Keeps one row per question bank listing the banks it drew from, as comma-joined text. Writes run
 * on the caller's transaction, while the lookup runs on the context and also splits the text into
 * a list.
 */
#include "repository/banksoal_chain_repository.hpp"

#include "util/strings.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::BanksoalChain;

constexpr const char* kChains = "banksoal_chains";

class banksoalChainRepository final : public domain::BanksoalChainRepository {
 public:
  explicit banksoalChainRepository(Db db) : db_(std::move(db)) {}

  BanksoalChain FindByBanksoalId(const Context& ctx, const std::string& banksoalId) override {
    BanksoalChain c;
    db_.on(ctx).first(Select(columns<BanksoalChain>()).from(kChains).where("banksoal_id = ?", banksoalId).limit(1), c);
    // A NULL chain is not split, so Chains stays as constructed.
    if (c.Chain.valid) c.Chains = util::Split(c.Chain.value);
    return c;
  }

  // A plain insert: a second row for the same banksoal_id fails on the unique key that
  // AddSourceTx's ON CONFLICT relies on.
  void SaveTx(const Context&, domain::Tx& tx, const BanksoalChain& chain) override {
    db_.on(tx).exec(Insert(kChains).record(chain));
  }

  // The conflict waits for a paste in flight into the same bank and then extends the row that
  // paste committed.
  void AddSourceTx(const Context&, domain::Tx& tx, const std::string& id, const std::string& banksoalId,
                   const std::string& sourceId) override {
    // With "a,b" stored, adding "c" gives "a,b,c", while adding "b" fails the WHERE and changes
    // nothing. NULL is tested apart because comparing with it would never be true. An existing row
    // keeps its own id.
    db_.on(tx).exec(Insert(kChains)
                        .columns({"id", "banksoal_id", "chain"})
                        .values(id, banksoalId, sourceId)
                        .suffix("ON CONFLICT (banksoal_id) DO UPDATE SET chain = CASE "
                                "WHEN banksoal_chains.chain IS NULL OR banksoal_chains.chain = '' THEN EXCLUDED.chain "
                                "ELSE banksoal_chains.chain || ',' || EXCLUDED.chain END "
                                "WHERE banksoal_chains.chain IS NULL OR "
                                "NOT (EXCLUDED.chain = ANY (string_to_array(banksoal_chains.chain, ',')))"));
  }

 private:
  Db db_;
};

}  // namespace

std::shared_ptr<domain::BanksoalChainRepository> NewBanksoalChainRepository(component::Db db) {
  return std::make_shared<banksoalChainRepository>(std::move(db));
}

}  // namespace cbt::repository
