#pragma once
// The trash log: an append-only copy of records that were changed or deleted after participants
// had answered them. The system writes it and never reads it.
#include <string>

#include "util/context.hpp"
#include "util/fields.hpp"

namespace cbt::domain {

// Action codes of the entries.
inline constexpr const char* kTrashUpdateQuestionBank = "UPDATE_QUESTION_BANK";
inline constexpr const char* kTrashDeleteQuestionBank = "DELETE_QUESTION_BANK";
inline constexpr const char* kTrashUpdateQuestion = "UPDATE_QUESTION";
inline constexpr const char* kTrashDeleteQuestion = "DELETE_QUESTION";
inline constexpr const char* kTrashDeletePeserta = "DELETE_PESERTA";

class TrashRepository {
 public:
  virtual ~TrashRepository() = default;

  // Appends one line: the head {"Time","Id","Cor"} followed by `recordJson` (may be empty).
  // Throws domain::Failure when the folder, the file or the write fails; callers log it at WARN
  // and carry on.
  virtual void StoreJson(const Context& ctx, const std::string& id, const std::string& cor,
                         const std::string& recordJson) = 0;

  // Appends one line for any record (or list of records), written as whole-record JSON. A record
  // that cannot be serialised leaves the record part empty.
  template <class T>
  void Store(const Context& ctx, const std::string& id, const std::string& cor, const T& record) {
    std::string body;
    try {
      body = json::to_record_json(record);
    } catch (...) {
      body.clear();
    }
    StoreJson(ctx, id, cor, body);
  }
};

}  // namespace cbt::domain
