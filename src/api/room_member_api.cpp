// Room members: the seats of a room and/or an exam event, and their removal by id.
#include <chrono>
#include <string>
#include <vector>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/room.hpp"

namespace cbt::api {
namespace {
constexpr std::chrono::milliseconds kRoomTimeout{60000};
}  // namespace

void NewRoomMember(Router& r, const Svc& s, const Mw& authenticateUser, const Authz& authz) {
  auto rooms = s.RoomService;
  // Without the room service neither route exists, so the handlers need no null test.
  if (!rooms) return;

  r.get("/api/v1/room-members", {authenticateUser, authz("0021K")},
        plain({kRoomTimeout}, [rooms](Context& ctx, http::Request& req) {
          // The braces fill the fields by position, room before event; a missing key becomes an
          // empty text.
          dto::QueryRoomMember q{req.query_or("roomId", ""), req.query_or("eventId", "")};
          return rooms->Members(ctx, q);
        }));

  // "a,b" names two seats.
  r.del("/api/v1/room-members/:id", {authenticateUser, authz("0021M")},
        by_id({kRoomTimeout}, [rooms](Context& ctx, const std::string& path) {
          std::vector<std::string> ids;
          std::size_t pos = 0;
          // For "a,b" the first pass finds the comma at 1, stores "a" and moves `pos` to 2; the
          // second finds none, stores "b" and stops. Empty pieces are kept: "a,,b" gives three
          // entries.
          while (true) {
            const auto comma = path.find(',', pos);
            ids.push_back(path.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
            if (comma == std::string::npos) break;
            pos = comma + 1;
          }
          rooms->Delete(ctx, ids);
          return std::string();
        }));
}

}  // namespace cbt::api
