#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "component/db.hpp"
#include "config/config.hpp"
#include "domain/soal_repository.hpp"

namespace cbt::repository {

// DB_SECURE_ENCRYPT and SECURITY_DB_TEXT_KEY of the configuration are read from `cfg`.
std::shared_ptr<domain::SoalRepository> NewSoalRepository(component::Db db, const config::Config& cfg);

// The at-rest form of question and answer-key texts, shared by both repositories. Switched off,
// both directions hand the text through unchanged.
class TextAtRest {
 public:
  TextAtRest(bool on, std::string key) : on_(on), key_(std::move(key)) {}
  bool on() const { return on_; }
  // Throws domain::Failure when the key is not usable: a text is never stored plain by mistake.
  std::string seal(const std::string& plain) const;
  // Texts that are not in the stored form (written while the switch was off) come back as stored.
  std::string open(const std::string& stored) const;
  NullString seal(const NullString& plain) const;
  NullString open(const NullString& stored) const;
  // What writers' texts become in their columns: every question, option and answer-key text is
  // stored through here, so whatever would run in a browser is taken out first (the shapes of
  // texts without any stay byte for byte: reader::html::AsStored, which takes a text the writer judged
  // under `ctx` as it is), then the text is sealed. A refused text is thrown.
  std::vector<std::string> store(const Context& ctx, const std::vector<std::string_view>& texts) const;

 private:
  bool on_;
  std::string key_;
};

}  // namespace cbt::repository
