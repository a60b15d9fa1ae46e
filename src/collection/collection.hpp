#pragma once
// A list of records of one type with grouping, keyed lookup, filtering and key extraction through
// caller-supplied functions, and Shuffle, which returns a list in random order. Neither keeps
// state between calls.
//
//   auto byQuestion = collection::Collection(rows).GroupKeyString(collection::jawaban_soal::GetSoalId);
#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace cbt::collection {

template <class T>
class Collection {
 public:
  Collection() = default;
  explicit Collection(std::vector<T> items) : items_(std::move(items)) {}

  std::size_t Size() const { return items_.size(); }
  const std::vector<T>& Items() const { return items_; }

  // Every record appended to the list of its key, input order kept within a list.
  template <class KeyFn>
  std::unordered_map<std::string, std::vector<T>> GroupKeyString(KeyFn&& key) const {
    std::unordered_map<std::string, std::vector<T>> out;
    for (const auto& item : items_) out[std::string(key(item))].push_back(item);
    return out;
  }

  // One record per key: of several with one key, the last in input order.
  template <class KeyFn>
  std::unordered_map<std::string, T> WithKeyString(KeyFn&& key) const {
    std::unordered_map<std::string, T> out;
    for (const auto& item : items_) out.insert_or_assign(std::string(key(item)), item);
    return out;
  }

  // The records for which the predicate holds, in input order.
  template <class Pred>
  Collection Filter(Pred&& pred) const {
    std::vector<T> out;
    for (const auto& item : items_)
      if (pred(item)) out.push_back(item);
    return Collection(std::move(out));
  }

  // The getter's value of every record, in input order, duplicates kept.
  template <class Getter>
  std::vector<std::string> GetString(Getter&& get) const {
    std::vector<std::string> out;
    out.reserve(items_.size());
    for (const auto& item : items_) out.emplace_back(get(item));
    return out;
  }

  // Each distinct getter value once, in the order of its first occurrence.
  template <class Getter>
  std::vector<std::string> GetUniqueString(Getter&& get) const {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& item : items_) {
      std::string v(get(item));
      if (seen.insert(v).second) out.push_back(std::move(v));
    }
    return out;
  }

 private:
  std::vector<T> items_;
};

template <class T>
Collection(std::vector<T>) -> Collection<T>;

// A new list with the same elements in uniformly random order; the input is not changed. Not for
// secrets: the generator is an ordinary one, seeded once per thread from the system's source.
template <class T>
std::vector<T> Shuffle(const std::vector<T>& items) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::vector<T> out = items;
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

}  // namespace cbt::collection
