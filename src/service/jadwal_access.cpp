/*
 * Decides by role and authorship who may act on a schedule, either on a loaded record or as a
 * filter value. Both forms repeat the same role test and must change together.
 */
#include "service/jadwal_access.hpp"

#include "domain/errors.hpp"
#include "domain/user.hpp"
#include "util/hai/hai.hpp"
#include "util/time.hpp"

namespace cbt::service {

bool MayActOnJadwal(const dto::UserData& caller, const domain::Jadwal& j) {
  if (caller.Role == domain::kRoleHeadMaster || caller.Role == domain::kRoleOperator) return true;
  // Without the empty check, a caller with no id would match a schedule with no author.
  return !caller.Id.empty() && caller.Id == j.CreatedBy;
}

domain::Jadwal OwnedJadwal(const Context& ctx, domain::JadwalRepository& repo, const std::string& id,
                           std::string_view lookupTag) {
  domain::Jadwal j;
  hai::Logged(ctx, lookupTag, [&] { repo.FindById(ctx, id, j); });
  // An id still empty after the lookup means no schedule was found.
  if (j.Id.empty() || !MayActOnJadwal(util::GetUserValueInterface(ctx), j)) throw domain::ErrDataNotFound;
  return j;
}

std::string AuthorFilterOf(const dto::UserData& caller) {
  if (caller.Role == domain::kRoleHeadMaster || caller.Role == domain::kRoleOperator) return {};
  // Returning the empty id would read as "any schedule".
  if (caller.Id.empty()) throw domain::ErrDataNotFound;
  return caller.Id;
}

NullTime NowTime() { return NullTime(Time{timeutil::now_us()}); }

}  // namespace cbt::service
