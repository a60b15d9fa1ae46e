#pragma once
// Response codings: negotiation from Accept-Encoding and the encoders at their fastest levels.
#include <string>
#include <string_view>

namespace cbt::http::detail {

enum class Coding { Identity, Zstd, Brotli, Gzip, Deflate };

// The coding to answer with. q-values count (q=0 excludes, "*" stands for the codings not named);
// among equal q-values the server prefers zstd, then br, gzip and deflate (fastest first).
Coding negotiate(std::string_view accept_encoding);
std::string_view coding_name(Coding c);  // "zstd", "br", "gzip", "deflate", ""
// Compresses data; throws std::runtime_error when the library fails.
std::string compress(Coding c, std::string_view data);

}  // namespace cbt::http::detail
