/*
 * Builds the list of today's exams that a logged-in student sees. The active schedules come from
 * the exam cache or the table, and the student's attempts, groups and the banks with their
 * subjects are then loaded in bulk, so that the loop over the schedules mostly works in memory. A
 * schedule the student has already begun is judged by the attempt alone; for one not begun, a bank
 * must fit the student and the schedule's participant rule must admit him. Only the special list
 * is queried per schedule, and a failure there costs that one entry, not the answer.
 */
#include "service/jadwal_peserta_service.hpp"

#include <unordered_map>
#include <unordered_set>

#include "collection/collection.hpp"
#include "collection/exam_access/exam_access.hpp"
#include "domain/banksoal.hpp"
#include "domain/cache.hpp"
#include "domain/group.hpp"
#include "domain/jadwal.hpp"
#include "domain/jadwal_peserta.hpp"
#include "domain/matpel.hpp"
#include "domain/peserta.hpp"
#include "domain/siswa_ujian.hpp"
#include "util/hai/hai.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace cbt::service {
namespace {

using domain::Jadwal;
namespace access = collection::exam_access;

// One entry serves all students, so only the schedule list itself goes under this key, nothing
// that depends on who asks.
constexpr const char* kActiveScheduleKey = "exam_cache_active_schedule";

// Takes the rows by value, so that a query result passed in directly is moved into the map and not
// copied.
template <class T>
std::unordered_map<std::string, T> by_id(std::vector<T> rows) {
  return collection::Collection(std::move(rows)).WithKeyString([](const T& r) { return r.Id; });
}

class jadwalPesertaService final : public domain::JadwalPesertaService {
 public:
  // Takes only the repositories it uses out of the record, and from the configuration only the
  // cache switch; neither argument is needed after construction.
  jadwalPesertaService(const container::Repository& repo, const config::Config& cfg)
      : peserta_(repo.PesertaRepository),
        jadwal_(repo.JadwalRepository),
        attempts_(repo.SiswaUjianRepository),
        members_(repo.GroupMemberRepository),
        groups_(repo.GroupRepository),
        banks_(repo.BanksoalRepository),
        subjects_(repo.MatpelRepository),
        special_(repo.JadwalPesertaRepository),
        examCache_(repo.CacheExamRepository),
        cacheInExam_(cfg.Server.ServerCacheInExam) {}

  std::vector<dto::JadwalPesertaData> Index(const Context& ctx) override {
    const std::string id = util::GetStudentValueInterface(ctx).Id;
    const auto p = hai::Logged(ctx, "[ID:201222-9-007023]", [&] { return peserta_->FindById(ctx, id); });
    const auto active = active_schedules(ctx);

    std::unordered_map<std::string, domain::SiswaUjian> attempts;
    std::vector<std::string> bankIds;
    // Without active schedules there is nothing to look attempts up for; attempts and bankIds stay
    // empty and the loop below does not run.
    if (!active.empty()) {
      std::vector<std::string> ids;
      std::unordered_set<std::string> seen;
      for (const auto& j : active) {
        ids.push_back(j.Id);
        // A bank shared by several schedules is asked for once. The insert copies the id into seen
        // before the move empties b, so the two must keep this order.
        for (auto& b : domain::JadwalBanksoalIds(j))
          if (seen.insert(b).second) bankIds.push_back(std::move(b));
      }
      auto rows = hai::Logged(ctx, "[ID:201222-2-017023]",
                              [&] { return attempts_->FindByPesertaIdAndJadwalIds(ctx, id, ids); });
      // Of two attempts at one schedule, the first read counts.
      for (auto& a : rows) attempts.emplace(a.JadwalId, std::move(a));
    }
    const auto memberships = hai::Logged(ctx, "[ID:201222-3-017023]", [&] {
      return members_->FindByStudentId(ctx, id);
    });
    const auto groups = hai::Logged(ctx, "[ID:201117-1-119123]", [&] { return groups_->Find(ctx); });
    const auto scope = access::ScopeOf(memberships, groups);

    std::unordered_map<std::string, domain::Banksoal> banks;
    std::unordered_map<std::string, domain::Matpel> subjects;
    // Both lookups are skipped when they have no ids to ask for; the empty maps then simply offer
    // no bank.
    if (!bankIds.empty()) {
      banks = by_id(hai::Logged(ctx, "[ID:201222-4-017023]", [&] { return banks_->FindByIds(ctx, bankIds); }));
      const auto subjectIds = access::SubjectIdsOf(banks);
      if (!subjectIds.empty())
        subjects = by_id(hai::Logged(ctx, "[ID:201222-5-017023]", [&] { return subjects_->FindByIds(ctx, subjectIds); }));
    }

    // The clock is read once, so that every schedule is measured against the same moment even when
    // midnight passes during the loop.
    const std::int64_t now = timeutil::now_us();
    const std::string today = timeutil::local_date(now);
    const access::Candidate who{p.AgamaId, p.JurusanId};
    std::vector<dto::JadwalPesertaData> out;
    for (const auto& j : active) {
      // The list may be a cached copy taken earlier, so state and day are tested again for each
      // request.
      if (j.StatusUjian != domain::kJadwalActive || j.Tanggal != today) continue;
      dto::JadwalPesertaData e;
      auto a = attempts.find(j.Id);
      if (a != attempts.end()) {
        const auto& su = a->second;
        // A finished exam disappears from the list, even while its schedule is still active today.
        if (su.StatusUjian == domain::kUjianFinished) continue;
        // An attempt from another day is hidden. Resuming a paused schedule sets both its day and
        // the creation time of its unfinished attempts to the resume moment, which is why those
        // pass here.
        if (!su.CreatedAt.valid || timeutil::local_date(su.CreatedAt.value.us) != today) continue;
        // Whoever has begun may go on: bank, group, special list and enrolment time are not asked
        // again, so a later change to them does not shut him out.
        e.Active = true;
        e.Allow = true;
        e.Status = static_cast<std::int32_t>(su.StatusUjian);
      } else {
        // Needed under every participant rule: a student for whom no bank of the schedule fits
        // does not see it at all.
        if (access::FirstFittingBank(domain::JadwalBanksoalIds(j), banks, subjects, who).empty()) continue;
        if (j.Participant == domain::kParticipantSpecial) {
          domain::JadwalPeserta row;
          // Caught here and not left to end the request: a failed lookup drops this schedule from
          // the answer and the loop goes on with the next.
          try {
            row = special_->FindByJadwalAndPeserta(ctx, j.Id, id);
          } catch (const std::exception& ex) {
            hai::Error(ctx, "[ID:201119-1-455223]", ex.what());
            continue;
          }
          if (row.Id.empty()) continue;
        } else if (j.Participant == domain::kParticipantGroups) {
          // Any participant value other than the special list and the groups adds no condition
          // beyond a fitting bank.
          if (!access::GroupsAdmit(domain::JadwalGroupIds(j), scope)) continue;
        }
        // Status -1 marks a schedule without an attempt. Allow may be false here, and the schedule
        // is then still listed, though not open for enrolment.
        e.Active = false;
        e.Status = -1;
        e.Allow = access::EnrolOpen(j.Tanggal, j.Mulai, now);
      }
      e.Id = j.Id;
      e.Alias = j.Alias;
      e.Tanggal = j.Tanggal;
      e.Mulai = j.Mulai;
      e.Token = domain::JadwalSettingOf(j).Token;
      out.push_back(std::move(e));
    }
    return out;
  }

 private:
  // The active schedules, newest first; from the exam cache while a copy lives there.
  std::vector<Jadwal> active_schedules(const Context& ctx) {
    if (cacheInExam_) {
      // An absent, empty or undecodable entry falls through to the table, so a damaged copy costs
      // a query and not the answer.
      if (auto cached = examCache_->Find(kActiveScheduleKey); cached && !cached->empty()) {
        std::vector<Jadwal> list;
        if (json::from_record_json(*cached, list)) {
          hai::Info(ctx, "[ID:1710913224] schedule-active from cache");
          return list;
        }
      }
    }
    auto list = hai::Logged(ctx, "[ID:201222-1-017023]", [&] { return jadwal_->FindActive(ctx); });
    // An empty list is stored as well, since its JSON text is not itself empty. A failed write is
    // harmless to this request, which already holds the list.
    if (cacheInExam_) {
      try {
        examCache_->Set(kActiveScheduleKey, json::to_record_json(list));
      } catch (const std::exception&) {
        // the next request reads the table again
      }
    }
    return list;
  }

  std::shared_ptr<domain::PesertaRepository> peserta_;
  std::shared_ptr<domain::JadwalRepository> jadwal_;
  std::shared_ptr<domain::SiswaUjianRepository> attempts_;
  std::shared_ptr<domain::GroupMemberRepository> members_;
  std::shared_ptr<domain::GroupRepository> groups_;
  std::shared_ptr<domain::BanksoalRepository> banks_;
  std::shared_ptr<domain::MatpelRepository> subjects_;
  std::shared_ptr<domain::JadwalPesertaRepository> special_;
  std::shared_ptr<domain::CacheRepository> examCache_;
  // When false, the exam cache is neither read nor written.
  bool cacheInExam_;
};

}  // namespace

std::shared_ptr<domain::JadwalPesertaService> NewJadwalPesertaService(const container::Repository& repo,
                                                                      const config::Config& cfg) {
  return std::make_shared<jadwalPesertaService>(repo, cfg);
}

}  // namespace cbt::service
