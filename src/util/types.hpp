#pragma once
// Value types shared by records: instants and nullable values.
#include <cstdint>
#include <string>

namespace cbt {

// An instant in microseconds since the epoch. The zero value is year 1 (what the clients and the
// stored JSON know as "0001-01-01T00:00:00Z").
struct Time {
  static constexpr std::int64_t kZero = -62135596800LL * 1000000LL;
  std::int64_t us = kZero;
  bool is_zero() const { return us == kZero; }
  friend bool operator==(const Time&, const Time&) = default;
  friend auto operator<=>(const Time&, const Time&) = default;
};

// A nullable value as the database and the whole-record JSON know it:
// {"String":"abc","Valid":true}. The JSON member name comes from NullName<T>.
template <class T>
struct Null {
  T value{};
  bool valid = false;
  Null() = default;
  Null(T v) : value(std::move(v)), valid(true) {}  // NOLINT: implicit on purpose
  static Null none() { return {}; }
  friend bool operator==(const Null&, const Null&) = default;
};

using NullString = Null<std::string>;
using NullTime = Null<Time>;
using NullInt32 = Null<std::int32_t>;
using NullInt64 = Null<std::int64_t>;
using NullBool = Null<bool>;
using NullFloat64 = Null<double>;

template <class T>
struct NullName;
template <>
struct NullName<std::string> {
  static constexpr const char* name = "String";
};
template <>
struct NullName<Time> {
  static constexpr const char* name = "Time";
};
template <>
struct NullName<std::int32_t> {
  static constexpr const char* name = "Int32";
};
template <>
struct NullName<std::int64_t> {
  static constexpr const char* name = "Int64";
};
template <>
struct NullName<bool> {
  static constexpr const char* name = "Bool";
};
template <>
struct NullName<double> {
  static constexpr const char* name = "Float64";
};

}  // namespace cbt
