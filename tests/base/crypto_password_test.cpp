#include <gtest/gtest.h>

#include "domain/errors.hpp"
#include "util/crypto.hpp"

namespace {

using namespace cbt::util;

// "U*U" and a 72-byte password under fixed salts, as published with crypt_blowfish.
constexpr const char* kUU2a = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
constexpr const char* kUU2y = "$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
constexpr const char* kUU2b = "$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
constexpr const char* k72 = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr const char* k72Hash = "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui";

TEST(Password, KnownHashesOfEveryPrefixVerify) {
  for (const char* h : {kUU2a, kUU2y, kUU2b}) {
    EXPECT_TRUE(VerifyPassword("U*U", h)) << h;
    EXPECT_FALSE(VerifyPassword("U*V", h)) << h;
    EXPECT_FALSE(VerifyPassword("", h)) << h;
  }
  EXPECT_TRUE(VerifyPassword(k72, k72Hash));
}

TEST(Password, BytesBeyond72NeverMatch) {
  // bcrypt itself ignores everything after byte 72; a longer password must not slip through.
  EXPECT_FALSE(VerifyPassword(std::string(k72) + "chars after 72 are ignored", k72Hash));
  EXPECT_NO_THROW(HashPassword(std::string(72, 'p'), 4));
  try {
    HashPassword(std::string(73, 'p'), 4);
    ADD_FAILURE() << "73 bytes hashed";
  } catch (const cbt::domain::Failure& e) {
    EXPECT_STREQ(e.what(), "bcrypt: password length exceeds 72 bytes");
  }
}

TEST(Password, HashThenVerify) {
  std::string h = HashPassword("rahasia-123", 4);
  EXPECT_EQ(h.size(), 60u);
  EXPECT_EQ(h.substr(0, 7), "$2a$04$");
  EXPECT_TRUE(VerifyPassword("rahasia-123", h));
  EXPECT_FALSE(VerifyPassword("rahasia-124", h));
  EXPECT_NE(HashPassword("rahasia-123", 4), h);  // fresh salt
  EXPECT_EQ(HashPassword("x").substr(0, 7), "$2a$12$");  // accounts default to cost 12
}

TEST(Password, NulBytesAreNeitherHashedNorMatched) {
  // crypt() stops at a NUL: "abc\0xyz" would otherwise hash, and match, as "abc".
  std::string withNul("abc\0xyz", 7);
  EXPECT_THROW(HashPassword(withNul, 4), cbt::domain::Failure);
  EXPECT_FALSE(VerifyPassword(withNul, HashPassword("abc", 4)));
}

TEST(Password, MalformedOrForeignHashesAreMismatches) {
  for (const char* h : {"", "U*U", "abJnggxhB/yWI",                            // DES
                        "$1$saltsalt$qjXMvbEw8oaL.CzflDugX/",                    // MD5
                        "$2x$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",  // other variant
                        "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOe",   // 59 chars
                        "$2a$5$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeWx",  // one-digit cost
                        "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOe!"})
    EXPECT_FALSE(VerifyPassword("U*U", h)) << h;
}

}  // namespace
