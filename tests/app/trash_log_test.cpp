/*
 * Checks the log of removed or changed records: one line per entry in violation/trash-<date>.txt
 * below a storage folder, made of a JSON head with time, id and correlation text and, directly
 * after it, the record as JSON. Each test builds the repository on a folder of its own, mostly
 * with a clock it controls, stores entries and then reads the day's file back as raw lines.
 * Covered are the exact layout, records that have no JSON form, the change of day, many threads
 * writing at once, and failures to create or open the file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/json.hpp>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "domain/errors.hpp"
#include "repository/trash_repository.hpp"
#include "util/fields.hpp"

namespace {

namespace fs = std::filesystem;
using cbt::repository::TrashRepositoryImpl;

// Holds one member of each kind the log has to write: integer, text, nullable text and floating
// point.
struct Question {
  std::int64_t Id = 0;
  std::string Pertanyaan;
  cbt::NullString Audio;
  double Score = 0;
};
// The log writes the member names, "Id" and "Pertanyaan", in the order listed here, and not the
// lower-case names given beside them.
CBT_RECORD(Question, CBT_FIELD(Id, "id", ""), CBT_FIELD(Pertanyaan, "pertanyaan", ""), CBT_FIELD(Audio, "audio", ""),
           CBT_FIELD(Score, "score", ""))

class TrashLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; the folder is still cleared first, as an
    // aborted run may have left one under a reused id.
    root_ = fs::temp_directory_path() /
            ("trash-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Splits at line feeds only and requires the last byte to be one, so a cut-off entry is noticed.
  // A file that is missing or empty gives no lines and passes that check, so callers assert the
  // count.
  static std::vector<std::string> Lines(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(all.substr(start, nl - start));
    EXPECT_EQ(start, all.size()) << "file does not end with a line feed";
    return lines;
  }

  // Local midnight starting 5 March 2025, in microseconds, whatever the zone.
  static std::int64_t LocalMidnight() {
    // Years count from 1900 and months from 0, so 125 and 2 mean March 2025; tm_isdst = -1 lets
    // mktime work out daylight saving time for the zone.
    std::tm tm{};
    tm.tm_year = 125;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm)) * 1000000;
  }

  fs::path root_;
};

TEST_F(TrashLog, EntryLayoutAndMissingFolder) {
  // 9:05:03 is 32703 seconds, and the extra 250000 microseconds must not appear in the stamp,
  // which stops at whole seconds.
  const std::int64_t t = LocalMidnight() + (9 * 3600 + 5 * 60 + 3) * 1000000LL + 250000;
  TrashRepositoryImpl repo(root_.string(), [&] { return t; });
  ASSERT_FALSE(fs::exists(root_ / "violation"));

  Question q{7, "Berapa <b>2 & 3</b>?", cbt::NullString::none(), 2.5};
  repo.Store(cbt::Context::background(), "UPDATE_QUESTION", "01JCOR", q);

  const fs::path file = root_ / "violation" / "trash-2025-03-05.txt";
  ASSERT_TRUE(fs::exists(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the file, since it holds whole records.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto lines = Lines(file);
  ASSERT_EQ(lines.size(), 1u);
  // The raw string needs its own delimiter: the pattern contains )" after the zone, which would
  // end a plain one. The zone may be Z or an offset, depending on the machine.
  const std::regex head(
      R"re(\{"Time":"2025-03-05T09:05:03(Z|[+-]\d\d:\d\d)","Id":"UPDATE_QUESTION","Cor":"01JCOR"\}(.*))re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, head)) << lines[0];
  EXPECT_EQ(m[2].str(),
            R"({"Id":7,"Pertanyaan":"Berapa \u003cb\u003e2 \u0026 3\u003c/b\u003e?",)"
            R"("Audio":{"String":"","Valid":false},"Score":2.5})");
}

TEST_F(TrashLog, ListsUnserialisableRecordsAndAppends) {
  TrashRepositoryImpl repo(root_.string(), [] { return LocalMidnight(); });
  std::vector<Question> list{{1, "a", cbt::NullString("x.mp3"), 1}, {2, "b", {}, 0}};
  repo.Store(cbt::Context::background(), "DELETE_PESERTA", "C1", list);
  // JSON has no form for NaN, so the whole record is dropped instead of being written in part; the
  // empty text in the next call leads to the same line.
  repo.Store(cbt::Context::background(), "DELETE_QUESTION", "C1", Question{3, "nan", {}, std::nan("")});
  repo.StoreJson(cbt::Context::background(), "DELETE_QUESTION", "C1", "");

  auto lines = Lines(root_ / "violation" / "trash-2025-03-05.txt");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("Cor":"C1"}[{"Id":1,)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("Audio":{"String":"x.mp3","Valid":true})"), std::string::npos) << lines[0];
  // A record that cannot be written leaves the head alone on its line.
  EXPECT_EQ(lines[1].back(), '}');
  EXPECT_EQ(lines[1].find("nan"), std::string::npos);
  // The last 11 characters are exactly "Cor":"C1"} with its quotes, so nothing follows the head.
  EXPECT_EQ(lines[1].substr(lines[1].size() - 11), R"("Cor":"C1"})");
  EXPECT_EQ(lines[2].substr(lines[2].size() - 11), R"("Cor":"C1"})");
}

TEST_F(TrashLog, EntryJustAfterMidnightStartsTheNewDay) {
  std::int64_t now = LocalMidnight() - 1000;  // 23:59:59.999 on 4 March
  // The clock reads `now` by reference, so the assignment below moves the repository's time. The
  // same object serves both days, which shows that the file is chosen for each entry and not once
  // at construction.
  TrashRepositoryImpl repo(root_.string(), [&] { return now; });
  repo.StoreJson(cbt::Context::background(), "DELETE_PESERTA", "A", "[]");
  now = LocalMidnight();
  repo.StoreJson(cbt::Context::background(), "DELETE_PESERTA", "B", "[]");

  auto before = Lines(root_ / "violation" / "trash-2025-03-04.txt");
  auto after = Lines(root_ / "violation" / "trash-2025-03-05.txt");
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(before[0].find(R"("Time":"2025-03-04T23:59:59)"), std::string::npos) << before[0];
  EXPECT_NE(after[0].find(R"("Time":"2025-03-05T00:00:00)"), std::string::npos) << after[0];
}

TEST_F(TrashLog, ConcurrentWritersNeverInterleaveOrTear) {
  TrashRepositoryImpl repo(root_.string(), [] { return LocalMidnight(); });
  constexpr int kWriters = 16, kEach = 100;
  // Sizes from a few bytes to past a page, with every 25th entry far beyond a pipe buffer.
  auto size = [](std::int64_t w, std::int64_t i) -> std::size_t {
    // Depends on writer and index alone, so the check below can compute the expected length again.
    // Writer 1, entry 1 gives (7919 + 104729) % 9000 = 4648 characters.
    return i % 25 == 0 ? 150000 : static_cast<std::size_t>((i * 7919 + w * 104729) % 9000);
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // Each writer fills its text with its own letter, a for 0, b for 1 and so on, so a piece
        // of another writer's entry would show.
        Question q{i, std::string(size(w, i), static_cast<char>('a' + w)), {}, 0};
        repo.Store(cbt::Context::background(), "UPDATE_QUESTION", "W" + std::to_string(w), q);
      }
    });
  for (auto& t : threads) t.join();

  auto lines = Lines(root_ / "violation" / "trash-2025-03-05.txt");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kWriters * kEach));
  std::map<std::string, std::vector<bool>> seen;
  for (const auto& line : lines) {
    auto end = line.find('}');  // the head holds no braces inside its strings here
    ASSERT_NE(end, std::string::npos);
    auto head = boost::json::parse(line.substr(0, end + 1)).as_object();
    // Parsing throws on a torn record and on anything after its end.
    auto rec = boost::json::parse(line.substr(end + 1)).as_object();
    std::string cor(head.at("Cor").as_string());
    int w = std::stoi(cor.substr(1));
    auto i = rec.at("Id").as_int64();
    auto text = rec.at("Pertanyaan").as_string();
    ASSERT_EQ(text.size(), size(w, i));
    ASSERT_EQ(text.find_first_not_of(static_cast<char>('a' + w)), boost::json::string::npos);
    auto& marks = seen[cor];
    // Adds the 100 false marks the first time a writer is seen; later calls leave the marks as
    // they are.
    marks.resize(kEach);
    EXPECT_FALSE(marks[static_cast<std::size_t>(i)]) << "duplicate " << cor << " " << i;
    marks[static_cast<std::size_t>(i)] = true;
  }
  // Together with 1600 lines, no duplicates and 100 places per writer, 16 writers mean that every
  // entry arrived exactly once.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters));
}

TEST_F(TrashLog, FailuresAreReturned) {
  // The storage folder is a plain file: the folder cannot be made.
  { std::ofstream(root_ / "file") << "x"; }
  TrashRepositoryImpl repo((root_ / "file").string());
  // A failed write reaches the caller as an exception, so an entry cannot get lost unnoticed.
  EXPECT_THROW(repo.StoreJson(cbt::Context::background(), "DELETE_PESERTA", "A", "[]"), cbt::domain::Failure);
  // The day's file is a folder: it cannot be opened for writing.
  TrashRepositoryImpl day(root_.string(), [] { return LocalMidnight(); });
  // A folder under the file's name stops the opening even for root, which missing permissions
  // would not.
  fs::create_directories(root_ / "violation" / "trash-2025-03-05.txt");
  EXPECT_THROW(day.StoreJson(cbt::Context::background(), "DELETE_PESERTA", "A", "[]"), cbt::domain::Failure);
}

}  // namespace
