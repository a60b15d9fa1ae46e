#pragma once
// The trash log on disk: "<storage>/violation/trash-YYYY-MM-DD.txt", one file per local day.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "domain/trash.hpp"

namespace cbt::repository {

class TrashRepositoryImpl final : public domain::TrashRepository {
 public:
  using Clock = std::function<std::int64_t()>;  // microseconds since the epoch
  // `storagePath` is STORAGE_PATH; `clock` defaults to the wall clock.
  explicit TrashRepositoryImpl(std::string storagePath, Clock clock = {});

  void StoreJson(const Context& ctx, const std::string& id, const std::string& cor,
                 const std::string& recordJson) override;

 private:
  std::string storage_;
  Clock clock_;
};

std::shared_ptr<domain::TrashRepository> NewTrashRepository(std::string storagePath);

}  // namespace cbt::repository
