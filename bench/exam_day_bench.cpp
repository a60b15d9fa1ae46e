// Exam day against the real running server, over real sockets on loopback:
//  - seeds one school's exam in the server's database: BENCH_PARTICIPANTS participants (default
//    15000) in 30 classes of one year group, a registered device for each, a subject and a bank of
//    40 questions (35 single choice, 3 multiple choice, 2 essays), a schedule of today that started
//    five minutes ago and asks for the exam token, and BENCH_PROCTORS proctors (default 100, role
//    with the monitor and token permissions);
//  - the proctors sign in, one generates the exam token, each opens its websocket and reads the
//    events, polls the progress of its class and now and then the list of connected participants,
//    and one sends an announcement every BENCH_ANNOUNCE_SECONDS;
//  - each participant, spread over BENCH_RAMP_SECONDS: sign in, today's exams, enrol with the
//    token, inquiry, start, the sheet, his websocket, BENCH_SAVES answers each after a think time
//    drawn from BENCH_THINK seconds (one sheet reload half-way), finish, socket closed;
//  - prints per step the count, errors, p50, p99 and max latency against the target p99 < 200 ms
//    for every participant request (a request's wait for one of the client's own pooled
//    connections is not in its step: it is the "(client queue)" row), the CPU time of the server
//    process and of the database's processes over the run (from /proc), the events the proctors
//    received against those the server should have sent, and every acknowledged answer checked
//    against the stored one. The script adds the server's warning and error lines.
//
//   bench/exam_day.sh                                                   (the whole exam day)
//   BENCH_PARTICIPANTS=1000 BENCH_SAVES=5 BENCH_THINK=1-3 BENCH_RAMP_SECONDS=10 bench/exam_day.sh
//
// The script builds the Release binaries in build-rel, starts the private cluster and the server
// and runs this program with BENCH_PORT, BENCH_SERVER_PID, BENCH_PG_PID, BENCH_DB_TEXT_KEY and the
// CBT_TEST_DB_* names of the server's database. Settings (environment):
//   BENCH_PARTICIPANTS (15000), BENCH_PROCTORS (100), BENCH_SAVES per participant (40),
//   BENCH_THINK seconds "min-max" (10-30), BENCH_RAMP_SECONDS (120), BENCH_THREADS client I/O
//   threads (4), BENCH_HTTP_CONNECTIONS (1000: the participants' requests share kept-alive
//   connections as behind a reverse proxy, one websocket each), BENCH_MONITOR_SECONDS (15: each
//   proctor's progress poll; the connected list every fourth poll), BENCH_ANNOUNCE_SECONDS (60).
// Exit status 0 only with no error, every participant step's p99 under 200 ms and no lost answer.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vips/vips.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <future>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <pqxx/pqxx>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_db.hpp"
#include "domain/jadwal.hpp"
#include "domain/peserta.hpp"
#include "repository/jadwal_repository.hpp"
#include "repository/peserta_repository.hpp"
#include "util/crypto.hpp"
#include "reader/pictures/image.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

namespace {

using namespace cbt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;

using bench::env_int;

// ---------------------------------------------------------------- settings

struct Settings {
  int participants, proctors, saves, ramp_s, threads, http_connections, monitor_s, announce_s;
  int photos, photo_at_s;
  int trickled, trickle_at_s, trickle_s;
  double think_min, think_max;
  unsigned short port;
  pid_t server_pid, pg_pid;
  static Settings read() {
    Settings s{};
    s.participants = static_cast<int>(env_int("BENCH_PARTICIPANTS", 15000));
    s.proctors = std::max(1, static_cast<int>(env_int("BENCH_PROCTORS", 100)));
    s.saves = static_cast<int>(env_int("BENCH_SAVES", 40));
    s.ramp_s = static_cast<int>(env_int("BENCH_RAMP_SECONDS", 120));
    s.threads = std::max(1, static_cast<int>(env_int("BENCH_THREADS", 4)));
    s.http_connections = std::max(s.threads, static_cast<int>(env_int("BENCH_HTTP_CONNECTIONS", 1000)));
    s.monitor_s = std::max(1, static_cast<int>(env_int("BENCH_MONITOR_SECONDS", 15)));
    s.announce_s = std::max(1, static_cast<int>(env_int("BENCH_ANNOUNCE_SECONDS", 60)));
    std::string think = bench::env("BENCH_THINK", "10-30");
    s.think_min = std::atof(think.c_str());
    auto dash = think.find('-');
    s.think_max = dash == std::string::npos ? s.think_min : std::atof(think.c_str() + dash + 1);
    if (s.think_max < s.think_min) std::swap(s.think_min, s.think_max);
    s.port = static_cast<unsigned short>(env_int("BENCH_PORT", 0));
    s.server_pid = static_cast<pid_t>(env_int("BENCH_SERVER_PID", 0));
    s.pg_pid = static_cast<pid_t>(env_int("BENCH_PG_PID", 0));
    s.photos = std::max(0, static_cast<int>(env_int("BENCH_PHOTOS", 0)));
    s.photo_at_s = static_cast<int>(env_int("BENCH_PHOTO_AT_SECONDS", s.ramp_s + 5));
    s.trickled = std::max(0, static_cast<int>(env_int("BENCH_TRICKLED", 0)));
    s.trickle_at_s = static_cast<int>(env_int("BENCH_TRICKLE_AT_SECONDS", s.photo_at_s + 20));
    s.trickle_s = std::max(1, static_cast<int>(env_int("BENCH_TRICKLE_SECONDS", 8)));
    return s;
  }
};

// ---------------------------------------------------------------- steps and their figures

enum Step : int {
  kAdminLogin, kTokenGenerate, kProctorSocket, kLogin, kJadwal, kEnroll, kInquiry, kStart, kDelta, kSocket,
  kSubmit, kReload, kFinish, kMonitorProgress, kMonitorStatus, kAnnouncement, kPhoto, kTrickle, kPoolWait, kSteps
};
constexpr std::array<const char*, kSteps> kStepName = {
    "proctor sign-in", "token generate", "proctor websocket", "sign-in", "today's exams", "enrol", "inquiry",
    "start", "sheet (delta)", "websocket", "save answer", "sheet reload", "finish", "monitor progress",
    "monitor status", "announcement", "photo upload", "photo trickled", "(client queue)"};
// The participant's own road: these carry the target.
bool participant_step(int s) { return s >= kLogin && s <= kFinish; }

// Every error so far, for the progress lines while the run goes on.
std::atomic<std::uint64_t> g_errors{0};

// Figures of one client thread; merged after the run.
struct Stats {
  std::array<std::vector<std::uint32_t>, kSteps> us;  // latency of every answered request
  std::array<std::uint64_t, kSteps> errors{};
  std::array<std::map<std::string, int>, kSteps> why;  // error texts and how often
  std::uint64_t reconnects = 0;
  void fail(int step, const std::string& text) {
    ++errors[step];
    ++g_errors;
    auto& m = why[step];
    if (m.size() < 8 || m.count(text)) ++m[text];
  }
};

// Counters that every thread adds to.
struct Shared {
  std::atomic<std::uint64_t> progress_reports{0};  // successful saves and sheet loads: a "pe-pg" each
  std::atomic<std::uint64_t> registrations{0};     // participant sockets opened: "ch-dt" now and at the end
  std::atomic<std::uint64_t> announcements{0}, announced_to{0};
  std::atomic<std::uint64_t> announce_frames{0};   // "an-msg" frames the participants received
  std::atomic<std::uint64_t> socket_drops{0};      // participant sockets that ended before their finish
  std::atomic<int> signed_in{0}, in_exam{0}, finished{0}, done{0}, saves{0};
  std::atomic<bool> stop_proctors{false};
  // The phone photos sent as essay images: stored, refused as the workers' share was full (503),
  // refused by name (a picture's bound or limit), or failed otherwise.
  std::atomic<int> photos_stored{0}, photos_busy{0}, photos_named{0}, photos_failed{0};
  // The same for the photos whose bodies arrive slowly, as over a school's Wi-Fi.
  std::atomic<int> trickled_stored{0}, trickled_busy{0}, trickled_named{0}, trickled_failed{0};
  // Uploads sent and not yet answered, and the most at once.
  std::atomic<int> uploads_in_flight{0}, uploads_in_flight_peak{0};
  std::array<std::atomic<int>, kSteps> aborted_at{};  // participants who could not go on, by step
};

// ---------------------------------------------------------------- HTTP over a pool of kept-alive connections

struct HttpConn {
  explicit HttpConn(const net::any_io_executor& ex) : stream(ex) {}
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  bool connected = false;
};

// The source addresses spread the client sockets over several ranges of ephemeral ports.
tcp::endpoint source_of(int who) {
  return {net::ip::address_v4(0x7f000002u + static_cast<unsigned>(who % 16)), 0};
}
awaitable<void> connect(beast::tcp_stream& s, unsigned short port, int who) {
  auto& sock = s.socket();
  sock.open(tcp::v4());
  int one = 1;
  ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sock.set_option(tcp::no_delay(true));
  sock.bind(source_of(who));
  s.expires_after(30s);
  co_await s.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), port), use_awaitable);
}

// One client thread's connections: borrowed for one request and given back; the most recently
// used first, so only as many stay busy as the load needs.
class Pool {
 public:
  Pool(net::any_io_executor ex, std::size_t cap) : ex_(std::move(ex)), cap_(cap) {}
  awaitable<std::unique_ptr<HttpConn>> acquire() {
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      co_return c;
    }
    if (open_ < cap_) {
      ++open_;
      co_return std::make_unique<HttpConn>(ex_);
    }
    auto w = std::make_shared<Waiter>(ex_);
    w->timer.expires_at(Clock::time_point::max());
    waiters_.push_back(w);
    boost::system::error_code ec;
    co_await w->timer.async_wait(net::redirect_error(use_awaitable, ec));
    co_return std::move(w->got);
  }
  void release(std::unique_ptr<HttpConn> c) {
    if (!c->connected) c = std::make_unique<HttpConn>(ex_);  // a fresh one in its place
    if (!waiters_.empty()) {
      auto w = waiters_.front();
      waiters_.pop_front();
      w->got = std::move(c);
      w->timer.cancel();
      return;
    }
    idle_.push_back(std::move(c));
  }

 private:
  struct Waiter {
    explicit Waiter(const net::any_io_executor& ex) : timer(ex) {}
    net::steady_timer timer;
    std::unique_ptr<HttpConn> got;
  };
  net::any_io_executor ex_;
  std::size_t cap_, open_ = 0;
  std::vector<std::unique_ptr<HttpConn>> idle_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

std::string gunzip(const std::string& in) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return {};
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

struct Reply {
  int status = 0;            // 0: no answer (the error says why)
  std::string error;         // empty when the envelope says "00"
  boost::json::value data;   // the envelope's "data"
  bool sent = false;         // the request reached the server (its effect may have happened)
  bool ok() const { return error.empty(); }
};

// One client thread: its context, its pool and its figures.
struct Lane {
  explicit Lane(std::size_t cap) : pool(ioc.get_executor(), cap) {}
  net::io_context ioc{1};
  Pool pool;
  Stats stats;
};

// Participant requests over the target and the slowest one since the last progress line: they
// show whether slow answers come in bursts or spread over the run.
std::atomic<std::uint64_t> g_slow{0};
std::atomic<std::uint32_t> g_slowest_us{0};

void note_latency(Lane& lane, int step, Clock::time_point t0) {
  const auto us = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
  lane.stats.us[step].push_back(us);
  if (!participant_step(step)) return;
  if (us >= 200000) g_slow.fetch_add(1, std::memory_order_relaxed);
  auto seen = g_slowest_us.load(std::memory_order_relaxed);
  while (us > seen && !g_slowest_us.compare_exchange_weak(seen, us, std::memory_order_relaxed)) {
  }
}

// The envelope of an answer: "00" is success (its data kept), anything else the error.
void read_envelope(Reply& r, const std::string& text) {
  if (r.status == 0) return;
  boost::json::error_code ec;
  auto v = boost::json::parse(text, ec);
  const auto* o = ec ? nullptr : v.if_object();
  const auto* code = o ? o->if_contains("code") : nullptr;
  if (r.status == 200 && code && code->is_string() && code->get_string() == "00") {
    if (const auto* d = o->if_contains("data")) r.data = *d;
  } else {
    const auto* msg = o ? o->if_contains("message") : nullptr;
    r.error = std::to_string(r.status) + " " + (msg && msg->is_string() ? std::string(msg->get_string()) : text.substr(0, 80));
  }
}

// A request as the web apps send it; the envelope's code "00" is success.
awaitable<Reply> call(Lane& lane, unsigned short port, int step, bhttp::verb verb, std::string target,
                      std::string body, const std::string& bearer, int who) {
  // The wait for a free connection of the client's own pool is not the server's time: it is
  // kept apart, as the "(client queue)" row.
  const auto asked = Clock::now();
  auto conn = co_await lane.pool.acquire();
  lane.stats.us[kPoolWait].push_back(static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked).count()));
  bhttp::request<bhttp::string_body> req{verb, target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  req.set(bhttp::field::user_agent, "Mozilla/5.0 (X11; Linux x86_64) ExamDay/1.0");
  req.set(bhttp::field::accept, "application/json");
  req.set(bhttp::field::accept_encoding, "gzip");
  if (!bearer.empty()) req.set(bhttp::field::authorization, "Bearer " + bearer);
  if (!body.empty()) req.set(bhttp::field::content_type, "application/json");
  req.body() = std::move(body);
  req.keep_alive(true);
  req.prepare_payload();

  Reply r;
  std::string text;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool reused = conn->connected;
    const auto t0 = Clock::now();
    bool retry = false;
    try {
      if (!conn->connected) {
        co_await connect(conn->stream, port, who);
        conn->connected = true;
      }
      conn->stream.expires_after(30s);
      co_await bhttp::async_write(conn->stream, req, use_awaitable);
      r.sent = true;
      bhttp::response_parser<bhttp::string_body> p;
      p.body_limit(256u << 20);
      co_await bhttp::async_read(conn->stream, conn->buf, p, use_awaitable);
      auto res = p.release();
      note_latency(lane, step, t0);
      r.status = res.result_int();
      text = res[bhttp::field::content_encoding] == "gzip" ? gunzip(res.body()) : std::move(res.body());
      if (!res.keep_alive()) {
        conn->stream.close();
        conn->connected = false;
      }
    } catch (const boost::system::system_error& e) {
      conn->stream.close();
      conn->connected = false;
      conn->buf.clear();
      // A kept-alive connection the server closed while idle: sent again on a new one, as a
      // browser does when nothing of the answer came back.
      const auto c = e.code();
      if (reused && attempt == 0 && (c == bhttp::error::end_of_stream || c == net::error::eof ||
                                     c == net::error::connection_reset || c == net::error::broken_pipe)) {
        ++lane.stats.reconnects;
        r.sent = false;
        retry = true;
      } else {
        r.error = "transport: " + c.message();
      }
    }
    if (!retry) break;
  }
  lane.pool.release(std::move(conn));
  read_envelope(r, text);
  if (!r.ok()) lane.stats.fail(step, r.error);
  co_return r;
}

std::string text_at(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* x = o ? o->if_contains(key) : nullptr;
  return x && x->is_string() ? std::string(x->get_string()) : std::string();
}

std::string url_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// ---------------------------------------------------------------- websockets

using Ws = websocket::stream<beast::tcp_stream>;

// Opens the socket of "act" = token;kind; the latency of connect and upgrade is recorded.
awaitable<bool> open_socket(Lane& lane, unsigned short port, Ws& ws, const std::string& token, const char* kind,
                            int step, int who) {
  const auto t0 = Clock::now();
  try {
    co_await connect(beast::get_lowest_layer(ws), port, who);
    co_await ws.async_handshake("127.0.0.1", "/ws/message?act=" + url_encode(token) + ";" + kind, use_awaitable);
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = 30s;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;  // the server pings; the stream answers them while a read waits
    ws.set_option(t);
    note_latency(lane, step, t0);
    co_return true;
  } catch (const boost::system::system_error& e) {
    lane.stats.fail(step, "websocket: " + e.code().message());
    co_return false;
  }
}

// What a proctor's socket received, by event.
struct ProctorFrames {
  std::uint64_t progress = 0, device = 0, focus = 0, block = 0, other = 0;
  bool ended = false;
};

awaitable<void> read_proctor(std::shared_ptr<Ws> ws, ProctorFrames& f) {
  beast::flat_buffer buf;
  try {
    for (;;) {
      co_await ws->async_read(buf, use_awaitable);
      const std::string_view s(static_cast<const char*>(buf.data().data()), buf.size());
      if (s.find("\"pe-pg\"") != std::string_view::npos) ++f.progress;
      else if (s.find("\"ch-dt\"") != std::string_view::npos) ++f.device;
      else if (s.find("\"fc-dt\"") != std::string_view::npos) ++f.focus;
      else if (s.find("\"co-bk\"") != std::string_view::npos) ++f.block;
      else ++f.other;
      buf.consume(buf.size());
    }
  } catch (const boost::system::system_error&) {
  }
  f.ended = true;
}

// ---------------------------------------------------------------- the exam

struct Row {
  std::string id;
  int tipe = 1;
  std::vector<std::string> options;
};

struct Participant {
  int index = 0;
  std::string no_ujian, device_id, token;
  std::vector<Row> rows;
  std::unordered_map<std::string, std::string> saved;  // row id -> last acknowledged answer
  std::unordered_map<std::string, bool> uncertain;      // rows whose last save may or may not have landed
  bool socket_ended_early = false;
};

struct World {
  Settings cfg;
  std::string jadwal_id, exam_token;
  std::vector<std::string> class_groups;
  std::vector<Participant> participants;
  std::vector<std::unique_ptr<Lane>> lanes;
  std::vector<ProctorFrames> proctor_frames;
  Shared shared;
  Clock::time_point start;
};

const std::string kPassword = "rahasia-ujian";

// The phone photo of BENCH_PHOTOS, as the sheet sends it: a 4000 x 3000 JPEG data URL.
std::string g_photo_body_url;

// The photo of BENCH_TRICKLED: a 1600 x 1200 JPEG data URL (about 0.74 MB), the body of its upload.
std::string g_trickle_body_url;

// A photo as a phone takes one: w x h, a smooth scene with sensor noise, JPEG quality 85 (about 3.5
// MB at 4000 x 3000).
std::string phone_photo(int width, int height) {
  reader::pictures::InitImages();
  VipsImage *xyz = nullptr, *noise = nullptr, *scene = nullptr, *sum = nullptr, *u8 = nullptr, *rgb = nullptr;
  VipsImage* band = nullptr;
  vips_xyz(&xyz, width, height, nullptr);
  vips_extract_band(xyz, &band, 0, nullptr);
  vips_linear1(band, &scene, 0.05, 20.0, nullptr);
  vips_gaussnoise(&noise, width, height, "sigma", 14.0, "mean", 100.0, nullptr);
  vips_add(scene, noise, &sum, nullptr);
  vips_cast_uchar(sum, &u8, nullptr);
  VipsImage* bands[] = {u8, u8, u8};
  vips_bandjoin(bands, &rgb, 3, nullptr);
  void* buf = nullptr;
  std::size_t len = 0;
  std::string out;
  if (vips_jpegsave_buffer(rgb, &buf, &len, "Q", 85, nullptr) == 0) out.assign(static_cast<const char*>(buf), len);
  g_free(buf);
  for (auto* i : {rgb, u8, sum, noise, scene, band, xyz}) g_object_unref(i);
  return out;
}

// The picture's fate as the upload's answer tells it.
void count_upload(const Reply& r, std::atomic<int>& stored, std::atomic<int>& busy, std::atomic<int>& named,
                  std::atomic<int>& failed) {
  if (r.ok()) {
    ++stored;
  } else if (r.status == 503) {
    ++busy;
  } else if (r.error.find("image:") != std::string::npos || r.error.find("invalid image") != std::string::npos) {
    ++named;
  } else {
    ++failed;
  }
}
void count_photo(Shared& s, const Reply& r) { count_upload(r, s.photos_stored, s.photos_busy, s.photos_named, s.photos_failed); }

// An upload counted in flight from its first byte to its answer.
struct InFlight {
  explicit InFlight(Shared& s) : s_(s) {
    const int now = ++s_.uploads_in_flight;
    for (int peak = s_.uploads_in_flight_peak.load(); now > peak && !s_.uploads_in_flight_peak.compare_exchange_weak(peak, now);) {
    }
  }
  ~InFlight() { --s_.uploads_in_flight; }
  Shared& s_;
};

awaitable<void> sleep_for(double seconds) {
  net::steady_timer t(co_await net::this_coro::executor);
  t.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  boost::system::error_code ec;
  co_await t.async_wait(net::redirect_error(use_awaitable, ec));
}

// A JSON upload whose body arrives over `seconds` in 16 pieces, on a connection of its own, as a
// phone on a school's Wi-Fi sends it. An answer given before the body is in (a refusal on the
// head) is read all the same.
awaitable<Reply> trickle(Lane& lane, unsigned short port, int step, const std::string& target, const std::string& body,
                         const std::string& bearer, int who, double seconds) {
  Reply r;
  beast::tcp_stream stream(co_await net::this_coro::executor);
  const auto t0 = Clock::now();
  std::string text;
  try {
    co_await connect(stream, port, who);
    const std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + bearer +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n";
    stream.expires_after(60s);
    co_await net::async_write(stream, net::buffer(head), use_awaitable);
    r.sent = true;
    constexpr std::size_t kPieces = 16;
    const std::size_t each = (body.size() + kPieces - 1) / kPieces;
    try {
      for (std::size_t at = 0; at < body.size(); at += each) {
        if (at > 0) co_await sleep_for(seconds / kPieces);
        stream.expires_after(60s);
        co_await net::async_write(stream, net::buffer(body.data() + at, std::min(each, body.size() - at)),
                                  use_awaitable);
      }
    } catch (const boost::system::system_error&) {
      // refused before the body was in: its answer may still be there to read
    }
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> p;
    stream.expires_after(60s);
    co_await bhttp::async_read(stream, buf, p, use_awaitable);
    auto res = p.release();
    note_latency(lane, step, t0);
    r.status = res.result_int();
    text = std::move(res.body());
  } catch (const boost::system::system_error& e) {
    r.error = "transport: " + e.code().message();
  }
  read_envelope(r, text);
  if (!r.ok()) lane.stats.fail(step, r.error);
  co_return r;
}

std::vector<Row> rows_of(const boost::json::value& delta) {
  std::vector<Row> out;
  const auto* o = delta.if_object();
  const auto* answers = o ? o->if_contains("answers") : nullptr;
  if (!answers || !answers->is_array()) return out;
  for (const auto& a : answers->get_array()) {
    Row r;
    r.id = text_at(a, "id");
    const auto* q = a.is_object() ? a.get_object().if_contains("question") : nullptr;
    if (q && q->is_object()) {
      if (const auto* t = q->get_object().if_contains("tipe_soal"); t && t->is_int64()) r.tipe = static_cast<int>(t->get_int64());
      if (const auto* qa = q->get_object().if_contains("qanswers"); qa && qa->is_array())
        for (const auto& opt : qa->get_array()) r.options.push_back(text_at(opt, "id"));
    }
    out.push_back(std::move(r));
  }
  return out;
}

// An answer in the stored form of the question's type.
std::string answer_for(const Row& r, std::mt19937& rng, int k) {
  if (r.tipe == 2) return R"({"text":"Jawaban uraian nomor )" + std::to_string(k) + R"( dengan penjelasan singkat.","images":[]})";
  if (r.options.empty()) return "0";
  std::uniform_int_distribution<std::size_t> pick(0, r.options.size() - 1);
  if (r.tipe == 4) {
    std::size_t a = pick(rng), b = pick(rng);
    if (a == b) b = (a + 1) % r.options.size();
    return json::to_json(std::vector<std::string>{r.options[a], r.options[b]});
  }
  return r.options[pick(rng)];
}

awaitable<void> run_participant(World& w, Lane& lane, Participant& p) {
  const auto& c = w.cfg;
  std::mt19937 rng(static_cast<unsigned>(p.index) * 7919u + 17u);
  std::uniform_real_distribution<double> think(c.think_min, c.think_max);
  const double at = c.participants > 1 ? double(c.ramp_s) * p.index / double(c.participants) : 0;
  co_await sleep_for(at - std::chrono::duration<double>(Clock::now() - w.start).count());
  auto give_up = [&](int step) { ++w.shared.aborted_at[step]; };
  const int who = p.index;
  using V = bhttp::verb;

  Reply r = co_await call(lane, c.port, kLogin, V::post, "/api/v1/token-peserta/generate",
                          R"({"no_ujian":")" + p.no_ujian + R"(","password":")" + kPassword + R"(","device_id":")" +
                              p.device_id + R"("})",
                          "", who);
  p.token = text_at(r.data, "token");
  if (!r.ok() || p.token.empty()) co_return give_up(kLogin);
  ++w.shared.signed_in;

  r = co_await call(lane, c.port, kJadwal, V::get, "/api/v1/ujian-peserta/jadwal", "", p.token, who);
  bool listed = false;
  if (r.ok() && r.data.is_array())
    for (const auto& e : r.data.get_array()) listed = listed || text_at(e, "id") == w.jadwal_id;
  if (r.ok() && !listed) lane.stats.fail(kJadwal, "today's list lacks the schedule");
  if (!listed) co_return give_up(kJadwal);

  r = co_await call(lane, c.port, kEnroll, V::post, "/api/v1/ujian-peserta/enroll",
                    R"({"jadwal_id":")" + w.jadwal_id + R"(","token":")" + w.exam_token + R"("})", p.token, who);
  if (!r.ok()) co_return give_up(kEnroll);
  r = co_await call(lane, c.port, kInquiry, V::get, "/api/v1/ujian-peserta/inquiry", "", p.token, who);
  if (!r.ok()) co_return give_up(kInquiry);
  const auto* can = r.data.is_object() ? r.data.get_object().if_contains("can_start") : nullptr;
  if (!can || !can->is_bool() || !can->get_bool()) {
    lane.stats.fail(kInquiry, "can_start is not true");
    co_return give_up(kInquiry);
  }
  r = co_await call(lane, c.port, kStart, V::get, "/api/v1/ujian-peserta/start", "", p.token, who);
  if (!r.ok()) co_return give_up(kStart);
  r = co_await call(lane, c.port, kDelta, V::get, "/api/v1/ujian-peserta/delta", "", p.token, who);
  if (r.ok()) ++w.shared.progress_reports;
  p.rows = rows_of(r.data);
  if (r.ok() && p.rows.empty()) lane.stats.fail(kDelta, "the sheet has no questions");
  if (p.rows.empty()) co_return give_up(kDelta);

  auto ws = std::make_shared<Ws>(lane.ioc.get_executor());
  if (!co_await open_socket(lane, c.port, *ws, p.token, "00", kSocket, who)) co_return give_up(kSocket);
  ++w.shared.registrations;
  ++w.shared.in_exam;
  auto ended = std::make_shared<bool>(false);
  net::co_spawn(
      lane.ioc,
      [ws, ended, &w]() -> awaitable<void> {
        beast::flat_buffer buf;
        try {
          for (;;) {
            co_await ws->async_read(buf, use_awaitable);
            const std::string_view s(static_cast<const char*>(buf.data().data()), buf.size());
            if (s.find("\"an-msg\"") != std::string_view::npos) ++w.shared.announce_frames;
            buf.consume(buf.size());
          }
        } catch (const boost::system::system_error&) {
        }
        *ended = true;
      },
      net::detached);

  // BENCH_PHOTOS participants, spread over the room, each send one phone photo to an essay at the
  // same moment, while they and everyone else go on saving.
  const int stride = c.photos > 0 ? std::max(1, c.participants / c.photos) : 0;
  if (stride > 0 && p.index % stride == 0 && p.index / stride < c.photos) {
    std::string essay;
    for (const auto& row : p.rows)
      if (row.tipe == 2 && essay.empty()) essay = row.id;
    if (!essay.empty())
      net::co_spawn(
          lane.ioc,
          [&w, &lane, &p, essay]() -> awaitable<void> {
            co_await sleep_for(double(w.cfg.photo_at_s) - std::chrono::duration<double>(Clock::now() - w.start).count());
            boost::json::object body{{"id", essay}, {"base64", g_photo_body_url}};
            InFlight counted(w.shared);
            Reply up = co_await call(lane, w.cfg.port, kPhoto, bhttp::verb::post, "/api/v1/ujian-peserta/upload",
                                     boost::json::serialize(body), p.token, p.index);
            count_photo(w.shared, up);
          },
          net::detached);
  }
  // BENCH_TRICKLED others send a smaller photo at BENCH_TRICKLE_AT_SECONDS, its body arriving
  // over BENCH_TRICKLE_SECONDS.
  const int tstride = c.trickled > 0 ? std::max(1, c.participants / c.trickled) : 0;
  if (tstride > 0 && p.index % tstride == tstride / 2 && p.index / tstride < c.trickled) {
    std::string essay;
    for (const auto& row : p.rows)
      if (row.tipe == 2 && essay.empty()) essay = row.id;
    if (!essay.empty())
      net::co_spawn(
          lane.ioc,
          [&w, &lane, &p, essay]() -> awaitable<void> {
            co_await sleep_for(double(w.cfg.trickle_at_s) - std::chrono::duration<double>(Clock::now() - w.start).count());
            boost::json::object body{{"id", essay}, {"base64", g_trickle_body_url}};
            InFlight counted(w.shared);
            Reply up = co_await trickle(lane, w.cfg.port, kTrickle, "/api/v1/ujian-peserta/upload",
                                        boost::json::serialize(body), p.token, p.index, w.cfg.trickle_s);
            count_upload(up, w.shared.trickled_stored, w.shared.trickled_busy, w.shared.trickled_named,
                         w.shared.trickled_failed);
          },
          net::detached);
  }

  std::vector<bool> answered(p.rows.size(), false);
  std::size_t answered_count = 0;
  for (int k = 0; k < c.saves; ++k) {
    co_await sleep_for(think(rng));
    if (k == c.saves / 2 && k > 0) {
      r = co_await call(lane, c.port, kReload, V::get, "/api/v1/ujian-peserta/delta", "", p.token, who);
      if (r.ok()) ++w.shared.progress_reports;
    }
    const std::size_t i = static_cast<std::size_t>(k) % p.rows.size();
    const Row& row = p.rows[i];
    const std::string jawab = answer_for(row, rng, k);
    if (!answered[i]) answered[i] = true, ++answered_count;
    boost::json::object body{{"id", row.id},
                             {"jawab", jawab},
                             {"progress", std::to_string(answered_count) + "/" + std::to_string(p.rows.size())}};
    r = co_await call(lane, c.port, kSubmit, V::post, "/api/v1/ujian-peserta/submit", boost::json::serialize(body),
                      p.token, who);
    if (r.ok()) {
      p.saved[row.id] = jawab;
      p.uncertain.erase(row.id);
      ++w.shared.progress_reports;
      ++w.shared.saves;
    } else if (r.sent && r.status == 0) {
      p.uncertain[row.id] = true;  // sent, no answer: it may have been stored
    }
  }

  r = co_await call(lane, c.port, kFinish, V::post, "/api/v1/ujian-peserta/finish", "", p.token, who);
  if (*ended) {
    p.socket_ended_early = true;
    ++w.shared.socket_drops;
  }
  boost::system::error_code ec;
  co_await ws->async_close(websocket::close_code::normal, net::redirect_error(use_awaitable, ec));
  --w.shared.in_exam;
  if (!r.ok()) co_return give_up(kFinish);
  ++w.shared.finished;
}

awaitable<void> participant_task(World& w, Lane& lane, Participant& p) {
  try {
    co_await run_participant(w, lane, p);
  } catch (const std::exception& e) {
    lane.stats.fail(kLogin, std::string("client: ") + e.what());
  }
  ++w.shared.done;
}

// A proctor: its socket reads every event; it polls its class's progress (and now and then the
// connected list) until the exam is over; proctor 0 also announces.
awaitable<void> run_proctor(World& w, Lane& lane, int i, std::string token, std::shared_ptr<Ws> ws) {
  const auto& c = w.cfg;
  using V = bhttp::verb;
  const int who = 100000 + i;
  co_await sleep_for(double(c.monitor_s) * i / c.proctors);
  for (int round = 0; !w.shared.stop_proctors; ++round) {
    const std::string& g = w.class_groups[static_cast<std::size_t>(i) % w.class_groups.size()];
    co_await call(lane, c.port, kMonitorProgress, V::get, "/api/v1/monitor/progress-exam?group_id=" + g, "", token,
                  who);
    if (round % 4 == 3)
      co_await call(lane, c.port, kMonitorStatus, V::get, "/api/v1/monitor/all-student-status", "", token, who);
    if (i == 0 && round > 0 && (round * c.monitor_s) % c.announce_s < c.monitor_s) {
      Reply r = co_await call(lane, c.port, kAnnouncement, V::post, "/api/v1/monitor/announcement",
                              R"({"peserta_id":"","message":"Sisa waktu ujian masih cukup, periksa kembali jawaban Anda."})",
                              token, who);
      if (r.ok()) {
        ++w.shared.announcements;
        const auto* sent = r.data.is_object() ? r.data.get_object().if_contains("sent") : nullptr;
        if (sent && sent->is_int64()) w.shared.announced_to += static_cast<std::uint64_t>(sent->get_int64());
      }
    }
    for (int s = 0; s < c.monitor_s * 10 && !w.shared.stop_proctors; ++s) co_await sleep_for(0.1);
  }
  boost::system::error_code ec;
  co_await ws->async_close(websocket::close_code::normal, net::redirect_error(use_awaitable, ec));
}

// ---------------------------------------------------------------- seeding

void exec(pqxx::connection& conn, const std::string& sql) {
  pqxx::work t(conn);
  t.exec(sql);
  t.commit();
}

std::string q(const std::string& s) { return "'" + s + "'"; }

void seed(World& w, component::Db& db, pqxx::connection& conn, const config::Config& cfg) {
  const int n = w.cfg.participants;
  const auto now = timeutil::now_us();
  // Year group XII with 30 classes: the schedule names the year group, its classes are admitted.
  exec(conn, "INSERT INTO groups (id, parent_id, name, created_at) VALUES ('g-xii', NULL, 'Kelas XII', now())");
  std::string groups = "INSERT INTO groups (id, parent_id, name, created_at) VALUES ";
  for (int k = 0; k < 30; ++k) {
    w.class_groups.push_back("g-xii-" + std::to_string(k + 1));
    groups += std::string(k ? ", " : "") + "(" + q(w.class_groups.back()) + ", 'g-xii', 'XII-" + std::to_string(k + 1) +
              "', now())";
  }
  exec(conn, groups);

  auto repo = repository::NewPesertaRepository(db, cfg, nullptr);
  std::vector<domain::Peserta> batch;
  for (int i = 0; i < n; ++i) {
    Participant p;
    p.index = i;
    char no[32];
    std::snprintf(no, sizeof no, "26-%05d", i + 1);
    p.no_ujian = no;
    p.device_id = "LAB-PC-" + std::to_string(i + 1);
    domain::Peserta row;
    row.Id = util::NewUUID();
    row.NoUjian = p.no_ujian;
    row.Nama = "Peserta " + std::to_string(i + 1);
    row.Password = kPassword;
    row.Status = domain::kPesertaActive;
    row.Sesi = 1;
    row.CreatedAt = NullTime(Time{now});
    batch.push_back(std::move(row));
    w.participants.push_back(std::move(p));
    if (batch.size() == 1000 || i + 1 == n) {
      repo->SaveAll(Context::background(), batch);
      batch.clear();
    }
  }
  exec(conn,
       "INSERT INTO group_members (id, group_id, student_id, created_at) "
       "SELECT gen_random_uuid()::text, 'g-xii-' || ((row_number() OVER (ORDER BY no_ujian) - 1) % 30 + 1), id, now() "
       "FROM pesertas");
  exec(conn,
       "INSERT INTO devices (id, peserta_id, device_id, device_os, device_name, ip_address, out_count, created_at) "
       "SELECT gen_random_uuid()::text, NULL, 'LAB-PC-' || i, 'Windows 10', 'Lab PC ' || i, '', 0, now() "
       "FROM generate_series(1, " + std::to_string(n) + ") AS i");

  // The subject and its bank: 35 single-choice, 3 multiple-choice questions with five options, and
  // two essays.
  exec(conn, "INSERT INTO matpels (id, kode_mapel, nama, created_at) VALUES ('m-mat', 'MAT-XII', 'Matematika', now())");
  exec(conn,
       "INSERT INTO banksoals (id, kode_banksoal, matpel_id, persen, code01_max, code02_max, code04_max, created_at) "
       "VALUES ('b-mat', 'MAT-XII-UAS', 'm-mat', "
       "'{\"pilihan_ganda\":70,\"esay\":10,\"pilihan_ganda_komplek\":20}', 35, 2, 3, now())");
  std::string soals = "INSERT INTO soals (id, banksoal_id, tipe_soal, pertanyaan, created_at) VALUES ";
  std::string keys = "INSERT INTO jawaban_soals (id, soal_id, text_jawaban, correct, label_mark, created_at) VALUES ";
  bool firstKey = true;
  for (int k = 0; k < 40; ++k) {
    const int tipe = k < 35 ? 1 : k < 38 ? 4 : 2;
    const std::string id = "s-" + std::to_string(k + 1);
    soals += std::string(k ? ", " : "") + "(" + q(id) + ", 'b-mat', " + std::to_string(tipe) +
             ", '<p>Soal nomor " + std::to_string(k + 1) +
             ": sebuah fungsi f(x) = 2x + 3 dan g(x) = x<sup>2</sup> - 1. Tentukan nilai yang diminta dengan "
             "menuliskan langkah-langkah penyelesaiannya secara runtut.</p>', now() + interval '" +
             std::to_string(k) + " ms')";
    if (tipe == 2) continue;
    for (int o = 0; o < 5; ++o) {
      const bool correct = tipe == 1 ? o == 0 : o < 2;
      keys += std::string(firstKey ? "" : ", ") + "(" + q(id + "-" + std::to_string(o)) + ", " + q(id) +
              ", '<p>Pilihan " + std::string(1, char('A' + o)) + " untuk soal " + std::to_string(k + 1) + "</p>', " +
              (correct ? "true" : "false") + ", '', now() + interval '" + std::to_string(o) + " ms')";
      firstKey = false;
    }
  }
  exec(conn, soals);
  exec(conn, keys);

  // Today's schedule, started five minutes ago, two hours long, with the exam token.
  domain::Jadwal j;
  j.Id = util::NewUUID();
  j.Alias = "UAS Matematika XII";
  j.BanksoalId = json::to_json(std::vector<std::string>{"b-mat"});
  j.GroupIds = NullString(json::to_json(std::vector<std::string>{"g-xii"}));
  j.Tanggal = timeutil::local_date(now);
  const std::int64_t began = now - 300LL * 1000000;
  j.Mulai = timeutil::local_date(began) == j.Tanggal ? timeutil::local_datetime(began).substr(11, 5) : "00:00";
  j.Lama = 7200;
  j.MinTest = 0;
  j.StatusUjian = domain::kJadwalActive;
  j.Sesi = 1;
  j.Setting = R"({"acak_opsi":true,"acak_soal":true,"token":true,"allow_void":false})";
  j.MulaiSesi = "null";
  j.Participant = domain::kParticipantGroups;
  j.CreatedBy = "bench";
  j.CreatedAt = NullTime(Time{now});
  repository::NewJadwalRepository(db)->Save(Context::background(), j);
  w.jadwal_id = j.Id;

  // The proctors: operators, who hold the monitor and the token permissions.
  const std::string hash = util::HashPassword(kPassword, 4);
  std::string users = "INSERT INTO users (id, name, email, password, role, created_at) VALUES ";
  for (int i = 0; i < w.cfg.proctors; ++i)
    users += std::string(i ? ", " : "") + "(" + q(util::NewUUID()) + ", 'Pengawas " + std::to_string(i + 1) +
             "', 'pengawas" + std::to_string(i + 1) + "@sekolah.test', " + q(hash) + ", 'OPRA', now())";
  exec(conn, users);
}

// ---------------------------------------------------------------- CPU from /proc

double ticks_to_s(unsigned long long t) { return double(t) / double(::sysconf(_SC_CLK_TCK)); }

struct ProcTimes {
  unsigned long long self = 0, children = 0;  // utime+stime; cutime+cstime (children waited for)
  pid_t ppid = 0;
};
bool proc_times(pid_t pid, ProcTimes& out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(in, s)) return false;
  auto rp = s.rfind(')');
  if (rp == std::string::npos) return false;
  std::vector<std::string> f;
  std::string cur;
  for (std::size_t i = rp + 2; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ' ') {
      f.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(s[i]);
    }
  }
  // after ")": state ppid ... utime(12) stime(13) cutime(14) cstime(15), counting from state = 0
  if (f.size() < 16) return false;
  out.ppid = static_cast<pid_t>(std::atol(f[1].c_str()));
  out.self = std::stoull(f[11]) + std::stoull(f[12]);
  out.children = std::stoull(f[13]) + std::stoull(f[14]);
  return true;
}
// The server process's own CPU seconds.
double server_cpu(pid_t pid) {
  ProcTimes t;
  return pid > 0 && proc_times(pid, t) ? ticks_to_s(t.self) : 0;
}
// The cluster's CPU seconds: the postmaster, its living backends, and those that ended since.
double cluster_cpu(pid_t postmaster) {
  ProcTimes pm;
  if (postmaster <= 0 || !proc_times(postmaster, pm)) return 0;
  unsigned long long sum = pm.self + pm.children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      ProcTimes t;
      if (proc_times(static_cast<pid_t>(std::atol(e->d_name)), t) && t.ppid == postmaster) sum += t.self;
    }
    ::closedir(d);
  }
  return ticks_to_s(sum);
}
long rss_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}
double own_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void raise_nofile() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Runs a coroutine on a lane and waits for it from the main thread.
template <class T>
T run_on(Lane& lane, awaitable<T> a) {
  auto f = net::co_spawn(lane.ioc, std::move(a), net::use_future);
  return f.get();
}

}  // namespace

int main() {
  raise_nofile();
  World w;
  w.cfg = Settings::read();
  const Settings& c = w.cfg;
  if (c.port == 0) {
    std::fprintf(stderr, "run through bench/exam_day.sh (BENCH_PORT names the running server)\n");
    return 2;
  }
  auto db = bench::open_test_db(4, 4);
  if (!db) return 2;
  config::Config cfg;
  cfg.Security.DbTextKey = bench::env("BENCH_DB_TEXT_KEY");
  config::DatabaseConf dc;
  dc.Host = bench::env("CBT_TEST_DB_HOST");
  dc.Port = bench::env("CBT_TEST_DB_PORT", "5432");
  dc.User = bench::env("CBT_TEST_DB_USER");
  dc.Pass = bench::env("CBT_TEST_DB_PASS");
  dc.Name = bench::env("CBT_TEST_DB_NAME");
  pqxx::connection conn(component::connection_string(dc));

  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("exam day: %d participants, %d proctors, %d saves each, think %.0f-%.0f s, ramp %d s, %d client "
              "threads, %d HTTP connections; machine load before: %s\n",
              c.participants, c.proctors, c.saves, c.think_min, c.think_max, c.ramp_s, c.threads,
              c.http_connections, load.c_str());
  if (c.photos > 0) {
    const std::string photo = phone_photo(4000, 3000);
    g_photo_body_url = "data:image/jpeg;base64," + util::Base64Encode(photo);
    std::printf("photos: %d participants send a 4000 x 3000 JPEG of %.2f MB at %d s\n", c.photos,
                photo.size() / 1e6, c.photo_at_s);
  }
  if (c.trickled > 0) {
    const std::string photo = phone_photo(1600, 1200);
    g_trickle_body_url = "data:image/jpeg;base64," + util::Base64Encode(photo);
    std::printf("trickled: %d participants send a 1600 x 1200 JPEG (a data URL of %.2f MB) at %d s over %d s\n",
                c.trickled, g_trickle_body_url.size() / 1e6, c.trickle_at_s, c.trickle_s);
  }
  auto t_seed = Clock::now();
  seed(w, *db, conn, cfg);
  std::printf("seeded in %.1f s\n", std::chrono::duration<double>(Clock::now() - t_seed).count());
  std::fflush(stdout);

  for (int t = 0; t < c.threads; ++t)
    w.lanes.push_back(std::make_unique<Lane>(static_cast<std::size_t>(c.http_connections / c.threads)));
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  for (auto& l : w.lanes) {
    guards.push_back(net::make_work_guard(l->ioc));
    threads.emplace_back([&l] { l->ioc.run(); });
  }
  auto lane_of = [&](int i) -> Lane& { return *w.lanes[static_cast<std::size_t>(i % c.threads)]; };
  using V = bhttp::verb;

  // ---- proctors: sign in, the exam token, their sockets
  std::vector<std::string> proctor_tokens(static_cast<std::size_t>(c.proctors));
  {
    std::vector<std::future<Reply>> fs;
    for (int i = 0; i < c.proctors; ++i)
      fs.push_back(net::co_spawn(lane_of(i).ioc,
                                 call(lane_of(i), c.port, kAdminLogin, V::post, "/api/v1/token/generate",
                                      R"({"email":"pengawas)" + std::to_string(i + 1) + R"(@sekolah.test","password":")" +
                                          kPassword + R"("})",
                                      "", 100000 + i),
                                 net::use_future));
    for (int i = 0; i < c.proctors; ++i) proctor_tokens[static_cast<std::size_t>(i)] = text_at(fs[static_cast<std::size_t>(i)].get().data, "token");
  }
  if (proctor_tokens[0].empty()) {
    std::fprintf(stderr, "the first proctor cannot sign in\n");
    return 1;
  }
  run_on(lane_of(0), call(lane_of(0), c.port, kTokenGenerate, V::post, "/api/v1/tokens", "", proctor_tokens[0], 100000));
  Reply tokens = run_on(lane_of(0), call(lane_of(0), c.port, kTokenGenerate, V::get, "/api/v1/tokens", "",
                                         proctor_tokens[0], 100000));
  if (tokens.data.is_array() && !tokens.data.get_array().empty())
    w.exam_token = text_at(tokens.data.get_array()[0], "token");
  std::printf("exam token %s\n", w.exam_token.c_str());

  w.proctor_frames.resize(static_cast<std::size_t>(c.proctors));
  std::vector<std::shared_ptr<Ws>> proctor_ws;
  int proctors_up = 0;
  for (int i = 0; i < c.proctors; ++i) {
    Lane& l = lane_of(i);
    auto ws = std::make_shared<Ws>(l.ioc.get_executor());
    proctor_ws.push_back(ws);
    if (proctor_tokens[static_cast<std::size_t>(i)].empty()) continue;
    if (run_on(l, open_socket(l, c.port, *ws, proctor_tokens[static_cast<std::size_t>(i)], "01", kProctorSocket, 100000 + i))) {
      ++proctors_up;
      net::co_spawn(l.ioc, read_proctor(ws, w.proctor_frames[static_cast<std::size_t>(i)]), net::detached);
    }
  }
  std::printf("%d/%d proctors watching\n", proctors_up, c.proctors);
  std::fflush(stdout);

  // ---- the exam
  const double server0 = server_cpu(c.server_pid), pg0 = cluster_cpu(c.pg_pid), own0 = own_cpu();
  w.start = Clock::now();
  for (int i = 0; i < c.proctors; ++i)
    if (!proctor_tokens[static_cast<std::size_t>(i)].empty())
      net::co_spawn(lane_of(i).ioc, run_proctor(w, lane_of(i), i, proctor_tokens[static_cast<std::size_t>(i)], proctor_ws[static_cast<std::size_t>(i)]),
                    net::detached);
  for (auto& p : w.participants) net::co_spawn(lane_of(p.index).ioc, participant_task(w, lane_of(p.index), p), net::detached);
  int last_saves = 0;
  auto last = Clock::now();
  while (w.shared.done < c.participants) {
    std::this_thread::sleep_for(200ms);
    if (Clock::now() - last >= 10s) {
      const int s = w.shared.saves;
      const double dt = std::chrono::duration<double>(Clock::now() - last).count();
      std::fprintf(stderr,
                   "[%4.0f s] signed in %d, in the exam %d, finished %d, %.0f saves/s, errors %llu, "
                   "%llu answers over 200 ms, slowest %.0f ms\n",
                   std::chrono::duration<double>(Clock::now() - w.start).count(), w.shared.signed_in.load(),
                   w.shared.in_exam.load(), w.shared.finished.load(), (s - last_saves) / dt,
                   static_cast<unsigned long long>(g_errors.load()),
                   static_cast<unsigned long long>(g_slow.exchange(0)), g_slowest_us.exchange(0) / 1000.0);
      last_saves = s;
      last = Clock::now();
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - w.start).count();
  const double server1 = server_cpu(c.server_pid), pg1 = cluster_cpu(c.pg_pid), own1 = own_cpu();
  const long server_hwm = c.server_pid > 0 ? rss_kib(c.server_pid, "VmHWM:") : 0;
  std::this_thread::sleep_for(2s);  // the last events reach the proctors
  w.shared.stop_proctors = true;
  std::this_thread::sleep_for(1s);
  guards.clear();
  for (auto& l : w.lanes) l->ioc.stop();
  for (auto& t : threads) t.join();

  // ---- figures
  Stats all;
  for (auto& l : w.lanes) {
    for (int k = 0; k < kSteps; ++k) {
      all.us[k].insert(all.us[k].end(), l->stats.us[k].begin(), l->stats.us[k].end());
      all.errors[k] += l->stats.errors[k];
      for (auto& [t, n] : l->stats.why[k]) all.why[k][t] += n;
    }
    all.reconnects += l->stats.reconnects;
  }
  bool target_met = true;
  std::uint64_t errors = 0;
  std::printf("\n%-18s %9s %7s %9s %9s %9s  %s\n", "step", "requests", "errors", "p50 ms", "p99 ms", "max ms",
              "target p99 < 200 ms");
  for (int k = 0; k < kSteps; ++k) {
    auto& v = all.us[k];
    if (v.empty() && all.errors[k] == 0) continue;
    std::sort(v.begin(), v.end());
    auto at = [&](double qq) {
      return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(qq * double(v.size())))] / 1000.0;
    };
    const double p99 = at(0.99);
    const bool mine = participant_step(k);
    if (mine && p99 >= 200) target_met = false;
    if (k != kPhoto && k != kTrickle) errors += all.errors[k];  // a photo refused is counted below, by kind
    std::printf("%-18s %9zu %7llu %9.2f %9.2f %9.2f  %s\n", kStepName[k], v.size(),
                static_cast<unsigned long long>(all.errors[k]), at(0.5), p99, v.empty() ? 0.0 : v.back() / 1000.0,
                mine ? (p99 < 200 ? "met" : "MISSED") : "-");
  }
  for (int k = 0; k < kSteps; ++k)
    for (auto& [t, n] : all.why[k]) std::printf("  error at %s (%dx): %s\n", kStepName[k], n, t.c_str());
  if (c.photos > 0)
    std::printf("photos: %d sent at %d s, %d stored, %d refused busy (503), %d refused by name, %d failed\n",
                c.photos, c.photo_at_s, w.shared.photos_stored.load(), w.shared.photos_busy.load(),
                w.shared.photos_named.load(), w.shared.photos_failed.load());
  if (c.trickled > 0)
    std::printf("trickled: %d sent at %d s over %d s, %d stored, %d refused busy (503), %d refused by name, %d failed\n",
                c.trickled, c.trickle_at_s, c.trickle_s, w.shared.trickled_stored.load(),
                w.shared.trickled_busy.load(), w.shared.trickled_named.load(), w.shared.trickled_failed.load());
  std::printf("uploads in flight: at most %d at once\n", w.shared.uploads_in_flight_peak.load());
  if (c.server_pid > 0) {
    // The server's peak resident memory over its life (seeding and the run): the quiet run's
    // beside a run with uploads tells what the uploads in flight held.
    std::ifstream st("/proc/" + std::to_string(c.server_pid) + "/status");
    for (std::string line; std::getline(st, line);)
      if (line.rfind("VmHWM:", 0) == 0)
        std::printf("server memory: peak %.1f MiB (VmHWM)\n", std::stod(line.substr(6)) / 1024.0);
  }
  for (int k = 0; k < kSteps; ++k)
    if (w.shared.aborted_at[k] > 0)
      std::printf("  %d participants stopped at %s\n", w.shared.aborted_at[k].load(), kStepName[k]);

  std::printf("\nrun: %.1f s; %d of %d participants finished; %d answers saved (%.0f/s over the run); %llu "
              "kept-alive connections re-opened\n",
              wall, w.shared.finished.load(), c.participants, w.shared.saves.load(), w.shared.saves / wall,
              static_cast<unsigned long long>(all.reconnects));
  std::printf("CPU over the run: server %.1f s (%.2f cores on average, peak memory %.0f MiB), PostgreSQL %.1f s "
              "(%.2f cores), this harness %.1f s (%.2f cores)\n",
              server1 - server0, (server1 - server0) / wall, double(server_hwm) / 1024.0, pg1 - pg0, (pg1 - pg0) / wall,
              own1 - own0, (own1 - own0) / wall);

  // Every reading proctor should see a "pe-pg" per progress report and a "ch-dt" per socket
  // opened and per socket closed.
  const std::uint64_t want_pg = w.shared.progress_reports, want_ch = 2 * w.shared.registrations;
  std::uint64_t min_pg = ~0ull, min_ch = ~0ull, sum_pg = 0;
  int counted = 0;
  for (int i = 0; i < c.proctors; ++i) {
    if (proctor_tokens[static_cast<std::size_t>(i)].empty()) continue;
    const auto& f = w.proctor_frames[static_cast<std::size_t>(i)];
    min_pg = std::min(min_pg, f.progress);
    min_ch = std::min(min_ch, f.device);
    sum_pg += f.progress;
    ++counted;
  }
  if (counted == 0) min_pg = min_ch = 0;
  std::printf("proctor events: progress %llu expected per proctor, least received %llu (average %.0f); "
              "device changes %llu expected, least received %llu\n",
              static_cast<unsigned long long>(want_pg), static_cast<unsigned long long>(min_pg),
              counted ? double(sum_pg) / counted : 0.0, static_cast<unsigned long long>(want_ch),
              static_cast<unsigned long long>(min_ch));
  std::printf("announcements: %llu sent, %llu sockets reached by the server's count, %llu frames received; "
              "participant sockets closed by the server before their finish: %llu\n",
              static_cast<unsigned long long>(w.shared.announcements.load()),
              static_cast<unsigned long long>(w.shared.announced_to.load()),
              static_cast<unsigned long long>(w.shared.announce_frames.load()),
              static_cast<unsigned long long>(w.shared.socket_drops.load()));

  // Every acknowledged answer must be the stored one.
  std::unordered_map<std::string, std::string> stored;
  std::size_t finished_rows = 0, results_rows = 0;
  {
    pqxx::work t(conn);
    for (const auto& row : t.exec("SELECT id, jawab FROM jawaban_pesertas"))
      stored[row[0].c_str()] = row[1].is_null() ? "" : row[1].c_str();
    finished_rows = t.exec1("SELECT count(*) FROM siswa_ujians WHERE status_ujian = 3")[0].as<std::size_t>();
    results_rows = t.exec1("SELECT count(*) FROM hasil_ujians")[0].as<std::size_t>();
  }
  std::size_t checked = 0, lost = 0;
  for (const auto& p : w.participants)
    for (const auto& [row, jawab] : p.saved) {
      if (p.uncertain.count(row)) continue;
      ++checked;
      auto it = stored.find(row);
      if (it == stored.end() || it->second != jawab) {
        if (++lost <= 5) std::printf("  lost answer: %s row %s\n", p.no_ujian.c_str(), row.c_str());
      }
    }
  std::printf("answers: %zu acknowledged rows checked, %zu differ from the stored answer; attempts closed %zu, "
              "result rows %zu\n",
              checked, lost, finished_rows, results_rows);
  const bool ok = errors == 0 && target_met && lost == 0 && w.shared.finished == c.participants;
  std::printf("verdict: %s (errors %llu, participant p99 target %s, lost answers %zu)\n", ok ? "PASS" : "FAIL",
              static_cast<unsigned long long>(errors), target_met ? "met" : "missed", lost);
  // Straight out: the lanes' pending coroutines need no orderly teardown.
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 1);
}
