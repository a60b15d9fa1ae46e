/*
 * Builds the start-up banner, writes it straight to file descriptor 1 and checks that two entries
 * exist under the storage path.
 */
#include "util/banner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace cbt::util {

std::string BannerText() {
  const char* port = std::getenv("SERVER_PORT");
  std::string out =
      R"( __     __                _           _ _      ____ ____ _____ )" "\n"
      R"( \ \   / /_ _ _ __ _ __ | |__   ___ | | |_   / ___| __ )_   _|)" "\n"
      R"(  \ \ / / _` | '__| '_ \| '_ \ / _ \| | __| | |   |  _ \ | |  )" "\n"
      R"(   \ V / (_| | |  | | | | | | | (_) | | |_  | |___| |_) || |  )" "\n"
      R"(    \_/ \__,_|_|  |_| |_|_| |_|\___/|_|\__|  \____|____/ |_|  )" "\n";
  out += std::string("Version:  ") + kVersion + "\n";
  // getenv returns null for an unset variable, and a std::string cannot be built from null, so the
  // port is then left blank.
  out += std::string("App running on port:  ") + (port ? port : "") + "\n";
  out += "Jujur itu hebat, ujian tanpa curang.\n";
  return out;
}

void GoVarnholt() {
  std::string text = BannerText();
  std::size_t off = 0;
  while (off < text.size()) {
    // write may take only part of the text, so off advances by what was accepted. An interrupted
    // call is repeated; another error drops the rest quietly.
    ssize_t n = ::write(1, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<std::size_t>(n);
  }
}

bool CheckLocalSetup(const std::string& storage_path) {
  for (const char* name : {"directory-generic-gen", "qorv-templates"}) {
    std::string p = storage_path.empty() ? std::string(name) : storage_path + "/" + name;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 && errno == ENOENT) return false;
  }
  return true;
}

}  // namespace cbt::util
