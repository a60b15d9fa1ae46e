#pragma once
// An in-process server with the settings, media, shortcut, feature and server-information routes
// over their real services, a storage folder of its own and (where a test asks for it) the test
// database. The guards are stand-ins: "X-Test-User" names the caller (absent: 401) and
// "X-Test-Codes" lists the permission codes the caller holds (a missing code: 403), so a test can
// also tell which code each route checks.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/registrars.hpp"
#include "app/storage_fixture.hpp"
#include "component/db.hpp"
#include "config/config.hpp"
#include "db/db_env.hpp"
#include "dto/response.hpp"
#include "helper/setting_singleton_helper.hpp"
#include "helper/storage_helper.hpp"
#include "http/server.hpp"
#include "repository/cache_repository.hpp"
#include "repository/info_feature_repository.hpp"
#include "repository/media_repository.hpp"
#include "repository/setting_repository.hpp"
#include "repository/shortcut_repository.hpp"
#include "service/info_feature_service.hpp"
#include "service/matrix_service.hpp"
#include "service/media_service.hpp"
#include "service/setting_service.hpp"
#include "service/shortcut_service.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "util/crypto.hpp"
#include "reader/pictures/image.hpp"
#include "util/json.hpp"

namespace cbt::admintest {

inline constexpr const char* kAssetURL = "https://cbt.example.sch.id";

// The settings table in memory: the settings tests change the codes of the fixed packages, which
// a table shared by parallel test processes could not keep apart.
class MemorySettings : public domain::SettingRepository {
 public:
  std::vector<domain::Setting> Find(const Context&) override {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<domain::Setting> out;
    for (auto& [c, v] : rows_) out.push_back({c, v});
    return out;
  }
  domain::Setting FindByCode(const Context&, const std::string& code) override {
    std::lock_guard<std::mutex> l(mu_);
    auto it = rows_.find(code);
    return it == rows_.end() ? domain::Setting{} : domain::Setting{it->first, it->second};
  }
  std::vector<domain::Setting> FindByCodes(const Context&, const std::vector<std::string>& codes) override {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<domain::Setting> out;
    for (auto& [c, v] : rows_)
      for (auto& want : codes)
        if (want == c) {
          out.push_back({c, v});
          break;
        }
    return out;
  }
  bool UpdateAll(const Context&, const std::vector<domain::Setting>& batch) override {
    std::lock_guard<std::mutex> l(mu_);
    if (fail_update_) throw domain::Failure("table unavailable");
    for (const auto& s : batch)
      if (!rows_.count(s.Code)) return false;
    for (const auto& s : batch) rows_[s.Code] = s.Value;
    return true;
  }

  // Test side: rows as provisioned, or changed "outside the server".
  void put(const std::string& code, const std::string& value) {
    std::lock_guard<std::mutex> l(mu_);
    rows_[code] = value;
  }
  std::string value(const std::string& code) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = rows_.find(code);
    return it == rows_.end() ? "<no row>" : it->second;
  }
  void fail_updates(bool f) {
    std::lock_guard<std::mutex> l(mu_);
    fail_update_ = f;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> rows_;
  bool fail_update_ = false;
};

struct Options {
  bool database = true;  // media, shortcuts and feature rows live in the test database
  bool ws_active = false;
  bool ai_active = false;
  bool cache_in_exam = false;
  // The settings routes on the real table instead of the in-memory one (needs `database`).
  bool settings_table = false;
  // Another source of feature rows than the table.
  std::shared_ptr<domain::InfoFeatureRepository> features;
};

class AdminServer {
 public:
  explicit AdminServer(Options o = {}) {
    cfg.Storage.Path = storage.path();
    cfg.Server.ServerAssetURL = kAssetURL;
    cfg.Server.WebSocketActive = o.ws_active;
    cfg.Server.ServerCacheInExam = o.cache_in_exam;
    cfg.OpenAI.Active = o.ai_active;

    settings = std::make_shared<MemorySettings>();
    repo.SettingRepository = settings;
    repo.CacheGeneralRepository = repository::NewBigCache(std::chrono::seconds(31104000));
    if (o.database) {
      db = component::Db(component::Pool::open(dbtest::pool_opts(2, 8)));
      repo.MediaRepository = repository::NewMediaRepository(db);
      repo.ShortcutRepository = repository::NewShortcutRepository(db);
      repo.InfoFeatureRepository = repository::NewInfoFeatureRepository(db);
      if (o.settings_table) repo.SettingRepository = repository::NewSettingRepository(db);
    }
    if (o.features) repo.InfoFeatureRepository = o.features;
    helper.SettingSingletonHelper = helper::NewSettingSingletonHelper(repo);
    helper.StorageHelper = helper::NewStorageHelper(cfg);

    svc.SettingService = service::NewSettingService(repo, helper, cfg);
    svc.MediaService = service::NewMediaService(repo, helper, cfg);
    svc.ShortcutService = service::NewShortcutService(repo, helper, cfg);
    svc.InfoFeatureService = service::NewInfoFeatureService(repo, helper);
    svc.MatrixService = service::NewMatrixService(repo);

    http::Middleware user = [](http::Request& req, http::Response& res, const http::Next& next) {
      const std::string* id = req.header("X-Test-User");
      if (!id) {
        res.json(401, dto::NewErrResponse("token tidak ditemukan"));
        return;
      }
      dto::UserData u;
      u.Id = *id;
      u.Role = "EVIL";
      req.ctx.set_value(dto::kUserKey, u);
      next();
    };
    api::Authz authz = [](const std::string& code) -> http::Middleware {
      return [code](http::Request& req, http::Response& res, const http::Next& next) {
        const std::string* held = req.header("X-Test-Codes");
        if (!held || ("," + *held + ",").find("," + code + ",") == std::string::npos) {
          res.json(403, dto::NewErrResponse("oops.., kamu tidak diizinkan untuk mengakses menu ini"));
          return;
        }
        next();
      };
    };
    auto& r = server.router();
    api::NewMedia(r, svc, user);
    api::NewSetting(r, svc, cfg, user);
    api::NewMatrix(r, svc);
    api::NewInfoFeature(r, svc);
    api::NewShortcut(r, svc, user, authz);
    port = server.start("127.0.0.1", "0");
  }
  ~AdminServer() { server.stop(); }

  std::optional<cbt::testing::HttpResponse> call(std::string_view method, std::string_view target,
                                                 const cbt::testing::HeaderList& headers = {},
                                                 std::string_view body = {}) {
    return cbt::testing::http_request(port, method, target, headers, body);
  }
  // A JSON request as administrator `user` holding `codes`.
  std::optional<cbt::testing::HttpResponse> as(const std::string& user, std::string_view method,
                                               std::string_view target, std::string_view body = {},
                                               const std::string& codes = "") {
    cbt::testing::HeaderList h{{"X-Test-User", user}, {"X-Test-Codes", codes}};
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    return call(method, target, h, body);
  }

  cbt::testing::TempDir storage;
  config::Config cfg;
  component::Db db;
  std::shared_ptr<MemorySettings> settings;
  container::Repository repo;
  container::Helper helper;
  container::Service svc;
  http::Server server{http::ServerOptions{}};
  unsigned short port = 0;
};

// ---------------------------------------------------------------- answers and pictures

// The parsed envelope of an answer (null when the body is not JSON).
inline boost::json::value body_json(const cbt::testing::HttpResponse& r) {
  auto v = json::parse(r.body);
  return v ? *v : boost::json::value(nullptr);
}
inline std::string text_of(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : std::string("<not a text>");
}
inline std::string code_of(const cbt::testing::HttpResponse& r) {
  auto v = body_json(r);
  return v.is_object() && v.as_object().contains("code") ? text_of(v.at("code")) : "<no envelope>";
}
inline std::string message_of(const cbt::testing::HttpResponse& r) {
  auto v = body_json(r);
  return v.is_object() && v.as_object().contains("message") ? text_of(v.at("message")) : "<no envelope>";
}
inline boost::json::value data_of(const cbt::testing::HttpResponse& r) {
  auto v = body_json(r);
  return v.is_object() && v.as_object().contains("data") ? v.at("data") : boost::json::value(nullptr);
}

// A 4x3 picture encoded as PNG or JPEG.
inline std::string make_picture(bool jpeg) {
  reader::pictures::InitImages();
  VipsImage *xyz = nullptr, *img = nullptr;
  EXPECT_EQ(vips_xyz(&xyz, 4, 3, nullptr), 0);
  EXPECT_EQ(vips_cast_uchar(xyz, &img, nullptr), 0);
  void* buf = nullptr;
  std::size_t len = 0;
  int rc = jpeg ? vips_jpegsave_buffer(img, &buf, &len, nullptr) : vips_pngsave_buffer(img, &buf, &len, nullptr);
  EXPECT_EQ(rc, 0);
  std::string out(static_cast<char*>(buf), len);
  g_free(buf);
  g_object_unref(img);
  g_object_unref(xyz);
  return out;
}
inline std::string data_url(const std::string& type, const std::string& bytes) {
  return "data:" + type + ";base64," + util::Base64Encode(bytes);
}
inline bool is_png(const std::string& bytes) { return bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0; }

// The storage path inside a public URL ("" when the URL is not one of ours).
inline std::string storage_path_of(const std::string& url) {
  const std::string prefix = std::string(kAssetURL) + "/wormhole/";
  return url.rfind(prefix, 0) == 0 ? url.substr(prefix.size()) : std::string();
}

// ---------------------------------------------------------------- the real binary

// The cbt-server binary against the test database, with head masters (role "EVIL") written
// straight into "users" and signed in through the login route. The accounts, their tokens and
// their shortcuts are removed again at the end.
class RealServer {
 public:
  RealServer() { process.set("SERVER_ASSET_URL", kAssetURL); }
  ~RealServer() {
    process.stop();
    for (const auto& id : users_)
      test::try_sql("DELETE FROM shortcuts WHERE user_id = '" + id +
                    "'; DELETE FROM personal_access_tokens WHERE tokenable_id = '" + id +
                    "'; DELETE FROM users WHERE id = '" + id + "';");
  }
  bool start() { return process.start(); }

  // A new head master's access token ("" when the sign-in failed).
  std::string head_master() {
    const std::string id = util::NewUUID();
    const std::string email = "admin-" + id + "@sekolah.test";
    users_.push_back(id);
    test::run_sql("INSERT INTO users (id, name, email, password, role, created_at) VALUES ('" + id + "', 'Kepala', '" +
                  email + "', '" + util::HashPassword("rahasia-123", 4) + "', 'EVIL', now());");
    auto r = call("POST", "/api/v1/token/generate", {{"Content-Type", "application/json"}},
                  "{\"email\":\"" + email + "\",\"password\":\"rahasia-123\"}");
    if (!r || r->status != 200) return "";
    auto d = data_of_text(r->body);
    return d.is_object() && d.as_object().contains("token") && d.at("token").is_string()
               ? std::string(d.at("token").get_string())
               : "";
  }

  std::optional<cbt::testing::HttpResponse> call(std::string_view method, std::string_view target,
                                                 const cbt::testing::HeaderList& headers = {},
                                                 std::string_view body = {}) {
    return cbt::testing::http_request(static_cast<unsigned short>(process.port()), method, target, headers, body);
  }
  std::optional<cbt::testing::HttpResponse> as(const std::string& token, std::string_view method,
                                               std::string_view target, std::string_view body = {},
                                               std::string content_type = "application/json") {
    cbt::testing::HeaderList h{{"Authorization", "Bearer " + token}};
    if (!body.empty()) h.push_back({"Content-Type", content_type});
    return call(method, target, h, body);
  }

  test::ServerProcess process;

 private:
  static boost::json::value data_of_text(const std::string& body) {
    auto v = json::parse(body);
    return v && v->is_object() && v->as_object().contains("data") ? v->at("data") : boost::json::value(nullptr);
  }
  std::vector<std::string> users_;
};

}  // namespace cbt::admintest
