#pragma once
// Exam schedules as the API receives and answers them, with the special participant lists, the
// inquiries and the readiness and eligibility checks.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dto/banksoal_dto.hpp"
#include "dto/group_dto.hpp"
#include "dto/response.hpp"
#include "util/fields.hpp"

namespace cbt::dto {

// The paper settings of a schedule, stored as the JSON object of these four keys in this order.
struct JadwalSetting {
  bool AcakOpsi = false;   // shuffle the options of each question
  bool AcakSoal = false;   // shuffle the questions
  bool Token = false;      // enrolment asks for the exam token
  bool AllowVoid = false;  // handed to the participant's question sheet
};
CBT_RECORD(JadwalSetting,
  CBT_FIELD(AcakOpsi, "acak_opsi", ""),
  CBT_FIELD(AcakSoal, "acak_soal", ""),
  CBT_FIELD(Token, "token", ""),
  CBT_FIELD(AllowVoid, "allow_void", ""))

// The body that creates a schedule and the body that changes one. Id is never read from the body:
// the change route takes it from the path. Lama is in minutes.
struct CreateJadwalReq {
  std::string Id;
  std::string Alias;
  std::string Participant;  // "CP" (groups, or everybody) or "SP" (the special list)
  std::optional<std::vector<std::string>> BanksoalId;
  std::string EventId;
  std::vector<std::string> GroupId;
  std::int64_t Lama = 0;
  std::int64_t MinTest = 0;
  std::int64_t TransitionTime = 0;
  JadwalSetting Setting;
  std::string Tanggal;
  bool ViewResult = false;
  std::string Waktu;
  std::optional<std::vector<std::string>> MulaiSesi;  // absent: stored as the text "null"
  std::string InquiryKey;                             // the inquiry list of an "SP" creation
};
CBT_RECORD(CreateJadwalReq,
  CBT_FIELD(Alias, "alias", "required"),
  CBT_FIELD(Participant, "participant", "required"),
  CBT_FIELD(BanksoalId, "banksoal_id", "required,min=1"),
  CBT_FIELD(EventId, "event_id", ""),
  CBT_FIELD(GroupId, "group_id", ""),
  CBT_FIELD(Lama, "lama", "required"),
  CBT_FIELD(MinTest, "min_test", ""),
  CBT_FIELD(TransitionTime, "transition_time", ""),
  CBT_FIELD(Setting, "setting", ""),
  CBT_FIELD(Tanggal, "tanggal", "required"),
  CBT_FIELD(ViewResult, "view_result", ""),
  CBT_FIELD(Waktu, "waktu", "required"),
  CBT_FIELD(MulaiSesi, "mulai_sesi", ""),
  CBT_FIELD(InquiryKey, "inquiry_key", ""))

struct DuplicateJadwalReq {
  std::string Id;          // the schedule to copy
  std::string InquiryKey;  // the copy's special list
};
CBT_RECORD(DuplicateJadwalReq,
  CBT_FIELD(Id, "id", "required"),
  CBT_FIELD(InquiryKey, "inquiry_key", "required"))

struct JadwalTransferReq {
  std::string Id;
  std::string Target;  // the new author
};
CBT_RECORD(JadwalTransferReq, CBT_FIELD(Id, "id", ""), CBT_FIELD(Target, "target", ""))

struct JadwalStatusReq {
  std::int64_t Status = 0;
};
CBT_RECORD(JadwalStatusReq, CBT_FIELD(Status, "status", ""))

struct JadwalSesiReq {
  std::int64_t Sesi = 0;
};
CBT_RECORD(JadwalSesiReq, CBT_FIELD(Sesi, "sesi", ""))

// Filter of the schedule lists. Days compare as texts (year-month-day orders correctly).
struct QueryJadwal {
  std::string StartDate;
  std::string EndDate;
  std::int64_t Status = -1;  // below 0: any state
  std::string CreatedBy;
};

// A schedule in selection boxes and beside its exam event.
struct JadwalShort {
  std::string Id;
  std::string Alias;
  std::string Tanggal;
};
CBT_RECORD(JadwalShort, CBT_FIELD(Id, "id", ""), CBT_FIELD(Alias, "alias", ""), CBT_FIELD(Tanggal, "tanggal", ""))

// One schedule of the full list; "lama" in seconds as stored.
struct JadwalData {
  std::string Id;
  std::string Alias;
  std::string Tanggal;
  std::string Mulai;
  std::int64_t Lama = 0;
  std::int64_t Status = 0;
  std::int64_t Sesi = 0;
  std::int64_t TransitionTime = 0;
  std::string EventId;
  std::string EventName;
  std::vector<BanksoalShort> Banksoal;  // "matpel_name" sent empty
  std::vector<GroupData> Group;
  std::int64_t MinTest = 0;
  JadwalSetting Setting;
  bool ViewResult = false;
  std::optional<std::vector<std::string>> MulaiSesi;
  std::string Participant;
  std::string Author;
  std::string AuthorName;
};
CBT_RECORD(JadwalData,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Alias, "alias", ""),
  CBT_FIELD(Tanggal, "tanggal", ""),
  CBT_FIELD(Mulai, "mulai", ""),
  CBT_FIELD(Lama, "lama", ""),
  CBT_FIELD(Status, "status", ""),
  CBT_FIELD(Sesi, "sesi", ""),
  CBT_FIELD(TransitionTime, "transition_time", ""),
  CBT_FIELD(EventId, "event_id", ""),
  CBT_FIELD(EventName, "event_name", ""),
  CBT_FIELD(Banksoal, "banksoal", ""),
  CBT_FIELD(Group, "group", ""),
  CBT_FIELD(MinTest, "min_test", ""),
  CBT_FIELD(Setting, "setting", ""),
  CBT_FIELD(ViewResult, "view_result", ""),
  CBT_FIELD(MulaiSesi, "mulai_sesi", ""),
  CBT_FIELD(Participant, "participant", ""),
  CBT_FIELD(Author, "author", ""),
  CBT_FIELD(AuthorName, "author_name", ""))

// ---------------------------------------------------------------- special participant lists

struct CreateJadwalPesertaReq {
  std::string JadwalId;
  std::vector<std::string> NoUjian;
};
CBT_RECORD(CreateJadwalPesertaReq, CBT_FIELD(JadwalId, "jadwal_id", ""), CBT_FIELD(NoUjian, "no_ujian", ""))

struct QueryJadwalPeserta {
  std::string JadwalId;
};

// One entry of a shown special list: the row's id and its participant.
struct JadwalPesertaMasterData {
  std::string Id;
  PesertaData Peserta;
};
CBT_RECORD(JadwalPesertaMasterData, CBT_FIELD(Id, "id", ""), CBT_FIELD(Peserta, "peserta", ""))

// The body of the routes that delete rows by id.
struct IdsReq {
  std::vector<std::string> Id;
};
CBT_RECORD(IdsReq, CBT_FIELD(Id, "id", ""))

// The answer of the workbook inquiry.
struct JadwalInqSpecificData {
  std::string InquiryKey;
  std::int64_t TotalData = 0;
};
CBT_RECORD(JadwalInqSpecificData, CBT_FIELD(InquiryKey, "inquiry_key", ""), CBT_FIELD(TotalData, "total_data", ""))

// The answer of the inquiry of participants with a session row but no attempt.
struct ParticipantNDoneData {
  std::vector<PesertaData> Peserta;
  std::string InquiryKey;
};
CBT_RECORD(ParticipantNDoneData, CBT_FIELD(Peserta, "peserta", ""), CBT_FIELD(InquiryKey, "inquiry_key", ""))

// ---------------------------------------------------------------- readiness and eligibility

struct JadwalReadiness {
  std::int64_t TotalBrokenImage = 0;
  std::int64_t BanksoalNotFound = 0;
  std::int64_t NotInSesi = 0;  // -1 when not measured
  // bank code -> its quota lines; absent (null) in the early answer for missing banks. A bank
  // built on a competence without items maps to null.
  std::optional<std::map<std::string, std::optional<std::vector<std::string>>>> TotalSoal;
};
CBT_RECORD(JadwalReadiness,
  CBT_FIELD(TotalBrokenImage, "total_broken_image", ""),
  CBT_FIELD(BanksoalNotFound, "banksoal_not_found", ""),
  CBT_FIELD(NotInSesi, "not_in_sesi", ""),
  CBT_FIELD(TotalSoal, "total_soal", ""))

struct CheckEligibilityJadwal {
  std::string JadwalId;  // always the path's id
  std::string NoUjian;
};
CBT_RECORD(CheckEligibilityJadwal, CBT_FIELD(JadwalId, "jadwal_id", ""), CBT_FIELD(NoUjian, "no_ujian", ""))

}  // namespace cbt::dto
