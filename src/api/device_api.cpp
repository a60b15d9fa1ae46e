// Exam-client devices: the registration (open to exam clients; the browser extension proves itself
// with the exam-client secret), the administrators' verification and the start probe.
#include <string>
#include <string_view>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/device.hpp"
#include "domain/setting_service.hpp"
#include "util/crypto.hpp"

namespace cbt::api {
namespace {

// The second word of "Authorization" when the exam-client secret accepts it. Words are split at
// single spaces, so "Bearer  x" has an empty second word.
bool extension_secret_ok(const Context& ctx, const http::Request& req, domain::SettingService& settings) {
  const std::string* auth = req.header("Authorization");
  if (!auth) return false;
  const auto sp = auth->find(' ');
  if (sp == std::string::npos) return false;
  std::string_view second(*auth);
  second.remove_prefix(sp + 1);
  second = second.substr(0, second.find(' '));
  try {
    settings.ValidateSecret(ctx, std::string(second));
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

void NewDevice(Router& r, const Svc& s, const Mw& authenticateUser, const Authz& authz) {
  auto devices = s.DeviceService;
  auto settings = s.SettingService;
  if (!devices || !settings) return;

  r.post("/api/v1/qorv-browser/devices", {}, [devices, settings](http::Request& req, http::Response& res) {
    dto::DeviceReq body;
    if (!bind_body(req, body)) {
      res.bare(400);
      return;
    }
    Context ctx = request_context(req, Spec{}.timeout);
    if (body.DeviceName == util::kExtensionDeviceName && !extension_secret_ok(ctx, req, *settings)) {
      res.bare(401);
      return;
    }
    body.IpAddress = req.remote_addr;
    try {
      devices->Store(ctx, body.DeviceId, body.DeviceOs, body.DeviceName, body.IpAddress);
    } catch (...) {
      answer_error(res, std::current_exception(), {});
      return;
    }
    answer_ok(res, std::string());
  });

  r.post("/api/v1/devices/verified", {authenticateUser, authz("0024A")},
         json<dto::DeviceVerifyReq>({}, [devices](Context& ctx, dto::DeviceVerifyReq& req) {
           devices->Verified(ctx, req.DeviceId);
           return std::string();
         }));

  r.get("/api/v1/qorv-browser/start", {}, [](http::Request&, http::Response& res) { res.text(200, "123"); });
}

}  // namespace cbt::api
