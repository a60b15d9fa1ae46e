#include "service/device_service.hpp"

#include <string_view>
#include <vector>

#include "component/db.hpp"
#include "domain/cache.hpp"
#include "domain/errors.hpp"
#include "domain/setting.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/time.hpp"

namespace cbt::service {

std::int64_t LocalMidnightUs(std::int64_t nowUs) {
  return timeutil::parse_local_datetime(timeutil::local_date(nowUs) + " 00:00:00").value_or(nowUs);
}

namespace {

using domain::Device;

NullTime now() { return NullTime(Time{timeutil::now_us()}); }

dto::DeviceData data_of(const Device& d) {
  dto::DeviceData out;
  out.DeviceOs = d.DeviceOs;
  out.DeviceName = d.DeviceName;
  out.IpAddress = d.IpAddress;
  out.PesertaId = d.PesertaId.valid ? d.PesertaId.value : std::string();
  return out;
}

class deviceService final : public domain::DeviceService {
 public:
  deviceService(const container::Repository& repo, const container::Helper& helper)
      : devices_(repo.DeviceRepository), cache_(repo.CacheGeneralRepository), settings_(helper.SettingSingletonHelper) {}

  dto::DeviceData Show(const Context& ctx, const std::string& pesertaId) override {
    const std::string key = std::string(domain::kDevicePesertaPrefix) + pesertaId;
    Device d;
    if (auto hit = cache_->Find(key)) {
      json::from_record_json(*hit, d);  // a damaged entry leaves what it filled
      return data_of(d);
    }
    d = hai::Logged(ctx, "[ID:201321-2-481023]", [&] { return devices_->FindByPesertaId(ctx, pesertaId); });
    cache_->Set(key, json::to_record_json(d));
    return data_of(d);
  }

  void Store(const Context& ctx, const std::string& deviceId, const std::string& deviceOs,
             const std::string& deviceName, const std::string& ipAddress) override {
    const Device found =
        hai::Logged(ctx, "[ID:201319-1-431023]", [&] { return devices_->FindByDeviceId(ctx, deviceId); });
    Device d;
    d.Id = util::NewUUID();
    d.DeviceId = deviceId;
    d.DeviceOs = deviceOs;
    d.DeviceName = deviceName;
    d.IpAddress = ipAddress;
    d.CreatedAt = now();
    hai::Logged(ctx, "[ID:201319-1-451023]", [&] {
      if (!found.Id.empty()) return refresh(ctx, found, d);
      try {
        devices_->Save(ctx, d);
      } catch (const component::DbError& e) {
        // Two first registrations of one device at once: the other one's row stands, so this
        // one refreshes it like any later registration.
        if (!e.unique_violation()) throw;
        const Device other = devices_->FindByDeviceId(ctx, deviceId);
        if (other.Id.empty()) throw;
        refresh(ctx, other, d);
      }
    });
  }

  void Verified(const Context& ctx, const std::string& deviceId) override {
    Device d = hai::Logged(ctx, "[ID:200015-1-535124]", [&] { return devices_->FindByDeviceId(ctx, deviceId); });
    if (d.Id.empty()) throw domain::ErrDataNotFound;
    // Only the stamp is written: a binding or registration that lands after the lookup stays.
    const bool stamped = hai::Logged(ctx, "[ID:200015-1-555124]",
                                     [&] { return devices_->MarkVerified(ctx, d.Id, Time{timeutil::now_us()}); });
    if (!stamped) throw domain::ErrDataNotFound;
  }

  Device Admit(const Context& ctx, const std::string& pesertaId, const std::string& deviceId,
               const std::string& userAgent) override {
    Device d = hai::Logged(ctx, "[ID:201211-1-415123]", [&] { return devices_->FindByDeviceId(ctx, deviceId); });
    if (d.Id.empty()) throw domain::ErrDeviceNotRegistered;
    if (settings_->Get(ctx, "VERIFIED_DEVICE") == "Y") {
      const auto midnight = LocalMidnightUs(timeutil::now_us());
      if (!d.LastVerifiedAt.valid || d.LastVerifiedAt.value.us < midnight) throw domain::ErrDeviceNotVerified;
    }
    // A device whose row went since the lookup (the exam data was cleared) is no longer registered.
    if (!hai::Logged(ctx, "[ID:201221-1-446123]", [&] { return devices_->Bind(ctx, d.Id, pesertaId); }))
      throw domain::ErrDeviceNotRegistered;
    d.PesertaId = NullString(pesertaId);
    std::vector<domain::Setting> rules;
    if (!json::bind(settings_->Get(ctx, "BROWSER_ALLOW_TYPE"), rules)) rules.clear();
    if (!util::GetDeviceValidation(rules, userAgent, d.DeviceName)) throw domain::ErrLoginNotAllowAgent;
    return d;
  }

 private:
  // A registration of a known device: its id and binding stay; the report, the address and the
  // registration time are new; the verification and the focus counter start again. Only those
  // columns are written, so a binding that a login writes meanwhile stays. A row gone since the
  // lookup (the exam data was cleared) is registered anew.
  void refresh(const Context& ctx, const Device& found, Device d) {
    const std::string fresh = d.Id;
    d.Id = found.Id;
    if (devices_->Refresh(ctx, d)) return;
    d.Id = fresh;
    devices_->Save(ctx, d);
  }

  std::shared_ptr<domain::DeviceRepository> devices_;
  std::shared_ptr<domain::CacheRepository> cache_;
  std::shared_ptr<domain::SettingSingletonHelper> settings_;
};

}  // namespace

std::shared_ptr<domain::DeviceService> NewDeviceService(const container::Repository& repo,
                                                        const container::Helper& helper) {
  return std::make_shared<deviceService>(repo, helper);
}

}  // namespace cbt::service
