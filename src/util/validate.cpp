/*
 * Checks a value against a comma-separated rule text and words the message for the rule that
 * failed. `check` sees a value only through its `Facts`, walks the rules from left to right and
 * returns the first failure, handing texts to the format tests. `ValidateCheck` passes that result
 * to `ValidateTranslate` and files the message under the key `ToSnakeCase` makes. Nothing here
 * keeps state between calls except the compiled email pattern.
 */
#include "util/validate.hpp"

#include <cstdlib>
#include <regex>

namespace cbt::util {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é" (C3 A9) counts 1. Text
// limits in min and max are therefore in code points, not bytes.
std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string ToSnakeCase(std::string_view name) {
  // (.)([A-Z][a-z]+) -> $1_$2, then ([a-z0-9])([A-Z]) -> $1_$2, then lower case; left to right,
  // matches never overlap.
  std::string s(name);
  std::string a;
  std::size_t i = 0;
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < s.size()) {
    // try a match starting at i: any char (one UTF-8 byte is enough here: the capital must follow)
    if (i + 2 < s.size() && upper(s[i + 1]) && lower(s[i + 2])) {
      std::size_t j = i + 2;
      while (j < s.size() && lower(s[j])) ++j;
      a += s[i];
      a += '_';
      a.append(s, i + 1, j - (i + 1));
      i = j;
      continue;
    }
    a += s[i];
    ++i;
  }
  // The second pass finds boundaries the first consumed: "UserNameField" leaves it as
  // "User_NameField", because the match "rName" had already taken the "e" before "F". An acronym
  // is split by the first pass alone: "HTTPServer" becomes "HTTP_Server".
  std::string b;
  i = 0;
  while (i < a.size()) {
    if (i + 1 < a.size() && (lower(a[i]) || digit(a[i])) && upper(a[i + 1])) {
      b += a[i];
      b += '_';
      b += a[i + 1];
      i += 2;
      continue;
    }
    b += a[i];
    ++i;
  }
  for (auto& c : b)
    if (upper(c)) c = static_cast<char>(c - 'A' + 'a');
  return b;
}

std::string ValidateTranslate(std::string_view rule, std::string_view field, std::string_view param) {
  std::string f(field);
  if (rule == "required") return "Field " + f + " wajib diisi";
  if (rule == "email") return "Field " + f + " haru merupakan email valid";
  if (rule == "min") return "Field " + f + " diisi minimal " + std::string(param);
  // Rules without a wording of their own, such as max and uuid, end here, and their parameter is
  // not shown.
  return "Field " + f + " validasi gagal";
}

namespace {
// Lower case only, so a UUID written with capitals is refused.
bool hexd(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
}  // namespace

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!hexd(s[i])) {
      return false;
    }
  }
  return true;
}

bool is_uuid4(std::string_view s) {
  // Must come first: it guarantees the 36 characters that the indexes 14 (version) and 19
  // (variant) rely on.
  if (!is_uuid(s)) return false;
  char v = s[19];
  return s[14] == '4' && (v == '8' || v == '9' || v == 'a' || v == 'b');
}

bool is_email(std::string_view s) {
  // local@domain: local part of atext and dots (no leading, trailing or doubled dot), or a quoted
  // string; domain of dot-separated labels of letters, digits and inner hyphens, or [ip].
  static const std::regex re(
      R"(^(?:[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(?:\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*|"(?:[^"\\\r\n]|\\.)*")@(?:(?:[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?\.)*[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?|\[[0-9.:A-Fa-f]+\])$)");
  // Counted in bytes of the original text, before the folding below shortens it.
  if (s.size() > 320) return false;
  // non-ASCII letters are allowed in both parts: replace them by 'a' for the grammar check
  std::string t;
  t.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x80) {
      // One 'a' for each lead byte; continuation bytes are dropped.
      if ((c & 0xC0) != 0x80) t += 'a';
    } else {
      t += static_cast<char>(c);
    }
  }
  return std::regex_match(t, re);
}

namespace detail {

std::optional<Failed> check(const Facts& f, std::string_view rules) {
  std::size_t pos = 0;
  while (pos <= rules.size()) {
    auto end = rules.find(',', pos);
    if (end == std::string_view::npos) end = rules.size();
    std::string_view r = rules.substr(pos, end - pos);
    // Advanced before the empty-rule test, so that its `continue` moves on past a doubled comma.
    pos = end + 1;
    if (r.empty()) {
      if (end == rules.size()) break;
      continue;
    }
    std::string_view name = r, param;
    if (auto eq = r.find('='); eq != std::string_view::npos) {
      name = r.substr(0, eq);
      param = r.substr(eq + 1);
    }
    // Copies the views into strings, so the result does not depend on the lifetime of `rules`.
    auto fail = [&]() { return Failed{std::string(name), std::string(param)}; };
    if (name == "omitempty") {
      // Ends the whole check, so it spares an empty value only the rules written after it.
      if (f.empty) return std::nullopt;
    } else if (name == "required") {
      if (!f.present || f.empty) return fail();
    } else if (name == "min" || name == "max") {
      double limit = std::strtod(std::string(param).c_str(), nullptr);
      // A number is compared by value, otherwise the length counts: "ab" under min=3 gives 2 < 3
      // and fails. Values with neither, such as booleans and times, pass.
      std::optional<double> v = f.number ? f.number : f.length;
      if (v) {
        if (name == "min" && *v < limit) return fail();
        if (name == "max" && *v > limit) return fail();
      }
    } else if (name == "email") {
      if (!f.text || !is_email(*f.text)) return fail();
    } else if (name == "uuid") {
      if (!f.text || !is_uuid(*f.text)) return fail();
    } else if (name == "uuid4") {
      if (!f.text || !is_uuid4(*f.text)) return fail();
    }
    if (end == rules.size()) break;
  }
  return std::nullopt;
}

}  // namespace detail

}  // namespace cbt::util
