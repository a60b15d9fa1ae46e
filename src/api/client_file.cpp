/*
 * Swaps the last element of the streamed path for the client's name, unless that name could leave
 * the folder.
 */
#include "api/client_file.hpp"

#include <cerrno>
#include <cstdio>

#include "domain/errors.hpp"
#include "util/storage_path.hpp"

namespace cbt::api {

std::string ClientNamedPath(const http::UploadedFile& file) {
  const std::string& name = file.filename;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return file.path;
  const auto slash = file.path.rfind('/');
  // The slash stays in the prefix: "up/7/tmp" with "a.docx" gives "up/7/a.docx".
  const std::string named = file.path.substr(0, slash == std::string::npos ? 0 : slash + 1) + name;
  if (named != file.path && std::rename(file.path.c_str(), named.c_str()) != 0)
    throw domain::Failure(util::ErrnoText(named, errno));
  return named;
}

}  // namespace cbt::api
