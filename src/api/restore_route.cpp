#include "api/restore_route.hpp"

#include <charconv>
#include <chrono>
#include <string_view>

#include "api/handler.hpp"
#include "util/fields.hpp"
#include "util/storage_path.hpp"

namespace cbt::api {
namespace {

constexpr std::chrono::milliseconds kDeadline{300000};

// The data of a restore's answer that rebuilt caches: whether the guards read the restored
// permissions from the cache already, or read them from the table at their next use, and the
// texts not stored as they came.
struct RestoredData {
  bool CachesRebuilt = false;
  std::vector<dto::SkippedText> Texts;
};
CBT_RECORD(RestoredData, CBT_FIELD(CachesRebuilt, "caches_rebuilt", ""), CBT_FIELD(Texts, "texts", ""))

std::string answer_of(std::string_view code, std::string_view message, const dto::RestoreResult& done) {
  if (done.CachesRebuilt) return dto::envelope(code, message, RestoredData{*done.CachesRebuilt, done.Texts});
  if (done.Texts.empty()) return dto::envelope(code, message, std::string());
  return dto::envelope(code, message, json::Raw{json::to_json(done.Texts)});
}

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
             if (done.Unwritten == 0) {
               res.json(200, answer_of("00", "success", done));
               return;
             }
             res.json(200, answer_of("01",
                                     "data berhasil dipulihkan, tetapi " + std::to_string(done.Unwritten) +
                                         " file tersimpan tidak dapat ditulis",
                                     done));
           } catch (...) {
             answer_error(res, std::current_exception(), {});
           }
         },
         opts);
}

}  // namespace cbt::api
