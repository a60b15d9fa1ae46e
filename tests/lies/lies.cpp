/*
 * A table of named installers, filled by the static Lie objects as they are constructed;
 * InstallFromEnvironment runs those the environment variable names, in the order written there.
 */
#include "lies/lies.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>

namespace cbt::lies {
namespace {

std::map<std::string, Install, std::less<>>& lies() {
  // Made on first use, since a Lie in another file may be constructed before this file's own
  // statics.
  static std::map<std::string, Install, std::less<>> all;
  return all;
}

}  // namespace

Lie::Lie(std::string name, Install install) { lies().emplace(std::move(name), std::move(install)); }

void InstallFromEnvironment() {
  const char* told = std::getenv(kVariable);
  if (!told || !*told) return;
  std::string_view rest = told;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view name = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (name.empty()) continue;
    auto it = lies().find(name);
    if (it == lies().end()) {
      std::fprintf(stderr, "unknown lie %.*s\n", static_cast<int>(name.size()), name.data());
      std::_Exit(3);
    }
    it->second();
  }
}

}  // namespace cbt::lies
