/*
 * Checks the generators of random strings, number combinations, UUIDs and ULIDs, along with the
 * token hash and the constant-time comparison. Random output has no fixed expected value, so the
 * tests look at form, range, distinctness and, for the string alphabet, symbol counts. The ULID
 * tests can pass their own clock to UlidGenerator, which makes the time part predictable. The last
 * tests draw from RandomBytes directly, across threads and a fork.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <thread>

#include "util/crypto.hpp"

namespace {

using namespace cbt::util;

TEST(RandomString, LengthAlphabetAndSpread) {
  EXPECT_EQ(GenerateRandomString(0), "");
  EXPECT_EQ(GenerateRandomString(1).size(), 1u);
  EXPECT_EQ(GenerateRandomString(64).size(), 64u);
  // 63 symbols x 2000 expected each: a symbol outside [1700, 2300] is > 6 standard deviations
  // off, so a biased draw (modulo without rejection, a lost "-") shows and chance never does.
  const std::string s = GenerateRandomString(63 * 2000);
  std::map<char, int> counts;
  for (char c : s) counts[c]++;
  EXPECT_EQ(counts.size(), 63u);
  for (auto [c, n] : counts) {
    EXPECT_NE(kRandomAlphabet.find(c), std::string_view::npos) << c;
    EXPECT_GT(n, 1700) << c;
    EXPECT_LT(n, 2300) << c;
  }
  // The alphabet has 63 symbols: "-" belongs to it, "_" does not.
  EXPECT_EQ(counts.count('_'), 0u);
  EXPECT_NE(GenerateRandomString(64), GenerateRandomString(64));
}

TEST(RandomCombination, DistinctAscendingInRange) {
  // Collects values over all rounds. A given number is missed by one draw of 4 from 16 with chance
  // 3/4, so by all 400 with about 10^-50; a missing one means it cannot be reached.
  std::set<int> seen;
  for (int round = 0; round < 400; ++round) {
    auto v = GenerateSecureRandomCombination(16, 4);
    ASSERT_EQ(v.size(), 4u);
    for (std::size_t i = 0; i < v.size(); ++i) {
      EXPECT_GE(v[i], 1);
      EXPECT_LE(v[i], 16);
      // Strictly ascending neighbours prove both the order and the absence of duplicates.
      if (i) {
        EXPECT_LT(v[i - 1], v[i]);
      }
      seen.insert(v[i]);
    }
  }
  EXPECT_EQ(seen.size(), 16u);  // both ends reachable: no off-by-one
  // Drawing all the numbers leaves just one possible result.
  EXPECT_EQ(GenerateSecureRandomCombination(5, 5), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(GenerateSecureRandomCombination(1, 1), (std::vector<int>{1}));
  EXPECT_THROW(GenerateSecureRandomCombination(3, 4), std::invalid_argument);
  EXPECT_THROW(GenerateSecureRandomCombination(0, 0), std::invalid_argument);
  EXPECT_THROW(GenerateSecureRandomCombination(4, 0), std::invalid_argument);

  // Only the form is checked here: four numbers of one or two digits, joined by semicolons.
  const std::regex form(R"(\d{1,2};\d{1,2};\d{1,2};\d{1,2})");
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(std::regex_match(GenerateStrSecureRandomCombination(), form));
}

TEST(RandomBelow, StaysInRange) {
  // The bound is exclusive, so 1 leaves only the value 0, and a bound of 0 leaves none and throws.
  EXPECT_EQ(RandomBelow(1), 0u);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(RandomBelow(3), 3u);
  EXPECT_THROW(RandomBelow(0), std::invalid_argument);
}

TEST(TokenHash, Sha256HexLowerCase) {
  EXPECT_EQ(GetHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(GetHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(GetHash(std::string("a\0b", 3)), GetHash(std::string("a\0b", 3)));
  // A hash that stopped at the NUL would see "a" both times. The explicit length 3 keeps the
  // literal from being cut there.
  EXPECT_NE(GetHash(std::string("a\0b", 3)), GetHash("a"));
}

TEST(ConstantTimeEquals, Table) {
  struct Case {
    std::string a, b;
    bool eq;
  };
  // The last pair differs only after a NUL. The table checks results, not timing.
  for (const auto& c : {Case{"", "", true}, Case{"abc", "abc", true}, Case{"abc", "abd", false},
                        Case{"abc", "ab", false}, Case{"", "a", false},
                        Case{std::string("a\0c", 3), std::string("a\0d", 3), false}})
    EXPECT_EQ(ConstantTimeEquals(c.a, c.b), c.eq) << c.a << " / " << c.b;
}

TEST(Uuid, Version4LowerCase) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> all;
  for (int i = 0; i < 100; ++i) {
    auto u = NewUUID();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    all.insert(u);
  }
  EXPECT_EQ(all.size(), 100u);
}

TEST(Ulid, CrockfordTextAndTimePrefix) {
  // 26 symbols of 5 bits hold 130 bits for a 128-bit id, so the first symbol carries only 3 bits
  // and ends at 7. I, L, O and U are not in the alphabet.
  const std::regex form("[0-7][0-9A-HJKMNP-TV-Z]{25}");
  EXPECT_TRUE(std::regex_match(NewULID(), form));
  // The reference example: 1469918176385 ms is "01ARYZ6S41".
  UlidGenerator gen([] { return std::uint64_t{1469918176385}; });
  std::string id = gen.Next();
  EXPECT_TRUE(std::regex_match(id, form)) << id;
  EXPECT_EQ(id.substr(0, 10), "01ARYZ6S41");
}

TEST(Ulid, MonotonicWithinOneMillisecondAndWhenTheClockStepsBack) {
  std::uint64_t now = 1700000000000;
  // The clock captures now by reference, so assigning to now moves the generator's time.
  UlidGenerator gen([&] { return now; });
  std::string prev = gen.Next();
  for (int i = 0; i < 2000; ++i) {
    if (i == 1000) now -= 5000;  // clock stepped back
    std::string id = gen.Next();
    // Text order equals numeric order because the alphabet ascends in ASCII. With the time part
    // frozen, the remaining symbols must grow with each call.
    ASSERT_LT(prev, id) << i;
    EXPECT_EQ(id.substr(0, 10), prev.substr(0, 10));  // still the same millisecond
    prev = id;
  }
  // now is 5000 ms behind the start, so adding 10000 puts it 5000 ms past the last used
  // millisecond and the prefix must move on.
  now += 10000;
  std::string later = gen.Next();
  EXPECT_LT(prev.substr(0, 10), later.substr(0, 10));
}

TEST(Ulid, ConcurrentCallersGetUniqueIncreasingIds) {
  UlidGenerator gen;
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread appends only to its own vector, and the outer one was sized beforehand, so gen
      // is the only object they contend for.
      for (int i = 0; i < kEach; ++i) got[t].push_back(gen.Next());
    });
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : got) {
    for (std::size_t i = 1; i < v.size(); ++i) EXPECT_LT(v[i - 1], v[i]);
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace

namespace cbt_reserve {

using namespace cbt::util;

std::string draw(std::size_t n) {
  std::string out(n, '\0');
  RandomBytes(std::span<unsigned char>(reinterpret_cast<unsigned char*>(out.data()), n));
  return out;
}

// Small draws come from a per-thread reserve: threads must not share it, and a forked child must
// not hand out what its parent will hand out next.
TEST(RandomBytes, ReserveNeitherSharedByThreadsNorInheritedByAChild) {
  std::set<std::string> seen;
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(seen.insert(draw(16)).second);  // crosses refills
  std::string other;
  // Joined at once, so other is filled before it is compared.
  std::thread([&] { other = draw(16); }).join();
  EXPECT_TRUE(seen.insert(other).second);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string child = draw(16);
    ssize_t n = write(fds[1], child.data(), child.size());
    // _exit() keeps the child from running the remaining tests or flushing output buffers copied
    // from the parent.
    _exit(n == 16 ? 0 : 1);
  }
  // With the parent's write end closed, read() sees end of file if the child dies before writing,
  // where it would otherwise wait forever.
  close(fds[1]);
  char buf[16];
  ASSERT_EQ(read(fds[0], buf, sizeof buf), 16);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The parent draws only now, after the fork: a reserve copied into the child would give both the
  // same next 16 bytes.
  EXPECT_NE(std::string(buf, 16), draw(16));
}

TEST(RandomBytes, UuidsAreVersionFourAndDistinct) {
  const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto u = NewUUID();
    EXPECT_TRUE(std::regex_match(u, v4)) << u;
    EXPECT_TRUE(seen.insert(u).second);
  }
}

}  // namespace cbt_reserve
