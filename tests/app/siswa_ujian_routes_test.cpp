// The administrators' attempt routes over HTTP: their permission codes, the bodies they refuse
// and a schedule without attempts.
#include <gtest/gtest.h>

#include "app/soal_test_fixture.hpp"
#include "helper/evaluate_helper.hpp"
#include "repository/hasil_ujian_repository.hpp"
#include "repository/jadwal_repository.hpp"
#include "repository/peserta_repository.hpp"
#include "repository/siswa_ujian_repository.hpp"
#include "service/siswa_ujian_service.hpp"

namespace {

using namespace cbt;
using cbt::soaltest::Options;
using cbt::soaltest::SoalServer;

// Builds a test server with the attempt routes added, then checks them over HTTP with two
// administrators, one whose role lacks the needed codes and one who holds all three. The wiring
// runs in the before_start hook, where the repositories, the helper, the service and finally the
// routes are put in place. The requests then go from refused callers to refused bodies to a
// listing that finds nothing.
std::unique_ptr<SoalServer> attempt_server() {
  Options o;
  o.before_start = [](SoalServer& s) {
    s.repo.PesertaRepository = repository::NewPesertaRepository(s.db, s.cfg, s.repo.CacheGeneralRepository);
    s.repo.JadwalRepository = repository::NewJadwalRepository(s.db);
    s.repo.SiswaUjianRepository = repository::NewSiswaUjianRepository(s.db);
    s.repo.HasilUjianRepository = repository::NewHasilUjianRepository(s.db);
    // The helper is built from the repositories and the service from both, so this order has to be
    // kept.
    s.helper.EvaluationHelper = helper::NewEvaluateHelper(s.repo);
    s.svc.SiswaUjianService = service::NewSiswaUjianService(s.repo, s.helper);
    api::NewSiswaUjian(s.server.router(), s.svc, s.guards.AuthenticateUser, s.guards.AuthorizationCheck);
  };
  return std::make_unique<SoalServer>(o);
}

TEST(SiswaUjianRoutes, PermissionCodesBodiesAndAnEmptySchedule) {
  CBT_REQUIRE_DB();
  auto s = attempt_server();
  // This administrator is signed in and holds a code, just not one for these routes, so the
  // refusal is about permission and not about sign-in.
  const auto none = s->admin(s->role({"0010A"}));
  const auto all = s->admin(s->role({"0014A", "0014B", "0014C"}));
  struct Route {
    const char* method;
    const char* path;
    const char* code;
  } routes[] = {{"GET", "/api/v1/siswa-ujians", "0014A"},
                {"POST", "/api/v1/siswa-ujians-finish", "0014C"},
                {"POST", "/api/v1/siswa-ujians-reset", "0014B"}};
  for (const auto& r : routes) {
    // The body carries a filled id list, so a 403 cannot be blamed on its shape.
    auto refused = s->as(none, r.method, r.path, R"({"id":["x"]})");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << r.path << " without " << r.code;
  }
  // An empty list is refused like a body that cannot be bound: a bare 400, no envelope.
  for (const char* path : {"/api/v1/siswa-ujians-finish", "/api/v1/siswa-ujians-reset"})
    for (const char* body : {R"({"id":[]})", "not json", R"({"id":"x"})"}) {
      // The three bodies are an empty list, text that is no JSON, and an id given as a string
      // where a list is needed.
      auto r = s->as(all, "POST", path, body);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 400) << path << " " << body;
      EXPECT_EQ(r->body.find("\"code\""), std::string::npos) << r->body;
    }
  // A new UUID names no schedule, yet the answer is a normal page with total 0 and an empty array,
  // not an error.
  auto page = s->as(all, "GET", "/api/v1/siswa-ujians?jadwal_id=" + util::NewUUID());
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200) << page->body;
  EXPECT_EQ(soaltest::data_of(*page).at("total"), boost::json::value(0));
  EXPECT_TRUE(soaltest::data_of(*page).at("data").as_array().empty());
}

}  // namespace
