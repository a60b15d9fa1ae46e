/*
 * Assigns participants to the numbered sessions of a schedule. A list of exam numbers and a
 * workbook both become prepared rows that go through one shared insert, which adds to what is
 * there and reports the numbers it had to pass over. The default copy works differently: it
 * selects participants by the schedule's own settings, takes each one's own session and replaces
 * all rows of the schedule. These three start by fetching the schedule through OwnedJadwal, before
 * any other work, whereas deletion decides the caller's right for each row's schedule.
 */
#include "service/sesi_schedule_service.hpp"

#include <unordered_map>
#include <unordered_set>

#include "domain/banksoal.hpp"
#include "domain/errors.hpp"
#include "domain/group.hpp"
#include "domain/jadwal.hpp"
#include "domain/jadwal_peserta.hpp"
#include "domain/matpel.hpp"
#include "domain/peserta.hpp"
#include "service/competence_import.hpp"
#include "service/import_rows.hpp"
#include "service/jadwal_access.hpp"
#include "service/skipped_numbers.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/json.hpp"
#include "reader/xlsx/import_sheet.hpp"

namespace cbt::service {
namespace {

using domain::SesiSchedule;
using hai::Logged;

// The workbook import turns a cell that is no number into 0, so the lower bound has to stay above
// 0 for such lines to be refused. The log text there spells out 1-4 by itself and must change
// along with these bounds.
constexpr std::int64_t kFirstSesi = 1;
constexpr std::int64_t kLastSesi = 4;

// Each row gets a fresh id and the current time; its last time field starts as null.
SesiSchedule new_row(const std::string& jadwalId, std::int64_t sesi, const std::string& studentId) {
  return {util::NewUUID(), jadwalId, sesi, studentId, NowTime(), NullTime::none()};
}

// Reads a JSON array of strings: ["a","b"] gives two entries. Text that doesn't parse, a JSON null
// or a value of another shape gives an empty list instead of an error, so callers simply loop over
// nothing.
std::vector<std::string> decode_list(std::string_view text) {
  std::vector<std::string> out;
  auto v = json::parse(text);
  if (!v || v->is_null() || !json::read(*v, out)) return {};
  return out;
}

class sesiScheduleService final : public domain::SesiScheduleService {
 public:
  explicit sesiScheduleService(const container::Repository& repo) : repo_(repo) {}

  dto::Pagination<dto::SesiScheduleData> Index(const Context& ctx, const dto::QuerySesiSchedule& q) override {
    auto page = Logged(ctx, "[ID:201020-1-373123]", [&] { return repo_.SesiScheduleRepository->Paginate(ctx, q); });
    std::vector<std::string> ids;
    for (const auto& r : page.Data) ids.push_back(r.StudentId);
    std::unordered_map<std::string, domain::Peserta> people;
    if (!ids.empty())
      for (auto& p : Logged(ctx, "[ID:201020-1-413123]", [&] { return repo_.PesertaRepository->FindByIds(ctx, ids); }))
        people.emplace(p.Id, std::move(p));

    auto out = dto::Pagination<dto::SesiScheduleData>::like(page, {});
    out.Data.reserve(page.Data.size());
    for (const auto& r : page.Data) {
      dto::SesiScheduleData d{r.Id, r.Sesi, r.JadwalId, {}};
      // A row whose participant is not found stays in the page with an empty Peserta, so the page
      // keeps its number of rows.
      if (auto it = people.find(r.StudentId); it != people.end())
        d.Peserta = {it->second.Id, it->second.Nama, it->second.NoUjian, "", 0};
      out.Data.push_back(std::move(d));
    }
    return out;
  }

  Skipped Store(const Context& ctx, const dto::SesiScheduleReq& req) override {
    // The session is stored as sent; only the workbook import checks its range.
    const auto j = OwnedJadwal(ctx, *repo_.JadwalRepository, req.JadwalId, "[ID:201117-0-070123]");
    SkippedNumbers skipped;
    std::vector<Prepared> prepared;
    for (const auto& no : DistinctNumbers(req.NoUjian, skipped)) {
      const auto p = Logged(ctx, "[ID:201117-1-070123]", [&] { return repo_.PesertaRepository->FindByNoUjian(ctx, no); });
      // An unknown number is logged and reported, and the remaining numbers still go on to the
      // insert.
      if (p.Id.empty()) {
        hai::Warn(ctx, "[ID:1732966759] failed insert to schedule, no-ujian not found: [" + no + "]");
        skipped.add(no, kSkipNotFound);
        continue;
      }
      prepared.push_back({no, new_row(j.Id, req.Sesi, p.Id)});
    }
    insert_new(ctx, j.Id, prepared, skipped, "[ID:201116-1-550123]", "[ID:201116-1-520123]", "[ID:1732966797]");
    return skipped.take();
  }

  // Ids are handled one after another, each with its own lookup and delete. Ids without a row are
  // passed over silently.
  void Delete(const Context& ctx, const std::vector<std::string>& ids) override {
    std::unordered_map<std::string, bool> may;  // schedule -> the caller may act on it
    for (const auto& id : ids) {
      const auto row = Logged(ctx, "[ID:201118-1-210123]", [&] { return repo_.SesiScheduleRepository->FindById(ctx, id); });
      if (row.Id.empty()) continue;
      auto it = may.find(row.JadwalId);
      // The verdict is kept per schedule: thirty rows of one schedule cost one schedule read and
      // one access check.
      if (it == may.end()) {
        domain::Jadwal j;
        Logged(ctx, "[ID:201118-1-210123]", [&] { repo_.JadwalRepository->FindById(ctx, row.JadwalId, j); });
        // A schedule that could not be found leaves j.Id empty and counts as not allowed, so its
        // rows stay.
        it = may.emplace(row.JadwalId, !j.Id.empty() && MayActOnJadwal(util::GetUserValueInterface(ctx), j)).first;
      }
      if (!it->second) continue;  // another author's row is passed over like one that does not exist
      Logged(ctx, "[ID:201118-1-230123]", [&] { repo_.SesiScheduleRepository->DeleteById(ctx, id); });
    }
  }

  Skipped StoreFromExcel(const Context& ctx, const std::string& jadwalId, const std::string& path) override {
    const auto j = OwnedJadwal(ctx, *repo_.JadwalRepository, jadwalId, "[ID:201121-1-230123]");
    const auto sheet = reader::xlsx::read_import_sheet(ctx, path, "[ID:201121-1-240123]", "[ID:201121-2-240123]");
    // The row policy of the other workbooks: a short row between data rows refuses the workbook,
    // empty rows after the last data row are not rows.
    const auto taken = TakeImportRows(sheet, 2, {0, 1});
    if (taken.unfit) throw domain::ErrInvalidTemplate;

    // Session of each exam number (a later valid line replaces an earlier one), numbers in sheet order.
    SkippedNumbers skipped;
    std::vector<std::string> numbers;
    std::unordered_map<std::string, std::int64_t> sesiOf;
    for (const auto* row : taken.rows) {
      const auto& cells = *row;
      // A cell that is not a whole number becomes 0 and fails the range check below, so "abc" and
      // "5" are both reported as a bad session.
      const auto sesi = ParseWholeNumber(cells[0]).value_or(0);
      if (sesi < kFirstSesi || sesi > kLastSesi) {
        hai::Warn(ctx, "[ID:1732967049] sesi-schedule must in range 1-4: (" + cells[1] + ":" + std::to_string(sesi) + ")");
        skipped.add(cells[1], kSkipBadSesi);
        continue;
      }
      // A bad line was passed over before this point, so it can't disturb an earlier good one.
      // Sessions 1, 9 and 3 for one number end as 3, with the 9 reported as a bad session and the
      // 3 as a repeat.
      if (sesiOf.emplace(cells[1], sesi).second) {
        numbers.push_back(cells[1]);
      } else {
        sesiOf[cells[1]] = sesi;
        skipped.add(cells[1], kSkipRepeated);
      }
    }
    if (numbers.empty()) return skipped.take();

    std::unordered_map<std::string, std::string> idOf;
    for (const auto& p :
         Logged(ctx, "[ID:201121-1-260123]", [&] { return repo_.PesertaRepository->FindByNoUjians(ctx, numbers); }))
      idOf.emplace(p.NoUjian, p.Id);
    std::vector<Prepared> prepared;
    for (const auto& no : numbers) {
      auto it = idOf.find(no);
      if (it == idOf.end()) {
        hai::Warn(ctx, "[ID:1732966977] failed insert to schedule, no-ujian invalid: [" + no + "]");
        skipped.add(no, kSkipNotFound);
        continue;
      }
      // sesiOf has an entry for each number here, since numbers gains one only when its session is
      // first recorded.
      prepared.push_back({no, new_row(j.Id, sesiOf[no], it->second)});
    }
    insert_new(ctx, j.Id, prepared, skipped, "[ID:201121-1-320123]", "[ID:201121-1-280123]", "[ID:1732966927]");
    return skipped.take();
  }

  // Builds one participant query in two parts, who the schedule is for and what its subjects
  // demand, then gives each person found the session on his own record.
  void CopyDefault(const Context& ctx, const std::string& jadwalId) override {
    const auto j = OwnedJadwal(ctx, *repo_.JadwalRepository, jadwalId, "[ID:1714185041]");

    // Subjects of the schedule's banks.
    const auto bankIds = domain::JadwalBanksoalIds(j);
    std::vector<std::string> subjectIds;
    if (!bankIds.empty())
      for (const auto& b :
           Logged(ctx, "[ID:1714185092]", [&] { return repo_.BanksoalRepository->FindByIds(ctx, bankIds); }))
        if (b.MatpelId.valid && !b.MatpelId.value.empty()) subjectIds.push_back(b.MatpelId.value);

    const auto groups = Logged(ctx, "[ID:1714185247]", [&] { return repo_.GroupRepository->Find(ctx); });

    // The Participant kind fills either q.Id or q.GroupId; any other kind leaves both empty.
    dto::QueryPeserta q;
    if (j.Participant == domain::kParticipantSpecial) {
      for (const auto& r : Logged(ctx, "[ID:201121-085223]", [&] {
             return repo_.JadwalPesertaRepository->FindByJadwalIds(ctx, {j.Id});
           }))
        q.Id.push_back(r.PesertaID);
    } else if (j.Participant == domain::kParticipantGroups && j.GroupIds.valid && !j.GroupIds.value.empty()) {
      std::unordered_map<std::string, const domain::Group*> byId;
      // Both maps point into groups, which must therefore stay alive and unchanged until the ids
      // are resolved.
      std::unordered_map<std::string, std::vector<const domain::Group*>> byParent;  // created_at order kept
      for (const auto& g : groups) {
        byId[g.Id] = &g;
        if (!g.top_level()) byParent[g.ParentId.value].push_back(&g);
      }
      // A sub-group counts itself; a top-level group its direct sub-groups, not itself.
      for (const auto& id : decode_list(j.GroupIds.value)) {
        auto it = byId.find(id);
        if (it == byId.end()) continue;
        // With G1 at the top holding G1a and G1b, and G2a under G2, the list ["G1","G2a"] selects
        // G1a, G1b and G2a. A top-level group without sub-groups adds nothing.
        if (!it->second->top_level()) {
          q.GroupId.push_back(id);
          continue;
        }
        if (auto kids = byParent.find(id); kids != byParent.end())
          for (const auto* k : kids->second) q.GroupId.push_back(k->Id);
      }
    }

    if (!subjectIds.empty())
      for (const auto& m :
           Logged(ctx, "[ID:1714185293]", [&] { return repo_.MatpelRepository->FindByIds(ctx, subjectIds); })) {
        // The demands of all subjects are pooled into the one query rather than matched subject by
        // subject.
        if (m.AgamaId.valid && !m.AgamaId.value.empty()) q.AgamaId.push_back(m.AgamaId.value);
        if (m.JurusanId.valid && !m.JurusanId.value.empty())
          for (auto& major : decode_list(m.JurusanId.value)) q.JurusanId.push_back(std::move(major));
      }

    const auto people = Logged(ctx, "[ID:1714185310]", [&] { return repo_.PesertaRepository->Find(ctx, q); });
    if (people.empty()) return;  // nobody selected: the existing rows stay

    std::vector<SesiSchedule> rows;
    rows.reserve(people.size());
    for (const auto& p : people) rows.push_back(new_row(j.Id, p.Sesi, p.Id));

    // The schedule's rows are replaced whole or not at all, one replacement at a time. Database
    // work alone: the retrying runner.
    Logged(ctx, "[ID:201121-2-520123]", [&] {
      // This body may run more than once, so it must change nothing outside the database. The rows
      // are built beforehand and just read here, which makes a repeated run write the same ids.
      repo_.DbRepository->Transact(ctx, [&](domain::Tx& tx) {
        Logged(ctx, "[ID:201121-1-500123]", [&] { repo_.SesiScheduleRepository->LockJadwalTx(ctx, tx, j.Id); });
        // Deleting goes before saving because it takes every row of the schedule, which would
        // include the new ones.
        Logged(ctx, "[ID:201121-1-520123]", [&] { repo_.SesiScheduleRepository->DeleteByJadwalTx(ctx, tx, j.Id); });
        Logged(ctx, "[ID:201121-2-520123]", [&] { repo_.SesiScheduleRepository->SaveAllTx(ctx, tx, rows); });
      });
    });
  }

 private:
  // A row made for an exam number of the request.
  struct Prepared {
    // Kept beside the row because the insert answers in student ids while the caller's report
    // needs exam numbers.
    std::string noUjian;
    SesiSchedule row;
  };

  // Inserts the prepared rows in one statement; a participant who holds a row for the schedule
  // already (also one that another request added since this one began) is left as he is and his
  // number reported as already assigned, with the session he holds in the log.
  void insert_new(const Context& ctx, const std::string& jadwalId, const std::vector<Prepared>& prepared,
                  SkippedNumbers& skipped, const char* saveTag, const char* heldTag, const char* warnId) {
    if (prepared.empty()) return;
    std::vector<SesiSchedule> rows;
    rows.reserve(prepared.size());
    for (const auto& p : prepared) rows.push_back(p.row);
    const auto stored = Logged(ctx, saveTag, [&] { return repo_.SesiScheduleRepository->Save(ctx, rows); });
    // Save answers with the student ids it stored, so equal sizes mean nobody was refused. With 30
    // rows and 28 ids back, the other two are worked out below.
    if (stored.size() == rows.size()) return;
    const std::unordered_set<std::string> in(stored.begin(), stored.end());
    std::vector<std::string> refused;
    for (const auto& r : rows)
      if (!in.count(r.StudentId)) refused.push_back(r.StudentId);
    std::unordered_map<std::string, std::int64_t> held;
    // Reading after the insert lets this see rows that a concurrent request added first. The
    // result serves the log alone.
    for (const auto& r : Logged(ctx, heldTag, [&] {
           return repo_.SesiScheduleRepository->FindByStudentsAndJadwals(ctx, refused, {jadwalId});
         }))
      held.emplace(r.StudentId, r.Sesi);
    // Walks the prepared rows rather than the refused ids, to have the exam numbers at hand and
    // report them in the order they were given.
    for (const auto& p : prepared) {
      if (in.count(p.row.StudentId)) continue;
      // No row may be found any more, for instance when it was deleted since the insert. The log
      // then shows "?" and the number is still reported as assigned.
      const auto it = held.find(p.row.StudentId);
      hai::Warn(ctx, std::string(warnId) + " skip insert sesi-schedule, " + p.noUjian + " already in [" +
                         (it == held.end() ? std::string("?") : std::to_string(it->second)) + "]");
      skipped.add(p.noUjian, kSkipAssigned);
    }
  }

  container::Repository repo_;
};

}  // namespace

// The class is local to this file, so other code gets its instances here and sees them through the
// interface.
std::shared_ptr<domain::SesiScheduleService> NewSesiScheduleService(const container::Repository& repo) {
  return std::make_shared<sesiScheduleService>(repo);
}

}  // namespace cbt::service
