#pragma once
// Our JSON writer. Boost.JSON is used for parsing only: its serializer writes 45.5 as 4.55E1 and
// leaves '<' unescaped, and the clients compare texts byte for byte.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

namespace cbt::json {

// Appends s as a JSON string literal (with quotes) using the server's escape rules.
void append_string(std::string& out, std::string_view s);
// Appends a double in its shortest round-trip form (45.5, 120, 1e+21); throws on NaN/Inf.
void append_double(std::string& out, double v);
std::string quote(std::string_view s);

// Streaming writer; commas are inserted automatically.
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(bool b);
  Writer& value(double d);
  Writer& value(float d) { return value(static_cast<double>(d)); }
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Writer& value(I i) {
    sep();
    out_ += std::to_string(i);
    return *this;
  }
  Writer& null();
  // Inserts already-encoded JSON text as one value.
  Writer& raw(std::string_view json);
  // Writes a parsed Boost.JSON value with our number and escape rules.
  Writer& value(const boost::json::value& v);

  // Records write their declared field names ("Id", "CreatedAt") instead of their API keys: the
  // form of cache entries, trash lines and backup payloads.
  bool whole_record = false;

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void sep();
  std::string out_;
  std::vector<bool> first_;  // per open container: next element is the first
  bool after_key_ = false;
};

// Generic encoding for values that are not records: specialise write_value for own types,
// or give a record a field table (util/fields.hpp).
template <class T>
struct Encoder;  // primary: undefined

template <class T>
void write(Writer& w, const T& v);

template <>
struct Encoder<std::string> {
  static void write(Writer& w, const std::string& v) { w.value(v); }
};
template <>
struct Encoder<bool> {
  static void write(Writer& w, bool v) { w.value(v); }
};
template <>
struct Encoder<double> {
  static void write(Writer& w, double v) { w.value(v); }
};
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Encoder<I> {
  static void write(Writer& w, I v) { w.value(v); }
};
template <>
struct Encoder<boost::json::value> {
  static void write(Writer& w, const boost::json::value& v) { w.value(v); }
};
template <class T>
struct Encoder<std::vector<T>> {
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) json::write(w, e);
    w.end_array();
  }
};
// Absent optional writes null: use it where the clients expect null (a list without rows).
template <class T>
struct Encoder<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      json::write(w, *v);
    else
      w.null();
  }
};
// Maps write their keys in ascending byte order.
template <class T>
struct Encoder<std::map<std::string, T>> {
  static void write(Writer& w, const std::map<std::string, T>& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      json::write(w, v);
    }
    w.end_object();
  }
};

// A shared, read-only map: an absent one writes as an empty object.
template <class T>
struct Encoder<std::shared_ptr<const std::map<std::string, T>>> {
  static void write(Writer& w, const std::shared_ptr<const std::map<std::string, T>>& m) {
    if (m) return Encoder<std::map<std::string, T>>::write(w, *m);
    w.begin_object();
    w.end_object();
  }
};

// A value whose JSON text is already encoded.
struct Raw {
  std::string text;
};
template <>
struct Encoder<Raw> {
  static void write(Writer& w, const Raw& v) { w.raw(v.text); }
};

template <class T>
void write(Writer& w, const T& v) {
  Encoder<T>::write(w, v);
}

template <class T>
std::string to_json(const T& v) {
  Writer w;
  write(w, v);
  return w.take();
}

// Parsing: invalid UTF-8 is accepted and replaced by U+FFFD when read into texts; comments,
// trailing commas and trailing data fail. Returns nullopt when the text is not JSON.
std::optional<boost::json::value> parse(std::string_view text);
// A large string member taken out of a JSON object's text without building its tree: `value` is
// the content of the last top-level member named `name` (keys compared as the binder compares
// them, ignoring ASCII case) whose value is a string, as it stands between its quotes (escapes
// not read; a view into the text), and `rest` the text with every such string made "" for the
// binder, which reads and checks the rest as it would have read the whole. Members of another
// type stay in `rest`. nullopt when the text is no object this walk can follow (malformed: the
// binder refuses the whole text then). The walk looks for quotes with memchr: a few milliseconds
// for a body of megabytes.
struct CutMember {
  std::string rest;
  std::string_view value;
  bool found = false;
};
std::optional<CutMember> cut_string_member(std::string_view text, std::string_view name);
// Copies a JSON string into UTF-8, each invalid byte replaced by U+FFFD.
std::string sanitize_utf8(std::string_view s);
// Whether s is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
// U+0000 is well-formed: callers that refuse it test for it themselves.
bool valid_utf8(std::string_view s);

}  // namespace cbt::json
