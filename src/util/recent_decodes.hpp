#pragma once
// The last few values a thread decoded from texts, for texts that every request reads again but
// that rarely change (a cached session, a role's permission map): a text seen before gives its
// value without decoding; a changed text decodes afresh and pushes out the oldest.
//
//   thread_local util::RecentDecodes<Account, 8> memo;
//   const Account& a = memo.get(text, [&] { return decode(text); });
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cbt::util {

template <class T, std::size_t Kept>
class RecentDecodes {
  static_assert(Kept > 0);

 public:
  // The value of text; decode() makes it when text is not among the kept ones. The reference
  // holds until the next call.
  template <class Decode>
  const T& get(std::string_view text, Decode&& decode) {
    for (const auto& e : entries_)
      if (e.text == text) return e.value;
    Entry e{std::string(text), decode()};
    if (entries_.size() < Kept) {
      entries_.push_back(std::move(e));
      return entries_.back().value;
    }
    Entry& slot = entries_[next_];
    next_ = (next_ + 1) % Kept;
    slot = std::move(e);
    return slot.value;
  }

 private:
  struct Entry {
    std::string text;
    T value;
  };
  std::vector<Entry> entries_;
  std::size_t next_ = 0;
};

}  // namespace cbt::util
