#pragma once
// The in-memory byte caches (the exam cache and the general cache): byte strings under text keys.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "domain/errors.hpp"

namespace cbt::domain {

// A miss: Get of an absent (or swept) key, Delete of an absent key. Callers treat it as a miss.
class EntryNotFound : public Failure {
 public:
  EntryNotFound() : Failure("Entry not found") {}
};

class CacheRepository {
 public:
  virtual ~CacheRepository() = default;
  // Removes the entry; throws EntryNotFound when the key is absent.
  virtual void Delete(const std::string& key) = 0;
  // A copy of the value; throws EntryNotFound on a miss.
  virtual std::string Get(const std::string& key) = 0;
  // Stores (or replaces) the value; the entry's life starts again. The lifetime is ignored: every
  // entry lives for the instance's window. Never fails for lack of room.
  virtual void Set(const std::string& key, std::string value, std::chrono::seconds lifetime = {}) = 0;
  // Non-throwing Get for hot paths: nullopt on a miss.
  virtual std::optional<std::string> Find(const std::string& key) = 0;
  // Removes every entry whose key starts with `prefix`; returns how many.
  virtual std::size_t DeletePrefix(const std::string& prefix) = 0;
};

}  // namespace cbt::domain
