#pragma once
// The participant's road into an exam: today's list, enrolment and the inquiry before the start.
#include <cstdint>
#include <string>

#include "util/fields.hpp"

namespace cbt::dto {

// One entry of today's exams. Active: the entry comes from an existing attempt; Token: an exam
// token must be typed at enrolment; Allow: he may enrol now; Status: the attempt's status, -1
// without one.
struct JadwalPesertaData {
  std::string Id;
  bool Active = false;
  std::string Alias;
  std::string Tanggal;
  std::string Mulai;
  bool Token = false;
  bool Allow = false;
  std::int32_t Status = -1;
};
CBT_RECORD(JadwalPesertaData,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Active, "active", ""),
  CBT_FIELD(Alias, "alias", ""),
  CBT_FIELD(Tanggal, "tanggal", ""),
  CBT_FIELD(Mulai, "mulai", ""),
  CBT_FIELD(Token, "token", ""),
  CBT_FIELD(Allow, "allow", ""),
  CBT_FIELD(Status, "status", ""))

// The token is passed on as typed: neither trimmed nor upper-cased.
struct EnrollReq {
  std::string JadwalId;
  std::string Token;
};
CBT_RECORD(EnrollReq,
  CBT_FIELD(JadwalId, "jadwal_id", ""),
  CBT_FIELD(Token, "token", ""))

// Waktu is the schedule's start (hour:minute), Durasi its length in seconds.
struct InquiryData {
  std::string Alias;
  std::string Tanggal;
  std::string Waktu;
  std::int64_t Durasi = 0;
  std::int32_t Status = 0;
  bool CanStart = false;
};
CBT_RECORD(InquiryData,
  CBT_FIELD(Alias, "alias", ""),
  CBT_FIELD(Tanggal, "tanggal", ""),
  CBT_FIELD(Waktu, "waktu", ""),
  CBT_FIELD(Durasi, "durasi", ""),
  CBT_FIELD(Status, "status", ""),
  CBT_FIELD(CanStart, "can_start", ""))

}  // namespace cbt::dto
