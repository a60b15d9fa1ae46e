/*
 * Checks the pieces of a request head that decide where the body ends, which host is addressed and
 * which path and query are asked for, and tells usable websocket close codes from the rest. The
 * functions keep no state and report bad input through their return value. Small character tests
 * feed the grammar checks, and the exported functions at the end combine them. Nothing is copied
 * on the way out: the parts of a split target point into the caller's text, or at a literal "/",
 * so that text must outlive them.
 */
#include "http/framing.hpp"

#include <arpa/inet.h>

#include <string>

namespace cbt::http::detail {
namespace {

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

// tchar of RFC 9110 §5.6.2.
bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty string is no token, which is what refuses a parameter with nothing before its "=".
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A quoted-string at the front of s, removed from it; false when s does not start with a whole one.
bool take_quoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The character after a backslash is stepped over, so an escaped quote does not end the
    // string. A backslash as the last character leaves the string unfinished.
    if (c == '\\') {
      if (++i >= s.size()) return false;
      continue;
    }
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    // Tab is the one control character let through. Bytes from 0x80 up pass as well, because c is
    // unsigned.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return false;
}

// transfer-parameter = token BWS "=" BWS ( token / quoted-string ), each after OWS ";" OWS.
bool valid_parameters(std::string_view s) {
  // Each round takes one parameter off the front. In `;a="x;y";b=1` the quoted value goes as a
  // whole, so its semicolon does not start a new parameter.
  while (!(s = trim_ows(s)).empty()) {
    if (s.front() != ';') return false;
    s = trim_ows(s.substr(1));
    std::size_t eq = s.find('=');
    // The search for "=" may run past the next semicolon. With ";a;b=1" the name would be "a;b",
    // which is no token, so a parameter without a value is refused.
    if (eq == std::string_view::npos || !is_token(trim_ows(s.substr(0, eq)))) return false;
    s = trim_ows(s.substr(eq + 1));
    if (!s.empty() && s.front() == '"') {
      if (!take_quoted(s)) return false;
      continue;
    }
    std::size_t end = 0;
    while (end < s.size() && is_tchar(s[end])) ++end;
    // Without this check ";a=" would pass with an empty value.
    if (end == 0) return false;
    s.remove_prefix(end);
  }
  return true;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// reg-name = *( unreserved / pct-encoded / sub-delims )
bool valid_reg_name(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must lie inside s: "%4" has size 2, so i + 2 reaches the end and it is
      // refused.
      if (i + 2 >= s.size()) return false;
      if (!is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!is_unreserved(c) && !is_sub_delim(c)) return false;
  }
  return true;
}

// IP-literal = "[" ( IPv6address / IPvFuture ) "]", without its brackets.
bool valid_ip_literal(std::string_view s) {
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) {
    // IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
    std::size_t dot = s.find('.');
    // A dot at index 1, as in "v.x", means no version digit. A dot in last place means nothing
    // follows it.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 >= s.size()) return false;
    for (std::size_t i = 1; i < dot; ++i)
      if (!is_hex(s[i])) return false;
    for (std::size_t i = dot + 1; i < s.size(); ++i)
      if (!is_unreserved(s[i]) && !is_sub_delim(s[i]) && s[i] != ':') return false;
    return true;
  }
  if (s.empty() || s.size() > 45) return false;
  // inet_pton reads a C string and would stop at an embedded null, so the characters are checked
  // first; this also refuses a "%" zone suffix.
  for (char c : s)
    if (!is_hex(c) && c != ':' && c != '.') return false;
  in6_addr a{};
  return ::inet_pton(AF_INET6, std::string(s).c_str(), &a) == 1;
}

}  // namespace

TransferCoding transfer_coding(const std::vector<std::string_view>& values) {
  if (values.empty()) return TransferCoding::kNone;
  std::size_t codings = 0;
  bool chunked_seen = false;  // "chunked" somewhere before the coding now read
  bool last_chunked = false;
  bool other = false;
  for (std::string_view v : values) {
    while (true) {
      std::size_t comma = v.find(',');
      std::string_view item = trim_ows(v.substr(0, comma));
      // Empty list items are skipped, so "chunked, ," still counts as one coding.
      if (!item.empty()) {
        std::size_t end = 0;
        while (end < item.size() && is_tchar(item[end])) ++end;
        std::string_view name = item.substr(0, end);
        std::string_view params = item.substr(end);
        if (name.empty() || !valid_parameters(params)) return TransferCoding::kInvalid;
        const bool chunked = iequals(name, "chunked");
        // Nothing may follow chunked (a coding after it, chunked again, would hide where the body
        // ends), and chunked takes no parameters.
        if (chunked_seen || (chunked && !trim_ows(params).empty())) return TransferCoding::kInvalid;
        // For "gzip, chunked" other is set by the first item and last_chunked by the second,
        // giving kUnknown. For "chunked, gzip" the flag set here makes the second item return
        // kInvalid.
        chunked_seen = chunked;
        last_chunked = chunked;
        other = other || !chunked;
        ++codings;
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  // Lines that hold only commas or blanks end here with no coding. That is invalid, unlike having
  // no line at all.
  if (codings == 0 || !last_chunked) return TransferCoding::kInvalid;
  return other ? TransferCoding::kUnknown : TransferCoding::kChunked;
}

TargetParts split_target(std::string_view target) {
  TargetParts t;
  std::string_view rest = target;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (rest.size() >= scheme.size() && iequals(rest.substr(0, scheme.size()), scheme)) {
      rest.remove_prefix(scheme.size());
      const std::size_t end = rest.find_first_of("/?");
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
      t.path = "/";  // for an empty path, also before a query
      break;
    }
  }
  const std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    t.query = rest.substr(q + 1);
    t.has_query = true;
    rest = rest.substr(0, q);
  }
  if (!rest.empty() || t.path.empty()) t.path = rest;
  return t;
}

bool valid_host(std::string_view v) {
  std::string_view port;
  if (!v.empty() && v.front() == '[') {
    std::size_t close = v.find(']');
    if (close == std::string_view::npos || !valid_ip_literal(v.substr(1, close - 1))) return false;
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    // The first colon splits host from port, so an IPv6 address without brackets fails: "::1"
    // gives an empty name and the port ":1", which is not all digits.
    std::size_t colon = v.find(':');
    if (!valid_reg_name(v.substr(0, colon))) return false;
    if (colon != std::string_view::npos) port = v.substr(colon + 1);
  }
  // An empty port passes, so "host:" is accepted.
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

bool close_code_defined(std::uint16_t code) {
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1014) return true;
  return code >= 3000 && code <= 4999;
}

}  // namespace cbt::http::detail
