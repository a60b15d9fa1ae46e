#pragma once
// How the server reads the framing of what a client sends: the request head's transfer codings
// and Host (RFC 9112), and the websocket close codes (RFC 6455). A proxy in front reads the same
// bytes, so anything the two could read differently is refused rather than guessed. Beast-free,
// so that the rules can be tested alone.
#include <cstdint>
#include <string_view>
#include <vector>

namespace cbt::http::detail {

// What the Transfer-Encoding field lines of a request say about its body.
enum class TransferCoding {
  kNone,     // no Transfer-Encoding line
  kChunked,  // exactly one coding, "chunked": the body is read chunk by chunk
  kInvalid,  // 400: a list that does not parse, "chunked" twice or not last, or no coding at all
  kUnknown,  // 501: other codings before a final "chunked" (the server decodes none of them)
};

// The verdict on the values of every Transfer-Encoding line of a head, in their order (several
// lines are one list).
TransferCoding transfer_coding(const std::vector<std::string_view>& values);

// Whether a Host value is uri-host [ ":" port ] of RFC 3986: a bracketed IPv6 or IPvFuture
// literal, or a reg-name (IPv4 included, possibly empty) of unreserved, percent-encoded and
// sub-delimiter characters; the port digits only.
bool valid_host(std::string_view value);

// A request target split into its path and query (RFC 9112 §3.2). The origin form ("/p?q") splits
// as it stands. The absolute form ("http://host/p?q", the form a request to a proxy takes) gives the
// part after its authority: its scheme, "http" or "https", in any letter case (RFC 3986 §3.1), an
// empty path read as "/", the query kept also when the path is empty ("http://host?q"). Any other
// target (the asterisk form, an authority alone, another scheme) is returned whole as its path.
struct TargetParts {
  std::string_view path;
  std::string_view query;  // without its "?"
  bool has_query = false;
};
TargetParts split_target(std::string_view target);

// Whether a websocket close code is one an endpoint may send and receive: 1000-1003, 1007-1014
// (the protocol's own and those registered since), 3000-4999 (registered and private). Others
// are reserved or undefined, and a close frame carrying one fails the connection with 1002.
bool close_code_defined(std::uint16_t code);

}  // namespace cbt::http::detail
