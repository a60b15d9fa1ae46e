#pragma once
// A participant's device as the real-time hub shows it: the state of his socket. The device
// lookup fills the four texts (both flags false); the websocket endpoint puts the socket's own
// address into "ip_address" and the hub sets both flags when it registers the socket.
#include <string>

#include "util/fields.hpp"

namespace cbt::dto {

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
