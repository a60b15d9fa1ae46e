#pragma once
// Request and answer records of the exam-client devices.
#include <string>

#include "util/fields.hpp"

namespace cbt::dto {

// Body of the registration; IpAddress is never bound (the handler sets the client's address).
struct DeviceReq {
  std::string DeviceId;
  std::string DeviceOs;
  std::string DeviceName;
  std::string IpAddress;
};
CBT_RECORD(DeviceReq,
  CBT_FIELD(DeviceId, "device_id", ""),
  CBT_FIELD(DeviceOs, "device_os", ""),
  CBT_FIELD(DeviceName, "device_name", ""))

// {"device_id": "..."}: the verification.
struct DeviceVerifyReq {
  std::string DeviceId;
};
CBT_RECORD(DeviceVerifyReq, CBT_FIELD(DeviceId, "device_id", ""))

// A participant's device as the live hub shows it.
struct DeviceData {
  bool IsActive = false;
  bool IsFocus = false;
  std::string DeviceOs;
  std::string DeviceName;
  std::string IpAddress;
  std::string PesertaId;
};
CBT_RECORD(DeviceData,
  CBT_FIELD(IsActive, "is_active", ""),
  CBT_FIELD(IsFocus, "is_focus", ""),
  CBT_FIELD(DeviceOs, "device_os", ""),
  CBT_FIELD(DeviceName, "device_name", ""),
  CBT_FIELD(IpAddress, "ip_address", ""),
  CBT_FIELD(PesertaId, "peserta_id", ""))

}  // namespace cbt::dto
