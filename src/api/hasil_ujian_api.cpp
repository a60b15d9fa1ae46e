// The administrators' results: the list, the workbook, one result with its paper, and the
// regeneration of a schedule's results. "/excel" is added before "/:id" so it is never a result id.
#include <chrono>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/hasil_ujian_service.hpp"

namespace cbt::api {
namespace {

// "a,b" gives a and b; pieces are kept as they stand (no trimming, empty pieces stay).
std::vector<std::string> split_ids(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

dto::QueryHasilUjian ParseQuery(const http::Request& req) {
  dto::QueryHasilUjian q;
  q.Paging = dto::pagination_from_query(req.query_value("page"), req.query_value("perPage"));
  q.JadwalId = req.query_or("jadwal_id", "");
  q.GroupIds = split_ids(req.query_or("group_ids", ""));
  q.JurusanIds = split_ids(req.query_or("jurusan_ids", ""));
  q.ExcelType = req.query_or("excel_type", "");
  return q;
}

}  // namespace

void NewHasilUjian(Router& r, const Svc& s, const Mw& authenticateUser, const Authz& authz) {
  auto svc = s.HasilUjianService;
  const std::vector<Mw> guard{authenticateUser, authz("0017A")};

  r.get("/api/v1/hasil-ujians", guard,
        plain({}, [svc](Context& ctx, http::Request& req) { return svc->Index(ctx, ParseQuery(req)); }));
  r.get("/api/v1/hasil-ujians/excel", guard,
        plain({.timeout = std::chrono::seconds(60), .known = {&domain::ErrExcelTypeInvalid}},
              [svc](Context& ctx, http::Request& req) { return svc->Excel(ctx, ParseQuery(req)); }));
  r.get("/api/v1/hasil-ujians/:id", guard,
        by_id({}, [svc](Context& ctx, const std::string& id) { return svc->Show(ctx, id); }));
  // Several hundred results, one transaction each: the deadline of the other bulk routes.
  r.post("/api/v1/hasil-ujians/:id/regenerate", guard,
         by_id({.timeout = std::chrono::seconds(300)}, [svc](Context& ctx, const std::string& id) {
           svc->Regenerate(ctx, id);
           return std::string();
         }));
}

}  // namespace cbt::api
