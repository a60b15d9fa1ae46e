/*
 * Manages exam events and builds the participant cards for one event. The methods for deleting,
 * listing, storing and renaming are thin steps over the event repository, where a missing event
 * ends in ErrDataNotFound. StudentCard does the real work: it widens the group filter, takes one
 * page of participants, then loads sessions, seats and rooms for exactly that page and joins them
 * in memory by id. The service keeps no state between calls except its repositories and helpers.
 */
#include "service/event_ujian_service.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "domain/errors.hpp"
#include "domain/event.hpp"
#include "domain/group.hpp"
#include "domain/jadwal.hpp"
#include "domain/peserta.hpp"
#include "domain/room.hpp"
#include "domain/sesi_schedule.hpp"
#include "domain/storage.hpp"
#include "service/jadwal_access.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/time.hpp"

namespace cbt::service {
namespace {

using domain::Event;
using hai::Logged;

// The schedule's start as an instant; a start that cannot be read counts as earliest.
std::int64_t start_of(const domain::Jadwal& j) {
  // Date and time are joined with seconds added, so "2024-05-01" and "07:30" are read as
  // "2024-05-01 07:30:00". The fallback is the smallest instant, which sorts such schedules to the
  // front.
  return timeutil::parse_local_datetime(j.Tanggal + " " + j.Mulai + ":00")
      .value_or(std::numeric_limits<std::int64_t>::min());
}

// Of two seats of one participant, whether `a` was made later (a seat without a time is oldest;
// equal times are told apart by id so that every card shows the same one).
bool newer(const domain::RoomMember& a, const domain::RoomMember& b) {
  const auto at = [](const domain::RoomMember& m) {
    return m.CreatedAt.valid ? m.CreatedAt.value.us : std::numeric_limits<std::int64_t>::min();
  };
  // A strict order, so the outcome does not depend on the sequence in which seats arrive. With
  // equal times, id "b" beats id "a".
  return at(a) != at(b) ? at(a) > at(b) : a.Id > b.Id;
}

class eventUjianService final : public domain::EventService {
 public:
  eventUjianService(const container::Repository& repo, const container::Helper& helper)
      : repoIc_(repo), helperIc_(helper) {}

  void Delete(const Context& ctx, const std::string& id) override {
    const auto e = Logged(ctx, "[ID:201016-1-228123]", [&] { return repoIc_.EventRepository->FindById(ctx, id); });
    if (e.Id.empty()) throw domain::ErrDataNotFound;
    const auto deleted = Logged(ctx, "[ID:201016-1-258123]", [&] { return repoIc_.EventRepository->DeleteById(ctx, id); });
    if (deleted == 0) throw domain::ErrDataNotFound;  // deleted by another request since it was read
  }

  std::vector<dto::EventUjianView1> Index(const Context& ctx) override {
    const auto events = Logged(ctx, "[ID:201015-1-583123]", [&] { return repoIc_.EventRepository->Find(ctx); });
    std::vector<dto::EventUjianView1> out;
    if (events.empty()) return out;
    std::vector<std::string> ids;
    for (const auto& e : events) ids.push_back(e.Id);
    std::unordered_map<std::string, std::vector<dto::JadwalShort>> byEvent;
    for (const auto& j :
         Logged(ctx, "[ID:201016-1-033123]", [&] { return repoIc_.JadwalRepository->FindByEventIds(ctx, ids); }))
      byEvent[j.EventId.value].push_back({j.Id, j.Alias, j.Tanggal});
    out.reserve(events.size());
    for (const auto& e : events) {
      // Indexing creates an empty list for an event without schedules, so the event is still
      // returned. The list is moved out below, which is fine as long as each event id comes up
      // once.
      auto& list = byEvent[e.Id];
      // Dates are compared as text, which follows the calendar when the year comes first:
      // "2024-05-09" sorts before "2024-05-10". Schedules of the same day keep the order of the
      // query.
      std::stable_sort(list.begin(), list.end(),
                       [](const dto::JadwalShort& a, const dto::JadwalShort& b) { return a.Tanggal < b.Tanggal; });
      out.push_back({e.Id, e.Name, std::move(list)});
    }
    return out;
  }

  std::optional<std::vector<dto::EventUjianData>> Select(const Context& ctx) override {
    const auto events = Logged(ctx, "[ID:201221-5-587023]", [&] { return repoIc_.EventRepository->Find(ctx); });
    // No events at all is reported as no value, not as an empty list, so callers can tell the two
    // apart.
    if (events.empty()) return std::nullopt;
    std::vector<dto::EventUjianData> out;
    out.reserve(events.size());
    for (const auto& e : events) out.push_back({e.Id, e.Name});
    return out;
  }

  void Store(const Context& ctx, const dto::EventUjianReq& req) override {
    Event e{util::NewUUID(), req.Name, NowTime(), {}};
    // Copied and not taken from the clock again, so a new event has exactly equal times.
    e.UpdatedAt = e.CreatedAt;
    Logged(ctx, "[ID:201016-1-293123]", [&] { repoIc_.EventRepository->Save(ctx, e); });
  }

  // The name and the time of the change only.
  void Update(const Context& ctx, const dto::EventUjianReq& req) override {
    const auto changed = Logged(ctx, "[ID:201016-1-288123]", [&] {
      return repoIc_.EventRepository->UpdateName(ctx, req.Id, req.Name, NowTime());
    });
    // The count of changed rows doubles as the existence test, so no read is needed beforehand.
    if (changed == 0) throw domain::ErrDataNotFound;
  }

  dto::Pagination<dto::StudentCard> StudentCard(const Context& ctx, const std::string& eventId,
                                                const dto::QueryPeserta& asked) override {
    // A copy, because the filter is widened and its status replaced, while the caller's query is
    // const.
    dto::QueryPeserta q = asked;
    Logged(ctx, "[ID:201100-2-052223]", [&] { groupFiltering(ctx, q); });
    q.Status = -1;

    const auto event = Logged(ctx, "[ID:201122-1-190123", [&] { return repoIc_.EventRepository->FindById(ctx, eventId); });
    if (event.Id.empty()) throw domain::ErrDataNotFound;
    const auto page = Logged(ctx, "[ID:201122-1-170123", [&] { return repoIc_.PesertaRepository->Paginate(ctx, q); });
    auto schedules = Logged(ctx, "[ID:201122-1-200123",
                            [&] { return repoIc_.JadwalRepository->FindByEventIds(ctx, {eventId}); });

    std::vector<std::string> studentIds, jadwalIds;
    for (const auto& p : page.Data) studentIds.push_back(p.Id);
    for (const auto& j : schedules) jadwalIds.push_back(j.Id);

    std::unordered_map<std::string, std::int64_t> sesiOf;  // participant id + ":" + schedule id
    // Both id lists must hold something before sessions are looked up; with either one empty, no
    // card can have a schedule.
    if (!studentIds.empty() && !jadwalIds.empty())
      for (const auto& r : Logged(ctx, "[ID:201122-1-260123", [&] {
             return repoIc_.SesiScheduleRepository->FindByStudentsAndJadwals(ctx, studentIds, jadwalIds);
           }))
        sesiOf[r.StudentId + ":" + r.JadwalId] = r.Sesi;

    std::unordered_map<std::string, std::string> roomOf;  // participant -> room text
    if (!studentIds.empty()) {
      const auto seats = Logged(ctx, "[ID:80G8M1YXFU", [&] {
        return repoIc_.RoomMemberRepository->FindByEventAndStudentIds(ctx, eventId, studentIds);
      });
      if (!seats.empty()) {
        // A participant has one seat per event; where older data holds several, the newest counts.
        std::unordered_map<std::string, const domain::RoomMember*> seatOf;
        // The map points into `seats`, so that list has to outlive it unchanged. emplace keeps the
        // first seat of a participant, and a later one replaces it only if newer: seats made at
        // 10:00, 12:00 and 11:00 leave the one from 12:00.
        for (const auto& s : seats) {
          auto [it, fresh] = seatOf.emplace(s.StudentId, &s);
          if (!fresh && newer(s, *it->second)) it->second = &s;
        }
        std::vector<std::string> roomIds;
        for (const auto& [_, s] : seatOf) roomIds.push_back(s->RoomId);
        std::unordered_map<std::string, std::string> roomText;
        for (const auto& r :
             Logged(ctx, "[ID:K15U0AFS0W", [&] { return repoIc_.RoomRepository->FindByIds(ctx, roomIds); }))
          roomText[r.Id] = "(" + r.Code + ")" + r.Name;
        // A seat whose room was not found adds nothing, and the card then shows an empty room.
        for (const auto& [student, s] : seatOf)
          if (auto it = roomText.find(s->RoomId); it != roomText.end()) roomOf[student] = it->second;
      }
    }

    std::stable_sort(schedules.begin(), schedules.end(),
                     [](const domain::Jadwal& a, const domain::Jadwal& b) { return start_of(a) < start_of(b); });
    // Runs parallel to `schedules` by index, so it must be filled after the sort. Working it out
    // here does it once per schedule instead of once per card.
    std::vector<std::optional<std::vector<std::string>>> starts;
    for (const auto& j : schedules) starts.push_back(domain::JadwalMulaiSesi(j));

    auto out = dto::Pagination<dto::StudentCard>::like(page, {});
    out.Data.reserve(page.Data.size());
    for (const auto& p : page.Data) {
      dto::StudentCard card;
      card.Student = {p.Id, p.NoUjian, roomOf.count(p.Id) ? roomOf[p.Id] : std::string(), p.Password, p.Nama,
                      p.Ava.valid && !p.Ava.value.empty() ? helperIc_.StorageHelper->GetAssetURL(p.Ava.value)
                                                          : std::string()};
      // Walking the sorted schedules gives each card the same time order. A schedule for which the
      // participant has no session is left off the card.
      for (std::size_t i = 0; i < schedules.size(); ++i) {
        auto it = sesiOf.find(p.Id + ":" + schedules[i].Id);
        if (it == sesiOf.end()) continue;
        const auto sesi = it->second;
        std::string time;
        // Sessions count from 1 and the list from 0, so session 2 takes element 1. A session
        // outside the list, or a schedule without start times, still appears on the card but with
        // an empty time.
        if (starts[i] && sesi >= 1 && sesi <= static_cast<std::int64_t>(starts[i]->size()))
          time = (*starts[i])[static_cast<std::size_t>(sesi - 1)];
        card.Schedules.push_back({schedules[i].Id, sesi, schedules[i].Alias, time, schedules[i].Tanggal});
      }
      out.Data.push_back(std::move(card));
    }
    return out;
  }

 private:
  // The first group's direct sub-groups join the filter (one level only).
  void groupFiltering(const Context& ctx, dto::QueryPeserta& q) {
    // With groups g1 and g7 asked for, and g2 and g3 directly below g1, the filter becomes g1, g7,
    // g2, g3; nothing is looked up below g7. An empty filter stays empty.
    if (q.GroupId.empty()) return;
    const auto first = q.GroupId.front();
    for (const auto& g :
         Logged(ctx, "[ID:201100-1-052223]", [&] { return repoIc_.GroupRepository->FindByParentId(ctx, first); }))
      q.GroupId.push_back(g.Id);
  }

  container::Repository repoIc_;
  container::Helper helperIc_;
};

}  // namespace

std::shared_ptr<domain::EventService> NewEventUjianService(const container::Repository& repo,
                                                          const container::Helper& helper) {
  return std::make_shared<eventUjianService>(repo, helper);
}

}  // namespace cbt::service
