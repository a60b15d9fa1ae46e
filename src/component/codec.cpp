/*
 * Converts doubles to and from PostgreSQL's text form and builds text array literals,
 * independently of the process locale.
 */
#include "component/codec.hpp"

#include <cmath>
#include <limits>

namespace cbt::component {

Param Codec<double>::to_param(double v) {
  // Spelled as PostgreSQL prints them and as read() compares them; to_chars would write "nan" and
  // "inf".
  if (std::isnan(v)) return std::string("NaN");
  if (std::isinf(v)) return std::string(v > 0 ? "Infinity" : "-Infinity");
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);  // shortest form that reads back exactly
  return std::string(buf, r.ptr);
}

void Codec<double>::read(std::optional<std::string_view> t, double& out) {
  out = 0;
  if (!t || t->empty()) return;
  if (*t == "NaN") {
    out = std::numeric_limits<double>::quiet_NaN();
  } else if (*t == "Infinity") {
    out = std::numeric_limits<double>::infinity();
  } else if (*t == "-Infinity") {
    out = -std::numeric_limits<double>::infinity();
  } else {
    // Text that is no number, or is out of range, leaves the 0 set at the start.
    std::from_chars(t->data(), t->data() + t->size(), out);
  }
}

std::string pg_array(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    // Quoting keeps commas, braces, empty texts and the word NULL as plain element text.
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

}  // namespace cbt::component
