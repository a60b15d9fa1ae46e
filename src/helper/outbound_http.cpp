/*
 * Runs one blocking libcurl request per Fetch call and names the content type of bytes through
 * libmagic. Fetch settles the time limits first, then fills a fresh handle, and the answer streams
 * through a callback that stops at the caller's size cap. Transport trouble leaves as an
 * exception, while an HTTP error status comes back as a normal answer.
 */
#include "helper/outbound_http.hpp"

#include <curl/curl.h>
#include <magic.h>

#include <algorithm>
#include <mutex>

#include "domain/errors.hpp"

namespace cbt::helper {
namespace {

// curl_global_init must finish before other curl calls and must not race; call_once makes
// concurrent first callers wait for it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* out;
  std::uint64_t max;
  bool overflow = false;
};

// Returning less than len makes curl fail the transfer; the flag lets Fetch report the size limit
// instead of a plain write error. With max 10 and 8 bytes held, 2 more are kept, but 3 more abort
// and none of them is stored.
size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t len = size * n;
  if (sink->out->size() + len > sink->max) {
    sink->overflow = true;
    return 0;  // aborts the transfer
  }
  sink->out->append(data, len);
  return len;
}

class Easy {
 public:
  Easy() : h_(curl_easy_init()) {
    if (!h_) throw domain::Failure("http client: cannot create a handle");
  }
  ~Easy() {
    if (list_) curl_slist_free_all(list_);
    curl_easy_cleanup(h_);
  }
  CURL* get() const { return h_; }
  void header(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
  curl_slist* headers() const { return list_; }

 private:
  CURL* h_;
  // curl does not copy the list, so it has to live until the transfer is over; the destructor
  // frees it.
  curl_slist* list_ = nullptr;
};

// One libmagic handle per thread: a handle is not safe for concurrent use.
struct Magic {
  magic_t m = nullptr;
  Magic() {
    m = magic_open(MAGIC_MIME_TYPE);
    if (m && magic_load(m, nullptr) != 0) {
      magic_close(m);
      m = nullptr;
    }
  }
  ~Magic() {
    if (m) magic_close(m);
  }
};

}  // namespace

OutboundResponse Fetch(const Context& ctx, const OutboundRequest& req) {
  globalInit();
  auto total = req.total_timeout;
  if (auto left = ctx.remaining()) {
    if (left->count() <= 0) throw domain::DeadlineExceeded();
    total = std::min(total, *left);
  }
  const bool byDeadline = ctx.remaining() && total == *ctx.remaining();
  const auto connect = std::min(req.connect_timeout, total);

  Easy easy;
  CURL* h = easy.get();
  OutboundResponse res;
  Sink sink{&res.body, req.max_bytes};
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // At least 1 ms, since curl reads 0 as its default connect limit here and as no limit at all for
  // the total.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, connect.count())));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, total.count())));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  // The same list governs redirects, so an https address cannot lead to plain http unless the
  // caller allowed it.
  const char* protocols = req.allow_http ? "https,http" : "https";
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Refuses early when the server announces a larger size; onData covers answers that announce
  // none.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_bytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "varnholt-cbt");
  if (req.method == "POST" || !req.body.empty()) {
    // curl keeps only the pointer, so req.body must stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  if (req.method != "GET" && req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  for (const auto& line : req.headers) easy.header(line);
  if (easy.headers()) curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers());

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (rc == CURLE_OPERATION_TIMEDOUT && byDeadline) throw domain::DeadlineExceeded();
    if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) throw domain::Failure("http client: answer exceeds the size limit");
    throw domain::Failure(std::string("http client: ") + curl_easy_strerror(rc));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &res.status);
  return res;
}

std::string SniffMimeType(const std::string& bytes) {
  thread_local Magic magic;
  if (!magic.m || bytes.empty()) return {};
  const char* type = magic_buffer(magic.m, bytes.data(), bytes.size());
  return type ? type : "";
}

}  // namespace cbt::helper
