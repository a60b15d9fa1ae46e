#pragma once
// Who may act on one schedule: head masters and operators on every schedule, any other
// administrator only on the schedules he created. The operations on one schedule and its rows
// look it up through OwnedJadwal, so another author's schedule answers as one that does not exist.
#include <string>
#include <string_view>

#include "domain/jadwal.hpp"
#include "dto/response.hpp"
#include "util/context.hpp"

namespace cbt::service {

bool MayActOnJadwal(const dto::UserData& caller, const domain::Jadwal& j);

// The schedule `id` when it exists and the request's caller may act on it, else ErrDataNotFound.
// A failing lookup is logged under `lookupTag` and thrown on.
domain::Jadwal OwnedJadwal(const Context& ctx, domain::JadwalRepository& repo, const std::string& id,
                           std::string_view lookupTag);

// The author condition of a change the caller makes in one statement: "" (any schedule) for head
// masters and operators, else the caller's own id. A caller without an id may act on nothing
// (ErrDataNotFound).
std::string AuthorFilterOf(const dto::UserData& caller);

// The current instant as a record's time.
NullTime NowTime();

}  // namespace cbt::service
