/*
 * Builds the ledger of participants' exam results, either as an Excel file whose URL is answered
 * or as one page of data. Both ways widen the group filter, override the status, load the
 * participants and pass them to convertResult. That step fetches the results and the records they
 * refer to in bulk, then joins them in memory. The service keeps only its copies of the repository
 * and helper records and the storage path, and no method changes them.
 */
#include "service/ledger_peserta_service.hpp"

#include <unordered_map>
#include <unordered_set>

#include "collection/collection.hpp"
#include "collection/ledger_excel.hpp"
#include "domain/banksoal.hpp"
#include "domain/event.hpp"
#include "domain/group.hpp"
#include "domain/hasil_ujian.hpp"
#include "domain/jadwal.hpp"
#include "domain/jurusan.hpp"
#include "domain/matpel.hpp"
#include "domain/peserta.hpp"
#include "domain/storage.hpp"
#include "util/hai/hai.hpp"

namespace cbt::service {
namespace {

using collection::Collection;

class ledgerPesertaService final : public domain::LedgerPesertaService {
 public:
  ledgerPesertaService(const container::Repository& repo, const container::Helper& helper, const config::Config& cfg)
      : repoIc_(repo), helperIc_(helper), storagePath_(cfg.Storage.Path) {}

  // The query is taken by value because the filter grows and the status is replaced below; the
  // caller's own query stays as it was.
  std::string Excel(const Context& ctx, const std::string& code, dto::QueryPeserta q) override {
    // Must come before the group lookup and the participant search, so that both see the added
    // sub-groups.
    hai::Logged(ctx, "[ID:1712458561]", [&] { groupFiltering(ctx, q); });
    collection::ledger::ExcelInput in;
    in.StoragePath = storagePath_;
    // Event, groups and majors are looked up only when the filter names them; otherwise that part
    // of the input keeps its default.
    if (!q.EventId.empty())
      in.Event = hai::Logged(ctx, "[ID:1712461040]", [&] { return repoIc_.EventRepository->FindById(ctx, q.EventId); });
    if (!q.GroupId.empty())
      in.Groups =
          hai::Logged(ctx, "[ID:1712461088]", [&] { return repoIc_.GroupRepository->FindByIds(ctx, q.GroupId); });
    if (!q.JurusanId.empty())
      in.Jurusans = hai::Logged(ctx, "[ID:1712461198]",
                                [&] { return repoIc_.JurusanRepository->FindByIds(ctx, q.JurusanId); });
    // Overrides whatever status the caller sent, as Index does too.
    q.Status = -1;
    const auto people =
        hai::Logged(ctx, "[ID:1712458561]", [&] { return repoIc_.PesertaRepository->Find(ctx, q); });
    convertResult(ctx, q.EventId, people, in.Data, in.Columns);
    // The input is moved into the book, so everything must be filled in before this line and not
    // read after it.
    const auto book = collection::ledger::NewExcel(std::move(in));
    // Only the exact code "kintamani" selects the other layout; any other code, an empty one
    // included, takes the general one.
    const std::string path = hai::Logged(
        ctx, "[ID:1712458709]", [&] { return code == "kintamani" ? book.GenerateKintamani() : book.Generate(); });
    return helperIc_.StorageHelper->GetAssetURL(path);
  }

  dto::Pagination<dto::LedgerPesertaData> Index(const Context& ctx, dto::QueryPeserta q) override {
    hai::Logged(ctx, "[ID:201100-1-032223]", [&] { groupFiltering(ctx, q); });
    q.Status = -1;
    // Numbered by what the page shows: a participant of two listed groups is one entry.
    const auto page = hai::Logged(ctx, "[ID:201222-1-397023]",
                                  [&] { return repoIc_.PesertaRepository->PaginateDistinct(ctx, q); });
    // convertResult also fills columns, which this answer has no place for; they are dropped.
    std::vector<dto::LedgerPesertaData> data;
    std::vector<dto::LedgerJadwalData> columns;
    convertResult(ctx, q.EventId, page.Data, data, columns);
    // convertResult gives one entry per participant in the same order, so the converted data still
    // fits the page it came from.
    return dto::Pagination<dto::LedgerPesertaData>::like(page, std::move(data));
  }

 private:
  // The direct sub-groups of the first listed group join the filter.
  void groupFiltering(const Context& ctx, dto::QueryPeserta& q) {
    // Also guards front() below, which needs at least one group.
    if (q.GroupId.empty()) return;
    const auto subs = hai::Logged(ctx, "[ID:201100-2-032223]",
                                  [&] { return repoIc_.GroupRepository->FindByParentId(ctx, q.GroupId.front()); });
    // With {A, B} listed and C, D below A, the filter becomes {A, B, C, D}; groups below B are not
    // added. An id that is already listed is appended again.
    for (const auto& g : subs) q.GroupId.push_back(g.Id);
  }

  // Follows the references one level at a time: participants to results, results to banks and
  // schedules, banks to subjects. Each step needs the ids gathered by the one before, and an empty
  // id list skips its query. `out` gets one entry per participant, `columns` one per distinct
  // schedule and bank pair.
  void convertResult(const Context& ctx, const std::string& eventId, const std::vector<domain::Peserta>& people,
                     std::vector<dto::LedgerPesertaData>& out, std::vector<dto::LedgerJadwalData>& columns) {
    std::unordered_map<std::string, std::vector<domain::HasilUjian>> byPeserta;
    std::vector<std::string> bankIds, jadwalIds;
    if (!people.empty()) {
      const auto pids = Collection(people).GetUniqueString([](const domain::Peserta& p) { return p.Id; });
      auto results = hai::Logged(ctx, "[ID:201222-1-437023]",
                                 [&] { return repoIc_.HasilUjianRepository->FindByPesertaIds(ctx, pids); });
      // Both id lists must be taken before the loop below moves the results into their groups.
      bankIds = Collection(results).GetUniqueString([](const domain::HasilUjian& h) { return h.BanksoalId; });
      jadwalIds = Collection(results).GetUniqueString([](const domain::HasilUjian& h) { return h.JadwalId; });
      for (auto& h : results) byPeserta[h.PesertaId].push_back(std::move(h));
    }
    std::unordered_map<std::string, domain::Banksoal> banks;
    std::vector<std::string> matpelIds;
    if (!bankIds.empty()) {
      banks = Collection(hai::Logged(ctx, "[ID:201222-1-517023]", [&] {
                return repoIc_.BanksoalRepository->FindByIds(ctx, bankIds);
              })).WithKeyString([](const domain::Banksoal& b) { return b.Id; });
      // Several banks can share a subject, so each subject id is asked for once; banks with a null
      // or empty subject id add nothing.
      std::unordered_set<std::string> seen;
      for (const auto& [id, b] : banks)
        if (b.MatpelId.valid && !b.MatpelId.value.empty() && seen.insert(b.MatpelId.value).second)
          matpelIds.push_back(b.MatpelId.value);
    }
    std::unordered_map<std::string, domain::Jadwal> jadwals;
    if (!jadwalIds.empty()) {
      // With an event chosen, the lookup is narrowed to it. Schedules it does not return are
      // missing from the map, and their results are skipped in the join.
      jadwals = Collection(hai::Logged(ctx, "[ID:201222-1-537023]", [&] {
                  return eventId.empty() ? repoIc_.JadwalRepository->FindByIds(ctx, jadwalIds)
                                         : repoIc_.JadwalRepository->FindByIdsAndEventId(ctx, jadwalIds, eventId);
                })).WithKeyString([](const domain::Jadwal& j) { return j.Id; });
    }
    std::unordered_map<std::string, domain::Matpel> matpels;
    if (!matpelIds.empty()) {
      matpels = Collection(hai::Logged(ctx, "[ID:201222-1-557023]", [&] {
                  return repoIc_.MatpelRepository->FindByIds(ctx, matpelIds);
                })).WithKeyString([](const domain::Matpel& m) { return m.Id; });
    }

    // Default records used when a bank or subject is not found: the result is still listed, with
    // default details. Being static, they can be bound by reference in the loop.
    static const domain::Banksoal kNoBank;
    static const domain::Matpel kNoMatpel;
    std::unordered_set<std::string> pairs;
    out.reserve(people.size());
    for (const auto& p : people) {
      dto::LedgerPesertaData d;
      d.Peserta.Id = p.Id;
      d.Peserta.Name = p.Nama;
      d.Peserta.NoUjian = p.NoUjian;
      // operator[] creates an empty group for a participant without results, who is therefore
      // still listed with no results.
      for (const auto& h : byPeserta[p.Id]) {
        auto j = jadwals.find(h.JadwalId);
        if (j == jadwals.end()) continue;  // deleted, or outside the chosen event
        auto bi = banks.find(h.BanksoalId);
        const domain::Banksoal& b = bi == banks.end() ? kNoBank : bi->second;
        auto mi = b.MatpelId.valid ? matpels.find(b.MatpelId.value) : matpels.end();
        const domain::Matpel& m = mi == matpels.end() ? kNoMatpel : mi->second;
        const std::string matpelName = m.Nama.valid ? m.Nama.value : std::string();
        d.Results.push_back({h.Id, h.JadwalId, b.Id, b.KodeBanksoal, matpelName, m.KodeMapel, j->second.Alias,
                             h.CheckPointMax, h.CheckPoint, h.CheckPointAuto, h.CheckPointManual});
        // The set spans all participants: two of them with schedule S1 and bank B1, and one with
        // S1 and B2, give two columns. Columns are appended in the order first met.
        if (pairs.insert(h.JadwalId + b.Id).second) {
          // The microsecond count times 1000, so 2500 becomes 2500000; a schedule without a
          // creation time gets 0.
          const std::int64_t order = j->second.CreatedAt.valid ? j->second.CreatedAt.value.us * 1000 : 0;
          columns.push_back({h.JadwalId, b.Id, matpelName, m.KodeMapel, j->second.Alias, b.KodeBanksoal, order});
        }
      }
      out.push_back(std::move(d));
    }
  }

  container::Repository repoIc_;
  container::Helper helperIc_;
  std::string storagePath_;
};

}  // namespace

std::shared_ptr<domain::LedgerPesertaService> NewLedgerPesertaService(const container::Repository& repo,
                                                                      const container::Helper& helper,
                                                                      const config::Config& cfg) {
  return std::make_shared<ledgerPesertaService>(repo, helper, cfg);
}

}  // namespace cbt::service
