// Settings routes: the two public packages, chosen codes read from the table, and updates.
#include <chrono>
#include <string>
#include <vector>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/setting_service.hpp"

namespace cbt::api {
namespace {

constexpr std::chrono::milliseconds kSettingTimeout{5000};

// Codes joined by ",": split at every comma, nothing trimmed.
std::vector<std::string> split_codes(const std::string& text) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  for (;;) {
    auto comma = text.find(',', start);
    if (comma == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

class settingApi {
 public:
  settingApi(const Svc& s, const config::Config& cfg)
      : service_(s.SettingService), cache_in_exam_(cfg.Server.ServerCacheInExam) {}

  void packaged(http::Request& req, http::Response& res) const {
    const std::string* pc = req.query_value("pc");
    if (!pc || pc->empty()) {
      res.bare(400);
      return;
    }
    Context ctx = request_context(req, kSettingTimeout);
    try {
      auto data = service_->PackagedSetting(ctx, *pc);
      answer_ok(res, data);
      if (cache_in_exam_ && *pc == domain::kPackageExamSite) res.set_header("Cache-Control", "max-age=60");
    } catch (...) {
      answer_error(res, std::current_exception(), {});
    }
  }

  void codes(http::Request& req, http::Response& res) const {
    const std::string* pc = req.query_value("pc");
    if (!pc || pc->empty()) {
      res.bare(400);
      return;
    }
    Context ctx = request_context(req, kSettingTimeout);
    try {
      answer_ok(res, service_->Show(ctx, split_codes(*pc)));
    } catch (...) {
      answer_error(res, std::current_exception(), {});
    }
  }

  std::shared_ptr<domain::SettingService> service_;
  bool cache_in_exam_;
};

}  // namespace

void NewSetting(Router& r, const Svc& s, const config::Config& cfg, const Mw& authenticateUser) {
  auto api = std::make_shared<settingApi>(s, cfg);
  // The packages come from the settings copy in memory: answered on the I/O thread itself.
  http::RouteOptions from_memory;
  from_memory.serve_inline = [](const http::Request&) { return true; };
  r.get("/api/v1/settings", {}, [api](http::Request& req, http::Response& res) { api->packaged(req, res); },
        from_memory);
  r.get("/api/v1/settings/codes", {authenticateUser},
        [api](http::Request& req, http::Response& res) { api->codes(req, res); });

  // Image settings arrive as data URLs, so the body limit is the configured one for JSON bodies.
  http::RouteOptions big;
  if (cfg.Server.MaxBodySize > 0) big.body_limit = static_cast<std::size_t>(cfg.Server.MaxBodySize);
  r.add("PATCH", "/api/v1/settings", {authenticateUser},
        json<std::vector<dto::SettingData>>({kSettingTimeout, BindFail::Bare400, {}},
                                            [api](Context& ctx, std::vector<dto::SettingData>& items) {
                                              api->service_->Update(ctx, items);
                                              return std::string();
                                            }),
        big);
}

}  // namespace cbt::api
