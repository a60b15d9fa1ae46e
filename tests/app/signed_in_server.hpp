#pragma once
// The real server (the cbt-server binary, its parse workers and all) on a seeded database of its
// own, with a head master signed in: for tests that send what a school sends through the routes
// and read what was stored.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_env.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "util/crypto.hpp"

namespace cbt::testing {

// An SQL string literal.
inline std::string sql_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The envelope of an answer ({"code", "message", "data"}), null when the body is no JSON.
inline boost::json::value envelope_of(const HttpResponse& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  return ec ? boost::json::value(nullptr) : v;
}
inline std::string envelope_text(const HttpResponse& r, const char* key) {
  const auto v = envelope_of(r);
  if (!v.is_object() || !v.as_object().contains(key) || !v.at(key).is_string()) return "";
  return std::string(v.at(key).as_string());
}

class SignedInServer {
 public:
  // Starts the server, set up first by `configure` (another binary, settings, its environment);
  // `ready()` says whether it runs and the head master signed in, `failure()` why not.
  explicit SignedInServer(const std::string& dbPrefix,
                          const std::function<void(test::ServerProcess&)>& configure = {}) {
    db = std::make_unique<dbtest::ScratchDatabase>(dbPrefix, true);
    srv = std::make_unique<test::ServerProcess>();
    srv->set("DB_NAME", db->name());
    if (configure) configure(*srv);
    if (!srv->start()) {
      failure_ = srv->stderr_text();
      return;
    }
    const std::string email = dbtest::uniq("kepala") + "@sekolah.test";
    db->sql("INSERT INTO users (id, name, email, password, role, created_at) VALUES (" + sql_quote(util::NewUUID()) +
            ", 'Kepala', " + sql_quote(email) + ", " + sql_quote(util::HashPassword("rahasia-123", 4)) +
            ", 'EVIL', now())");
    auto r = call("POST", "/api/v1/token/generate", R"({"email":")" + email + R"(","password":"rahasia-123"})", false);
    if (!r || r->status != 200) {
      failure_ = r ? r->body : "no answer to the sign-in";
      return;
    }
    token_ = std::string(envelope_of(*r).at("data").at("token").as_string());
  }

  bool ready() const { return !token_.empty(); }
  const std::string& failure() const { return failure_; }
  const std::string& token() const { return token_; }

  std::optional<HttpResponse> call(std::string_view method, std::string_view target, std::string_view body = {},
                                   bool signedIn = true) {
    HeaderList h;
    if (signedIn) h.push_back({"Authorization", "Bearer " + token_});
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    h.push_back({"Connection", "close"});
    HttpClient client("127.0.0.1", static_cast<unsigned short>(srv->port()), 120000);
    return client.request(method, target, h, body);
  }
  // A multipart form of the parts, signed in.
  std::optional<HttpResponse> upload(const std::string& target, const std::vector<FormPart>& parts) {
    const std::string boundary = "----signed-in-boundary";
    HttpClient client("127.0.0.1", static_cast<unsigned short>(srv->port()), 120000);
    return client.request("POST", target,
                          {{"Authorization", "Bearer " + token_},
                           {"Content-Type", "multipart/form-data; boundary=" + boundary},
                           {"Connection", "close"}},
                          multipart_body(boundary, parts));
  }
  // A file sent as the form field `field` under the client's file name `filename`.
  std::optional<HttpResponse> upload(const std::string& target, const std::string& field, const std::string& filename,
                                     const std::string& bytes, const std::string& type = "application/octet-stream") {
    return upload(target, std::vector<FormPart>{{field, filename, bytes, type}});
  }
  std::string sql(const std::string& text) { return db->sql(text); }

  // A subject of the code `code` (its name too); its id.
  std::string make_subject(const std::string& code) {
    const std::string matpel = util::NewUUID();
    db->sql("INSERT INTO matpels (id, kode_mapel, nama, created_at) VALUES (" + sql_quote(matpel) + ", " +
            sql_quote(code) + ", " + sql_quote(code) + ", now())");
    return matpel;
  }
  // A question bank of the subject, made through the route; its id (empty when refused, which
  // fails the test).
  std::string make_bank_of(const std::string& matpel) {
    const std::string code = dbtest::uniq("BANK");
    auto r = call("POST", "/api/v1/banksoals",
                  R"({"kode_banksoal":")" + code + R"(","matpel_id":")" + matpel +
                      R"(","sequence_type":0,"persen":{"pilihan_ganda":100}})");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return db->sql("SELECT id FROM banksoals WHERE kode_banksoal = " + sql_quote(code));
  }
  // A question bank of a subject of its own.
  std::string make_bank(const std::string& subject) { return make_bank_of(make_subject(subject)); }

  std::unique_ptr<dbtest::ScratchDatabase> db;
  std::unique_ptr<test::ServerProcess> srv;

 private:
  std::string token_, failure_;
};

#ifdef CBT_LYING_SERVER_BIN
// The lying build (tests/lies), each of its two parse workers told `lies`, signed in as above.
inline std::unique_ptr<SignedInServer> LyingServer(const std::string& lies) {
  return std::make_unique<SignedInServer>("cbt_lying", [&](test::ServerProcess& s) {
    s.set_binary(CBT_LYING_SERVER_BIN);
    s.set_process_env("CBT_TEST_LIE", lies);
    s.set("PARSE_WORKERS", "2");
  });
}
#endif

}  // namespace cbt::testing
