#pragma once
// Key getter of Jadwal records for Collection: the schedule's event id, "" for a schedule without event.
#include <string>

#include "collection/keys.hpp"

namespace cbt::collection::jadwal {

// Works with any record that has the member EventId (a text or a nullable text).
struct GetEventIdFn {
  template <class Record>
    requires requires(const Record& r) { detail::text_of(r.EventId); }
  std::string operator()(const Record& r) const {
    return detail::text_of(r.EventId);
  }
};
inline constexpr GetEventIdFn GetEventId{};

}  // namespace cbt::collection::jadwal
