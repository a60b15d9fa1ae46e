/*
 * Packs stored files and a payload into a backup zip, reads it back and checks what comes out and
 * what must stay out. The fixture builds a storage helper over a temporary folder; its two store
 * methods return a path relative to that folder, which ArchiveReader then opens. The reader hands
 * out the payload through Read and the other entries through Extract, where the BackupKind decides
 * how an entry name becomes a storage path. Further tests feed the reader zips made by hand, with
 * hostile names, sizes over the limits or damaged bytes, and look at the target folder afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <regex>

#include "app/storage_fixture.hpp"
#include "app/zip_fixture.hpp"
#include "config/config.hpp"
#include "domain/errors.hpp"
#include "helper/backup_archive.hpp"
#include "helper/storage_helper.hpp"
#include "util/crypto.hpp"

namespace {

using cbt::helper::ArchiveLimits;
using cbt::helper::ArchiveReader;
using cbt::helper::BackupKind;
using cbt::testing::TempDir;
using cbt::testing::list_files;
using cbt::testing::read_file;
using cbt::testing::write_file;
using Outcome = ArchiveReader::Outcome;
using V = std::vector<std::string>;

constexpr const char* kKey = "0123456789abcdef";

std::string random_bytes(std::size_t n) {
  std::string s(n, '\0');
  cbt::util::RandomBytes(std::span(reinterpret_cast<unsigned char*>(s.data()), s.size()));
  return s;
}

V entry_names(ArchiveReader& r) {
  V out;
  for (const auto& e : r.entries()) out.push_back(e.name);
  return out;
}

using cbt::testing::make_zip;
using cbt::testing::RawEntry;

class BackupArchiveTest : public ::testing::Test {
 protected:
  BackupArchiveTest() {
    std::filesystem::create_directory(root);
    cfg.Storage.Path = root;
    cfg.Server.ServerAssetURL = "https://cbt.example.sch.id";
    helper = cbt::helper::NewStorageHelper(cfg);
  }
  TempDir parent;
  // Built from parent, so parent has to be declared before it: members are initialised in the
  // order of their declaration.
  std::string root = parent / "storage";
  cbt::config::Config cfg;
  std::shared_ptr<cbt::domain::StorageHelper> helper;
};

TEST_F(BackupArchiveTest, MasterArchiveRestoresEveryByteAndLeavesOutWhatItMust) {
  // The map keeps its keys sorted, which is also the order in which the archive entries and
  // list_files are expected below, so a new file needs no ordering by hand. The logo's explicit
  // length of 7 keeps the zero byte inside the string, and empty.bin covers a file without
  // content.
  const std::map<std::string, std::string> kept{
      {"b.txt", "plain"},
      {"directory-media-01/sub/deep/a.jpeg", random_bytes(300000)},
      {"empty.bin", ""},
      {"qorv-setting/logo.png", std::string("\x89PNG\0\r\n", 7) + random_bytes(5000)},
      {"x.GZ", "upper-case extension is archived"},
  };
  for (const auto& [rel, bytes] : kept) write_file(root + "/" + rel, bytes);
  // Two kinds of rule are hit here: the lower-case endings .gz and .fiber, at the top and in
  // deeper folders, and words in the path. A word counts inside a file name too, as in
  // m/report-excel-output.txt.
  for (const char* rel : {"y.gz", "z.fiber", "qorv-backup/old.qorv.zip", "excel-output/r.xlsx",
                          "student-answers/s.png", "m/report-excel-output.txt", "m/deeper/q.fiber"})
    write_file(root + "/" + rel, "left out");
  // A symbolic link is left out of the archive as well: link.png is missing from the entries
  // expected below, although its ending is an accepted one.
  ASSERT_EQ(::symlink("/etc/passwd", (root + "/link.png").c_str()), 0);

  const std::string json = R"({"jurusans":[{"Id":"1","Nama":"IPA"}]})";
  const std::string payload = cbt::util::EncryptAES(json, kKey);
  const std::string path = helper->StoreBackup(cbt::Context::background(), "qorv-backup", payload);

  // The 26 characters are digits and capitals without I, L, O and U. Cutting the last four
  // characters, .zip, from the path gives the name of the payload file that stays beside the
  // archive.
  ASSERT_TRUE(std::regex_match(path, std::regex(R"(qorv-backup/data-master-[0-9A-HJKMNP-TV-Z]{26}\.qorv\.zip)"))) << path;
  EXPECT_EQ(read_file(root + "/" + path.substr(0, path.size() - 4)), payload);  // the side file stays
  EXPECT_EQ(cbt::testing::mode_of(root + "/" + path), 0644u);

  ArchiveReader reader(root + "/" + path);
  EXPECT_EQ(entry_names(reader), (V{"backup.qorv", "/storage/b.txt", "/storage/directory-media-01/sub/deep/a.jpeg",
                                    "/storage/empty.bin", "/storage/qorv-setting/logo.png", "/storage/x.GZ"}));
  ASSERT_NE(reader.payload(), nullptr);
  // DecryptAES takes the key first, EncryptAES above takes it last. Both arguments can be strings,
  // so swapping them would still compile.
  EXPECT_EQ(cbt::util::DecryptAES(kKey, reader.Read(*reader.payload())), json);

  TempDir restored;
  for (const auto& e : reader.entries()) {
    // The payload is recognised by its address, so the loop variable must stay a reference; a copy
    // would have another address and the payload would be extracted as a stored file.
    if (&e == reader.payload()) continue;
    auto r = reader.Extract(e, restored.path(), BackupKind::Master);
    EXPECT_EQ(r.outcome, Outcome::Written) << e.name << ": " << r.error;
  }
  V expected;
  for (const auto& [rel, bytes] : kept) {
    expected.push_back(rel);
    EXPECT_EQ(read_file(restored / rel), bytes) << rel;
    EXPECT_EQ(cbt::testing::mode_of(restored / rel), 0644u) << rel;
  }
  EXPECT_EQ(list_files(restored.path()), expected);
  EXPECT_EQ(cbt::testing::mode_of(restored / "directory-media-01/sub"), 0755u);
}

TEST_F(BackupArchiveTest, EntriesCarryOnlyTheirNameAndAreDeflated) {
  write_file(root + "/qorv-setting/a.png", std::string(1000, 'a'));
  const std::string path = root + "/" + helper->StoreBackup(cbt::Context::background(), "qorv-backup", "payload");

  const std::string bytes = read_file(path);
  ASSERT_GE(bytes.size(), 14u);
  // Reads a little-endian 16-bit field of the first local header. The casts to unsigned char keep
  // bytes above 127 from turning negative. The bytes 0x21 0x00 give 33, which is month 1 shifted
  // left by 5 plus day 1, with the year counted from 1980 in the bits above.
  auto u16 = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
                                          static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8; };
  EXPECT_EQ(bytes.substr(0, 4), std::string("PK\3\4"));
  EXPECT_EQ(u16(8), 8u);   // method: Deflate
  EXPECT_EQ(u16(10), 0u);   // time 00:00:00
  EXPECT_EQ(u16(12), 33u);  // date 1980-01-01, the earliest a ZIP entry can name

  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr);
  ASSERT_EQ(zip_get_num_entries(za, 0), 2);
  for (zip_uint64_t i = 0; i < 2; ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(za, i, 0, &st), 0);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    // Both values are expected to be 0, so they start at 99: a call that filled in nothing would
    // fail the checks.
    zip_uint8_t opsys = 99;
    zip_uint32_t attr = 99;
    zip_file_get_external_attributes(za, i, 0, &opsys, &attr);
    EXPECT_EQ(opsys, ZIP_OPSYS_DOS);
    EXPECT_EQ(attr, 0u);
  }
  zip_discard(za);
}

TEST_F(BackupArchiveTest, StorageFolderWhosePathHoldsAnExcludedWordArchivesOnlyThePayload) {
  // The exclusion looks at the whole path, the storage folder's own name included.
  // qorv-setting/a.png holds no excluded word, yet it is left out because excel-output-store does.
  const std::string odd = parent / "excel-output-store";
  write_file(odd + "/qorv-setting/a.png", "a");
  cfg.Storage.Path = odd;
  const std::string path = helper->StoreBackup(cbt::Context::background(), "qorv-backup", "p");
  ArchiveReader reader(odd + "/" + path);
  EXPECT_EQ(entry_names(reader), V{"backup.qorv"});
}

TEST_F(BackupArchiveTest, BankArchiveHoldsEachListedFolderOnceAndRestoresIt) {
  write_file(root + "/directory-media-A/one.png", "1");
  write_file(root + "/directory-media-A/sub/two.png", "22");
  write_file(root + "/directory-media-B/three.png", "333");
  write_file(root + "/directory-media-B/three.png.gz", "compressed copy");
  write_file(root + "/directory-media-C/not-listed.png", "x");
  // This folder lies beside the storage folder, so the listed name ../outside would lead to it if
  // it were followed.
  write_file(parent / "outside/secret.txt", "secret");

  const std::string path = helper->StoreBanksoalBackup(
      cbt::Context::background(), "qorv-backup", "BK/../01", "payload",
      {"directory-media-A", "directory-media-A", "directory-media-B", "directory-media-missing", "../outside"});
  // In the bank's code the slashes become underscores and the dots stay: BK/../01 gives BK_.._01,
  // which is a single file name without a folder step.
  ASSERT_TRUE(std::regex_match(path, std::regex(R"(qorv-backup/BK_\.\._01-banksoal-[0-9A-Z]{26}\.qorv\.zip)"))) << path;

  ArchiveReader reader(root + "/" + path);
  V names = entry_names(reader);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "backup.qorv");
  // Sorting starts at the second name so that the payload keeps its checked first place. That
  // needs at least one name, hence the assertion above.
  std::sort(names.begin() + 1, names.end());  // folders come in no fixed order
  EXPECT_EQ(names, (V{"backup.qorv", "/directory-media-A/one.png", "/directory-media-A/sub/two.png",
                      "/directory-media-B/three.png"}));

  TempDir restored;
  for (const auto& e : reader.entries()) {
    if (&e == reader.payload()) continue;
    EXPECT_EQ(reader.Extract(e, restored.path(), BackupKind::Bank).outcome, Outcome::Written) << e.name;
  }
  EXPECT_EQ(list_files(restored.path()),
            (V{"directory-media-A/one.png", "directory-media-A/sub/two.png", "directory-media-B/three.png"}));
  EXPECT_EQ(read_file(restored / "directory-media-A/sub/two.png"), "22");
}

TEST_F(BackupArchiveTest, BankArchiveOfAMissingFolderHoldsOnlyThePayload) {
  const std::string path =
      helper->StoreBanksoalBackup(cbt::Context::background(), "qorv-backup", "K1", "p", {"directory-media-none"});
  ArchiveReader reader(root + "/" + path);
  EXPECT_EQ(entry_names(reader), V{"backup.qorv"});
}

// A master name loses its first folder whatever it is called, so /other-name/a.png becomes a.png;
// a bank name keeps that folder. Either kind must begin with one slash. Doubled slashes and single
// dots inside a bank path are cleaned away, but a name with two dots is refused even where it
// would stay inside, as in /a/../b.
TEST(BackupArchiveNames, StoragePathOfEntryNames) {
  struct Case {
    const char* name;
    BackupKind kind;
    const char* path;  // nullptr: not written
  } cases[] = {
      {"/storage/qorv-setting/a.png", BackupKind::Master, "qorv-setting/a.png"},
      {"/other-name/a.png", BackupKind::Master, "a.png"},
      {"/storage", BackupKind::Master, nullptr},
      {"/storage/", BackupKind::Master, nullptr},
      {"/storage/../../evil", BackupKind::Master, nullptr},
      {"/storage//etc/passwd", BackupKind::Master, nullptr},
      {"/directory-media-A/x/y.png", BackupKind::Bank, "directory-media-A/x/y.png"},
      {"/a//b/./c.png", BackupKind::Bank, "a/b/c.png"},
      {"/../evil", BackupKind::Bank, nullptr},
      {"/a/../../evil", BackupKind::Bank, nullptr},
      {"/a/../b", BackupKind::Bank, nullptr},
      {"//etc/passwd", BackupKind::Bank, nullptr},
      {"plain", BackupKind::Bank, nullptr},
  };
  for (const auto& c : cases) {
    auto p = ArchiveReader::StoragePathOf(c.name, c.kind);
    if (c.path) {
      EXPECT_EQ(p.value_or("<none>"), c.path) << c.name;
    } else {
      EXPECT_FALSE(p.has_value()) << c.name << " -> " << p.value_or("");
    }
  }
}

TEST(BackupArchiveReader, HostileEntriesAreNeverWrittenOutsideTheTarget) {
  TempDir dir, storage, outside;
  ASSERT_EQ(::symlink(outside.path().c_str(), (storage / "link-out").c_str()), 0);
  const std::string zip = dir / "hostile.zip";
  make_zip(zip, {
                    {"backup.qorv", "old"},
                    {"/../evil1.txt", "x"},
                    {"/a/../../evil2.txt", "x"},
                    {"//" + outside.path().substr(1) + "/evil3.txt", "x"},
                    {"/link-out/evil4.txt", "x"},
                    {"/sym", outside.path(), ZIP_OPSYS_UNIX, 0120777u << 16},
                    {"/folder/", "", ZIP_OPSYS_UNIX, 040755u << 16},
                    {"/ok/fine.txt", "fine", ZIP_OPSYS_UNIX, 0100000u << 16},  // recorded mode 0000
                    {"backup.qorX", "new"},
                });
  // libzip refuses a name twice: rename the last entry afterwards (names are outside the checksum).
  std::string bytes = read_file(zip);
  // Offset 10 is the X of backup.qorX. The name stands in the entry's local header and again in
  // the central directory, so the loop runs until no copy is left; each change removes the match
  // it found.
  for (auto at = bytes.find("backup.qorX"); at != std::string::npos; at = bytes.find("backup.qorX")) bytes[at + 10] = 'v';
  write_file(zip, bytes);
  ArchiveReader reader(zip);
  ASSERT_NE(reader.payload(), nullptr);
  EXPECT_EQ(reader.Read(*reader.payload()), "new");  // of several payload entries the last counts

  std::map<std::string, Outcome> outcomes;
  for (const auto& e : reader.entries()) {
    if (e.name != "backup.qorv") outcomes[e.name] = reader.Extract(e, storage.path(), BackupKind::Bank).outcome;
  }
  for (const auto& [name, outcome] : outcomes)
    EXPECT_EQ(outcome, name == "/ok/fine.txt" ? Outcome::Written : Outcome::Skipped) << name;

  EXPECT_TRUE(list_files(outside.path()).empty());
  EXPECT_TRUE(list_files(dir.path()) == V{"hostile.zip"});
  EXPECT_EQ(list_files(storage.path()), (V{"link-out", "ok/fine.txt"}));
  EXPECT_EQ(cbt::testing::mode_of(storage / "ok/fine.txt"), 0644u);
}

TEST(BackupArchiveReader, SizeCapsAndDamagedEntriesLeaveExistingFilesAlone) {
  TempDir dir, storage;
  const std::string zip = dir / "a.zip";
  const std::string body(100, 'b');
  make_zip(zip, {{"/m/big.txt", body}, {"/m/second.txt", body}, {"/m/third.txt", body}});

  {
    // Each body has 100 bytes, one more than both limits of 99. Read reports this by throwing,
    // Extract by its outcome.
    ArchiveReader reader(zip, ArchiveLimits{.max_payload_bytes = 99, .max_entry_bytes = 99, .max_total_bytes = 250});
    EXPECT_THROW(reader.Read(reader.entries()[0]), cbt::domain::Failure);
    EXPECT_EQ(reader.Extract(reader.entries()[0], storage.path(), BackupKind::Bank).outcome, Outcome::CopyFailed);
  }
  {
    // The total is counted across the calls on one reader: 100 and 200 bytes fit into 250, the
    // third file would make 300. A fresh reader for each entry would not show this.
    ArchiveReader reader(zip, ArchiveLimits{.max_payload_bytes = 1000, .max_entry_bytes = 1000, .max_total_bytes = 250});
    EXPECT_EQ(reader.Extract(reader.entries()[0], storage.path(), BackupKind::Bank).outcome, Outcome::Written);
    EXPECT_EQ(reader.Extract(reader.entries()[1], storage.path(), BackupKind::Bank).outcome, Outcome::Written);
    EXPECT_EQ(reader.Extract(reader.entries()[2], storage.path(), BackupKind::Bank).outcome, Outcome::CopyFailed);
  }
  EXPECT_EQ(list_files(storage.path()), (V{"m/big.txt", "m/second.txt"}));  // no temporary file left

  // A stored entry whose bytes were damaged fails its check: the file already there stays.
  write_file(storage / "n/f.txt", "old");
  const std::string content = "the new content of the file";
  // Stored without compression, the content appears in the zip as it is and can be found there.
  // Flipping 0x20 at offset 4 turns the n of new into N; the length stays the same, so it is the
  // checksum that fails.
  make_zip(zip, {{"/n/f.txt", content, ZIP_OPSYS_UNIX, 0100644u << 16, ZIP_CM_STORE}});
  std::string bytes = read_file(zip);
  bytes[bytes.find(content) + 4] ^= 0x20;
  write_file(zip, bytes);
  ArchiveReader reader(zip);
  EXPECT_EQ(reader.Extract(reader.entries()[0], storage.path(), BackupKind::Bank).outcome, Outcome::CopyFailed);
  EXPECT_EQ(read_file(storage / "n/f.txt"), "old");
}

TEST(BackupArchiveReader, NotAnArchiveFailsCleanly) {
  TempDir dir;
  write_file(dir / "x.zip", "this is not a zip archive at all");
  EXPECT_THROW(ArchiveReader(dir / "x.zip"), cbt::domain::Failure);
  EXPECT_THROW(ArchiveReader(dir / "missing.zip"), cbt::domain::Failure);
}

TEST_F(BackupArchiveTest, PassedDeadlineCancelsTheArchive) {
  write_file(root + "/qorv-setting/a.png", random_bytes(200000));
  auto ctx = cbt::Context::background().with_timeout(std::chrono::milliseconds(0));
  EXPECT_THROW(helper->StoreBackup(ctx, "qorv-backup", "p"), cbt::domain::DeadlineExceeded);
  // The check covers names ending in .zip, so a payload file beside the archive may remain; an
  // unfinished archive may not.
  for (const auto& f : list_files(root + "/qorv-backup")) EXPECT_FALSE(f.ends_with(".zip")) << f;
}

}  // namespace
