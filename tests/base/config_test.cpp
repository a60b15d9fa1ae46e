/*
 * Checks how settings are read from env files and from the process environment: text conversions,
 * which source wins, defaults, and the base URL that goes with a model name. The tests use the
 * real environment of the process, so setenv() is their input and FromEnvironment() is called
 * again to see each change. LoadEnvFile and CheckServerSettings both report success as an empty
 * string and failure as text. EnvGuard clears the touched names at the end of a test, so nothing
 * leaks into the next test of the same process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <unistd.h>

#include "config/config.hpp"

namespace {

using namespace cbt::config;

TEST(Config, BoolAndIntConversions) {
  // Spellings are matched exactly, without trimming or case folding: "True" passes, but "tRUE" and
  // " true" do not.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBool(t)) << t;
  for (const char* f : {"yes", "", "0", "tRUE", " true", "on"}) EXPECT_FALSE(ParseBool(f)) << f;
  // getenv() returns null for an unset variable, and null has to read as false.
  EXPECT_FALSE(ParseBool(nullptr));
  struct Case {
    const char* in;
    std::int64_t out;
  };
  // The whole text must be a number, so "5x" and " 5" give 0, not 5. A value past the 64-bit range
  // also gives 0 and is not clamped, while INT64_MIN itself still parses.
  for (auto c : {Case{"42", 42}, Case{"-7", -7}, Case{"+5", 5}, Case{"word", 0}, Case{"", 0}, Case{"5x", 0},
                 Case{" 5", 0}, Case{"99999999999999999999", 0}, Case{"-9223372036854775808", INT64_MIN}})
    EXPECT_EQ(ParseInt(c.in), c.out) << c.in;
}

// Cleanup runs in the destructor, so it also happens when a failed ASSERT leaves the test early.
// The names are removed, not restored to an earlier value.
struct EnvGuard {
  std::vector<std::string> keys;
  ~EnvGuard() {
    for (auto& k : keys) ::unsetenv(k.c_str());
  }
};

// ctest runs every test as a process of its own, side by side: each file gets its own name.
std::string write_file(const std::string& text) {
  static int n = 0;
  std::string path = ::testing::TempDir() + "cfg_test_" + std::to_string(::getpid()) + "_" + std::to_string(++n) + ".env";
  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // path is handed out.
  std::ofstream(path) << text;
  return path;
}

TEST(Config, EnvFileNeverOverridesPresentVariables) {
  // CBT_T_C and CBT_T_D are listed although only LoadEnvFile sets them.
  EnvGuard g{{"CBT_T_A", "CBT_T_B", "CBT_T_C", "CBT_T_D"}};
  ::setenv("CBT_T_A", "from-env", 1);
  ::setenv("CBT_T_B", "", 1);  // present but empty still wins
  auto path = write_file("# comment\nCBT_T_A=from-file\nCBT_T_B=from-file\nexport CBT_T_C=\"q v\"\nCBT_T_D='x y'\n");
  EXPECT_EQ(LoadEnvFile(path), "");
  EXPECT_STREQ(std::getenv("CBT_T_A"), "from-env");
  EXPECT_STREQ(std::getenv("CBT_T_B"), "");
  EXPECT_STREQ(std::getenv("CBT_T_C"), "q v");
  EXPECT_STREQ(std::getenv("CBT_T_D"), "x y");
}

TEST(Config, EnvFileErrors) {
  EXPECT_NE(LoadEnvFile("/nonexistent/.env"), "");
  EnvGuard g{{"CBT_T_E"}};
  // The valid line comes first on purpose: a loader that applied lines while reading would leave
  // CBT_T_E set.
  auto path = write_file("CBT_T_E=1\nnot a pair\n");
  EXPECT_NE(LoadEnvFile(path), "");
  EXPECT_EQ(std::getenv("CBT_T_E"), nullptr);  // nothing of a malformed file is applied
}

// The parse workers by the machine: half its cores, never fewer than two nor past the bound.
TEST(Config, ParseWorkersDefaultToHalfTheCores) {
  // 5 cores halve to 2 (rounded down), 1 core is raised to 2, and 200 cores would give 100 but
  // stop at 64.
  const std::pair<unsigned, std::int64_t> cases[] = {{1, 2}, {2, 2}, {4, 2}, {5, 2}, {6, 3}, {16, 8}, {200, 64}};
  for (auto [cores, workers] : cases) EXPECT_EQ(DefaultParseWorkers(cores), workers) << cores << " cores";
  EXPECT_GE(UsableCores(), 1u);
}

TEST(Config, DefaultsAndModelTable) {
  // GEMINI_API_KEY is here because FromEnvironment() itself exports it once OPEN_AI_ACTIVE is
  // true.
  EnvGuard g{{"SERVER_ASSET_CACHE_TIME_SECOND", "SERVER_WRITE_BUFFER_SIZE", "OPEN_AI_ACTIVE", "OPEN_AI_MODEL",
              "OPEN_AI_ACCESS_KEY", "GEMINI_API_KEY", "DB_CONNECTION_MAX_OPEN_SIZE", "SERVER_WS_ACTIVE",
              "SERVER_STREAM_THREADS", "PARSE_WORKERS", "PARSE_WORKER_MEMORY_MB", "SERVER_WORKER_NICE"}};
  ::setenv("SERVER_ASSET_CACHE_TIME_SECOND", "-3", 1);
  ::setenv("PARSE_WORKERS", "0", 1);
  ::setenv("SERVER_STREAM_THREADS", "0", 1);
  ::setenv("DB_CONNECTION_MAX_OPEN_SIZE", "many", 1);
  ::setenv("SERVER_WS_ACTIVE", "1", 1);
  auto c = FromEnvironment();
  // The -3 set above is replaced by the default 900, and the 0 stream threads by 256. "many"
  // parses as 0, and for this database setting 0 is kept.
  EXPECT_EQ(c.Server.ServerAssetCache, 900);
  EXPECT_EQ(c.Server.WriteBufferSize, 4096);
  EXPECT_EQ(c.Server.StreamThreads, 256);
  EXPECT_EQ(c.Database.ConnMaxOpenSize, 0);
  EXPECT_TRUE(c.Server.WebSocketActive);
  ::setenv("SERVER_ASSET_CACHE_TIME_SECOND", "30", 1);
  EXPECT_EQ(FromEnvironment().Server.ServerAssetCache, 30);
  ::setenv("SERVER_STREAM_THREADS", "8", 1);
  EXPECT_EQ(FromEnvironment().Server.StreamThreads, 8);
  // c is a snapshot taken before the later setenv() calls. PARSE_WORKERS was "0" then, which
  // selects the count derived from the machine.
  EXPECT_EQ(c.Parse.Workers, DefaultParseWorkers(UsableCores()));
  EXPECT_EQ(c.Parse.WorkerMemoryMB, 1024);
  EXPECT_EQ(c.Server.WorkerNice, 0);
  EXPECT_EQ(CheckServerSettings(c), "");
  ::setenv("SERVER_WORKER_NICE", "14", 1);
  EXPECT_EQ(CheckServerSettings(FromEnvironment()), "");
  ::setenv("SERVER_WORKER_NICE", "15", 1);
  EXPECT_EQ(CheckServerSettings(FromEnvironment()),
            "SERVER_WORKER_NICE must be between 0 and 14 (0: the process's own), not 15");
  ::setenv("PARSE_WORKERS", "3", 1);
  ::setenv("PARSE_WORKER_MEMORY_MB", "512", 1);
  EXPECT_EQ(FromEnvironment().Parse.Workers, 3);
  EXPECT_EQ(FromEnvironment().Parse.WorkerMemoryMB, 512);

  ::setenv("OPEN_AI_MODEL", "gemini-2.5-pro", 1);
  ::setenv("OPEN_AI_ACCESS_KEY", "k1", 1);
  c = FromEnvironment();  // inactive: model kept, no base, no key exported
  EXPECT_EQ(c.OpenAI.Model, "gemini-2.5-pro");
  EXPECT_EQ(c.OpenAI.BaseURL, "");
  EXPECT_EQ(std::getenv("GEMINI_API_KEY"), nullptr);

  ::setenv("OPEN_AI_ACTIVE", "true", 1);
  c = FromEnvironment();
  // A Gemini model gets no base URL even when active; the access key is passed on through
  // GEMINI_API_KEY instead.
  EXPECT_EQ(c.OpenAI.BaseURL, "");
  EXPECT_STREQ(std::getenv("GEMINI_API_KEY"), "k1");
  ::setenv("OPEN_AI_MODEL", "deepseek-reasoner", 1);
  EXPECT_EQ(FromEnvironment().OpenAI.BaseURL, "https://api.deepseek.com/v1/");
  ::setenv("OPEN_AI_MODEL", "gpt-4o", 1);
  EXPECT_EQ(FromEnvironment().OpenAI.BaseURL, "https://api.openai.com/v1/");
  ::setenv("OPEN_AI_MODEL", "GPT-4o", 1);
  c = FromEnvironment();
  // Model names are case-sensitive: "GPT-4o" is not recognised and falls back to gpt-4o-mini with
  // its URL.
  EXPECT_EQ(c.OpenAI.Model, "gpt-4o-mini");
  EXPECT_EQ(c.OpenAI.BaseURL, "https://api.openai.com/v1/");
}

}  // namespace
