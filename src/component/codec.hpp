#pragma once
// How member types travel to and from PostgreSQL. Every value is sent as a bound text parameter
// (or NULL) and every result field is read from its text form (the sessions use DateStyle=ISO).
//
// Supported: std::string, integers, double, bool, cbt::Time (timestamptz; bound as UTC text, zero
// time <-> NULL), cbt::Null<T>, std::optional<T>, boost::json::value (json/jsonb text).
// Other member types: specialise component::Codec<T> with
//   static Param to_param(const T&);
//   static void read(std::optional<std::string_view> text, T& out);   // nullopt = SQL NULL
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "util/json.hpp"
#include "util/time.hpp"
#include "util/types.hpp"

namespace cbt::component {

// One bound parameter: its text, or nullopt for SQL NULL.
using Param = std::optional<std::string>;

template <class T, class Enable = void>
struct Codec;

template <>
struct Codec<std::string> {
  static Param to_param(const std::string& v) { return v; }
  static void read(std::optional<std::string_view> t, std::string& out) { out = t ? std::string(*t) : std::string(); }
};

template <>
struct Codec<bool> {
  static Param to_param(bool v) { return std::string(v ? "true" : "false"); }
  static void read(std::optional<std::string_view> t, bool& out) {
    out = t && !t->empty() && ((*t)[0] == 't' || (*t)[0] == 'T' || (*t)[0] == '1' || (*t)[0] == 'y' || (*t)[0] == 'Y');
  }
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static Param to_param(I v) { return std::to_string(v); }
  static void read(std::optional<std::string_view> t, I& out) {
    out = 0;
    if (!t) return;
    std::from_chars(t->data(), t->data() + t->size(), out);
  }
};

template <>
struct Codec<double> {
  static Param to_param(double v);
  static void read(std::optional<std::string_view> t, double& out);
};

template <>
struct Codec<Time> {
  static Param to_param(const Time& v) {
    if (v.is_zero()) return std::nullopt;
    return timeutil::pg_utc(v.us);
  }
  static void read(std::optional<std::string_view> t, Time& out) {
    out = Time{};
    if (!t) return;
    if (auto us = timeutil::parse_pg_timestamp(*t)) out.us = *us;
  }
};

template <>
struct Codec<boost::json::value> {
  static Param to_param(const boost::json::value& v) { return json::to_json(v); }
  static void read(std::optional<std::string_view> t, boost::json::value& out) {
    out = nullptr;
    if (!t) return;
    if (auto v = json::parse(*t)) out = std::move(*v);
  }
};

template <class T>
struct Codec<Null<T>> {
  static Param to_param(const Null<T>& v) { return v.valid ? Codec<T>::to_param(v.value) : std::nullopt; }
  static void read(std::optional<std::string_view> t, Null<T>& out) {
    out = Null<T>{};
    if (!t) return;
    Codec<T>::read(t, out.value);
    out.valid = true;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static Param to_param(const std::optional<T>& v) { return v ? Codec<T>::to_param(*v) : std::nullopt; }
  static void read(std::optional<std::string_view> t, std::optional<T>& out) {
    out.reset();
    if (!t) return;
    T v{};
    Codec<T>::read(t, v);
    out = std::move(v);
  }
};

template <class T>
concept Bindable = requires(const T& v) { Codec<std::decay_t<T>>::to_param(v); };

template <class T>
Param to_param(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Param>)
    return v;
  else if constexpr (std::is_same_v<D, std::nullptr_t>)
    return std::nullopt;
  else if constexpr (std::is_convertible_v<const D&, std::string_view> && !std::is_same_v<D, std::string>)
    return std::string(std::string_view(v));
  else
    return Codec<D>::to_param(v);
}

// PostgreSQL array literal of texts: {"a","b\"c"} (every element quoted, \ and " escaped).
std::string pg_array(const std::vector<std::string>& items);
template <class T>
std::string pg_array(const std::vector<T>& items) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const auto& it : items) {
    auto p = to_param(it);
    texts.push_back(p ? *p : std::string());
  }
  return pg_array(texts);
}

// The array type to cast an IN-list parameter to, by element type.
template <class T>
constexpr std::string_view pg_array_type() {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>)
    return "boolean[]";
  else if constexpr (std::is_integral_v<D>)
    return "bigint[]";
  else if constexpr (std::is_floating_point_v<D>)
    return "double precision[]";
  else if constexpr (std::is_same_v<D, Time>)
    return "timestamptz[]";
  else
    return "text[]";
}

}  // namespace cbt::component
