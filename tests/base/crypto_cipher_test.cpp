/*
 * Checks two encrypted text forms and the Base64 coders beneath them. EncryptAES writes Base64 of
 * a 16-byte vector followed by the ciphertext, and a wrong key gives other bytes of the same
 * length, not an error. EncryptDB adds a nonce and a tag, so DecryptDB notices changed data. The
 * two also fail differently: DecryptAES throws a Failure, while DecryptDB sets an error in its
 * result and hands the input back as text.
 */
#include <gtest/gtest.h>

#include <string>

#include "domain/errors.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"

namespace {

using namespace cbt::util;

// Reads two digits per byte, so "2b7e" becomes the bytes 0x2b and 0x7e. The bound i + 1 < size
// drops an odd last digit.
std::string Hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Turns a thrown Failure into its message, so a single comparison checks both that f failed and
// why. Other exception types are not caught and fail the test themselves.
std::string FailureText(const std::function<void()>& f) {
  try {
    f();
  } catch (const cbt::domain::Failure& e) {
    return e.what();
  }
  return "(no failure)";
}

// Keys are taken as raw bytes, so the length of the string selects the AES variant: 16 bytes for
// AES-128, 32 for AES-256.
const std::string kKey16 = "0123456789abcdef";
const std::string kKey32 = "0123456789abcdef0123456789ABCDEF";

TEST(BackupCipher, RoundTripsEveryKeySizeAndLength) {
  std::string binary;
  // Every byte value occurs once, including NUL, CR and LF, so a coder that treats the message as
  // a C string or as lines would fail.
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  const std::string big(200000, 'x');
  for (const std::string& key : {kKey16, std::string(24, 'k'), kKey32}) {
    for (const std::string& msg : {std::string(), std::string("a"), std::string(R"({"tables":{"users":[]}})"), binary, big}) {
      std::string payload = EncryptAES(msg, key);
      EXPECT_EQ(payload.find_first_of("\r\n"), std::string::npos);
      // Padded Base64 of vector plus message, with the division rounding up to whole groups. One
      // byte gives 4 * ((16 + 1 + 2) / 3) = 24 characters. The message itself is not padded to a
      // block.
      EXPECT_EQ(payload.size(), 4 * ((16 + msg.size() + 2) / 3));
      EXPECT_EQ(DecryptAES(key, payload), msg) << "key " << key.size() << " msg " << msg.size();
    }
  }
}

TEST(BackupCipher, FreshVectorAndEmptyMessage) {
  // A fresh vector for each call makes equal texts encrypt differently.
  EXPECT_NE(EncryptAES("same text", kKey16), EncryptAES("same text", kKey16));
  std::string empty = EncryptAES("", kKey16);
  EXPECT_EQ(empty.size(), 24u);
  EXPECT_EQ(Base64Decode(empty)->size(), 16u);
}

// AES-128 CFB128 vector of NIST SP 800-38A (F.3.13), two segments.
TEST(BackupCipher, DecryptsKnownVector) {
  std::string key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  std::string iv = Hex("000102030405060708090a0b0c0d0e0f");
  std::string ct = Hex("3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b");
  std::string pt = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  // The vector is put in front of the ciphertext by hand to match the payload layout. Note the
  // argument order: DecryptAES takes the key first, EncryptAES the message first.
  EXPECT_EQ(DecryptAES(key, Base64Encode(iv + ct)), pt);
  // A tail shorter than a block is a prefix of the same stream.
  EXPECT_EQ(DecryptAES(key, Base64Encode(iv + ct.substr(0, 21))), pt.substr(0, 21));
}

TEST(BackupCipher, WrongKeyYieldsTextTheJsonReaderRejects) {
  const std::string json = R"({"users":[{"Id":1,"Name":"Budi"}],"settings":[{"Code":"A","Value":"B"}]})";
  std::string payload = EncryptAES(json, kKey16);
  std::string garbage = DecryptAES("fedcba9876543210", payload);
  EXPECT_EQ(garbage.size(), json.size());
  EXPECT_NE(garbage, json);
  // Decryption alone does not reveal a wrong key; it shows only when the result fails to parse.
  EXPECT_FALSE(cbt::json::parse(garbage).has_value());
}

TEST(BackupCipher, Failures) {
  struct Case {
    std::string key, payload, want;
  };
  // A payload that decodes to fewer than 16 bytes cannot hold the vector: "YQ==" is 1 byte, and 15
  // is one short. The reported position depends on the fault: "YWJj*" names the bad character at
  // 4, "YQ=" the end of the text at 3, and "YWJ" the start of its incomplete group at 0.
  const Case cases[] = {
      {kKey16, "", "invalid ciphertext block size"},
      {kKey16, "YQ==", "invalid ciphertext block size"},
      {kKey16, Base64Encode(std::string(15, 'v')), "invalid ciphertext block size"},
      {kKey16, "!!!!", "could not base64 decode: illegal base64 data at input byte 0"},
      {kKey16, "YWJj*", "could not base64 decode: illegal base64 data at input byte 4"},
      {kKey16, "YQ=", "could not base64 decode: illegal base64 data at input byte 3"},
      {kKey16, "YWJ", "could not base64 decode: illegal base64 data at input byte 0"},
      {"short", Base64Encode(std::string(20, 'v')), "could not create new cipher: invalid key size 5"},
      // The text is decoded before the key is looked at.
      {"short", "@@@@", "could not base64 decode: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(FailureText([&] { DecryptAES(c.key, c.payload); }), c.want) << c.payload;
  EXPECT_EQ(FailureText([] { EncryptAES("x", std::string(17, 'k')); }), "could not create new cipher: invalid key size 17");
  EXPECT_EQ(FailureText([] { EncryptAES("x", ""); }), "could not create new cipher: invalid key size 0");
}

TEST(TextAtRest, RoundTripAndStoredForm) {
  for (const std::string& t : {std::string(), std::string("<p>Ibu kota Indonesia adalah <b>Jakarta</b></p>"),
                               std::string(70000, 'q')}) {
    std::string stored = EncryptDB(t, kKey32);
    // Nonce and tag together take 28 bytes, and the ciphertext is as long as the text.
    EXPECT_EQ(Base64Decode(stored)->size(), 28 + t.size());
    auto r = DecryptDB(stored, kKey32);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.text, t);
  }
  EXPECT_NE(EncryptDB("same", kKey32), EncryptDB("same", kKey32));
  // Only the 32-byte key fits here, although EncryptAES accepts 16 bytes.
  EXPECT_THROW(EncryptDB("x", kKey16), cbt::domain::Failure);
}

TEST(TextAtRest, AnyFailureGivesTheInputBack) {
  const std::string plain = "Pilih jawaban yang benar";
  const std::string stored = EncryptDB(plain, kKey32);
  std::string raw = *Base64Decode(stored);
  // Flips the lowest bit of one byte in a fresh copy, so each case differs from the stored value
  // in exactly one place.
  auto flipped = [&](std::size_t at) {
    std::string r = raw;
    r[at] = static_cast<char>(r[at] ^ 1);
    return Base64Encode(r);
  };
  const std::string inputs[] = {
      "<p>plain HTML</p>",                 // a column written while encryption was off
      "",                                  //
      "YWJjZGVmZ2hpams=",                  // decodes to 11 bytes
      Base64Encode(std::string(20, 'n')),  // nonce but no room for a tag
      flipped(0),                          // nonce
      flipped(14),                         // ciphertext
      flipped(raw.size() - 1),             // tag
      stored.substr(0, stored.size() - 4),  // truncated
  };
  for (const auto& in : inputs) {
    auto r = DecryptDB(in, kKey32);
    EXPECT_FALSE(r.ok()) << in;
    // Callers can use text without looking at the error: a column that was stored unencrypted
    // comes back as it is.
    EXPECT_EQ(r.text, in);
  }
  auto wrong = DecryptDB(stored, std::string(32, 'w'));
  EXPECT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.text, stored);
  // A key of the wrong length is reported in the result here, whereas EncryptDB throws for it.
  auto badKey = DecryptDB(stored, kKey16);
  EXPECT_FALSE(badKey.ok());
  EXPECT_EQ(badKey.text, stored);
}

TEST(TextAtRest, DecodingStopsAtTheFirstFaultyCharacter) {
  // 28 + 14 = 42 bytes: 56 symbols, no padding. The groups before a stray tail still decrypt.
  const std::string plain = "fourteen bytes";
  const std::string stored = EncryptDB(plain, kKey32);
  // Guards the premise of the case: with padding at the end, the stray tail would test something
  // else.
  ASSERT_EQ(stored.back() == '=', false);
  auto r = DecryptDB(stored + "*tail", kKey32);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.text, plain);
  // A padded last group counts as complete even with data after it.
  const std::string padded = EncryptDB("x", kKey32);
  ASSERT_EQ(padded.back(), '=');
  // 28 + 1 = 29 bytes leave one "=". "QUJD" is valid Base64, so if it were decoded too, the extra
  // bytes would break the tag check.
  auto p = DecryptDB(padded + "QUJD", kKey32);
  EXPECT_TRUE(p.ok()) << p.error;
  EXPECT_EQ(p.text, "x");
}

TEST(Base64, StandardAndUrlForms) {
  struct Case {
    std::string raw, std, url;
  };
  // Lengths 0 to 4 cover each padding case; the last two rows yield the symbols that differ
  // between the alphabets, "+/" against "-_".
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff", "+/8=", "-_8"},
      {"\xff\xfe\xfd\xfc", "//79/A==", "__79_A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.std);
    EXPECT_EQ(Base64Decode(c.std), c.raw) << c.std;
    EXPECT_EQ(Base64URLEncode(c.raw), c.url);
    EXPECT_EQ(Base64URLDecode(c.url), c.raw) << c.url;
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(c.raw, true)), c.raw);
  }
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy"), "foobar");
  // Base64Decode itself is strict: missing padding, data after padding and the URL alphabet all
  // yield no value. The leniency shown above belongs to DecryptDB.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v!", "Zg==Zg==", "+/8=x", "-_8="})
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  EXPECT_FALSE(Base64URLDecode("+/8").has_value());
  // A single symbol carries 6 bits, too few for a byte.
  EXPECT_FALSE(Base64URLDecode("Z").has_value());
}

}  // namespace
