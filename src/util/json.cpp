/*
 * Writes JSON text by hand and reads it through Boost.JSON. The Writer appends to one string, and
 * its keys and values pass through sep(), which settles the comma from the stack of open
 * containers and the pending-key flag; calls must therefore nest properly, with one value after
 * each key. Parsed trees are written back through the same methods, so they get the same escapes
 * and number forms. cut_string_member works on raw text instead, walking it by quotes and
 * brackets.
 */
#include "util/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include "util/strings.hpp"

namespace cbt::json {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte is invalid there.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (b < 0x80) return 1;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII. Stray
  // continuation bytes, 80 to BF, match no range and end at the final 0.
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    auto b1 = static_cast<unsigned char>(s[i + 1]);
    // F0 with a second byte below 90 would be overlong for a code point under U+10000; F4 with 90
    // or more would pass U+10FFFF.
    if (b == 0xF0 && b1 < 0x90) return 0;
    if (b == 0xF4 && b1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // JSON allows these three bare; escaping them keeps markup such as a closing script tag
        // out of the output.
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t n = utf8_len(s, i);
    if (n == 0) {
      // Only the one bad byte is skipped. For E2 82 followed by a quote, both bytes become a
      // replacement character and the quote is still seen and escaped.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 and E2 80 A9) are legal in JSON strings but were line
    // terminators in older JavaScript string literals, so they are escaped too.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) throw std::invalid_argument("json: unsupported value NaN or Inf");
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  // Within this range the shortest fixed form stays far below the 64 bytes of buf, which is why
  // the error code in r is not looked at. Zero needs its own test, being below 1e-6.
  if (v == 0 || (a >= 1e-6 && a < 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // e-07 -> e-7, keep e+21 as is
  auto e = s.find('e');
  // At most one zero can stand here, since to_chars pads exponents to two digits: 1.5e-10 is left
  // alone. Positive exponents start at 21 and carry no padding.
  if (e != std::string::npos && e + 2 < s.size() && s[e + 1] == '-' && s[e + 2] == '0') {
    s.erase(e + 2, 1);
  }
  out += s;
}

// Called before each key or value. For {"a":1,"b":2}, key a clears the first flag, value 1 uses up
// after_key_, and key b finds the flag false and writes the comma. With no container open, no
// comma is written.
void Writer::sep() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  sep();
  out_.push_back('{');
  // Pushed after sep(), which must still see the enclosing container's flag.
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_object() {
  out_.push_back('}');
  // Needs an open container, as pop_back on an empty vector is undefined. The parent's flag was
  // cleared on opening, so a following sibling gets its comma.
  first_.pop_back();
  return *this;
}
Writer& Writer::begin_array() {
  sep();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}
Writer& Writer::key(std::string_view k) {
  sep();
  append_string(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}
Writer& Writer::value(std::string_view s) {
  sep();
  append_string(out_, s);
  return *this;
}
Writer& Writer::value(bool b) {
  sep();
  out_ += b ? "true" : "false";
  return *this;
}
Writer& Writer::value(double d) {
  sep();
  append_double(out_, d);
  return *this;
}
Writer& Writer::null() {
  sep();
  out_ += "null";
  return *this;
}
Writer& Writer::raw(std::string_view j) {
  sep();
  // Neither checked nor escaped: an empty or partial text would break the document around it.
  out_.append(j);
  return *this;
}
Writer& Writer::value(const boost::json::value& v) {
  // No sep() here, because each case ends in a method that calls it; a second call would add a
  // stray comma. Arrays and objects recurse, as deep as the tree is nested.
  switch (v.kind()) {
    case boost::json::kind::null: return null();
    case boost::json::kind::bool_: return value(v.get_bool());
    case boost::json::kind::int64: return value(v.get_int64());
    case boost::json::kind::uint64: return value(v.get_uint64());
    case boost::json::kind::double_: return value(v.get_double());
    case boost::json::kind::string: {
      auto& s = v.get_string();
      return value(std::string_view(s.data(), s.size()));
    }
    case boost::json::kind::array:
      begin_array();
      for (auto& e : v.get_array()) value(e);
      return end_array();
    case boost::json::kind::object:
      begin_object();
      for (auto& kv : v.get_object()) {
        key(std::string_view(kv.key().data(), kv.key().size()));
        value(kv.value());
      }
      return end_object();
  }
  return *this;
}

namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// From just after an opening quote: the index of its closing quote (a quote after an even run of
// backslashes), or npos.
std::size_t string_end(std::string_view t, std::size_t from) {
  for (std::size_t at = from; at < t.size();) {
    const void* q = std::memchr(t.data() + at, '"', t.size() - at);
    if (!q) return std::string_view::npos;
    const std::size_t quote = static_cast<const char*>(q) - t.data();
    std::size_t slashes = 0;
    while (quote - slashes > from && t[quote - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote;
    at = quote + 1;
  }
  return std::string_view::npos;
}

// From a value's first character: the index just after it, or npos. Nested values are walked by
// their brackets, their strings skipped whole.
std::size_t value_end(std::string_view t, std::size_t at) {
  if (at >= t.size()) return std::string_view::npos;
  if (t[at] == '"') {
    const std::size_t e = string_end(t, at + 1);
    return e == std::string_view::npos ? e : e + 1;
  }
  if (t[at] == '{' || t[at] == '[') {
    // Braces and brackets share one counter, so a mismatch such as [1} passes this walk. Such a
    // value is never cut out and stays in the rest for the real parser.
    std::size_t depth = 0;
    for (std::size_t i = at; i < t.size(); ++i) {
      const char c = t[i];
      if (c == '"') {
        // Lands on the closing quote, and the loop's ++i steps past it; brackets inside strings
        // are thus not counted.
        i = string_end(t, i + 1);
        if (i == std::string_view::npos) return i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  // Numbers and literals are not checked, just followed to the next delimiter. An empty run, as in
  // {"a":,}, gives npos.
  std::size_t i = at;
  while (i < t.size() && !json_space(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i == at ? std::string_view::npos : i;
}

}  // namespace

std::optional<CutMember> cut_string_member(std::string_view t, std::string_view name) {
  std::size_t i = 0;
  auto space = [&] {
    while (i < t.size() && json_space(t[i])) ++i;
  };
  space();
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  ++i;
  // Ranges are half-open: with name a, {"a":"xy","b":1} records 6 to 8, leaving {"a":"","b":1} as
  // rest and xy as value.
  std::vector<std::pair<std::size_t, std::size_t>> cuts;  // contents of the strings taken out
  space();
  // The loop below demands a key, so an empty object has to leave here.
  if (i < t.size() && t[i] == '}') {
    CutMember none;
    none.rest = std::string(t);
    return none;
  }
  for (;;) {
    space();
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    const std::size_t key_end = string_end(t, i + 1);
    if (key_end == std::string_view::npos) return std::nullopt;
    std::string_view key = t.substr(i + 1, key_end - i - 1);
    std::string unescaped;
    if (key.find('\\') != std::string_view::npos) {
      auto k = parse(t.substr(i, key_end + 1 - i));
      if (!k || !k->is_string()) return std::nullopt;
      unescaped.assign(k->get_string().data(), k->get_string().size());
      key = unescaped;
    }
    i = key_end + 1;
    space();
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    ++i;
    space();
    const std::size_t value_at = i;
    i = value_end(t, value_at);
    if (i == std::string_view::npos) return std::nullopt;
    // The range leaves both quotes in place. The walk goes on after a match, since a later
    // duplicate replaces the value.
    if (t[value_at] == '"' && util::IEqualsAscii(key, name)) cuts.emplace_back(value_at + 1, i - 1);
    space();
    if (i < t.size() && t[i] == ',') {
      // The next round insists on a quote, so a trailing comma ends in nullopt.
      ++i;
      continue;
    }
    // Text after the closing brace is not examined; it is carried into rest.
    if (i < t.size() && t[i] == '}') break;
    return std::nullopt;
  }
  CutMember out;
  std::size_t kept = 0;
  // The walk only moves forward, so the cuts are ascending and never overlap, which this copying
  // relies on.
  for (const auto& [b, e] : cuts) {
    out.rest.append(t.substr(kept, b - kept));
    kept = e;
  }
  out.rest.append(t.substr(kept));
  if (!cuts.empty()) {
    out.found = true;
    out.value = t.substr(cuts.back().first, cuts.back().second - cuts.back().first);
  }
  return out;
}

std::optional<boost::json::value> parse(std::string_view text) {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  // With an error code passed in, malformed text is reported through it instead of by an
  // exception.
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec, {}, opt);
  if (ec) return std::nullopt;
  return v;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = utf8_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = utf8_len(s, i);
    if (n == 0) {
      // U+FFFD takes three bytes, so the output can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace cbt::json
