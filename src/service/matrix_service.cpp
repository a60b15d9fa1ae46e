#include "service/matrix_service.hpp"

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>

#include "service/setting_service.hpp"
#include "util/time.hpp"

namespace cbt::service {
namespace {

// A text worked out at most once a second: kept (per thread, as thread_local) until the second
// changes. The matrix is polled often, and what it shows changes no faster.
struct SecondMemo {
  std::int64_t second = -1;
  std::string text;
  template <class Make>
  const std::string& get(std::int64_t now_second, Make&& make) {
    if (now_second != second) {
      text = make();
      second = now_second;
    }
    return text;
  }
};

class matrixService : public domain::MatrixService {
 public:
  matrixService(std::function<std::int64_t()> now_us, std::function<std::string()> host_name)
      : now_us_(std::move(now_us)), host_name_(std::move(host_name)) {}

  dto::MatrixData Index(const Context&) override {
    dto::MatrixData d;
    d.ServerTime = clock_text(now_us_() / 1000000);
    d.ServerHost = host_name_();
    d.QorvVersion = std::string(QorvVersion());
    return d;
  }

 private:
  // "HH:MM:SS" of a whole second: the local time's conversion costs more than the rest of the
  // answer.
  static std::string clock_text(std::int64_t second) {
    thread_local SecondMemo clock;
    return clock.get(second, [second] {
      // "YYYY-MM-DD HH:MM:SS" -> "HH:MM:SS"
      std::string local = timeutil::local_datetime(second * 1000000);
      return local.size() >= 19 ? local.substr(11, 8) : std::string();
    });
  }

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
  // The host name is asked of the kernel at most once a second per thread, not per request.
  auto host = [] {
    thread_local SecondMemo name;
    return name.get(timeutil::now_us() / 1000000, [] { return HostName(); });
  };
  return NewMatrixService([] { return timeutil::now_us(); }, host);
}

std::shared_ptr<domain::MatrixService> NewMatrixService(std::function<std::int64_t()> now_us,
                                                        std::function<std::string()> host_name) {
  return std::make_shared<matrixService>(std::move(now_us), std::move(host_name));
}

}  // namespace cbt::service
