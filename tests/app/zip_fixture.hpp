#pragma once
// Archives made entry by entry in tests, for names, attributes and sizes that no writer of ours
// would produce (links, climbing names, Windows-made entries, bombs).
#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <vector>

namespace cbt::testing {

struct RawEntry {
  std::string name;
  std::string content;
  zip_uint8_t opsys = ZIP_OPSYS_UNIX;
  zip_uint32_t attr = 0100644u << 16;
  zip_int32_t method = ZIP_CM_DEFLATE;
};

inline void make_zip(const std::string& path, const std::vector<RawEntry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& e : entries) {
    zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    zip_int64_t i = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    ASSERT_GE(i, 0) << e.name;
    zip_set_file_compression(za, i, e.method, 0);
    zip_file_set_external_attributes(za, i, 0, e.opsys, e.attr);
  }
  ASSERT_EQ(zip_close(za), 0);
}

}  // namespace cbt::testing
