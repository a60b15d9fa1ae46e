#pragma once
// Security helpers shared by several subsystems: random texts and values, the token hash, the
// two ciphers (backup payloads, question texts at rest), password hashes, identifiers, base64 and
// the two small validation rules that depend on nothing else (answer shape, exam-client rule).
//
// Failures are thrown as domain::Failure with the texts the callers log or compare. A failing
// random source always throws: no function here ever hands out an empty token, code or nonce.
// Keys are passed in by the caller (they live in configuration) and never appear in any text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cbt::util {

// ---- random values ----------------------------------------------------------------------------

// The 63 symbols of random texts, in this order (there is no "_").
inline constexpr std::string_view kRandomAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-";

// Fills `out` from the cryptographic random source; throws domain::Failure when it fails.
void RandomBytes(std::span<unsigned char> out);
// A uniform integer in [0, n) from the cryptographic random source (n > 0); throws on failure.
std::uint64_t RandomBelow(std::uint64_t n);

// n symbols, each drawn uniformly from kRandomAlphabet. n == 0 gives "".
std::string GenerateRandomString(std::size_t n);

// k distinct integers from 1..n in ascending order. Throws std::invalid_argument unless 1 <= k <= n.
std::vector<int> GenerateSecureRandomCombination(int n, int k);
// Four distinct numbers from 1..16, ascending, written "a;b;c;d" (e.g. "3;7;8;15").
std::string GenerateStrSecureRandomCombination();

// ---- hashes and comparison --------------------------------------------------------------------

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string GetHash(std::string_view text);

// Equality whose time does not depend on where the texts differ (secrets, token hashes).
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// ---- question texts at rest (AES-256-GCM) -------------------------------------------------------

// base64(nonce(12) || ciphertext || tag(16)). `key` must be 32 bytes (Security.DbTextKey);
// throws domain::Failure on a wrong key length or a failing random source.
std::string EncryptDB(std::string_view plain, std::string_view key);

struct DecryptDBResult {
  std::string text;   // the plain text, or the input unchanged when `error` is set
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};
// Never throws: any failure (not the stored form, tampered, wrong key) gives the input back
// beside an error, so plain columns read through unchanged.
DecryptDBResult DecryptDB(std::string_view stored, std::string_view key);

// ---- backup payloads (AES-CFB, full 128-bit feedback) --------------------------------------------

// base64(iv(16) || ciphertext), ciphertext as long as the message. The key length (16, 24 or 32
// bytes) picks AES-128/192/256; the backups use Security.BackupKey (16 bytes).
// Throws domain::Failure: "could not create new cipher: …", "could not encrypt: …".
std::string EncryptAES(std::string_view message, std::string_view key);
// Throws domain::Failure: "could not base64 decode: …", "could not create new cipher: …",
// "invalid ciphertext block size". A wrong key is not detected here: it yields garbage that the
// caller's JSON parsing rejects.
std::string DecryptAES(std::string_view key, std::string_view payload);

// ---- passwords (bcrypt through libxcrypt) ---------------------------------------------------------

inline constexpr int kBcryptAccountCost = 12;
inline constexpr std::size_t kBcryptMaxPassword = 72;

// A 60-character "$2a$NN$…" hash. Throws domain::Failure
// "bcrypt: password length exceeds 72 bytes" beyond 72 bytes (bcrypt would silently ignore the
// rest), and on a password holding a NUL byte or a failing hash.
std::string HashPassword(std::string_view password, int cost = kBcryptAccountCost);
// True when `password` matches a "$2a$"/"$2b$"/"$2y$" hash. Anything else (other hash kinds,
// malformed hashes, passwords over 72 bytes or holding NUL) is a mismatch, never an error.
bool VerifyPassword(std::string_view password, std::string_view hash);

// ---- identifiers ---------------------------------------------------------------------------------

// Random (version 4) UUID, lower-case "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string NewUUID();

// 26 Crockford base-32 characters: 48-bit milliseconds + 80 random bits. Ids of one generator
// strictly increase (within one millisecond the random part is incremented).
class UlidGenerator {
 public:
  using Clock = std::function<std::uint64_t()>;  // milliseconds since the epoch
  UlidGenerator();
  explicit UlidGenerator(Clock clock);
  std::string Next();

 private:
  std::mutex mu_;
  Clock clock_;
  std::uint64_t last_ms_ = 0;
  unsigned char last_rand_[10] = {};
  bool have_last_ = false;
};
// The process-wide generator.
std::string NewULID();

// ---- base64 --------------------------------------------------------------------------------------

// Standard alphabet, "=" padding, no line breaks.
std::string Base64Encode(std::string_view data);
// Strict standard decoding (padding required, CR/LF ignored); nullopt when invalid.
std::optional<std::string> Base64Decode(std::string_view text);
// URL alphabet ("-", "_"); padding written only when asked; decoding accepts either form.
std::string Base64URLEncode(std::string_view data, bool pad = false);
std::optional<std::string> Base64URLDecode(std::string_view text);

// ---- answer shape and exam-client rule -------------------------------------------------------------

// Type 10 (matching with extra items) needs a non-empty JSON array of [text|null, text|null]
// pairs; every other type is always valid.
bool ValidateStudentAnswer(std::string_view answer, int questionType);

// The user agent the system's own exam browser sends (80 characters, agreed with that client).
inline constexpr std::string_view kExamBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 VarnholtCBTEB/4.7.0";
static_assert(kExamBrowserUserAgent.size() == 80);
// The device name under which the browser extension registers its devices.
inline constexpr std::string_view kExtensionDeviceName = "ChromeExtVarnholtCBT";

struct DeviceRule {
  std::string_view Code;
  std::string_view Value;
};
// No rules: admitted. Otherwise the first admitting rule admits: "" always; "00" when the user
// agent is the exam browser's; "01" when it contains Value; "02" when the device name is the
// extension's; other codes admit nothing.
bool GetDeviceValidation(std::span<const DeviceRule> rules, std::string_view userAgent,
                         std::string_view deviceName);
// For any rule record with text members Code and Value (the settings record).
template <class Rule>
  requires requires(const Rule& r) {
    std::string_view(r.Code);
    std::string_view(r.Value);
  }
bool GetDeviceValidation(const std::vector<Rule>& rules, std::string_view userAgent,
                         std::string_view deviceName) {
  std::vector<DeviceRule> views;
  views.reserve(rules.size());
  for (const auto& r : rules) views.push_back({std::string_view(r.Code), std::string_view(r.Value)});
  return GetDeviceValidation(std::span<const DeviceRule>(views), userAgent, deviceName);
}

}  // namespace cbt::util
