#pragma once
#include <cstddef>

namespace cbt::http {

// One front-end file compiled into the binary; path is relative to ui/ ("stu/index.html").
struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  std::size_t size;
};

// The table ends with an entry whose path is null.
const EmbeddedFile* embedded_files();

}  // namespace cbt::http
