#pragma once
// Request and answer records of the exam-client devices.
#include <string>

#include "dto/device_data.hpp"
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

}  // namespace cbt::dto
