/*
 * Serves exam results to the staff side: pages of results, one result with its answers, a
 * spreadsheet of a schedule's results, and a fresh scoring of a whole schedule. The reading
 * methods gather ids from the results, fetch the related records in bulk or one by one, and join
 * them in memory. Fresh scoring reopens each attempt and closes it again through the evaluation
 * helper, one transaction for each result, so one failure does not undo the others.
 */
#include "service/hasil_ujian_service.hpp"

#include <unordered_map>

#include "collection/collection.hpp"
#include "collection/hasil_ujian_excel.hpp"
#include "domain/banksoal.hpp"
#include "domain/check_answer.hpp"
#include "domain/competence.hpp"
#include "domain/db.hpp"
#include "domain/evaluate.hpp"
#include "domain/group.hpp"
#include "domain/jadwal.hpp"
#include "domain/jawaban_peserta.hpp"
#include "domain/jurusan.hpp"
#include "domain/peserta.hpp"
#include "domain/siswa_ujian.hpp"
#include "domain/soal_repository.hpp"
#include "domain/storage.hpp"
#include "util/hai/hai.hpp"
#include "util/time.hpp"

namespace cbt::service {
namespace {

using collection::Collection;
using domain::HasilUjian;

// Gives the part that comes from the result alone; participant, major and question bank are added
// by the callers.
dto::HasilUjianData item_of(const HasilUjian& h) {
  dto::HasilUjianData d;
  d.Id = h.Id;
  d.Scores = h;
  return d;
}

// Either pointer may be null, and its fields then keep their defaults, so a result stays listed
// when its participant or major was not found.
void fill_people(dto::HasilUjianData& d, const domain::Peserta* p, const domain::Jurusan* j) {
  if (p) {
    d.Peserta.Id = p->Id;
    d.Peserta.Name = p->Nama;
    d.Peserta.NoUjian = p->NoUjian;
  }
  if (j) d.Jurusan = {j->Id, j->Kode, j->Nama};
}

// The instant an attempt was closed, for closing it again: the old result's creation time when it
// is the stored end time (it keeps the fraction of a second), else the stored end time itself,
// else now (an attempt that was never closed).
Time closing_time(const HasilUjian& old, const domain::SiswaUjian& su) {
  if (su.SelesaiUjian.valid) {
    // A result created at 10:15:30.25 matches a stored end of 10:15:30, and the more exact instant
    // is returned. Were the stored end 10:20:00, the creation time would not match and the stored
    // end would be used.
    if (old.CreatedAt.valid && timeutil::local_datetime(old.CreatedAt.value.us) == su.SelesaiUjian.value)
      return old.CreatedAt.value;
    if (auto us = timeutil::parse_local_datetime(su.SelesaiUjian.value)) return Time{*us};
  }
  // Also reached when the stored end time cannot be parsed.
  return Time{timeutil::now_us()};
}

class hasilUjianService final : public domain::HasilUjianService {
 public:
  hasilUjianService(const container::Repository& repo, const container::Helper& helper, const config::Config& cfg)
      : repoIc_(repo), helperIc_(helper), storagePath_(cfg.Storage.Path) {}

  // Collects what the chosen layout needs into one input record, writes the workbook and returns
  // its asset URL. The related records are read only for the ids found in the results, so a
  // schedule without results still yields a workbook.
  std::string Excel(const Context& ctx, const dto::QueryHasilUjian& q) override {
    // Checked first: an unknown layout reads nothing and writes nothing.
    const std::string& type = q.ExcelType;
    if (type != "1" && type != "2" && type != "3") throw domain::ErrExcelTypeInvalid;

    collection::hasil_ujian::ExcelInput in;
    in.StoragePath = storagePath_;
    hai::Logged(ctx, "[ID:1711265995]", [&] { repoIc_.JadwalRepository->FindById(ctx, q.JadwalId, in.Jadwal); });
    if (in.Jadwal.Id.empty()) throw domain::ErrDataNotFound;
    // Majors and groups are loaded only when the query names them.
    if (!q.JurusanIds.empty())
      in.Jurusans = hai::Logged(ctx, "[ID:1712462699]",
                                [&] { return repoIc_.JurusanRepository->FindByIds(ctx, q.JurusanIds); });
    if (!q.GroupIds.empty())
      in.Groups =
          hai::Logged(ctx, "[ID:1712462764]", [&] { return repoIc_.GroupRepository->FindByIds(ctx, q.GroupIds); });
    in.Results = hai::Logged(ctx, "[ID:201221-2-597023]", [&] { return repoIc_.HasilUjianRepository->Find(ctx, q); });

    // One participant or bank can stand behind many results; distinct ids keep the queries below
    // small.
    const auto pids = Collection(in.Results).GetUniqueString([](const HasilUjian& h) { return h.PesertaId; });
    const auto bids = Collection(in.Results).GetUniqueString([](const HasilUjian& h) { return h.BanksoalId; });
    if (!pids.empty()) {
      in.Pesertas = hai::Logged(ctx, "[ID:201221-3-597023]",
                                [&] { return repoIc_.PesertaRepository->FindByIds(ctx, pids); });
      // Limited to this schedule, since the same participants may have answers from other exams.
      in.Answers = hai::Logged(ctx, "[ID:201221-4-597023]", [&] {
        return repoIc_.JawabanPesertaRepository->FindByJadwalIdAndPesertaIds(ctx, q.JadwalId, pids);
      });
    }
    if (!bids.empty()) {
      in.Banks =
          hai::Logged(ctx, "[ID:201221-5-597023]", [&] { return repoIc_.BanksoalRepository->FindByIds(ctx, bids); });
      in.Soals = hai::Logged(ctx, "[ID:201221-6-597023]",
                             [&] { return repoIc_.SoalRepository->FindByBanksoalIds(ctx, bids); });
      // Answer keys feed only the option labels of layout "2".
      if (type == "2" && !in.Soals.empty()) {
        const auto sids = Collection(in.Soals).GetUniqueString([](const domain::Soal& s) { return s.Id; });
        in.Keys = hai::Logged(ctx, "[ID:201320-1-030023]",
                              [&] { return repoIc_.JawabanSoalRepository->FindBySoalIds(ctx, sids); });
      }
    }
    // Competence items feed only the item columns of layout "3".
    if (type == "3") {
      std::vector<std::string> cids;
      // Banks without a competence are passed over; when none has one, the item query is not made.
      for (const auto& b : in.Banks)
        if (b.CompetenceId.valid && !b.CompetenceId.value.empty()) cids.push_back(b.CompetenceId.value);
      if (!cids.empty())
        in.Items = hai::Logged(ctx, "[ID:201221-7-597023]",
                               [&] { return repoIc_.CompetenceRepository->FindItemByCompetence(ctx, cids); });
    }

    // The record is moved into the workbook, so nothing below may read it.
    const auto book = collection::hasil_ujian::NewExcel(std::move(in));
    const std::string path = hai::Logged(ctx, "[ID:201221-7-597023]", [&] {
      // The check at the top leaves three possible types, so the last branch stands for "3".
      return type == "1" ? book.GenerateExcel() : type == "2" ? book.GenerateExcelVelvet() : book.GenerateExcelMatcha();
    });
    return helperIc_.StorageHelper->GetAssetURL(path);
  }

  dto::Pagination<dto::HasilUjianData> Index(const Context& ctx, const dto::QueryHasilUjian& q) override {
    auto page = hai::Logged(ctx, "[ID:201221-7-587023]", [&] { return repoIc_.HasilUjianRepository->Paginate(ctx, q); });
    auto items = hai::Logged(ctx, "[ID:201221-8-587023]", [&] { return generateCollection(ctx, page.Data); });
    // The items replace the page's rows while its paging numbers are kept; generateCollection
    // returns one item for each row, in the same order.
    return dto::Pagination<dto::HasilUjianData>::like(page, std::move(items));
  }

  // Scores each result of the schedule again and carries on after a failure. With 40 results and 2
  // failures, 38 are renewed, and the call then throws a message saying 2 of 40 failed.
  void Regenerate(const Context& ctx, const std::string& jadwalId) override {
    const auto results = hai::Logged(ctx, "[ID:1714639254]",
                                     [&] { return repoIc_.HasilUjianRepository->FindByJadwalId(ctx, jadwalId); });
    std::size_t failed = 0;
    for (const auto& h : results) {
      try {
        regenerateOne(ctx, h);
      } catch (const std::exception&) {
        ++failed;  // logged by the failing step; the old result is kept
      }
    }
    if (failed > 0)
      throw domain::Failure("regenerasi hasil ujian gagal untuk " + std::to_string(failed) + " dari " +
                            std::to_string(results.size()) + " hasil ujian");
  }

  // Shows one result with its answers. The records are fetched in sequence because each id comes
  // from an earlier one: the result names the participant and the bank, and the participant names
  // the major.
  dto::HasilUjianPreviewData Show(const Context& ctx, const std::string& id) override {
    HasilUjian h;
    hai::Logged(ctx, "[ID:201113-1-521123]", [&] { repoIc_.HasilUjianRepository->FindById(ctx, id, h); });
    const auto paper = hai::Logged(ctx, "[ID:201113-1-541123]", [&] {
      return repoIc_.JawabanPesertaRepository->FindByPesertaIdAndJadwalIdAndBanksoalId(ctx, h.PesertaId, h.JadwalId,
                                                                                      h.BanksoalId);
    });
    const auto p =
        hai::Logged(ctx, "[ID:201114-1-031123]", [&] { return repoIc_.PesertaRepository->FindById(ctx, h.PesertaId); });
    const auto j =
        hai::Logged(ctx, "[ID:201114-1-031123]", [&] { return repoIc_.JurusanRepository->FindById(ctx, p.JurusanId); });
    const auto b = hai::Logged(ctx, "[ID:201114-1-161123]",
                               [&] { return repoIc_.BanksoalRepository->FindById(ctx, h.BanksoalId); });

    dto::HasilUjianPreviewData out;
    out.Resume = item_of(h);
    fill_people(out.Resume, &p, &j);
    // The bank is filled in only here; the page listing leaves it at its defaults.
    out.Resume.Banksoal.Id = b.Id;
    out.Resume.Banksoal.KodeBanksoal = b.KodeBanksoal;
    out.Answers.reserve(paper.size());
    // An answer without a stored text is sent as an empty string, so the reader does not have to
    // handle a null there.
    for (const auto& a : paper)
      out.Answers.push_back({a.Id, a.BanksoalId, a.SoalId, a.PesertaId, a.JadwalId, a.Jawab.valid ? a.Jawab.value : "",
                             a.Answered, a.Checked, a.Point, a.RaguRagu, a.Iscorrect});
    return out;
  }

 private:
  // Joins a list of results with participants and majors using at most two queries, whatever the
  // length of the list.
  std::vector<dto::HasilUjianData> generateCollection(const Context& ctx, const std::vector<HasilUjian>& list) {
    std::unordered_map<std::string, domain::Peserta> people;
    std::unordered_map<std::string, domain::Jurusan> majors;
    const auto pids = Collection(list).GetUniqueString([](const HasilUjian& h) { return h.PesertaId; });
    if (!pids.empty()) {
      auto found = hai::Logged(ctx, "[ID:201221-9-587023]",
                               [&] { return repoIc_.PesertaRepository->FindByIds(ctx, pids); });
      // Must come before the next statement, which moves the records out of found.
      const auto jids = Collection(found).GetUniqueString([](const domain::Peserta& p) { return p.JurusanId; });
      people = Collection(std::move(found)).WithKeyString([](const domain::Peserta& p) { return p.Id; });
      if (!jids.empty())
        majors = Collection(hai::Logged(ctx, "[ID:201221-1-597023]", [&] {
                   return repoIc_.JurusanRepository->FindByIds(ctx, jids);
                 })).WithKeyString([](const domain::Jurusan& j) { return j.Id; });
    }
    std::vector<dto::HasilUjianData> out;
    out.reserve(list.size());
    for (const auto& h : list) {
      auto d = item_of(h);
      auto p = people.find(h.PesertaId);
      // The pointers lead into the two maps, which no longer change once this loop runs.
      const domain::Peserta* peserta = p == people.end() ? nullptr : &p->second;
      const domain::Jurusan* jurusan = nullptr;
      // The major is reached through the participant, so without the participant it stays empty
      // too.
      if (peserta)
        if (auto j = majors.find(peserta->JurusanId); j != majors.end()) jurusan = &j->second;
      fill_people(d, peserta, jurusan);
      out.push_back(std::move(d));
    }
    return out;
  }

  // One result in one transaction: on any failure it rolls back and the old result, its
  // correction log, its paper's points and the attempt stay as they were.
  void regenerateOne(const Context& ctx, const HasilUjian& h) {
    // Runs a step at once and adds the result's id to its log tag, so that a failure can be traced
    // to one result.
    auto step = [&](std::string_view tag, auto&& fn) { return hai::Logged(ctx, std::string(tag) + h.Id, fn); };
    domain::Tx tx = step("[ID:1714639314]", [&] { return repoIc_.DbRepository->Begin(ctx); });
    domain::SiswaUjian su;
    // Read first and locked for update, so that other writers of this attempt wait until the
    // transaction ends. Nothing has been changed yet at this point, which lets the next line
    // simply return.
    step("[ID:1714639553]", [&] { repoIc_.SiswaUjianRepository->FindByIdForUpdateTx(ctx, tx, h.UjianId, su); });
    if (su.Id.empty()) return;  // the attempt is gone: nothing to score again, the result stays
    // The old result, its correction log and the paper's points are cleared before the attempt is
    // closed again, so the new scoring does not build on them. The old values needed later are
    // still in h.
    step("[ID:1714639314]", [&] { repoIc_.HasilUjianRepository->DeleteByUjianIdTx(ctx, tx, h.UjianId); });
    step("[ID:1714640402]",
         [&] { repoIc_.CheckAnswerRepository->DeleteByJadwalAndPesertaTx(ctx, tx, h.JadwalId, h.PesertaId); });
    step("[ID:1732408849] ", [&] {
      repoIc_.JawabanPesertaRepository->ResetCheckedTx(ctx, tx, h.JadwalId, h.BanksoalId, h.PesertaId);
    });
    // Taken from the old result and the stored end time, so that an exam finished last week keeps
    // that time and is not dated to the moment of the new scoring.
    const Time closedAt = closing_time(h, su);
    // The attempt goes back to the started state, and is written so, before FinishExamTx is asked
    // to close it in the same transaction.
    su.StatusUjian = domain::kUjianStarted;
    step("[ID:1714639631]", [&] { repoIc_.SiswaUjianRepository->UpdateTx(ctx, tx, su); });
    step("[ID:1714639746]", [&] {
      // A false return is turned into an exception, which skips the commit and makes Regenerate
      // count this result as failed.
      if (!helperIc_.EvaluationHelper->FinishExamTx(ctx, tx, su.Id, closedAt))
        throw domain::Failure("hasil ujian tidak dapat dibuat ulang");
      // The only commit. It sits inside the step so that its own failure is logged with the
      // result's id as well.
      tx.Commit();
    });
  }

  container::Repository repoIc_;
  container::Helper helperIc_;
  std::string storagePath_;
};

}  // namespace

std::shared_ptr<domain::HasilUjianService> NewHasilUjianService(const container::Repository& repo,
                                                                const container::Helper& helper,
                                                                const config::Config& cfg) {
  return std::make_shared<hasilUjianService>(repo, helper, cfg);
}

}  // namespace cbt::service
