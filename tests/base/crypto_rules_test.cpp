#include <gtest/gtest.h>

#include "domain/errors.hpp"
#include "domain/setting.hpp"
#include "util/crypto.hpp"
#include "util/keys.hpp"

namespace {

using namespace cbt::util;

TEST(AnswerShape, MatchingWithExtraItems) {
  struct Case {
    const char* answer;
    bool valid;
  };
  const Case cases[] = {
      {R"([["a","b"],["c","d"]])", true},
      {R"([["a","b"]])", true},
      {R"([[null,null]])", true},
      {R"([["a",null],[null,"b"]])", true},
      {R"([])", false},
      {R"([["a"]])", false},
      {R"([["a","b","c"]])", false},
      {R"([["a",1]])", false},
      {R"([["a","b"],["c",true]])", false},  // one bad pair spoils the whole answer
      {R"([["a",{}]])", false},
      {R"([["a",["b"]]])", false},
      {R"([null])", false},
      {R"(["ab"])", false},
      {R"([[]])", false},
      {R"({"a":"b"})", false},
      {R"("a")", false},
      {"null", false},
      {"", false},
      {"not json", false},
      {R"([["a","b"]],)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateStudentAnswer(c.answer, 10), c.valid) << c.answer;
  for (int type : {0, 1, 2, 9, 11, 16}) {
    EXPECT_TRUE(ValidateStudentAnswer("not json", type));
    EXPECT_TRUE(ValidateStudentAnswer("[]", type));
  }
}

TEST(DeviceRule, Table) {
  const std::string browser(kExamBrowserUserAgent);
  const std::string ext(kExtensionDeviceName);
  using Rules = std::vector<DeviceRule>;
  struct Case {
    const char* name;
    Rules rules;
    std::string ua, device;
    bool admitted;
  };
  const Case cases[] = {
      {"no rules", {}, "curl/8", "", true},
      {"01 word present", {{"01", "Android"}}, "Mozilla/5.0 (Linux; Android 13)", "", true},
      {"01 word absent", {{"01", "Android"}}, "Mozilla/5.0 (Windows NT 10.0)", "", false},
      {"01 case-sensitive", {{"01", "Android"}}, "mozilla (linux; android 13)", "", false},
      {"01 empty value", {{"01", ""}}, "anything", "", true},
      {"unknown code then empty code", {{"99", "x"}, {"", ""}}, "anything", "", true},
      {"unknown code only", {{"99", ""}}, "anything", "", false},
      {"00 exam browser", {{"00", ""}}, browser, "", true},
      {"00 prefix of exam browser", {{"00", ""}}, browser.substr(0, 79), "", false},
      {"00 exam browser with more", {{"00", ""}}, browser + " ", "", false},
      {"02 extension device", {{"02", ""}}, "Mozilla", ext, true},
      {"02 other device", {{"02", ""}}, "Mozilla", "chromeextvarnholtcbt", false},
      {"00+02 other client", {{"00", ""}, {"02", ""}}, "Mozilla", "phone", false},
      {"00+02 extension", {{"00", ""}, {"02", ""}}, "Mozilla", ext, true},
      {"00+02 browser", {{"00", ""}, {"02", ""}}, browser, "", true},
      {"later rule admits", {{"01", "iPad"}, {"01", "Android"}}, "Linux; Android", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetDeviceValidation(std::span<const DeviceRule>(c.rules), c.ua, c.device), c.admitted) << c.name;

  // The settings record works directly.
  std::vector<cbt::domain::Setting> rules{{"01", "Android"}};
  EXPECT_TRUE(GetDeviceValidation(rules, "Android 13", ""));
  EXPECT_FALSE(GetDeviceValidation(rules, "iOS", ""));
}

TEST(StartupKeys, WrongLengthsNameTheSettingNeverTheValue) {
  cbt::config::Config cfg;
  cfg.Security.BackupKey = "0123456789abcdef";
  cfg.Security.DbTextKey = "0123456789abcdef0123456789ABCDEF";
  EXPECT_NO_THROW(CheckKeys(cfg));

  struct Case {
    std::string backup, db, setting;
  };
  const Case cases[] = {
      {"", cfg.Security.DbTextKey, "SECURITY_BACKUP_KEY"},
      {"secret-backup-key-17", cfg.Security.DbTextKey, "SECURITY_BACKUP_KEY"},
      {cfg.Security.BackupKey, "", "SECURITY_DB_TEXT_KEY"},
      {cfg.Security.BackupKey, "secret-db-key-of-the-wrong-size", "SECURITY_DB_TEXT_KEY"},
  };
  for (const auto& c : cases) {
    cbt::config::Config bad = cfg;
    bad.Security.BackupKey = c.backup;
    bad.Security.DbTextKey = c.db;
    try {
      CheckKeys(bad);
      ADD_FAILURE() << "accepted " << c.setting;
    } catch (const cbt::domain::Failure& e) {
      std::string msg = e.what();
      EXPECT_NE(msg.find(c.setting), std::string::npos) << msg;
      EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
    }
  }
}

}  // namespace
