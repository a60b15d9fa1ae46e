/*
 * Turns records into JSON and back by walking a constexpr tuple of field descriptors. Writing
 * recurses through Encoder and reading through Decoder, with json::read as the step from one level
 * to the next. One flag, carried by the Writer or passed as an argument, selects declared names or
 * JSON keys at every depth. Binding reports failure only as false and may leave a record partly
 * filled, so use the result only after true.
 */
#pragma once
// One declarative field table per record: declared name, JSON key, validation rules and database
// column. The JSON writer, the request binder, the validator and the repositories all read it.
//
//   struct UserReq { std::string Name; std::string Email; };
//   CBT_RECORD(UserReq,
//     CBT_FIELD(Name, "name", "required"),
//     CBT_FIELD(Email, "email", "required,email"))
//
// CBT_FIELD(member, key, rules)            column = key
// CBT_FIELD_COL(member, key, rules, col)   another column; "" = not stored
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"
#include "util/types.hpp"

namespace cbt::fields {

// The views own no text, so what they point at must outlive the table; string literals do.
template <class T, class M>
struct Field {
  using record_type = T;
  using member_type = M;
  std::string_view name;
  std::string_view key;
  std::string_view rules;
  std::string_view column;
  M T::*ptr;
};

template <class T, class M>
constexpr Field<T, M> make(std::string_view name, std::string_view key, M T::*ptr, std::string_view rules = {},
                           std::optional<std::string_view> column = std::nullopt) {
  // The optional tells an omitted column from an empty one: without it key "name" gives column
  // "name", while an explicit "" stays "".
  return Field<T, M>{name, key, rules, column ? *column : key, ptr};
}

// The unqualified call is found through the namespace of T, so CBT_RECORD belongs in the record's
// own namespace. The null pointer only selects the overload and is never dereferenced.
template <class T>
concept Record = requires { cbt_field_table(static_cast<const T*>(nullptr)); };

template <Record T>
constexpr auto table() {
  return cbt_field_table(static_cast<const T*>(nullptr));
}

// Calls f(field) for every field in declared order.
template <Record T, class F>
constexpr void for_each(F&& f) {
  // The comma fold runs left to right and discards what f returns, so a callback cannot stop the
  // walk early.
  std::apply([&](const auto&... fld) { (f(fld), ...); }, table<T>());
}

}  // namespace cbt::fields

// Self lets the field macros form &Self::member without naming the type again, so they work only
// inside this macro.
#define CBT_RECORD(Type, ...)                              \
  inline constexpr auto cbt_field_table(const Type*) {    \
    using Self = Type;                                     \
    return std::make_tuple(__VA_ARGS__);                   \
  }
#define CBT_FIELD(member, key, rules) ::cbt::fields::make(#member, key, &Self::member, rules)
#define CBT_FIELD_COL(member, key, rules, column) ::cbt::fields::make(#member, key, &Self::member, rules, column)

namespace cbt::json {

template <>
struct Encoder<Time> {
  static void write(Writer& w, const Time& t) {
    // The zero time gets a fixed UTC text, which keeps the local zone from shifting it.
    if (t.is_zero())
      w.value("0001-01-01T00:00:00Z");
    else
      w.value(timeutil::rfc3339_local(t.us));
  }
};

template <class T>
struct Encoder<Null<T>> {
  // The value is written even when valid is false; a reader has to look at "Valid" before using
  // it.
  static void write(Writer& w, const Null<T>& v) {
    w.begin_object();
    w.key(NullName<T>::name);
    json::write(w, v.value);
    w.key("Valid");
    w.value(v.valid);
    w.end_object();
  }
};

template <fields::Record T>
struct Encoder<T> {
  static void write(Writer& w, const T& rec) {
    w.begin_object();
    fields::for_each<T>([&](const auto& f) {
      // The flag sits in the Writer, so nested records written through the same w follow the same
      // choice of keys.
      w.key(w.whole_record ? f.name : f.key);
      json::write(w, rec.*(f.ptr));
    });
    w.end_object();
  }
};

// Whole-record JSON: declared names as keys.
template <class T>
std::string to_record_json(const T& v) {
  Writer w;
  w.whole_record = true;
  write(w, v);
  return w.take();
}

// ---------------------------------------------------------------- binding
// Type rules: integers take integer literals in range only; floats any number; texts only
// strings; booleans only true/false; null leaves the default. A violation makes the body unbindable.
template <class T>
struct Decoder;

// Declared ahead of the decoders because containers and records call it for their elements.
template <class T>
bool read(const boost::json::value& v, T& out, bool whole_record = false);

template <>
struct Decoder<std::string> {
  static bool read(const boost::json::value& v, std::string& out, bool) {
    if (!v.is_string()) return false;
    const auto& s = v.get_string();
    out = sanitize_utf8(std::string_view(s.data(), s.size()));
    return true;
  }
};
template <>
struct Decoder<bool> {
  static bool read(const boost::json::value& v, bool& out, bool) {
    if (!v.is_bool()) return false;
    out = v.get_bool();
    return true;
  }
};
template <>
struct Decoder<double> {
  // Integers are accepted too, but beyond 2^53 they may round: 9007199254740993 becomes
  // 9007199254740992.
  static bool read(const boost::json::value& v, double& out, bool) {
    if (v.is_double())
      out = v.get_double();
    else if (v.is_int64())
      out = static_cast<double>(v.get_int64());
    else if (v.is_uint64())
      out = static_cast<double>(v.get_uint64());
    else
      return false;
    return true;
  }
};
// C++ counts bool as integral; excluding it keeps 0 and 1 from binding to a bool.
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Decoder<I> {
  // A number held as a double is refused even when whole, so 3.0 does not bind to an int. Out of
  // range is refused, not wrapped: 300 fails for std::uint8_t.
  static bool read(const boost::json::value& v, I& out, bool) {
    if (v.is_int64()) {
      auto x = v.get_int64();
      if constexpr (std::is_signed_v<I>) {
        if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max()) return false;
      } else {
        // The sign is tested before the cast, since -1 would turn into 2^64-1 and pass for a
        // 64-bit target.
        if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<I>::max()) return false;
      }
      out = static_cast<I>(x);
      return true;
    }
    // The parser uses this kind for integers above the int64 maximum, such as 9223372036854775808,
    // which fits only an unsigned 64-bit target.
    if (v.is_uint64()) {
      auto x = v.get_uint64();
      if (x > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return false;
      out = static_cast<I>(x);
      return true;
    }
    return false;
  }
};
template <>
struct Decoder<boost::json::value> {
  static bool read(const boost::json::value& v, boost::json::value& out, bool) {
    out = v;
    return true;
  }
};
template <>
struct Decoder<Time> {
  static bool read(const boost::json::value& v, Time& out, bool) {
    if (!v.is_string()) return false;
    auto t = timeutil::parse_pg_timestamp(std::string_view(v.get_string().data(), v.get_string().size()));
    if (!t) return false;
    out.us = *t;
    return true;
  }
};
template <class T>
struct Decoder<std::vector<T>> {
  // A null element keeps its place as a default value: [1,null,3] gives {1,0,3} for int. Elements
  // gather in tmp, so a bad one leaves out untouched.
  static bool read(const boost::json::value& v, std::vector<T>& out, bool wr) {
    if (!v.is_array()) return false;
    std::vector<T> tmp;
    tmp.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) {
      T item{};
      if (!e.is_null() && !json::read(e, item, wr)) return false;
      tmp.push_back(std::move(item));
    }
    out = std::move(tmp);
    return true;
  }
};
template <class T>
struct Decoder<std::optional<T>> {
  // The containers and records here skip null before calling, so a null field leaves its optional
  // as it was; a successful read always engages it.
  static bool read(const boost::json::value& v, std::optional<T>& out, bool wr) {
    T item{};
    if (!json::read(v, item, wr)) return false;
    out = std::move(item);
    return true;
  }
};
template <class T>
struct Decoder<std::map<std::string, T>> {
  static bool read(const boost::json::value& v, std::map<std::string, T>& out, bool wr) {
    if (!v.is_object()) return false;
    std::map<std::string, T> tmp;
    for (const auto& kv : v.get_object()) {
      T item{};
      if (!kv.value().is_null() && !json::read(kv.value(), item, wr)) return false;
      // Keys that become equal after sanitize_utf8 share one entry, and the later value wins.
      tmp[sanitize_utf8(std::string_view(kv.key().data(), kv.key().size()))] = std::move(item);
    }
    out = std::move(tmp);
    return true;
  }
};
template <class T>
struct Decoder<Null<T>> {
  static bool read(const boost::json::value& v, Null<T>& out, bool wr) {
    if (!v.is_object()) return false;
    const auto& o = v.get_object();
    // Starting from a fresh Null<T> means a missing or null part takes its default, not what out
    // held before.
    Null<T> tmp;
    if (auto* x = o.if_contains(NullName<T>::name); x && !x->is_null() && !json::read(*x, tmp.value, wr))
      return false;
    if (auto* x = o.if_contains("Valid"); x && !x->is_null() && !json::read(*x, tmp.valid, wr)) return false;
    out = std::move(tmp);
    return true;
  }
};

template <fields::Record T>
struct Decoder<T> {
  // Writes straight into out: absent keys and nulls keep the values already there, unknown keys
  // are ignored, and fields read before a failure stay changed.
  static bool read(const boost::json::value& v, T& out, bool wr) {
    if (!v.is_object()) return false;
    bool ok = true;
    // Keys are taken in body order, so {"name":"a","NAME":"b"} sets one field twice and leaves
    // "b".
    for (const auto& kv : v.get_object()) {
      std::string_view k(kv.key().data(), kv.key().size());
      bool matched = false;
      // exact key first, then the first field whose key matches ignoring ASCII case
      fields::for_each<T>([&](const auto& f) {
        // Since the walk cannot stop, matched makes the first fitting field the only one written.
        if (!matched && (wr ? f.name : f.key) == k) {
          matched = true;
          if (!kv.value().is_null() && !json::read(kv.value(), out.*(f.ptr), wr)) ok = false;
        }
      });
      if (!matched) {
        fields::for_each<T>([&](const auto& f) {
          if (!matched && util::IEqualsAscii(wr ? f.name : f.key, k)) {
            matched = true;
            if (!kv.value().is_null() && !json::read(kv.value(), out.*(f.ptr), wr)) ok = false;
          }
        });
      }
      if (!ok) return false;
    }
    return true;
  }
};

template <class T>
bool read(const boost::json::value& v, T& out, bool whole_record) {
  return Decoder<T>::read(v, out, whole_record);
}

// Parses and binds a request body; false when it cannot be bound.
template <class T>
bool bind(std::string_view body, T& out) {
  // Only shape and types are checked here; the rules text of the fields is not applied.
  auto v = parse(body);
  if (!v) return false;
  return read(*v, out);
}

// Reads whole-record JSON (declared names); false when it does not decode.
template <class T>
bool from_record_json(std::string_view text, T& out) {
  auto v = parse(text);
  if (!v) return false;
  // Passing true matches the names to_record_json writes, at nested levels as well.
  return read(*v, out, true);
}

}  // namespace cbt::json
