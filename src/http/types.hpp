#pragma once
// The server layer's own request and response types. Nothing here includes Beast or Asio, so
// handlers, guards and services compile without those headers; only src/http/*.cpp sees them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.hpp"

namespace cbt::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A file part of a multipart/form-data body, already streamed to disk under TMPDIR in a folder of
// the request's own, under a name of our own (keeping only the extension of the client's name).
// The server removes the folder as soon as the handler returns: work that outlives the handler
// must copy or move the file first.
struct UploadedFile {
  std::string field;         // form field name
  std::string filename;      // the client's name reduced to its last path element ("" when unusable)
  std::string path;          // where it lies on disk
  std::string content_type;  // as the client declared it
  std::uint64_t size = 0;
};

class Request {
 public:
  std::string method;  // "GET", "POST", ...
  std::string target;  // as received, with query
  std::string path;    // percent-decoded path without query
  std::string raw_path;  // path as received (not decoded), without query
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  Headers headers;
  std::string body;  // whole body for non-multipart requests (bounded by the route's limit)
  std::vector<std::pair<std::string, std::string>> form;  // multipart text fields
  std::vector<UploadedFile> files;                         // multipart file fields
  std::vector<std::pair<std::string, std::string>> params;  // route parameters (":id", "*")
  // When the request had arrived whole (its head, or the end of its body): the handler's deadline
  // and its wait for a worker count from here.
  std::chrono::steady_clock::time_point arrived{};
  std::string remote_addr;  // the client address: peer host, or the proxy header when behind a proxy
  Context ctx;              // request values and request id; handlers derive deadlines from it

  // Case-insensitive header lookup; nullptr when absent.
  const std::string* header(std::string_view name) const;
  const std::string* query_value(std::string_view name) const;  // first value
  std::string query_or(std::string_view name, std::string_view fallback) const;
  const std::string* param(std::string_view name) const;
  std::string param_or_empty(std::string_view name) const;
  const std::string* form_value(std::string_view name) const;
  const UploadedFile* file(std::string_view field) const;
};

// Streaming body (server-sent events). The stream function runs on a stream thread after the
// headers are written; write() sends one chunk at once and returns false once the client is gone.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  virtual bool write(std::string_view chunk) = 0;
  // Ends the stream for the client now, without its last chunk: the connection closes and every
  // later write sends nothing and returns false. The function itself may go on (a reply still being
  // read to be stored). Nothing happens once the client is gone.
  virtual void end() {}
};

class Response {
 public:
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is these bytes instead of `body`, served without a copy. Only for bytes
  // that live as long as the process and never change (embedded front-end files): compressed
  // copies of them are kept by their address.
  std::string_view body_view;
  // When set, the body is this file's content (the stored-file route); compression may read it.
  std::string file_path;
  // What the route learned of that file when it checked it (size -1: not checked), so that later
  // steps need not look at it again.
  std::int64_t file_size = -1;
  std::int64_t file_mtime_ns = 0;
  // When set, the answer is streamed: headers first, then whatever the function writes.
  std::function<void(ChunkSink&)> stream;
  // A static-file route that has no file for the path sets this: routing goes on to later routes.
  bool fall_through = false;

  void set_header(std::string_view name, std::string value);  // replaces
  void add_header(std::string name, std::string value);
  const std::string* header(std::string_view name) const;
  void erase_header(std::string_view name);

  void json(int st, std::string body_text);   // application/json
  void text(int st, std::string body_text);   // text/plain; charset=utf-8
  // A bare status: the reason phrase as a plain-text body ("Bad Request").
  void bare(int st);
  // The bytes of the body: body_view when set, else body.
  std::string_view body_bytes() const;
};

std::string_view reason_phrase(int status);

using Handler = std::function<void(Request&, Response&)>;
using Next = std::function<void()>;
// A middleware either answers (and does not call next) or calls next() to go on.
using Middleware = std::function<void(Request&, Response&, const Next&)>;

// A websocket session after the upgrade. Frames pushed by any thread go through a bounded queue
// and one write chain per socket; a full queue drops the frame.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // Queues a text frame; false when the queue is full (logged as a slow client) or the socket is
  // closed. The shared form lets one encoded message go to many sockets without copies.
  virtual bool push(std::shared_ptr<const std::string> frame) = 0;
  bool push(std::string text) { return push(std::make_shared<const std::string>(std::move(text))); }
  // Ends the connection without a close frame; idempotent.
  virtual void close() = 0;
  // Takes no more frames and ends the connection once those already queued are written (a last
  // word, such as a block's reason); closes at once where that cannot be told apart.
  virtual void close_after_queued() { close(); }
  virtual bool is_closed() const = 0;
  virtual const std::string& remote_addr() const = 0;
  // Called once, on any thread, when the socket is gone (read error, ping timeout, close()).
  virtual void on_close(std::function<void()> fn) = 0;
};
using WsHandler = std::function<void(std::shared_ptr<WsConnection>, const Request&)>;

// A size as a refusal names it: "8 MiB", "1.5 MiB", "512 KiB", "100 bytes".
std::string SizeText(std::uint64_t bytes);

// The message of a size refusal that names its limit alone (routes with nothing better to say).
std::string TooLargeText(std::uint64_t limit);

struct RouteOptions {
  std::size_t body_limit = 8 * 1024 * 1024;  // bytes; larger bodies get 413
  std::uint64_t upload_limit = 512ull * 1024 * 1024;  // multipart bodies
  // What a body past its limit is told (413, on its head when its length says so): the message for
  // the limit it passed (the body limit, or the upload limit of a multipart body, as capped by
  // the server's), naming the limit and what to do. Unset: TooLargeText. It goes out in the
  // server's error envelope (ServerOptions::error_body).
  std::function<std::string(std::uint64_t limit)> too_large;
  // The route's upload_limit stands instead of being capped by the server-wide upload limit: for
  // uploads the server itself produced (backup archives), which must always be taken back.
  bool own_upload_limit = false;
  // When set, it tells for a request whether this route answers it (true) or falls through
  // (false). A request that such a route answers runs its middleware and handler on the I/O
  // thread instead of the worker pool, saving two thread hand-offs: only for answers from memory
  // that never block (embedded front-end files). The global middleware then runs there too, so
  // it must not block either.
  std::function<bool(const Request&)> serve_inline;
};

}  // namespace cbt::http
