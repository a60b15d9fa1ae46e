/*
 * Turns the encrypted payload text of a backup archive into a JSON document. The text is decrypted
 * under each candidate key in turn, and only a result that parses as a JSON object counts as
 * opened. The object's top-level key names then decide whether it is the kind the caller expects,
 * and a mismatch throws instead of returning.
 */
#include "helper/backup_payload.hpp"

#include <array>
#include <cctype>

#include <boost/json/object.hpp>

#include "util/strings.hpp"

namespace cbt::helper {
namespace {

// Top-level keys that only one kind writes ("medias"/"Medias" is in both and tells nothing). The
// record reader matches keys ignoring ASCII case, so the kind is judged the same way.
constexpr std::array<std::string_view, 16> kMasterOnly = {
    "jurusans", "matpels", "banksoals", "competence_items", "competences", "events", "group_members", "groups",
    "soals", "jawaban_soals", "pesertas", "role_menus", "room_members", "rooms", "sesi_schedule", "users"};
constexpr std::array<std::string_view, 9> kBankOnly = {"Version",         "CreatedAt", "Subject",
                                                       "Banksoal",        "Competence", "CompetenceItems",
                                                       "Souls",           "SoulsAnswers", "BanksoalChain"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& keys, std::string_view k) {
  for (auto key : keys)
    if (util::IEqualsAscii(key, k)) return true;
  return false;
}

const char* kind_name(PayloadKind k) { return k == PayloadKind::Master ? "master-data" : "single-bank"; }

}  // namespace

boost::json::value OpenPayloadDocument(std::string_view text, std::string_view key, std::string_view legacy,
                                       PayloadKind expected) {
  // The current key goes first, so the legacy key is tried only when the first gives no JSON
  // object. Empty keys are passed over; with both empty the loop falls through to the final throw.
  for (std::string_view k : {key, legacy}) {
    if (k.empty()) continue;
    std::string plain;
    try {
      plain = util::DecryptAES(k, text);
    } catch (const std::exception& e) {
      // Base64 and length do not depend on the key: another key cannot help.
      throw PayloadCipherError(e.what());
    }
    // Decrypting under the wrong key need not throw, it can just give garbage, so failing to parse
    // as an object is the sign to try the next key.
    auto doc = json::parse(plain);
    if (!doc || !doc->is_object()) {
      // A second round with an identical key would give the same garbage.
      if (legacy == key) break;
      continue;  // most likely the other key
    }
    bool master = false, bank = false;
    for (const auto& kv : doc->get_object()) {
      std::string_view name(kv.key().data(), kv.key().size());
      master = master || listed(kMasterOnly, name);
      bank = bank || listed(kBankOnly, name);
    }
    // Keys of both kinds, or of neither, fit nothing: an object holding "users" and "Subject" is
    // refused whichever kind is expected.
    const bool fits = expected == PayloadKind::Master ? master && !bank : bank && !master;
    if (!fits) {
      const PayloadKind other = expected == PayloadKind::Master ? PayloadKind::Bank : PayloadKind::Master;
      // Only picks the wording of the error; the payload is refused either way.
      const bool isOther = other == PayloadKind::Master ? master && !bank : bank && !master;
      throw domain::Failure(std::string("invalid backup payload: ") +
                            (isOther ? std::string("the archive holds a ") + kind_name(other) + " backup, not a " +
                                           kind_name(expected) + " backup"
                                     : std::string("not a ") + kind_name(expected) + " backup"));
    }
    return std::move(*doc);
  }
  throw domain::Failure("invalid backup payload: the payload does not decode under the backup key");
}

}  // namespace cbt::helper
