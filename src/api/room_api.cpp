// Rooms: the list, the import of rooms and seats of one exam event from a workbook, and the
// correction of codes and names.
#include <chrono>
#include <string>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/room.hpp"

namespace cbt::api {
namespace {
constexpr std::chrono::milliseconds kRoomTimeout{60000};
}  // namespace

void NewRoom(Router& r, const Svc& s, const Mw& authenticateUser, const Authz& authz) {
  auto rooms = s.RoomService;
  if (!rooms) return;

  r.get("/api/v1/rooms", {authenticateUser},
        plain({kRoomTimeout}, [rooms](Context& ctx, http::Request&) { return rooms->Index(ctx); }));

  // The upload is read where the server streamed it (a folder of this request only, removed
  // afterwards) rather than under the client's file name in the shared temporary folder.
  // The answer lists the exam numbers that got no seat.
  r.post("/api/v1/rooms/upload-master", {authenticateUser, authz("0021L")},
         [rooms](http::Request& req, http::Response& res) {
           const std::string* id = req.form_value("id");
           const std::string eventId = id ? *id : std::string();
           upload("master", {kRoomTimeout}, [rooms, eventId](Context& ctx, const http::UploadedFile& file) {
             return rooms->StoreFromExcel(ctx, eventId, file.path);
           })(req, res);
         });

  r.add("PATCH", "/api/v1/rooms", {authenticateUser, authz("0021N")},
          json<dto::RoomUpdateReq>({kRoomTimeout, BindFail::Bare422}, [rooms](Context& ctx, dto::RoomUpdateReq& req) {
            rooms->Update(ctx, req.Rooms);
            return std::string();
          }));
}

}  // namespace cbt::api
