#pragma once
// Exam schedules ("jadwals"): which question banks are sat, by whom, on which day, from what time,
// for how long and with which paper settings, and the schedule's state (0 new, 1 active, 8 paused).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "domain/db.hpp"
#include "dto/jadwal_dto.hpp"
#include "dto/skipped_dto.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"
#include "util/types.hpp"

namespace cbt::domain {

inline constexpr std::int64_t kJadwalNew = 0;
inline constexpr std::int64_t kJadwalActive = 1;
inline constexpr std::int64_t kJadwalPaused = 8;

inline constexpr const char* kParticipantGroups = "CP";   // the listed groups, or everybody
inline constexpr const char* kParticipantSpecial = "SP";  // the special participant list

// The JSON text columns hold compact JSON: BanksoalId an array of bank ids in sitting order,
// GroupIds an array of group ids (NULL: no group given), Setting a dto::JadwalSetting object,
// MulaiSesi an array of session start times (the text "null" when none was sent).
struct Jadwal {
  std::string Id;  // random UUID
  std::string BanksoalId;
  NullString GroupIds;
  std::string Alias;
  std::string Tanggal;  // "2024-07-15", local calendar
  std::string Mulai;    // "07:30", local time
  std::int64_t Lama = 0;     // seconds
  std::int64_t MinTest = 0;  // minutes before a participant may finish
  std::int64_t StatusUjian = 0;
  NullString EventId;
  std::int64_t Sesi = 0;            // the session slot open now
  std::int64_t TransitionTime = 0;  // seconds between the parts of a paper
  std::string Setting;
  std::string MulaiSesi;
  bool ViewResult = false;
  std::string Participant;
  std::string CreatedBy;  // the author
  NullTime CreatedAt;
  NullTime UpdatedAt;
  NullTime PausedAt;  // start of the running pause
};
CBT_RECORD(Jadwal,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(BanksoalId, "banksoal_id", ""),
  CBT_FIELD(GroupIds, "group_ids", ""),
  CBT_FIELD(Alias, "alias", ""),
  CBT_FIELD(Tanggal, "tanggal", ""),
  CBT_FIELD(Mulai, "mulai", ""),
  CBT_FIELD(Lama, "lama", ""),
  CBT_FIELD(MinTest, "min_test", ""),
  CBT_FIELD(StatusUjian, "status_ujian", ""),
  CBT_FIELD(EventId, "event_id", ""),
  CBT_FIELD(Sesi, "sesi", ""),
  CBT_FIELD(TransitionTime, "transition_time", ""),
  CBT_FIELD(Setting, "setting", ""),
  CBT_FIELD(MulaiSesi, "mulai_sesi", ""),
  CBT_FIELD(ViewResult, "view_result", ""),
  CBT_FIELD(Participant, "participant", ""),
  CBT_FIELD(CreatedBy, "created_by", ""),
  CBT_FIELD(CreatedAt, "created_at", ""),
  CBT_FIELD(UpdatedAt, "updated_at", ""),
  CBT_FIELD(PausedAt, "paused_at", ""))

// Readers of the JSON text columns: a text that does not decode gives the empty value.
std::vector<std::string> JadwalBanksoalIds(const Jadwal& j);
std::vector<std::string> JadwalGroupIds(const Jadwal& j);
dto::JadwalSetting JadwalSettingOf(const Jadwal& j);
// nullopt when the stored text is "null" or does not decode as a list of texts.
std::optional<std::vector<std::string>> JadwalMulaiSesi(const Jadwal& j);

// Every reader of schedules goes through it. None of its methods runs in a transaction except
// those whose names end in "Tx". Lookups of one row fill `out` with the row or the zero record
// (empty Id). Failures are thrown as the database reports them; nothing is logged here. An empty
// id list is refused with an error (callers test for it first).
class JadwalRepository {
 public:
  virtual ~JadwalRepository() = default;
  // Rows of the author (every row when CreatedBy is empty); the other filters are ignored.
  virtual std::int64_t Count(const Context& ctx, const dto::QueryJadwal& q) = 0;
  virtual void DeleteAll(const Context& ctx) = 0;
  // Deletes the row with that id, of that author unless `author` is empty; false when none matched.
  virtual bool DeleteById(const Context& ctx, const std::string& id, const std::string& author) = 0;
  // Newest first: author when given, state when 0 or more, days from StartDate to EndDate inclusive.
  virtual std::vector<Jadwal> Find(const Context& ctx, const dto::QueryJadwal& q) = 0;
  // The active schedules (state 1), newest first.
  virtual std::vector<Jadwal> FindActive(const Context& ctx) = 0;
  virtual std::vector<Jadwal> FindByEventIds(const Context& ctx, const std::vector<std::string>& eventIds) = 0;
  virtual void FindById(const Context& ctx, const std::string& id, Jadwal& out) = 0;
  virtual std::vector<Jadwal> FindByIds(const Context& ctx, const std::vector<std::string>& ids) = 0;
  virtual std::vector<Jadwal> FindByIdsAndEventId(const Context& ctx, const std::vector<std::string>& ids,
                                                  const std::string& eventId) = 0;
  virtual void Save(const Context& ctx, const Jadwal& j) = 0;
  // Each change below is one statement on the row `id` that writes only its own columns, matches
  // only a row of `author` unless `author` is empty, and answers false when no row matched, so that
  // two administrators changing one schedule at once never undo each other's columns.
  // The edit's columns: banks, groups, alias, day, start, duration, minimum, transition, event,
  // settings, session starts, results view, participant rule and "updated_at"; never the state,
  // the pause, the open session, the author or the creation time.
  virtual bool UpdateDetails(const Context& ctx, const Jadwal& j, const std::string& author) = 0;
  virtual bool UpdateStatus(const Context& ctx, const std::string& id, std::int64_t status,
                            const std::string& author) = 0;
  virtual bool UpdateSesi(const Context& ctx, const std::string& id, std::int64_t sesi, const std::string& author) = 0;
  // Active (1) to paused (8) with the pause's start; false also when the schedule is not active.
  virtual bool PauseIfActive(const Context& ctx, const std::string& id, const Time& pausedAt,
                             const std::string& author) = 0;
  virtual bool UpdateAuthor(const Context& ctx, const std::string& id, const std::string& target,
                            const std::string& author) = 0;
  // The row locked for update inside the caller's transaction, so that its state is read and
  // changed under one lock (a second resume waits here and then finds it active); the zero record
  // when there is none.
  virtual void FindByIdForUpdateTx(const Context& ctx, Tx& tx, const std::string& id, Jadwal& out) = 0;
  // The resume's columns only, inside the caller's transaction: paused to active, no pause, the
  // given day and update time; false when the row is gone or no longer paused.
  virtual bool ResumeTx(const Context& ctx, Tx& tx, const std::string& id, const std::string& tanggal,
                        const Time& updatedAt) = 0;
};

// The caller is the request's administrator ("x-user"). Head masters and operators act on every
// schedule; any other administrator only on the schedules he created, another's answering as
// ErrDataNotFound. Failures are thrown: ErrDataNotFound, ErrPermission, the state messages of
// Pause and Resume, or the database's error.
class JadwalService {
 public:
  virtual ~JadwalService() = default;
  // Readiness of the schedule's banks, images, session rows and quotas.
  virtual dto::JadwalReadiness CheckReadiness(const Context& ctx, const std::string& id) = 0;
  // Why one participant (by exam number) is or is not eligible, line by line; key "" holds the
  // special-list or group line, every other key is a bank code.
  virtual std::map<std::string, std::vector<std::string>> CheckEligibility(const Context& ctx,
                                                                           const dto::CheckEligibilityJadwal& req) = 0;
  // All schedules, or a teacher's own.
  virtual std::int64_t Count(const Context& ctx, const dto::QueryJadwal& q) = 0;
  virtual void Delete(const Context& ctx, const std::string& id) = 0;
  // A new "SP" copy of a schedule whose special list comes from the inquiry list; answers what of
  // that list is not on the copy's special list, as Store does.
  virtual std::vector<dto::SkippedNumber> Duplicate(const Context& ctx, const dto::DuplicateJadwalReq& req) = 0;
  virtual std::vector<dto::JadwalData> Index(const Context& ctx, const dto::QueryJadwal& q) = 0;
  // Participants with a session row for the schedule but no attempt; their exam numbers become a
  // new inquiry list.
  virtual dto::ParticipantNDoneData InquiryHasNotDone(const Context& ctx, const std::string& id) = 0;
  // Exam numbers from column B of the workbook at `path` become a new inquiry list.
  virtual dto::JadwalInqSpecificData InquirySpecific(const Context& ctx, const std::string& path) = 0;
  virtual void Pause(const Context& ctx, const std::string& id) = 0;
  // Back to active; every unfinished attempt is shifted by the paused time, all in one transaction.
  virtual void Resume(const Context& ctx, const std::string& id) = 0;
  virtual void Sesi(const Context& ctx, const std::string& id, std::int64_t sesi) = 0;
  virtual std::vector<dto::JadwalShort> Select(const Context& ctx) = 0;
  virtual void Status(const Context& ctx, const std::string& id, std::int64_t status) = 0;
  // Answers, for an "SP" schedule, what of its inquiry list is not on its special list; the
  // schedule stands either way. Each entry is an exam number with its reason: "not found" (it
  // named no participant) or "not stored" (his row could not be written); an entry whose number is
  // empty speaks for the whole list: "inquiry list not found" (the key is not, or no longer,
  // cached) or "inquiry list unreadable". [] when every number is listed or no key was given.
  virtual std::vector<dto::SkippedNumber> Store(const Context& ctx, const dto::CreateJadwalReq& req) = 0;
  virtual void Transfer(const Context& ctx, const dto::JadwalTransferReq& req) = 0;
  virtual void Update(const Context& ctx, const dto::CreateJadwalReq& req) = 0;
};

}  // namespace cbt::domain
