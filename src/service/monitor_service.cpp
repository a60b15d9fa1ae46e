/*
 * Reports exam progress for the students a query selects: the group filter is widened, the
 * repository finds the students, and each one's progress is looked up in the cache by id.
 */
#include "service/monitor_service.hpp"

#include "domain/cache.hpp"
#include "domain/group.hpp"
#include "domain/peserta.hpp"
#include "util/hai/hai.hpp"

namespace cbt::service {
namespace {

class monitorService final : public domain::MonitorService {
 public:
  explicit monitorService(const container::Repository& repo)
      : peserta_(repo.PesertaRepository), groups_(repo.GroupRepository), cache_(repo.CacheGeneralRepository) {}

  std::vector<dto::ProgressExam> StudentProgressExam(const Context& ctx, const dto::QueryPeserta& q) override {
    // Widening appends groups, so it works on a copy of the caller's query.
    dto::QueryPeserta filter = q;
    hai::Logged(ctx, "[ID:0OI9]", [&] { groupFiltering(ctx, filter); });
    auto students = hai::Logged(ctx, "[ID:7YGH]", [&] { return peserta_->Find(ctx, filter); });
    std::vector<dto::ProgressExam> out;
    if (!cache_) return out;
    for (const auto& p : students) {
      auto progress = cache_->Find(std::string(domain::kProgressPrefix) + p.Id);
      // A student without a cache entry is left out, so the result can be shorter than the student
      // list.
      if (progress) out.push_back({p.Id, std::move(*progress)});
    }
    return out;
  }

 private:
  // A given group also covers its direct sub-groups (one level).
  void groupFiltering(const Context& ctx, dto::QueryPeserta& filter) {
    // front() below needs at least one group.
    if (filter.GroupId.empty()) return;
    auto children = hai::Logged(ctx, "[ID:NBHK]", [&] { return groups_->FindByParentId(ctx, filter.GroupId.front()); });
    // Only the first group is expanded: {A, B}, where A has children C and D, becomes {A, B, C,
    // D}.
    for (auto& g : children) filter.GroupId.push_back(std::move(g.Id));
  }

  std::shared_ptr<domain::PesertaRepository> peserta_;
  std::shared_ptr<domain::GroupRepository> groups_;
  std::shared_ptr<domain::CacheRepository> cache_;
};

}  // namespace

std::shared_ptr<domain::MonitorService> NewMonitorService(const container::Repository& repo) {
  return std::make_shared<monitorService>(repo);
}

}  // namespace cbt::service
