#pragma once
// Request validation driven by the rules of a record's field table: required, email, min, max,
// uuid, uuid4 and omitempty. Messages name the field as declared; keys are its snake_case form.
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/fields.hpp"

namespace cbt::util {

using FieldMessage = std::map<std::string, std::vector<std::string>>;

std::string ToSnakeCase(std::string_view name);
// Message of one failed rule of the field with declared name `field`.
std::string ValidateTranslate(std::string_view rule, std::string_view field, std::string_view param);

bool is_email(std::string_view s);
bool is_uuid(std::string_view s);
bool is_uuid4(std::string_view s);
std::size_t utf8_length(std::string_view s);

namespace detail {

// What a rule sees of a value: whether it is "empty" for required/omitempty, its size for
// min/max, and its text for the format rules.
struct Facts {
  bool present = true;  // false: absent optional / null list (required fails)
  bool empty = false;
  std::optional<double> number;    // numbers compare by value
  std::optional<double> length;    // texts (code points), lists and maps
  const std::string* text = nullptr;
};

inline Facts facts(const std::string& s) {
  return {true, s.empty(), std::nullopt, static_cast<double>(utf8_length(s)), &s};
}
inline Facts facts(bool b) { return {true, !b, std::nullopt, std::nullopt, nullptr}; }
template <class N>
  requires(std::is_arithmetic_v<N> && !std::is_same_v<N, bool>)
Facts facts(N n) {
  return {true, n == 0, static_cast<double>(n), std::nullopt, nullptr};
}
template <class T>
Facts facts(const std::vector<T>& v) {
  return {true, v.empty(), std::nullopt, static_cast<double>(v.size()), nullptr};
}
template <class T>
Facts facts(const std::map<std::string, T>& m) {
  return {true, m.empty(), std::nullopt, static_cast<double>(m.size()), nullptr};
}
template <class T>
Facts facts(const std::optional<T>& o) {
  if (!o) return {false, true, std::nullopt, 0.0, nullptr};
  Facts f = facts(*o);
  // a present list or map counts as given for "required", even when it is []
  f.empty = false;
  return f;
}
template <class T>
Facts facts(const Null<T>& n) {
  Facts f = facts(n.value);
  if (!n.valid) f.empty = true;
  return f;
}
inline Facts facts(const Time& t) { return {true, t.is_zero(), std::nullopt, std::nullopt, nullptr}; }
inline Facts facts(const boost::json::value& v) { return {!v.is_null(), v.is_null(), std::nullopt, std::nullopt, nullptr}; }
template <class T>
  requires fields::Record<T>
Facts facts(const T&) {
  return {};
}

// Returns the failed rule and its parameter, or nullopt.
struct Failed {
  std::string rule;
  std::string param;
};
std::optional<Failed> check(const Facts& f, std::string_view rules);

}  // namespace detail

template <fields::Record T>
FieldMessage ValidateCheck(const T& rec) {
  FieldMessage out;
  fields::for_each<T>([&](const auto& f) {
    if (f.rules.empty()) return;
    auto failed = detail::check(detail::facts(rec.*(f.ptr)), f.rules);
    if (failed) out[ToSnakeCase(f.name)] = {ValidateTranslate(failed->rule, f.name, failed->param)};
  });
  return out;
}

}  // namespace cbt::util
