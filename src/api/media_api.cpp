// Media library routes: an image as a data URL (JSON) or any file (multipart).
#include <chrono>
#include <string>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/media.hpp"

namespace cbt::api {
namespace {

constexpr std::chrono::milliseconds kMediaTimeout{15000};
// Data-URL bodies carry whole pictures (the default of SERVER_MAX_BODY_SIZE).
constexpr std::size_t kDataURLBodyLimit = 64ull * 1024 * 1024;

}  // namespace

void NewMedia(Router& r, const Svc& s, const Mw& authenticateUser) {
  auto service = s.MediaService;

  http::RouteOptions json_opts = PhotoRoute();
  json_opts.body_limit = kDataURLBodyLimit;
  // Only "parent_id" and "media" are bound: a JSON body never selects binary mode. The data URL
  // goes to the picture's worker as sent, not parsed nor decoded on the request thread.
  r.post("/api/v1/medias", {authenticateUser},
         json_picture<dto::CreateMediaBody>(
             &dto::CreateMediaBody::Media, "media", {kMediaTimeout, BindFail::Bare400, {}},
             [service](Context& ctx, dto::CreateMediaBody& body, const domain::DataURLText& picture) {
               dto::CreateMediaReq req{body.ParentId, std::string(picture.text), false, picture.json_escaped};
               return service->Store(ctx, req);
             }),
         json_opts);

  // The server has already streamed the part "file" into a folder of its own under TMPDIR; the
  // service copies it into the owner's media folder under a name of its own.
  r.post("/api/v1/medias-bin", {authenticateUser}, [service](http::Request& req, http::Response& res) {
    const http::UploadedFile* file = req.file("file");
    if (!file) {
      res.bare(400);
      return;
    }
    const std::string* parent = req.form_value("parent_id");
    dto::CreateMediaReq body{parent ? *parent : std::string(), file->path, true};
    Context ctx = request_context(req, kMediaTimeout);
    try {
      answer_ok(res, service->Store(ctx, body));
    } catch (...) {
      answer_error(res, std::current_exception(), {});
    }
  });
}

}  // namespace cbt::api
