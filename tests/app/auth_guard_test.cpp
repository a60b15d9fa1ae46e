// The four guards over stand-in services: header splitting, refusals and what they store.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "domain/auth.hpp"
#include "domain/auth_peserta.hpp"
#include "domain/cache.hpp"
#include "domain/setting.hpp"
#include "middleware/guards.hpp"
#include "util/json.hpp"

namespace {

using namespace cbt;

class FakeAuth : public domain::AuthService {
 public:
  std::map<std::string, dto::UserData> tokens;
  std::map<std::string, std::set<std::string>> roles;  // a role missing here has no map
  // Tokens in the order the guard asked about them, which shows what it cut out of the header.
  std::vector<std::string> checked;

  // Throws so that a guard which tried to sign in would not go unnoticed.
  dto::AuthRes Authenticate(const Context&, const dto::AuthReq&) override { throw domain::Failure("unused"); }
  // Keeps two refusals apart: a role without a map, and a map that lacks the code. The permission
  // test expects a different message for each.
  void AuthorizationCheck(const Context&, const std::string& role, const std::string& code) override {
    auto it = roles.find(role);
    if (it == roles.end()) throw domain::EntryNotFound();
    if (!it->second.count(code)) throw domain::ErrMenuForbidden;
  }
  void RevokeToken(const Context&, const std::string&) override {}
  // The token is noted before the lookup, so refused ones are recorded too. An unknown token gives
  // an empty account, not an exception.
  dto::UserData ValidateToken(const Context&, const std::string& token) override {
    checked.push_back(token);
    auto it = tokens.find(token);
    return it == tokens.end() ? dto::UserData{} : it->second;
  }
};

class FakePeserta : public domain::AuthPesertaService {
 public:
  dto::AuthPesertaRes Authenticate(const Context&, const dto::AuthPesertaReq&) override { return {}; }
  std::string CounterBlock(const Context&, const std::string&) override { return {}; }
  void RevokeToken(const Context&, const std::string&) override {}
  // The second token fills the status field alone, to show that one non-empty field is enough for
  // a participant. Other tokens give the fully empty value, which the guard refuses.
  dto::PesertaData ValidateToken(const Context&, const std::string& token) override {
    if (token == "siswa") return {"p1", "Siti", "U-01", "", 0};
    if (token == "status-only") return {"", "", "", "", 1};
    return {};
  }
};

class FakeSettings : public domain::SettingSingletonHelper {
 public:
  std::string secret;
  // Another code gives "", so a guard that asked for the wrong setting would fail the cases that
  // should pass.
  std::string Get(const Context&, const std::string& code) override {
    return code == "SECRET_QORV_BROWSER" ? secret : "";
  }
  void Load(const Context&) override {}
  void Reload(const Context&, const std::string&) override {}
};

// What a guard did with one request: passed tells whether it called the next step, and the rest is
// copied from the response.
struct Outcome {
  bool passed = false;
  int status = 0;
  std::string body;
  // "<bare>" stands for a body that is not a JSON object with a message, so a plain-text refusal
  // cannot be mistaken for an envelope.
  std::string message() const {
    auto v = json::parse(body);
    return v && v->is_object() && v->as_object().contains("message") ? std::string(v->at("message").as_string())
                                                                         : "<bare>";
  }
};

// The lambda takes the place of the route handler and leaves the response alone, so status and
// body matter just for refusals. The request comes by reference because the caller stored in its
// context must outlive this call.
Outcome run(const http::Middleware& mw, http::Request& req) {
  http::Response res;
  Outcome o;
  mw(req, res, [&] { o.passed = true; });
  o.status = res.status;
  o.body = res.body;
  return o;
}

// A null pointer sends no header at all, while "" sends an empty one; the guards must refuse both.
http::Request with_header(const char* authorization) {
  http::Request req;
  if (authorization) req.headers.push_back({"Authorization", authorization});
  return req;
}

class AuthGuards : public ::testing::Test {
 protected:
  void SetUp() override {
    auth = std::make_shared<FakeAuth>();
    auth->tokens["good"] = {"u1", "Ani", "ani@x.test", "EVAL",
                            std::make_shared<const std::map<std::string, bool>>(std::map<std::string, bool>{{"0010A", true}})};
    auth->roles["EVAL"] = {"0010A"};
    settings = std::make_shared<FakeSettings>();
    svc.AuthService = auth;
    helper.SettingSingletonHelper = settings;
    g = middleware::MakeGuards(svc, helper);
  }
  std::shared_ptr<FakeAuth> auth;
  std::shared_ptr<FakeSettings> settings;
  container::Service svc;
  container::Helper helper;
  middleware::Guards g;
};

TEST_F(AuthGuards, AdministratorTokenFromTheSecondPieceOfTheHeader) {
  struct Case {
    const char* header;
    int status;  // 0: passed
    const char* message;
  };
  // The header is split at each single space and piece 1 is the token. "Bearer" has no piece 1 and
  // gets 401 without a lookup; "Bearer  good" splits into "Bearer", "" and "good", so "" is looked
  // up, not found, and answered with 400.
  for (const auto& c : std::vector<Case>{{nullptr, 401, "unauthenticated"},
                                         {"Bearer", 401, "unauthenticated"},
                                         {"", 401, "unauthenticated"},
                                         {"Bearer good", 0, ""},
                                         {"Token good", 0, ""},        // the scheme word is not looked at
                                         {"Bearer good extra", 0, ""},  // later pieces ignored
                                         {"Bearer  good", 400, "error when solve user credential"},  // piece 1 ""
                                         {"Bearer bad", 400, "error when solve user credential"}}) {
    auto req = with_header(c.header);
    auto o = run(g.AuthenticateUser, req);
    const std::string what = c.header ? c.header : "<no header>";
    if (c.status == 0) {
      EXPECT_TRUE(o.passed) << what;
      const auto* u = req.ctx.value_as<dto::UserData>(dto::kUserKey);
      ASSERT_NE(u, nullptr) << what;
      EXPECT_EQ(u->Id, "u1");
      EXPECT_EQ(u->Role, "EVAL");
    } else {
      EXPECT_FALSE(o.passed) << what;
      EXPECT_EQ(o.status, c.status) << what;
      EXPECT_EQ(o.message(), c.message) << what;
      // A refused request must not carry an account, or a later guard could take it for a
      // signed-in one.
      EXPECT_EQ(req.ctx.value("x-user"), nullptr) << what;
    }
  }
  EXPECT_EQ(auth->checked.back(), "bad");
  // Shows that the empty piece of the double-space header really reached the service.
  EXPECT_NE(std::find(auth->checked.begin(), auth->checked.end(), ""), auth->checked.end());
}

TEST_F(AuthGuards, PermissionGuardNeedsTheCallerAndTheCode) {
  auto need = g.AuthorizationCheck("0010A");
  auto other = g.AuthorizationCheck("0010B");

  // A good token in the header is not enough: the permission guard looks for the account in the
  // context and does not check the token itself.
  auto anonymous = with_header("Bearer good");  // no AuthenticateUser in front
  auto o = run(need, anonymous);
  EXPECT_EQ(o.status, 401);
  EXPECT_EQ(o.message(), "unauthenticated");

  auto req = with_header("Bearer good");
  ASSERT_TRUE(run(g.AuthenticateUser, req).passed);
  EXPECT_TRUE(run(need, req).passed);
  o = run(other, req);
  EXPECT_FALSE(o.passed);
  EXPECT_EQ(o.status, 403);
  EXPECT_EQ(o.message(), "oops.., kamu tidak diizinkan untuk mengakses menu ini");

  // The request still carries its account, but the role's map is asked for again at each check, so
  // the loss shows at once.
  auth->roles.erase("EVAL");  // the map vanished after the token check
  o = run(need, req);
  EXPECT_EQ(o.status, 403);
  EXPECT_EQ(o.message(), "Entry not found");
}

TEST_F(AuthGuards, ParticipantTokenWithAndWithoutTheParticipantService) {
  const char* expired = "[CD:41] Waktu login telah berakhir, silakan login kembali";
  auto req = with_header("Bearer siswa");
  // Without the service the guard refuses as it does for an expired login, rather than failing on
  // the null pointer.
  auto o = run(g.AuthenticatePeserta, req);  // no participant service in this container
  EXPECT_EQ(o.status, 400);
  EXPECT_EQ(o.message(), expired);

  svc.AuthPesertaService = std::make_shared<FakePeserta>();
  g = middleware::MakeGuards(svc, helper);
  req = with_header("Bearer siswa");
  EXPECT_TRUE(run(g.AuthenticatePeserta, req).passed);
  const auto* p = req.ctx.value_as<dto::PesertaData>(dto::kPesertaKey);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->NoUjian, "U-01");

  auto partial = with_header("Bearer status-only");  // not every field empty: a participant
  EXPECT_TRUE(run(g.AuthenticatePeserta, partial).passed);
  auto admin = with_header("Bearer good");  // an administrator token means nothing here
  o = run(g.AuthenticatePeserta, admin);
  EXPECT_EQ(o.status, 400);
  EXPECT_EQ(o.message(), expired);
  // The text is the same as for an unknown token, but the status is 401, because there was no
  // token to look up.
  auto none = with_header("Bearer");
  o = run(g.AuthenticatePeserta, none);
  EXPECT_EQ(o.status, 401);
  EXPECT_EQ(o.message(), expired);
}

TEST_F(AuthGuards, ExamClientSecretMustBeSetAndEqual) {
  struct Case {
    std::string secret;
    const char* header;
    bool pass;
  };
  // "Bearer " gives an empty piece that equals the empty secret and must still be refused. "s3cre"
  // and "s3cret2" are one character short and one too long, so a matching prefix does not pass; a
  // lone "s3cret" is piece 0 and is not compared.
  for (const auto& c : std::vector<Case>{{"", "Bearer ", false},
                                         {"", "Bearer x", false},
                                         {"s3cret", "Bearer s3cret", true},
                                         {"s3cret", "Any s3cret", true},
                                         {"s3cret", "Bearer s3cre", false},
                                         {"s3cret", "Bearer s3cret2", false},
                                         {"s3cret", "Bearer  s3cret", false},
                                         {"s3cret", "s3cret", false},
                                         {"s3cret", nullptr, false}}) {
    // The guards were built in SetUp, so this works because the secret is read at each request and
    // not kept from then.
    settings->secret = c.secret;
    auto req = with_header(c.header);
    auto o = run(g.AuthenticateBrowser, req);
    const std::string what = c.secret + " / " + (c.header ? c.header : "<none>");
    EXPECT_EQ(o.passed, c.pass) << what;
    if (!c.pass) {
      EXPECT_EQ(o.status, 401) << what;
      EXPECT_EQ(o.body, "Unauthorized") << what;
    }
  }
}

}  // namespace
