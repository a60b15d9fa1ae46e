#pragma once
#include <string>

#include "util/fields.hpp"

namespace cbt::dto {

// Server information: local wall-clock time "HH:MM:SS", the host name and the build's version.
struct MatrixData {
  std::string ServerTime;
  std::string ServerHost;
  std::string QorvVersion;
};
CBT_RECORD(MatrixData,
  CBT_FIELD(ServerTime, "server_time", ""),
  CBT_FIELD(ServerHost, "server_host", ""),
  CBT_FIELD(QorvVersion, "qorv_version", ""))

}  // namespace cbt::dto
