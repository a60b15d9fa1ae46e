// Participants: the select list, the administrators' list, create, change and delete, the
// workbook and photo imports, and login administration (who is signed in, ending sessions,
// activation and blocking, new passwords).
#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/peserta.hpp"
#include "service/hub_service.hpp"
#include "service/peserta_service.hpp"

namespace cbt::api {
namespace {

// Only the workbook import uses this deadline; the other routes here keep the default of Spec.
constexpr std::chrono::milliseconds kWorkbookTimeout{60000};

// A decimal integer, or `fallback` when the text is absent or is not one.
std::int64_t int_or(const std::string* text, std::int64_t fallback) {
  // A null pointer stands for a query key that was not sent, so callers can pass query_value's
  // result straight in.
  if (!text) return fallback;
  std::int64_t v = 0;
  const char* b = text->data();
  const char* e = b + text->size();
  // std::from_chars reads a leading minus but rejects a plus, so one plus is stepped over by hand:
  // "+5" gives 5, and a lone "+" leaves nothing to parse and ends in the fallback.
  if (b != e && *b == '+') ++b;
  auto [end, ec] = std::from_chars(b, e, v);
  // Parsing stops at the first character that is no digit, so `end` must have reached the end of
  // the text: "12a" yields the fallback and not 12. A number too large for 64 bits sets `ec` and
  // falls back as well.
  if (ec != std::errc() || end != e || b == e) return fallback;
  return v;
}

// Wraps a single query value for the list-typed filter fields. The text is not split: "1,2"
// becomes one element "1,2", and an empty text gives an empty list.
std::vector<std::string> one_or_none(const std::string& v) {
  if (v.empty()) return {};
  return {v};
}

// Binds the body, refusing it bare (`bindStatus`) when it cannot be bound or names no ids.
template <class Req, class Ids, class Fn>
http::Handler ids_body(int bindStatus, Ids Req::*ids, Fn fn) {
  // Captures by copy because the handler outlives this call; `mutable` lets the stored `fn` be
  // passed on as a non-const object.
  return [=](http::Request& req, http::Response& res) mutable {
    Req body{};
    if (!bind_body(req, body)) {
      res.bare(bindStatus);
      return;
    }
    // An empty list is refused with a fixed 400, whatever `bindStatus` is. On the activate route,
    // which passes 422, an unreadable body answers 422 but a readable one with no ids answers 400.
    // The service operation therefore gets at least one id.
    if ((body.*ids).empty()) {
      res.bare(400);
      return;
    }
    Context ctx = request_context(req, Spec{}.timeout);
    detail::call_and_answer(res, Spec{}, fn, ctx, body);
  };
}

// The photo as the route found it: a large data URL still as sent, for the photo's worker to read.
void take_photo(dto::CreatePesertaReq& req, const domain::DataURLText& photo) {
  // When the flag is set, the text and AvaJsonEscaped must be set together: the text still carries
  // its JSON escapes, and the flag is what tells the later reader so.
  if (!photo.json_escaped) return;  // bound with the rest: req.Ava holds it
  req.Ava.assign(photo.text);
  req.AvaJsonEscaped = true;
}

}  // namespace

// Adds the participant routes to the router. The handlers run long after this function has
// returned, so they hold their own copies of the service pointer, the hub pointer and the web
// socket switch and keep no reference to the parameters.
void NewPeserta(Router& r, const Svc& s, const Validator&, const config::Config& cfg, const Hub& hub,
                const Mw& authenticateUser, const Authz& authz) {
  auto pesertas = s.PesertaService;
  // Without a participant service no route is added, which is why the handlers below use the
  // pointer without testing it.
  if (!pesertas) return;
  // Read once at registration: the handler captures the bool and not `cfg`, so a later change of
  // the setting has no effect on it.
  const bool wsActive = cfg.Server.WebSocketActive;

  // Asks for a signed-in user but no permission code, unlike the administrators' list below. The
  // keys are in snake case here (group_id), while that list reads groupId.
  r.get("/api/v1/pesertas-select", {authenticateUser},
        plain({}, [pesertas](Context& ctx, http::Request& req) {
          dto::QueryPeserta q;
          q.GroupId = one_or_none(req.query_or("group_id", ""));
          q.JurusanId = one_or_none(req.query_or("jurusan_id", ""));
          q.NoUjian = req.query_or("no_ujian", "");
          q.RoomId = req.query_or("room_id", "");
          q.EventId = req.query_or("event_id", "");
          // A missing or malformed session number becomes 0, so the service cannot tell it from an
          // explicit sesi=0.
          q.Sesi = int_or(req.query_value("sesi"), 0);
          return pesertas->Select(ctx, q);
        }));

  r.get("/api/v1/pesertas", {authenticateUser, authz("0001A")},
        plain({}, [pesertas](Context& ctx, http::Request& req) {
          dto::QueryPeserta q;
          // The cast assigns only the pagination base of `q`; the filter fields declared in
          // QueryPeserta itself are left as they are.
          static_cast<dto::PaginationReq&>(q) =
              dto::pagination_from_query(req.query_value("page"), req.query_value("perPage"));
          // The fallback is -1 so that status=0 stays a value of its own: "0" passes 0, while a
          // missing key or "x" passes -1.
          q.Status = int_or(req.query_value("status"), -1);
          q.SortBy = req.query_or("sortBy", "");
          q.SortDirection = req.query_or("sortDirection", "");
          q.GroupId = one_or_none(req.query_or("groupId", ""));
          q.JurusanId = one_or_none(req.query_or("jurusanId", ""));
          q.NoUjian = req.query_or("noUjian", "");
          return pesertas->Index(ctx, q);
        }));

  r.get("/api/v1/pesertas-login", {authenticateUser, authz("0015A")},
        plain({}, [pesertas](Context& ctx, http::Request& req) {
          dto::QueryPeserta q;
          static_cast<dto::PaginationReq&>(q) =
              dto::pagination_from_query(req.query_value("page"), req.query_value("perPage"));
          q.GroupId = one_or_none(req.query_or("groupId", ""));
          q.JurusanId = one_or_none(req.query_or("jurusanId", ""));
          // This key is in snake case although its neighbours are in camel case; clients send
          // these exact names, so renaming one silently drops the filter.
          q.NoUjian = req.query_or("no_ujian", "");
          q.RoomId = req.query_or("roomId", "");
          return pesertas->IndexLogin(ctx, q);
        }));

  r.post("/api/v1/pesertas-login/reset", {authenticateUser, authz("0015A")},
         ids_body(400, &dto::PesertaIdsReq::Id, [pesertas](Context& ctx, dto::PesertaIdsReq& req) {
           pesertas->ResetLogin(ctx, req.Id);
           return std::string();
         }));

  r.post("/api/v1/pesertas-login/reset-all", {authenticateUser, authz("0015A")},
         [pesertas](http::Request& req, http::Response& res) {
           dto::ResetAllLoginReq body;
           // This request carries no ids, so the confirmation text takes the place of the id check
           // in ids_body. A wrong text gets the same bare 400 as an unreadable body, and the
           // service is not called.
           if (!bind_body(req, body) || body.Confirm != service::kResetAllLoginConfirm) {
             res.bare(400);
             return;
           }
           Context ctx = request_context(req, Spec{}.timeout);
           auto run = [&] {
             pesertas->ResetAllLogin(ctx);
             return std::string();
           };
           detail::call_and_answer(res, Spec{}, run);
         });

  r.post("/api/v1/pesertas", {authenticateUser, authz("0001B")},
         json_picture<dto::CreatePesertaReq>(&dto::CreatePesertaReq::Ava, "ava", {},
                                             [pesertas](Context& ctx, dto::CreatePesertaReq& req,
                                                        const domain::DataURLText& photo) {
           // Drops an id sent in the body before Store sees it, so a create request cannot name
           // the record it writes.
           req.Id.clear();
           take_photo(req, photo);
           pesertas->Store(ctx, req);
           return std::string();
         }),
         PhotoRoute());

  r.post("/api/v1/pesertas/delete", {authenticateUser, authz("0001E")},
         ids_body(400, &dto::PesertaIdsReq::Id, [pesertas](Context& ctx, dto::PesertaIdsReq& req) {
           pesertas->Delete(ctx, req.Id);
           return std::string();
         }));

  // Uploads are read where the server streamed them (a folder of this request only, removed
  // afterwards) rather than under the client's file name in the shared temporary folder.
  // The answer lists the stored photos that name no participant and the entries not stored.
  r.post("/api/v1/pesertas-photos", {authenticateUser, authz("0001F")},
         upload("photos", {}, [pesertas](Context& ctx, const http::UploadedFile& file) {
           return pesertas->BulkPhoto(ctx, file.path);
         }),
         PhotoZipRoute());

  // Field "master" carries the workbook. The answer's data is the empty text, whereas the photo
  // import above returns the service's result.
  r.post("/api/v1/pesertas-master", {authenticateUser, authz("0001C")},
         upload("master", {kWorkbookTimeout}, [pesertas](Context& ctx, const http::UploadedFile& file) {
           pesertas->StoreFromExcel(ctx, file.path);
           return std::string();
         }));

  r.put("/api/v1/pesertas/:id", {authenticateUser, authz("0001D")},
        json_picture<dto::CreatePesertaReq>(&dto::CreatePesertaReq::Ava, "ava", {},
                                            [pesertas](Context& ctx, dto::CreatePesertaReq& body,
                                                       const domain::DataURLText& photo, http::Request& req) {
          // The id in the path replaces one in the body: a PUT to /pesertas/9 with id 7 in its
          // body updates 9. It has to be set before Update runs.
          body.Id = req.param_or_empty("id");
          take_photo(body, photo);
          pesertas->Update(ctx, body);
          return std::string();
        }),
        PhotoRoute());

  // The only ids_body route here that answers an unreadable body with 422 instead of 400.
  r.post("/api/v1/pesertas-activate", {authenticateUser, authz("0001G")},
         ids_body(422, &dto::PesertaActivateReq::Ids, [pesertas](Context& ctx, dto::PesertaActivateReq& req) {
           pesertas->Activate(ctx, req.Ids);
           return std::string();
         }));

  r.post("/api/v1/pesertas-in-activate", {authenticateUser, authz("0001H")},
         ids_body(400, &dto::PesertaInActivateReq::Ids,
                  [pesertas, hub, wsActive](Context& ctx, dto::PesertaInActivateReq& req) {
                    // The service returns the participants it blocked, and only these are
                    // announced, not every id requested. The hub is told after the call has
                    // returned, so if InActivate throws, no block message goes out.
                    const auto blocked = pesertas->InActivate(ctx, req.Ids, req.Reason);
                    // The participant's open exam client learns the reason, the proctors the block.
                    if (wsActive && hub)
                      for (const auto& p : blocked) hub->Block({p.Id, req.Reason});
                    return std::string();
                  }));

  r.post("/api/v1/pesertas-regenerate-password", {authenticateUser, authz("0001I")},
         [pesertas](http::Request& req, http::Response& res) {
           dto::PesertaIdsReq body;
           // Does not go through ids_body: only an unreadable body is refused here, and an empty
           // id list is passed on to the service.
           if (!bind_body(req, body)) {
             res.bare(400);
             return;
           }
           Context ctx = request_context(req, Spec{}.timeout);
           auto run = [&] {
             pesertas->ReGeneratePassword(ctx, body.Id);
             return std::string();
           };
           detail::call_and_answer(res, Spec{}, run);
         });
}

}  // namespace cbt::api
