#pragma once
// The envelope of every JSON answer, the paging record and the authenticated callers.
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "util/context.hpp"
#include "util/fields.hpp"
#include "util/time.hpp"
#include "util/validate.hpp"

namespace cbt::dto {

using FieldMessage = util::FieldMessage;

// {"code","timestamp","message","data"}: timestamp is the moment the answer was built.
template <class T>
struct Response {
  std::string Code;
  std::int64_t TimestampNs = 0;
  std::string Message;
  T Data{};
};

template <class T>
std::string envelope(std::string_view code, std::string_view message, const T& data) {
  json::Writer w;
  w.begin_object();
  w.key("code").value(code);
  w.key("timestamp").value(timeutil::rfc3339_local_ns(timeutil::now_ns()));
  w.key("message").value(message);
  w.key("data");
  json::write(w, data);
  w.end_object();
  return w.take();
}

template <class T>
std::string success(const T& data) {
  return envelope("00", "success", data);
}
// "01" failures carry an empty text as data.
inline std::string NewErrResponse(std::string_view message) { return envelope("01", message, std::string()); }

// Paging request from the query keys "page" (default 1) and "perPage" (default 35); values below 1
// read as the defaults, so no list divides by zero or skips a negative number of rows.
struct PaginationReq {
  std::int64_t Page = 1;
  std::int64_t PerPage = 35;
  std::string SortBy;
  std::string SortDirection;
  std::int64_t offset() const { return PerPage * (Page - 1); }
};
CBT_RECORD(PaginationReq, CBT_FIELD(Page, "page", ""), CBT_FIELD(PerPage, "perPage", ""),
           CBT_FIELD(SortBy, "sortBy", ""), CBT_FIELD(SortDirection, "sortDirection", ""))

// Reads "page" and "perPage" texts as decimal integers (anything else reads as 0, then default).
PaginationReq pagination_from_query(const std::string* page, const std::string* per_page);

template <class T>
struct Pagination {
  std::int64_t PerPage = 0;
  std::int64_t CurrentPage = 0;
  std::int64_t LastPage = 0;
  std::int64_t From = 0;
  std::int64_t To = 0;
  std::int64_t Total = 0;
  std::vector<T> Data;

  static Pagination make(const PaginationReq& req, std::int64_t total, std::vector<T> rows) {
    Pagination p;
    p.PerPage = req.PerPage;
    p.CurrentPage = req.Page;
    p.LastPage = total == 0 ? 0
                            : static_cast<std::int64_t>(std::ceil(static_cast<double>(total) /
                                                                  static_cast<double>(req.PerPage)));
    p.From = req.offset() + 1;
    p.To = req.offset() + static_cast<std::int64_t>(rows.size());
    p.Total = total;
    p.Data = std::move(rows);
    return p;
  }
  // The paging values of another page with rows of this page's type (a page of records answered
  // as a page of views).
  template <class U>
  static Pagination like(const Pagination<U>& other, std::vector<T> rows) {
    Pagination p = numbers_of(other);
    p.Data = std::move(rows);
    return p;
  }

  // A page of other rows with the numbers of `page` (its rows turned into these by the caller).
  template <class U>
  static Pagination numbers_of(const Pagination<U>& page) {
    Pagination p;
    p.PerPage = page.PerPage;
    p.CurrentPage = page.CurrentPage;
    p.LastPage = page.LastPage;
    p.From = page.From;
    p.To = page.To;
    p.Total = page.Total;
    p.Data.reserve(page.Data.size());
    return p;
  }
};

}  // namespace cbt::dto

namespace cbt::json {
template <class T>
struct Encoder<dto::Pagination<T>> {
  static void write(Writer& w, const dto::Pagination<T>& p) {
    w.begin_object();
    w.key("per_page").value(p.PerPage);
    w.key("current_page").value(p.CurrentPage);
    w.key("last_page").value(p.LastPage);
    w.key("from").value(p.From);
    w.key("to").value(p.To);
    w.key("total").value(p.Total);
    w.key("data");
    json::write(w, p.Data);
    w.end_object();
  }
};
}  // namespace cbt::json

namespace cbt::dto {

// The authenticated administrator, request value "x-user".
struct UserData {
  std::string Id;
  std::string Name;
  std::string Email;
  std::string Role;
  // The role's permission map as the session check decoded it (shared by all its requests);
  // written as {} when absent.
  std::shared_ptr<const std::map<std::string, bool>> Menus;
};
CBT_RECORD(UserData, CBT_FIELD(Id, "id", ""), CBT_FIELD(Name, "name", ""), CBT_FIELD(Email, "email", ""),
           CBT_FIELD(Role, "role", ""), CBT_FIELD(Menus, "menus", ""))

// The authenticated participant, request value "x-peserta".
struct PesertaData {
  std::string Id;
  std::string Name;
  std::string NoUjian;
  std::string Ava;
  std::int32_t Status = 0;
};
CBT_RECORD(PesertaData, CBT_FIELD(Id, "id", ""), CBT_FIELD(Name, "name", ""), CBT_FIELD(NoUjian, "no_ujian", ""),
           CBT_FIELD(Ava, "ava", ""), CBT_FIELD(Status, "status", ""))

inline constexpr const char* kUserKey = "x-user";
inline constexpr const char* kPesertaKey = "x-peserta";

}  // namespace cbt::dto

namespace cbt::util {
// The request values the guards stored; zero records when missing or of another type.
dto::UserData GetUserValueInterface(const Context& ctx);
dto::PesertaData GetStudentValueInterface(const Context& ctx);
}  // namespace cbt::util
