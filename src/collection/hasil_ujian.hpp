#pragma once
// Key getter of HasilUjian records for Collection: the result's bank id.
#include <string>

#include "collection/keys.hpp"

namespace cbt::collection::hasil_ujian {

// Works with any record that has the member BanksoalId (a text or a nullable text).
struct GetBanksoalIdFn {
  template <class Record>
    requires requires(const Record& r) { detail::text_of(r.BanksoalId); }
  std::string operator()(const Record& r) const {
    return detail::text_of(r.BanksoalId);
  }
};
inline constexpr GetBanksoalIdFn GetBanksoalId{};

}  // namespace cbt::collection::hasil_ujian
