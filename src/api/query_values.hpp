#pragma once
// Whole numbers from query keys: a decimal integer with an optional sign, nothing else.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/types.hpp"

namespace cbt::api {

// nullopt when the key is absent or its value is not a whole number.
inline std::optional<std::int64_t> query_number(const http::Request& req, std::string_view key) {
  const std::string* v = req.query_value(key);
  if (!v || v->empty()) return std::nullopt;
  std::string_view s(*v);
  if (s.front() == '+') s.remove_prefix(1);
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

}  // namespace cbt::api
