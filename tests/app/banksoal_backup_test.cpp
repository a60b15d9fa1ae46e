// The single-bank archive against the test database: backup then restore as a new bank (on a
// database that has lost the original), the owner rule, restoring twice, the payload key, and
// archives that would write outside their media folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "app/banksoal_import_test_fixture.hpp"
#include "domain/banksoal_backup.hpp"
#include "domain/storage.hpp"
#include "helper/backup_archive.hpp"

namespace {

using namespace cbt;
using namespace cbt::importtest;
using cbt::testing::list_files;
using cbt::testing::make_zip;
using cbt::testing::read_file;
using cbt::testing::docx::png;

// Adds the archive side to the import fixture: finding the file behind a backup's URL, restoring
// it and finding the new bank, and building archives by hand with a chosen key and chosen entries.
class BanksoalBackup : public BanksoalImport {
 protected:
  // The storage path of the archive a backup answered as a public URL.
  std::string archive_of(const std::string& url) {
    // What follows the prefix is the path below the storage folder, so the URL must contain
    // "/wormhole/".
    const std::string prefix = "/wormhole/";
    return storage / url.substr(url.find(prefix) + prefix.size());
  }
  // The banks restored from an archive of the bank coded `code` ("<code>-XXXX"), newest first.
  std::vector<std::string> restored_from(const std::string& code) {
    std::vector<std::string> out;
    // Compares the first characters with the code and its dash: for "CR1" the first four must be
    // "CR1-". This leaves out the original bank, whose code has no suffix, and, unlike LIKE, gives
    // "_" and "%" in a code no special meaning.
    std::istringstream in(sql("SELECT id FROM banksoals WHERE left(kode_banksoal, " + std::to_string(code.size() + 1) +
                              ") = '" + code + "-' ORDER BY created_at DESC"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }
  // The new bank's id; `unwritten` holds the number of stored files the restore did not write.
  std::string restore(const std::string& archive, const std::string& code) {
    // The new bank is recognised by counting before and after, since the id comes from the
    // database and not from the service's answer. The list is newest first, so its front is the
    // bank just made.
    const auto before = restored_from(code).size();
    unwritten = service::RestoreBanksoal(as(), repo, cfg, archive).Unwritten;
    const auto after = restored_from(code);
    EXPECT_EQ(after.size(), before + 1);
    // An ASSERT cannot be used in a function that returns a value, so an empty list is caught here
    // before front() is called on it.
    if (after.empty()) return {};
    owns_bank(after.front());
    return after.front();
  }
  // An archive of our own making: the payload (encrypted with `key`) and further entries.
  std::string crafted(const domain::BackupBanksoalData& data, const std::string& key,
                      std::vector<cbt::testing::RawEntry> files) {
    const std::string path = uploads / (dbtest::uniq("crafted") + ".zip");
    // The payload is put in front of the given entries, under the name the restore looks for. The
    // key is a parameter so that a test can encrypt with one the restore must refuse.
    files.insert(files.begin(), {"backup.qorv", util::EncryptAES(json::to_record_json(data), key)});
    make_zip(path, files);
    return path;
  }
  // The smallest payload used here: a bank without questions and one media folder. Tests add
  // questions and answers where they need them.
  domain::BackupBanksoalData minimal(const std::string& folder) {
    domain::BackupBanksoalData d;
    d.Banksoal.Id = util::NewUUID();
    d.Banksoal.KodeBanksoal = dbtest::uniq("CR");
    d.Banksoal.CreatedAt = NullTime(Time{timeutil::now_us()});
    domain::Media dir;
    dir.Id = util::NewUUID();
    dir.Name = folder;
    dir.IsDirectory = true;
    // The folder row hangs on the bank's id; this link tells which folder belongs to the archived
    // bank.
    dir.ParentId = d.Banksoal.Id;
    d.Medias.push_back(dir);
    return d;
  }
  // Set by restore on each call, so it must be read before the next one.
  std::size_t unwritten = 0;
};

// The real storage helper, whose bank archive starts only after a pause: zipping that outlasts
// the caller's deadline.
class SlowZipping final : public domain::StorageHelper {
 public:
  // Holds the real helper and forwards to it; the bank archive is the one call that is delayed.
  SlowZipping(std::shared_ptr<domain::StorageHelper> real, std::chrono::milliseconds pause)
      : real_(std::move(real)), pause_(pause) {}
  std::string GetAssetURL(std::string_view p) const override { return real_->GetAssetURL(p); }
  std::string ReverseAssetPath(std::string_view t) const override { return real_->ReverseAssetPath(t); }
  std::string StoreBackup(const Context& c, std::string_view t, std::string_view p) override {
    return real_->StoreBackup(c, t, p);
  }
  std::string StoreBanksoalBackup(const Context& c, std::string_view t, std::string_view k, std::string_view p,
                                  const std::vector<std::string>& folders) override {
    // The pause comes before the real call, so a deadline shorter than the pause has passed by the
    // time zipping begins.
    std::this_thread::sleep_for(pause_);
    return real_->StoreBanksoalBackup(c, t, k, p, folders);
  }
  std::string StoreBase64Image(const cbt::Context& c, std::string_view t, const domain::DataURLText& d,
                               const std::function<void(std::uint64_t)>& written) override {
    return real_->StoreBase64Image(c, t, d, written);
  }

 private:
  std::shared_ptr<domain::StorageHelper> real_;
  std::chrono::milliseconds pause_;
};

TEST_F(BanksoalBackup, RestoreOnADatabaseWithoutTheBankGivesAnEqualBank) {
  std::string item;
  const std::string competenceId = competence(item);
  const auto b = bank(competenceId);
  const std::string subject = util::NewUUID();
  sql("INSERT INTO matpels (id, kode_mapel, nama, created_at) VALUES ('" + subject + "', 'GEO', 'Geografi', now())");
  // Gives the bank a subject and an author: the owner rule is tested against "teacher-1", and both
  // values must come back with the restored bank.
  sql("UPDATE banksoals SET matpel_id = '" + subject + "', author = 'teacher-1' WHERE id = '" + b.id + "'");
  run(b.id, upload("questions.docx", "soal.docx"));
  const auto original = repo.SoalRepository->FindByBanksoalId(Context(), b.id, 0);
  // Listed before the backup, so the files the backup itself adds show up as a difference later.
  const auto originalFiles = list_files(storage.path());

  // the author may archive it; another teacher may not
  EXPECT_THROW(service::BackupBanksoal(as("EVAL", "teacher-2"), repo, helper, cfg, b.id), domain::DomainError);
  const std::string url = service::BackupBanksoal(as("EVAL", "teacher-1"), repo, helper, cfg, b.id);
  const std::string archive = archive_of(url);
  ASSERT_TRUE(std::filesystem::exists(archive)) << url;
  const std::string saved = uploads / "bank.qorv.zip";
  // The copy lies outside the storage folder, as a file carried to another server would.
  std::filesystem::copy_file(archive, saved);

  // another server: none of the bank's rows, its subject, competence or files
  const std::string code = sql("SELECT kode_banksoal FROM banksoals WHERE id = '" + b.id + "'");
  // The deletes go from the leaves up: answers are found through their questions, and questions
  // through the bank, so the reverse order would leave rows that no later statement finds.
  sql("DELETE FROM jawaban_soals WHERE soal_id IN (SELECT id FROM soals WHERE banksoal_id = '" + b.id + "')");
  sql("DELETE FROM soals WHERE banksoal_id = '" + b.id + "'");
  sql("DELETE FROM medias WHERE parent_id IN ('" + b.id + "', '" + b.folderId + "')");
  sql("DELETE FROM banksoals WHERE id = '" + b.id + "'");
  sql("DELETE FROM matpels WHERE id = '" + subject + "'");
  sql("DELETE FROM competence_items WHERE competence_id = '" + competenceId + "'");
  sql("DELETE FROM competences WHERE id = '" + competenceId + "'");
  // The images must leave the disk too; otherwise the later check would find the old files and
  // prove nothing about the restore.
  std::filesystem::remove_all(storage / b.folder);

  const std::string restored = restore(saved, code);
  EXPECT_NE(restored, b.id);
  const std::string newCode = sql("SELECT kode_banksoal FROM banksoals WHERE id = '" + restored + "'");
  EXPECT_EQ(newCode.rfind(code + "-", 0), 0u) << newCode;
  // The suffix is a dash and four characters, hence five more than the archived code.
  EXPECT_EQ(newCode.size(), code.size() + 5);
  // Subject, author and competence keep their archived ids, while the bank and its questions get
  // new ones.
  EXPECT_EQ(sql("SELECT matpel_id || '|' || author || '|' || competence_id FROM banksoals WHERE id = '" + restored + "'"),
            subject + "|teacher-1|" + competenceId);
  EXPECT_EQ(sql("SELECT kode_mapel FROM matpels WHERE id = '" + subject + "'"), "GEO");
  EXPECT_EQ(sql("SELECT count(*) FROM competence_items WHERE competence_id = '" + competenceId + "'"), "2");

  const auto copies = repo.SoalRepository->FindByBanksoalId(Context(), restored, 0);
  ASSERT_EQ(copies.size(), original.size());
  for (std::size_t i = 0; i < copies.size(); ++i) {
    EXPECT_NE(copies[i].Id, original[i].Id);
    EXPECT_EQ(copies[i].Pertanyaan, original[i].Pertanyaan);
    EXPECT_EQ(copies[i].TipeSoal, original[i].TipeSoal);
    EXPECT_EQ(copies[i].CreatedAt.value.us, original[i].CreatedAt.value.us) << "the archived order is kept";
  }
  std::vector<std::string> ids;
  for (const auto& s : copies) ids.push_back(s.Id);
  EXPECT_EQ(repo.JawabanSoalRepository->FindBySoalIds(Context(), ids).size(), 7u);

  // the images load again: the same files under the same paths, with rows in the new folder row
  EXPECT_EQ(list_files(storage.path()).size(), originalFiles.size() + 2) << "plus the payload file and the archive";
  const auto folder = repo.MediaRepository->FindByParentId(Context(), restored);
  // The folder keeps its archived name, because the question texts hold paths that begin with it;
  // a new name would break their images.
  EXPECT_EQ(folder.Name, b.folder);
  auto files = repo.MediaRepository->FindByParentIds(Context(), {folder.Id});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_file(storage / files[0].Name), png());
  EXPECT_NE(copies[0].Pertanyaan.find(files[0].Name), std::string::npos);

  // restoring again gives a second bank with its own code
  const std::string again = restore(saved, code);
  EXPECT_EQ(unwritten, 0u) << "the files already in place count as written";
  EXPECT_NE(sql("SELECT kode_banksoal FROM banksoals WHERE id = '" + again + "'"), newCode);
  EXPECT_EQ(repo.SoalRepository->FindByBanksoalId(Context(), again, 0).size(), original.size());
  owns_competence(competenceId);
  // The subject was inserted by plain SQL in this test and made again by the restore, so the test
  // removes it itself.
  sql("DELETE FROM matpels WHERE id = '" + subject + "'");
}

// The route's deadline bounds the database reads, not the zipping of the media files after them.
TEST_F(BanksoalBackup, ZippingMayOutlastTheDeadline) {
  const auto b = bank();
  // The file is put on disk without a media row, yet it is expected in the archive: the media part
  // is taken from the folder itself.
  cbt::testing::write_file(storage / (b.folder + "/audio.mp3"), std::string(100000, 'a'));
  // The wrapper receives a copy of the old pointer before the assignment replaces it, so the real
  // helper stays alive inside it.
  helper.StorageHelper = std::make_shared<SlowZipping>(helper.StorageHelper, std::chrono::milliseconds(400));
  // The deadline of 200 ms is half the pause of 400 ms, so it has run out when the archive is
  // written, and the backup must still succeed.
  const std::string url = service::BackupBanksoal(as().with_timeout(std::chrono::milliseconds(200)), repo, helper,
                                                  cfg, b.id);
  helper::ArchiveReader reader(archive_of(url));
  std::vector<std::string> names;
  for (const auto& e : reader.entries()) names.push_back(e.name);
  // The payload comes first, and media entries begin with "/" and the folder name. The restore
  // tests build their entries in this form.
  EXPECT_EQ(names, (std::vector<std::string>{"backup.qorv", "/" + b.folder + "/audio.mp3"}));
  EXPECT_ANY_THROW(service::BackupBanksoal(as().with_timeout(std::chrono::milliseconds(0)), repo, helper, cfg, b.id))
      << "the reads keep the deadline";
}

TEST_F(BanksoalBackup, ArchivesThatWouldWriteOutsideTheirFolders) {
  const std::string folder = "directory-media-" + util::NewULID();
  auto data = minimal(folder);
  const std::string code = data.Banksoal.KodeBanksoal;
  // One entry lies in the bank's own folder. The others climb out of it, climb out of the storage
  // folder, name a folder of another bank, or are a symbolic link: the mode 0120777 in the upper
  // 16 bits marks a Unix link, whose content is its target.
  const std::string path = crafted(data, cfg.Security.BackupKey,
                                   {{"/" + folder + "/ok.png", png()},
                                    {"/" + folder + "/../../escape.png", png()},
                                    {"/../outside.png", png()},
                                    {"/directory-media-OTHER/x.png", png()},
                                    {"/" + folder + "/link.png", "/etc/passwd", ZIP_OPSYS_UNIX, 0120777u << 16}});
  const std::string id = restore(path, code);
  // The four refused entries are counted rather than failing the restore, so the bank and its
  // proper file still arrive.
  EXPECT_EQ(unwritten, 4u);
  EXPECT_EQ(list_files(storage.path()), (std::vector<std::string>{folder + "/ok.png"}));
  // The listing above covers the storage folder; a file written beside it has to be looked for
  // separately.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(storage.path()).parent_path() / "outside.png"));
  EXPECT_EQ(repo.MediaRepository->FindByParentId(Context(), id).Name, folder);
}

TEST_F(BanksoalBackup, PayloadKeysAndFailures) {
  const std::string folder = "directory-media-" + util::NewULID();
  // an archive made with the installation default key stays readable
  auto old = minimal(folder);
  // The key comes from a default-constructed Config, while the restore runs with the fixture's
  // cfg. Archives encrypted with either key must open.
  restore(crafted(old, config::Config{}.Security.BackupLegacyKey, {{"/" + folder + "/a.png", png()}}),
          old.Banksoal.KodeBanksoal);
  EXPECT_EQ(list_files(storage.path()).size(), 1u);

  const std::string other = "directory-media-" + util::NewULID();
  auto data = minimal(other);
  // Checks that a refused archive leaves neither a bank with the code in data nor the folder named
  // in other. The archives passed to it share that code and folder, so one that left something
  // behind would also fail the next check.
  auto expect_refused = [&](const std::string& archive) {
    EXPECT_ANY_THROW(service::RestoreBanksoal(as(), repo, cfg, archive));
    EXPECT_TRUE(restored_from(data.Banksoal.KodeBanksoal).empty());
    EXPECT_FALSE(std::filesystem::exists(storage / other)) << "nothing written";
  };
  expect_refused(crafted(data, "fedcba9876543210", {{"/" + other + "/a.png", png()}}));
  const std::string noPayload = uploads / "nopayload.zip";
  make_zip(noPayload, {{"/" + other + "/a.png", png()}});
  // The error is caught by hand because its kind matters: a zip without the payload must report
  // missing data, not just throw.
  try {
    service::RestoreBanksoal(as(), repo, cfg, noPayload);
    ADD_FAILURE() << "restored without payload";
  } catch (const domain::DomainError& e) {
    EXPECT_TRUE(e.is(domain::ErrDataNotFound));
  }
  cbt::testing::write_file(uploads / "damaged.zip", "no archive");
  expect_refused(uploads / "damaged.zip");

  // a failing insert: no bank, and the files it wrote are gone again
  repo.JawabanSoalRepository = std::make_shared<FailingRows>(repo.JawabanSoalRepository);
  domain::Soal q;
  q.Id = util::NewUUID();
  q.BanksoalId = data.Banksoal.Id;
  q.TipeSoal = 1;
  q.Pertanyaan = "q";
  q.CreatedAt = NullTime(Time{timeutil::now_us()});
  data.Souls.push_back(q);
  domain::JawabanSoal j;
  j.Id = util::NewUUID();
  j.SoalId = q.Id;
  j.TextJawaban = std::string("a");
  data.SoulsAnswers.push_back(j);
  expect_refused(crafted(data, cfg.Security.BackupKey, {{"/" + other + "/a.png", png()}}));
  // The folder's media row must be gone as well, not just the file on disk.
  EXPECT_EQ(sql("SELECT count(*) FROM medias WHERE name = '" + other + "'"), "0");
}

}  // namespace
