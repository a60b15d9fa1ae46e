#include "service/soal_service.hpp"

#include <time.h>

#include <cstdio>
#include <exception>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "collection/alpha/alpha.hpp"
#include "collection/alpha_reverse/alpha_reverse.hpp"
#include "collection/collection.hpp"
#include "collection/jawaban_soal.hpp"
#include "collection/soal_view.hpp"
#include "domain/banksoal.hpp"
#include "domain/competence.hpp"
#include "domain/db.hpp"
#include "domain/errors.hpp"
#include "domain/jawaban_peserta.hpp"
#include "domain/soal_repository.hpp"
#include "domain/storage.hpp"
#include "domain/trash.hpp"
#include "reader/html/text_judge.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/json.hpp"
#include "util/template.hpp"
#include "util/time.hpp"

namespace cbt::service {
namespace {

using domain::JawabanSoal;
using domain::Soal;

// "07 Mar 24 09:05 +0700" in the server's local zone.
std::string created_text(const NullTime& t) {
  if (!t.valid || t.value.is_zero()) return "01 Jan 01 00:00 +0000";
  return timeutil::rfc822z_local(t.value.us);
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Trimmed, without empty ones and repeats, in the order first seen.
std::vector<std::string> normalizeIds(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& raw : ids) {
    auto id = trim(raw);
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(std::move(id));
  }
  return out;
}

using hai::Logged;

class soalService final : public domain::SoalService {
 public:
  soalService(const container::Repository& repo, const container::Helper& helper, const config::Config& cfg,
              TaskRunner runner)
      : soals_(repo.SoalRepository),
        jawabans_(repo.JawabanSoalRepository),
        banks_(repo.BanksoalRepository),
        competences_(repo.CompetenceRepository),
        answers_(repo.JawabanPesertaRepository),
        trash_(repo.TrashRepository),
        db_(repo.DbRepository),
        storage_(helper.StorageHelper),
        baseUrl_(cfg.Server.ServerAssetURL),
        runner_(std::move(runner)) {
    if (!runner_) runner_ = DetachedTaskRunner();
  }

  dto::Pagination<dto::SoalData> Index(const Context& ctx, const dto::QuerySoal& q) override {
    auto bank = Logged(ctx, "[ID:201020-1-373223]", [&] { return banks_->FindById(ctx, q.BanksoalId); });
    if (bank.Id.empty()) throw domain::ErrDataNotFound;
    if (bank.IsLocked) throw domain::ErrBanksoalLocked;

    auto page = Logged(ctx, "[ID:201222-6-117023]", [&] { return soals_->Paginate(ctx, q); });

    std::vector<std::string> ids, itemIds;
    std::unordered_set<std::string> seenIds, seenItems;
    for (const auto& s : page.Data) {
      if (seenIds.insert(s.Id).second) ids.push_back(s.Id);
      if (s.CompetenceItemId.valid && !s.CompetenceItemId.value.empty() &&
          seenItems.insert(s.CompetenceItemId.value).second)
        itemIds.push_back(s.CompetenceItemId.value);
    }
    std::vector<JawabanSoal> rows;
    if (!ids.empty()) rows = Logged(ctx, "[ID:201222-7-117023]", [&] { return jawabans_->FindBySoalIds(ctx, ids); });
    std::unordered_map<std::string, domain::CompetenceItem> items;
    if (!itemIds.empty()) {
      auto list = Logged(ctx, "[ID:201222-8-117023]", [&] { return competences_->FindItemByIds(ctx, itemIds); });
      for (auto& it : list) items.emplace(it.Id, std::move(it));
    }
    auto rowsBySoal = collection::Collection(std::move(rows)).GroupKeyString(collection::jawaban_soal::GetSoalId);

    std::vector<dto::SoalData> data;
    data.reserve(page.Data.size());
    for (const auto& s : page.Data) data.push_back(soal_data(s, rowsBySoal, items));

    return dto::Pagination<dto::SoalData>::like(page, std::move(data));
  }

  // Create and Update do their reads (on the pool), build their rows and judge their texts (in
  // the parse workers) before the transaction opens, so it holds its connection only for the
  // writes and never waits on the pool for a second one, nor on a worker.
  void Create(const Context& ctx, const dto::CreateSoalReq& form) override {
    auto bank = Logged(ctx, "[ID:201222-2-117023]", [&] { return banks_->FindById(ctx, form.BanksoalID); });
    if (bank.Id.empty()) {
      hai::Error(ctx, "[ID:201222-3-117023]", domain::ErrBanksoalNotFound.what());
      throw domain::ErrBanksoalNotFound;
    }
    auto built = collection::alpha::New(form, storage_, baseUrl_)->Get();
    const Context judged = judge(ctx, built);

    domain::Tx tx = Logged(ctx, "[ID:201222-1-117023]", [&] { return db_->Begin(ctx); });
    if (!built.soal.Id.empty()) {
      hai::Info(ctx, "soal not empty, process save");
      Logged(ctx, "[ID:201222-4-117023]", [&] { soals_->SaveTx(judged, tx, built.soal); });
    }
    if (!built.jawabans.empty()) {
      hai::Info(ctx, "jawaban soal not empty, process save");
      Logged(ctx, "[ID:201222-5-117023]", [&] { jawabans_->SaveAllTx(judged, tx, built.jawabans); });
    }
    Logged(ctx, "[ID:201222-10-117023]", [&] { tx.Commit(); });
  }

  // The reads that need the pool (the bank, whether a row id is another question's) and the codec
  // run first; the transaction then locks the question row and reads it and its rows again under
  // that lock, so what it writes back (bank, creation time, which rows are kept) and what the trash
  // log keeps as the previous version are those of the committed row, not of a read that a
  // concurrent edit or sequence change has overtaken.
  void Update(const Context& ctx, const dto::CreateSoalReq& form) override {
    const std::string& q = form.Id;
    Soal first;
    Logged(ctx, "[ID:201022-1-358123]", [&] { soals_->FindById(ctx, q, first); });
    auto bank = Logged(ctx, "[ID:201022-2-328123]", [&] { return banks_->FindById(ctx, first.BanksoalId); });
    if (first.Id.empty() || bank.Id.empty()) {
      hai::Error(ctx, "[ID:201022-3-328123]", domain::ErrBanksoalNotFound.what());
      throw domain::ErrBanksoalNotFound;
    }
    auto firstRows = Logged(ctx, "[ID:1733583926]", [&] { return jawabans_->FindBySoalIds(ctx, {q}); });
    auto built = collection::alpha::New(form, storage_, baseUrl_)->Get();
    const Context judged = judge(ctx, built);

    // Ids of the form that another question's row carries: those become new rows of this question,
    // never a row moved over from the other one.
    std::unordered_set<std::string> ownFirst, foreign;
    for (const auto& r : firstRows) ownFirst.insert(r.Id);
    for (const auto& row : built.jawabans) {
      if (ownFirst.count(row.Id) || foreign.count(row.Id)) continue;
      JawabanSoal stored;
      Logged(ctx, "[ID:201022-1-388123]", [&] { jawabans_->FindById(ctx, row.Id, stored); });
      if (!stored.Id.empty() && stored.SoalId != q) foreign.insert(row.Id);
    }

    domain::Tx tx = Logged(ctx, "[ID:201022-1-328123]", [&] { return db_->Begin(ctx); });
    Soal previous;
    Logged(ctx, "[ID:201022-1-358123]", [&] { soals_->FindByIdForUpdateTx(ctx, tx, q, previous); });
    if (previous.Id.empty()) {  // deleted since the first read
      hai::Error(ctx, "[ID:201022-3-328123]", domain::ErrBanksoalNotFound.what());
      throw domain::ErrBanksoalNotFound;
    }
    auto previousRows = Logged(ctx, "[ID:1733583926]", [&] { return jawabans_->FindBySoalIdsTx(ctx, tx, {q}); });
    if (!built.soal.Id.empty()) {
      built.soal.BanksoalId = previous.BanksoalId;
      built.soal.CreatedAt = previous.CreatedAt;
    }

    // A row that keeps its id keeps its creation time, so the rows keep their first order.
    std::unordered_map<std::string, const JawabanSoal*> own;
    for (const auto& r : previousRows) own.emplace(r.Id, &r);
    std::unordered_set<std::string> taken;
    std::vector<bool> update(built.jawabans.size(), false);
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < built.jawabans.size(); ++i) {
      auto& row = built.jawabans[i];
      row.SoalId = q;
      if (taken.count(row.Id) || foreign.count(row.Id)) {
        renew_id(row, form.TipeSoal);  // the same id twice in one form, or another question's
      } else if (auto it = own.find(row.Id); it != own.end()) {
        row.CreatedAt = it->second->CreatedAt;
        update[i] = true;
      }
      taken.insert(row.Id);
      kept.push_back(row.Id);
    }

    if (!built.soal.Id.empty())
      Logged(ctx, "[ID:201022-4-328123]", [&] { soals_->UpdateTx(judged, tx, built.soal); });
    if (!built.jawabans.empty()) {
      hai::Info(ctx, "jawaban soal not empty, process update");
      for (std::size_t i = 0; i < built.jawabans.size(); ++i) {
        const auto& row = built.jawabans[i];
        Logged(ctx, "[ID:201022-5-328123]", [&] {
          if (update[i])
            jawabans_->UpdateTx(judged, tx, row);
          else
            jawabans_->SaveTx(judged, tx, row);
        });
      }
      Logged(ctx, "[ID:1714636281]", [&] { jawabans_->DeleteNotInTx(ctx, tx, q, kept); });
    }
    Logged(ctx, "[ID:201022-6-328123]", [&] { tx.Commit(); });

    // Only a committed edit reaches the trash log.
    if (!built.soal.Id.empty()) start_update_task(std::move(previous), std::move(previousRows));
  }

  void Destroy(const Context& ctx, const std::vector<std::string>& ids) override {
    auto list = Logged(ctx, "[ID:1733581739]", [&] { return soals_->FindByIds(ctx, ids); });
    auto rows = Logged(ctx, "[ID:]", [&] { return jawabans_->FindBySoalIds(ctx, ids); });
    Logged(ctx, "[ID:201222-9-117023]", [&] { soals_->DeleteById(ctx, ids); });
    start_delete_task(std::move(list), std::move(rows));
  }

  dto::CreateSoalReq Reverse(const Context& ctx, const std::string& id) override {
    Soal s;
    Logged(ctx, "[ID:201022-1-488123]", [&] { soals_->FindById(ctx, id, s); });
    if (s.Id.empty()) throw domain::ErrDataNotFound;
    auto rows = Logged(ctx, "[ID:201022-1-508123]", [&] { return jawabans_->FindBySoalIds(ctx, {id}); });
    auto form = collection::alpha_reverse::New(s, std::move(rows), baseUrl_)->Get();
    try {
      form.Used = answers_ && answers_->ExistsByBanksoalIdSoalId(ctx, s.BanksoalId, s.Id);
    } catch (const std::exception& e) {
      hai::Error(ctx, "[ID:]", e.what());
      form.Used = false;
    }
    return form;
  }

  std::string Next(const Context& ctx, const std::string& id) override {
    Soal s;
    Logged(ctx, "[ID:1714145065]", [&] { soals_->FindById(ctx, id, s); });
    if (!s.Id.empty()) {
      Soal next;
      Logged(ctx, "[ID:1714145104]", [&] { soals_->FindNextCreatedAt(ctx, s.BanksoalId, s.CreatedAt, next); });
      if (!next.Id.empty()) return next.Id;
    }
    throw domain::ErrDataNotFound;
  }

  void UpdateSequence(const Context& ctx, const dto::SoalSequenceReq& req) override {
    // Only the sequence, in one statement: an edit committed meanwhile keeps its texts, and a
    // question deleted meanwhile is not found.
    const bool updated =
        Logged(ctx, "[ID:1723216645]", [&] { return soals_->UpdateSequence(ctx, req.SoalId, req.Sequence); });
    if (!updated) throw domain::ErrDataNotFound;
  }

  void UpdateCompetenceItem(const Context& ctx, const dto::SoalCompetenceItemReq& req) override {
    const std::string itemId = trim(req.CompetenceItemId);
    const auto ids = normalizeIds(req.Id);
    if (ids.empty() || itemId.empty()) throw domain::ErrValidation;
    auto item = Logged(ctx, "[ID:1757d15d]", [&] { return competences_->FindItemById(ctx, itemId); });
    if (item.Id.empty()) throw domain::ErrDataNotFound;
    // One transaction: when one of the questions is gone (or was deleted meanwhile) nothing changes.
    domain::Tx tx = Logged(ctx, "[ID:153697dd]", [&] { return db_->Begin(ctx); });
    const auto changed =
        Logged(ctx, "[ID:5332cbec]", [&] { return soals_->UpdateCompetenceItemTx(ctx, tx, ids, itemId); });
    if (changed < static_cast<std::int64_t>(ids.size())) throw domain::ErrDataNotFound;
    Logged(ctx, "[ID:5332cbec]", [&] { tx.Commit(); });
  }

 private:
  // The editor's texts as they are stored, judged in the parse workers; a text that cannot be
  // stored as sent, less its active content or rebuilt refuses the whole save. The context
  // returned lets the repositories store the judged texts as they are.
  template <class Built>
  static Context judge(const Context& ctx, Built& built) {
    std::vector<Soal> one;
    if (!built.soal.Id.empty()) one.push_back(std::move(built.soal));
    auto judged = Logged(ctx, "[ID:1766001101]", [&] { return reader::html::JudgeQuestions(ctx, one, built.jawabans); });
    if (!one.empty()) built.soal = std::move(one.front());
    if (const auto* refusal = judged.FirstRefusal()) {
      hai::Error(ctx, "[ID:1766001102]", refusal->what());
      throw *refusal;
    }
    return judged.ctx;
  }

  // A new row id; a type-16 point also carries its row id inside its text, which follows.
  static void renew_id(JawabanSoal& row, int tipe) {
    row.Id = util::NewUUID();
    if (tipe != domain::tipe_soal::ImageLabeling || !row.TextJawaban.valid) return;
    dto::TipeSoal16Pointer p;
    if (json::bind(row.TextJawaban.value, p)) {
      p.Id = row.Id;
      row.TextJawaban.value = json::to_json(p);
    }
  }

  dto::SoalData soal_data(const Soal& s, const std::unordered_map<std::string, std::vector<JawabanSoal>>& rowsBySoal,
                          const std::unordered_map<std::string, domain::CompetenceItem>& items) const {
    auto rows = rowsBySoal.find(s.Id);
    dto::SoalData d = collection::soal_view::Make(s, rows == rowsBySoal.end() ? nullptr : &rows->second, baseUrl_);
    d.Sequence = s.Sequence;
    d.PaperAnswer = s.PaperAnswer;
    d.CreatedAt = created_text(s.CreatedAt);
    if (auto audio = d.Supports.find(std::string(domain::kSupportListeningAudio)); audio != d.Supports.end() && storage_)
      audio->second = storage_->GetAssetURL(audio->second);
    if (auto it = items.find(d.CompetenceItemId); !d.CompetenceItemId.empty() && it != items.end()) {
      const auto& item = it->second;
      auto& c = d.CompetenceItem;
      c.Id = item.Id;
      c.Code = item.Code;
      c.Point = item.Point;
      c.WrongPoint = item.WrongPoint;
      c.Name = item.Name;
      c.Description = item.Description.valid ? item.Description.value : std::string();
      c.CompetenceId = item.CompetenceId;
      c.TipeSoal = item.TipeSoal;
      c.TotalSoal = item.TotalSoal;
    }
    return d;
  }

  // Whether participants answered the question; a failed check counts as no.
  static bool answered(const std::shared_ptr<domain::JawabanPesertaRepository>& answers, const Context& ctx,
                       const Soal& s) {
    if (!answers) return false;
    try {
      return answers->ExistsByBanksoalIdSoalId(ctx, s.BanksoalId, s.Id);
    } catch (const std::exception&) {
      return false;
    }
  }

  // The tasks hold copies of the records and the repositories they need, never request state.
  void start_update_task(Soal previous, std::vector<JawabanSoal> previousRows) {
    auto answers = answers_;
    auto trash = trash_;
    if (!trash) return;
    runner_([answers, trash, previous = std::move(previous), rows = std::move(previousRows)] {
      const Context bg = Context::background();
      try {
        if (!answered(answers, bg, previous)) return;
        const std::string cor = util::NewULID();
        try {
          trash->Store(bg, domain::kTrashUpdateQuestion, cor, previous);
        } catch (const std::exception& e) {
          hai::Warn(bg, std::string("[ID:1733583274]") + e.what());
        }
        try {
          trash->Store(bg, domain::kTrashUpdateQuestion, cor, rows);
        } catch (const std::exception& e) {
          hai::Warn(bg, std::string("[ID:1733583943]") + e.what());
        }
      } catch (...) {
      }
    });
  }

  void start_delete_task(std::vector<Soal> deleted, std::vector<JawabanSoal> rows) {
    auto answers = answers_;
    auto trash = trash_;
    if (!trash || deleted.empty()) return;
    runner_([answers, trash, deleted = std::move(deleted), rows = std::move(rows)] {
      const Context bg = Context::background();
      try {
        const std::string cor = util::NewULID();
        auto bySoal = collection::Collection(rows).GroupKeyString(collection::jawaban_soal::GetSoalId);
        for (const auto& s : deleted) {
          if (!answered(answers, bg, s)) continue;
          try {
            trash->Store(bg, domain::kTrashDeleteQuestion, cor, s);
          } catch (const std::exception& e) {
            hai::Warn(bg, std::string("[ID:1733582775]") + e.what());
          }
          auto it = bySoal.find(s.Id);
          if (it == bySoal.end() || it->second.empty()) continue;
          try {
            trash->Store(bg, domain::kTrashDeleteQuestion, cor, it->second);
          } catch (const std::exception& e) {
            hai::Warn(bg, std::string("[ID:1733583763]") + e.what());
          }
        }
      } catch (...) {
      }
    });
  }

  std::shared_ptr<domain::SoalRepository> soals_;
  std::shared_ptr<domain::JawabanSoalRepository> jawabans_;
  std::shared_ptr<domain::BanksoalRepository> banks_;
  std::shared_ptr<domain::CompetenceRepository> competences_;
  std::shared_ptr<domain::JawabanPesertaRepository> answers_;
  std::shared_ptr<domain::TrashRepository> trash_;
  std::shared_ptr<domain::DbRepository> db_;
  std::shared_ptr<domain::StorageHelper> storage_;
  std::string baseUrl_;
  TaskRunner runner_;
};

}  // namespace

std::shared_ptr<domain::SoalService> NewSoalService(const container::Repository& repo, const container::Helper& helper,
                                                    const config::Config& cfg, TaskRunner runner) {
  return std::make_shared<soalService>(repo, helper, cfg, std::move(runner));
}

}  // namespace cbt::service
