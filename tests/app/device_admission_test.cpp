// Exam-client devices: registration (the extension's secret), verification, the start probe, the
// participant's device through the general cache, and the device admission of the participant
// login over its table of cases.
#include <gtest/gtest.h>

#include <functional>

#include "app/lock_holder.hpp"
#include "app/peserta_fixture.hpp"

namespace {

using namespace cbt;
using namespace cbt::pesertatest;

// Exercises registration and verification of devices over HTTP and the login's admission directly
// on the service, then reads the stored row back. A device is registered under the client's own
// id, stamped as verified, and bound to a participant by `Admit`; two settings decide whether the
// stamp is required and which clients may enter. The helpers shortcut single steps of that path.
// Tests with a lock holder let another transaction's write land while a request is already waiting
// on the same row.
class Devices : public ::testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    s = std::make_unique<PesertaServer>();
  }
  std::optional<HttpResponse> registerDevice(const std::string& id, const std::string& name,
                                             const std::string& auth = "") {
    // An empty `auth` sends no Authorization header at all. Id and name are pasted into the JSON
    // unescaped, so a quote in them breaks the body.
    cbt::testing::HeaderList h{{"Content-Type", "application/json"}};
    if (!auth.empty()) h.push_back({"Authorization", auth});
    return s->call("POST", "/api/v1/qorv-browser/devices", h,
                   R"({"device_id":")" + id + R"(","device_os":"Windows 11","device_name":")" + name + R"("})");
  }
  // Looks up by the client's device id, not by the row's Id; an unregistered device comes back
  // with an empty Id.
  domain::Device device(const std::string& id) {
    return s->repo.DeviceRepository->FindByDeviceId(Context::background(), id);
  }
  void verifiedAt(const std::string& id, std::int64_t us) {
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(s->repo.DeviceRepository->MarkVerified(Context::background(), device(id).Id, Time{us}));
  }
  std::unique_ptr<PesertaServer> s;
};

TEST_F(Devices, RegistrationKeepsIdentityAndBindingAndClearsVerification) {
  // `no` gives the same text for the same word within a test, which later lookups by that word
  // rely on.
  const std::string id = s->no("dev-1");
  auto r = registerDevice(id, "EB");
  ASSERT_EQ(r->status, 200) << r->body;
  auto first = device(id);
  ASSERT_FALSE(first.Id.empty());
  EXPECT_FALSE(first.PesertaId.valid);
  EXPECT_FALSE(first.LastVerifiedAt.valid);
  EXPECT_EQ(first.IpAddress, "127.0.0.1");

  auto v = s->as_admin("POST", "/api/v1/devices/verified", R"({"device_id":")" + id + R"("})");
  ASSERT_EQ(v->status, 200) << v->body;
  EXPECT_TRUE(device(id).LastVerifiedAt.valid);
  // Binds without a login, so that registering again has a binding it must keep.
  s->repo.DeviceRepository->Bind(Context::background(), first.Id, "someone");

  ASSERT_EQ(registerDevice(id, "EB2")->status, 200);
  auto again = device(id);
  EXPECT_EQ(again.Id, first.Id);
  EXPECT_EQ(again.PesertaId.value, "someone");
  EXPECT_EQ(again.DeviceName, "EB2");
  EXPECT_FALSE(again.LastVerifiedAt.valid);
  // Registering again changed the existing row and added no second one.
  EXPECT_EQ(s->sql("SELECT count(*) FROM devices WHERE device_id = " + sql_text(id)), "1");

  auto unknown = s->as_admin("POST", "/api/v1/devices/verified", R"({"device_id":")" + s->no("nobody") + R"("})");
  EXPECT_EQ(unknown->status, 500);
  EXPECT_EQ(message_of(*unknown), "Data yang diminta tidak ditemukan");
  EXPECT_EQ(s->call("POST", "/api/v1/devices/verified", {{"Content-Type", "application/json"}}, "{}")->status, 401);
  // The lone quote turns the body into {"device_id":""", which cannot be parsed.
  EXPECT_EQ(registerDevice("\"", "x")->status, 400);  // not JSON
}

// A login binds the device after a verification or a new registration has read it: each writes
// only its own columns, so the binding stays (the focus-loss block finds the device's participant).
TEST_F(Devices, ABindingWrittenMeanwhileStays) {
  // `request` runs while the login's write is pending, and `check` looks at the columns that
  // request is meant to write.
  struct Case {
    const char* name;
    std::function<std::optional<HttpResponse>(const std::string& id)> request;
    std::function<void(const domain::Device&)> check;
  };
  const std::vector<Case> cases{
      {"verification",
       [&](const std::string& id) {
         return s->as_admin("POST", "/api/v1/devices/verified", R"({"device_id":")" + id + R"("})");
       },
       [](const domain::Device& d) { EXPECT_TRUE(d.LastVerifiedAt.valid); }},
      {"registration again", [&](const std::string& id) { return registerDevice(id, "EB2"); },
       [](const domain::Device& d) {
         EXPECT_EQ(d.DeviceName, "EB2");
         EXPECT_FALSE(d.LastVerifiedAt.valid);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter moves on here, so the first round pairs device "bind-meanwhile-0" with
    // participant "bind-meanwhile-1".
    const std::string id = s->no("bind-meanwhile-" + std::to_string(n++));
    ASSERT_EQ(registerDevice(id, "EB")->status, 200);
    // Gives the second registration a stamp to clear; 1000 microseconds back is one millisecond
    // ago.
    verifiedAt(id, timeutil::now_us() - 1000);
    const auto d = device(id);
    const auto p = s->peserta("bind-meanwhile-" + std::to_string(n));
    std::optional<HttpResponse> r;
    {
      locktest::LockHolder login(s->db);
      // Plays the login's part: the uncommitted update locks the device row, and the request still
      // sees the device unbound. A request that wrote back the whole row it had read would wipe
      // this binding after the commit.
      login.run("UPDATE devices SET peserta_id = " + sql_text(p.Id) + " WHERE id = " + sql_text(d.Id));
      ASSERT_TRUE(login.release_once_waited({[&] { r = c.request(id); }})) << "the request never waited for the login";
    }
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const auto after = device(id);
    EXPECT_EQ(after.Id, d.Id);
    EXPECT_EQ(after.PesertaId.value, p.Id);
    c.check(after);
  }
}

// The exam data cleared after a registration or a login read the device: the registration
// registers it anew, the login is refused as on an unregistered device.
TEST_F(Devices, ADeviceDeletedMeanwhile) {
  const std::string id = s->no("gone");
  ASSERT_EQ(registerDevice(id, "EB")->status, 200);
  // Kept to tell a newly inserted row from the old one by its Id.
  const auto before = device(id);
  std::optional<HttpResponse> r;
  {
    locktest::LockHolder clear(s->db);
    // The registration finds the row, waits on the delete, and then has nothing to update, so it
    // must insert a new row under a new Id.
    clear.run("DELETE FROM devices WHERE id = " + sql_text(before.Id));
    ASSERT_TRUE(clear.release_once_waited({[&] { r = registerDevice(id, "EB2"); }}));
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  const auto again = device(id);
  EXPECT_NE(again.Id, before.Id);
  EXPECT_EQ(again.DeviceName, "EB2");

  const auto p = s->peserta("gone");
  // Stays empty when the login is admitted; the comparison below then fails showing "admitted"
  // instead of a refusal text.
  std::optional<std::string> refusal;
  {
    locktest::LockHolder clear(s->db);
    clear.run("DELETE FROM devices WHERE id = " + sql_text(again.Id));
    ASSERT_TRUE(clear.release_once_waited({[&] {
      // The refusal is carried out of the lambda as text, so it can be compared once the lock is
      // released.
      try {
        s->svc.DeviceService->Admit(Context::background(), p.Id, id, "Mozilla/5.0 test");
      } catch (const std::exception& e) {
        refusal = e.what();
      }
    }}));
  }
  EXPECT_EQ(refusal.value_or("admitted"), "Device not registered, call your administrator");
}

// A stamp that cannot be written (the row stays locked past the deadline) is answered as the
// failure, never as a verification done.
TEST_F(Devices, VerificationAnswersAFailedWrite) {
  const std::string id = s->no("verify-fail");
  ASSERT_EQ(registerDevice(id, "EB")->status, 200);
  {
    // Here the lock is released only after the call has thrown, so the write cannot get through
    // within its 300 ms. The commit then comes before the row is read again.
    locktest::LockHolder other(s->db);
    other.run("SELECT id FROM devices WHERE device_id = " + sql_text(id) + " FOR UPDATE");
    EXPECT_THROW(s->svc.DeviceService->Verified(Context::background().with_timeout(std::chrono::milliseconds(300)), id),
                 domain::DeadlineExceeded);
    other.commit();
  }
  EXPECT_FALSE(device(id).LastVerifiedAt.valid);
}

TEST_F(Devices, ExtensionNeedsTheSecret) {
  // Registering under this device name is what brings in the check of the secret.
  const std::string ext(util::kExtensionDeviceName);
  // While the secret is not set no extension registers.
  EXPECT_EQ(registerDevice(s->no("ext-0"), ext, "Bearer anything")->status, 401);
  s->settings->put("SECRET_QORV_BROWSER", "s3cret");
  // Covers no header, a scheme without a secret, a wrong secret, and the right one after two
  // spaces. The scheme word itself is not compared: "Whatever s3cret" is accepted below.
  for (const char* auth : {"", "Bearer", "Bearer wrong", "Bearer  s3cret"})
    EXPECT_EQ(registerDevice(s->no("ext-1"), ext, auth)->status, 401) << auth;
  // The refused attempts left no row behind.
  EXPECT_TRUE(device(s->no("ext-1")).Id.empty());
  EXPECT_EQ(registerDevice(s->no("ext-1"), ext, "Whatever s3cret")->status, 200);
  EXPECT_EQ(device(s->no("ext-1")).DeviceName, ext);
  EXPECT_EQ(registerDevice(s->no("ext-2"), "EB")->status, 200);  // any other client needs no header
}

TEST_F(Devices, StartProbe) {
  // Sent without any sign-in, and answered with a bare text instead of the JSON envelope.
  auto r = s->call("GET", "/api/v1/qorv-browser/start");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "123");
}

TEST_F(Devices, ShowReadsThroughTheCache) {
  auto p = s->peserta("show");
  // The participant has no device yet, and this first read puts the empty record into the cache.
  auto empty = s->svc.DeviceService->Show(Context::background(), p.Id);
  EXPECT_EQ(empty.DeviceName, "");
  ASSERT_EQ(registerDevice(s->no("show-dev"), "EB")->status, 200);
  // Binding through the repository leaves the cached record alone, so the next read still shows no
  // device.
  s->repo.DeviceRepository->Bind(Context::background(), device(s->no("show-dev")).Id, p.Id);
  // the empty record stays cached until the participant's next login drops it
  EXPECT_EQ(s->svc.DeviceService->Show(Context::background(), p.Id).DeviceName, "");
  // Drops the participant's entry by its key, prefix plus participant id, so the next read goes to
  // the database.
  s->repo.CacheGeneralRepository->Delete(domain::kDevicePesertaPrefix + p.Id);
  auto shown = s->svc.DeviceService->Show(Context::background(), p.Id);
  EXPECT_EQ(shown.DeviceName, "EB");
  EXPECT_EQ(shown.PesertaId, p.Id);
  EXPECT_FALSE(shown.IsActive);
}

// Each case in the login's order: registered, verified today (VERIFIED_DEVICE "Y"), bound, client.
TEST_F(Devices, AdmissionTable) {
  const std::string ua(util::kExamBrowserUserAgent);
  const auto now = timeutil::now_us();
  // Derived from the same `now` as the rows below, so they agree on the day. 60'000'000
  // microseconds before it is 23:59 of the day before, while midnight itself already counts as
  // today.
  const auto midnight = service::LocalMidnightUs(now);
  struct Case {
    const char* name;
    bool registered;
    std::optional<std::int64_t> verified;  // when
    std::string verifiedSetting;
    std::string rules;
    std::string userAgent;
    const domain::DomainError* refusal;  // nullptr: admitted
    bool bound;                          // the device is bound afterwards
  };
  // Only a capital "Y" demands a verification of today. Rules that are not JSON, or an empty list,
  // admit any client, and rule keys are read in either case ("Code" or "code"). The last two rows
  // are refused and yet bound, because the client is judged after the binding; a device not
  // registered or not verified is turned away before it.
  const std::vector<Case> cases = {
      {"unregistered", false, {}, "Y", "", ua, &domain::ErrDeviceNotRegistered, false},
      {"unverified", true, {}, "Y", "", ua, &domain::ErrDeviceNotVerified, false},
      {"verified yesterday 23:59", true, midnight - 60'000'000, "Y", "", ua, &domain::ErrDeviceNotVerified, false},
      {"verified at midnight", true, midnight, "Y", "", ua, nullptr, true},
      {"verified today", true, now, "Y", "", ua, nullptr, true},
      {"unverified, check off (y)", true, {}, "y", "", ua, nullptr, true},
      {"rules not JSON", true, {}, "N", "not json", "curl", nullptr, true},
      {"empty rule list", true, {}, "", "[]", "curl", nullptr, true},
      {"01 empty value", true, {}, "", R"([{"code":"01","value":""}])", "curl", nullptr, true},
      {"01 substring", true, {}, "", R"([{"Code":"01","Value":"Firefox"}])", "Mozilla Firefox", nullptr, true},
      {"00 exam browser", true, {}, "", R"([{"code":"00"},{"code":"02"}])", ua, nullptr, true},
      {"00/02 other client", true, {}, "", R"([{"code":"00"},{"code":"02"}])", "Chrome", &domain::ErrLoginNotAllowAgent,
       true},
      {"unknown code", true, {}, "", R"([{"code":"99"}])", ua, &domain::ErrLoginNotAllowAgent, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings outlast a row of the table, so both are written anew for each case.
    s->settings->put("VERIFIED_DEVICE", c.verifiedSetting);
    s->settings->put("BROWSER_ALLOW_TYPE", c.rules);
    const std::string id = s->no("adm-" + std::to_string(n++));
    auto p = s->peserta("adm-p-" + std::to_string(n));
    if (c.registered) {
      ASSERT_EQ(registerDevice(id, "EB")->status, 200);
      if (c.verified) verifiedAt(id, *c.verified);
    }
    // Both outcomes are checked: an admitted case must expect no refusal, and a refused one must
    // match the expected error.
    try {
      auto d = s->svc.DeviceService->Admit(Context::background(), p.Id, id, c.userAgent);
      EXPECT_EQ(c.refusal, nullptr) << "admitted";
      EXPECT_EQ(d.PesertaId.value, p.Id);
    } catch (const domain::DomainError& e) {
      // Ends the test on an unexpected refusal, before the null pointer would be dereferenced.
      ASSERT_NE(c.refusal, nullptr) << e.what();
      EXPECT_TRUE(e.is(*c.refusal)) << e.what();
    }
    if (c.registered) {
      // A binding to somebody else counts as not bound, so the participant's id is compared too.
      // Unregistered cases have no row to look at.
      EXPECT_EQ(device(id).PesertaId.valid && device(id).PesertaId.value == p.Id, c.bound);
    }
  }
  // A device bound to another participant moves to the one signing in.
  const std::string shared = s->no("adm-shared");
  ASSERT_EQ(registerDevice(shared, "EB")->status, 200);
  // Cleared because the last case left a rule with the unknown code "99", which would refuse both
  // logins below.
  s->settings->put("VERIFIED_DEVICE", "");
  s->settings->put("BROWSER_ALLOW_TYPE", "");
  auto a = s->peserta("adm-a"), b = s->peserta("adm-b");
  s->svc.DeviceService->Admit(Context::background(), a.Id, shared, ua);
  s->svc.DeviceService->Admit(Context::background(), b.Id, shared, ua);
  EXPECT_EQ(device(shared).PesertaId.value, b.Id);
  // The row holds one participant, so the move to `b` leaves `a` without a device.
  EXPECT_EQ(s->repo.DeviceRepository->FindByPesertaId(Context::background(), a.Id).Id, "");
}

}  // namespace
