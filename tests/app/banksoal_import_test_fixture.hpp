/*
 * Builds the repositories, readers and image storage on the test database and two temporary
 * directories, so that tests call the import service directly with a context and need no HTTP
 * server. SetUp fills cfg, repo and helper; bank() and competence() insert rows and note their
 * ids, upload() puts a fixture file on disk, and run() hands both to the service. TearDown deletes
 * by the noted ids, so rows made in another way must be registered through owns_bank or
 * owns_competence. A test may replace a member of repo before run(), which is how FailingRows gets
 * in front of the real repository.
 */
#pragma once
// The document import and the single-bank archive on the test database: the repositories and
// readers they use, a bank with its media folder, a competence, uploads under a client's name,
// and answer-key rows that cannot be stored.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/document_fixture.hpp"
#include "component/db.hpp"
#include "component/sql.hpp"
#include "db/db_env.hpp"
#include "domain/media.hpp"
#include "reader/html/page.hpp"
#include "helper/storage_helper.hpp"
#include "reader/word/document.hpp"
#include "reader/zip/images.hpp"
#include "repository/backup_repository.hpp"
#include "repository/banksoal_chain_repository.hpp"
#include "repository/banksoal_repository.hpp"
#include "repository/matpel_repository.hpp"
#include "repository/competence_repository.hpp"
#include "repository/db_repository.hpp"
#include "repository/jawaban_soal_repository.hpp"
#include "repository/media_repository.hpp"
#include "repository/soal_repository.hpp"
#include "service/banksoal_import.hpp"
#include "support/server_process.hpp"
#include "util/crypto.hpp"
#include "util/time.hpp"

namespace cbt::importtest {

using namespace cbt;
using cbt::testing::list_files;
using cbt::testing::make_zip;
using cbt::testing::TempDir;
using cbt::testing::docx::png;
// Ends with a slash, because upload() appends the fixture's name directly.
inline const std::string kFixtures = std::string(CBT_SOURCE_DIR) + "/tests/fixtures/import/";

// Answer-key rows that cannot be stored: the failure comes after the questions' insert.
class FailingRows final : public domain::JawabanSoalRepository {
 public:
  // The real repository is shared, so it lives on after the test has put this wrapper in its
  // place.
  explicit FailingRows(std::shared_ptr<domain::JawabanSoalRepository> real) : real_(std::move(real)) {}
  void DeleteAllTx(const Context& c, domain::Tx& tx) override { real_->DeleteAllTx(c, tx); }
  void DeleteNotInTx(const Context& c, domain::Tx& tx, const std::string& id,
                     const std::vector<std::string>& keep) override {
    real_->DeleteNotInTx(c, tx, id, keep);
  }
  void FindById(const Context& c, const std::string& id, domain::JawabanSoal& out) override { real_->FindById(c, id, out); }
  std::vector<domain::JawabanSoal> FindBySoalIds(const Context& c, const std::vector<std::string>& ids) override {
    return real_->FindBySoalIds(c, ids);
  }
  std::vector<domain::JawabanSoal> FindBySoalIdsTx(const Context& c, domain::Tx& tx,
                                                   const std::vector<std::string>& ids) override {
    return real_->FindBySoalIdsTx(c, tx, ids);
  }
  void Save(const Context& c, const domain::JawabanSoal& r) override { real_->Save(c, r); }
  void SaveAll(const Context& c, const std::vector<domain::JawabanSoal>& r) override { real_->SaveAll(c, r); }
  // The one method that does not delegate. It throws before it touches the transaction, so the
  // transaction itself stays usable and it is the caller that must give up and roll back.
  void SaveAllTx(const Context&, domain::Tx&, const std::vector<domain::JawabanSoal>&) override {
    throw domain::Failure("disk full");
  }
  void SaveTx(const Context& c, domain::Tx& tx, const domain::JawabanSoal& r) override { real_->SaveTx(c, tx, r); }
  bool UpdateTx(const Context& c, domain::Tx& tx, const domain::JawabanSoal& r) override {
    return real_->UpdateTx(c, tx, r);
  }

 private:
  std::shared_ptr<domain::JawabanSoalRepository> real_;
};

class BanksoalImport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once, but TearDown still runs. Its lists are empty then, so it
    // sends no SQL to the missing database.
    if (!test::test_db_available()) GTEST_SKIP() << "no test database";
    // Set before cfg is handed to the repositories and the storage helper below, so that images go
    // to this test's own directory.
    cfg.Storage.Path = storage.path();
    db = component::Db(component::Pool::open(dbtest::pool_opts(2, 8)));
    repo.DbRepository = repository::NewDbRepository(db);
    repo.BanksoalRepository = repository::NewBanksoalRepository(db);
    repo.MediaRepository = repository::NewMediaRepository(db);
    repo.CompetenceRepository = repository::NewCompetenceRepository(db);
    repo.SoalRepository = repository::NewSoalRepository(db, cfg);
    repo.JawabanSoalRepository = repository::NewJawabanSoalRepository(db, cfg);
    repo.BanksoalChainRepository = repository::NewBanksoalChainRepository(db);
    repo.MatpelRepository = repository::NewMatpelRepository(db);
    repo.BackupRepository = repository::NewBackupRepository(db);  // the restore lock
    cfg.Security.BackupKey = "0123456789abcdef";
    helper.StorageHelper = helper::NewStorageHelper(cfg);
    helper.WordProcessingHelper = reader::word::NewWordProcessingHelper();
    helper.HtmlProcessingHelper = reader::html::NewHtmlProcessingHelper();
    helper.ZipProcessingHelper = reader::zip::NewZipProcessingHelper();
  }
  void TearDown() override {
    for (const auto& b : banks_) {
      // Children go first: the answer-key rows are found through their questions and the media
      // files through their folder row. With the parents deleted first, these subqueries would
      // find nothing and the rows would stay behind.
      sql("DELETE FROM jawaban_soals WHERE soal_id IN (SELECT id FROM soals WHERE banksoal_id = '" + b + "')");
      sql("DELETE FROM soals WHERE banksoal_id = '" + b + "'");
      sql("DELETE FROM medias WHERE parent_id IN (SELECT id FROM medias WHERE parent_id = '" + b + "')");
      sql("DELETE FROM medias WHERE parent_id = '" + b + "'");
      sql("DELETE FROM banksoals WHERE id = '" + b + "'");
    }
    for (const auto& c : competences_) {
      sql("DELETE FROM competence_items WHERE competence_id = '" + c + "'");
      sql("DELETE FROM competences WHERE id = '" + c + "'");
    }
  }

  std::string sql(const std::string& text) { return test::run_sql(text); }

  // folderId is the media row's id, the parent of the stored images; folder is its name, the first
  // part of their paths. Both are empty for a bank made without a folder.
  struct Bank {
    std::string id, folderId, folder;
  };
  // A bank (locked, to show the import ignores the lock) with its media folder row.
  Bank bank(const std::string& competenceId = "", bool withFolder = true) {
    domain::Banksoal b;
    b.Id = util::NewUUID();
    b.KodeBanksoal = dbtest::uniq("IMP");
    b.IsLocked = true;
    // Without a competence the column keeps its unset value instead of receiving an empty string.
    if (!competenceId.empty()) b.CompetenceId = competenceId;
    b.CreatedAt = NullTime(Time{timeutil::now_us()});
    // Inserted directly, not through the service, so that the bank can start out locked. No author
    // is set, which is why a teacher's import into it is refused.
    db.on(Context::background()).exec(component::Insert("banksoals").record(b));
    banks_.push_back(b.Id);
    Bank out{b.Id, "", ""};
    // Turned off to test how the import treats a bank whose folder row is missing.
    if (withFolder) {
      domain::Media m;
      m.Id = util::NewUUID();
      m.Name = "directory-media-" + util::NewULID();
      m.IsDirectory = true;
      m.ParentId = b.Id;
      m.CreatedAt = Time{timeutil::now_us()};
      repo.MediaRepository->Save(Context::background(), m);
      out.folderId = m.Id;
      out.folder = m.Name;
    }
    return out;
  }
  // A competence with items; of the two items coded KD-1 the later one counts.
  std::string competence(std::string& laterItem) {
    const std::string id = util::NewUUID();
    // Noted before the first insert, so TearDown also covers a competence whose items failed to
    // save.
    competences_.push_back(id);
    domain::Competence c;
    c.Id = id;
    c.Code = dbtest::uniq("K");
    c.Name = "Kompetensi";
    c.CreatedBy = util::NewUUID();
    c.CreatedAt = NullTime(Time{timeutil::now_us()});
    repo.CompetenceRepository->Save(Context::background(), c);
    for (int i = 0; i < 2; ++i) {
      domain::CompetenceItem it;
      it.Id = util::NewUUID();
      it.CompetenceId = id;
      it.Code = "KD-1";
      it.Name = "Butir";
      // The second item is at least 1000 microseconds later, even when both clock reads give the
      // same value. Without the offset, which item is the later one could be left open.
      it.CreatedAt = NullTime(Time{timeutil::now_us() + i * 1000});
      repo.CompetenceRepository->SaveItem(Context::background(), it);
      // Overwritten on each pass, so after the loop it holds the id of the second item.
      laterItem = it.Id;
    }
    return id;
  }
  // The uploaded file under the client's name.
  std::string upload(const std::string& fixture, const std::string& name) {
    const std::string path = uploads / name;
    // The copy replaces an earlier one, since a test may upload several times under the same name.
    // The name matters because the import chooses its reader by it.
    std::filesystem::copy_file(kFixtures + fixture, path, std::filesystem::copy_options::overwrite_existing);
    return path;
  }
  // The caller: a head master unless a test says otherwise.
  Context as(const std::string& role = "EVIL", const std::string& id = "head-1") {
    // The deadline of 60 seconds ends an import that hangs on the database.
    Context ctx = Context().with_timeout(std::chrono::seconds(60));
    dto::UserData u;
    u.Id = id;
    u.Role = role;
    // The service takes the caller's id and role from this key, where a request's guard would
    // otherwise have put them.
    ctx.set_value(dto::kUserKey, u);
    return ctx;
  }
  void run(const std::string& bankId, const std::string& path, const Context& ctx) {
    service::UploadBanksoalDocument(ctx, repo, helper, cfg, bankId, path);
  }
  void run(const std::string& bankId, const std::string& path) { run(bankId, path, as()); }

  // Two directories, so that listing storage counts the images the import stored and not the
  // uploaded documents.
  TempDir storage, uploads;
  config::Config cfg;
  component::Db db;
  container::Repository repo;
  container::Helper helper;

  // Banks and competences the test made otherwise (a restore): removed at the end.
  void owns_bank(const std::string& id) { banks_.push_back(id); }
  void owns_competence(const std::string& id) { competences_.push_back(id); }

 private:
  std::vector<std::string> banks_, competences_;
};

}  // namespace cbt::importtest
