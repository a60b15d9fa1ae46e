#pragma once
// Exam events as administrators keep them, and the student cards of an event: a page of
// participants, each with his room in the event and the event's schedules he has a session in.
#include <optional>
#include <string>
#include <vector>

#include "dto/event_dto.hpp"
#include "dto/peserta_dto.hpp"
#include "dto/response.hpp"
#include "util/context.hpp"

namespace cbt::domain {

// An event that does not exist is ErrDataNotFound; other failures are thrown as they come.
class EventService {
 public:
  virtual ~EventService() = default;
  // Schedules keep their event id and room assignments theirs.
  virtual void Delete(const Context& ctx, const std::string& id) = 0;
  // Newest first, each with its schedules by day; [] without events.
  virtual std::vector<dto::EventUjianView1> Index(const Context& ctx) = 0;
  // Newest first; absent (null) without events.
  virtual std::optional<std::vector<dto::EventUjianData>> Select(const Context& ctx) = 0;
  virtual void Store(const Context& ctx, const dto::EventUjianReq& req) = 0;
  // The filter's GroupId, JurusanId, RoomId and paging are used (the first group widened by its
  // direct sub-groups).
  virtual dto::Pagination<dto::StudentCard> StudentCard(const Context& ctx, const std::string& eventId,
                                                       const dto::QueryPeserta& q) = 0;
  virtual void Update(const Context& ctx, const dto::EventUjianReq& req) = 0;
};

}  // namespace cbt::domain
