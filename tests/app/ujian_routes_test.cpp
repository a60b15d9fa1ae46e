// The participant's exam routes as routes: the registration order, the sheet's "17" answer, body
// binding, and what each route hands its service. The services are stand-ins here; the guard
// stores a fixed participant.
#include <gtest/gtest.h>

#include <mutex>

#include "api/registrars.hpp"
#include "app/auth_fixture.hpp"
#include "domain/hasil_ujian.hpp"
#include "domain/jadwal_peserta_service.hpp"
#include "domain/jawaban_peserta.hpp"
#include "domain/siswa_ujian_peserta.hpp"
#include "http/server.hpp"
#include "support/http_client.hpp"

namespace cbt::entrytest {
namespace {

using authtest::code_of;
using authtest::message_of;

// The fakes write one line for each call they record, and the tests compare the text. The server
// answers outside the test's own thread, so add takes a lock.
struct Calls {
  std::mutex mu;
  std::vector<std::string> seen;
  void add(std::string s) {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(std::move(s));
  }
};

// Stands in for the answer sheet. It turns its arguments into one line of text, so a swapped or
// lost field shows up as a different string.
class FakeSheet : public domain::JawabanPesertaService {
 public:
  explicit FakeSheet(Calls& c) : c_(c) {}
  void Doubt(const Context&, const std::string& id, bool ragu) override { c_.add("ragu " + id + (ragu ? " 1" : " 0")); }
  // It throws in either case: by default the "exam not found" error that this route answers with
  // code 17, and with fail_other set a different error that must stay a plain failure.
  dto::DeltaRes Index(const Context&) override {
    if (fail_other) throw domain::ErrRaceConditionError;
    throw domain::ErrUjianNotFound;
  }
  void Store(const Context&, const std::string& id, const std::string& jawab, const std::string& progress) override {
    c_.add("submit " + id + " " + jawab + " " + progress);
  }
  UploadResult Upload(const Context&, const std::string& id, const domain::DataURLText& picture) override {
    c_.add("upload " + id + " " + std::string(picture.text));
    // The three values are distinct, so the upload case can tell which one ends up in url,
    // image.id and image.text.
    return {"https://x/wormhole/student-answers/a.png", "01HULID", "student-answers/a.png"};
  }
  bool fail_other = false;

 private:
  Calls& c_;
};

class FakeAttempt : public domain::SiswaUjianPesertaService {
 public:
  explicit FakeAttempt(Calls& c) : c_(c) {}
  void Finish(const Context&) override { c_.add("finish"); }
  // Throws the same error as the sheet's Index, to show that code 17 belongs to the sheet route
  // and not to the error.
  dto::InquiryData Index(const Context&) override { throw domain::ErrUjianNotFound; }
  void NextPart(const Context&) override { c_.add("next-part"); }
  void ReleaseTransition(const Context&) override { c_.add("release"); }
  void Start(const Context&) override { c_.add("start"); }
  // The brackets make spaces around the token visible in the recorded line.
  void Store(const Context&, const dto::EnrollReq& r) override { c_.add("enroll " + r.JadwalId + " [" + r.Token + "]"); }

 private:
  Calls& c_;
};

class FakeList : public domain::JadwalPesertaService {
 public:
  std::vector<dto::JadwalPesertaData> Index(const Context&) override { return {}; }
};

// Records the participant id it is given. The request carries none, so "p-1" can only have come
// from the guard.
class FakeResults : public domain::HasilUjianPesertaService {
 public:
  explicit FakeResults(Calls& c) : c_(c) {}
  std::vector<dto::HasilUjianShort> Index(const Context&, const std::string& pesertaId) override {
    c_.add("result " + pesertaId);
    return {};
  }

 private:
  Calls& c_;
};

class UjianRoutes : public ::testing::Test {
 protected:
  // The services and the guard must be in place before NewUjian registers the routes, and the
  // routes before the server starts.
  void SetUp() override {
    sheet = std::make_shared<FakeSheet>(calls);
    svc.JawabanPesertaService = sheet;
    svc.SiswaUjianPesertaService = std::make_shared<FakeAttempt>(calls);
    svc.JadwalPesertaService = std::make_shared<FakeList>();
    svc.HasilUjianPesertaService = std::make_shared<FakeResults>(calls);
    // Does the part of the login check that the routes depend on: it puts a participant into the
    // request context and calls next(), without which the handler would not run.
    http::Middleware guard = [](http::Request& req, http::Response&, const http::Next& next) {
      req.ctx.set_value(dto::kPesertaKey, dto::PesertaData{"p-1", "Siti", "U-1", "", 0});
      next();
    };
    api::NewUjian(server.router(), svc, guard);
    // Port 0 lets the system pick a free one; start returns the port that call() then uses.
    port = server.start("127.0.0.1", "0");
  }
  void TearDown() override { server.stop(); }
  std::optional<cbt::testing::HttpResponse> call(std::string_view method, std::string_view path,
                                                 std::string_view body = {}) {
    cbt::testing::HeaderList h;
    // A request without a body goes out without a Content-Type, as with the GET routes, start-like
    // POSTs and the empty-body case.
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    return cbt::testing::http_request(port, method, "/api/v1/ujian-peserta/" + std::string(path), h, body);
  }

  // Declared first and so destroyed last: the fakes keep a reference to it.
  Calls calls;
  std::shared_ptr<FakeSheet> sheet;
  container::Service svc;
  http::Server server{http::ServerOptions{}};
  unsigned short port = 0;
};

TEST_F(UjianRoutes, SheetWithoutRunningAttemptAnswers17) {
  auto r = call("GET", "delta");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(code_of(*r), "17");
  EXPECT_EQ(message_of(*r), "ujian tidak ditemukan, silakan kembali ke halaman sebelumnya");
  // The same error elsewhere is a plain failure.
  auto q = call("GET", "inquiry");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->status, 500);
  EXPECT_EQ(code_of(*q), "01");
  // Same route, different error: the answer falls back to 500 with code "01".
  sheet->fail_other = true;
  auto other = call("GET", "delta");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 500);
  EXPECT_EQ(code_of(*other), "01");
}

// Each case gives a request, the line its service must record and the data that must come back.
// The enroll case sends " ab " and expects the spaces to arrive, so the route does not trim the
// token.
TEST_F(UjianRoutes, EachRouteHandsItsServiceWhatItNeeds) {
  struct Case {
    std::string method, path, body, seen, data;
  };
  const std::vector<Case> cases{
      {"POST", "enroll", R"({"jadwal_id":"j-1","token":" ab "})", "enroll j-1 [ ab ]", R"("data":"")"},
      {"GET", "start", "", "start", R"("data":"")"},
      {"POST", "submit", R"({"id":"r-1","jawab":"[1]","progress":"3/40"})", "submit r-1 [1] 3/40", R"("data":"")"},
      {"POST", "ragu", R"({"id":"r-2","ragu":true})", "ragu r-2 1", R"("data":"")"},
      {"POST", "finish", "", "finish", R"("data":"")"},
      {"GET", "result", "", "result p-1", R"("data":[])"},
      {"POST", "next-part", "", "next-part", R"("data":"")"},
      {"POST", "release-transition", "", "release", R"("data":"")"},
      {"POST", "upload", R"({"id":"r-3","base64":"data:image/png;base64,AA=="})",
       "upload r-3 data:image/png;base64,AA==",
       R"("data":{"url":"https://x/wormhole/student-answers/a.png","image":{"id":"01HULID","text":"student-answers/a.png"}})"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that exactly one new line proves the route called its service once
    // and called no other recording one.
    calls.seen.clear();
    auto r = call(c.method, c.path, c.body);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 200) << c.path << ": " << r->body;
    EXPECT_NE(r->body.find(c.data), std::string::npos) << c.path << ": " << r->body;
    ASSERT_EQ(calls.seen.size(), 1u) << c.path;
    EXPECT_EQ(calls.seen[0], c.seen);
  }
  // Checked apart from the table because FakeList records nothing. An empty list must come out as
  // [] and not as null.
  auto list = call("GET", "jadwal");
  ASSERT_TRUE(list);
  EXPECT_NE(list->body.find(R"("data":[])"), std::string::npos);
}

// Four routes with three bodies each make 12 requests: an empty body, broken JSON, and JSON that
// parses but has a field of the wrong type.
TEST_F(UjianRoutes, UnbindableBodiesAreABare400) {
  const std::vector<std::pair<std::string, std::string>> mismatches{
      {"enroll", R"({"jadwal_id":5})"}, {"submit", R"({"id":5})"}, {"ragu", R"({"ragu":"yes"})"},
      {"upload", R"({"base64":1})"}};
  for (const auto& [path, mismatch] : mismatches) {
    for (const std::string& body : {std::string(), std::string("{not json"), mismatch}) {
      calls.seen.clear();
      auto r = call("POST", path, body);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 400) << path << " " << body;
      EXPECT_EQ(r->body, "Bad Request");
      // Binding fails before the service is called, so nothing may be recorded.
      EXPECT_TRUE(calls.seen.empty());
    }
  }
}

}  // namespace
}  // namespace cbt::entrytest
