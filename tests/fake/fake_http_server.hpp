#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 at a free port, standing in for outside services in the
// tests (AI providers, Google, downloads). It records every request and answers each with the
// reply the test scripted for it: any status and body, a delay, a chunked body written piece by
// piece (server-sent streams), a stream that ends early, or a connection reset.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cbt::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Case-insensitive; nullptr when absent.
  const std::string* header(std::string_view name) const;
};

struct ScriptedReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // When not empty, the body is sent chunked: one chunk per element, chunk_delay apart.
  std::vector<std::string> chunks;
  std::chrono::milliseconds delay{0};        // before the answer starts
  std::chrono::milliseconds chunk_delay{0};  // between chunks
  bool reset = false;                        // no answer: the connection is reset
  bool end_early = false;                    // chunked: close after the chunks, without the last one
};

class FakeHttpServer {
 public:
  using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  unsigned short port() const;
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // Requests whose method matches and whose path (target without query) starts with the prefix
  // go to the handler; the first matching route wins. Unmatched requests get 404.
  void on(std::string method, std::string path_prefix, Handler handler);
  // The same reply for every matching request.
  void reply(std::string method, std::string path_prefix, ScriptedReply r);

  std::vector<RecordedRequest> requests() const;
  void clear_requests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Reply bodies of the providers the server talks to.
std::string OpenAiCompletion(std::string_view content);
// One "data:" event per piece of content, then "data: [DONE]".
std::vector<std::string> OpenAiStream(const std::vector<std::string>& pieces);
std::string GeminiAnswer(std::string_view text);

}  // namespace cbt::testing
