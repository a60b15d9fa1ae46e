#include "repository/trash_repository.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "domain/errors.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace cbt::repository {
namespace {

[[noreturn]] void fail(const std::string& op, const std::string& path, int err) {
  throw domain::Failure(op + " " + path + ": " + std::strerror(err));
}

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

TrashRepositoryImpl::TrashRepositoryImpl(std::string storagePath, Clock clock)
    : storage_(std::move(storagePath)), clock_(clock ? std::move(clock) : Clock(&timeutil::now_us)) {}

void TrashRepositoryImpl::StoreJson(const Context&, const std::string& id, const std::string& cor,
                                    const std::string& recordJson) {
  // One instant names the file and stamps the head, so an entry never lands in another day's file.
  const std::int64_t now = clock_();
  const std::string dir = storage_ + "/violation";
  const std::string path = dir + "/trash-" + timeutil::local_date(now) + ".txt";

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // 0777 less the umask
  if (ec) throw domain::Failure("mkdir " + dir + ": " + ec.message());

  Fd f;
  f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (f.fd < 0) fail("open", path, errno);

  json::Writer head;
  head.begin_object();
  head.key("Time").value(timeutil::rfc3339_local_seconds(now));
  head.key("Id").value(id);
  head.key("Cor").value(cor);
  head.end_object();

  std::string line = head.take();
  line.reserve(line.size() + recordJson.size() + 1);
  line += recordJson;
  line.push_back('\n');

  // An O_APPEND write goes whole to the end of the file. The lock covers the rare short write
  // (full disk, a signal, a file system that splits large appends): the rest of the entry then
  // follows its beginning before any other writer's entry can start.
  while (::flock(f.fd, LOCK_EX) != 0) {
    if (errno != EINTR) fail("lock", path, errno);
  }
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(f.fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::flock(f.fd, LOCK_UN);
      fail("write", path, err);
    }
    done += static_cast<std::size_t>(n);
  }
  ::flock(f.fd, LOCK_UN);
}

std::shared_ptr<domain::TrashRepository> NewTrashRepository(std::string storagePath) {
  return std::make_shared<TrashRepositoryImpl>(std::move(storagePath));
}

}  // namespace cbt::repository
