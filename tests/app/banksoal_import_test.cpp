// The document upload of a question bank against the test database: the reader chosen by the file
// name, questions, answer-key rows and media rows stored in one transaction, the competence link,
// and that a failure after the reading leaves no question, row, media row or image behind.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/document_fixture.hpp"
#include "component/db.hpp"
#include "component/sql.hpp"
#include "db/db_env.hpp"
#include "domain/media.hpp"
#include "helper/html_processing_helper.hpp"
#include "helper/storage_helper.hpp"
#include "helper/word_processing_helper.hpp"
#include "helper/zip_processing_helper.hpp"
#include "repository/banksoal_repository.hpp"
#include "repository/competence_repository.hpp"
#include "repository/db_repository.hpp"
#include "repository/jawaban_soal_repository.hpp"
#include "repository/media_repository.hpp"
#include "repository/soal_repository.hpp"
#include "service/banksoal_import.hpp"
#include "support/server_process.hpp"
#include "util/crypto.hpp"
#include "util/time.hpp"

namespace {

using namespace cbt;
using cbt::testing::list_files;
using cbt::testing::make_zip;
using cbt::testing::TempDir;
using cbt::testing::docx::png;
const std::string kFixtures = std::string(CBT_SOURCE_DIR) + "/tests/fixtures/import/";

// Answer-key rows that cannot be stored: the failure comes after the questions' insert.
class FailingRows final : public domain::JawabanSoalRepository {
 public:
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
  void Save(const Context& c, const domain::JawabanSoal& r) override { real_->Save(c, r); }
  void SaveAll(const Context& c, const std::vector<domain::JawabanSoal>& r) override { real_->SaveAll(c, r); }
  void SaveAllTx(const Context&, domain::Tx&, const std::vector<domain::JawabanSoal>&) override {
    throw domain::Failure("disk full");
  }
  void SaveTx(const Context& c, domain::Tx& tx, const domain::JawabanSoal& r) override { real_->SaveTx(c, tx, r); }
  void UpdateTx(const Context& c, domain::Tx& tx, const domain::JawabanSoal& r) override { real_->UpdateTx(c, tx, r); }

 private:
  std::shared_ptr<domain::JawabanSoalRepository> real_;
};

class BanksoalImport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::test_db_available()) GTEST_SKIP() << "no test database";
    cfg.Storage.Path = storage.path();
    db = component::Db(component::Pool::open(dbtest::pool_opts(2, 8)));
    repo.DbRepository = repository::NewDbRepository(db);
    repo.BanksoalRepository = repository::NewBanksoalRepository(db);
    repo.MediaRepository = repository::NewMediaRepository(db);
    repo.CompetenceRepository = repository::NewCompetenceRepository(db);
    repo.SoalRepository = repository::NewSoalRepository(db, cfg);
    repo.JawabanSoalRepository = repository::NewJawabanSoalRepository(db, cfg);
    helper.WordProcessingHelper = helper::NewWordProcessingHelper();
    helper.HtmlProcessingHelper = helper::NewHtmlProcessingHelper();
    helper.ZipProcessingHelper = helper::NewZipProcessingHelper();
  }
  void TearDown() override {
    for (const auto& b : banks_) {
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

  struct Bank {
    std::string id, folderId, folder;
  };
  // A bank (locked, to show the import ignores the lock) with its media folder row.
  Bank bank(const std::string& competenceId = "", bool withFolder = true) {
    domain::Banksoal b;
    b.Id = util::NewUUID();
    b.KodeBanksoal = dbtest::uniq("IMP");
    b.IsLocked = true;
    if (!competenceId.empty()) b.CompetenceId = competenceId;
    b.CreatedAt = NullTime(Time{timeutil::now_us()});
    db.on(Context::background()).exec(component::Insert("banksoals").record(b));
    banks_.push_back(b.Id);
    Bank out{b.Id, "", ""};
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
      it.CreatedAt = NullTime(Time{timeutil::now_us() + i * 1000});
      repo.CompetenceRepository->SaveItem(Context::background(), it);
      laterItem = it.Id;
    }
    return id;
  }
  // The uploaded file under the client's name.
  std::string upload(const std::string& fixture, const std::string& name) {
    const std::string path = uploads / name;
    std::filesystem::copy_file(kFixtures + fixture, path, std::filesystem::copy_options::overwrite_existing);
    return path;
  }
  void run(const std::string& bankId, const std::string& path) {
    service::UploadBanksoalDocument(Context().with_timeout(std::chrono::seconds(60)), repo, helper, cfg, bankId, path);
  }

  TempDir storage, uploads;
  config::Config cfg;
  component::Db db;
  container::Repository repo;
  container::Helper helper;

 private:
  std::vector<std::string> banks_, competences_;
};

TEST(DocumentKind, ByTheClientsFileName) {
  using service::DocumentKind;
  const std::pair<const char*, DocumentKind> cases[] = {
      {"/tmp/x/soal.docx", DocumentKind::Word},       {"/tmp/x/soal.DOCX", DocumentKind::Unsupported},
      {"/tmp/x/CITRA_.zip", DocumentKind::ImageZip},  {"/tmp/x/CITRA_a.zip", DocumentKind::ImageZip},
      {"/tmp/x/citra_a.zip", DocumentKind::HtmlPage}, {"/tmp/CITRA_x/soal.zip", DocumentKind::HtmlPage},
      {"/tmp/x/soal.pdf", DocumentKind::Unsupported}, {"/tmp/x/zip", DocumentKind::Unsupported},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(service::DocumentKindOf(path), kind) << path;
}

TEST(GoogleDocumentId, FromTheRequest) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://docs.google.com/document/d/1AbC_d-E/edit", "1AbC_d-E"},
      {"/x/y/ID9/z", "ID9"},
      {"1AbC_d-E", "1AbC_d-E"},
      {"", ""},
      {"/a/b", ""},
      {"https://docs.google.com/document/d/a%20b/edit", ""},
      {"id with space", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(service::GoogleDocumentId(in), want) << in;
}

TEST_F(BanksoalImport, WordDocumentIntoALockedBankWithCompetence) {
  std::string item;
  const auto b = bank(competence(item));
  run(b.id, upload("questions.docx", "soal.docx"));

  auto soals = repo.SoalRepository->FindByBanksoalIdOrderByCreatedAt(Context(), b.id);
  ASSERT_EQ(soals.size(), 5u);
  std::vector<int> types;
  for (const auto& s : soals) types.push_back(s.TipeSoal);
  EXPECT_EQ(types, (std::vector<int>{1, 2, 6, 5, 8})) << "document order";
  EXPECT_EQ(soals[0].CompetenceItemId.value, item) << "KD-1 names the later of two items with that code";
  EXPECT_FALSE(soals[1].CompetenceItemId.valid) << "KD-2 names no item";
  EXPECT_EQ(soals[1].Supports.value, R"({"REF_ESAY":"Jawaban \u0026 alasan"})");
  std::vector<std::string> ids;
  for (const auto& s : soals) ids.push_back(s.Id);
  auto rows = repo.JawabanSoalRepository->FindBySoalIds(Context(), ids);
  EXPECT_EQ(rows.size(), 7u);  // PG 3, SKT 1, JD 2, BNR 1
  EXPECT_TRUE(rows[1].Correct) << "option B of the first question";

  auto files = repo.MediaRepository->FindByParentIds(Context(), {b.folderId});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_FALSE(files[0].IsDirectory);
  EXPECT_EQ(files[0].Name.rfind(b.folder + "/", 0), 0u);
  EXPECT_NE(soals[0].Pertanyaan.find("{{.BaseURL}}/wormhole/" + files[0].Name), std::string::npos);
  EXPECT_EQ(cbt::testing::read_file(storage / files[0].Name), png());
}

TEST_F(BanksoalImport, HtmlPageAndImageZip) {
  const auto b = bank();
  run(b.id, upload("questions-html.zip", "soal.zip"));
  EXPECT_EQ(repo.SoalRepository->FindByBanksoalIdOrderByCreatedAt(Context(), b.id).size(), 5u);
  EXPECT_EQ(repo.MediaRepository->FindByParentIds(Context(), {b.folderId}).size(), 1u);

  const std::string zip = uploads / "CITRA_set.zip";
  make_zip(zip, {{"2_B_3.png", png()}, {"1_A_2.png", png()}, {"readme.txt", "x"}});
  run(b.id, zip);
  auto soals = repo.SoalRepository->FindByBanksoalIdOrderByCreatedAt(Context(), b.id);
  ASSERT_EQ(soals.size(), 7u);
  EXPECT_EQ(soals[5].TipeSoal, 15);
  EXPECT_EQ(repo.MediaRepository->FindByParentIds(Context(), {b.folderId}).size(), 3u);
  EXPECT_EQ(list_files(storage.path()).size(), 3u);
}

TEST_F(BanksoalImport, FailureAfterReadingLeavesNothing) {
  const auto b = bank();
  repo.JawabanSoalRepository = std::make_shared<FailingRows>(repo.JawabanSoalRepository);
  EXPECT_THROW(run(b.id, upload("questions.docx", "soal.docx")), domain::Failure);
  EXPECT_TRUE(repo.SoalRepository->FindByBanksoalIdOrderByCreatedAt(Context(), b.id).empty());
  EXPECT_TRUE(repo.MediaRepository->FindByParentIds(Context(), {b.folderId}).empty());
  EXPECT_TRUE(list_files(storage.path()).empty()) << "the stored images are removed again";
}

TEST_F(BanksoalImport, Refusals) {
  const auto b = bank();
  auto expect_error = [&](const std::string& bankId, const std::string& path, const domain::DomainError& want) {
    try {
      run(bankId, path);
      ADD_FAILURE() << path << " accepted";
    } catch (const domain::DomainError& e) {
      EXPECT_TRUE(e.is(want)) << e.what();
    }
  };
  expect_error(b.id, upload("questions.docx", "soal.DOCX"), service::ErrFileNotSupported);
  expect_error(util::NewUUID(), upload("questions.docx", "soal.docx"), domain::ErrDataNotFound);
  expect_error(bank("", false).id, upload("questions.docx", "soal.docx"), domain::ErrDataNotFound);
  try {
    service::GoogleInsertBanksoal(Context(), repo, helper, cfg, util::NewUUID(), "doc");
    ADD_FAILURE() << "google insert ran while off";
  } catch (const domain::DomainError& e) {
    EXPECT_TRUE(e.is(service::ErrGoogleNotActive));
  }
  EXPECT_TRUE(list_files(storage.path()).empty());
}

}  // namespace
