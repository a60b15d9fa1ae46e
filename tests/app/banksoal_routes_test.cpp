// The question bank routes over the real service, repositories and guards against the test
// database: create with quotas and weights, the lists scoped by owner, change and delete with
// the owner rule and the trash log, duplication, paste and the copies at creation with their
// lineage, transfer, lock and unlock, supports and the preview.
#include <gtest/gtest.h>

#include <pqxx/pqxx>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include "app/lock_holder.hpp"
#include "app/soal_test_fixture.hpp"
#include "db/db_env.hpp"

namespace {

using namespace cbt;
using namespace cbt::soaltest;

// The two weights add up to 100, as a bank created without a competence requires.
constexpr const char* kWeights100 =
    R"({"pilihan_ganda":60,"esay":40})";

// Empty lines are dropped, so a query without rows gives an empty vector, and a trailing newline
// does not count as a row.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

// The service's context of an administrator of `role`.
Context as_user(const std::string& role, const std::string& id) {
  // For direct calls of the service. The context carries only the user, so neither a token nor a
  // route guard is involved.
  Context ctx;
  dto::UserData u;
  u.Id = id;
  u.Role = role;
  ctx.set_value(dto::kUserKey, u);
  return ctx;
}

// Each test gets its own server with a head master, two teachers and a subject. Tests act through
// the routes with s->as and check the stored rows with s->sql, so an answer and its effect are
// tested separately. Questions are inserted directly by question(), past the service and its lock
// and owner checks.
class BanksoalRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    s = std::make_unique<SoalServer>();
    head = s->admin("EVIL");
    teacher = s->admin("EVAL");
    other = s->admin("EVAL");
    // Without a token later requests would be refused for the wrong reason, and the tests that
    // expect a refusal would pass.
    ASSERT_FALSE(head.token.empty());
    ASSERT_FALSE(teacher.token.empty());
    matpel = s->matpel("Fisika");
  }

  std::string body(const std::string& code, const std::string& extra = "", const char* persen = kWeights100) {
    // extra is put in as raw JSON members without outer braces, after a comma. For instance
    // "jumlah":{"esay":1} becomes a further member behind persen. The caller must keep it valid
    // JSON, unless bad input is the point of the case.
    return R"({"kode_banksoal":")" + code + R"(","matpel_id":")" + matpel + R"(","sequence_type":0,"persen":)" +
           persen + (extra.empty() ? "" : "," + extra) + "}";
  }
  // Creates a bank through the route and answers its id.
  std::string create(const SoalServer::Admin& a, const std::string& code, const std::string& extra = "") {
    // The answer carries no id, so the bank is read back by its code. The code must therefore be
    // unique in the whole database, which is why the callers build it with dbtest::uniq.
    auto r = s->as(a, "POST", "/api/v1/banksoals", body(code, extra));
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return s->sql("SELECT id FROM banksoals WHERE kode_banksoal = " + sql_text(code));
  }
  std::string col(const std::string& bank, const std::string& column) {
    // The text goes into the SELECT as it stands, so callers can pass whole expressions such as
    // concatenations or count(*), not just a column name.
    return s->sql("SELECT " + column + " FROM banksoals WHERE id = " + sql_text(bank));
  }
  // A question of `tipe` with `rows` answer-key rows, created `at` microseconds after a base.
  std::string question(const std::string& bank, int tipe, const std::string& text, int rows = 0,
                       const std::string& item = "") {
    domain::Soal q;
    q.Id = util::NewUUID();
    q.BanksoalId = bank;
    q.TipeSoal = tipe;
    q.Pertanyaan = text;
    if (!item.empty()) q.CompetenceItemId = item;
    // clock_ grows with each question and each row, so a later call gets a later time even if the
    // system clock returns the same microsecond twice. The base lies one second back, which keeps
    // these times in the past.
    q.CreatedAt = NullTime(Time{timeutil::now_us() - 1000000 + (clock_ += 100)});
    s->db.on(Context::background()).exec(component::Insert("soals").record(q));
    for (int i = 0; i < rows; ++i) {
      domain::JawabanSoal j;
      j.Id = util::NewUUID();
      j.SoalId = q.Id;
      j.TextJawaban = text + "-opt" + std::to_string(i);
      // The first row is the right answer. With rows = 2 the question gets option A, correct, and
      // option B, wrong.
      j.Correct = i == 0;
      j.LabelMark = std::string(1, static_cast<char>('A' + i));
      j.CreatedAt = NullTime(Time{timeutil::now_us() - 1000000 + (clock_ += 10)});
      s->db.on(Context::background()).exec(component::Insert("jawaban_soals").record(j));
    }
    return q.Id;
  }
  // "text|label,label" per question of the bank in its stored order.
  std::string contents(const std::string& bank) {
    // The ids are left out, so a copy compares equal to its source. A question "first" with two
    // rows reads "first|first-opt0:A:true,first-opt1:B:false", and one without rows reads "b|".
    // The question type sorts before the creation time, so the result need not follow the order of
    // insertion.
    return s->sql(
        "SELECT s.pertanyaan || '|' || COALESCE((SELECT string_agg(j.text_jawaban || ':' || j.label_mark || ':' || "
        "j.correct, ',' ORDER BY j.created_at) FROM jawaban_soals j WHERE j.soal_id = s.id), '') "
        "FROM soals s WHERE s.banksoal_id = " +
        sql_text(bank) + " ORDER BY s.tipe_soal, s.created_at");
  }

  // A pointer, because the server may be built only after SetUp has checked for the database.
  std::unique_ptr<SoalServer> s;
  SoalServer::Admin head, teacher, other;
  std::string matpel;
  std::int64_t clock_ = 0;
};

TEST_F(BanksoalRoutes, CreateRefusesBadBodiesAndWeightsNotTotalling100) {
  // One refused request: the body, the status, and what the answer must say.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string expect;  // code "12": the data; otherwise the message ("" for a bare status)
  };
  const std::string m = matpel;
  const std::vector<Case> cases = {
      {"sequence type above 1", R"({"kode_banksoal":"X","matpel_id":")" + m + R"(","sequence_type":2})", 412,
       R"({"sequence_type":["Field SequenceType validasi gagal"]})"},
      {"no subject", R"({"kode_banksoal":"X","persen":{"esay":100}})", 412,
       R"({"matpel_id":["Field MatpelId wajib diisi"]})"},
      {"no code and no subject", R"({"persen":{"esay":100}})", 412,
       R"({"kode_banksoal":["Field KodeBanksoal wajib diisi"],"matpel_id":["Field MatpelId wajib diisi"]})"},
      {"subject not a uuid", R"({"kode_banksoal":"X","matpel_id":"abc"})", 412,
       R"({"matpel_id":["Field MatpelId validasi gagal"]})"},
      {"fractional quota", body("X", R"("jumlah":{"esay":1.5})"), 400, ""},
      {"text in sequence_type", R"({"kode_banksoal":"X","matpel_id":")" + m + R"(","sequence_type":"1"})", 400, ""},
      {"not JSON", "{", 400, ""},
      {"weights 99", body("X", "", R"({"esay":99})"), 500,
       "persentase harus 100, mohon untuk memastikan itu. terimakasih"},
      {"weights 101", body("X", "", R"({"esay":50,"listening":51})"), 500,
       "persentase harus 100, mohon untuk memastikan itu. terimakasih"},
      // 2 × INT64_MAX + 102 wraps around to exactly 100 in unchecked arithmetic.
      {"weights overflowing to 100",
       body("X", "", R"({"esay":9223372036854775807,"listening":9223372036854775807,"groupping":102})"), 500,
       "persentase harus 100, mohon untuk memastikan itu. terimakasih"},
  };
  // The three statuses have three shapes: 412 carries code 12 and a map of field errors, 400 has a
  // plain body without JSON, and 500 carries a message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s->as(teacher, "POST", "/api/v1/banksoals", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 412) {
      EXPECT_EQ(code_of(*r), "12");
      EXPECT_EQ(json::to_json(data_of(*r)), c.expect);
    } else if (c.status == 400) {
      // A body without an opening brace cannot be a JSON object, so nothing of the usual answer
      // envelope is sent.
      EXPECT_EQ(r->body.find("{"), std::string::npos) << r->body;
    } else {
      EXPECT_EQ(message_of(*r), c.expect);
    }
  }
  // The teacher was made for this test, so the count covers just the requests above: a refusal
  // must not leave a bank behind.
  EXPECT_EQ(s->sql("SELECT count(*) FROM banksoals WHERE author = " + sql_text(teacher.id)), "0");

  // With a competence the weights are not checked.
  const std::string code = dbtest::uniq("CMP");
  // Weights of 7 would be refused above. The competence id is a new one that names no competence,
  // and the bank is accepted all the same.
  auto r = s->as(teacher, "POST", "/api/v1/banksoals",
                 body(code, R"("competence_id":")" + util::NewUUID() + "\"", R"({"esay":7})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
}

TEST_F(BanksoalRoutes, CreateStoresQuotasWeightsAndFolderAndListsThem) {
  const std::string code = dbtest::uniq("MTK");
  auto r = s->as(teacher, "POST", "/api/v1/banksoals",
                 body(code, R"("jumlah":{"pilihan_ganda":10,"pilihan_ganda_citra":3,"image_labeling":2})"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // The data is an empty string here; when banks to copy from are refused, the same route answers
  // an object instead.
  EXPECT_EQ(r->body.find(R"("data":"")") != std::string::npos, true) << r->body;
  const std::string id = s->sql("SELECT id FROM banksoals WHERE kode_banksoal = " + sql_text(code));
  // Each quota goes to the column of its type number: multiple choice to 01, the image variant to
  // 15, image labeling to 16. Essay, column 02, was not sent and is stored as 0, not as NULL.
  EXPECT_EQ(col(id, "code01_max || ',' || code15_max || ',' || code16_max || ',' || code02_max"), "10,3,2,0");
  EXPECT_EQ(col(id, "author"), teacher.id);
  // Three booleans joined without a separator: not locked, no key, and supports still NULL.
  EXPECT_EQ(col(id, "is_locked::text || (key_lock IS NULL)::text || (supports IS NULL)::text"), "falsetruetrue");
  // The weights are stored for all sixteen types in a fixed order, with 0 for those the request
  // did not name. The comparison is on the text, so a changed order of fields fails too.
  EXPECT_EQ(col(id, "persen"),
            R"({"pilihan_ganda":60,"pilihan_ganda_komplek":0,"pilihan_ganda_citra":0,"menjodohkan":0,)"
            R"("isian_singkat":0,"listening":0,"esay":40,"mengurutkan":0,"benar_salah":0,"setuju_tidak":0,)"
            R"("menjodohkan_many":0,"matrix_text":0,"matrix_checkbox":0,"groupping":0,"blank_space":0,)"
            R"("image_labeling":0})");
  auto folder = s->sql("SELECT name || '|' || is_directory FROM medias WHERE parent_id = " + sql_text(id));
  // The 26 characters are the length of a ULID. The bar is escaped because it would mean an
  // alternative in the pattern.
  EXPECT_TRUE(std::regex_match(folder, std::regex("directory-media-[0-9A-Z]{26}\\|true"))) << folder;

  // Three questions of type 15 and one of type 1, so the inputted counts must come out as 3 and 1,
  // apart from the quotas of 3 and 10 in jumlah_soal.
  for (int i = 0; i < 3; ++i) question(id, 15, "citra");
  question(id, 1, "pg");
  auto list = s->as(teacher, "GET", "/api/v1/banksoals?code=" + code);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200) << list->body;
  auto page = data_of(*list);
  ASSERT_EQ(page.at("total").as_int64(), 1) << list->body;
  const auto& bank = page.at("data").at(0);
  EXPECT_EQ(bank.at("inputted").at("pilihan_ganda_citra").as_int64(), 3);
  EXPECT_EQ(bank.at("inputted").at("pilihan_ganda").as_int64(), 1);
  EXPECT_EQ(bank.at("jumlah_soal").at("pilihan_ganda").as_int64(), 10);
  EXPECT_EQ(bank.at("persen").at("esay").as_int64(), 40);
  // The column is NULL, but the list answers an empty array, so a client can loop over it without
  // a check.
  EXPECT_EQ(json::to_json(bank.at("supports")), "[]");
  EXPECT_EQ(bank.at("matpel_name").as_string(), "Fisika");
  EXPECT_EQ(bank.at("author_name").as_string(), "Guru");
  EXPECT_EQ(bank.at("author").as_string(), teacher.id);

  // A bank whose weights are NULL lists sixteen zeros.
  s->sql("UPDATE banksoals SET persen = NULL WHERE id = " + sql_text(id));
  list = s->as(teacher, "GET", "/api/v1/banksoals?code=" + code);
  auto zeros = data_of(*list).at("data").at(0).at("persen");
  // The size is checked first, because the loop below would pass on an empty object.
  EXPECT_EQ(zeros.as_object().size(), 16u);
  for (const auto& kv : zeros.as_object()) EXPECT_EQ(kv.value().as_int64(), 0) << kv.key();
}

TEST_F(BanksoalRoutes, ListsAndSelectionAreScopedByOwner) {
  // The three codes share this tag, so the filter finds these banks and no others left in the
  // database.
  const std::string tag = dbtest::uniq("OWN");
  const std::string mine = create(teacher, tag + "A");
  const std::string theirs = create(other, tag + "B");
  create(other, tag + "C");

  auto ids = [&](const SoalServer::Admin& a, const std::string& query) {
    // query is appended right behind the tag. "B" therefore narrows the code filter, while
    // "&authorId=..." ends it and adds a parameter.
    auto r = s->as(a, "GET", "/api/v1/banksoals?code=" + tag + query);
    std::vector<std::string> out;
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    if (!r || r->status != 200) return out;
    const auto page = data_of(*r);
    for (const auto& b : page.at("data").as_array()) out.push_back(std::string(b.at("id").as_string()));
    return out;
  };
  EXPECT_EQ(ids(teacher, ""), std::vector<std::string>{mine});
  // The author parameter does not widen a teacher's view: it is overruled by the teacher's own id,
  // and the other teacher's two banks stay hidden.
  EXPECT_EQ(ids(teacher, "&authorId=" + other.id), std::vector<std::string>{mine});
  EXPECT_EQ(ids(head, "&authorId=" + other.id).size(), 2u);
  EXPECT_EQ(ids(head, "").size(), 3u);
  EXPECT_EQ(ids(head, "B"), std::vector<std::string>{theirs});

  // "_" is a wildcard of the code filter; paging answers "to" as the rows of the page.
  auto r = s->as(head, "GET", "/api/v1/banksoals?perPage=2&page=2&code=" + tag.substr(0, tag.size() - 1) + "_");
  ASSERT_TRUE(r);
  auto page = data_of(*r);
  // Three banks at two per page: page 2 begins at row 3, holds 1 row and is the last page. The
  // "to" of 1 is thus smaller than the "from" of 3.
  EXPECT_EQ(page.at("total").as_int64(), 3) << r->body;
  EXPECT_EQ(page.at("from").as_int64(), 3);
  EXPECT_EQ(page.at("to").as_int64(), 1);
  EXPECT_EQ(page.at("last_page").as_int64(), 2);
  r = s->as(head, "GET", "/api/v1/banksoals?code=" + tag + "nothing");
  // The exact text for no match: the default page size of 35, last page 0, a "from" that stays 1,
  // and an empty array instead of null.
  EXPECT_EQ(json::to_json(data_of(*r)), R"({"per_page":35,"current_page":1,"last_page":0,"from":1,"to":0,"total":0,"data":[]})");

  // The selection: own banks for a teacher, null for one who has none.
  r = s->as(teacher, "GET", "/api/v1/banksoals-select");
  ASSERT_TRUE(r);
  auto sel = data_of(*r);
  ASSERT_TRUE(sel.is_array()) << r->body;
  ASSERT_EQ(sel.as_array().size(), 1u);
  EXPECT_EQ(sel.at(0).at("id").as_string(), mine);
  EXPECT_EQ(sel.at(0).at("matpel_name").as_string(), "Fisika");
  // A new teacher, since the other two already own banks.
  auto nobody = s->admin("EVAL");
  r = s->as(nobody, "GET", "/api/v1/banksoals-select");
  EXPECT_EQ(r->body.find(R"("data":null)") != std::string::npos, true) << r->body;
}

TEST_F(BanksoalRoutes, UpdateAndDeleteFollowTheOwnerRuleAndReachTheTrashLog) {
  const std::string code = dbtest::uniq("UPD");
  const std::string id = create(teacher, code);
  // The lock and its hash are written directly, so that the test can later see that an update
  // keeps them and that the trash log does not show the hash.
  s->sql("UPDATE banksoals SET is_locked = true, key_lock = '$2a$10$secrethashsecrethashsecrethashsecrethashsecrethashsec', "
         "lock_by = 'x', supports = '[]' WHERE id = " + sql_text(id));
  // Kept as text for an exact comparison after the update.
  const std::string created = col(id, "created_at");

  // Another teacher's change is refused as not found and changes nothing.
  const std::string change = R"({"id":"ignored","kode_banksoal":")" + code + R"(-2","matpel_id":")" + matpel +
                             R"(","sequence_type":1,"jumlah":{"esay":4},"persen":{"esay":3}})";
  // The loop sends the same refused change both ways. PUT needs the body; DELETE goes without one.
  for (auto [method, path] : {std::pair{"PUT", "/api/v1/banksoals/" + id}, std::pair{"DELETE", "/api/v1/banksoals/" + id}}) {
    auto r = s->as(other, method, path, method == std::string("PUT") ? change : "");
    ASSERT_TRUE(r);
    // A missing bank and somebody else's bank get the same status and message, so the answer does
    // not reveal that the bank exists.
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(message_of(*r), "Data yang diminta tidak ditemukan");
  }
  EXPECT_EQ(col(id, "kode_banksoal"), code);

  // The author's change: weights not checked; author, lock, supports and creation time kept.
  s->answered(id, util::NewUUID());
  // The recorded answer just above matters for the end of the test: without one, neither the
  // update nor the delete would reach the trash log. The id in the body is "ignored", so the bank
  // must be taken from the path, and weights of 3 pass on an update.
  auto r = s->as(teacher, "PUT", "/api/v1/banksoals/" + id, change);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // Code, sequence type and essay quota are new; author, lock and supports are the old values;
  // updated_at is now set.
  EXPECT_EQ(col(id, "kode_banksoal || '|' || sequence_type || '|' || code02_max || '|' || author || '|' || is_locked::text || "
                    "'|' || supports || '|' || (updated_at IS NOT NULL)::text"),
            code + "-2|1|4|" + teacher.id + "|true|[]|true");
  EXPECT_EQ(col(id, "created_at"), created);

  r = s->as(teacher, "DELETE", "/api/v1/banksoals/" + id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(col(id, "count(*)"), "0");
  // The second delete finds nothing and is refused instead of passing quietly, and it adds no
  // third entry to the log.
  r = s->as(teacher, "DELETE", "/api/v1/banksoals/" + id);
  EXPECT_EQ(message_of(*r), "Data yang diminta tidak ditemukan");

  // The log is written by background tasks that may still run after the answer, so reading it
  // without waiting could miss entries.
  s->wait_tasks();
  auto entries = s->trash();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].action, "UPDATE_QUESTION_BANK");
  EXPECT_EQ(entries[0].record.at("KodeBanksoal").as_string(), code);  // the state before the change
  EXPECT_EQ(entries[1].action, "DELETE_QUESTION_BANK");
  // The delete logs the bank as the update left it, so its code ends in -2.
  EXPECT_EQ(entries[1].record.at("KodeBanksoal").as_string(), code + "-2");
  for (const auto& e : entries) {
    EXPECT_EQ(json::to_json(e.record.at("KeyLock")), R"({"String":"","Valid":false})");  // never the hash
    EXPECT_TRUE(e.record.at("IsLocked").as_bool());
  }

  // The recorded answer outlives its bank and is removed by hand.
  s->sql("DELETE FROM jawaban_pesertas WHERE banksoal_id = " + sql_text(id));

  // A bank nobody answered leaves no entry.
  const std::string quiet = create(teacher, dbtest::uniq("QUIET"));
  s->as(teacher, "DELETE", "/api/v1/banksoals/" + quiet);
  s->wait_tasks();
  // Still the two entries of the first bank: deleting the unanswered one added none.
  EXPECT_EQ(s->trash().size(), 2u);
}

TEST_F(BanksoalRoutes, DuplicateCopiesQuestionsKeysLockAndLineage) {
  const std::string code = dbtest::uniq("DUP");
  const std::string src = create(teacher, code);
  // The essay is inserted first but has type 2, so contents() lists it last.
  question(src, 2, "esay-b", 0);
  question(src, 1, "pg-a", 3);
  // The placeholder and the quotes check that the text is copied as stored, with no address filled
  // in.
  question(src, 1, "pg-c <img src='{{.BaseURL}}/wormhole/x.png'>", 2);
  // Locked before copying, so that the key hash has something to carry over to the duplicate.
  auto r = s->as(teacher, "POST", "/api/v1/banksoals/" + src + "/locked", R"({"secret":"kunci"})");
  ASSERT_EQ(r->status, 200) << r->body;

  r = s->as(teacher, "POST", "/api/v1/banksoals/" + src + "/duplicate");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // The answer is not used to find the copy; it is the other bank whose code begins with the
  // source's code and a dash.
  const std::string dup =
      s->sql("SELECT id FROM banksoals WHERE id <> " + sql_text(src) + " AND kode_banksoal LIKE " + sql_text(code + "-%"));
  ASSERT_FALSE(dup.empty());
  EXPECT_TRUE(std::regex_match(col(dup, "kode_banksoal"), std::regex(code + "-[0-9A-Z-]{4}")));
  EXPECT_EQ(contents(dup), contents(src));
  // Two empty results would be equal as well, so the number of questions is checked on its own.
  EXPECT_EQ(lines(contents(dup)).size(), 3u);
  // The copied questions must have ids of their own; a count of 0 means none is shared with the
  // source.
  EXPECT_EQ(s->sql("SELECT count(*) FROM soals WHERE banksoal_id = " + sql_text(dup) +
                   " AND id IN (SELECT id FROM soals WHERE banksoal_id = " + sql_text(src) + ")"),
            "0");
  // The creation times are copied too. They decide the order within a type, so new times could put
  // the questions in another order.
  EXPECT_EQ(s->sql("SELECT string_agg(created_at::text, ',' ORDER BY created_at) FROM soals WHERE banksoal_id = " +
                   sql_text(dup)),
            s->sql("SELECT string_agg(created_at::text, ',' ORDER BY created_at) FROM soals WHERE banksoal_id = " +
                   sql_text(src)));
  EXPECT_EQ(col(dup, "author || is_locked || key_lock"), col(src, "author || is_locked || key_lock"));
  EXPECT_EQ(s->sql("SELECT chain FROM banksoal_chains WHERE banksoal_id = " + sql_text(dup)), src);
  EXPECT_EQ(s->sql("SELECT count(*) FROM medias WHERE parent_id = " + sql_text(dup)), "1");
  // The same secret opens the copy.
  r = s->as(teacher, "POST", "/api/v1/banksoals/" + dup + "/unlocked", R"({"secret":"kunci"})");
  // The copy holds the same key hash, so it opens with the source's secret; the source itself
  // stays locked.
  EXPECT_EQ(r->status, 200) << r->body;

  // A duplicate of the duplicate: a second suffix and a chain of two.
  r = s->as(teacher, "POST", "/api/v1/banksoals/" + dup + "/duplicate");
  ASSERT_EQ(r->status, 200) << r->body;
  // A chain names the nearest source first: the duplicate, then the bank that one was made from.
  const std::string dup2 = s->sql("SELECT banksoal_id FROM banksoal_chains WHERE chain = " + sql_text(dup + "," + src));
  ASSERT_FALSE(dup2.empty());
  EXPECT_TRUE(std::regex_match(col(dup2, "kode_banksoal"), std::regex(code + "-[0-9A-Z-]{4}-[0-9A-Z-]{4}")));

  // Unknown, and another teacher's bank: not found.
  for (const auto& id : {util::NewUUID(), src}) {
    // A bank that does not exist and one of another teacher are refused alike.
    r = s->as(other, "POST", "/api/v1/banksoals/" + id + "/duplicate");
    EXPECT_EQ(message_of(*r), "Data yang diminta tidak ditemukan");
  }
  // A bank without questions still gets its folder and lineage.
  const std::string empty = create(teacher, dbtest::uniq("EMPTY"));
  r = s->as(teacher, "POST", "/api/v1/banksoals/" + empty + "/duplicate");
  ASSERT_EQ(r->status, 200);
  const std::string edup = s->sql("SELECT banksoal_id FROM banksoal_chains WHERE chain = " + sql_text(empty));
  EXPECT_EQ(s->sql("SELECT count(*) FROM medias WHERE parent_id = " + sql_text(edup)), "1");
}

TEST_F(BanksoalRoutes, PasteCopiesChosenQuestionsAndRecordsTheLineage) {
  // These ids name no stored competence. Pasting just compares the two banks' values, so equal or
  // different ids are enough.
  const std::string compA = util::NewUUID(), compB = util::NewUUID();
  const std::string src = create(teacher, dbtest::uniq("PS"), R"("competence_id":")" + compA + "\"");
  const std::string same = create(teacher, dbtest::uniq("PT"), R"("competence_id":")" + compA + "\"");
  const std::string diff = create(teacher, dbtest::uniq("PD"), R"("competence_id":")" + compB + "\"");
  const std::string q1 = question(src, 1, "first", 2, "item-1");
  const std::string q2 = question(src, 4, "second", 3, "item-2");
  question(src, 1, "not chosen", 1);
  const std::string foreign = question(diff, 1, "of another bank", 1);

  auto paste = [&](const SoalServer::Admin& a, const std::string& from, const std::string& to,
                   const std::vector<std::string>& ids) {
    return s->as(a, "POST", "/api/v1/banksoals-paste",
                 R"({"id":")" + from + R"(","target":")" + to + R"(","soals":)" + json::to_json(ids) + "}");
  };
  // The list is out of order, names q1 twice and includes a question of a third bank. The request
  // still succeeds: q1 and q2 are copied once each, and the foreign question is left out without
  // an error.
  auto r = paste(teacher, src, same, {q2, q1, foreign, q1});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // Two questions with all their rows, labels and right answers. Type 1 sorts before type 4.
  EXPECT_EQ(contents(same), "first|first-opt0:A:true,first-opt1:B:false\nsecond|second-opt0:A:true,second-opt1:B:false,"
                            "second-opt2:C:false");
  // Sorted by time the items read 1, 2, although the request named q2 first: the copies follow the
  // order in the source bank. With equal competences the item links are kept.
  EXPECT_EQ(s->sql("SELECT string_agg(competence_item_id, ',' ORDER BY created_at) FROM soals WHERE banksoal_id = " +
                   sql_text(same)),
            "item-1,item-2");
  EXPECT_EQ(s->sql("SELECT chain FROM banksoal_chains WHERE banksoal_id = " + sql_text(same)), src);

  // Different competences: the copies lose their item. The lineage grows by new sources only.
  r = paste(teacher, src, diff, {q1});
  ASSERT_EQ(r->status, 200) << r->body;
  // An item belongs to one competence, so it would mean nothing in a bank with another one and is
  // set to NULL.
  EXPECT_EQ(s->sql("SELECT count(*) FROM soals WHERE banksoal_id = " + sql_text(diff) +
                   " AND pertanyaan = 'first' AND competence_item_id IS NULL"),
            "1");
  r = paste(teacher, src, same, {q1});
  ASSERT_EQ(r->status, 200);
  // The source is already in the lineage, so pasting from it again does not list it twice.
  EXPECT_EQ(s->sql("SELECT chain FROM banksoal_chains WHERE banksoal_id = " + sql_text(same)), src);
  r = paste(teacher, diff, same, {foreign});
  ASSERT_EQ(r->status, 200);
  // A new source goes to the end of the chain.
  EXPECT_EQ(s->sql("SELECT chain FROM banksoal_chains WHERE banksoal_id = " + sql_text(same)), src + "," + diff);

  // Another teacher may paste neither from nor into these banks; the head master may.
  const std::string theirs = create(other, dbtest::uniq("PO"));
  // Counts both possible targets at once, so one number shows that the refused pastes below wrote
  // nothing.
  const std::string before = s->sql("SELECT count(*) FROM soals WHERE banksoal_id IN (" + sql_text(same) + "," +
                                    sql_text(theirs) + ")");
  // One pair fails on the target, the other on the source, each seen from the teacher who owns
  // just the other side.
  for (auto [from, to] : {std::pair{src, theirs}, std::pair{theirs, same}}) {
    r = paste(other, from, to, {q1});
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(message_of(*r), "Data yang diminta tidak ditemukan");
  }
  // The same rule for the first teacher: the source is his own, but the target is not.
  r = paste(teacher, src, theirs, {q1});
  EXPECT_EQ(message_of(*r), "Data yang diminta tidak ditemukan");
  EXPECT_EQ(s->sql("SELECT count(*) FROM soals WHERE banksoal_id IN (" + sql_text(same) + "," + sql_text(theirs) + ")"),
            before);
  r = paste(head, src, theirs, {q1});
  EXPECT_EQ(r->status, 200) << r->body;

  // The id is a number where text is expected, so the body is refused while it is read, before any
  // bank is looked up.
  r = s->as(teacher, "POST", "/api/v1/banksoals-paste", R"({"id":1})");
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(r->body.find('{') == std::string::npos);
}

TEST_F(BanksoalRoutes, CopiesAtCreationTakeOnlyBanksTheCallerMayCopyAndReportTheOthers) {
  const std::string own = create(teacher, dbtest::uniq("CO"));
  question(own, 1, "a", 2);
  question(own, 2, "b");
  const std::string theirs = create(other, dbtest::uniq("CT"));
  question(theirs, 1, "foreign", 1);
  const std::string theirsEmpty = create(other, dbtest::uniq("CE"));
  const std::string missing = util::NewUUID();

  // A teacher: own banks copied (twice when listed twice); another author's bank, with or without
  // questions, and a missing one are not, and the answer says so while the bank stays.
  const std::string code = dbtest::uniq("NEW");
  // The list names the own bank twice and, between the two, banks that cannot be copied. An entry
  // that fails must not stop those after it.
  auto r = s->as(teacher, "POST", "/api/v1/banksoals",
                 body(code, R"("copy_from_id":)" + json::to_json(std::vector<std::string>{own, theirs, own, missing,
                                                                                          theirsEmpty})));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(code_of(*r), "00");
  const std::string notFound = "Data yang diminta tidak ditemukan";
  // The refused ids come back in the order of the request, each with its reason. The empty bank of
  // the other teacher is reported too, so the owner check does not depend on there being questions
  // to copy.
  EXPECT_EQ(json::to_json(data_of(*r)), R"({"not_copied":[{"id":")" + theirs + R"(","reason":")" + notFound +
                                            R"("},{"id":")" + missing + R"(","reason":")" + notFound +
                                            R"("},{"id":")" + theirsEmpty + R"(","reason":")" + notFound +
                                            R"("}],"texts":[]})");
  const std::string id = s->sql("SELECT id FROM banksoals WHERE kode_banksoal = " + sql_text(code));
  ASSERT_FALSE(id.empty());
  // Two copies of each question, sorted by type: both "a" with their rows, then both "b" without
  // any.
  EXPECT_EQ(contents(id), "a|a-opt0:A:true,a-opt1:B:false\na|a-opt0:A:true,a-opt1:B:false\nb|\nb|");
  // Copied twice, but listed once in the lineage.
  EXPECT_EQ(s->sql("SELECT chain FROM banksoal_chains WHERE banksoal_id = " + sql_text(id)), own);

  // An operator copies and pastes from every bank the selection list offers him, as the owner rule
  // lets him act on every bank; a create whose copies were all made answers nothing to report.
  const Context op = as_user("OPRA", util::NewUUID());
  // From here on the service is called directly, with a made-up operator that has no account on
  // the server.
  auto& banks = *s->svc.BanksoalService;
  bool offered = false;
  for (const auto& b : banks.Select(op)) offered = offered || b.Id == theirs;
  EXPECT_TRUE(offered);
  dto::BanksoalCreateReq req;
  req.KodeBanksoal = dbtest::uniq("OPN");
  req.MatpelId = matpel;
  // The request names no competence, so the weights must total 100 here as well.
  req.Persen.Esay = 100;
  req.CopyFromId = {theirs};
  EXPECT_TRUE(banks.Save(op, req).NotCopied.empty());
  const std::string opBank = s->sql("SELECT id FROM banksoals WHERE kode_banksoal = " + sql_text(req.KodeBanksoal));
  s->sql("UPDATE banksoals SET author = " + sql_text(other.id) + " WHERE id = " + sql_text(opBank));  // cleaned up
  EXPECT_EQ(contents(opBank), "foreign|foreign-opt0:A:true");
  const std::string q = s->sql("SELECT id FROM soals WHERE banksoal_id = " + sql_text(own) + " AND tipe_soal = 2");
  banks.Paste(op, own, opBank, {q});
  // The copy at creation began the chain with the other teacher's bank, and the paste adds its
  // source behind it.
  EXPECT_EQ(s->sql("SELECT chain FROM banksoal_chains WHERE banksoal_id = " + sql_text(opBank)), theirs + "," + own);
}

TEST_F(BanksoalRoutes, TransferHandsTheBankToAnotherAuthor) {
  const std::string id = create(teacher, dbtest::uniq("TR"));
  auto transfer = [&](const SoalServer::Admin& a, const std::string& bank, const std::string& to) {
    // target is the id of the new author here, while in the paste route the same field names a
    // bank.
    return s->as(a, "POST", "/api/v1/banksoals-transfer", R"({"id":")" + bank + R"(","target":")" + to + "\"}");
  };
  auto r = transfer(other, id, other.id);
  // Unlike the other bank routes, this one tells a caller who is not the author that the action is
  // forbidden. The not-found message is left for an id without a bank.
  EXPECT_EQ(message_of(*r), "Anda tidak diperbolehkan untuk melakukan aksi ini");
  r = transfer(teacher, util::NewUUID(), other.id);
  EXPECT_EQ(message_of(*r), "Data yang diminta tidak ditemukan");
  r = transfer(teacher, id, other.id);
  ASSERT_EQ(r->status, 200) << r->body;
  // A transfer does not count as an edit: updated_at stays NULL.
  EXPECT_EQ(col(id, "author || '|' || (updated_at IS NULL)::text"), other.id + "|true");
  // The former author no longer passes the author test.
  r = transfer(teacher, id, teacher.id);
  EXPECT_EQ(message_of(*r), "Anda tidak diperbolehkan untuk melakukan aksi ini");
  r = s->as(teacher, "POST", "/api/v1/banksoals-transfer", "not json");
  EXPECT_EQ(r->status, 400);
}

TEST_F(BanksoalRoutes, LockAndUnlockWithTheSecret) {
  const std::string id = create(teacher, dbtest::uniq("LK"));
  question(id, 1, "q", 1);
  const std::string lock = "/api/v1/banksoals/" + id + "/locked", unlock = "/api/v1/banksoals/" + id + "/unlocked";

  // An empty secret fails as a missing field, a too long one as an invalid field; the two messages
  // differ.
  auto r = s->as(teacher, "POST", lock, R"({"secret":""})");
  EXPECT_EQ(r->status, 412);
  EXPECT_EQ(json::to_json(data_of(*r)), R"({"secret":["Field Secret wajib diisi"]})");
  // 73 bytes, one more than the 72 that bcrypt takes into account. A longer secret would otherwise
  // match on its first 72 bytes alone.
  r = s->as(teacher, "POST", lock, R"({"secret":")" + std::string(73, 'k') + "\"}");
  EXPECT_EQ(r->status, 412);
  EXPECT_EQ(json::to_json(data_of(*r)), R"({"secret":["Field Secret validasi gagal"]})");
  r = s->as(teacher, "POST", unlock, R"({"secret":"x"})");
  EXPECT_EQ(message_of(*r), "Data yang diminta tidak ditemukan");  // not locked
  r = s->as(other, "POST", lock, R"({"secret":"x"})");
  EXPECT_EQ(message_of(*r), "Data yang diminta tidak ditemukan");  // another author's bank

  r = s->as(teacher, "POST", lock, R"({"secret":"rahasia bank"})");
  ASSERT_EQ(r->status, 200) << r->body;
  // The first 7 characters are bcrypt's version and cost, here cost 10. The rest of the hash is
  // salted and differs each time, so it is not compared.
  EXPECT_EQ(col(id, "is_locked::text || '|' || lock_by || '|' || left(key_lock, 7)"), "true|" + teacher.id + "|$2a$10$");
  // Locking a locked bank must not replace the key, or the first secret would no longer open it.
  r = s->as(teacher, "POST", lock, R"({"secret":"another"})");
  EXPECT_EQ(message_of(*r), "Data yang diminta tidak ditemukan");  // the first secret stays

  // While locked, the question list and the preview refuse the bank.
  for (const auto& path : {"/api/v1/soals?banksoal_id=" + id, "/api/v1/banksoals/" + id + "/preview"}) {
    // The refusal holds for the author too; owning the bank does not get around its lock.
    r = s->as(teacher, "GET", path);
    EXPECT_EQ(message_of(*r), "banksoal dalam keadaan terkunci, tidak bisa melihat soal") << path;
  }

  // The wrong secret is the beginning of the right one, so a comparison of prefixes would show up
  // here.
  r = s->as(teacher, "POST", unlock, R"({"secret":"rahasia"})");
  EXPECT_EQ(message_of(*r), "password salah, banksoal gagal dibuka");
  // A bare boolean column comes back as "t", while the same value cast to text elsewhere in this
  // test reads "true".
  EXPECT_EQ(col(id, "is_locked"), "t");
  r = s->as(teacher, "POST", unlock, R"({"secret":"rahasia bank"})");
  ASSERT_EQ(r->status, 200) << r->body;
  // Unlocking clears the key and the locker along with the flag, so the bank can be locked again
  // with another secret.
  EXPECT_EQ(col(id, "is_locked::text || '|' || (key_lock IS NULL)::text || '|' || (lock_by IS NULL)::text"), "false|true|true");
}

TEST_F(BanksoalRoutes, SupportsAreAddedAndRemovedByCode) {
  const std::string id = create(teacher, dbtest::uniq("SP"));
  auto add = [&](const std::string& entry) { return s->as(teacher, "POST", "/api/v1/banksoals/" + id + "/supports", entry); };
  // The value is sent as a full asset address and must be stored as the path behind /wormhole/, so
  // that the bank does not depend on the host.
  auto r = add(std::string(R"({"code":"R1","type":"SP_REFERENCE","name":"Peta","value":")") + kAssetURL +
               "/wormhole/directory-media-1/peta.png\"}");
  ASSERT_EQ(r->status, 200) << r->body;
  // The same code a second time is accepted, and a value that is already a relative path stays as
  // it is.
  add(R"({"code":"R1","type":"LT_DIRECT","name":"Audio","value":"directory-media-1/a.mp3"})");
  add(std::string(R"({"code":"N","type":"NOTE","name":"Catatan","value":")") + kAssetURL + "/wormhole/kept\"}");
  // The address in the NOTE entry is kept whole: shortening depends on the type of the support.
  // Entries are stored in the order they were added.
  EXPECT_EQ(col(id, "supports"),
            std::string(R"([{"code":"R1","type":"SP_REFERENCE","name":"Peta","value":"directory-media-1/peta.png"},)"
                        R"({"code":"R1","type":"LT_DIRECT","name":"Audio","value":"directory-media-1/a.mp3"},)"
                        R"({"code":"N","type":"NOTE","name":"Catatan","value":")") +
                kAssetURL + R"(/wormhole/kept"}])");

  // Removal goes by code and takes out both R1 entries with one call.
  r = s->as(teacher, "DELETE", "/api/v1/banksoals/" + id + "/supports/R1");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(col(id, "supports"), std::string(R"([{"code":"N","type":"NOTE","name":"Catatan","value":")") + kAssetURL +
                                     R"(/wormhole/kept"}])");
  s->as(teacher, "DELETE", "/api/v1/banksoals/" + id + "/supports/N");
  // Removing the last entry leaves the JSON text null in the column, not an empty array. The
  // detail route still has to answer an empty array for it, which is checked next.
  EXPECT_EQ(col(id, "supports"), "null");
  r = s->as(teacher, "GET", "/api/v1/banksoals/" + id);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(json::to_json(data_of(*r).at("supports")), "[]");
  EXPECT_EQ(data_of(*r).at("matpel_name").as_string(), "Fisika");

  // Adding a support follows the owner rule like the other changes of a bank.
  r = s->as(other, "POST", "/api/v1/banksoals/" + id + "/supports", R"({"code":"X"})");
  EXPECT_EQ(message_of(*r), "Data yang diminta tidak ditemukan");
  r = s->as(teacher, "GET", "/api/v1/banksoals/" + util::NewUUID());
  EXPECT_EQ(message_of(*r), "Data yang diminta tidak ditemukan");
}

TEST_F(BanksoalRoutes, PreviewAnswersTheWholeBank) {
  const std::string id = create(teacher, dbtest::uniq("PV"), R"("jumlah":{"esay":1})");
  auto r = s->as(teacher, "GET", "/api/v1/banksoals/" + id + "/preview");
  EXPECT_EQ(message_of(*r), "banksoal tidak memiliki soal, silakan input soal terlebih dahulu");
  // An unknown bank gets the same message as one without questions: the preview does not tell the
  // two apart.
  r = s->as(teacher, "GET", "/api/v1/banksoals/" + util::NewUUID() + "/preview");
  EXPECT_EQ(message_of(*r), "banksoal tidak memiliki soal, silakan input soal terlebih dahulu");

  question(id, 2, "esay {{.BaseURL}}/wormhole/a.png");
  // An opening brace pair that is never closed must come through unchanged and must not make the
  // preview fail, though the other question's placeholder has to be filled in.
  question(id, 1, "pg {{ broken", 2);
  r = s->as(other, "GET", "/api/v1/banksoals/" + id + "/preview");  // login only: any administrator
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto d = data_of(*r);
  const auto& bank = d.at("banksoal");
  EXPECT_EQ(bank.at("matpel_name").as_string(), "Fisika");
  EXPECT_EQ(bank.at("jumlah_soal").at("esay").as_int64(), 1);
  EXPECT_EQ(bank.at("persen").at("pilihan_ganda").as_int64(), 60);
  // The preview's bank is less complete than that of the list: supports are null instead of an
  // empty array, and the author is blank although the bank has one.
  EXPECT_TRUE(bank.at("supports").is_null());
  EXPECT_EQ(bank.at("author").as_string(), "");
  const auto& soal = d.at("soal").as_array();
  ASSERT_EQ(soal.size(), 2u);
  EXPECT_EQ(soal[0].at("pertanyaan").as_string(), "pg {{ broken");  // type order: 1 before 2
  EXPECT_EQ(soal[0].at("jawabans").as_array().size(), 2u);
  EXPECT_EQ(soal[0].at("jawabans").at(1).at("label_mark").as_string(), "B");
  // The placeholder is replaced by the asset address when the preview is answered; the stored text
  // keeps it.
  EXPECT_EQ(soal[1].at("pertanyaan").as_string(), std::string("esay ") + kAssetURL + "/wormhole/a.png");
  // A question without rows has null here, not an empty array.
  EXPECT_TRUE(soal[1].at("jawabans").is_null());
  // Date and time with a blank between them, without fractions or a zone.
  EXPECT_TRUE(std::regex_match(std::string(soal[1].at("created_at").as_string()),
                               std::regex("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}")));
  // The question's own supports were never set and are answered as an empty object.
  EXPECT_EQ(json::to_json(soal[1].at("supports")), "{}");
}

TEST_F(BanksoalRoutes, OperatorsActOnEveryBankTeachersOnTheirOwn) {
  const std::string id = create(teacher, dbtest::uniq("OP"));
  dto::BanksoalCreateReq req;
  req.Id = id;
  req.KodeBanksoal = "BY-OPERATOR";
  req.MatpelId = matpel;
  // The same request is tried by a teacher first, so the later success of the operator is due to
  // the role and not to the data.
  EXPECT_THROW(s->svc.BanksoalService->Update(as_user("EVAL", other.id), req), domain::DomainError);
  s->svc.BanksoalService->Update(as_user("OPRA", util::NewUUID()), req);
  // The operator's change leaves the bank with its author.
  EXPECT_EQ(col(id, "kode_banksoal || '|' || author"), "BY-OPERATOR|" + teacher.id);
  // Another operator id than before: the bank is listed because of the role, not because this user
  // touched it.
  auto all = s->svc.BanksoalService->Select(as_user("OPRA", util::NewUUID()));
  bool found = false;
  for (const auto& b : all) found = found || b.Id == id;
  EXPECT_TRUE(found);
  // Background tasks of the update are allowed to finish before the fixture and its server go
  // away.
  s->wait_tasks();
}

// The bank repository of the test database, which runs `between` once, right after the first read
// of a bank by id (with or without its row lock): the moment at which another change of the same
// bank lands between a change's read and its write.
class InterleavedBanks final : public domain::BanksoalRepository {
 public:
  // between is moved in and held until the first read by id; the other methods go straight to the
  // real repository.
  InterleavedBanks(std::shared_ptr<domain::BanksoalRepository> real, std::function<void()> between)
      : real_(std::move(real)), between_(std::move(between)) {}

  void DeleteAllTx(const Context& c, domain::Tx& tx) override { real_->DeleteAllTx(c, tx); }
  void DeleteById(const Context& c, const std::string& id) override { real_->DeleteById(c, id); }
  std::vector<domain::Banksoal> Find(const Context& c) override { return real_->Find(c); }
  std::vector<domain::Banksoal> FindByAuthor(const Context& c, const std::string& a) override {
    return real_->FindByAuthor(c, a);
  }
  domain::Banksoal FindByCode(const Context& c, const std::string& code) override { return real_->FindByCode(c, code); }
  // The real read is complete before once() is entered, so the caller gets the bank as it was
  // before the other change.
  domain::Banksoal FindById(const Context& c, const std::string& id) override { return once(real_->FindById(c, id)); }
  std::vector<domain::Banksoal> FindByIds(const Context& c, const std::vector<std::string>& ids) override {
    return real_->FindByIds(c, ids);
  }
  dto::Pagination<domain::Banksoal> Paginate(const Context& c, const dto::QueryBanksoal& q) override {
    return real_->Paginate(c, q);
  }
  void Save(const Context& c, const domain::Banksoal& b) override { real_->Save(c, b); }
  void SaveAllTx(const Context& c, domain::Tx& tx, const std::vector<domain::Banksoal>& l) override {
    real_->SaveAllTx(c, tx, l);
  }
  void SaveTx(const Context& c, domain::Tx& tx, const domain::Banksoal& b) override { real_->SaveTx(c, tx, b); }
  void UpdateDetails(const Context& c, const domain::Banksoal& b) override { real_->UpdateDetails(c, b); }
  void UpdateAuthor(const Context& c, const std::string& id, const std::string& a) override {
    real_->UpdateAuthor(c, id, a);
  }
  bool LockIfUnlocked(const Context& c, const std::string& id, const std::string& k, const std::string& by) override {
    return real_->LockIfUnlocked(c, id, k, by);
  }
  bool UnlockIfKey(const Context& c, const std::string& id, const std::string& k) override {
    return real_->UnlockIfKey(c, id, k);
  }
  domain::Banksoal FindByIdForUpdateTx(const Context& c, domain::Tx& tx, const std::string& id) override {
    // The hook runs while the caller's transaction is open and holds the row lock. A change of the
    // same row made inside the hook and waited for there would block for good.
    return once(real_->FindByIdForUpdateTx(c, tx, id));
  }
  void UpdateSupportsTx(const Context& c, domain::Tx& tx, const std::string& id, const NullString& v) override {
    real_->UpdateSupportsTx(c, tx, id, v);
  }

 private:
  domain::Banksoal once(domain::Banksoal b) {
    // The exchange empties between_ before the call, so later reads pass straight through, as does
    // a read the hook itself makes through this object. There is no mutex: the first read has to
    // come from a single thread.
    if (auto run = std::exchange(between_, nullptr)) run();
    return b;
  }
  std::shared_ptr<domain::BanksoalRepository> real_;
  std::function<void()> between_;
};

// Two changes of one bank, the second landing between the first's read and its write: both hold.
TEST_F(BanksoalRoutes, ChangesOfOneBankAtTheSameTimeBothHold) {
  const Context me = as_user("EVAL", teacher.id);
  auto& direct = *s->svc.BanksoalService;
  // A complete save of the bank's details through the undisturbed service. Code and quota share
  // one number, so a saved state can be recognised.
  auto quotas = [&](const std::string& bank, std::int64_t esay) {
    dto::BanksoalCreateReq req;
    req.Id = bank;
    req.KodeBanksoal = "Q-" + std::to_string(esay);
    req.MatpelId = matpel;
    req.Jumlah.Esay = esay;
    direct.Update(me, req);
  };
  dto::BanksoalSupportData map{"M", "NOTE", "Peta", "x"};
  // A service whose first read of the bank lets `between` run before it writes.
  auto interleaved = [&](std::function<void()> between) {
    // A copy of the container in which the bank repository alone is replaced. Both services thus
    // work on the same database, but just the new one runs the hook.
    container::Repository repo = s->repo;
    repo.BanksoalRepository = std::make_shared<InterleavedBanks>(s->repo.BanksoalRepository, std::move(between));
    // The last argument receives the service's background tasks and drops them, so this service
    // starts no work that would outlive the test case.
    return service::NewBanksoalService(repo, s->helper, s->cfg, [](std::function<void()>) {});
  };
  // Lock flag, essay quota, supports and author in one expression: the parts that the changes
  // below could overwrite for each other.
  const char* kState = "is_locked::text || '|' || code02_max || '|' || COALESCE(supports, '') || '|' || author";

  // first runs through the service with the hook, between in the middle of it. The expected state
  // contains the effect of both.
  struct Case {
    const char* name;
    bool lockedFirst;
    std::function<void(domain::BanksoalService&, const std::string&)> first;
    std::function<void(const std::string&)> between;
    std::string expect;  // kState afterwards; "@" stands for the teacher's id
  };
  // In the first case Update reads the unlocked bank, the lock lands, and then Update writes quota
  // 5. "true|5" needs a write limited to the details; writing back the whole bank as read would
  // reset the lock and give "false|5". In the second the roles are swapped, and a lock that
  // rewrote the row would lose quota 6. The last two do the same with unlocking and a transfer,
  // which goes to the same teacher so that he may still lock.
  const std::vector<Case> cases = {
      {"a lock while the quotas are saved", false,
       [&](auto& svc, const std::string& b) {
         dto::BanksoalCreateReq req;
         req.Id = b;
         req.KodeBanksoal = "Q-5";
         req.MatpelId = matpel;
         req.Jumlah.Esay = 5;
         svc.Update(me, req);
       },
       [&](const std::string& b) { direct.Locked(me, b, "kunci"); }, "true|5||@"},
      {"quotas saved while the bank is locked", false, [&](auto& svc, const std::string& b) { svc.Locked(me, b, "kunci"); },
       [&](const std::string& b) { quotas(b, 6); }, "true|6||@"},
      {"a support added while the bank is unlocked", true,
       [&](auto& svc, const std::string& b) { svc.Unlocked(me, b, "kunci"); },
       [&](const std::string& b) { direct.AddSupport(me, b, map); },
       R"(false|0|[{"code":"M","type":"NOTE","name":"Peta","value":"x"}]|@)"},
      {"a lock while the bank is handed over", false,
       [&](auto& svc, const std::string& b) { svc.Transfer(me, b, teacher.id); },
       [&](const std::string& b) { direct.Locked(me, b, "kunci"); }, "true|0||@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bank = create(teacher, dbtest::uniq("CC"));
    // Unlocking needs a bank that is locked, with the secret that the first change then uses.
    if (c.lockedFirst) direct.Locked(me, bank, "kunci");
    // The hook holds c and bank by reference; the service is used and destroyed within the same
    // pass, so both outlive it.
    auto svc = interleaved([&] { c.between(bank); });
    c.first(*svc, bank);
    EXPECT_EQ(col(bank, kState), std::regex_replace(c.expect, std::regex("@"), teacher.id));
  }
  s->wait_tasks();
}

// Two supports added together: the second waits for the first's row lock, and both are kept.
TEST_F(BanksoalRoutes, TwoSupportsAddedTogetherAreBothKept) {
  const Context me = as_user("EVAL", teacher.id);
  const std::string bank = create(teacher, dbtest::uniq("SPC"));
  // Written by the second thread and read by the first, hence atomic.
  std::atomic<bool> secondDone{false};
  // Declared outside the hook, because the thread must outlive it and is joined only after the
  // first change has finished.
  std::thread second;
  container::Repository repo = s->repo;
  repo.BanksoalRepository = std::make_shared<InterleavedBanks>(s->repo.BanksoalRepository, [&] {
    // The second change uses the server's own service. It must not be joined inside the hook: it
    // waits for the row lock, which the first change gives up only after the hook has returned.
    second = std::thread([&] {
      s->svc.BanksoalService->AddSupport(me, bank, {"B", "NOTE", "Dua", "2"});
      secondDone = true;
    });
    // Enough time for the second change to finish if nothing held it back. The pause cannot make a
    // correct run fail, as the second stays blocked however long it takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(secondDone) << "the second change did not wait for the first";
  });
  auto svc = service::NewBanksoalService(repo, s->helper, s->cfg, [](std::function<void()>) {});
  svc->AddSupport(me, bank, {"A", "NOTE", "Satu", "1"});
  second.join();
  // A comes before B: the second change read the supports after the first was committed and added
  // to them. Had it read them earlier, its write would have dropped A.
  EXPECT_EQ(col(bank, "supports"), R"([{"code":"A","type":"NOTE","name":"Satu","value":"1"},)"
                                   R"({"code":"B","type":"NOTE","name":"Dua","value":"2"}])");
}

// Two pastes at the same time into a bank without lineage: one row that lists both sources.
TEST_F(BanksoalRoutes, TwoPastesAtOnceLeaveOneLineageRowWithBothSources) {
  const std::string target = create(teacher, dbtest::uniq("PT2"));
  std::vector<std::string> sources, questions;
  // Each paste gets its own source with one question, so the two requests meet only in the target
  // bank.
  for (int i = 0; i < 2; ++i) {
    sources.push_back(create(teacher, dbtest::uniq("PS2")));
    questions.push_back(question(sources.back(), 1, "q" + std::to_string(i), 1));
  }
  std::vector<std::thread> pastes;
  // Sized beforehand, and each thread writes its own element, so no lock is needed. The values are
  // compared after both joins.
  std::vector<int> status(2, 0);
  for (int i = 0; i < 2; ++i)
    pastes.emplace_back([&, i] {
      auto r = s->as(teacher, "POST", "/api/v1/banksoals-paste",
                     R"({"id":")" + sources[i] + R"(","target":")" + target + R"(","soals":[")" + questions[i] + "\"]}");
      // 0 stands for a request that got no answer at all.
      status[i] = r ? r->status : 0;
    });
  for (auto& t : pastes) t.join();
  EXPECT_EQ(status, (std::vector<int>{200, 200}));
  const auto rows = lines(s->sql("SELECT chain FROM banksoal_chains WHERE banksoal_id = " + sql_text(target)));
  // Both pastes may find no lineage row at first. Two rows would mean each inserted its own, and
  // one row with one source would mean an update was lost.
  ASSERT_EQ(rows.size(), 1u);
  // Which paste comes first is left to chance, so both orders are right.
  EXPECT_TRUE(rows[0] == sources[0] + "," + sources[1] || rows[0] == sources[1] + "," + sources[0]) << rows[0];
}

}  // namespace

namespace {

using namespace cbt;

// The lineage rows as the repository reads and extends them.
TEST(BanksoalChainRepository, ReadsSplitsAndAddsSources) {
  CBT_REQUIRE_DB();
  // This test works on the repositories and needs no signed-in users or subject, so it does
  // without the fixture.
  soaltest::SoalServer s;
  auto& chains = *s.repo.BanksoalChainRepository;
  const Context bg = Context::background();
  // No banks are created for these ids; the lineage rows are tested on their own.
  const std::string a = util::NewUUID(), b = util::NewUUID(), none = util::NewUUID();
  s.sql("INSERT INTO banksoal_chains (id, banksoal_id, chain) VALUES ('" + util::NewULID() + "', '" + a +
        "', NULL), ('" + util::NewULID() + "', '" + b + "', 'x,y')");

  auto missing = chains.FindByBanksoalId(bg, none);
  // An empty Id means there is no row, while a row with a NULL chain has an Id and no sources.
  // Both give an empty list, so the Id is the way to tell them apart.
  EXPECT_TRUE(missing.Id.empty());
  EXPECT_TRUE(missing.Chains.empty());
  auto nullChain = chains.FindByBanksoalId(bg, a);
  EXPECT_FALSE(nullChain.Id.empty());
  EXPECT_TRUE(nullChain.Chains.empty());
  EXPECT_EQ(chains.FindByBanksoalId(bg, b).Chains, (std::vector<std::string>{"x", "y"}));

  // A bank with a NULL chain, a source listed already and a new source at the end.
  {
    domain::Tx tx = s.repo.DbRepository->Begin(bg);
    // The ULID passed in is for a row that has yet to be made. Both banks here have one, so their
    // rows keep their ids and the new values go unused.
    chains.AddSourceTx(bg, tx, util::NewULID(), a, "p");
    chains.AddSourceTx(bg, tx, util::NewULID(), b, "y");
    chains.AddSourceTx(bg, tx, util::NewULID(), b, "z");
    tx.Commit();
  }
  EXPECT_EQ(chains.FindByBanksoalId(bg, a).Chains, std::vector<std::string>{"p"});
  EXPECT_EQ(chains.FindByBanksoalId(bg, a).Id, nullChain.Id);  // the row kept, none added
  // "x,y" stays the same when y is added and becomes "x,y,z" with z.
  EXPECT_EQ(chains.FindByBanksoalId(bg, b).Chains, (std::vector<std::string>{"x", "y", "z"}));

  // Two writers of a bank without lineage: the second waits for the first's row and extends it,
  // skipping the source that row lists already.
  {
    // Holds its insert in an open transaction, so the row is not yet visible to the second writer
    // but already blocks an insert for the same bank.
    locktest::LockHolder first(s.db);
    first.run("INSERT INTO banksoal_chains (id, banksoal_id, chain) VALUES ('" + util::NewULID() + "', '" + none +
              "', 's1')");
    // The holder lets go only once the second writer is waiting, so the test does not depend on
    // timing. The assertion fails if no wait took place, because the collision would then not have
    // been tested.
    ASSERT_TRUE(first.release_once_waited({[&] {
      domain::Tx tx = s.repo.DbRepository->Begin(bg);
      chains.AddSourceTx(bg, tx, util::NewULID(), none, "s2");
      chains.AddSourceTx(bg, tx, util::NewULID(), none, "s1");
      tx.Commit();
    }})) << "the second writer never waited for the first";
  }
  // After the wait s2 is added to the first writer's row, and s1, already in it, is skipped.
  EXPECT_EQ(s.sql("SELECT chain FROM banksoal_chains WHERE banksoal_id = '" + none + "'"), "s1,s2");
  s.sql("DELETE FROM banksoal_chains WHERE banksoal_id IN ('" + a + "', '" + b + "', '" + none + "')");
}

// The schema on a database made before the lineage key, with duplicate rows of one bank: they are
// merged into the oldest row, every source kept, and the key is made; a second run changes nothing.
TEST(BanksoalChainSchema, MergesDuplicateRowsBeforeTheKey) {
  CBT_REQUIRE_DB();
  // The schema file itself is run, not a copy of its statements, so a change to the file is tested
  // here as well.
  std::ifstream in(std::string(CBT_SOURCE_DIR) + "/db/schema/50_banks.sql");
  ASSERT_TRUE(in);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A schema of its own with tables in their former shape, so the test database's real tables are
  // not altered.
  const std::string scratch = dbtest::uniq("chains_schema");
  // A connection of its own, because search_path is set for the session and would otherwise stay
  // on a connection that others use later.
  pqxx::connection conn(component::connection_string(dbtest::db_conf()));
  // Without a transaction around them the statements stand alone, so the insert that is meant to
  // fail below does not spoil the queries after it.
  pqxx::nontransaction w(conn);
  // Bank x has three rows with overlapping sources and a NULL, y has only empty chains, z a single
  // row, and w a NULL in the older row with a source in the newer one. The plain index is there to
  // be replaced by the key.
  w.exec("CREATE SCHEMA " + scratch + "; SET search_path TO " + scratch +
         "; CREATE TABLE banksoals (id text PRIMARY KEY);"
         "CREATE TABLE banksoal_chains (id text COLLATE \"C\" PRIMARY KEY, banksoal_id text COLLATE \"C\" NOT NULL,"
         " chain text);"
         "CREATE INDEX banksoal_chains_banksoal_id_idx ON banksoal_chains (banksoal_id);"
         "INSERT INTO banksoal_chains VALUES ('01B', 'x', 'b,c'), ('01A', 'x', 'a,b'), ('01C', 'x', NULL),"
         " ('01D', 'y', NULL), ('01E', 'y', ''), ('01F', 'z', 'z'), ('01G', 'w', NULL), ('01H', 'w', 'h')");
  // The dash stands for a NULL chain, which would otherwise turn the whole concatenated line into
  // NULL.
  auto rows = [&] {
    std::string out;
    for (const auto& r : w.exec("SELECT id || '|' || banksoal_id || '|' || COALESCE(chain, '-') FROM banksoal_chains "
                                "ORDER BY id"))
      out += r[0].c_str() + std::string("\n");
    return out;
  };
  // For x the oldest row 01A begins with a,b; 01B adds c, as b is already there, and 01C adds
  // nothing. For y, NULL and an empty text merge to NULL. The row of z is unchanged, and for w the
  // older row 01G takes over h from 01H.
  const std::string merged = "01A|x|a,b,c\n01D|y|-\n01F|z|z\n01G|w|h\n";
  // An error in the file is caught and reported here, so that the scratch schema is still dropped
  // at the end.
  try {
    w.exec(file);
    EXPECT_EQ(rows(), merged);
    // The second run meets merged rows and an existing key, and must neither fail nor change them.
    w.exec(file);
    EXPECT_EQ(rows(), merged);
    // Bank z already has its row, so a second one must be refused by the new key and not just be
    // avoided by the service.
    EXPECT_THROW(w.exec("INSERT INTO banksoal_chains VALUES ('01Z', 'z', 'again')"), pqxx::unique_violation);
    // The plain index on the same column must be gone, as the unique key now serves those lookups.
    EXPECT_EQ(w.exec("SELECT count(*) FROM pg_indexes WHERE schemaname = '" + scratch +
                     "' AND indexname = 'banksoal_chains_banksoal_id_idx'")[0][0].as<int>(), 0);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  w.exec("DROP SCHEMA " + scratch + " CASCADE");
}

}  // namespace
