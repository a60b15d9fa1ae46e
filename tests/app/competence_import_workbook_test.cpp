// The competence import: the workbook's reading rules (header block, item rows from row 8, the
// number and type-code readings), the upload route against the test database, and that a failure
// anywhere stores nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/soal_test_fixture.hpp"
#include "db/db_env.hpp"
#include "service/competence_import.hpp"
#include "service/competence_item_service.hpp"
#include "util/xlsx/xlsx.hpp"

namespace {

using namespace cbt;
using namespace cbt::soaltest;
namespace xlsx = cbt::util::xlsx;

// One item row: the texts of columns A, B, ... (the row ends at its last non-empty cell).
using Row = std::vector<std::string>;

// A competence workbook: header cells B3..B5 (an empty text leaves the cell out), the rows from
// row `first` on, on a sheet of the given name.
struct Book {
  // The defaults form a complete header block, so a test sets only the cell it is about.
  std::string parts = "2", code = "KD-IMP", name = "Kompetensi Impor";
  std::vector<std::pair<int, Row>> rows;  // one-based row number, cells
  std::string sheet = "Sheet1";

  void save(const std::string& path) const {
    xlsx::Writer w;
    w.rename_sheet(0, sheet);
    auto& sh = w.sheet(0);
    sh.set_text_at("A1", "FORMAT KOMPETENSI");
    sh.set_text_at("A3", "Jumlah Bagian");
    if (!parts.empty()) sh.set_text_at("B3", parts);
    if (!code.empty()) sh.set_text_at("B4", code);
    if (!name.empty()) sh.set_text_at("B5", name);
    // Row numbers are one-based as in the sheet while set_text counts from zero, so row 8 is
    // written at index 7. Empty texts write no cell, which is how a test makes a gap inside a row
    // or a row that ends early.
    for (const auto& [r, cells] : rows)
      for (std::size_t c = 0; c < cells.size(); ++c)
        if (!cells[c].empty()) sh.set_text(r - 1, static_cast<int>(c), cells[c]);
    w.save(path);
  }
  std::string bytes() const {
    // The name is unique per call, so tests running side by side do not overwrite each other's
    // workbook.
    const std::string path = std::filesystem::temp_directory_path() / (dbtest::uniq("competence") + ".xlsx");
    save(path);
    // A workbook is a zip archive, so it has to be read in binary mode to keep every byte.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::filesystem::remove(path);
    return ss.str();
  }
};

// Gives the eight cells A to H in the order the reader expects: code, type code, number of
// questions, points, name, description, part and points for a wrong answer. The last cell must not
// be empty, or the row would end at G and be no item.
Row item(const std::string& code, const std::string& type = "PG", const std::string& wrong = "-1") {
  return {code, type, "5", "4", "Butir " + code, "Uraian " + code, "1", wrong};
}

// Keeps a workbook on disk for as long as the object lives. The destructor removes it even when an
// ASSERT leaves the test early.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    path_ = std::filesystem::temp_directory_path() / (dbtest::uniq("competence-read") + ".xlsx");
    // The unnamed stream is closed at the end of this statement, so the whole content is on disk
    // before a reader opens the path.
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(CompetenceWorkbookReading, WholeNumbersAndTypeCodes) {
  // One leading sign is allowed and nothing is trimmed, so a blank on either side makes the text
  // no number. The twenty-digit value exceeds the 64-bit range and gives no value instead of
  // wrapping around.
  const std::pair<const char*, std::optional<std::int64_t>> numbers[] = {
      {"4", 4}, {"-2", -2}, {"+7", 7}, {"0", 0}, {" 5", std::nullopt}, {"5 ", std::nullopt}, {"5.0", std::nullopt},
      {"2.5", std::nullopt}, {"", std::nullopt}, {"dua", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},
      {"+-3", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, want] : numbers) EXPECT_EQ(service::ParseWholeNumber(text), want) << '"' << text << '"';

  // Unlike numbers, type codes are trimmed of blanks and tabs. They stay case-sensitive, and an
  // unknown or empty code gives 0 instead of an error.
  const std::pair<const char*, std::int64_t> types[] = {
      {"PG", 1}, {"ESY", 2}, {" PGX ", 4}, {"\tJD", 5}, {"SKT", 6}, {"URT", 7}, {"BNR", 8}, {"STJ", 9}, {"JDX", 10},
      {"MFT", 11}, {"MCK", 12}, {"GRP", 13}, {"BNG", 14}, {"PGC", 15}, {"pgx", 0}, {"XYZ", 0}, {"", 0},
  };
  for (const auto& [code, want] : types) EXPECT_EQ(service::TipeSoalOfCode(code), want) << '"' << code << '"';
}

// B3 readings: no number, 0 or less give one part.
TEST(CompetenceWorkbookReading, PartsOfTheHeaderBlock) {
  const std::pair<const char*, std::int64_t> cases[] = {{"0", 1}, {"-2", 1}, {"tiga", 1}, {"", 1}, {"4", 4}};
  for (const auto& [b3, want] : cases) {
    Book b;
    // An empty text makes Book leave out B3 altogether, so that case stands for a missing cell.
    b.parts = b3;
    TempFile f(b.bytes());
    // The reader takes no repository: it only builds the competence and its items in memory, with
    // the given owner as creator, and storing them is a separate step.
    auto got = service::ReadCompetenceWorkbook(Context::background(), f.path(), "owner");
    EXPECT_EQ(got.competence.TotalPart, want) << '"' << b3 << '"';
    EXPECT_EQ(got.competence.Code, "KD-IMP");
    EXPECT_EQ(got.competence.CreatedBy, "owner");
    // A competence that was just read has never been changed, so its update time is null.
    EXPECT_FALSE(got.competence.UpdatedAt.valid);
  }
}

// Items start at row 8 and need column H; the row number is the index.
TEST(CompetenceWorkbookReading, ItemRowsAndTheirFields) {
  Book b;
  // Row 12 is left out on purpose for the last index: the item in row 13 has to keep 13, which
  // shows that gaps and skipped rows do not shift the numbers.
  b.rows = {
      {7, item("row7")},                                        // still the header block
      {8, item("first", " PGX ")},                              // index 8
      {9, {"noH", "PG", "5", "4", "n", "d", "1"}},              // A..G only: skipped
      {10, item("zeroH", "pgx", "0")},                          // H = 0 is a value
      {11, {"x", "PG", "2.5", " 5", "n", "", "0", "-3"}},       // not numbers; part 0; empty description
      {13, {"", "", "", "", "", "", "", "1"}},                  // only H filled: still eight cells
  };
  TempFile f(b.bytes());
  auto got = service::ReadCompetenceWorkbook(Context::background(), f.path(), "owner");
  // Of the six rows, 7 lies in the header block and 9 ends at column G; rows 8, 10, 11 and 13
  // remain.
  ASSERT_EQ(got.items.size(), 4u);
  const auto& first = got.items[0];
  EXPECT_EQ(first.Index, 8);
  EXPECT_EQ(first.Code, "first");
  EXPECT_EQ(first.TipeSoal, 4);
  EXPECT_EQ(first.TotalSoal, 5);
  EXPECT_EQ(first.Point, 4);
  EXPECT_EQ(first.Name, "Butir first");
  EXPECT_EQ(first.Description, NullString("Uraian first"));
  EXPECT_EQ(first.Part, 1);
  EXPECT_EQ(first.WrongPoint, -1);
  // The competence has its id before anything is stored, and the items already refer to it.
  EXPECT_EQ(first.CompetenceId, got.competence.Id);
  EXPECT_FALSE(first.UpdatedAt.valid);

  EXPECT_EQ(got.items[1].Index, 10);
  // An unknown type code does not drop the row; the item is kept with type 0.
  EXPECT_EQ(got.items[1].TipeSoal, 0);
  EXPECT_EQ(got.items[1].WrongPoint, 0);

  const auto& odd = got.items[2];
  EXPECT_EQ(odd.Index, 11);
  // Cells that are no whole numbers become 0, here 2.5 and the 5 with a blank in front. The part
  // has a lower limit of 1 instead, and the points for a wrong answer keep their sign.
  EXPECT_EQ(odd.TotalSoal, 0);
  EXPECT_EQ(odd.Point, 0);
  EXPECT_EQ(odd.Part, 1);
  EXPECT_EQ(odd.WrongPoint, -3);
  // Column F has no cell in this row, yet the description is a present empty text and not null.
  EXPECT_TRUE(odd.Description.valid);
  EXPECT_EQ(odd.Description.value, "");

  EXPECT_EQ(got.items[3].Index, 13);
  // Creation times must not fall from one row to the next, but equal ones are accepted here,
  // unlike the strictly rising times of answer rows.
  for (std::size_t i = 1; i < got.items.size(); ++i)
    EXPECT_LE(got.items[i - 1].CreatedAt.value.us, got.items[i].CreatedAt.value.us);
}

// Passes everything on to the real repository but fails the insert of the items.
class FailingItems : public domain::CompetenceRepository {
 public:
  // Shares ownership of the wrapped repository, so it lives at least as long as this wrapper.
  explicit FailingItems(std::shared_ptr<domain::CompetenceRepository> real) : r_(std::move(real)) {}
  void DeleteAllCtx(const Context& c, domain::Tx& t) override { r_->DeleteAllCtx(c, t); }
  bool DeleteById(const Context& c, const std::string& id) override { return r_->DeleteById(c, id); }
  void DeleteItemAllCtx(const Context& c, domain::Tx& t) override { r_->DeleteItemAllCtx(c, t); }
  bool DeleteItemById(const Context& c, const std::string& id) override { return r_->DeleteItemById(c, id); }
  std::vector<domain::Competence> Find(const Context& c, const dto::QueryCompetence& q) override { return r_->Find(c, q); }
  domain::Competence FindById(const Context& c, const std::string& id) override { return r_->FindById(c, id); }
  std::vector<domain::Competence> FindByIds(const Context& c, const std::vector<std::string>& ids) override {
    return r_->FindByIds(c, ids);
  }
  std::vector<domain::CompetenceItem> FindItemByCompetence(const Context& c, const std::vector<std::string>& ids) override {
    return r_->FindItemByCompetence(c, ids);
  }
  domain::CompetenceItem FindItemById(const Context& c, const std::string& id) override { return r_->FindItemById(c, id); }
  std::vector<domain::CompetenceItem> FindItemByIds(const Context& c, const std::vector<std::string>& ids) override {
    return r_->FindItemByIds(c, ids);
  }
  std::vector<domain::CompetenceItem> FindItems(const Context& c) override { return r_->FindItems(c); }
  void Save(const Context& c, const domain::Competence& x) override { r_->Save(c, x); }
  void SaveAllTx(const Context& c, domain::Tx& t, const std::vector<domain::Competence>& l) override {
    r_->SaveAllTx(c, t, l);
  }
  void SaveItem(const Context& c, const domain::CompetenceItem& x) override { r_->SaveItem(c, x); }
  // The only method that does not forward. It throws inside the open transaction without touching
  // the database, so whatever was written before it in that transaction has to be undone by the
  // rollback.
  void SaveItemAllTx(const Context&, domain::Tx&, const std::vector<domain::CompetenceItem>&) override {
    throw domain::Failure("items insert failed");
  }
  void SaveTx(const Context& c, domain::Tx& t, const domain::Competence& x) override { r_->SaveTx(c, t, x); }
  bool UpdateOwned(const Context& c, const domain::Competence& x) override { return r_->UpdateOwned(c, x); }
  bool UpdateItemContent(const Context& c, const domain::CompetenceItem& x) override {
    return r_->UpdateItemContent(c, x);
  }
  std::vector<domain::CompetenceItem> FindItemByIdsForUpdateTx(const Context& c, domain::Tx& t,
                                                               const std::vector<std::string>& ids) override {
    return r_->FindItemByIdsForUpdateTx(c, t, ids);
  }
  domain::Competence FindByIdForUpdateTx(const Context& c, domain::Tx& t, const std::string& id) override {
    return r_->FindByIdForUpdateTx(c, t, id);
  }
  std::int64_t HighestItemIndexTx(const Context& c, domain::Tx& t, const std::string& id) override {
    return r_->HighestItemIndexTx(c, t, id);
  }
  void SaveItemTx(const Context& c, domain::Tx& t, const domain::CompetenceItem& x) override { r_->SaveItemTx(c, t, x); }
  bool UpdateItemIndexTx(const Context& c, domain::Tx& t, const std::string& id, std::int64_t i) override {
    return r_->UpdateItemIndexTx(c, t, id, i);
  }

 private:
  std::shared_ptr<domain::CompetenceRepository> r_;
};

class CompetenceImport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database check comes before the server is built, because the server and the accounts
    // made through it work on the test database.
    CBT_REQUIRE_DB();
    s = std::make_unique<SoalServer>();
    // Both administrators get the same role, so a difference in what they can list comes from
    // ownership and not from permissions.
    const std::string role = s->role({"0009A", "0009B"});
    teacher = s->admin(role);
    other = s->admin(role);
  }

  std::optional<HttpResponse> upload(const SoalServer::Admin& who, const std::string& bytes,
                                     const std::string& field = "master") {
    // The same boundary has to stand in the Content-Type header and in the body, otherwise the
    // server cannot split the parts.
    const std::string boundary = "competence-import-boundary";
    return s->call("POST", "/api/v1/competences/upload-master",
                   {{"Authorization", "Bearer " + who.token},
                    {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                   cbt::testing::multipart_body(boundary, {{field, "../format-template-competence.xlsx", bytes, ""}}));
  }
  // Returns the query result as text, which is why counts are compared with "0" and "1". The
  // expression in what goes into the statement unquoted, so it has to be fixed SQL from the test
  // itself; only the id is passed through sql_text.
  std::string owned_by(const SoalServer::Admin& who, const std::string& what = "count(*)") {
    return s->sql("SELECT " + what + " FROM competences WHERE created_by = " + sql_text(who.id));
  }
  std::string items_of(const SoalServer::Admin& who) {
    return s->sql("SELECT count(*) FROM competence_items WHERE competence_id IN (SELECT id FROM competences WHERE "
                  "created_by = " + sql_text(who.id) + ")");
  }
  // Refused with "01" and the reader's error text; nothing of the caller's stored.
  void expect_refused(const std::optional<HttpResponse>& r, const char* what) {
    // The lines below dereference r. ASSERT leaves only this helper, so the calling test goes on
    // with its next upload.
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, 500) << what << ": " << r->body;
    EXPECT_EQ(code_of(*r), "01") << what;
    EXPECT_FALSE(message_of(*r).empty()) << what;
    // The check looks at the teacher alone, so callers have to upload as teacher for it to mean
    // anything.
    EXPECT_EQ(owned_by(teacher), "0") << what;
  }

  std::unique_ptr<SoalServer> s;
  SoalServer::Admin teacher, other;
};

TEST_F(CompetenceImport, GoodWorkbookStoresTheCompetenceWithItsItems) {
  Book b;
  b.parts = "3";
  // Row 9 has no column H and row 11 is not there at all, so three items are expected, with the
  // indexes 8, 10 and 12.
  b.rows = {{8, item("K1", " PGX ")}, {9, {"short", "PG", "5", "4", "n", "d", "1"}}, {10, item("K2", "ESY", "0")},
            {12, item("K3")}};
  auto r = upload(teacher, b.bytes());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(code_of(*r), "00");
  EXPECT_EQ(data_of(*r), boost::json::value(""));

  // In SQL a null operand makes the whole concatenation null, so the times are turned into true or
  // false before they are joined.
  EXPECT_EQ(owned_by(teacher, "code || '|' || name || '|' || total_part || '|' || (created_at IS NOT NULL) || '|' || "
                              "(updated_at IS NULL)"),
            "KD-IMP|Kompetensi Impor|3|true|true");
  const std::string id = owned_by(teacher, "id");
  // PGX, ESY and PG arrive as the types 4, 2 and 1. The ORDER BY is needed for a fixed text, since
  // SQL promises no row order without it.
  EXPECT_EQ(s->sql("SELECT code || '|' || tipe_soal || '|' || \"index\" || '|' || wrong_point || '|' || description "
                   "FROM competence_items WHERE competence_id = " + sql_text(id) + " ORDER BY \"index\""),
            "K1|4|8|-1|Uraian K1\nK2|2|10|0|Uraian K2\nK3|1|12|-1|Uraian K3");

  // the uploader owns it: another administrator does not list it
  EXPECT_EQ(data_of(*s->as(other, "GET", "/api/v1/competences")), boost::json::array());
  auto mine = data_of(*s->as(teacher, "GET", "/api/v1/competences"));
  ASSERT_EQ(mine.as_array().size(), 1u);
  EXPECT_EQ(mine.at(0).at("item").as_array().size(), 3u);

  // an item added afterwards goes after the highest row number
  Context ctx = Context::background();
  dto::CompetenceItemReq req;
  req.CompetenceId = id;
  req.TipeSoal = req.TotalSoal = req.Point = req.Part = 1;
  req.Code = "K4";
  // The new index is the highest one plus one, 12 + 1 = 13. Counting the three items would give 4
  // and put the new item in front of the imported ones.
  service::NewCompetenceItemService(s->repo)->Store(ctx, req);
  EXPECT_EQ(s->sql("SELECT \"index\" FROM competence_items WHERE competence_id = " + sql_text(id) + " AND code = 'K4'"),
            "13");
}

// Rows with fewer than eight cells are no items, and an empty header block is stored as it is:
// the header block and no item rows give the competence alone.
TEST_F(CompetenceImport, ShortRowsAndAnEmptyHeaderBlock) {
  Book b;
  b.parts = b.code = b.name = "";
  b.rows = {{8, {"a", "PG", "5", "4", "n", "d", "1"}}, {9, {"b", "PG", "5"}}};
  ASSERT_EQ(upload(teacher, b.bytes())->status, 200);
  // Code and name are stored as empty texts, not as null, or the joined result would be null. The
  // missing B3 gives one part.
  EXPECT_EQ(owned_by(teacher, "code || '|' || name || '|' || total_part"), "||1");
  EXPECT_EQ(items_of(teacher), "0");
}

TEST_F(CompetenceImport, RefusedUploadsStoreNothing) {
  Book wrongSheet;
  wrongSheet.sheet = "Data";
  // The row itself is good, so only the sheet name can be the reason for the refusal.
  wrongSheet.rows = {{8, item("K1")}};
  expect_refused(upload(teacher, wrongSheet.bytes()), "no sheet Sheet1");
  expect_refused(upload(teacher, "code,name\nK1,Butir\n"), "a text file");
  // The first 200 bytes still begin like a zip archive, but its directory stands at the end and is
  // cut off.
  expect_refused(upload(teacher, Book{}.bytes().substr(0, 200)), "a cut workbook");

  // The workbook is good but comes under the field name file instead of master. This is a fault of
  // the request and gives 400, while an unreadable workbook gives 500 with an envelope.
  auto noField = upload(teacher, Book{}.bytes(), "file");
  EXPECT_EQ(noField->status, 400);
  EXPECT_EQ(noField->body.find("\"code\""), std::string::npos);  // bare, no envelope
  EXPECT_EQ(owned_by(teacher), "0");

  // a role without the create permission may not import
  auto reader = s->admin(s->role({"0009A"}));
  // Only success is ruled out here; the exact status of the refusal is left open.
  EXPECT_NE(upload(reader, Book{}.bytes())->status, 200);
  EXPECT_EQ(owned_by(reader), "0");
}

// The competence and its items are one transaction: a failed item insert takes the competence
// with it.
TEST_F(CompetenceImport, FailedItemInsertLeavesNoCompetence) {
  Book b;
  b.rows = {{8, item("K1")}, {9, item("K2")}};
  TempFile f(b.bytes());
  // A copy of the container, so replacing one repository leaves the server's own set as it was for
  // the second half of the test.
  container::Repository repo = s->repo;
  repo.CompetenceRepository = std::make_shared<FailingItems>(s->repo.CompetenceRepository);
  Context ctx = Context::background();
  // Without the HTTP route nothing puts the user into the context, so it is done by hand. The id
  // has to be the teacher's, because owned_by looks for that creator.
  ctx.set_value(dto::kUserKey, dto::UserData{teacher.id, "Guru", "", "OPRA", {}});
  // The error of the failed insert has to reach the caller as it is, not be swallowed after the
  // rollback.
  EXPECT_THROW(service::StoreCompetenceFromExcel(ctx, repo, f.path()), domain::Failure);
  EXPECT_EQ(owned_by(teacher), "0");
  EXPECT_EQ(items_of(teacher), "0");

  // the same workbook through the real repository is stored whole
  service::StoreCompetenceFromExcel(ctx, s->repo, f.path());
  EXPECT_EQ(owned_by(teacher), "1");
  EXPECT_EQ(items_of(teacher), "2");
}

}  // namespace
