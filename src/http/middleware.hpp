#pragma once
// The global middleware, installed by the entry point in this order: Recovery, RequestId, Cors,
// Compression, RateLimiter (when active), AccessLog (when active).
#include <cstdint>
#include <functional>
#include <string_view>

#include "http/types.hpp"

namespace cbt::http {

// Requests for stored files and front-end assets pass by request id, CORS, the rate limiter and
// the access log: a path of at least 9 characters beginning "/wormhole", or one ending in ".js",
// ".css", ".jpg" or ".png" (letter case counts).
bool skipped_path(std::string_view path);

// A throwing handler or middleware is answered 500 "Internal Server Error"; the envelope with
// code "01" and message "panic: <what>\n<stack trace>\n" goes to fd (standard error) in one write.
Middleware Recovery(int fd = 2);

// "X-Request-ID": a non-empty printable-ASCII value is kept, anything else replaced by 32 random
// bytes in unpadded base64url; set on the answer and as the context's request id.
Middleware RequestId();

// Any origin; methods GET,POST,HEAD,PUT,DELETE,PATCH; the asked-for headers allowed; OPTIONS is a
// preflight answered 204.
Middleware Cors();

// Compresses answers the client accepts (zstd, br, gzip, deflate at their fastest levels) and
// marks them "Vary: Accept-Encoding". Passes over HEAD, 1xx/204/304, upgrades, streams,
// text/event-stream and bodies under 256 bytes. Compressed copies of front-end files are kept for
// the process's life, those of stored files for file_cache_seconds (in memory, never on disk).
Middleware Compression(std::int64_t file_cache_seconds = 900);

// Sliding window per client address (req.remote_addr): max requests in window_seconds. Beyond it
// 429 with the envelope "terlalu banyak request, request lagi nanti ya". now_seconds is the clock
// (Unix seconds), injectable for tests.
Middleware RateLimiter(int max, std::int64_t window_seconds, std::function<std::int64_t()> now_seconds = {});

// One line per answered request on fd (standard output):
// {"time":"<UTC RFC 3339>","ip":"…","method":"…","path":"…","status":200,"latency":   1.234567ms}
Middleware AccessLog(int fd = 1);
// The same line for the answers the server gives without its middleware (ServerOptions::
// on_refused: refusals on the head or body, shed requests), under the same skip rule; the latency
// counts from the request's arrival (0 when its head did not parse).
std::function<void(const Request&, int)> AccessLogRefused(int fd = 1);

}  // namespace cbt::http
