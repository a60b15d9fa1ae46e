#pragma once
// The operations on single competence items: add one at the end of its competence, change it,
// delete it, and exchange the places of two items.
#include <string>

#include "dto/competence_item_dto.hpp"
#include "util/context.hpp"

namespace cbt::domain {

// Failures are thrown; a missing competence or item is ErrDataNotFound.
class CompetenceItemService {
 public:
  virtual ~CompetenceItemService() = default;
  virtual void Delete(const Context& ctx, const std::string& id) = 0;
  // The new item comes after the highest index of its competence's items (0 for the first).
  virtual void Store(const Context& ctx, const dto::CompetenceItemReq& req) = 0;
  // Exchanges the indexes of the two items; both must exist and differ.
  virtual void SwitchIndex(const Context& ctx, const std::string& src, const std::string& dst) = 0;
  // Changes the item's content; its competence and its index stay.
  virtual void Update(const Context& ctx, const dto::CompetenceItemReq& req) = 0;
};

}  // namespace cbt::domain
