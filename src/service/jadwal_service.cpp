#include "service/jadwal_service.hpp"

#include <algorithm>
#include <unordered_map>

#include "domain/errors.hpp"
#include "domain/event.hpp"
#include "domain/group.hpp"
#include "domain/siswa_ujian.hpp"
#include "domain/user.hpp"
#include "service/jadwal_access.hpp"
#include "service/jadwal_service_impl.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace cbt::service {
namespace {

using domain::Jadwal;
using hai::Logged;

inline const domain::DomainError ErrPauseNotActive{"ErrPauseNotActive", "jadwal yang dipause wajib berstatus aktif"};
inline const domain::DomainError ErrResumeNotPaused{"ErrResumeNotPaused", "jadwal yang diresume wajib berstatus paused"};

constexpr std::int64_t kDuplicateDayAheadUs = 25LL * 3600 * 1000000;

// The request's values as the schedule's columns (the JSON ones compact), shared by create and change.
void apply_request(Jadwal& j, const dto::CreateJadwalReq& req) {
  j.BanksoalId = json::to_json(req.BanksoalId.value_or(std::vector<std::string>{}));
  j.GroupIds = req.GroupId.empty() ? NullString::none() : NullString(json::to_json(req.GroupId));
  j.Alias = req.Alias;
  j.Tanggal = req.Tanggal;
  j.Mulai = req.Waktu;
  j.Lama = req.Lama * 60;
  j.MinTest = req.MinTest;
  j.TransitionTime = req.TransitionTime;
  j.EventId = req.EventId.empty() ? NullString::none() : NullString(req.EventId);
  j.Setting = json::to_json(req.Setting);
  j.MulaiSesi = req.MulaiSesi ? json::to_json(*req.MulaiSesi) : std::string("null");
  j.ViewResult = req.ViewResult;
  j.Participant = req.Participant;
}

// A new schedule's state: new, session 1, not paused, owned by the caller.
void start_life(Jadwal& j, const std::string& author) {
  j.Id = util::NewUUID();
  j.StatusUjian = domain::kJadwalNew;
  j.Sesi = 1;
  j.PausedAt = NullTime::none();
  j.CreatedBy = author;
  j.CreatedAt = NowTime();
  j.UpdatedAt = j.CreatedAt;
}

// Teachers see their own schedules only.
std::string author_filter(const Context& ctx, const std::string& asked) {
  const auto caller = util::GetUserValueInterface(ctx);
  return caller.Role == domain::kRoleTeacher ? caller.Id : asked;
}

}  // namespace

std::vector<dto::SkippedNumber> jadwalService::Store(const Context& ctx, const dto::CreateJadwalReq& req) {
  const auto caller = util::GetUserValueInterface(ctx);
  Jadwal j;
  apply_request(j, req);
  start_life(j, caller.Id);
  Logged(ctx, "[ID:201100-1-094223]", [&] { repo_.JadwalRepository->Save(ctx, j); });
  if (j.Participant != domain::kParticipantSpecial) return {};
  return participantAppend(ctx, req.InquiryKey, j.Id);
}

std::vector<dto::SkippedNumber> jadwalService::Duplicate(const Context& ctx, const dto::DuplicateJadwalReq& req) {
  const auto caller = util::GetUserValueInterface(ctx);
  Jadwal src;
  Logged(ctx, "[ID:201121-1-505223]", [&] { repo_.JadwalRepository->FindById(ctx, req.Id, src); });
  if (src.Id.empty()) throw domain::ErrDataNotFound;

  Jadwal j = src;  // banks, start, duration, minimum, transition, event, settings, sessions, results
  start_life(j, caller.Id);
  j.Alias = "[" + util::GenerateRandomString(3) + "]" + src.Alias;
  j.Tanggal = timeutil::local_date(timeutil::now_us() + kDuplicateDayAheadUs);
  j.Participant = domain::kParticipantSpecial;
  j.GroupIds = NullString::none();
  Logged(ctx, "[ID:201121-1-575223]", [&] { repo_.JadwalRepository->Save(ctx, j); });
  return participantAppend(ctx, req.InquiryKey, j.Id);
}

// Every change of one schedule below is a single statement that writes only the columns it owns
// and carries the caller's author condition, so that two administrators (or an edit and a pause
// or resume) changing one schedule at once never write back what the other changed. No row
// matched is answered, never taken as done.

void jadwalService::Update(const Context& ctx, const dto::CreateJadwalReq& req) {
  const std::string author = AuthorFilterOf(util::GetUserValueInterface(ctx));
  Jadwal j;
  j.Id = req.Id;
  // State, pause, session, author and creation are not the edit's. The day is: an edit saved after
  // a resume moved the schedule to the resume day sets the day it names, as any later edit would.
  apply_request(j, req);
  j.UpdatedAt = NowTime();
  if (!Logged(ctx, "[ID:201109-1-391123]", [&] { return repo_.JadwalRepository->UpdateDetails(ctx, j, author); }))
    throw domain::ErrDataNotFound;
}

void jadwalService::Status(const Context& ctx, const std::string& id, std::int64_t status) {
  const std::string author = AuthorFilterOf(util::GetUserValueInterface(ctx));
  if (!Logged(ctx, "[ID:201222-7-007023]",
              [&] { return repo_.JadwalRepository->UpdateStatus(ctx, id, status, author); }))
    throw domain::ErrDataNotFound;
}

void jadwalService::Sesi(const Context& ctx, const std::string& id, std::int64_t sesi) {
  const std::string author = AuthorFilterOf(util::GetUserValueInterface(ctx));
  if (!Logged(ctx, "[ID:201014-2-453123]", [&] { return repo_.JadwalRepository->UpdateSesi(ctx, id, sesi, author); }))
    throw domain::ErrDataNotFound;
}

void jadwalService::Delete(const Context& ctx, const std::string& id) {
  const std::string author = AuthorFilterOf(util::GetUserValueInterface(ctx));
  // Only the schedule goes: attempts, results, papers, special-list and session rows stay.
  if (!Logged(ctx, "[ID:201109-1-121123]", [&] { return repo_.JadwalRepository->DeleteById(ctx, id, author); }))
    throw domain::ErrDataNotFound;
}

void jadwalService::Pause(const Context& ctx, const std::string& id) {
  const std::string author = AuthorFilterOf(util::GetUserValueInterface(ctx));
  // Active to paused in one statement: of a pause and a state change or resume at once, the
  // pause sees the state the other left.
  if (Logged(ctx, "[ID:1712060263]",
             [&] { return repo_.JadwalRepository->PauseIfActive(ctx, id, Time{timeutil::now_us()}, author); }))
    return;
  // Nothing matched: a schedule that is gone or another's, else one that is not active.
  OwnedJadwal(ctx, *repo_.JadwalRepository, id, "[ID:1712060053]");
  throw ErrPauseNotActive;
}

void jadwalService::Resume(const Context& ctx, const std::string& id) {
  // The schedule and every shifted attempt are written together: a failure leaves the schedule
  // paused and every attempt as it was, and is reported. The schedule row is locked before its
  // state and author are read, so of two resumes at once the second waits and then finds it active.
  domain::Tx tx = Logged(ctx, "[ID:1712125360]", [&] { return repo_.DbRepository->Begin(ctx); });
  Jadwal j;
  Logged(ctx, "[ID:1712060577]", [&] { repo_.JadwalRepository->FindByIdForUpdateTx(ctx, tx, id, j); });
  if (j.Id.empty() || !MayActOnJadwal(util::GetUserValueInterface(ctx), j)) throw domain::ErrDataNotFound;
  if (j.StatusUjian != domain::kJadwalPaused) throw ErrResumeNotPaused;

  const std::int64_t resumedAt = timeutil::now_us();
  // A schedule put into state 8 through the state change has no pause start: its attempts keep
  // their working time as it stands (no shift) but move to the resume day like the others.
  const std::int64_t pausedAt = j.PausedAt.valid ? j.PausedAt.value.us : resumedAt;
  const std::int64_t pausedSeconds = (resumedAt - pausedAt) / 1000000;

  if (!Logged(ctx, "[ID:1712125360]", [&] {
        return repo_.JadwalRepository->ResumeTx(ctx, tx, j.Id, timeutil::local_date(resumedAt), Time{resumedAt});
      }))
    throw ErrResumeNotPaused;  // not reached while the row is locked

  // Locked, and read under the lock: a close in flight ends first and is then left alone, and a
  // close that comes later waits and finds the shifted times. Only the times are written.
  auto attempts = Logged(ctx, "[ID:1712125472]", [&] {
    return repo_.SiswaUjianRepository->FindUnfinishedByJadwalIdForUpdateTx(ctx, tx, j.Id);
  });
  for (auto& a : attempts) {
    a.CreatedAt = NullTime(Time{resumedAt});
    a.UpdatedAt = NullTime(Time{timeutil::now_us()});
    // The working time spent before the pause is kept; the paused time does not count. An attempt
    // enrolled but not started has no shadow start yet: its start will set one.
    if (a.MulaiUjianShadow.valid) {
      if (auto shadow = timeutil::parse_local_datetime(a.MulaiUjianShadow.value)) {
        a.MulaiUjianShadow = NullString(timeutil::local_datetime(*shadow + pausedSeconds * 1000000));
      } else {
        hai::Error(ctx, "[idd]", "cannot read the shadow start \"" + a.MulaiUjianShadow.value + "\" of [" + a.Id + "]");
      }
    }
    hai::Info(ctx, "[ID:1712126239] adjusting point student-examination: [" + a.Id + "]");
    try {
      repo_.SiswaUjianRepository->ShiftTimesTx(ctx, tx, a);
    } catch (const std::exception& e) {
      hai::Error(ctx, "[ID:1712126239]", e.what());
      throw domain::Failure("attempt [" + a.Id + "] could not be shifted: " + e.what());
    }
  }
  Logged(ctx, "[ID:1712125360]", [&] { tx.Commit(); });
}

void jadwalService::Transfer(const Context& ctx, const dto::JadwalTransferReq& req) {
  const auto caller = util::GetUserValueInterface(ctx);
  const bool anyone = caller.Role == domain::kRoleHeadMaster || caller.Role == domain::kRoleOperator;
  // The author is tested in the statement that hands the schedule on, so a transfer that another
  // made meanwhile is not overwritten by a caller who is no longer the author.
  if (!caller.Id.empty() || anyone) {
    const std::string author = anyone ? std::string() : caller.Id;
    if (Logged(ctx, "[ID:1732945948]",
               [&] { return repo_.JadwalRepository->UpdateAuthor(ctx, req.Id, req.Target, author); }))
      return;
  }
  Jadwal j;
  Logged(ctx, "[ID:1732945852]", [&] { repo_.JadwalRepository->FindById(ctx, req.Id, j); });
  if (j.Id.empty()) throw domain::ErrDataNotFound;
  hai::Error(ctx, "[ID:1732945896]", "user not author of jadwal");
  throw domain::ErrPermission;
}

std::vector<dto::JadwalShort> jadwalService::Select(const Context& ctx) {
  dto::QueryJadwal q;
  q.CreatedBy = author_filter(ctx, "");
  auto list = Logged(ctx, "[ID:201222-1-007023]", [&] { return repo_.JadwalRepository->Find(ctx, q); });
  std::vector<dto::JadwalShort> out;
  out.reserve(list.size());
  for (const auto& j : list) out.push_back({j.Id, j.Alias, j.Tanggal});
  return out;
}

std::int64_t jadwalService::Count(const Context& ctx, const dto::QueryJadwal& asked) {
  dto::QueryJadwal q = asked;
  q.CreatedBy = author_filter(ctx, q.CreatedBy);
  return Logged(ctx, "[ID:BHGT]", [&] { return repo_.JadwalRepository->Count(ctx, q); });
}

std::vector<dto::JadwalData> jadwalService::Index(const Context& ctx, const dto::QueryJadwal& asked) {
  dto::QueryJadwal q = asked;
  q.CreatedBy = author_filter(ctx, q.CreatedBy);
  auto list = Logged(ctx, "[ID:201222-2-007023]", [&] { return repo_.JadwalRepository->Find(ctx, q); });

  // Every bank, group, event and author of the page in one lookup each.
  std::vector<std::vector<std::string>> banksOf, groupsOf;
  std::vector<std::string> bankIds, groupIds, eventIds, authorIds;
  for (const auto& j : list) {
    banksOf.push_back(domain::JadwalBanksoalIds(j));
    groupsOf.push_back(domain::JadwalGroupIds(j));
    bankIds.insert(bankIds.end(), banksOf.back().begin(), banksOf.back().end());
    groupIds.insert(groupIds.end(), groupsOf.back().begin(), groupsOf.back().end());
    if (j.EventId.valid && !j.EventId.value.empty()) eventIds.push_back(j.EventId.value);
    authorIds.push_back(j.CreatedBy);
  }
  std::unordered_map<std::string, dto::BanksoalShort> banks;
  std::unordered_map<std::string, dto::GroupData> groups;
  std::unordered_map<std::string, std::string> events, authors;
  if (!bankIds.empty())
    for (const auto& b : Logged(ctx, "[ID:201222-3-007023]",
                                [&] { return repo_.BanksoalRepository->FindByIds(ctx, bankIds); }))
      banks[b.Id] = {b.Id, b.KodeBanksoal, ""};
  if (!groupIds.empty())
    for (const auto& g :
         Logged(ctx, "[ID:201222-4-007023]", [&] { return repo_.GroupRepository->FindByIds(ctx, groupIds); }))
      groups[g.Id] = {g.Id, g.Name};
  if (!eventIds.empty())
    for (const auto& e :
         Logged(ctx, "[ID:201222-5-007023]", [&] { return repo_.EventRepository->FindByIds(ctx, eventIds); }))
      events[e.Id] = e.Name;
  if (!authorIds.empty())
    for (const auto& u :
         Logged(ctx, "[ID:1732944756]", [&] { return repo_.UserRepository->FindByIds(ctx, authorIds); }))
      authors[u.Id] = u.Name;

  std::vector<dto::JadwalData> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& j = list[i];
    dto::JadwalData d;
    d.Id = j.Id;
    d.Alias = j.Alias;
    d.Tanggal = j.Tanggal;
    d.Mulai = j.Mulai;
    d.Lama = j.Lama;
    d.Status = j.StatusUjian;
    d.Sesi = j.Sesi;
    d.TransitionTime = j.TransitionTime;
    if (j.EventId.valid)
      if (auto it = events.find(j.EventId.value); it != events.end()) {
        d.EventId = it->first;
        d.EventName = it->second;
      }
    for (const auto& b : banksOf[i])
      if (auto it = banks.find(b); it != banks.end()) d.Banksoal.push_back(it->second);
    for (const auto& g : groupsOf[i])
      if (auto it = groups.find(g); it != groups.end()) d.Group.push_back(it->second);
    d.MinTest = j.MinTest;
    d.Setting = domain::JadwalSettingOf(j);
    d.ViewResult = j.ViewResult;
    d.MulaiSesi = domain::JadwalMulaiSesi(j);
    d.Participant = j.Participant;
    d.Author = j.CreatedBy;
    if (auto it = authors.find(j.CreatedBy); it != authors.end()) d.AuthorName = it->second;
    out.push_back(std::move(d));
  }
  return out;
}

std::shared_ptr<domain::JadwalService> NewJadwalService(const container::Repository& repo, const config::Config& cfg) {
  return std::make_shared<jadwalService>(repo, cfg);
}

}  // namespace cbt::service
