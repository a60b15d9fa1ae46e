#pragma once
// An in-process server over the whole wiring: the real guards, the sign-in routes and the routes a
// fixture registers, callers signed in as administrators made here, and requests to it. The
// administrators and roles made through it are removed when it goes, after the fixture's own rows.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/registrars.hpp"
#include "app/auth_fixture.hpp"
#include "app/wired_fixture.hpp"
#include "http/server.hpp"
#include "middleware/guards.hpp"
#include "service/role_menu_service.hpp"
#include "support/http_client.hpp"

// The helpers route tests call by their short names: each fixture's namespace brings them in.
namespace routetest::names {
using cbt::authtest::body_json;
using cbt::authtest::code_of;
using cbt::authtest::data_of;
using cbt::authtest::field_text;
using cbt::authtest::message_of;
using cbt::authtest::sql_text;
using cbt::authtest::sql_text_array;
using cbt::testing::HttpResponse;
using wiredtest::kAssetURL;
using wiredtest::kTextKey;
}  // namespace routetest::names

namespace routetest {

class RouteServer : public wiredtest::WiredWorld {
 public:
  struct Admin {
    std::string id, token;
  };
  using Fields = std::vector<std::pair<std::string, std::string>>;

  ~RouteServer() {
    server.stop();
    for (const auto& id : users_) {
      quiet("DELETE FROM personal_access_tokens WHERE tokenable_id = " + cbt::authtest::sql_text(id));
      quiet("DELETE FROM users WHERE id = " + cbt::authtest::sql_text(id));
    }
    for (const auto& role : roles_) quiet("DELETE FROM role_menus WHERE role_code = " + cbt::authtest::sql_text(role));
  }

  // A role holding `codes`: a name of this process unless one is given (removed at the end).
  std::string role(const std::vector<std::string>& codes, std::string name = "") {
    if (name.empty()) name = cbt::dbtest::uniq("R");
    roles_.push_back(name);
    svc.RoleMenuService->Store(cbt::Context::background(), {name, codes});
    return name;
  }
  // A new administrator `name` of `role`, signed in over the sign-in route (removed at the end).
  Admin sign_in_admin(const std::string& role, const std::string& name, const std::string& emailPrefix) {
    auto a = cbt::authtest::sign_in_new_admin(
        *repo.UserRepository, [this](auto&&... args) { return call(args...); }, role, name, emailPrefix);
    users_.push_back(a.id);
    return {a.id, a.token};
  }

  std::optional<cbt::testing::HttpResponse> call(std::string_view method, std::string_view target,
                                                 const cbt::testing::HeaderList& headers = {},
                                                 std::string_view body = {}) {
    return cbt::testing::http_request(port, method, target, headers, body);
  }
  // With the bearer `token` (a JSON body when one is given).
  std::optional<cbt::testing::HttpResponse> as(const std::string& token, std::string_view method,
                                               std::string_view target, std::string_view body = {}) {
    cbt::testing::HeaderList h{{"Authorization", "Bearer " + token}};
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    return call(method, target, h, body);
  }
  std::optional<cbt::testing::HttpResponse> as(const Admin& a, std::string_view method, std::string_view target,
                                               std::string_view body = {}) {
    return as(a.token, method, target, body);
  }
  // A multipart upload as `a` of `bytes` as the file field `field`, with extra text fields. The
  // answer is awaited as long as a workbook route may work (a minute), not the client's usual
  // ten seconds: a large import on a busy machine takes longer than that.
  std::optional<cbt::testing::HttpResponse> upload(const Admin& a, std::string_view target, const std::string& field,
                                                   const std::string& bytes, const Fields& values = {},
                                                   const std::string& filename = "book.xlsx",
                                                   const std::string& type = "") {
    const std::string boundary = "----cbt-test-boundary-7d3f";
    std::vector<cbt::testing::FormPart> parts;
    for (const auto& [k, v] : values) parts.push_back({k, "", v, ""});
    parts.push_back({field, filename, bytes, type});
    cbt::testing::HttpClient client("127.0.0.1", port, 60000);
    return client.request("POST", target,
                          {{"Authorization", "Bearer " + a.token},
                           {"Content-Type", "multipart/form-data; boundary=" + boundary},
                           {"Connection", "close"}},
                          cbt::testing::multipart_body(boundary, parts));
  }

  cbt::middleware::Guards guards;
  cbt::http::Server server{cbt::http::ServerOptions{}};
  unsigned short port = 0;

 protected:
  // Builds the guards on the wiring, registers the sign-in routes and then `routes`, and starts
  // serving on a free loopback port.
  void start(const std::function<void(cbt::http::Router&)>& routes) {
    guards = cbt::middleware::MakeGuards(svc, helper);
    auto& r = server.router();
    cbt::api::NewAuth(r, svc, guards.AuthenticateUser, guards.AuthenticateBrowser);
    if (routes) routes(r);
    port = server.start("127.0.0.1", "0");
  }

  // The administrators made here and the ids a fixture adds to them (removed at the end).
  std::vector<std::string> users_, roles_;
};

}  // namespace routetest
