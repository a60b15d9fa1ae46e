#include "api/restore_route.hpp"

#include <charconv>
#include <chrono>
#include <string_view>

#include "api/handler.hpp"
#include "util/storage_path.hpp"

namespace cbt::api {
namespace {

constexpr std::chrono::milliseconds kDeadline{300000};

// The restore writes about the archive's size into the storage folder: refuse at once what
// cannot fit, rather than after a long upload and a half-written folder. A body of unknown length
// (chunked) or a folder that cannot be examined is let through.
http::Middleware room_check(std::string storage) {
  return [storage = std::move(storage)](http::Request& req, http::Response& res, const http::Next& next) {
    const std::string* len = req.header("Content-Length");
    std::uint64_t size = 0;
    if (len && std::from_chars(len->data(), len->data() + len->size(), size).ec == std::errc()) {
      const auto free = util::FreeBytes(storage);
      if (free && size > *free) {
        res.json(507, dto::NewErrResponse("ruang kosong folder penyimpanan tidak cukup untuk arsip ini: arsip " +
                                          std::to_string(size) + " byte, ruang kosong " + std::to_string(*free) +
                                          " byte"));
        return;
      }
    }
    next();
  };
}

}  // namespace

void RestoreRoute(Router& r, std::string pattern, std::vector<http::Middleware> guards, const config::Config& cfg,
                  RestoreFn restore) {
  guards.push_back(room_check(cfg.Storage.Path));
  http::RouteOptions opts;
  opts.upload_limit = static_cast<std::uint64_t>(cfg.Server.MaxRestoreSize);
  opts.own_upload_limit = true;
  r.post(std::move(pattern), std::move(guards),
         [restore = std::move(restore)](http::Request& req, http::Response& res) {
           const http::UploadedFile* file = req.file("master");
           if (!file) {
             res.bare(400);
             return;
           }
           Context ctx = request_context(req, kDeadline);
           try {
             const dto::RestoreResult done = restore(ctx, file->path);
             const json::Raw texts{done.Texts.empty() ? std::string(R"("")") : json::to_json(done.Texts)};
             if (done.Unwritten == 0) {
               answer_ok(res, texts);
               return;
             }
             res.json(200, dto::envelope("01",
                                         "data berhasil dipulihkan, tetapi " + std::to_string(done.Unwritten) +
                                             " file tersimpan tidak dapat ditulis",
                                         texts));
           } catch (...) {
             answer_error(res, std::current_exception(), {});
           }
         },
         opts);
}

}  // namespace cbt::api
