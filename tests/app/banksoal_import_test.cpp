// The document upload of a question bank against the test database: the reader chosen by the file
// name, questions, answer-key rows and media rows stored in one transaction, the competence link,
// and that a failure after the reading leaves no question, row, media row or image behind.
#include <gtest/gtest.h>

#include "app/banksoal_import_test_fixture.hpp"
#include "collection/alpha_docx/alpha_docx.hpp"
#include "domain/soal.hpp"
#include "util/json.hpp"

namespace {

using namespace cbt;
using namespace cbt::importtest;
using cbt::testing::list_files;
using cbt::testing::make_zip;
using cbt::testing::docx::png;

// The kind depends on the last path component and its exact spelling. The upper-case .DOCX ending
// and the lower-case citra_ prefix do not match, and CITRA_ in a directory name does not turn
// soal.zip into an image set. A name that is just "zip", without the dot, has no ending to match.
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

// The tables an import reports as skipped are the ones the converter stores nothing for.
TEST(ImportsTypeCode, AgreesWithTheConverter) {
  // Codes outside the type table: empty, wrong case, trailing blank and unknown. The loop below
  // checks agreement between the two functions, not a fixed answer for each code.
  std::vector<std::string> codes = {"", "pg", "PG ", "XYZ"};
  for (const auto& t : domain::kTipeSoals)
    if (!t.ImportCode.empty()) codes.emplace_back(t.ImportCode);
  for (const auto& code : codes) {
    // The question gets a key and two options, so that an empty conversion is due to its type code
    // and not to missing content.
    dto::Soul s;
    s.Ts = code;
    s.Kj = "A";
    s.Ops = {{"A", "x"}, {"B", "y"}};
    domain::Banksoal bank;
    bank.Id = util::NewUUID();
    const auto out = collection::alpha_docx::New({s}, bank, {})->Get();
    EXPECT_EQ(service::ImportsTypeCode(code), !out.soals.empty()) << code;
    EXPECT_EQ(service::SkippedTables({s}).size(), out.soals.empty() ? 1u : 0u) << code;
  }
  // Table numbers count from 1 and include the accepted tables, so MFT in second place is reported
  // as table 2. The two reasons keep apart a known type that documents cannot carry and a code
  // that is not known.
  const auto skipped = service::SkippedTables({{"PG"}, {"MFT"}, {"P G"}});
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(json::to_json(skipped), R"([{"table":2,"type":"MFT","reason":"type not imported from documents"},)"
                                    R"({"table":3,"type":"P G","reason":"unknown type code"}])");
}

TEST(GoogleDocumentId, FromTheRequest) {
  // In both accepted paths the id is the segment before the last one; a bare id passes as it is.
  // "/a/b" has too few segments, and a percent sign or a blank makes the id invalid. An empty
  // string is the answer to each refused input.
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
  // competence() runs first and fills item with the id of the later KD-1 entry, which the first
  // question must be linked to.
  const auto b = bank(competence(item));
  run(b.id, upload("questions.docx", "soal.docx"));

  auto soals = repo.SoalRepository->FindByBanksoalIdOrderByCreatedAt(Context(), b.id);
  ASSERT_EQ(soals.size(), 5u);
  std::vector<int> types;
  for (const auto& s : soals) types.push_back(s.TipeSoal);
  EXPECT_EQ(types, (std::vector<int>{1, 2, 6, 5, 8})) << "document order";
  EXPECT_EQ(soals[0].CompetenceItemId.value, item) << "KD-1 names the later of two items with that code";
  EXPECT_FALSE(soals[1].CompetenceItemId.valid) << "KD-2 names no item";
  // The raw string keeps the backslash, so the stored JSON text itself must hold the escaped
  // ampersand.
  EXPECT_EQ(soals[1].Supports.value, R"({"REF_ESAY":"Jawaban \u0026 alasan"})");
  std::vector<std::string> ids;
  for (const auto& s : soals) ids.push_back(s.Id);
  auto rows = repo.JawabanSoalRepository->FindBySoalIds(Context(), ids);
  EXPECT_EQ(rows.size(), 7u);  // PG 3, SKT 1, JD 2, BNR 1
  EXPECT_TRUE(rows[1].Correct) << "option B of the first question";

  // The image hangs below the bank's folder row, not below the bank, so the search goes by
  // folderId.
  auto files = repo.MediaRepository->FindByParentIds(Context(), {b.folderId});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_FALSE(files[0].IsDirectory);
  // rfind with position 0 tests for a prefix. The media name is "folder/file" and serves both as
  // the path below the storage directory and as the end of the link in the question text.
  EXPECT_EQ(files[0].Name.rfind(b.folder + "/", 0), 0u);
  EXPECT_NE(soals[0].Pertanyaan.find("{{.BaseURL}}/wormhole/" + files[0].Name), std::string::npos);
  EXPECT_EQ(cbt::testing::read_file(storage / files[0].Name), png());
}

TEST_F(BanksoalImport, HtmlPageAndImageZip) {
  const auto b = bank();
  run(b.id, upload("questions-html.zip", "soal.zip"));
  EXPECT_EQ(repo.SoalRepository->FindByBanksoalIdOrderByCreatedAt(Context(), b.id).size(), 5u);
  EXPECT_EQ(repo.MediaRepository->FindByParentIds(Context(), {b.folderId}).size(), 1u);

  // The CITRA_ prefix selects the image reader; the same archive called soal.zip would go to the
  // HTML reader.
  const std::string zip = uploads / "CITRA_set.zip";
  // The second import adds to the first: 5 questions and 2 images make 7, and 1 media row and 2
  // images make 3. The text file adds neither a question nor a media row.
  make_zip(zip, {{"2_B_3.png", png()}, {"1_A_2.png", png()}, {"readme.txt", "x"}});
  run(b.id, zip);
  auto soals = repo.SoalRepository->FindByBanksoalIdOrderByCreatedAt(Context(), b.id);
  ASSERT_EQ(soals.size(), 7u);
  EXPECT_EQ(soals[5].TipeSoal, 15);
  EXPECT_EQ(repo.MediaRepository->FindByParentIds(Context(), {b.folderId}).size(), 3u);
  // The files on disk must match the media rows in number, so nothing is stored without a row.
  EXPECT_EQ(list_files(storage.path()).size(), 3u);
}

TEST_F(BanksoalImport, FailureAfterReadingLeavesNothing) {
  const auto b = bank();
  // The wrapper keeps the real repository for its other calls and throws in SaveAllTx, by which
  // time the questions are already written in the open transaction.
  repo.JawabanSoalRepository = std::make_shared<FailingRows>(repo.JawabanSoalRepository);
  EXPECT_THROW(run(b.id, upload("questions.docx", "soal.docx")), domain::Failure);
  EXPECT_TRUE(repo.SoalRepository->FindByBanksoalIdOrderByCreatedAt(Context(), b.id).empty());
  EXPECT_TRUE(repo.MediaRepository->FindByParentIds(Context(), {b.folderId}).empty());
  // A rollback does not reach files on disk, so the import has to delete its images itself.
  EXPECT_TRUE(list_files(storage.path()).empty()) << "the stored images are removed again";
}

TEST_F(BanksoalImport, Refusals) {
  const auto b = bank();
  // Only a DomainError is caught here; another exception type ends the test as a failure.
  // ADD_FAILURE does not throw, so it cannot be mistaken for a refusal.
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
  // A bank without its media folder row is refused like a missing bank, as there is no parent for
  // the images.
  expect_error(bank("", false).id, upload("questions.docx", "soal.docx"), domain::ErrDataNotFound);
  // a teacher imports only into the banks they authored
  try {
    run(b.id, upload("questions.docx", "soal.docx"), as("EVAL", "teacher-2"));
    ADD_FAILURE() << "a teacher imported into another's bank";
  } catch (const domain::DomainError& e) {
    EXPECT_TRUE(e.is(domain::ErrDataNotFound));
  }
  for (const std::string docId : {"", "/a/b"}) {
    try {
      // The bank id is new and names no bank, yet the answer is about the document id, so that
      // check must come before the bank is looked up.
      service::GoogleInsertBanksoal(as(), repo, helper, cfg, util::NewUUID(), docId);
      ADD_FAILURE() << "google insert ran for " << docId;
    } catch (const domain::DomainError& e) {
      EXPECT_TRUE(e.is(service::ErrDocumentIdInvalid)) << e.what();
    }
  }
  try {
    // "doc" is a well-formed id, so this call gets past the id check and stops because the
    // fixture's configuration does not switch the Google import on.
    service::GoogleInsertBanksoal(as(), repo, helper, cfg, util::NewUUID(), "doc");
    ADD_FAILURE() << "google insert ran while off";
  } catch (const domain::DomainError& e) {
    EXPECT_TRUE(e.is(service::ErrGoogleNotActive));
  }
  EXPECT_TRUE(list_files(storage.path()).empty());
}

}  // namespace
