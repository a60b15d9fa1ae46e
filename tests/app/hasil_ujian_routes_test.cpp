// The results and ledger routes over HTTP on the real wiring: permission codes, "/excel" before
// "/:id", the refused layout code, the group list split, regeneration of an id that is no schedule.
#include <gtest/gtest.h>

#include "app/jadwal_fixture.hpp"
#include "domain/hasil_ujian_service.hpp"

namespace {

using namespace cbt;
using namespace cbt::jadwaltest;

// Mounts only the two route groups under test, both behind the same login and permission guards.
std::unique_ptr<JadwalServer> results_server() {
  return std::make_unique<JadwalServer>([](http::Router& r, JadwalServer& s) {
    api::NewHasilUjian(r, s.svc, s.guards.AuthenticateUser, s.guards.AuthorizationCheck);
    api::NewLedgerPeserta(r, s.svc, s.guards.AuthenticateUser, s.guards.AuthorizationCheck);
  });
}

TEST(ResultsRoutes, PermissionsLayoutsAndRegeneration) {
  CBT_REQUIRE_DB();
  auto s = results_server();
  // This role has a permission code too, just not one these routes accept, so its refusal comes
  // from the code and not from an empty role.
  const auto none = s->admin(s->role({"0010A"}));
  const auto results = s->admin(s->role({"0017A"}));
  const auto ledger = s->admin(s->role({"0019A"}));
  struct Route {
    const char* method;
    const char* path;
    // Selects which of the two other roles must be refused on this route.
    bool ledger;
  } routes[] = {{"GET", "/api/v1/hasil-ujians", false},
                {"GET", "/api/v1/hasil-ujians/excel?excel_type=1", false},
                {"GET", "/api/v1/hasil-ujians/x", false},
                {"POST", "/api/v1/hasil-ujians/x/regenerate", false},
                {"GET", "/api/v1/ledger-pesertas", true},
                {"GET", "/api/v1/ledger-pesertas/excel", true}};
  // Each route is tried with the unrelated role and with the role of the other route group, 12
  // requests in all, so a results permission cannot open the ledger or the reverse.
  for (const auto& r : routes) {
    for (const auto* who : {&none, r.ledger ? &results : &ledger}) {
      auto refused = s->as(*who, r.method, r.path);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 403) << r.path;
    }
  }

  // A schedule with one result of a participant who is gone.
  const auto j = s->jadwal(s->author_id());
  const std::string hid = util::NewUUID();
  // Inserted directly, so no score is computed: 5 of 10 points is written as 50, the value the
  // single-result request must return later.
  s->sql("INSERT INTO hasil_ujians (id, ujian_id, banksoal_id, peserta_id, jadwal_id, check_point_max, check_point, "
         "check_point_auto, check_point_manual, duration, created_at) VALUES (" + sql_text(hid) + ", " +
         sql_text(util::NewUUID()) + ", 'b', 'p', " + sql_text(j.Id) + ", 10, 50, 5, 0, '7s', now())");

  auto page = s->as(results, "GET", "/api/v1/hasil-ujians?jadwal_id=" + j.Id + "&page=2&perPage=1");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // Page 2 with one row per page starts at (2 - 1) x 1 + 1 = 2. With no rows on it, "to" is one
  // less than "from", while the total still counts the existing result.
  EXPECT_NE(page->body.find(R"("per_page":1,"current_page":2,"last_page":1,"from":2,"to":1,"total":1,"data":[])"),
            std::string::npos)
      << page->body;
  // Groups split at every comma: "a," names two groups, none of which holds the participant.
  page = s->as(results, "GET", "/api/v1/hasil-ujians?jadwal_id=" + j.Id + "&group_ids=a,");
  // The same schedule has total 1 without groups, so 0 shows that the filter was applied.
  EXPECT_NE(page->body.find(R"("total":0)"), std::string::npos) << page->body;

  // "/excel" is never read as a result id.
  auto excel = s->as(results, "GET", "/api/v1/hasil-ujians/excel?jadwal_id=" + j.Id + "&excel_type=01");
  ASSERT_TRUE(excel);
  // "01" is refused as a layout, although "1" gets past that check in the next request and fails
  // later, on the missing schedule.
  EXPECT_EQ(excel->status, 400);
  EXPECT_EQ(code_of(*excel), "01");
  EXPECT_EQ(message_of(*excel), domain::ErrExcelTypeInvalid.what());
  excel = s->as(results, "GET", "/api/v1/hasil-ujians/excel?excel_type=1");
  EXPECT_EQ(excel->status, 500);
  EXPECT_EQ(message_of(*excel), domain::ErrDataNotFound.what());
  excel = s->as(results, "GET", "/api/v1/hasil-ujians/excel?jadwal_id=" + j.Id + "&excel_type=2");
  EXPECT_EQ(excel->status, 200);
  const std::string url = data_of(*excel).as_string().c_str();
  EXPECT_EQ(url.rfind(std::string(kAssetURL) + "/wormhole/excel-output/", 0), 0u) << url;
  // The 10 is the length of "/wormhole/", which leaves the file's path relative to the storage
  // directory.
  EXPECT_TRUE(std::filesystem::exists(s->storage.path() + "/" + url.substr(std::string(kAssetURL).size() + 10)));

  auto show = s->as(results, "GET", "/api/v1/hasil-ujians/" + hid);
  EXPECT_EQ(show->status, 200);
  EXPECT_NE(show->body.find(R"("check_point":50)"), std::string::npos) << show->body;

  // Regenerating with a result id (not a schedule) finds nothing and succeeds.
  auto regen = s->as(results, "POST", "/api/v1/hasil-ujians/" + hid + "/regenerate");
  EXPECT_EQ(regen->status, 200);
  EXPECT_EQ(code_of(*regen), "00");
  EXPECT_NE(regen->body.find(R"("data":"")"), std::string::npos) << regen->body;
  // The id matched no schedule, so the result row itself must still be there.
  EXPECT_EQ(s->sql("SELECT count(*) FROM hasil_ujians WHERE id = " + sql_text(hid)), "1");
  s->sql("DELETE FROM hasil_ujians WHERE id = " + sql_text(hid));

  // The page value is not a number, yet the request succeeds; the unknown group gives an empty
  // list.
  auto list = s->as(ledger, "GET", "/api/v1/ledger-pesertas?groupId=" + util::NewUUID() + "&page=x");
  EXPECT_EQ(list->status, 200);
  EXPECT_NE(list->body.find(R"("data":[])"), std::string::npos) << list->body;
  // An unknown group still produces a workbook link, so only the start of the file name is
  // compared.
  auto book = s->as(ledger, "GET", "/api/v1/ledger-pesertas/excel?groupId=" + util::NewUUID() + "&code=kintamani");
  EXPECT_EQ(book->status, 200);
  EXPECT_NE(book->body.find("/wormhole/excel-output/ledger-student-"), std::string::npos) << book->body;
}

}  // namespace
