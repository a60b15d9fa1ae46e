#pragma once
#include <string>

namespace cbt::util {

inline constexpr const char* kVersion = CBT_VERSION;

// The start-up banner on standard output: the name in ASCII art, the version, the port that
// SERVER_PORT holds in the environment now, and a closing motto.
void GoVarnholt();
std::string BannerText();

// True when the storage folder holds "directory-generic-gen" and "qorv-templates". Only absence
// counts: a path that cannot be inspected, or a file in place of a folder, passes.
bool CheckLocalSetup(const std::string& storage_path);

}  // namespace cbt::util
