#pragma once
// The payload entry "backup.qorv" of both backup archives: the record's whole-record JSON (declared
// field names, nullable values as {"String","Valid"} objects), encrypted with EncryptAES under the
// backup key. Writing always uses the configured key; reading falls back to the legacy key so that
// archives written under the shipped default stay readable. Each restore names the kind it
// expects, and a payload of the other kind is refused before anything is changed.
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/errors.hpp"
#include "util/crypto.hpp"
#include "util/fields.hpp"

namespace cbt::helper {

enum class PayloadKind {
  Master,  // the seventeen lists of the master-data backup
  Bank,    // one question bank
};

// The text is no payload at all: not base64, or shorter than the IV.
class PayloadCipherError : public domain::Failure {
 public:
  using domain::Failure::Failure;
};

template <class T>
std::string SealPayload(const T& record, std::string_view key) {
  return util::EncryptAES(json::to_record_json(record), key);
}

// The payload's JSON document, decrypted under `key`, else under `legacy` (when not empty).
// Throws PayloadCipherError for a text that is no payload, domain::Failure when neither key gives
// a JSON object of the expected kind. The keys never appear in a message.
boost::json::value OpenPayloadDocument(std::string_view text, std::string_view key, std::string_view legacy,
                                       PayloadKind expected);

// OpenPayloadDocument read into the record (unknown keys ignored, null lists empty).
template <class T>
T OpenPayload(std::string_view text, std::string_view key, std::string_view legacy, PayloadKind expected) {
  const boost::json::value doc = OpenPayloadDocument(text, key, legacy, expected);
  T out{};
  if (!json::read(doc, out, true)) throw domain::Failure("invalid backup payload: a record does not decode");
  return out;
}

}  // namespace cbt::helper
