#pragma once
// Exam-client devices ("devices"): registered by the exam client under an identifier of its own,
// verified by an administrator on the exam day, bound to the participant who signs in on it.
//
// Device admission, applied by the participant login in this order: a registered device; verified
// since the server's local midnight when VERIFIED_DEVICE is "Y"; bound to the participant (the
// binding is written before the next check and stays when it refuses); a client type allowed by
// BROWSER_ALLOW_TYPE.
#include <cstdint>
#include <string>

#include "dto/device_dto.hpp"
#include "domain/errors.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"
#include "util/types.hpp"

namespace cbt::domain {

// General-cache keys of a device record (whole-record JSON).
inline constexpr const char* kDevicePesertaPrefix = "device_peserta_";  // + participant id
inline constexpr const char* kDeviceIdPrefix = "device_id_";            // + device_id

struct Device {
  std::string Id;  // random UUID v4, kept across registrations
  NullString PesertaId;
  std::string DeviceId;
  std::string DeviceOs;
  std::string DeviceName;  // "ChromeExtVarnholtCBT" marks the browser extension
  std::string IpAddress;
  std::int64_t OutCount = 0;
  NullTime LastVerifiedAt;
  NullTime CreatedAt;  // the last registration
};
CBT_RECORD(Device,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(PesertaId, "peserta_id", ""),
  CBT_FIELD(DeviceId, "device_id", ""),
  CBT_FIELD(DeviceOs, "device_os", ""),
  CBT_FIELD(DeviceName, "device_name", ""),
  CBT_FIELD(IpAddress, "ip_address", ""),
  CBT_FIELD(OutCount, "out_count", ""),
  CBT_FIELD(LastVerifiedAt, "last_verified_at", ""),
  CBT_FIELD(CreatedAt, "created_at", ""))

// Lookups give a zero record (empty Id) when there is none. Failures are thrown as the database
// reports them; nothing is logged here.
class DeviceRepository {
 public:
  virtual ~DeviceRepository() = default;
  virtual void DeleteAll(const Context& ctx) = 0;
  virtual Device FindByDeviceId(const Context& ctx, const std::string& deviceId) = 0;
  // The participant's device with the latest registration.
  virtual Device FindByPesertaId(const Context& ctx, const std::string& pesertaId) = 0;
  virtual void Save(const Context& ctx, const Device& d) = 0;
  // A registration of a known device, by the record's id: device_os, device_name, ip_address and
  // created_at from the record, out_count 0 and last_verified_at NULL; the binding is not written.
  // False when no row has that id.
  virtual bool Refresh(const Context& ctx, const Device& d) = 0;
  // Only last_verified_at, by the record's id (an administrator's verification); false when no
  // row has that id.
  virtual bool MarkVerified(const Context& ctx, const std::string& id, const Time& verifiedAt) = 0;
  // Only peserta_id, by the record's id (the login's binding); false when no row has that id.
  virtual bool Bind(const Context& ctx, const std::string& id, const std::string& pesertaId) = 0;
  // peserta_id NULL on every device of the participant (logout, automatic block).
  virtual void VoidByPesertaId(const Context& ctx, const std::string& pesertaId) = 0;
};

class DeviceService {
 public:
  virtual ~DeviceService() = default;
  // The participant's device, through the general cache (kDevicePesertaPrefix + id).
  virtual dto::DeviceData Show(const Context& ctx, const std::string& pesertaId) = 0;
  // Registers the device, or refreshes a known one (keeping its id and binding, clearing the
  // verification).
  virtual void Store(const Context& ctx, const std::string& deviceId, const std::string& deviceOs,
                     const std::string& deviceName, const std::string& ipAddress) = 0;
  // Stamps the verification, and nothing else of the device; ErrDataNotFound for an unknown
  // device. A failed write is logged and thrown.
  virtual void Verified(const Context& ctx, const std::string& deviceId) = 0;
  // The admission of the participant login, in its order; binds the device to the participant and
  // answers it as bound. Refusals: ErrDeviceNotRegistered, ErrDeviceNotVerified,
  // ErrLoginNotAllowAgent; lookup and binding failures are logged and thrown.
  virtual Device Admit(const Context& ctx, const std::string& pesertaId, const std::string& deviceId,
                       const std::string& userAgent) = 0;
};

}  // namespace cbt::domain
