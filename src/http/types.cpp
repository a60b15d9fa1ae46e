/*
 * Implements lookups on a request, the setters of a response, and the texts used for statuses and
 * size refusals. Lookups return a pointer into the object's own storage, or nullptr when nothing
 * matches, and the first of several equal names wins. Header names are compared without regard to
 * letter case, the other names exactly. The body setters fill status, Content-Type and body
 * together and drop any body_view, since body_bytes prefers the view.
 */
#include "http/types.hpp"

#include "util/strings.hpp"

namespace cbt::http {
namespace {

// Serves the query, the route parameters and the form alike. The pointer is valid only until the
// list is changed or destroyed.
template <class Pairs>
const std::string* find_value(const Pairs& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs)
    if (k == name) return &v;
  return nullptr;
}

}  // namespace

const std::string* Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (util::IEqualsAscii(k, name)) return &v;
  return nullptr;
}
const std::string* Request::query_value(std::string_view name) const { return find_value(query, name); }
// The fallback stands in for an absent name only: "?q=" yields the empty string, not the fallback.
std::string Request::query_or(std::string_view name, std::string_view fallback) const {
  const std::string* v = query_value(name);
  return v ? *v : std::string(fallback);
}
const std::string* Request::param(std::string_view name) const { return find_value(params, name); }
// An absent parameter and an empty one look the same here; param tells them apart.
std::string Request::param_or_empty(std::string_view name) const {
  const std::string* v = param(name);
  return v ? *v : std::string();
}
const std::string* Request::form_value(std::string_view name) const { return find_value(form, name); }
const UploadedFile* Request::file(std::string_view field) const {
  for (const auto& f : files)
    if (f.field == field) return &f;
  return nullptr;
}

// Removes every entry of that name, in any letter case, before appending the new one, so exactly
// one is left, at the end of the list. The name must not be a view into one of these entries, as
// it is read again after they are erased.
void Response::set_header(std::string_view name, std::string value) {
  erase_header(name);
  headers.emplace_back(std::string(name), std::move(value));
}
// Keeps earlier entries of the same name, for headers that may be repeated, such as Set-Cookie.
void Response::add_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}
const std::string* Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (util::IEqualsAscii(k, name)) return &v;
  return nullptr;
}
void Response::erase_header(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return util::IEqualsAscii(h.first, name); });
}

void Response::json(int st, std::string body_text) {
  status = st;
  set_header("Content-Type", "application/json");
  body = std::move(body_text);
  // A view left from an earlier step would otherwise be sent in place of the new body.
  body_view = {};
}
void Response::text(int st, std::string body_text) {
  status = st;
  set_header("Content-Type", "text/plain; charset=utf-8");
  body = std::move(body_text);
  body_view = {};
}
void Response::bare(int st) { text(st, std::string(reason_phrase(st))); }

// The test is on the pointer, not the length: a view of an empty file still counts as set and
// gives an empty body instead of falling back to body.
std::string_view Response::body_bytes() const { return body_view.data() ? body_view : std::string_view(body); }

// Takes the largest unit that fits at least once, so 1048576 is "1 MiB" and never "1024 KiB";
// below 1024 the bytes are given as they are.
std::string SizeText(std::uint64_t bytes) {
  auto in = [bytes](std::uint64_t unit, const char* name) {
    if (bytes % unit == 0) return std::to_string(bytes / unit) + " " + name;
    // One decimal, cut rather than rounded up: the limit is never told larger than it is.
    const std::uint64_t tenths = bytes * 10 / unit;
    // For 1572864 bytes in MiB, tenths is 15 and the text "1.5 MiB"; 1048575 bytes in KiB gives
    // 10239 and "1023.9 KiB".
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + name;
  };
  if (bytes >= (1ull << 30)) return in(1ull << 30, "GiB");
  if (bytes >= (1ull << 20)) return in(1ull << 20, "MiB");
  if (bytes >= (1ull << 10)) return in(1ull << 10, "KiB");
  return std::to_string(bytes) + " bytes";
}

// Names the limit, not the size that was sent: 8388608 gives "the request is larger than 8 MiB,
// ...".
std::string TooLargeText(std::uint64_t limit) {
  return "the request is larger than " + SizeText(limit) + ", the most this route takes: send less at a time";
}

// Returns views of literals, so the result can be kept without a copy. Response::bare sends these
// words as its body, so a changed phrase changes what clients read.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    // A status not listed above still gets a text, so callers never receive an empty phrase.
    default: return "Unknown Status Code";
  }
}

}  // namespace cbt::http
