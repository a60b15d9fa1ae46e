/*
 * Takes a participant through an exam attempt: enrolment, inquiry, start, moving between parts and
 * finishing. Store creates the attempt as enrolled, Index finds today's attempt and caches its id
 * once the start time has passed, and Start reads that id back, so a start depends on an earlier
 * inquiry. The later steps look up the running attempt by participant and take no attempt id from
 * the caller. Enrolling and finishing are also guarded against duplicate requests, through a guard
 * shared by all calls on the instance.
 */
#include "service/siswa_ujian_peserta_service.hpp"

#include <unordered_map>
#include <unordered_set>

#include "collection/collection.hpp"
#include "collection/exam_access/exam_access.hpp"
#include "component/db.hpp"
#include "domain/banksoal.hpp"
#include "domain/cache.hpp"
#include "domain/competence.hpp"
#include "domain/errors.hpp"
#include "domain/evaluate.hpp"
#include "domain/group.hpp"
#include "domain/jadwal.hpp"
#include "domain/jadwal_peserta.hpp"
#include "domain/matpel.hpp"
#include "domain/peserta.hpp"
#include "domain/sesi_schedule.hpp"
#include "domain/siswa_ujian.hpp"
#include "domain/token.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/key_guard.hpp"
#include "util/time.hpp"

namespace cbt::service {
namespace {

using domain::Jadwal;
using domain::SiswaUjian;
namespace access = collection::exam_access;

// General-cache key of the attempt a participant may start (+ participant id).
constexpr const char* kStartableAttemptPrefix = "x-ujian-id:";
// The LL suffix makes the product with a number of minutes 64-bit. 36 minutes are already
// 2,160,000,000 microseconds, more than a 32-bit signed integer holds.
constexpr std::int64_t kMicrosPerMinute = 60LL * 1000000;

// Takes the rows by value so that callers can move them in. The resulting map has no order; a
// caller that needs one must keep its own list of ids.
template <class T>
std::unordered_map<std::string, T> by_id(std::vector<T> rows) {
  return collection::Collection(std::move(rows)).WithKeyString([](const T& r) { return r.Id; });
}

class siswaUjianPesertaService final : public domain::SiswaUjianPesertaService {
 public:
  siswaUjianPesertaService(const container::Repository& repo, const container::Helper& helper)
      : peserta_(repo.PesertaRepository),
        attempts_(repo.SiswaUjianRepository),
        jadwal_(repo.JadwalRepository),
        banks_(repo.BanksoalRepository),
        subjects_(repo.MatpelRepository),
        competences_(repo.CompetenceRepository),
        sessions_(repo.SesiScheduleRepository),
        special_(repo.JadwalPesertaRepository),
        members_(repo.GroupMemberRepository),
        groups_(repo.GroupRepository),
        cache_(repo.CacheGeneralRepository),
        tokens_(helper.TokenHelper),
        closing_(helper.EvaluationHelper) {}

  void Finish(const Context& ctx) override {
    const std::string id = participant(ctx);
    // The hold lasts until the method returns, so a second finish by the same participant is
    // refused at once instead of waiting. The prefix keeps this key apart from the enrolment key,
    // so the two operations do not block each other.
    auto hold = guard_.try_take("finish:" + id);
    if (!hold) {
      hai::Error(ctx, "[ID:]", "prevention concurrency in finish");
      throw domain::ErrRaceConditionError;
    }
    SiswaUjian su = running(ctx, id, "[ID:201222-7-107023]", "[ID:201222-8-107023]");
    Jadwal j;
    hai::Logged(ctx, "[ID:201214-1-138023]", [&] { jadwal_->FindById(ctx, su.JadwalId, j); });
    // A start that cannot be read counts as long ago: the minimum is then met.
    auto shadow = timeutil::parse_local_datetime(su.MulaiUjianShadow.valid ? su.MulaiUjianShadow.value : "");
    // With MinTest 30 and a start 10 minutes ago, 1,800,000,000 > 600,000,000 and the finish is
    // refused. At exactly 30 minutes the two sides are equal and it goes through.
    if (shadow && j.MinTest * kMicrosPerMinute > timeutil::now_us() - *shadow)
      throw domain::Failure("ujian tidak bisa diselesaikan, waktu pengerjaan belum " + std::to_string(j.MinTest) +
                            " menit");
    hai::Logged(ctx, "[ID:201222-9-107023]", [&] { closing_->FinishExam(ctx, su.Id); });
  }

  // Answers with the first attempt that is unfinished, was created today and belongs to an active
  // schedule; the order of the repository's rows decides between several. An attempt whose start
  // time has not come is still returned, with CanStart false.
  dto::InquiryData Index(const Context& ctx) override {
    const std::string id = participant(ctx);
    auto active = hai::Logged(ctx, "[ID:201222-3-087023]", [&] { return jadwal_->FindActive(ctx); });
    if (active.empty()) throw domain::ErrUjianNotFound;
    std::vector<std::string> ids;
    ids.reserve(active.size());
    for (const auto& j : active) ids.push_back(j.Id);
    auto rows = hai::Logged(ctx, "[ID:201222-4-087023]",
                            [&] { return attempts_->FindByPesertaIdAndJadwalIds(ctx, id, ids); });
    // Moves active away, so it must not be read after this line; ids holds its own copies.
    const auto schedules = by_id(std::move(active));
    const std::int64_t now = timeutil::now_us();
    // Derived from the same clock reading as the start check below, so both judge one moment even
    // around midnight.
    const std::string today = timeutil::local_date(now);
    for (const auto& su : rows) {
      if (su.StatusUjian == domain::kUjianFinished) continue;
      // The local creation date counts, not the age: an attempt created at 23:50 is passed over
      // ten minutes later, when the date has changed.
      if (!su.CreatedAt.valid || timeutil::local_date(su.CreatedAt.value.us) != today) continue;
      auto it = schedules.find(su.JadwalId);
      if (it == schedules.end()) continue;
      const Jadwal& j = it->second;
      dto::InquiryData d;
      d.Alias = j.Alias;
      d.Tanggal = j.Tanggal;
      d.Waktu = j.Mulai;
      d.Durasi = j.Lama;
      d.Status = static_cast<std::int32_t>(su.StatusUjian);
      d.CanStart = access::StartPassed(j.Tanggal, j.Mulai, now);
      // Only an attempt whose start time has passed reaches the cache, and that entry is where
      // Start gets its id. Start does not check the time itself, so this condition is what holds
      // it back.
      if (d.CanStart) {
        try {
          cache_->Set(kStartableAttemptPrefix + id, su.Id);
        } catch (const std::exception&) {
          // the next inquiry stores it again
        }
      }
      return d;
    }
    throw domain::ErrUjianNotFound;
  }

  void NextPart(const Context& ctx) override {
    const std::string id = participant(ctx);
    SiswaUjian su = running(ctx, id, "[ID:1709736516]", "[ID:1709736583]");
    auto bank = hai::Logged(ctx, "[ID:1709736621]", [&] { return banks_->FindById(ctx, su.BanksoalId); });
    // A bank without a competence has no parts to move through, so the call ends quietly instead
    // of failing. Past this point, an attempt at part 2 of 3 moves on, while one at part 3 of 3
    // stays.
    if (!bank.CompetenceId.valid || bank.CompetenceId.value.empty()) return;
    auto c = hai::Logged(ctx, "[ID:1709736662]", [&] { return competences_->FindById(ctx, bank.CompetenceId.value); });
    // Only forward and never past the last part (a competence that is gone has no parts).
    if (su.LastPart >= c.TotalPart) return;
    // Two calls at once move one part: the second finds the part already moved.
    hai::Logged(ctx, "[ID:1709736797]",
                [&] { attempts_->NextPartRunning(ctx, su.Id, su.LastPart, timeutil::now_us() / 1000000); });
  }

  void ReleaseTransition(const Context& ctx) override {
    const std::string id = participant(ctx);
    SiswaUjian su = running(ctx, id, "[ID:1709736895]", "[ID:1709736900]");
    hai::Logged(ctx, "[ID:1709736931]", [&] { attempts_->ReleaseRunning(ctx, su.Id); });
  }

  void Start(const Context& ctx) override {
    const std::string id = participant(ctx);
    const std::string suId = hai::Logged(ctx, "[ID:201222-1-107023]", [&] {
      return cache_->Get(kStartableAttemptPrefix + id);
    });
    SiswaUjian su;
    hai::Logged(ctx, "[ID:201222-2-107023]", [&] { attempts_->FindById(ctx, suId, su); });
    // FindById reports its result through su, so an empty Id is the sign that no attempt was
    // found. The schedule below is checked in the same way.
    if (su.Id.empty()) {
      hai::Error(ctx, "[ID:201222-3-107023]", domain::ErrUjianNotFound.what());
      throw domain::ErrUjianNotFound;
    }
    Jadwal j;
    hai::Logged(ctx, "[ID:201222-4-107023]", [&] { jadwal_->FindById(ctx, su.JadwalId, j); });
    if (j.Id.empty()) {
      hai::Error(ctx, "[ID:201222-5-107023]", domain::ErrUjianNotFound.what());
      throw domain::ErrUjianNotFound;
    }
    // An attempt that has already left the enrolled state ends the call without an error, so a
    // repeated start request does no harm.
    if (su.StatusUjian != domain::kUjianEnrolled) return;
    // Only an enrolled attempt starts: a second start at the same moment changes nothing.
    const std::int64_t now = timeutil::now_us();
    // The duration comes from the schedule, and both time arguments come from one clock reading,
    // so the text and the timestamp describe the same instant.
    hai::Logged(ctx, "[ID:201222-6-107023]", [&] {
      attempts_->StartEnrolled(ctx, su.Id, j.Lama, timeutil::local_datetime(now), Time{now});
    });
  }

  // Creates the attempt only after the checks have passed in turn: no attempt yet, schedule
  // offered, token, a fitting bank, session. Nothing is written before the final Save, so a
  // refusal at any step leaves nothing to undo.
  void Store(const Context& ctx, const dto::EnrollReq& req) override {
    const std::string id = participant(ctx);
    auto hold = guard_.try_take("enroll:" + id);
    if (!hold) {
      hai::Error(ctx, "[ID:1733586710]", "concurrent prevention in enrollment");
      throw domain::ErrRaceConditionError;
    }
    const auto p = hai::Logged(ctx, "[ID:201222-5-087023]", [&] { return peserta_->FindById(ctx, id); });
    SiswaUjian existing;
    hai::Logged(ctx, "[ID:201222-6-087023]",
                [&] { attempts_->FindByPesertaIdAndJadwalId(ctx, id, req.JadwalId, existing); });
    // Enrolling again for the same schedule is a normal return, and the existing attempt stays as
    // it is. This comes before the token check, so a repeat needs no valid token.
    if (!existing.Id.empty()) {
      hai::Error(ctx, "[ID:201222-7-087023]", "use existing siswa-ujian");
      return;
    }
    Jadwal j;
    const bool isOffered = hai::Logged(ctx, "[ID:201215-1-337123]", [&] {
      jadwal_->FindById(ctx, req.JadwalId, j);
      return offered(ctx, j, id);
    });
    if (!isOffered) throw domain::ErrUjianNotFound;

    // Stays unset when the schedule asks for no token; otherwise it records on the attempt the
    // token that was accepted.
    NullString code;
    if (domain::JadwalSettingOf(j).Token) {
      auto t = hai::Logged(ctx, "[ID:201222-1-097023]", [&] { return tokens_->GetToken(ctx); });
      if (t.Status != domain::kTokenValid || req.Token != t.Token) throw domain::ErrTokenInvalid;
      code = NullString(t.Token);
    }

    const std::string bank = fitting_bank(ctx, j, p);
    if (bank.empty()) {
      hai::Error(ctx, "[ID:201222-4-097023]", domain::ErrBanksoalNotFound.what());
      throw domain::ErrBanksoalNotFound;
    }

    // The participant's own session counts unless the schedule belongs to an event; then the
    // session assigned for that schedule replaces it, or 0 if there is none. For a schedule in
    // session 2, a participant of session 1 is admitted when the event row says 2.
    std::int64_t sesi = p.Sesi;
    if (j.EventId.valid && !j.EventId.value.empty()) {
      auto row = hai::Logged(ctx, "[ID:201015-1-243123]", [&] {
        return sessions_->FindByJadwalAndStudent(ctx, j.Id, id);
      });
      sesi = row.Id.empty() ? 0 : row.Sesi;
    }
    if (sesi != j.Sesi) throw domain::ErrSesiInvalid;

    const std::int64_t now = timeutil::now_us();
    SiswaUjian su;
    su.Id = util::NewUUID();
    su.PesertaId = id;
    su.JadwalId = req.JadwalId;
    su.BanksoalId = bank;
    su.MulaiUjian = NullString(timeutil::local_datetime(now));
    // Both start fields begin with the enrolment time. Finish measures the minimum working time
    // from this shadow field.
    su.MulaiUjianShadow = su.MulaiUjian;
    su.StatusUjian = domain::kUjianEnrolled;
    // Parts count from 1, so with a TotalPart of 1 NextPart has nowhere to go.
    su.LastPart = 1;
    su.Token = code;
    su.CreatedAt = NullTime(Time{now});
    su.UpdatedAt = su.CreatedAt;
    // The guard serialises one server's enrolments only: another server process, or a request
    // that slipped past the guard, may have inserted the attempt since the lookup above. The
    // unique index on participant and schedule refuses the second row, and that enrolment is
    // answered as one that found the attempt (the id is a fresh random UUID, so the pair is the
    // only key this insert can collide on).
    const bool inserted = hai::Logged(ctx, "[ID:201222-5-097023]", [&] {
      // Caught inside the logged call, so a collision comes out as a plain false and not as a
      // failure. Any other database error is rethrown and fails the enrolment.
      try {
        attempts_->Save(ctx, su);
        return true;
      } catch (const component::DbError& e) {
        if (e.unique_violation()) return false;
        throw;
      }
    });
    if (!inserted) hai::Error(ctx, "[ID:201222-7-087023]", "use existing siswa-ujian");
  }

 private:
  static std::string participant(const Context& ctx) { return util::GetStudentValueInterface(ctx).Id; }

  // The participant's running attempt; ErrUjianNotFound when there is none.
  SiswaUjian running(const Context& ctx, const std::string& id, std::string_view lookupTag, std::string_view noneTag) {
    // The two tags let each caller log a failed lookup and a missing attempt under its own ids.
    SiswaUjian su;
    hai::Logged(ctx, lookupTag, [&] { attempts_->FindActiveLatestByPesertaId(ctx, id, su); });
    if (su.Id.empty()) {
      hai::Error(ctx, noneTag, domain::ErrUjianNotFound.what());
      throw domain::ErrUjianNotFound;
    }
    return su;
  }

  // The schedule is one the exam access rule offers him without an attempt: active, dated today,
  // within its participant scope. The 15-minute mark is not applied here.
  bool offered(const Context& ctx, const Jadwal& j, const std::string& id) {
    // The empty Id covers a schedule that was not found, since Store passes j on without checking
    // it first.
    if (j.Id.empty() || j.StatusUjian != domain::kJadwalActive) return false;
    if (j.Tanggal != timeutil::local_date(timeutil::now_us())) return false;
    if (j.Participant == domain::kParticipantSpecial) return !special_->FindByJadwalAndPeserta(ctx, j.Id, id).Id.empty();
    // Scopes other than the special list and groups admit everyone, and so does a group scope that
    // lists no groups.
    if (j.Participant != domain::kParticipantGroups) return true;
    const auto listed = domain::JadwalGroupIds(j);
    if (listed.empty()) return true;
    return access::GroupsAdmit(listed, access::ScopeOf(members_->FindByStudentId(ctx, id), groups_->Find(ctx)));
  }

  // Returns the id of the bank chosen for this participant, or an empty string when the schedule
  // lists none or none fits; Store turns the empty string into an error.
  std::string fitting_bank(const Context& ctx, const Jadwal& j, const domain::Peserta& p) {
    const auto ids = domain::JadwalBanksoalIds(j);
    if (ids.empty()) return {};
    auto banks = by_id(hai::Logged(ctx, "[ID:201222-2-097023]", [&] { return banks_->FindByIds(ctx, ids); }));
    const auto subjectIds = access::SubjectIdsOf(banks);
    std::unordered_map<std::string, domain::Matpel> subjects;
    if (!subjectIds.empty())
      subjects = by_id(hai::Logged(ctx, "[ID:201222-3-097023]", [&] { return subjects_->FindByIds(ctx, subjectIds); }));
    // The ids go in beside the map because they carry the schedule's order, which the map has lost
    // and which decides what "first" means.
    return access::FirstFittingBank(ids, banks, subjects, {p.AgamaId, p.JurusanId});
  }

  std::shared_ptr<domain::PesertaRepository> peserta_;
  std::shared_ptr<domain::SiswaUjianRepository> attempts_;
  std::shared_ptr<domain::JadwalRepository> jadwal_;
  std::shared_ptr<domain::BanksoalRepository> banks_;
  std::shared_ptr<domain::MatpelRepository> subjects_;
  std::shared_ptr<domain::CompetenceRepository> competences_;
  std::shared_ptr<domain::SesiScheduleRepository> sessions_;
  std::shared_ptr<domain::JadwalPesertaRepository> special_;
  std::shared_ptr<domain::GroupMemberRepository> members_;
  std::shared_ptr<domain::GroupRepository> groups_;
  std::shared_ptr<domain::CacheRepository> cache_;
  std::shared_ptr<domain::TokenHelper> tokens_;
  std::shared_ptr<domain::EvaluateHelper> closing_;
  // Works only while all requests share this instance; with a service built per request, each
  // would hold its own guard and duplicates would pass.
  util::KeyGuard guard_;
};

}  // namespace

std::shared_ptr<domain::SiswaUjianPesertaService> NewSiswaUjianPesertaService(const container::Repository& repo,
                                                                              const container::Helper& helper) {
  return std::make_shared<siswaUjianPesertaService>(repo, helper);
}

}  // namespace cbt::service
