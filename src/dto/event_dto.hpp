#pragma once
// Exam events and the student cards as the API receives and answers them.
#include <cstdint>
#include <string>
#include <vector>

#include "dto/jadwal_dto.hpp"
#include "util/fields.hpp"

namespace cbt::dto {

// The body of creation and change; Id is the path's id on change, never read from the body.
struct EventUjianReq {
  std::string Id;
  std::string Name;
};
CBT_RECORD(EventUjianReq, CBT_FIELD(Name, "name", "required"))

struct EventUjianData {
  std::string Id;
  std::string Name;
};
CBT_RECORD(EventUjianData, CBT_FIELD(Id, "id", ""), CBT_FIELD(Name, "name", ""))

// An event with its schedules by day.
struct EventUjianView1 {
  std::string Id;
  std::string Name;
  std::vector<JadwalShort> Schedules;
};
CBT_RECORD(EventUjianView1, CBT_FIELD(Id, "id", ""), CBT_FIELD(Name, "name", ""),
           CBT_FIELD(Schedules, "schedules", ""))

struct StudentCardData {
  std::string Id;
  std::string NoUjian;
  std::string Ruang;     // "(" + room code + ")" + room name; "" without a room in the event
  std::string Password;  // as stored
  std::string Name;
  std::string Ava;  // public URL of the photo; "" without one
};
CBT_RECORD(StudentCardData,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(NoUjian, "no_ujian", ""),
  CBT_FIELD(Ruang, "ruang", ""),
  CBT_FIELD(Password, "password", ""),
  CBT_FIELD(Name, "name", ""),
  CBT_FIELD(Ava, "ava", ""))

struct StudentCardSchedule {
  std::string Id;
  std::int64_t Sesi = 0;
  std::string Alias;
  std::string Time;  // the session's start from the schedule's "mulai_sesi"; "" when it has none
  std::string Date;
};
CBT_RECORD(StudentCardSchedule,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Sesi, "sesi", ""),
  CBT_FIELD(Alias, "alias", ""),
  CBT_FIELD(Time, "time", ""),
  CBT_FIELD(Date, "date", ""))

struct StudentCard {
  StudentCardData Student;
  std::vector<StudentCardSchedule> Schedules;
};
CBT_RECORD(StudentCard, CBT_FIELD(Student, "student", ""), CBT_FIELD(Schedules, "schedules", ""))

}  // namespace cbt::dto
