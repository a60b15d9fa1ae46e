/*
 * Checks the pure rules that frame and address a request: which transfer codings mark a chunked
 * body, which Host values are well formed, how a target divides into path and query, and which
 * WebSocket close codes count as defined. Tables of literal inputs go straight into the functions,
 * with no server or socket, and a failure prints the input that caused it.
 */
#include "http/framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cbt::http::detail {
namespace {

TEST(Framing, OnlyASingleFinalChunkedFramesABody) {
  using T = TransferCoding;
  // The codings of several header lines are judged as one list, so {"chunked", "gzip"} fails just
  // as "chunked, gzip" would. An empty vector means no header at all and gives kNone, while {""}
  // is a header that names nothing and gives kInvalid.
  struct Case {
    std::vector<std::string_view> lines;
    T want;
  } cases[] = {
      {{}, T::kNone},
      {{"chunked"}, T::kChunked},
      {{"CHUNKED"}, T::kChunked},
      {{" , chunked ,"}, T::kChunked},  // empty list elements are no codings
      {{"", "chunked"}, T::kChunked},
      // Not last, twice, with a parameter, or no coding at all: the body's end is not known.
      {{"gzip"}, T::kInvalid},
      {{"chunked, identity"}, T::kInvalid},
      {{"chunked", "gzip"}, T::kInvalid},
      {{"chunked, chunked"}, T::kInvalid},
      {{"chunked", "chunked"}, T::kInvalid},
      {{"chunked;q=1"}, T::kInvalid},
      {{""}, T::kInvalid},
      {{" , "}, T::kInvalid},
      // Not a list of codings.
      {{"chunked x"}, T::kInvalid},
      {{"gzip;level, chunked"}, T::kInvalid},
      {{"gzip;a=\"unterminated, chunked"}, T::kInvalid},
      {{"g(zip), chunked"}, T::kInvalid},
      // Codings the server does not decode before a final chunked.
      {{"gzip, chunked"}, T::kUnknown},
      {{"x-custom ; a = b ; c=\"q\\\"d\", chunked"}, T::kUnknown},
      {{"identity", "Chunked"}, T::kUnknown},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets keep the line borders visible in a failure: {"", "chunked"} prints as [][chunked].
    for (auto l : c.lines) shown += "[" + std::string(l) + "]";
    EXPECT_EQ(transfer_coding(c.lines), c.want) << shown;
  }
}

TEST(Framing, HostIsAUriHostWithAnOptionalPort) {
  // An empty host passes, and so does a colon with no port after it. An IPv6 address needs its
  // brackets, as a bare "::1" could not be told from a host with a port.
  for (const char* ok : {"x", "sekolah.test", "10.0.0.1:8080", "sekolah.test:", "", "[::1]", "[::1]:80",
                         "[2001:db8::7]:443", "[v1.fe80::a+en1]", "a%2Fb", "a-b_c~d!$&'()*+,;=", "xn--bcher-kva"})
    EXPECT_TRUE(valid_host(ok)) << ok;
  for (const char* bad : {"a b/c", "a b", "x/y", "u@x", "x:80a", "x:80:81", "[::1", "::1", "[::1]x", "[::1]:8o",
                          "[zz::1]", "[v.x]", "[v1.]", "a%2", "a%zz", "x?y", "x#y", "\"x\"", "x\t"})
    EXPECT_FALSE(valid_host(bad)) << bad;
}

TEST(Framing, TargetsSplitIntoPathAndQueryInEitherForm) {
  struct Case {
    std::string_view target, path, query;
    // Tells "/a?" from "/a", whose queries are both empty.
    bool has_query;
  } cases[] = {
      {"/a/b?x=1", "/a/b", "x=1", true},
      {"/a?", "/a", "", true},
      {"/a", "/a", "", false},
      {"http://h/a?x=1", "/a", "x=1", true},
      {"HTTP://h/a", "/a", "", false},
      {"Https://h:443/a/b?x", "/a/b", "x", true},
      {"http://h", "/", "", false},
      {"http://h?x=1", "/", "x=1", true},
      {"http://h:80?x=1/y", "/", "x=1/y", true},
      {"http://", "/", "", false},
      // Not an absolute form this server reads: the target stands as its path (then refused).
      {"ftp://h/a", "ftp://h/a", "", false},
      {"httpx://h/a", "httpx://h/a", "", false},
      {"h:80", "h:80", "", false},
      {"*", "*", "", false},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    const TargetParts t = split_target(c.target);
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.query, c.query) << c.target;
    EXPECT_EQ(t.has_query, c.has_query) << c.target;
  }
}

TEST(Framing, CloseCodesDefinedByTheProtocolOrRegistered) {
  for (unsigned code : {1000u, 1001u, 1002u, 1003u, 1007u, 1008u, 1011u, 1012u, 1013u, 1014u, 3000u, 4000u, 4999u})
    EXPECT_TRUE(close_code_defined(static_cast<std::uint16_t>(code))) << code;
  // 1004 to 1006 lie between accepted codes, so one range check over the 1000s would not do; 2999
  // and 5000 pin the edges of the upper range.
  for (unsigned code : {0u, 999u, 1004u, 1005u, 1006u, 1015u, 1016u, 2000u, 2999u, 5000u, 65535u})
    EXPECT_FALSE(close_code_defined(static_cast<std::uint16_t>(code))) << code;
}

}  // namespace
}  // namespace cbt::http::detail
