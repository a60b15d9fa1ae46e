/*
 * Reads a libpq result through its PQ accessors. Result shares ownership of the pg_result, while
 * Field, Row and the returned text views only point into it, so some copy of the Result must
 * outlive them.
 */
#include "component/result.hpp"

#include <libpq-fe.h>

#include <cstdlib>

namespace cbt::component {

bool Field::is_null() const { return PQgetisnull(r_, row_, col_) != 0; }
const char* Field::c_str() const { return PQgetvalue(r_, row_, col_); }
std::size_t Field::size() const { return static_cast<std::size_t>(PQgetlength(r_, row_, col_)); }

std::size_t Row::size() const { return r_ ? static_cast<std::size_t>(PQnfields(r_)) : 0; }

Result::Result(pg_result* r) : res_(r, [](pg_result* p) { PQclear(p); }) {}

std::size_t Result::size() const { return res_ ? static_cast<std::size_t>(PQntuples(res_.get())) : 0; }
std::size_t Result::columns() const { return res_ ? static_cast<std::size_t>(PQnfields(res_.get())) : 0; }

std::string_view Result::column_name(std::size_t col) const {
  const char* n = res_ ? PQfname(res_.get(), static_cast<int>(col)) : nullptr;
  return n ? std::string_view(n) : std::string_view();
}

std::int64_t Result::affected_rows() const {
  if (!res_) return 0;
  const char* n = PQcmdTuples(res_.get());
  // PQcmdTuples gives text, and an empty string for commands without a row count; "3" becomes 3
  // and the empty string becomes 0.
  return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}

std::string_view Result::command_status() const {
  const char* t = res_ ? PQcmdStatus(res_.get()) : nullptr;
  return t ? std::string_view(t) : std::string_view();
}

}  // namespace cbt::component
