// The participant login over its table of cases, the session check of the participant guard,
// logout and the automatic block.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "app/cache_seam.hpp"
#include "app/exam_entry_fixture.hpp"
#include "app/lock_holder.hpp"

namespace cbt::entrytest {
namespace {

// A wrong password, an unknown exam number and a password changed during the login share this one
// text, so the answer does not tell which of them it was.
constexpr const char* kAuthFailed = "Gagal authentikasi, pastikan no-ujian dan password yang dimasukkan sesuai";
// Times are counted in microseconds, so 60 * kSecond is 60000000, one minute.
constexpr std::int64_t kSecond = 1000000;

using cachetest::CheckBetweenCache;

// A session is cached under the digest of its token, the same digest the api_token column holds,
// so the plain token appears neither in the key nor in the table.
std::string session_key(const std::string& token) {
  return std::string(domain::kPesertaSessionPrefix) + util::GetHash(token);
}

class AuthPeserta : public ::testing::Test {
 protected:
  // The database requirement is stated before the server is built, since the server and the SQL
  // helpers below work on that database.
  void SetUp() override {
    CBT_REQUIRE_DB();
    srv = std::make_unique<EntryServer>();
  }
  // The coalesce turns a NULL column into the text '<null>', which keeps "no session" apart from a
  // token column holding an empty string.
  std::string api_token(const std::string& id) {
    return test::run_sql("SELECT coalesce(api_token, '<null>') FROM pesertas WHERE id = " + sql_text(id));
  }
  // Goes through the HTTP route and so through the guard: 200 with the participant's data while
  // the session lives, 400 once it has ended.
  std::optional<HttpResponse> validate(const std::string& token) {
    return srv->as(token, "GET", "/api/v1/token-peserta/validate");
  }
  std::unique_ptr<EntryServer> srv;
};

TEST_F(AuthPeserta, LoginMintsAStoredDigestTokenAndTheGuardAcceptsIt) {
  auto p = srv->peserta("ok");
  auto d = srv->device("ok");
  // A "User-Agent" key of the body cannot set the user agent: the header's refused agent wins.
  srv->settings->put("BROWSER_ALLOW_TYPE", R"([{"Code":"01","Value":"VarnholtCBT"}])");
  auto refused = srv->call("POST", "/api/v1/token-peserta/generate",
                           {{"Content-Type", "application/json"}, {"User-Agent", "curl/8"}},
                           R"({"no_ujian":")" + p.NoUjian + R"(","password":"pw-rahasia","device_id":")" + d.DeviceId +
                               R"(","UserAgent":"VarnholtCBT","user_agent":"VarnholtCBT"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(message_of(*refused), "Perangkat tidak diperbolehkan untuk mengakses ujian");
  // Emptying the setting lifts the client restriction; left in place, it would decide the login
  // below as well.
  srv->settings->put("BROWSER_ALLOW_TYPE", "");

  auto r = srv->login(p.NoUjian, "pw-rahasia", d.DeviceId);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(code_of(*r), "00");
  const auto data = data_of(*r);
  const std::string token = field_text(data, "token");
  // The id, one bar, two parts of 36 characters and one of 26: with an id of 36 characters the
  // token has 135.
  EXPECT_EQ(token.size(), p.Id.size() + 1 + 36 + 36 + 26);
  EXPECT_EQ(token.rfind(p.Id + "|", 0), 0u);
  // The table keeps only the digest, so the token in the answer cannot be read back from the
  // database.
  EXPECT_EQ(api_token(p.Id), util::GetHash(token));
  // Comparing the raw text pins the order of the keys, the empty ava and the status as a number,
  // which a lookup of single fields would let slip.
  EXPECT_NE(r->body.find(R"("peserta":{"id":")" + p.Id + R"(","name":"Siswa ok","no_ujian":")" + p.NoUjian +
                         R"(","ava":"","status":0})"),
            std::string::npos)
      << r->body;
  // A successful login also binds the device to the participant; logout and the automatic block
  // undo this.
  EXPECT_EQ(test::run_sql("SELECT peserta_id FROM devices WHERE id = " + sql_text(d.Id)), p.Id);

  auto v = validate(token);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status, 200);
  EXPECT_EQ(field_text(data_of(*v), "id"), p.Id);
  // The session entry holds what the guard needs, never the password.
  auto entry = srv->cache->Find(std::string(domain::kPesertaSessionPrefix) + util::GetHash(token));
  // Stops here when there is no entry, as the next lines dereference it.
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->find("pw-rahasia"), std::string::npos);
  EXPECT_EQ(entry->find("Password"), std::string::npos);
}

TEST_F(AuthPeserta, LoginRefusals) {
  // A device counts as verified only if that happened on the current local day. The two cases
  // around this instant fix the edge: midnight itself passes, one minute earlier does not.
  const std::int64_t midnight = domain::LocalDayOf(timeutil::now_us()).StartUs;
  struct Case {
    std::string name;
    // The arguments are references, so a case can change what the login sends. Changing p alters
    // only the copy in memory; the stored row changes only where a case runs SQL.
    std::function<void(domain::Peserta&, std::string& device, std::string& password)> arrange;
    int status;
    std::string message;
  };
  const std::vector<Case> cases{
      {"wrong password", [](auto&, auto&, auto& pw) { pw = "salah"; }, 400, kAuthFailed},
      {"unknown exam number", [](auto& p, auto&, auto&) { p.NoUjian += "-x"; }, 400, kAuthFailed},
      {"blocked",
       [&](auto& p, auto&, auto&) {
         test::run_sql("UPDATE pesertas SET status = 0, block_reason = 'Curang' WHERE id = " + sql_text(p.Id));
       },
       500, "akun anda tidak aktif [Curang]"},
      {"blocked without reason",
       [&](auto& p, auto&, auto&) { test::run_sql("UPDATE pesertas SET status = 0 WHERE id = " + sql_text(p.Id)); },
       500, "akun anda tidak aktif []"},
      {"unregistered device", [](auto&, auto& dev, auto&) { dev += "-unknown"; }, 500,
       "Device not registered, call your administrator"},
      {"unverified device",
       [&](auto&, auto&, auto&) { srv->settings->put("VERIFIED_DEVICE", "Y"); }, 500,
       "Device not verified, call your administrator to verify"},
      {"verified yesterday 23:59",
       [&](auto&, auto& dev, auto&) {
         srv->settings->put("VERIFIED_DEVICE", "Y");
         // Verified at midnight minus 60000000 microseconds, which is 23:59:00 of the day before.
         // The clock in the name keeps this device apart from the one the loop registered.
         dev = srv->device("y" + std::to_string(timeutil::now_us()), midnight - 60 * kSecond).DeviceId;
       },
       500, "Device not verified, call your administrator to verify"},
      {"verified at midnight",
       [&](auto&, auto& dev, auto&) {
         srv->settings->put("VERIFIED_DEVICE", "Y");
         // Exactly the first microsecond of the day: the comparison has to include its lower bound
         // for this login to succeed.
         dev = srv->device("m" + std::to_string(timeutil::now_us()), midnight).DeviceId;
       },
       200, "success"},
      {"client type refused",
       [&](auto&, auto&, auto&) { srv->settings->put("BROWSER_ALLOW_TYPE", R"([{"Code":"00","Value":""}])"); }, 500,
       "Perangkat tidak diperbolehkan untuk mengakses ujian"},
      {"client type allowed",
       [&](auto&, auto&, auto&) { srv->settings->put("BROWSER_ALLOW_TYPE", R"([{"Code":"01","Value":"test"}])"); },
       200, "success"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Settings outlive a case, so both are cleared first. Otherwise the "Y" of the device cases
    // would still demand a verified device in the client type cases, whose devices are not
    // verified.
    srv->settings->put("VERIFIED_DEVICE", "");
    srv->settings->put("BROWSER_ALLOW_TYPE", "");
    auto p = srv->peserta("r" + std::to_string(n));
    // The counter moves on here, after the participant took the same value, so the first case has
    // participant "r0" and device "r0", the second "r1" and "r1".
    std::string device = srv->device("r" + std::to_string(n++)).DeviceId;
    std::string password = "pw-rahasia";
    std::string no = p.NoUjian;
    c.arrange(p, device, password);
    // Reads the number after arrange ran, so the "-x" of the unknown exam number is really sent.
    auto r = srv->login(p.NoUjian, password, device);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    EXPECT_EQ(message_of(*r), c.message) << c.name;
    if (c.status != 200) {
      // No case touches p.Id, so this looks at the real participant's row even when the login
      // named an unknown number.
      EXPECT_EQ(api_token(p.Id), "<null>") << c.name << ": a refusal issues no token";
    }
  }
}

// The device is bound before the client type is checked. A refusal at that later step therefore
// keeps the binding but writes no token, and a change in the order of the two steps shows up here.
TEST_F(AuthPeserta, RefusedClientTypeLeavesTheDeviceBound) {
  auto p = srv->peserta("bound");
  auto d = srv->device("bound");
  srv->settings->put("BROWSER_ALLOW_TYPE", R"([{"Code":"02","Value":""}])");
  auto r = srv->login(p.NoUjian, "pw-rahasia", d.DeviceId);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(test::run_sql("SELECT peserta_id FROM devices WHERE id = " + sql_text(d.Id)), p.Id);
  EXPECT_EQ(api_token(p.Id), "<null>");
}

TEST_F(AuthPeserta, SecondLoginReplacesTheSessionUnlessLoginOnce) {
  auto p = srv->peserta("twice");
  auto d = srv->device("twice");
  const std::string first = srv->token(p, d.DeviceId);
  ASSERT_FALSE(first.empty());

  srv->settings->put("LOGIN_ONCE_ATIME", "Y");
  auto again = srv->login(p.NoUjian, "pw-rahasia", d.DeviceId);
  ASSERT_TRUE(again);
  // The refused attempt must not disturb the running session, which is why the first token is
  // checked again right after it.
  EXPECT_EQ(again->status, 500);
  EXPECT_EQ(message_of(*again), "akun sedang login, silakan minta administrator untuk mereset login peserta");
  EXPECT_EQ(validate(first)->status, 200);

  srv->settings->put("LOGIN_ONCE_ATIME", "N");
  const std::string second = srv->token(p, d.DeviceId);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  // The participant row has room for one digest. The second login overwrites it, so the first
  // token is backed neither by the table nor by the cache.
  EXPECT_EQ(validate(first)->status, 400);
  EXPECT_EQ(validate(second)->status, 200);

  // After logout the once-only rule lets him in again.
  srv->settings->put("LOGIN_ONCE_ATIME", "Y");
  // An empty code is enough here because the participant has no exam attempt running; the last
  // test of the file shows the other case.
  auto out = srv->as(second, "POST", "/api/v1/token-peserta/revoke", R"({"code":""})");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 200) << out->body;
  EXPECT_EQ(validate(second)->status, 400);
  // Logout cleared the stored digest, so the once-only rule finds no signed-in account and a new
  // token is issued.
  EXPECT_FALSE(srv->token(p, d.DeviceId).empty());
}

TEST_F(AuthPeserta, ACheckBetweenTheStepsOfALoginOrLogoutCannotReviveTheOldToken) {
  auto p = srv->peserta("between");
  auto d = srv->device("between");
  // The seam wraps the server's own cache, so both work on the same entries, and it runs a given
  // callback at the moment a watched entry is dropped.
  auto cache = std::make_shared<CheckBetweenCache>(srv->repo.CacheGeneralRepository);
  // The seam goes into a copy of the repository set, so srv->repo keeps the plain cache.
  container::Repository repo = srv->repo;
  repo.CacheGeneralRepository = cache;
  // The sessions the token writes end are dropped through the seam too.
  repo.PesertaRepository = repository::NewPesertaRepository(srv->db, srv->cfg, cache);
  auto auth = service::NewAuthPesertaService(repo, srv->helper, srv->svc);
  const Context ctx = Context::background().with_timeout(std::chrono::seconds(30));
  const dto::AuthPesertaReq req{p.NoUjian, "pw-rahasia", d.DeviceId, "Mozilla/5.0 test"};
  const std::string first = auth->Authenticate(ctx, req).Token;
  // Proves that the first session works before it is ended; without this, an empty answer later
  // would show nothing.
  ASSERT_EQ(auth->ValidateToken(ctx, first).Id, p.Id);

  std::optional<dto::PesertaData> between;
  // The check runs inside the login, just as the old entry goes. It has to find the new digest
  // already in the row: if the drop came before the row write, the check would still read the old
  // digest and could cache the old session again.
  cache->watch(session_key(first), [&] { between = auth->ValidateToken(ctx, first); });
  const std::string second = auth->Authenticate(ctx, req).Token;
  ASSERT_TRUE(between) << "the login dropped the old entry";
  // The check was refused in the middle of the login, and the next line asks once more, in case
  // that check left an entry behind.
  EXPECT_TRUE(between->Id.empty());
  EXPECT_TRUE(auth->ValidateToken(ctx, first).Id.empty()) << "the old token outlived the new login";
  EXPECT_EQ(auth->ValidateToken(ctx, second).Id, p.Id);

  // Cleared so that the assertion after the logout can be met only by the logout's own callback
  // and not by the value left from the login.
  between.reset();
  cache->watch(session_key(second), [&] { between = auth->ValidateToken(ctx, second); });
  Context as = ctx;
  dto::PesertaData self;
  self.Id = p.Id;
  // RevokeToken takes the participant from the context. The service is called directly here,
  // without the guard in front, so the test has to put him there itself.
  as.set_value(dto::kPesertaKey, self);
  auth->RevokeToken(as, "");
  ASSERT_TRUE(between) << "the logout dropped the entry";
  EXPECT_TRUE(auth->ValidateToken(ctx, second).Id.empty()) << "the token outlived the logout";
  EXPECT_EQ(api_token(p.Id), "<null>");
}

// The case the test above leaves open: the check read the row before the ending (or a login wrote
// its row before an ending) and stores the entry only after the ending dropped it. The check may
// answer the session this once, as it began before the ending, but it must not keep it.
TEST_F(AuthPeserta, ASessionEndedBetweenATableReadAndTheCacheWriteIsNotKept) {
  // The endings of the participant service run on the server's plain cache and the checks on the
  // seam. Both reach the same entries, so what one drops the other may write back.
  auto cache = std::make_shared<CheckBetweenCache>(srv->repo.CacheGeneralRepository);
  container::Repository repo = srv->repo;
  repo.CacheGeneralRepository = cache;
  auto auth = service::NewAuthPesertaService(repo, srv->helper, srv->svc);
  const Context ctx = Context::background().with_timeout(std::chrono::seconds(30));
  struct Case {
    const char* name;
    bool loginWrites;  // the login's own cache write is the late one, not a check's
    std::function<void(const domain::Peserta&, const dto::AuthPesertaReq&)> end;
  };
  const std::vector<Case> cases{
      {"a second login", false, [&](auto&, auto& req) { auth->Authenticate(ctx, req); }},
      {"logout", false,
       [&](auto& p, auto&) {
         Context as = ctx;
         dto::PesertaData self;
         self.Id = p.Id;
         as.set_value(dto::kPesertaKey, self);
         auth->RevokeToken(as, "");
       }},
      {"login reset", false, [&](auto& p, auto&) { srv->svc.PesertaService->ResetLogin(ctx, {p.Id}); }},
      {"deactivation", false, [&](auto& p, auto&) { srv->svc.PesertaService->InActivate(ctx, {p.Id}, "x"); }},
      {"automatic block", false, [&](auto& p, auto&) { auth->CounterBlock(ctx, p.Id); }},
      {"login reset during a login", true, [&](auto& p, auto&) { srv->svc.PesertaService->ResetLogin(ctx, {p.Id}); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = srv->peserta("late-" + std::to_string(n));
    auto d = srv->device("late-" + std::to_string(n++));
    const dto::AuthPesertaReq req{p.NoUjian, "pw-rahasia", d.DeviceId, "Mozilla/5.0 test"};
    std::string token;
    if (c.loginWrites) {
      // The token is unknown until Authenticate returns, so its session key cannot be named in
      // advance as in the other branch.
      cache->watch_set("", [&] { c.end(p, req); });
      // The reset runs while this login is storing its session. The login still returns a token,
      // but one that is already dead when the caller gets it.
      token = auth->Authenticate(ctx, req).Token;
    } else {
      token = auth->Authenticate(ctx, req).Token;
      srv->cache->Delete(session_key(token));  // evicted: the next check reads the table
      cache->watch_set(session_key(token), [&] { c.end(p, req); });
      // The callback ends the session during this very check, after its table read, so the id is
      // still answered once.
      EXPECT_EQ(auth->ValidateToken(ctx, token).Id, p.Id) << "the check read the row before the ending";
    }
    // Looks in the wrapped cache directly, so that the question does not pass through the seam.
    EXPECT_FALSE(srv->cache->has(session_key(token))) << "the ended session was cached again";
    // With no entry in the cache this check has to read the table, where the ending has removed or
    // replaced the digest.
    EXPECT_TRUE(auth->ValidateToken(ctx, token).Id.empty()) << "the ended session still works";
  }
}

// Two logins of one participant at the same moment, both past the early check: with logins once
// only, exactly one gets a token and the other the answer of a signed-in account; otherwise both
// get one and only the later stays valid (the earlier is not left in the cache).
TEST_F(AuthPeserta, TwoLoginsAtOnce) {
  for (const std::string once : {"Y", "N"}) {
    SCOPED_TRACE("LOGIN_ONCE_ATIME " + once);
    srv->settings->put("LOGIN_ONCE_ATIME", once);
    auto p = srv->peserta("twin-" + once);
    // Each login has a device of its own, so the two do not hold each other up at a shared device
    // row and can both arrive at the participant row.
    const std::string devices[2] = {srv->device("twin-a-" + once).DeviceId, srv->device("twin-b-" + once).DeviceId};
    std::optional<HttpResponse> r[2];
    {
      locktest::LockHolder row(srv->db);
      // The row lock lets plain reads through and stops writes. Both logins can read the account,
      // find no session and pass the early check, then wait at the token write until the lock is
      // released.
      row.run("SELECT id FROM pesertas WHERE id = " + sql_text(p.Id) + " FOR UPDATE");
      ASSERT_TRUE(row.release_once_waited({[&] { r[0] = srv->login(p.NoUjian, "pw-rahasia", devices[0]); },
                                           [&] { r[1] = srv->login(p.NoUjian, "pw-rahasia", devices[1]); }}))
          << "the logins never both reached their token write";
    }
    ASSERT_TRUE(r[0] && r[1]);
    std::vector<std::string> tokens;
    for (const auto& x : r) {
      if (x->status == 200) {
        tokens.push_back(field_text(data_of(*x), "token"));
      } else {
        EXPECT_EQ(x->status, 500);
        // Under "Y" the loser passed the early check, so this answer has to come from a second
        // check made with the token write itself.
        EXPECT_EQ(message_of(*x), "akun sedang login, silakan minta administrator untuk mereset login peserta");
      }
    }
    int valid = 0;
    for (const auto& t : tokens) {
      if (validate(t)->status != 200) continue;
      ++valid;
      // The token that still works must be the one whose digest the row holds, otherwise the cache
      // would be keeping the loser alive.
      EXPECT_EQ(api_token(p.Id), util::GetHash(t));
    }
    // Under "Y" one token is issued and it is valid; under "N" two are issued and one of them is
    // already replaced.
    EXPECT_EQ(tokens.size(), once == "Y" ? 1u : 2u);
    EXPECT_EQ(valid, 1);
  }
}

// A login that has checked the password waits at its device's binding while an administrator
// gives the participant a new password: the password it verified is no longer the account's, so
// it gets no session and answers as a wrong password would, with logins once only or not.
TEST_F(AuthPeserta, APasswordChangedDuringTheDeviceBindingLeavesTheLoginWithoutASession) {
  for (const std::string once : {"N", "Y"}) {
    SCOPED_TRACE("LOGIN_ONCE_ATIME " + once);
    srv->settings->put("LOGIN_ONCE_ATIME", once);
    auto p = srv->peserta("rekey-" + once);
    auto d = srv->device("rekey-" + once);
    std::optional<HttpResponse> r;
    // Kept outside the block so that it is asserted only after the join. An ASSERT that returned
    // while the thread was still joinable would destroy the thread object and end the whole test
    // program.
    bool waited = false;
    {
      locktest::LockHolder device(srv->db);
      // The login binds its device after the password check, so waiting on this row means the old
      // password has already been accepted.
      device.run("SELECT id FROM devices WHERE id = " + sql_text(d.Id) + " FOR UPDATE");
      std::thread login([&] { r = srv->login(p.NoUjian, "pw-rahasia", d.DeviceId); });
      waited = device.await_waiters(1);
      // Runs while the device row is still locked, so it must not need that row itself, or it
      // would wait for the commit below.
      if (waited) srv->svc.PesertaService->ReGeneratePassword(Context::background(), {p.Id});
      // The commit has to come before the join: the login waits for this lock, and the join waits
      // for the login.
      device.commit();
      login.join();
    }
    ASSERT_TRUE(waited) << "the login never reached the device's binding";
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_EQ(message_of(*r), kAuthFailed);
    EXPECT_EQ(api_token(p.Id), "<null>");
  }
}

// A port on which nothing listens: bound and kept, never listening, so that no other program
// takes it while the test runs.
struct ClosedPort {
  // The port in the zeroed address is 0, which lets the system pick a free one; getsockname then
  // reads back which it was. Without a listen call, connections to it are refused.
  ClosedPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The address holds the port in network byte order, so it is converted before it is printed or
    // compared.
    port = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd); }
  // A copy would hold the same descriptor and close it a second time.
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int fd = -1;
  unsigned short port = 0;
};

// A database that cannot be reached is the server's failure, not a wrong password: the
// participant is not told to retype it, and the answer names no host or port.
TEST(AuthPesertaOffline, LoginWithTheDatabaseUnreachableIsTheServersFailure) {
  // Declared first and so destroyed last, which keeps the port taken until the pool and the server
  // are gone.
  const ClosedPort closed;
  const std::string port = std::to_string(closed.port);
  config::DatabaseConf conf;
  conf.Host = "127.0.0.1";
  conf.Port = port;
  conf.User = "postgres";
  conf.Name = "cbt";
  config::Config cfg;
  cfg.Security.DbTextKey = kTextKey;
  // Opening the pool has to succeed although nothing answers on the port, since the failure is
  // meant to come from the login's own database access.
  component::Db db(component::Pool::open(dbtest::pool_opts(1, 1, conf)));
  container::Repository repo;
  // There is no cache because the login fails before it has a session to store or drop.
  repo.PesertaRepository = repository::NewPesertaRepository(db, cfg, nullptr);
  repo.DbRepository = repository::NewDbRepository(db);
  container::Helper helper;
  container::Service svc;
  svc.AuthPesertaService = service::NewAuthPesertaService(repo, helper, svc);
  http::Server server{http::ServerOptions{}};
  // The guard is replaced by one that lets everything through, as the login request carries no
  // token.
  api::NewAuthPeserta(server.router(), svc, [](http::Request&, http::Response&, const http::Next& next) { next(); });
  const unsigned short http = server.start("127.0.0.1", "0");
  // Starts capturing before the request, so that the failure's log line is caught.
  dbtest::LogCapture log;
  auto r = cbt::testing::http_request(http, "POST", "/api/v1/token-peserta/generate",
                                      {{"Content-Type", "application/json"}, {"User-Agent", "Mozilla/5.0 test"}},
                                      R"({"no_ujian":"U-1","password":"pw","device_id":"D-1"})");
  server.stop();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500) << r->body;
  EXPECT_EQ(code_of(*r), "01");
  EXPECT_EQ(message_of(*r), "Gagal memeriksa akun peserta, silakan coba beberapa saat lagi");
  // The port is searched for by its number as well as by the word, since a database error passed
  // on to the participant would show either.
  for (const std::string& leak : {std::string("127.0.0.1"), port, std::string("port"), std::string("connection")})
    EXPECT_EQ(r->body.find(leak), std::string::npos) << leak << " in " << r->body;
  const std::string lines = log.text();
  EXPECT_NE(lines.find("[ID:1733586720]"), std::string::npos) << lines;
  EXPECT_NE(lines.find(port), std::string::npos) << "the log keeps the database's own text: " << lines;
}

TEST_F(AuthPeserta, GuardRefusesUnknownTokensWithoutRememberingThem) {
  const std::string never = "nobody|" + util::GenerateRandomString(60);
  // The second round would take another path if the first had cached its refusal; both must give
  // the same answer.
  for (int i = 0; i < 2; ++i) {
    auto r = validate(never);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(message_of(*r), "[CD:41] Waktu login telah berakhir, silakan login kembali");
  }
  EXPECT_FALSE(srv->cache->has(std::string(domain::kPesertaSessionPrefix) + util::GetHash(never)));
  // A request without a token gets 401, while an unknown or ended token gets 400.
  auto none = srv->call("GET", "/api/v1/token-peserta/validate");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
}

TEST_F(AuthPeserta, GuardSeesTheTableWhenTheCacheLostTheSession) {
  auto p = srv->peserta("fallback");
  auto d = srv->device("fallback");
  srv->cache->fail_sets = true;  // the login's cache write fails: the login still stands
  auto r = srv->login(p.NoUjian, "pw-rahasia", d.DeviceId);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string token = field_text(data_of(*r), "token");
  // Writes must work again before the check, which is expected to put the session back into the
  // cache.
  srv->cache->fail_sets = false;
  EXPECT_FALSE(srv->cache->has(std::string(domain::kPesertaSessionPrefix) + util::GetHash(token)));
  // With no cache entry the guard finds the digest in the table, and the next line shows that it
  // stored the session for later checks.
  EXPECT_EQ(validate(token)->status, 200);
  EXPECT_TRUE(srv->cache->has(std::string(domain::kPesertaSessionPrefix) + util::GetHash(token)));
}

TEST_F(AuthPeserta, CounterBlockEndsTheSessionAtOnceAndRefusesTheNextLogin) {
  auto p = srv->peserta("block");
  auto d = srv->device("block");
  const std::string token = srv->token(p, d.DeviceId);
  // This check also makes sure that the session is usable just before the block.
  ASSERT_EQ(validate(token)->status, 200);
  EXPECT_EQ(srv->svc.AuthPesertaService->CounterBlock(Context::background(), p.Id),
            "Terdeteksi keluar dari aplikasi ujian");
  // The block drops the cached session itself; if it changed only the row, the entry could go on
  // answering until it expired.
  EXPECT_EQ(validate(token)->status, 400);
  // One row read as one text, so the status, the reason, the time of the block and the removed
  // token are seen together.
  EXPECT_EQ(test::run_sql("SELECT status || '|' || block_reason || '|' || (blocked_at IS NOT NULL) || '|' || "
                          "coalesce(api_token, '<null>') FROM pesertas WHERE id = " +
                          sql_text(p.Id)),
            "0|Terdeteksi keluar dari aplikasi ujian|true|<null>");
  EXPECT_EQ(test::run_sql("SELECT coalesce(peserta_id, '<null>') FROM devices WHERE id = " + sql_text(d.Id)), "<null>");
  auto r = srv->login(p.NoUjian, "pw-rahasia", d.DeviceId);
  ASSERT_TRUE(r);
  EXPECT_EQ(message_of(*r), "akun anda tidak aktif [Terdeteksi keluar dari aplikasi ujian]");
  // An id that names nobody changes nothing and still answers the reason.
  EXPECT_EQ(srv->svc.AuthPesertaService->CounterBlock(Context::background(), util::NewUUID()),
            "Terdeteksi keluar dari aplikasi ujian");
}

TEST_F(AuthPeserta, LogoutDuringARunningAttemptNeedsTheLogoutCode) {
  auto p = srv->peserta("logout");
  auto d = srv->device("logout");
  const std::string token = srv->token(p, d.DeviceId);
  auto j = srv->jadwal("logout", {srv->bank("logout")});
  srv->save(j);
  domain::SiswaUjian su;
  su.Id = util::NewUUID();
  su.PesertaId = p.Id;
  su.JadwalId = j.Id;
  su.BanksoalId = "b";
  // A started attempt is what makes the logout ask for a code.
  su.StatusUjian = domain::kUjianStarted;
  su.LastPart = 1;
  su.CreatedAt = NullTime(Time{timeutil::now_us()});
  su.UpdatedAt = su.CreatedAt;
  srv->repo.SiswaUjianRepository->Save(Context::background(), su);
  srv->settings->put("SECRET_QORV_LOGOUT_ACTIVE", "00");
  // Both settings are stored after the participant signed in, so the code is looked up at logout
  // and not remembered from the login.
  srv->settings->put("SECRET_QORV_LOGOUT", "K0DE");

  // The code must match exactly: missing, in lower case, with a trailing space and one character
  // short are all refused.
  for (const std::string bad : {"", "k0de", "K0DE ", "K0D"}) {
    auto r = srv->as(token, "POST", "/api/v1/token-peserta/revoke", json::to_json(dto::RevokePesertaReq{bad}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500) << bad;
    EXPECT_EQ(message_of(*r), "kode logout tidak valid, silakan hubungi administrator");
  }
  // A body that cannot be parsed is turned away as plain text with 400, not with the 500 and
  // message of a wrong code.
  auto unbound = srv->as(token, "POST", "/api/v1/token-peserta/revoke", "not json");
  ASSERT_TRUE(unbound);
  EXPECT_EQ(unbound->status, 400);
  EXPECT_EQ(unbound->body, "Bad Request");
  // Five refused logouts later the session still works, so a failed logout ends nothing on its
  // way.
  EXPECT_EQ(validate(token)->status, 200);

  auto ok = srv->as(token, "POST", "/api/v1/token-peserta/revoke", R"({"code":"K0DE"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  EXPECT_NE(ok->body.find(R"("data":"")"), std::string::npos);
  EXPECT_EQ(validate(token)->status, 400);
  EXPECT_EQ(api_token(p.Id), "<null>");
  // The accepted logout also frees the device, besides clearing the token and the cached session.
  EXPECT_EQ(test::run_sql("SELECT coalesce(peserta_id, '<null>') FROM devices WHERE id = " + sql_text(d.Id)), "<null>");
}

}  // namespace
}  // namespace cbt::entrytest
