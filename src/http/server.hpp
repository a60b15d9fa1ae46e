#pragma once
// The HTTP/1.1 server: a few I/O threads parse and write, handlers run on a worker pool, streamed
// answers on a stream pool of their own. Beast and Asio stay inside server.cpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/router.hpp"

namespace cbt::http {

struct ServerOptions {
  std::string app_name = "Varnholt CBT";
  // Kept for the configuration; answers are written whole (header and body in one gathered
  // write), which this size does not change.
  std::size_t write_buffer_size = 4096;
  bool behind_proxy = false;
  std::string proxy_ip_header;
  unsigned io_threads = 2;
  unsigned worker_threads = 0;  // 0: a size that suits the machine
  // The request workers' least niceness, absolute (0: the process's own, the default: see
  // main.cpp); a process started higher keeps its own.
  int worker_nice = 0;
  // Each running stream (server-sent events) holds one of these threads, and no other work runs
  // on them. A stream that finds them all busy is answered 503 with Retry-After at once, never
  // left waiting for one behind streams that may run for minutes.
  unsigned stream_threads = 4;
  // A connection that sends nothing of its header or body, or takes nothing of the answer, for
  // this long is closed; also the limit for an idle kept-alive connection.
  std::chrono::milliseconds idle_timeout{60000};
  // The most client connections (HTTP and websocket) held at once (0: no bound of the server's
  // own). It is the open-file limit less what the rest of the process must always find (database
  // connections, files, the parse workers' pipes), so that a request in flight gets a descriptor
  // before an idle socket keeps one. Past it a connection is served once an idle or slow one has
  // been let go (see connection_budget.hpp for which); with none such it is answered 503 with
  // Retry-After and closed. Should the limit be reached all the same, a descriptor kept spare for
  // the purpose takes the next connection to answer it so, rather than leave it in the listen
  // backlog.
  std::size_t max_connections = 0;
  // A request head still arriving at head_timeout is answered 408 and closed, whatever the
  // budget; past the budget a head still arriving (a real client sends its head in one packet) is
  // let go at any age, the eldest first, after the idle connections. A new connection that has
  // sent nothing is idle to the budget only after fresh_grace: its client is about to send.
  std::chrono::milliseconds head_timeout{5000};
  std::chrono::milliseconds fresh_grace{1000};
  // The deadline of a request's guards (and of whatever takes no deadline of its own), counted
  // from the arrival of its head; handlers count their own deadlines from the arrival too.
  std::chrono::milliseconds request_timeout{15000};
  // A request that waits longer than this for a worker, or finds this many waiting already, is
  // answered 503 with Retry-After instead of being run late (max_queue 0: 256 per worker).
  std::chrono::milliseconds queue_timeout{5000};
  std::size_t max_queue = 0;
  // Caps on every route's own limits (RouteOptions): bytes of a plain body, of a multipart body
  // (not for a route that owns its upload limit).
  std::uint64_t max_body_size = 64ull * 1024 * 1024;
  std::uint64_t max_upload_size = 1024ull * 1024 * 1024;
  // Told of each answer the server gives in place of the middleware and the routes: a request
  // refused on its head or its body (400, 413, 431, ...) or shed for a full or slow worker queue
  // (503). The request holds what was read of it (no method or path when its head did not
  // parse). Runs on an I/O thread, so it must not block.
  std::function<void(const Request& req, int status)> on_refused;
  // The JSON body of an answer the server gives on its own with a message (a size refusal): the
  // API's error envelope. Unset: such answers are bare.
  std::function<std::string(std::string_view message)> error_body;
};

class Server {
 public:
  explicit Server(ServerOptions opts);
  ~Server();
  Router& router();
  // Binds and serves until stop(); throws std::runtime_error when it cannot listen. on_listening,
  // when given, is called with the bound port (the one the system chose for port "0") once the
  // socket listens, before serving waits; what it throws leaves listen.
  void listen(const std::string& host, const std::string& port,
              const std::function<void(unsigned short)>& on_listening = {});
  // Binds without blocking (tests); returns the bound port.
  unsigned short start(const std::string& host, const std::string& port);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cbt::http
