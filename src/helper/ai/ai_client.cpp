/*
 * Sends completion requests to AI providers over libcurl and turns the JSON answers into text.
 * Both clients build a request body and hand it to Post, which runs one blocking transfer under
 * the context's deadline and the Limits and returns only 2xx answers. A collected answer is parsed
 * once it is whole; a streamed one goes from OnWrite to a sink, which cuts it into payloads with
 * DataLines and passes parsed chunks to the caller. What the sink throws is parked in the Transfer
 * and rethrown after libcurl has returned.
 */
#include "helper/ai/ai_client.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "domain/errors.hpp"
#include "util/json.hpp"

namespace cbt::helper::ai {
namespace {

// libcurl's global setup must be done before several threads make handles: curl_easy_init would
// otherwise do it itself, which is not guaranteed to be thread-safe.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Answer {
  long status = 0;
  std::string body;  // the whole body, or only an error body when a sink took a 2xx answer
};

// One transfer's state, reached from the C callbacks.
struct Transfer {
  CURL* curl = nullptr;
  const std::function<bool(std::string_view)>* sink = nullptr;  // false: stop reading
  // The limit is held against received, which also counts streamed bytes, though these are not
  // stored.
  std::size_t max_bytes = 0;
  std::size_t received = 0;
  Answer answer;
  bool too_large = false;
  bool stopped = false;  // the sink asked to stop: not a failure
  // Holds what the sink threw, because a C++ exception must not unwind through libcurl's C frames.
  std::exception_ptr error;
};

bool Is2xx(long s) { return s >= 200 && s < 300; }

// Returning fewer bytes than len makes curl_easy_perform end with CURLE_WRITE_ERROR. The three
// early exits return 0 for that and leave a mark (too_large, stopped or error) that tells Post
// why.
std::size_t OnWrite(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  t->received += len;
  // The piece that crosses the limit is dropped whole: with a limit of 100, 90 bytes received and
  // 20 arriving, the count becomes 110 and none of the 20 is kept.
  if (t->received > t->max_bytes) {
    t->too_large = true;
    return 0;
  }
  if (t->answer.status == 0) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->answer.status);
  if (t->sink && Is2xx(t->answer.status)) {
    try {
      if (!(*t->sink)(std::string_view(data, len))) {
        t->stopped = true;
        return 0;
      }
    } catch (...) {
      t->error = std::current_exception();
      return 0;
    }
    return len;
  }
  t->answer.body.append(data, len);
  return len;
}

// The provider's own words for a refused request, when it gave them as JSON ("error" as an
// object with a message, or as a text); else the start of the body.
std::string ProviderDetail(std::string_view body) {
  if (auto v = json::parse(body); v && v->is_object()) {
    if (auto* e = v->as_object().if_contains("error")) {
      if (e->is_object()) {
        if (auto* m = e->as_object().if_contains("message"); m && m->is_string()) return json::sanitize_utf8(m->as_string());
      } else if (e->is_string()) {
        return json::sanitize_utf8(e->as_string());
      }
    }
  }
  return json::sanitize_utf8(body.substr(0, 200));
}

std::string ErrorText(const Answer& a) {
  std::string text = "ai provider answered status " + std::to_string(a.status);
  if (auto detail = ProviderDetail(a.body); !detail.empty()) text += ": " + detail;
  return text;
}

// POSTs a JSON body. With a sink, the bytes of a 2xx answer go to it as they arrive; anything
// else is collected. Throws ProviderError or DeadlineExceeded; returns only 2xx answers.
Answer Post(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
            const Context& ctx, const Limits& limits, const std::function<bool(std::string_view)>* sink) {
  GlobalInit();
  auto left = ctx.remaining();
  if (left && left->count() == 0) throw domain::DeadlineExceeded();
  // The shorter of deadline and ceiling becomes the timeout. With 30 s left and a 600 s ceiling it
  // is 30 s, and running out of it throws DeadlineExceeded; with 900 s left the ceiling applies,
  // and the same curl code becomes a ProviderError.
  const bool deadline_bound = left && *left < limits.ceiling;
  const auto timeout = deadline_bound ? *left : limits.ceiling;

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw ProviderError("ai provider: cannot start a transfer");
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& h : headers) {
    // After the first header the returned head is the same pointer as before, so the owner lets go
    // of it before reset, which would otherwise free the list just extended. On null the old list
    // is still owned.
    curl_slist* next = curl_slist_append(list.get(), h.c_str());
    if (!next) throw ProviderError("ai provider: out of memory");
    (void)list.release();
    list.reset(next);
  }
  Transfer t;
  t.curl = curl.get();
  t.sink = sink;
  t.max_bytes = limits.max_answer_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps only the pointer, so body must stay unchanged until curl_easy_perform returns.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  // libcurl reads 0 as no timeout at all, hence the floor of 1 ms.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(timeout.count())));
  if (sink) {
    // Less than 1 byte per second over the stall time ends the stream as a timeout; a collected
    // answer has only the total timeout.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stream_stall.count()));
  }
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = curl_easy_perform(c);
  // The marks left by OnWrite are looked at before rc, which would only say that the write failed.
  // A write error passes as success only when the sink asked to stop.
  if (t.error) std::rethrow_exception(t.error);
  if (t.too_large) throw ProviderError("ai provider: the answer exceeds " + std::to_string(t.max_bytes) + " bytes");
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped)) {
    if (rc == CURLE_OPERATION_TIMEDOUT && deadline_bound) throw domain::DeadlineExceeded();
    std::string text = "ai provider: ";
    text += errbuf[0] ? errbuf : curl_easy_strerror(rc);
    throw ProviderError(text);
  }
  // OnWrite does not run for an answer without a body, so the status is read here too; otherwise
  // an empty 401 would still show 0.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.answer.status);
  if (!Is2xx(t.answer.status)) throw ProviderError(ErrorText(t.answer), t.answer.status);
  return std::move(t.answer);
}

// One slash joins the two, however many the base ends in: "base//" and "chat/completions" give
// "base/chat/completions".
std::string JoinUrl(std::string base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += '/';
  base += path;
  return base;
}

// Gives null when v is no object or lacks the key, so answers of unknown shape can be searched
// step by step. The pointer leads into v and is valid only while v lives.
const boost::json::value* Member(const boost::json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  return v.as_object().if_contains(key);
}

// The content of the first choice of a completion ("message") or a stream chunk ("delta").
Content FirstChoice(const boost::json::value& v, std::string_view part) {
  const auto* choices = Member(v, "choices");
  if (!choices || !choices->is_array() || choices->as_array().empty()) return std::nullopt;
  const auto* msg = Member(choices->as_array().front(), part);
  const auto* content = msg ? Member(*msg, "content") : nullptr;
  if (content && content->is_string()) return json::sanitize_utf8(content->as_string());
  return std::string();
}

// Writes one node and recurses into its properties and items, so a schema must not contain itself.
// Empty lists and an empty format are left out, but an OBJECT gets its "properties" even when
// there are none.
void WriteSchema(json::Writer& w, const Schema& s) {
  w.begin_object();
  w.key("type").value(s.type);
  if (!s.format.empty()) w.key("format").value(s.format);
  if (!s.enum_values.empty()) {
    w.key("enum").begin_array();
    for (const auto& e : s.enum_values) w.value(e);
    w.end_array();
  }
  if (s.type == "OBJECT") {
    w.key("properties").begin_object();
    for (const auto& [name, node] : s.properties) {
      w.key(name);
      WriteSchema(w, node);
    }
    w.end_object();
    if (!s.required.empty()) {
      w.key("required").begin_array();
      for (const auto& r : s.required) w.value(r);
      w.end_array();
    }
    if (!s.ordering.empty()) {
      w.key("propertyOrdering").begin_array();
      for (const auto& r : s.ordering) w.value(r);
      w.end_array();
    }
  }
  if (s.items) {
    w.key("items");
    WriteSchema(w, *s.items);
  }
  w.end_object();
}

}  // namespace

bool IsGeminiModel(std::string_view model) { return model.size() >= 6 && model.substr(0, 6) == "gemini"; }

// The names are copied before props is moved away. Properties a and b give required [a, b] and
// ordering [a, b].
Schema Schema::Object(std::vector<Property> props) {
  Schema s = Of("OBJECT");
  for (const auto& p : props) {
    s.required.push_back(p.name);
    s.ordering.push_back(p.name);
  }
  s.properties = std::move(props);
  return s;
}

// ---- OpenAI-compatible chat completions ----

ChatClient::ChatClient(std::string base_url, std::string access_key, Limits limits)
    : url_(base_url.empty() ? std::string() : JoinUrl(std::move(base_url), "chat/completions")),
      auth_header_("authorization: Bearer " + access_key),
      limits_(limits) {
  GlobalInit();
}

std::string ChatClient::RequestBody(const CompletionRequest& req, bool stream) {
  json::Writer w;
  w.begin_object();
  w.key("model").value(req.model);
  w.key("messages").begin_array();
  for (const auto& m : req.messages) {
    w.begin_object();
    w.key("role").value(m.role);
    w.key("content").begin_array();
    w.begin_object().key("type").value("text").key("text").value(json::sanitize_utf8(m.text)).end_object();
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("seed").value(0);
  if (req.json_mode) w.key("response_format").begin_object().key("type").value("json_object").end_object();
  if (stream) w.key("stream").value(true);
  w.end_object();
  return w.take();
}

Content ChatClient::Complete(const Context& ctx, const CompletionRequest& req) const {
  // The constructor keeps url_ empty for an empty base_url instead of making it
  // "/chat/completions", so that this test can catch it.
  if (url_.empty()) throw ProviderError("ai provider: no endpoint is configured");
  Answer a = Post(url_, {auth_header_, "content-type: application/json", "accept: application/json"},
                  RequestBody(req, false), ctx, limits_, nullptr);
  auto v = json::parse(a.body);
  if (!v) throw ProviderError("ai provider: the answer is not JSON");
  return FirstChoice(*v, "message");
}

// Passes on content only: refusals, tool calls and the result that tells whether "[DONE]" came are
// dropped. A caller that needs them uses StreamChunks.
void ChatClient::Stream(const Context& ctx, const CompletionRequest& req,
                        const std::function<void(std::string_view)>& on_piece) const {
  StreamChunks(ctx, req, [&](const StreamChunk& c) {
    if (c.content && !c.content->empty()) on_piece(*c.content);
  });
}

bool ChatClient::StreamChunks(const Context& ctx, const CompletionRequest& req,
                              const std::function<void(const StreamChunk&)>& on_chunk) const {
  if (url_.empty()) throw ProviderError("ai provider: no endpoint is configured");
  DataLines lines;
  bool done = false;
  auto text_of = [](const boost::json::value* v) -> std::optional<std::string> {
    if (v && v->is_string()) return json::sanitize_utf8(v->as_string());
    return std::nullopt;
  };
  auto on_data = [&](std::string_view payload) {
    // Feed works through the rest of its bytes even after the end mark, so later payloads of the
    // same piece are ignored here.
    if (done) return;
    if (payload == "[DONE]") {
      done = true;
      return;
    }
    auto v = json::parse(payload);
    if (!v) throw ProviderError("ai provider: a stream chunk is not JSON");
    // An error can arrive inside a stream that began with status 200; "error": null is treated as
    // an ordinary chunk.
    if (const auto* err = Member(*v, "error"); err && !err->is_null())
      throw ProviderError("ai provider stream failed: " + ProviderDetail(payload));
    StreamChunk c;
    const auto* choices = Member(*v, "choices");
    if (choices && choices->is_array() && !choices->as_array().empty()) {
      c.has_choice = true;
      if (const auto* delta = Member(choices->as_array().front(), "delta")) {
        c.content = text_of(Member(*delta, "content"));
        c.refusal = text_of(Member(*delta, "refusal"));
        const auto* tools = Member(*delta, "tool_calls");
        c.tool_calls = tools && !tools->is_null() && !(tools->is_array() && tools->as_array().empty());
      }
    }
    on_chunk(c);
  };
  // Returning false after the end mark makes OnWrite abort the transfer, so the call does not wait
  // for the provider to end the answer.
  std::function<bool(std::string_view)> sink = [&](std::string_view bytes) {
    lines.Feed(bytes, on_data);
    return !done;
  };
  Post(url_, {auth_header_, "content-type: application/json", "accept: text/event-stream"}, RequestBody(req, true),
       ctx, limits_, &sink);
  // A last line without a line break is still held in lines; it can be the end mark itself, which
  // then sets done before the return.
  if (!done) lines.Finish(on_data);
  return done;
}

// ---- Gemini generate-content ----

GeminiClient::GeminiClient(std::string endpoint, std::string key, Limits limits)
    : endpoint_(std::move(endpoint)), key_header_("x-goog-api-key: " + key), limits_(limits) {}

GeminiClient GeminiClient::FromEnvironment(const Context& ctx, std::string endpoint, Limits limits) {
  if (ctx.expired()) throw domain::DeadlineExceeded();
  const char* key = std::getenv("GEMINI_API_KEY");
  if (!key || !*key) throw ProviderError("gemini: no API key in GEMINI_API_KEY");
  if (endpoint.empty()) throw ProviderError("gemini: no endpoint is configured");
  // Needed here because Generate makes an easy handle of its own before it reaches Post.
  GlobalInit();
  return GeminiClient(std::move(endpoint), key, limits);
}

std::string GeminiClient::RequestBody(const GenerateRequest& req) {
  json::Writer w;
  w.begin_object();
  w.key("contents").begin_array();
  for (const auto& m : req.contents) {
    w.begin_object().key("role").value(m.role).key("parts").begin_array();
    w.begin_object().key("text").value(json::sanitize_utf8(m.text)).end_object();
    w.end_array().end_object();
  }
  w.end_array();
  if (req.system_instruction) {
    w.key("systemInstruction").begin_object().key("role").value("user").key("parts").begin_array();
    w.begin_object().key("text").value(json::sanitize_utf8(*req.system_instruction)).end_object();
    w.end_array().end_object();
  }
  // The two settings are independent: a schema alone does not add the MIME type, so a caller that
  // wants both sets req.json too.
  if (req.json || req.schema) {
    w.key("generationConfig").begin_object();
    if (req.json) w.key("responseMimeType").value("application/json");
    if (req.schema) {
      w.key("responseSchema");
      WriteSchema(w, *req.schema);
    }
    w.end_object();
  }
  w.end_object();
  return w.take();
}

std::string GeminiClient::Generate(const Context& ctx, const GenerateRequest& req) const {
  std::unique_ptr<CURL, CurlDeleter> esc(curl_easy_init());
  // The model name becomes part of the URL path, so it is escaped: "a/b" turns into "a%2Fb" and
  // adds no path segment. The buffer is libcurl's and is freed once url holds a copy.
  char* model = esc ? curl_easy_escape(esc.get(), req.model.data(), static_cast<int>(req.model.size())) : nullptr;
  if (!model) throw ProviderError("gemini: cannot encode the model name");
  std::string url = JoinUrl(endpoint_, std::string("v1beta/models/") + model + ":generateContent");
  curl_free(model);
  Answer a = Post(url, {key_header_, "content-type: application/json", "accept: application/json"},
                  RequestBody(req), ctx, limits_, nullptr);
  auto v = json::parse(a.body);
  if (!v) throw ProviderError("gemini: the answer is not JSON");
  std::string text;
  const auto* cands = Member(*v, "candidates");
  if (!cands || !cands->is_array() || cands->as_array().empty()) return text;
  const auto* content = Member(cands->as_array().front(), "content");
  const auto* parts = content ? Member(*content, "parts") : nullptr;
  if (!parts || !parts->is_array()) return text;
  // Parts are joined without a separator, "foo" and "bar" to "foobar"; parts without text are
  // skipped.
  for (const auto& p : parts->as_array())
    if (const auto* t = Member(p, "text"); t && t->is_string()) text += json::sanitize_utf8(t->as_string());
  return text;
}

// ---- server-sent stream lines ----

void DataLines::Feed(std::string_view bytes, const std::function<void(std::string_view)>& on_data) {
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(bytes);
      return;
    }
    // With nothing pending, the line is passed on as a view, without a copy. Otherwise the kept
    // tail is completed first: a piece ending in "da" followed by "ta: b" and a line break joins
    // to "data: b" and yields "b".
    if (partial_.empty()) {
      Line(bytes.substr(0, nl), on_data);
    } else {
      partial_.append(bytes.substr(0, nl));
      std::string line = std::move(partial_);
      partial_.clear();
      Line(line, on_data);
    }
    bytes.remove_prefix(nl + 1);
  }
}

void DataLines::Finish(const std::function<void(std::string_view)>& on_data) {
  if (partial_.empty()) return;
  std::string line = std::move(partial_);
  partial_.clear();
  Line(line, on_data);
}

void DataLines::Line(std::string_view line, const std::function<void(std::string_view)>& on_data) {
  // Cut from the joined line, so a CRLF split between two pieces is handled too.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.substr(0, 5) != "data:") return;
  line.remove_prefix(5);
  // Only one blank goes; further ones belong to the payload, which may also be empty.
  if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  on_data(line);
}

}  // namespace cbt::helper::ai
