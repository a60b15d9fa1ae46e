/*
 * Turns paging texts from the query into usable numbers, and copies the authenticated caller's
 * record out of the request context.
 */
#include "dto/response.hpp"

#include <charconv>

namespace cbt::dto {
namespace {
std::int64_t to_int(const std::string* s) {
  if (!s) return 0;
  std::string_view v(*s);
  // from_chars accepts a minus sign but no plus, so one leading plus is dropped first.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  std::int64_t out = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), out);
  // "12abc" stops before the end and an overflow sets ec; both give 0.
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return 0;
  return out;
}
}  // namespace

PaginationReq pagination_from_query(const std::string* page, const std::string* per_page) {
  PaginationReq r;
  r.Page = page ? to_int(page) : 1;
  r.PerPage = per_page ? to_int(per_page) : 35;
  if (r.Page < 1) r.Page = 1;
  if (r.PerPage < 1) r.PerPage = 35;
  return r;
}

}  // namespace cbt::dto

namespace cbt::util {
dto::UserData GetUserValueInterface(const Context& ctx) {
  // Returned by copy, though Menus still points to the shared map.
  if (auto* u = ctx.value_as<dto::UserData>(dto::kUserKey)) return *u;
  return {};
}
dto::PesertaData GetStudentValueInterface(const Context& ctx) {
  if (auto* p = ctx.value_as<dto::PesertaData>(dto::kPesertaKey)) return *p;
  return {};
}
}  // namespace cbt::util
