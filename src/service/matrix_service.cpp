#include "service/matrix_service.hpp"

#include <unistd.h>

#include <climits>

#include "service/setting_service.hpp"
#include "util/time.hpp"

namespace cbt::service {
namespace {

class matrixService : public domain::MatrixService {
 public:
  matrixService(std::function<std::int64_t()> now_us, std::function<std::string()> host_name)
      : now_us_(std::move(now_us)), host_name_(std::move(host_name)) {}

  dto::MatrixData Index(const Context&) override {
    dto::MatrixData d;
    // "YYYY-MM-DD HH:MM:SS" -> "HH:MM:SS"
    std::string local = timeutil::local_datetime(now_us_());
    d.ServerTime = local.size() >= 19 ? local.substr(11, 8) : std::string();
    d.ServerHost = host_name_();
    d.QorvVersion = std::string(QorvVersion());
    return d;
  }

 private:
  std::function<std::int64_t()> now_us_;
  std::function<std::string()> host_name_;
};

}  // namespace

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf) != 0) return {};
  buf[HOST_NAME_MAX] = '\0';
  return std::string(buf);
}

std::shared_ptr<domain::MatrixService> NewMatrixService(const container::Repository&) {
  return NewMatrixService([] { return timeutil::now_us(); }, [] { return HostName(); });
}

std::shared_ptr<domain::MatrixService> NewMatrixService(std::function<std::int64_t()> now_us,
                                                        std::function<std::string()> host_name) {
  return std::make_shared<matrixService>(std::move(now_us), std::move(host_name));
}

}  // namespace cbt::service
