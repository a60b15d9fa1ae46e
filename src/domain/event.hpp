#pragma once
// Exam events: named periods of examinations ("events"). Schedules belong to an event, and rooms
// seat participants per event.
#include <cstdint>
#include <string>
#include <vector>

#include "domain/db.hpp"
#include "domain/errors.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"
#include "util/types.hpp"

namespace cbt::domain {

struct Event {
  std::string Id;  // random UUID v4
  std::string Name;
  NullTime CreatedAt;
  NullTime UpdatedAt;
};
CBT_RECORD(Event,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Name, "name", ""),
  CBT_FIELD(CreatedAt, "created_at", ""),
  CBT_FIELD(UpdatedAt, "updated_at", ""))

// A lookup of one row gives a zero record (empty Id) when there is none; a list lookup with an
// empty list matches nothing. Failures are thrown as the database reports them.
class EventRepository {
 public:
  virtual ~EventRepository() = default;
  virtual void DeleteAllTx(const Context& ctx, Tx& tx) = 0;
  // Answers the rows deleted.
  virtual std::int64_t DeleteById(const Context& ctx, const std::string& id) = 0;
  // Every event, newest first.
  virtual std::vector<Event> Find(const Context& ctx) = 0;
  virtual Event FindById(const Context& ctx, const std::string& id) = 0;
  virtual std::vector<Event> FindByIds(const Context& ctx, const std::vector<std::string>& ids) = 0;
  virtual void Save(const Context& ctx, const Event& e) = 0;
  virtual void SaveAllTx(const Context& ctx, Tx& tx, const std::vector<Event>& list) = 0;
  // Writes the name and updated_at only; answers the rows changed (0: the event is gone).
  virtual std::int64_t UpdateName(const Context& ctx, const std::string& id, const std::string& name,
                                  const NullTime& updatedAt) = 0;
};

}  // namespace cbt::domain
