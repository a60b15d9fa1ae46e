#pragma once
// The payloads of the real-time hub's messages. Every message is one text frame holding
// {"event": name, "data": payload}.
#include <cstdint>
#include <string>

#include "dto/device_dto.hpp"
#include "util/fields.hpp"

namespace cbt::dto {

// A participant's loss ("is_focus" false) or regain of the exam application's focus.
struct FocusPesertaData {
  std::string PesertaId;
  bool IsFocus = false;
};
CBT_RECORD(FocusPesertaData,
  CBT_FIELD(PesertaId, "peserta_id", ""),
  CBT_FIELD(IsFocus, "is_focus", ""))

// A participant's answering progress: the answered count, a slash and the number of questions.
struct ProgressExam {
  std::string StudentId;
  std::string Progress;
};
CBT_RECORD(ProgressExam,
  CBT_FIELD(StudentId, "student_id", ""),
  CBT_FIELD(Progress, "progress", ""))

// An administrator's announcement; an empty "peserta_id" means every connected participant.
struct AnnouncementData {
  std::string PesertaId;
  std::string Message;
};
CBT_RECORD(AnnouncementData,
  CBT_FIELD(PesertaId, "peserta_id", ""),
  CBT_FIELD(Message, "message", ""))

// The announcement's answer: how many sockets' send queues took it.
struct AnnouncementSent {
  std::int64_t Sent = 0;
};
CBT_RECORD(AnnouncementSent, CBT_FIELD(Sent, "sent", ""))

// The envelope of every hub message.
template <class T>
struct SocketData {
  std::string Event;
  T Data{};
};

// Event names.
inline constexpr const char* kEventConnection = "ch-dt";    // a participant socket came or went
inline constexpr const char* kEventFocus = "fc-dt";         // a focus report
inline constexpr const char* kEventBlock = "co-bk";         // a block
inline constexpr const char* kEventProgress = "pe-pg";      // answering progress
inline constexpr const char* kEventAnnouncement = "an-msg";  // an announcement

}  // namespace cbt::dto

namespace cbt::json {
template <class T>
struct Encoder<dto::SocketData<T>> {
  static void write(Writer& w, const dto::SocketData<T>& m) {
    w.begin_object();
    w.key("event").value(m.Event);
    w.key("data");
    json::write(w, m.Data);
    w.end_object();
  }
};
}  // namespace cbt::json
