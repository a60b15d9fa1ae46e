#pragma once
// Reading the JSON texts of answer keys and stored answers: a text that does not decode as the
// shape asked for (null, empty, malformed or of another shape) counts as holding nothing.
#include <optional>
#include <string>
#include <string_view>

#include "util/fields.hpp"
#include "util/types.hpp"

namespace cbt::collection {

inline std::string TextOf(const NullString& s) { return s.valid ? s.value : std::string(); }

// The text decoded as T; nullopt when it does not decode or is the JSON null.
template <class T>
std::optional<T> DecodeStored(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto v = json::parse(text);
  if (!v || v->is_null()) return std::nullopt;
  T out{};
  if (!json::read(*v, out)) return std::nullopt;
  return out;
}

// The same with the zero value of T for a text that holds nothing.
template <class T>
T DecodeStoredOrEmpty(std::string_view text) {
  return DecodeStored<T>(text).value_or(T{});
}

}  // namespace cbt::collection
