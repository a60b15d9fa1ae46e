// The deployment a school follows: Debian's nginx running deploy/nginx as shipped (only ports,
// paths and a certificate of the test's own replaced) in front of the real server, started from
// deploy/cbt.env.example (only the test's port, database, storage, keys and pool size replaced).
// Everything is checked through the proxy, over TLS, from a client address that is not the one
// nginx itself uses: the addresses the server sees, the log, the chat stream, bodies refused on
// their head, an exam morning's sockets and the exam road.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/auth_fixture.hpp"
#include "component/pool.hpp"
#include "domain/jadwal.hpp"
#include "domain/peserta.hpp"
#include "domain/siswa_ujian.hpp"
#include "dto/delta_dto.hpp"
#include "fake/fake_http_server.hpp"
#include "repository/jadwal_repository.hpp"
#include "repository/peserta_repository.hpp"
#include "support/http_client.hpp"
#include "support/nginx_process.hpp"
#include "support/server_process.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace {

using namespace cbt;
using namespace std::chrono_literals;
using authtest::data_of;
using authtest::field_text;
using authtest::sql_text;
using cbt::test::NginxProcess;
using cbt::test::ServerProcess;
using cbt::testing::HeaderList;
using cbt::testing::HttpClient;
using cbt::testing::HttpResponse;
using Clock = std::chrono::steady_clock;

// The devices' address: loopback too, but not 127.0.0.1, from which nginx reaches the server.
constexpr const char* kDevice = "127.0.0.2";
constexpr const char* kForged = "10.66.0.1";
constexpr const char* kPassword = "pw-rahasia";

std::string upgrade_request(const std::string& host, const std::string& token) {
  return "GET /ws/message?act=" + token + ";00 HTTP/1.1\r\nHost: " + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\nX-Real-IP: " + kForged + "\r\n\r\n";
}

class ProxyDeployment : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxProcess::installed()) GTEST_SKIP() << "Debian's nginx is not installed";
    if (!test::test_db_available()) GTEST_SKIP() << "no test database";
    prefix_ = "px" + util::NewUUID().substr(0, 8);
  }

  void TearDown() override {
    proxy_.reset();
    srv_.stop();
    if (prefix_.empty()) return;  // skipped: nothing of this test was written
    for (const auto& s : sessions_) test::try_sql("DELETE FROM prompts WHERE session_id = " + sql_text(s) + ";");
    const std::string like = sql_text(prefix_ + "%");
    const std::string mine = "(SELECT id FROM pesertas WHERE no_ujian LIKE " + like + ")";
    const std::string banks = "(SELECT id FROM banksoals WHERE kode_banksoal LIKE " + like + ")";
    for (const std::string& q :
         {"DELETE FROM hasil_ujians WHERE peserta_id IN " + mine,
          "DELETE FROM jawaban_pesertas WHERE peserta_id IN " + mine,
          "DELETE FROM siswa_ujians WHERE peserta_id IN " + mine,
          "DELETE FROM group_members WHERE student_id IN " + mine,
          "DELETE FROM devices WHERE device_id LIKE " + like, "DELETE FROM pesertas WHERE no_ujian LIKE " + like,
          "DELETE FROM jadwals WHERE alias LIKE " + like, "DELETE FROM groups WHERE name LIKE " + like,
          "DELETE FROM jawaban_soals WHERE soal_id IN (SELECT id FROM soals WHERE banksoal_id IN " + banks + ")",
          "DELETE FROM soals WHERE banksoal_id IN " + banks, "DELETE FROM banksoals WHERE kode_banksoal LIKE " + like,
          "DELETE FROM matpels WHERE kode_mapel LIKE " + like,
          "DELETE FROM personal_access_tokens WHERE tokenable_id IN (SELECT id FROM users WHERE email LIKE " + like +
              ")",
          "DELETE FROM users WHERE email LIKE " + like})
      test::try_sql(q + ";");
  }

  // The server from the shipped env file, then nginx in front of it.
  void start(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    // What only the test can know; everything else is the example's.
    std::vector<std::pair<std::string, std::string>> own;
    for (const char* k : {"SERVER_PORT", "SERVER_PORT_FILE", "DB_HOST", "DB_PORT", "DB_NAME", "DB_USER", "DB_PASS",
                          "STORAGE_PATH", "SECURITY_BACKUP_KEY", "SECURITY_DB_TEXT_KEY", "DB_CONNECTION_MAX_OPEN_SIZE",
                          "DB_CONNECTION_MAX_IDLE_SIZE"})
      own.emplace_back(k, srv_.get(k).value_or(""));
    std::ifstream in(std::string(CBT_SOURCE_DIR) + "/deploy/cbt.env.example");
    int keys = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      const std::size_t eq = line.find('=');
      ASSERT_NE(eq, std::string::npos) << line;
      srv_.set(line.substr(0, eq), line.substr(eq + 1));
      ++keys;
    }
    ASSERT_GT(keys, 20) << "deploy/cbt.env.example not read";
    for (const auto& [k, v] : own) srv_.set(k, v);
    for (const auto& [k, v] : extra) srv_.set(k, v);
    ASSERT_TRUE(srv_.start()) << srv_.stderr_text();
    proxy_ = std::make_unique<NginxProcess>(srv_.port());
    ASSERT_TRUE(proxy_->start()) << proxy_->error_text();
  }

  // A TLS connection to the proxy from a device's address.
  std::unique_ptr<HttpClient> client(int timeout_ms = 10000) {
    auto c = std::make_unique<HttpClient>("127.0.0.1", static_cast<unsigned short>(proxy_->https_port()), timeout_ms);
    c->use_tls(proxy_->ca_file(), proxy_->server_name());
    c->bind_to(kDevice);
    return c;
  }
  std::optional<HttpResponse> call(std::string_view method, std::string_view target, HeaderList h = {},
                                   std::string_view body = {}) {
    auto c = client();
    h.emplace_back("Connection", "close");
    return c->request(method, target, h, body);
  }
  std::optional<HttpResponse> as(const std::string& token, std::string_view method, std::string_view target,
                                 std::string_view body = {}) {
    HeaderList h{{"Authorization", "Bearer " + token}};
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    return call(method, target, h, body);
  }

  // A head master, signed in through the proxy: the token ("" when the sign-in failed).
  std::string head_master() {
    const std::string email = prefix_ + "-kepala@sekolah.test";
    test::run_sql("INSERT INTO users (id, name, email, password, role, created_at) VALUES (" +
                  sql_text(util::NewUUID()) + ", 'Kepala', " + sql_text(email) + ", " +
                  sql_text(util::HashPassword(kPassword, 4)) + ", 'EVIL', now());");
    auto r = call("POST", "/api/v1/token/generate", {{"Content-Type", "application/json"}},
                  R"({"email":")" + email + R"(","password":")" + kPassword + R"("})");
    if (!r || r->status != 200) {
      ADD_FAILURE() << "head master's sign-in: " << (r ? std::to_string(r->status) + " " + r->body : "no answer")
                    << "\n" << proxy_->error_text();
      return "";
    }
    return field_text(data_of(*r), "token");
  }

  // n active participants of this test, each holding a session token (the tokens, in order).
  std::vector<std::string> signed_in(int n) {
    config::Config cfg;
    cfg.Security.DbTextKey = srv_.get("SECURITY_DB_TEXT_KEY").value_or("");
    component::Db db(component::GetDatabaseConnection(dbtest::db_conf()));
    auto repo = repository::NewPesertaRepository(db, cfg, nullptr);
    std::vector<std::string> tokens;
    std::vector<domain::Peserta> batch;
    // A participant's record is stored without a session; the session token is the sign-in's to
    // write, so these are written beside the rows, as a sign-in would have left them.
    std::string sessions;
    for (int i = 0; i < n; ++i) {
      tokens.push_back("tok-" + util::NewUUID());
      domain::Peserta p;
      p.Id = util::NewUUID();
      p.NoUjian = prefix_ + "-" + std::to_string(i);
      p.Nama = "Siswa " + std::to_string(i);
      p.Password = kPassword;
      p.Status = domain::kPesertaActive;
      p.Sesi = 1;
      p.CreatedAt = NullTime(Time{timeutil::now_us()});
      sessions += (sessions.empty() ? "" : ",") + ("(" + sql_text(p.Id) + ", " + sql_text(util::GetHash(tokens.back())) + ")");
      batch.push_back(std::move(p));
      if (batch.size() == 1000 || i + 1 == n) {
        repo->SaveAll(Context::background(), batch);
        test::run_sql("UPDATE pesertas AS p SET api_token = v.token FROM (VALUES " + sessions +
                      ") AS v(id, token) WHERE p.id = v.id");
        batch.clear();
        sessions.clear();
      }
    }
    return tokens;
  }

  // The participant sockets the proctors' live view lists, by participant id: their addresses.
  std::map<std::string, std::string> live_view(const std::string& admin) {
    std::map<std::string, std::string> out;
    auto r = as(admin, "GET", "/api/v1/monitor/all-student-status");
    if (!r || r->status != 200) return out;
    const auto d = data_of(*r);
    if (d.is_array())
      for (const auto& e : d.as_array()) out[field_text(e, "peserta_id")] = field_text(e, "ip_address");
    return out;
  }
  std::set<std::string> ids_of_prefix() {
    std::set<std::string> ids;
    const std::string rows = test::run_sql("SELECT id FROM pesertas WHERE no_ujian LIKE " + sql_text(prefix_ + "%"));
    for (std::size_t at = 0; at < rows.size();) {
      const std::size_t nl = std::min(rows.find('\n', at), rows.size());
      ids.insert(rows.substr(at, nl - at));
      at = nl + 1;
    }
    return ids;
  }

  std::string prefix_;
  std::vector<std::string> sessions_;  // chat sessions to remove
  ServerProcess srv_;
  std::unique_ptr<NginxProcess> proxy_;
};

// The address is nginx's $remote_addr for every request, the websocket's included: a forged
// X-Real-IP reaches neither the live view nor the access log, and the socket's token never
// reaches nginx's logs, neither while the server runs nor while it is down and the socket
// reconnects (an upstream failure, which nginx's error log writes with the request line).
TEST_F(ProxyDeployment, TheClientsAddressPassesAndATokenIsNotLogged) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string admin = head_master();
  ASSERT_FALSE(admin.empty());
  const auto tokens = signed_in(1);

  auto ws = client();
  ASSERT_TRUE(ws->connect());
  ASSERT_TRUE(ws->send_raw(upgrade_request(proxy_->server_name(), tokens[0])));
  auto up = ws->read_head(false);
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 101);
  const std::string id = *ids_of_prefix().begin();
  std::map<std::string, std::string> view;
  for (int i = 0; i < 50 && !view.count(id); ++i) {
    if (i) std::this_thread::sleep_for(100ms);  // the hub registers the socket on its own thread
    view = live_view(admin);
  }
  EXPECT_EQ(view[id], kDevice);

  auto plain = call("GET", "/api/v1/info-features", {{"X-Real-IP", kForged}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  const std::string line = std::string(R"("ip":")") + kDevice + R"(","method":"GET","path":"/api/v1/info-features")";
  std::string out;
  for (int i = 0; i < 50 && out.find(line) == std::string::npos; ++i) {
    if (i) std::this_thread::sleep_for(100ms);  // the access log is written by a thread of its own
    out = srv_.stdout_text();
  }
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(R"("ip":")") + kDevice + R"(","method":"GET","path":"/ws/message")"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find(kForged), std::string::npos) << out;

  // The server goes down (a restart during the exam): the socket closes, the client reconnects
  // with its token and nginx finds no server; so does a plain request.
  srv_.stop();
  EXPECT_TRUE(ws->wait_closed(5000)) << "the socket outlived the server";
  ws.reset();
  auto again = client();
  ASSERT_TRUE(again->connect());
  ASSERT_TRUE(again->send_raw(upgrade_request(proxy_->server_name(), tokens[0])));
  auto down = again->read_head(false);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 502);
  again.reset();
  plain = call("GET", "/api/v1/info-features?probe=down");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 502);

  proxy_->stop();  // its logs are complete
  const std::string log = proxy_->access_log();
  EXPECT_NE(log.find("\"GET /ws/message HTTP/1.1\" 101"), std::string::npos) << log;
  EXPECT_NE(log.find("\"GET /ws/message HTTP/1.1\" 502"), std::string::npos) << log;
  // The error log still tells of the server being down, for the other requests.
  EXPECT_NE(proxy_->error_text().find("/api/v1/info-features?probe=down"), std::string::npos)
      << proxy_->error_text();
  std::size_t files = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(proxy_->dir() + "/log")) {
    if (!f.is_regular_file()) continue;
    ++files;
    std::ifstream in(f.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(tokens[0]), std::string::npos) << f.path() << ":\n" << text;
    EXPECT_EQ(text.find("act="), std::string::npos) << f.path() << ":\n" << text;
  }
  EXPECT_GE(files, 2u) << "the access log and the error log";
}

// The reply reaches the client piece by piece as the provider sends it, not whole at its end.
TEST_F(ProxyDeployment, TheChatStreamArrivesInPieces) {
  cbt::testing::FakeHttpServer fake;
  cbt::testing::ScriptedReply rep;
  rep.content_type = "text/event-stream";
  rep.chunks = cbt::testing::OpenAiStream({"", "Ha", "lo"});
  rep.chunk_delay = 500ms;
  fake.reply("POST", "/v1/chat/completions", rep);
  ASSERT_NO_FATAL_FAILURE(start({{"OPEN_AI_ACTIVE", "true"},
                                 {"OPEN_AI_BASE_URL", fake.base_url() + "/v1/"},
                                 {"OPEN_AI_ACCESS_KEY", "sk-test"}}));
  const std::string admin = head_master();
  ASSERT_FALSE(admin.empty());
  auto sent = as(admin, "POST", "/api/v1/prompt", R"({"location_id":"loc","message":"sapa aku"})");
  ASSERT_TRUE(sent && sent->status == 200) << (sent ? sent->body : "no answer");
  const std::string session = field_text(data_of(*sent), "session_id");
  sessions_.push_back(session);

  auto c = client(15000);
  ASSERT_TRUE(c->connect());
  ASSERT_TRUE(c->send_raw("GET /api/v1/prompt-receive?sessionId=" + session + " HTTP/1.1\r\nHost: " +
                          proxy_->server_name() + "\r\n\r\n"));
  auto head = c->read_head();
  ASSERT_TRUE(head);
  ASSERT_EQ(head->status, 200);
  EXPECT_EQ(*head->header("Content-Type"), "text/event-stream");
  // When each event had arrived whole, whatever chunks nginx cut the stream into.
  const std::vector<std::string> events = {"event: START\ndata: start sending the message\n\n",
                                           "event: MSG\ndata: \n\n", "event: MSG\ndata: SGE=\n\n",
                                           "event: MSG\ndata: bG8=\n\n", "event: END\ndata: \n\n"};
  std::string body;
  std::vector<Clock::time_point> at;
  std::string want;
  for (;;) {
    auto piece = c->read_chunk();
    ASSERT_TRUE(piece) << body;
    if (piece->empty()) break;
    body += *piece;
    while (at.size() < events.size() && body.size() >= want.size() + events[at.size()].size()) {
      want += events[at.size()];
      at.push_back(Clock::now());
    }
  }
  EXPECT_EQ(body, want);
  ASSERT_EQ(at.size(), events.size());
  EXPECT_GT(at[3] - at[2], 300ms) << "the pieces came together";
  EXPECT_GT(at[2] - at[0], 300ms) << "the pieces came together";
}

// Routes taking uploads and restores pass the head on at once, so the server refuses an
// unauthenticated body before it is sent; elsewhere nginx itself refuses a body beyond its limit.
TEST_F(ProxyDeployment, BodiesAreRefusedOnTheirHead) {
  ASSERT_NO_FATAL_FAILURE(start());
  // 50 MiB offered to the master restore without a token: the 401 comes while it is being sent.
  {
    auto c = client();
    ASSERT_TRUE(c->connect());
    constexpr std::size_t kOffered = 50ull << 20;
    ASSERT_TRUE(c->send_raw("POST /api/v1/backups HTTP/1.1\r\nHost: " + proxy_->server_name() +
                            "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                            std::to_string(kOffered) + "\r\n\r\n"));
    const std::string block(256 * 1024, 'a');
    std::size_t sent = 0;
    while (sent < kOffered && !c->has_input(0) && c->send_raw(block)) sent += block.size();
    auto r = c->read_head();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_LT(sent, kOffered / 2) << "the answer came after most of the body";
  }

  // Heads alone, 100 MiB announced: the upload and restore routes are answered by the server
  // (401 without a token), any other route by nginx's own limit (413), neither waiting for a byte.
  struct Case {
    const char* path;
    int status;
  } cases[] = {
      {"/api/v1/backups", 401},
      {"/api/v1/banksoals-restore", 401},
      {"/api/v1/banksoals/b1/upload", 401},
      {"/api/v1/competences/upload-master", 401},
      {"/api/v1/evaluations/e1/answer-paper", 401},
      {"/api/v1/group-members/upload-master", 401},
      {"/api/v1/jadwals/inquiry-specific", 401},
      {"/api/v1/matpels-master", 401},
      {"/api/v1/medias-bin", 401},
      {"/api/v1/pesertas-master", 401},
      {"/api/v1/pesertas-photos", 401},
      {"/api/v1/rooms/upload-master", 401},
      {"/api/v1/sesi-schedules/upload-master", 401},
      {"/api/v1/users-master", 401},
      {"/api/v1/token/generate", 413},
      {"/api/v1/pesertas", 413},
      {"/api/v1/medias", 413},
      {"/api/v1/users-master/x", 413},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto c = client(5000);
    ASSERT_TRUE(c->connect());
    ASSERT_TRUE(c->send_raw(std::string("POST ") + k.path + " HTTP/1.1\r\nHost: " + proxy_->server_name() +
                            "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                            std::to_string(100ull << 20) + "\r\n\r\n"));
    auto r = c->read_response();
    ASSERT_TRUE(r) << "no answer on the head";
    EXPECT_EQ(r->status, k.status);
    if (k.status == 413) {
      EXPECT_NE(r->body.find("nginx"), std::string::npos) << r->body;
    }
  }
}

// An exam morning's sockets: every one upgrades and is registered, none is refused by nginx's
// limits (each proxied socket holds two of its connections).
TEST_F(ProxyDeployment, AFewThousandSocketsUpgrade) {
  // One descriptor per socket here too.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  const int n = static_cast<int>(std::min<rlim_t>(3000, lim.rlim_cur > 512 ? lim.rlim_cur - 256 : 256));
  if (n < 3000) std::cerr << "open-file limit " << lim.rlim_cur << ": " << n << " sockets only\n";
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string admin = head_master();
  ASSERT_FALSE(admin.empty());
  const auto tokens = signed_in(n);

  constexpr int kThreads = 6;
  std::vector<std::unique_ptr<HttpClient>> sockets(static_cast<std::size_t>(n));
  std::atomic<int> upgraded{0};
  std::mutex mu;
  std::map<std::string, int> refusals;  // how the others ended
  std::vector<std::thread> openers;
  for (int t = 0; t < kThreads; ++t)
    openers.emplace_back([&, t] {
      for (int i = t; i < n; i += kThreads) {
        auto c = client(20000);
        std::string how;
        if (!c->connect()) {
          how = std::string("no connection: ") + std::strerror(errno);
        } else if (!c->send_raw(upgrade_request(proxy_->server_name(), tokens[static_cast<std::size_t>(i)]))) {
          how = "not sent";
        } else if (auto r = c->read_head(false); !r) {
          how = "no answer";
        } else if (r->status != 101) {
          how = "status " + std::to_string(r->status);
        }
        if (how.empty()) {
          ++upgraded;
        } else {
          std::lock_guard lk(mu);
          ++refusals[how];
        }
        sockets[static_cast<std::size_t>(i)] = std::move(c);
      }
    });
  for (auto& t : openers) t.join();
  std::string told;
  for (const auto& [how, count] : refusals) told += how + ": " + std::to_string(count) + "\n";
  EXPECT_EQ(upgraded.load(), n) << told << proxy_->error_text();

  const std::set<std::string> mine = ids_of_prefix();
  std::size_t listed = 0;
  for (int i = 0; i < 100 && listed < mine.size(); ++i) {
    if (i) std::this_thread::sleep_for(200ms);  // registrations pass the hub's queue
    listed = 0;
    for (const auto& [id, addr] : live_view(admin)) listed += mine.count(id) && addr == kDevice;
  }
  EXPECT_EQ(listed, mine.size());
  EXPECT_EQ(proxy_->error_text().find("worker_connections are not enough"), std::string::npos);
}

// The participant's whole road through TLS: sign-in on his device, today's exams, enrolment, the
// start, the sheet, an answer saved and the finish; the answer is in its row afterwards.
TEST_F(ProxyDeployment, TheExamRoadRunsThroughTls) {
  ASSERT_NO_FATAL_FAILURE(start());
  config::Config cfg;
  cfg.Security.DbTextKey = srv_.get("SECURITY_DB_TEXT_KEY").value_or("");
  component::Db db(component::GetDatabaseConnection(dbtest::db_conf()));
  // A participant of a class, his registered device, a bank of two questions and today's schedule
  // for the class, begun an hour ago.
  domain::Peserta p;
  p.Id = util::NewUUID();
  p.NoUjian = prefix_ + "-road";
  p.Nama = "Siswa Jalan";
  p.Password = kPassword;
  p.Status = domain::kPesertaActive;
  p.Sesi = 1;
  p.CreatedAt = NullTime(Time{timeutil::now_us()});
  repository::NewPesertaRepository(db, cfg, nullptr)->Save(Context::background(), p);
  const std::string group = util::NewUUID(), subject = util::NewUUID(), bank = util::NewUUID();
  const std::string device = prefix_ + "-pc";
  std::string seed = "INSERT INTO groups (id, parent_id, name, created_at) VALUES (" + sql_text(group) + ", NULL, " +
                     sql_text(prefix_ + "-kelas") + ", now());" +
                     "INSERT INTO group_members (id, group_id, student_id, created_at) VALUES (" +
                     sql_text(util::NewUUID()) + ", " + sql_text(group) + ", " + sql_text(p.Id) + ", now());" +
                     "INSERT INTO devices (id, peserta_id, device_id, device_os, device_name, ip_address, out_count, "
                     "created_at) VALUES (" + sql_text(util::NewUUID()) + ", NULL, " + sql_text(device) +
                     ", 'Linux', 'Lab PC', '', 0, now());" +
                     "INSERT INTO matpels (id, kode_mapel, nama, created_at) VALUES (" + sql_text(subject) + ", " +
                     sql_text(prefix_ + "-mapel") + ", 'Matematika', now());" +
                     "INSERT INTO banksoals (id, kode_banksoal, matpel_id, persen, code01_max, created_at) VALUES (" +
                     sql_text(bank) + ", " + sql_text(prefix_ + "-bank") + ", " + sql_text(subject) +
                     ", '{\"pilihan_ganda\":100}', 2, now());";
  for (int q = 1; q <= 2; ++q) {
    const std::string s = bank + "-s" + std::to_string(q);
    seed += "INSERT INTO soals (id, banksoal_id, tipe_soal, pertanyaan, created_at) VALUES (" + sql_text(s) + ", " +
            sql_text(bank) + ", 1, '<p>Soal " + std::to_string(q) + "</p>', now() + interval '" + std::to_string(q) +
            " ms');";
    for (int o = 0; o < 3; ++o)
      seed += "INSERT INTO jawaban_soals (id, soal_id, text_jawaban, correct, label_mark, created_at) VALUES (" +
              sql_text(s + "-" + std::to_string(o)) + ", " + sql_text(s) + ", '<p>Pilihan " + std::to_string(o) +
              "</p>', " + (o == 0 ? "true" : "false") + ", '', now() + interval '" + std::to_string(o) + " ms');";
  }
  test::run_sql(seed);
  domain::Jadwal j;
  j.Id = util::NewUUID();
  j.Alias = prefix_ + "-ujian";
  j.BanksoalId = json::to_json(std::vector<std::string>{bank});
  j.GroupIds = NullString(json::to_json(std::vector<std::string>{group}));
  const std::int64_t now = timeutil::now_us(), began = now - 3600LL * 1000000;
  j.Tanggal = timeutil::local_date(now);
  j.Mulai = timeutil::local_date(began) == j.Tanggal ? timeutil::local_datetime(began).substr(11, 5) : "00:00";
  j.Lama = 5400;
  j.StatusUjian = domain::kJadwalActive;
  j.Sesi = 1;
  j.Setting = R"({"acak_opsi":false,"acak_soal":false,"token":false,"allow_void":false})";
  j.MulaiSesi = "null";
  j.Participant = domain::kParticipantGroups;
  j.CreatedBy = "admin-1";
  j.CreatedAt = NullTime(Time{now});
  repository::NewJadwalRepository(db)->Save(Context::background(), j);

  auto login = call("POST", "/api/v1/token-peserta/generate",
                    {{"Content-Type", "application/json"}, {"User-Agent", "Mozilla/5.0 test"}},
                    R"({"no_ujian":")" + p.NoUjian + R"(","password":")" + kPassword + R"(","device_id":")" + device +
                        R"("})");
  ASSERT_TRUE(login && login->status == 200)
      << (login ? std::to_string(login->status) + " " + login->body : "no answer") << "\n" << proxy_->error_text();
  const std::string token = field_text(data_of(*login), "token");
  auto step = [&](std::string_view method, std::string_view target, std::string_view body = {}) {
    auto r = as(token, method, target, body);
    EXPECT_TRUE(r && r->status == 200 && authtest::code_of(*r) == "00")
        << method << " " << target << ": " << (r ? r->body : "no answer");
    return r ? data_of(*r) : boost::json::value(nullptr);
  };
  const auto today = step("GET", "/api/v1/ujian-peserta/jadwal");
  ASSERT_TRUE(today.is_array() && !today.as_array().empty()) << json::to_json(today);
  step("POST", "/api/v1/ujian-peserta/enroll", R"({"jadwal_id":")" + j.Id + R"(","token":""})");
  const auto inquiry = step("GET", "/api/v1/ujian-peserta/inquiry");
  ASSERT_TRUE(inquiry.is_object() && inquiry.as_object().contains("can_start") && inquiry.at("can_start").is_bool() &&
              inquiry.at("can_start").as_bool())
      << json::to_json(inquiry);
  step("GET", "/api/v1/ujian-peserta/start");
  const auto sheet = step("GET", "/api/v1/ujian-peserta/delta");
  ASSERT_TRUE(sheet.is_object() && sheet.as_object().contains("answers") && sheet.at("answers").is_array() &&
              sheet.at("answers").as_array().size() == 2)
      << json::to_json(sheet);
  const auto& first = sheet.at("answers").as_array()[0];
  const std::string row = field_text(first, "id");
  const auto& options = first.at("question").at("qanswers").as_array();
  ASSERT_FALSE(options.empty());
  const std::string choice = field_text(options[0], "id");
  step("POST", "/api/v1/ujian-peserta/submit", json::to_json(dto::JawabanSubmit{row, choice, "1/2"}));
  step("POST", "/api/v1/ujian-peserta/finish");

  EXPECT_EQ(test::run_sql("SELECT jawab FROM jawaban_pesertas WHERE id = " + sql_text(row)), choice);
  EXPECT_EQ(test::run_sql("SELECT status_ujian FROM siswa_ujians WHERE peserta_id = " + sql_text(p.Id)),
            std::to_string(domain::kUjianFinished));
}

}  // namespace
