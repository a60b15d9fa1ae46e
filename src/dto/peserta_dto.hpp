#pragma once
// Request and answer records of the participants: the query of both lists, the list row, the
// body of create and update, and the bodies of deletion and login administration.
#include <cstdint>
#include <string>
#include <vector>

#include "dto/response.hpp"
#include "util/fields.hpp"

namespace cbt::dto {

// The participant query; filled by handlers and services, never bound from JSON. An empty text,
// an empty list or a false flag adds no condition. Find reads Id, NoUjian, JurusanId, AgamaId,
// GroupId, RoomId (with EventId) and Sesi (above 0, with EventId); Paginate reads the paging
// fields, NoUjian, FilterLogin, JurusanId, GroupId, Status (0 or more) and RoomId (any event).
struct QueryPeserta : PaginationReq {
  std::vector<std::string> Id;
  std::string NoUjian;  // a fragment of the exam number, matched literally
  bool FilterLogin = false;
  std::vector<std::string> JurusanId;
  std::vector<std::string> AgamaId;
  std::vector<std::string> GroupId;
  std::string RoomId;
  std::string EventId;
  std::int64_t Status = -1;  // -1: any status
  std::int64_t Sesi = 0;
};

// One row of the administrators' participant list.
struct PesertaDetailData {
  std::string Id;
  std::int64_t Sesi = 0;
  std::string NoUjian;
  std::string AgamaId;
  std::string AgamaName;
  std::string JurusanId;
  std::string JurusanName;
  std::string Nama;
  std::string Password;
  std::int64_t Status = 0;
  std::string BlockReason;
  std::string BlockTime;  // local "YYYY-MM-DD HH:MM:SS", "" when never blocked
  bool AntiBlock = false;
  std::string Ava;  // public URL of the photo, "" without one
};
CBT_RECORD(PesertaDetailData,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Sesi, "sesi", ""),
  CBT_FIELD(NoUjian, "no_ujian", ""),
  CBT_FIELD(AgamaId, "agama_id", ""),
  CBT_FIELD(AgamaName, "agama_name", ""),
  CBT_FIELD(JurusanId, "jurusan_id", ""),
  CBT_FIELD(JurusanName, "jurusan_name", ""),
  CBT_FIELD(Nama, "nama", ""),
  CBT_FIELD(Password, "password", ""),
  CBT_FIELD(Status, "status", ""),
  CBT_FIELD(BlockReason, "block_reason", ""),
  CBT_FIELD(BlockTime, "block_time", ""),
  CBT_FIELD(AntiBlock, "antiblock", ""),
  CBT_FIELD(Ava, "ava", ""))

// Body of create and update. Id is never bound (on update the handler puts in the path's id).
// Ava: a data URL of a PNG or JPEG photo; "" keeps the photo; on update "DELETED" removes it.
struct CreatePesertaReq {
  std::string Id;
  std::int64_t Sesi = 0;
  std::string NoUjian;
  std::string AgamaId;
  std::string JurusanId;
  std::string Nama;
  std::string Password;
  std::int64_t Status = 0;
  std::string BlockReason;
  bool AntiBlock = false;
  std::string Ava;
  // Ava is still the JSON string's content as sent (its escapes read by the photo's worker).
  // Never bound from a body.
  bool AvaJsonEscaped = false;
};
CBT_RECORD(CreatePesertaReq,
  CBT_FIELD(Sesi, "sesi", "required"),
  CBT_FIELD(NoUjian, "no_ujian", "required"),
  CBT_FIELD(AgamaId, "agama_id", "required"),
  CBT_FIELD(JurusanId, "jurusan_id", "required"),
  CBT_FIELD(Nama, "nama", "required"),
  CBT_FIELD(Password, "password", "required"),
  CBT_FIELD(Status, "status", ""),
  CBT_FIELD(BlockReason, "block_reason", ""),
  CBT_FIELD(AntiBlock, "antiblock", ""),
  CBT_FIELD(Ava, "ava", ""))

// {"id": [...]}: deletion, login reset and new passwords.
struct PesertaIdsReq {
  std::vector<std::string> Id;
};
CBT_RECORD(PesertaIdsReq, CBT_FIELD(Id, "id", ""))

// {"ids": [...]}: activation.
struct PesertaActivateReq {
  std::vector<std::string> Ids;
};
CBT_RECORD(PesertaActivateReq, CBT_FIELD(Ids, "ids", ""))

// {"ids": [...], "reason": "..."}: deactivation.
struct PesertaInActivateReq {
  std::vector<std::string> Ids;
  std::string Reason;
};
CBT_RECORD(PesertaInActivateReq, CBT_FIELD(Ids, "ids", ""), CBT_FIELD(Reason, "reason", ""))

// {"confirm": "..."}: the reset of every login.
struct ResetAllLoginReq {
  std::string Confirm;
};
CBT_RECORD(ResetAllLoginReq, CBT_FIELD(Confirm, "confirm", ""))

}  // namespace cbt::dto
