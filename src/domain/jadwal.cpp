/*
 * Turns a schedule's JSON text columns into typed values through one shared decoder; three readers
 * replace a failed decode with an empty value, while JadwalMulaiSesi passes the nullopt on.
 */
#include "domain/jadwal.hpp"

#include "util/fields.hpp"
#include "util/json.hpp"

namespace cbt::domain {
namespace {

// Parse failure, JSON null and a type mismatch all give nullopt, so a half-filled out never
// escapes.
template <class T>
std::optional<T> decode(std::string_view text) {
  T out{};
  auto v = json::parse(text);
  if (!v || v->is_null() || !json::read(*v, out)) return std::nullopt;
  return out;
}

}  // namespace

std::vector<std::string> JadwalBanksoalIds(const Jadwal& j) {
  return decode<std::vector<std::string>>(j.BanksoalId).value_or(std::vector<std::string>{});
}

std::vector<std::string> JadwalGroupIds(const Jadwal& j) {
  if (!j.GroupIds.valid) return {};
  return decode<std::vector<std::string>>(j.GroupIds.value).value_or(std::vector<std::string>{});
}

dto::JadwalSetting JadwalSettingOf(const Jadwal& j) {
  return decode<dto::JadwalSetting>(j.Setting).value_or(dto::JadwalSetting{});
}

std::optional<std::vector<std::string>> JadwalMulaiSesi(const Jadwal& j) {
  return decode<std::vector<std::string>>(j.MulaiSesi);
}

}  // namespace cbt::domain
