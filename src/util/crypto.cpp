/*
 * Provides random values, hashing, encryption, password checks, identifiers and base64, plus two
 * small rule checks, on top of OpenSSL and crypt. Random draws meet in RandomBytes, which feeds
 * nonces, strings, UUIDs and ULIDs. Both encryption pairs put the random nonce or IV in front of
 * the ciphertext and base64 the whole, so the decrypting side needs only the key. Decoding goes
 * through one routine whose callers choose the alphabet and how strictly faults count. Shared
 * state is limited to algorithm handles fetched once, a per-thread random reserve and the
 * process-wide ULID generator.
 */
#include "util/crypto.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <uuid/uuid.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>

#include "domain/errors.hpp"
#include "util/json.hpp"

namespace cbt::util {
namespace {

// The most bytes handed to one OpenSSL call (their lengths are int).
constexpr std::size_t kChunk = std::size_t{1} << 30;
// Base64 input pieces are a multiple of 3 bytes so that no padding lands in the middle.
constexpr std::size_t kB64Chunk = 3 * (std::size_t{1} << 28);

// Reports the oldest error queued for this thread and clears the rest, so that a later failure
// does not show a stale cause.
std::string openssl_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Frees the context on every way out, exceptions included; OpenSSL clears the key material it
// holds as it does so.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

CipherCtx new_ctx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw domain::Failure("could not create new cipher: " + openssl_error());
  return ctx;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Runs EVP_*Update over `in` in int-sized pieces, writing into `out` (same length: stream modes).
template <class Update>
bool update_all(EVP_CIPHER_CTX* ctx, Update update, const unsigned char* in, std::size_t n, unsigned char* out) {
  std::size_t done = 0;
  while (done < n) {
    int len = static_cast<int>(std::min(n - done, kChunk));
    int outl = 0;
    // A stream mode gives out exactly as many bytes as it takes in. Any other count would misplace
    // the next piece, so it is treated as a failure.
    if (update(ctx, out + done, &outl, in + done, len) != 1 || outl != len) return false;
    done += static_cast<std::size_t>(len);
  }
  return true;
}

// ---- base64 ----

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps an input byte to its 6-bit value, or -1 for a byte outside the alphabet. The URL form puts
// '-' and '_' at 62 and 63 in place of '+' and '/', which it then rejects.
struct DecodeTable {
  std::array<signed char, 256> v{};
  explicit constexpr DecodeTable(bool url) {
    for (auto& x : v) x = -1;
    for (std::size_t i = 0; i < kStdAlphabet.size(); ++i) {
      char c = kStdAlphabet[i];
      if (url && c == '+') c = '-';
      if (url && c == '/') c = '_';
      v[static_cast<unsigned char>(c)] = static_cast<signed char>(i);
    }
  }
};
constexpr DecodeTable kStdTable(false);
constexpr DecodeTable kUrlTable(true);

struct Decoded {
  std::string out;
  std::optional<std::size_t> error_at;  // input offset of the first fault
};

// Decodes quantum by quantum. On a fault, `out` holds the bytes of the complete quanta before it
// (a padded final quantum counts as complete even when something follows it). CR and LF are
// skipped anywhere. Without `pad_required`, a final quantum of 2 or 3 symbols may go unpadded.
Decoded decode_base64(std::string_view s, const DecodeTable& table, bool pad_required) {
  Decoded d;
  d.out.reserve(s.size() / 4 * 3 + 3);
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto skip_newlines = [&] {
    while (i < n && (s[i] == '\r' || s[i] == '\n')) ++i;
  };
  for (;;) {
    // Symbols missing from a short final quantum stay zero, so the assembly below works for each
    // length.
    unsigned v[4] = {0, 0, 0, 0};
    int j = 0;
    std::size_t start = i;
    for (; j < 4; ++j) {
      skip_newlines();
      if (j == 0) start = i;
      if (i == n) {
        if (j == 0) return d;
        // A single leftover symbol carries 6 bits, too few for a byte, so it is a fault even where
        // padding is optional. In "QUJDQ" the output is "ABC" and the fault lies at 4, the start
        // of the broken quantum.
        if (j == 1 || pad_required) {
          d.error_at = start;
          return d;
        }
        break;  // unpadded tail of 2 or 3 symbols
      }
      unsigned char c = static_cast<unsigned char>(s[i++]);
      signed char x = table.v[c];
      if (x >= 0) {
        v[j] = static_cast<unsigned>(x);
        continue;
      }
      // Either a byte outside the alphabet or a '=' among the first two symbols. The index has
      // already moved past it, hence i - 1: "QU*D" reports 2.
      if (c != '=' || j < 2) {
        d.error_at = i - 1;
        return d;
      }
      if (j == 2) {  // "xx=" must be followed by a second "="
        skip_newlines();
        if (i == n || s[i] != '=') {
          // "QQ=" reports 3, the end of the input, while "QQ=x" reports 2.
          d.error_at = i == n ? n : i - 1;
          return d;
        }
        ++i;
      }
      skip_newlines();
      // Only recorded here, not returned, so that the bytes of the padded quantum are still
      // stored: "QQ==Zg" gives "A" with the fault at 4.
      if (i < n) d.error_at = i;  // trailing data after the padding
      break;
    }
    // Four 6-bit values make 24 bits, cut into three bytes. "TWFu" is 19, 22, 5, 46, which gives
    // 0x4D616E, "Man". With j at 2 or 3, only the first one or two bytes are real.
    unsigned q = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    d.out.push_back(static_cast<char>((q >> 16) & 0xff));
    if (j > 2) d.out.push_back(static_cast<char>((q >> 8) & 0xff));
    if (j > 3) d.out.push_back(static_cast<char>(q & 0xff));
    if (j < 4 || d.error_at) return d;
  }
}

std::string illegal_at(std::size_t at) { return "illegal base64 data at input byte " + std::to_string(at); }

// Algorithms fetched once: the EVP_aes_*() and EVP_sha256() handles make OpenSSL look the
// implementation up again on every use, under a lock all threads share.
template <class T>
T* fetched(T* found, const char* name) {
  if (!found) throw std::runtime_error(std::string("OpenSSL has no ") + name);
  return found;
}
// The fetched handle is a reference that nothing here frees, so callers keep it in a static for
// the life of the process.
const EVP_CIPHER* fetch_cipher(const char* name) { return fetched(EVP_CIPHER_fetch(nullptr, name, nullptr), name); }
const EVP_MD* sha256() {
  // Initialisation of a static is thread-safe, and if the fetch throws, the next call tries again.
  static const EVP_MD* md = fetched(EVP_MD_fetch(nullptr, "SHA256", nullptr), "SHA256");
  return md;
}
const EVP_CIPHER* aes_256_gcm() {
  static const EVP_CIPHER* c = fetch_cipher("AES-256-GCM");
  return c;
}

// Picks AES-128, 192 or 256 by a key of 16, 24 or 32 bytes. Any other length gives nullptr, which
// callers must check before use. The first call fetches all three.
const EVP_CIPHER* cfb_cipher(std::size_t key_len) {
  static const EVP_CIPHER* c128 = fetch_cipher("AES-128-CFB");
  static const EVP_CIPHER* c192 = fetch_cipher("AES-192-CFB");
  static const EVP_CIPHER* c256 = fetch_cipher("AES-256-CFB");
  switch (key_len) {
    case 16: return c128;
    case 24: return c192;
    case 32: return c256;
    default: return nullptr;
  }
}

std::string invalid_key_size(std::size_t n) { return "invalid key size " + std::to_string(n); }

constexpr std::size_t kGcmNonce = 12;
constexpr std::size_t kGcmTag = 16;
constexpr std::size_t kCfbIv = 16;

}  // namespace

// ---- random values ----

namespace {
// Small draws come from a per-thread reserve that OpenSSL refills 4 KiB at a time: each call into
// its generator costs a system call (its fork check asks for the process id), and request ids and
// row ids are drawn per request. A forked child starts with an empty reserve, never its parent's.
struct Reserve {
  unsigned char bytes[4096];
  std::size_t left = 0;
};
thread_local Reserve t_reserve;
// The child has only the thread that called fork, so emptying that thread's reserve is enough.
// Without it, parent and child would hand out the same bytes.
[[maybe_unused]] const int kForkHook = pthread_atfork(nullptr, nullptr, [] { t_reserve.left = 0; });
constexpr std::size_t kReservedDraw = 64;
}  // namespace

// Fills the span or throws. Draws of up to 64 bytes come from this thread's reserve without a
// lock; larger ones go directly to OpenSSL in pieces that fit its int length.
void RandomBytes(std::span<unsigned char> out) {
  if (out.size() <= kReservedDraw) {
    Reserve& r = t_reserve;
    // A refill replaces the whole buffer: with 10 bytes left, a 16-byte draw drops those 10. One
    // refill is enough, as a reserved draw is far smaller than the buffer.
    if (r.left < out.size()) {
      if (RAND_bytes(r.bytes, sizeof r.bytes) != 1) throw domain::Failure("random source failed: " + openssl_error());
      r.left = sizeof r.bytes;
    }
    // The reserve is used from the front: at 4096 left the offset is 0, and after a 16-byte draw
    // it is 16.
    unsigned char* from = r.bytes + (sizeof r.bytes - r.left);
    std::memcpy(out.data(), from, out.size());
    OPENSSL_cleanse(from, out.size());  // a value handed out is not kept
    r.left -= out.size();
    return;
  }
  std::size_t done = 0;
  while (done < out.size()) {
    int len = static_cast<int>(std::min(out.size() - done, kChunk));
    if (RAND_bytes(out.data() + done, len) != 1) throw domain::Failure("random source failed: " + openssl_error());
    done += static_cast<std::size_t>(len);
  }
}

std::uint64_t RandomBelow(std::uint64_t n) {
  if (n == 0) throw std::invalid_argument("RandomBelow: empty range");
  // Values below 2^64 mod n are rejected so that every residue is equally likely.
  const std::uint64_t threshold = (0 - n) % n;
  for (;;) {
    std::uint64_t x = 0;
    RandomBytes({reinterpret_cast<unsigned char*>(&x), sizeof x});
    if (x >= threshold) return x % n;
  }
}

std::string GenerateRandomString(std::size_t n) {
  std::string out;
  out.reserve(n);
  // At 128 bytes the buffer is over the reserve's limit, so each fill goes directly to OpenSSL. It
  // is wiped at the end because it determines the string.
  std::array<unsigned char, 128> buf;
  while (out.size() < n) {
    RandomBytes(buf);
    for (unsigned char b : buf) {
      // 252 = 4 * 63: bytes from 252 up would favour the first symbols.
      if (b >= 252) continue;
      // 63 symbols, each reached by exactly four of the accepted bytes: 11, 74, 137 and 200 all
      // pick index 11.
      out.push_back(kRandomAlphabet[b % 63]);
      if (out.size() == n) break;
    }
  }
  OPENSSL_cleanse(buf.data(), buf.size());
  return out;
}

// Returns k distinct numbers from 1 to n in ascending order. The set drops repeated draws, so the
// loop runs until k different ones are in; k may equal n, but a larger k could never finish and is
// refused.
std::vector<int> GenerateSecureRandomCombination(int n, int k) {
  if (n < 1 || k < 1 || k > n) throw std::invalid_argument("random combination needs 1 <= k <= n");
  std::set<int> picked;
  while (picked.size() < static_cast<std::size_t>(k))
    picked.insert(static_cast<int>(RandomBelow(static_cast<std::uint64_t>(n))) + 1);
  return {picked.begin(), picked.end()};
}

// Four numbers out of 1 to 16, sorted and joined: picks of 9, 2, 16 and 5 give "2;5;9;16".
std::string GenerateStrSecureRandomCombination() {
  auto v = GenerateSecureRandomCombination(16, 4);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(';');
    out += std::to_string(v[i]);
  }
  return out;
}

// ---- hashes and comparison ----

std::string GetHash(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, sha256(), nullptr) != 1)
    throw domain::Failure("sha256: " + openssl_error());
  static constexpr char hex[] = "0123456789abcdef";
  // Two lowercase hex digits per byte, high half first: 0xAF becomes "af". SHA-256 gives 32 bytes,
  // so the text has 64 characters.
  std::string out(2 * len, '0');
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = hex[md[i] >> 4];
    out[2 * i + 1] = hex[md[i] & 15];
  }
  return out;
}

// The time does not depend on where the contents differ, but unequal lengths return at once. It
// therefore suits values whose length is no secret, such as hashes.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- question texts at rest ----

std::string EncryptDB(std::string_view plain, std::string_view key) {
  if (key.size() != 32) throw domain::Failure("could not create new cipher: " + invalid_key_size(key.size()));
  // Layout: 12-byte nonce, ciphertext as long as the text, 16-byte tag. A 5-byte text makes 33 raw
  // bytes and 44 base64 characters. DecryptDB relies on these offsets.
  std::string raw(kGcmNonce + plain.size() + kGcmTag, '\0');
  auto* p = bytes(raw);
  // GCM must not see one nonce twice under the same key, so each call draws a new one. Equal texts
  // therefore encrypt differently.
  RandomBytes({p, kGcmNonce});
  auto ctx = new_ctx();
  if (EVP_EncryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, bytes(key), p) != 1)
    throw domain::Failure("could not create new cipher: " + openssl_error());
  int outl = 0;
  if (!update_all(ctx.get(), EVP_EncryptUpdate, bytes(plain), plain.size(), p + kGcmNonce) ||
      EVP_EncryptFinal_ex(ctx.get(), p + kGcmNonce + plain.size(), &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTag),
                          p + kGcmNonce + plain.size()) != 1)
    throw domain::Failure("could not encrypt: " + openssl_error());
  return Base64Encode(raw);
}

DecryptDBResult DecryptDB(std::string_view stored, std::string_view key) {
  // Each failure reported this way hands back the stored text unchanged together with a message,
  // so the caller must look at the error to tell it from a decrypted text.
  auto fail = [&](std::string err) { return DecryptDBResult{std::string(stored), std::move(err)}; };
  if (key.size() != 32) return fail("could not create new cipher: " + invalid_key_size(key.size()));
  // A decoding fault is not itself an error: the complete groups before it are tried.
  Decoded d = decode_base64(stored, kStdTable, true);
  if (d.out.size() < kGcmNonce) return fail("malformed ciphertext");
  // 28 bytes is the least possible, an encrypted empty text; its tag is still checked.
  if (d.out.size() < kGcmNonce + kGcmTag) return fail("cipher: message authentication failed");
  const auto* in = bytes(d.out);
  const std::size_t clen = d.out.size() - kGcmNonce - kGcmTag;
  std::string plain(clen, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, bytes(key), in) != 1) {
    ERR_clear_error();
    return fail("could not create new cipher");
  }
  unsigned char tag[kGcmTag];
  // Copied because OpenSSL takes the expected tag through a non-const pointer, while the decoded
  // input is const here.
  std::copy_n(in + kGcmNonce + clen, kGcmTag, tag);
  int outl = 0;
  // The tag has to be set before the final step, which is where it is compared. Until that
  // succeeds the decrypted bytes are unverified, so on failure they are wiped and not returned.
  bool ok = update_all(ctx.get(), EVP_DecryptUpdate, in + kGcmNonce, clen, bytes(plain)) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTag), tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + clen, &outl) == 1;
  if (!ok) {
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("cipher: message authentication failed");
  }
  return {std::move(plain), {}};
}

// ---- backup payloads ----

std::string EncryptAES(std::string_view message, std::string_view key) {
  const EVP_CIPHER* cipher = cfb_cipher(key.size());
  if (!cipher) throw domain::Failure("could not create new cipher: " + invalid_key_size(key.size()));
  // CFB needs no padding: the result is the 16-byte IV plus as many bytes as the message, and no
  // final call is needed to flush a block.
  std::string raw(kCfbIv + message.size(), '\0');
  auto* p = bytes(raw);
  try {
    RandomBytes({p, kCfbIv});
  } catch (const domain::Failure& e) {
    throw domain::Failure(std::string("could not encrypt: ") + e.what());
  }
  auto ctx = new_ctx();
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, bytes(key), p) != 1)
    throw domain::Failure("could not create new cipher: " + openssl_error());
  if (!update_all(ctx.get(), EVP_EncryptUpdate, bytes(message), message.size(), p + kCfbIv))
    throw domain::Failure("could not encrypt: " + openssl_error());
  return Base64Encode(raw);
}

std::string DecryptAES(std::string_view key, std::string_view payload) {
  Decoded d = decode_base64(payload, kStdTable, true);
  // Unlike DecryptDB, a decoding fault ends the call here; a partly decoded payload is not tried.
  if (d.error_at) throw domain::Failure("could not base64 decode: " + illegal_at(*d.error_at));
  const EVP_CIPHER* cipher = cfb_cipher(key.size());
  if (!cipher) throw domain::Failure("could not create new cipher: " + invalid_key_size(key.size()));
  // Exactly 16 bytes is valid: the IV alone, for an empty message.
  if (d.out.size() < kCfbIv) throw domain::Failure("invalid ciphertext block size");
  const auto* in = bytes(d.out);
  const std::size_t clen = d.out.size() - kCfbIv;
  auto ctx = new_ctx();
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, bytes(key), in) != 1)
    throw domain::Failure("could not create new cipher: " + openssl_error());
  std::string plain(clen, '\0');
  if (!update_all(ctx.get(), EVP_DecryptUpdate, in + kCfbIv, clen, bytes(plain)))
    throw domain::Failure("could not decrypt: " + openssl_error());
  return plain;
}

// ---- passwords ----

namespace {
// Checks the form only: "$2a$12$" or its like takes 7 characters, and the remaining 53 hold salt
// and digest in bcrypt's own alphabet.
bool is_bcrypt_hash(std::string_view h) {
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') ||
      h[3] != '$' || h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9' || h[6] != '$')
    return false;
  for (char c : h.substr(7)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

struct SecretCopy {  // a NUL-terminated copy of a password, wiped when done
  std::string s;
  explicit SecretCopy(std::string_view v) : s(v) {}
  ~SecretCopy() { OPENSSL_cleanse(s.data(), s.size()); }
};

struct CryptData {  // 32 KB: never on the stack, wiped when done
  std::unique_ptr<crypt_data> d = std::make_unique<crypt_data>();
  ~CryptData() { OPENSSL_cleanse(d.get(), sizeof(crypt_data)); }
};
}  // namespace

std::string HashPassword(std::string_view password, int cost) {
  // bcrypt reads no more than 72 bytes. Refusing a longer password keeps two that differ only
  // after that point from sharing a hash.
  if (password.size() > kBcryptMaxPassword) throw domain::Failure("bcrypt: password length exceeds 72 bytes");
  // crypt() reads a C string: a NUL would silently cut the password short.
  if (password.find('\0') != std::string_view::npos) throw domain::Failure("bcrypt: password contains a NUL byte");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, the library draws the salt itself. It returns null for a cost
  // it does not accept.
  if (!crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting))
    throw domain::Failure("bcrypt: could not make a salt (cost " + std::to_string(cost) + ")");
  SecretCopy pw(password);
  CryptData data;
  const char* h = crypt_rn(pw.s.c_str(), setting, data.d.get(), sizeof(crypt_data));
  // The result points into data, so it must be copied before data is wiped; the returned string is
  // built before the locals are destroyed. The form check also stops an error marker from being
  // stored as a hash.
  if (!h || !is_bcrypt_hash(h)) throw domain::Failure("bcrypt: hashing failed");
  return h;
}

bool VerifyPassword(std::string_view password, std::string_view hash) {
  // Mirrors what HashPassword refuses, but answers false instead of throwing.
  if (password.size() > kBcryptMaxPassword || password.find('\0') != std::string_view::npos) return false;
  if (!is_bcrypt_hash(hash)) return false;
  SecretCopy pw(password);
  // The stored hash serves as the setting: crypt takes the variant, cost and salt from its start,
  // so the same password reproduces the whole string.
  std::string setting(hash);
  CryptData data;
  const char* h = crypt_rn(pw.s.c_str(), setting.c_str(), data.d.get(), sizeof(crypt_data));
  return h && ConstantTimeEquals(h, hash);
}

// ---- identifiers ----

std::string NewUUID() {
  // A version 4 (random) UUID, as uuid_generate_random makes it, from the reserve.
  uuid_t u;
  RandomBytes(std::span<unsigned char>(u, sizeof u));
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become 10, the
  // variant: 0xAB turns into 0x4B, and 0xC5 into 0x85. The other 122 bits stay random.
  u[6] = static_cast<unsigned char>((u[6] & 0x0f) | 0x40);
  u[8] = static_cast<unsigned char>((u[8] & 0x3f) | 0x80);
  char out[37];
  uuid_unparse_lower(u, out);
  return out;
}

UlidGenerator::UlidGenerator()
    : UlidGenerator([] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
      }) {}

UlidGenerator::UlidGenerator(Clock clock) : clock_(std::move(clock)) {}

// Identifiers from one generator strictly increase, also as text, since the width is fixed and the
// alphabet ascends in ASCII. The lock covers the clock reading and the last value, so threads
// cannot receive the same one.
std::string UlidGenerator::Next() {
  static constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::lock_guard lock(mu_);
  std::uint64_t ms = clock_() & ((std::uint64_t{1} << 48) - 1);
  if (have_last_ && ms <= last_ms_) {
    // Same millisecond (or the clock stepped back): keep the time, count the random part up.
    int i = 9;
    while (i >= 0 && ++last_rand_[i] == 0) --i;
    if (i < 0) ++last_ms_;  // the random part wrapped: move on to the next millisecond
  } else {
    RandomBytes(last_rand_);
    last_ms_ = ms;
    have_last_ = true;
  }
  // 48 bits of time above 80 random bits. 26 symbols of 5 bits could hold 130, so the first symbol
  // carries just 3 bits and stays within 0 to 7.
  unsigned __int128 v = last_ms_;
  for (unsigned char b : last_rand_) v = (v << 8) | b;
  std::string out(26, '0');
  for (int i = 25; i >= 0; --i) {
    out[i] = kCrockford[static_cast<unsigned>(v & 31)];
    v >>= 5;
  }
  return out;
}

std::string NewULID() {
  // One generator for the process, so the order holds across its threads.
  static UlidGenerator gen;
  return gen.Next();
}

// ---- base64 ----

std::string Base64Encode(std::string_view data) {
  // Four characters for each started group of three bytes: 4 bytes give 8 characters, and empty
  // input gives an empty string.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  std::size_t in_done = 0, out_done = 0;
  while (in_done < data.size()) {
    std::size_t len = std::min(data.size() - in_done, kB64Chunk);
    // EVP_EncodeBlock also writes a NUL that its count leaves out. The next piece overwrites it,
    // and the last one lands on the string's own terminator.
    int w = EVP_EncodeBlock(bytes(out) + out_done, bytes(data) + in_done, static_cast<int>(len));
    in_done += len;
    out_done += static_cast<std::size_t>(w);
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  Decoded d = decode_base64(text, kStdTable, true);
  if (d.error_at) return std::nullopt;
  // An empty text decodes to an empty string, which is not the same as nullopt. The move is
  // explicit because a member is not moved out by a plain return.
  return std::move(d.out);
}

std::string Base64URLEncode(std::string_view data, bool pad) {
  std::string s = Base64Encode(data);
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  if (!pad) {
    while (!s.empty() && s.back() == '=') s.pop_back();
  }
  return s;
}

// Takes padded and unpadded text alike, so it reads both forms Base64URLEncode makes. '+' and '/'
// are faults here.
std::optional<std::string> Base64URLDecode(std::string_view text) {
  Decoded d = decode_base64(text, kUrlTable, false);
  if (d.error_at) return std::nullopt;
  return std::move(d.out);
}

// ---- answer shape and exam-client rule ----

bool ValidateStudentAnswer(std::string_view answer, int questionType) {
  // The shape is checked for type 10 alone: a non-empty JSON array of pairs, each item a string or
  // null. [["a",null],["b","c"]] passes, while [] and [["a"]] do not.
  if (questionType != 10) return true;
  auto v = json::parse(answer);
  if (!v || !v->is_array()) return false;
  const auto& pairs = v->get_array();
  if (pairs.empty()) return false;
  for (const auto& p : pairs) {
    if (!p.is_array() || p.get_array().size() != 2) return false;
    for (const auto& item : p.get_array())
      if (!item.is_string() && !item.is_null()) return false;
  }
  return true;
}

// One matching rule is enough, and having no rules allows every device. A rule with an empty code
// also allows, even after others failed to match. A code not handled here never matches, so a list
// of only such codes refuses.
bool GetDeviceValidation(std::span<const DeviceRule> rules, std::string_view userAgent, std::string_view deviceName) {
  if (rules.empty()) return true;
  for (const auto& r : rules) {
    if (r.Code.empty()) return true;
    if (r.Code == "00" && userAgent == kExamBrowserUserAgent) return true;
    if (r.Code == "01" && userAgent.find(r.Value) != std::string_view::npos) return true;
    if (r.Code == "02" && deviceName == kExtensionDeviceName) return true;
  }
  return false;
}

}  // namespace cbt::util
