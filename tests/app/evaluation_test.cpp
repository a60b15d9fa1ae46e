// Hand correction over HTTP against the test database: who may correct, the queue, the page of
// answers, hand points and their weights, the AI's opinion through a scripted provider, and the
// scanned papers attached by their code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "app/scan_fixture.hpp"
#include "app/soal_test_fixture.hpp"
#include "app/zip_fixture.hpp"
#include "collection/correction/correction.hpp"
#include "fake/fake_http_server.hpp"
#include "repository/check_answer_repository.hpp"
#include "repository/hasil_ujian_repository.hpp"
#include "repository/siswa_ujian_repository.hpp"
#include "service/evaluation_service.hpp"

namespace {

using namespace cbt;
using cbt::soaltest::SoalServer;
using cbt::testing::FakeHttpServer;
using cbt::testing::ScriptedReply;
using soaltest::code_of;
using soaltest::data_of;
using soaltest::message_of;
using soaltest::sql_text;

// ---------------------------------------------------------------- pure pieces

TEST(CorrectionSimilarity, BigramsByCharacters) {
  using collection::correction::Similarity;
  // The wanted values are shared pairs over the pairs found in either text. For abcd and abce the
  // pairs are ab, bc, cd and ab, bc, ce: 2 shared of 3 + 3 - 2 = 4, so 0.5. For aaa and aa it is 1
  // shared of 2 + 1 - 1 = 2. Pairs of bytes would give 3 of 5, or 0.6, for the accented row, so
  // 0.5 there proves the count by characters.
  struct Case {
    const char* a;
    const char* b;
    double want;
  } cases[] = {
      {"abcd", "abce", 0.5},       // three sequences each, two shared
      {"Ab", "ab", 0},             // case counts
      {"a", "a", 0},               // one character: no sequence
      {"", "", 0},                 // nothing at all
      {"jawaban", "jawaban", 1},   // equal texts of two or more characters
      {"aaa", "aa", 0.5},          // a repeated sequence is shared as often as both have it
      {"ééé", "éé", 0.5},          // counted in characters, not bytes
      {"pohon", "hutan", 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(Similarity(c.a, c.b), c.want) << c.a << " / " << c.b;
  // Blanks are trimmed at the two ends only: the line break and the space before "di" stay inside
  // the text.
  EXPECT_EQ(collection::correction::StripMarkup("  <p>Fotosintesis <b>terjadi</b></p>\n di daun  "),
            "Fotosintesis terjadi\n di daun");
  // A less-than sign that is never closed swallows the rest of the text, and the blank left before
  // it is trimmed.
  EXPECT_EQ(collection::correction::StripMarkup("a < b"), "a");
}

// ---------------------------------------------------------------- the world

struct Ai {
  // Off by default, so a plain World never needs a provider; a test of the opinion passes an Ai
  // with this set and the address of its fake server.
  bool active = false;
  std::string model = "gpt-4o-mini";
  std::string base;    // OpenAI-compatible endpoint
  std::string gemini;  // Gemini endpoint
  // Reaches the OpenAI-compatible provider as the bearer token, which OpenAiCompatibleOpinion
  // reads back from the request.
  std::string key = "sk-test";
};

// The ids that tie an attempt's rows together. A result row points at the attempt by id, while an
// answer row carries no attempt id and is found by peserta, jadwal and bank, so answer() needs all
// of them to match.
struct Attempt {
  std::string id, peserta, jadwal;
};

// One running server with a subject, three accounts and helpers that write rows straight into the
// database. Tests build bank, soal, attempt and answer in that order, because each takes ids from
// the ones before, and then go through HTTP with point(), upload() or s->as().
class World {
 public:
  explicit World(Ai ai = {}) {
    soaltest::Options o;
    // Runs before the server starts. The order matters: the settings and repositories are filled
    // in first because the service is built from them, and the routes are registered last because
    // they are given the service. The capture is by value, so the hook does not depend on the
    // constructor's parameter.
    o.before_start = [ai](SoalServer& s) {
      s.cfg.OpenAI.Active = ai.active;
      s.cfg.OpenAI.Model = ai.model;
      s.cfg.OpenAI.BaseURL = ai.base;
      s.cfg.OpenAI.GeminiBaseURL = ai.gemini;
      s.cfg.OpenAI.AccessKey = ai.key;
      s.repo.SiswaUjianRepository = repository::NewSiswaUjianRepository(s.db);
      s.repo.HasilUjianRepository = repository::NewHasilUjianRepository(s.db);
      s.repo.CheckAnswerRepository = repository::NewCheckAnswerRepository(s.db);
      s.svc.EvaluationService = service::NewEvaluationService(s.repo, s.helper, s.cfg);
      api::NewEvaluation(s.server.router(), s.svc, s.guards.AuthenticateUser, s.guards.AuthorizationCheck);
    };
    s = std::make_unique<SoalServer>(o);
    // The corrector and the outsider share this role, so the only thing that tells them apart is
    // the subject's list of correctors. A refusal of the outsider therefore comes from that list
    // and not from a missing permission.
    const auto role = s->role({"0016A", "0016B", "0016C"});
    corrector = s->admin(role);
    outsider = s->admin(role);
    // Not on the subject's list either, yet the queue shows this account the bank: its role takes
    // the place of being listed.
    head = s->admin("EVIL");
    subject = s->matpel();
    // The column holds a JSON array of user ids as text. It can be written only now, when both the
    // account and the subject have their ids.
    s->sql("UPDATE matpels SET correctors = " + sql_text("[\"" + corrector.id + "\"]") + " WHERE id = " +
           sql_text(subject));
  }
  // Runs also when a failed ASSERT leaves the test early, so the rows of a broken test do not stay
  // behind. The server is still alive here, since members are destroyed after this body.
  ~World() {
    for (const auto& b : banks)
      for (const char* t : {"siswa_ujians", "hasil_ujians", "check_answers"})
        test::try_sql(std::string("DELETE FROM ") + t + " WHERE banksoal_id = " + sql_text(b) + ";");
  }

  // A bank of the subject with the given weights and quotas of types 2 and 9.
  std::string bank(const std::string& persen, int code02, int code09, const std::string& competence = "",
                   const std::string& matpel = "<subject>") {
    const auto b = s->bank();
    banks.push_back(b);
    // The subject has three cases: the default marker means this World's own subject, an empty
    // text stores NULL, and anything else is taken as an id. The marker is needed because a
    // default argument cannot name a member. An empty competence is stored as NULL too.
    s->sql("UPDATE banksoals SET persen = " + sql_text(persen) + ", code02_max = " + std::to_string(code02) +
           ", code09_max = " + std::to_string(code09) +
           ", competence_id = " + (competence.empty() ? "NULL" : sql_text(competence)) +
           ", matpel_id = " + (matpel.empty() ? "NULL" : sql_text(matpel == "<subject>" ? subject : matpel)) +
           " WHERE id = " + sql_text(b));
    return b;
  }
  // Inserts a question directly, without the editor's checks. An empty supports or item becomes
  // NULL, and paper marks a question that is answered on paper.
  std::string soal(const std::string& bank, int tipe, const std::string& supports = "", bool paper = false,
                   const std::string& item = "") {
    const auto id = util::NewUUID();
    // The growing offset gives each row a later created_at than the one before, even when two
    // inserts fall in the same instant. The placeholder in the question text is there to be seen
    // again: the page and the AI request are both expected to carry it unexpanded.
    s->sql("INSERT INTO soals (id, banksoal_id, tipe_soal, pertanyaan, paper_answer, supports, competence_item_id, "
           "created_at) VALUES (" +
           sql_text(id) + ", " + sql_text(bank) + ", " + std::to_string(tipe) + ", '<p>Jelaskan {{.BaseURL}}</p>', " +
           (paper ? "true" : "false") + ", " + (supports.empty() ? "NULL" : sql_text(supports)) + ", " +
           (item.empty() ? "NULL" : sql_text(item)) + ", now() + interval '" + std::to_string(++n_) + " ms')");
    return id;
  }
  // A finished attempt with its result (maximum and automatic points as given).
  Attempt attempt(const std::string& bank, double max = 100, double autoPoints = 40, int status = 3) {
    // Peserta and jadwal are fresh ids with no rows of their own, so two attempts never share
    // answers. Status 3 is a finished attempt; the queue test passes 1 for one that is still
    // running.
    Attempt a{util::NewUUID(), util::NewUUID(), util::NewUUID()};
    s->sql("INSERT INTO siswa_ujians (id, peserta_id, jadwal_id, banksoal_id, status_ujian, created_at) VALUES (" +
           sql_text(a.id) + ", " + sql_text(a.peserta) + ", " + sql_text(a.jadwal) + ", " + sql_text(bank) + ", " +
           std::to_string(status) + ", now())");
    // check_point starts at 0 although the automatic points are already set, so a later value such
    // as 55 can only come from the server working the score out again.
    s->sql("INSERT INTO hasil_ujians (id, ujian_id, banksoal_id, peserta_id, jadwal_id, check_point_max, check_point, "
           "check_point_auto, duration, created_at) VALUES (" +
           sql_text(util::NewUUID()) + ", " + sql_text(a.id) + ", " + sql_text(bank) + ", " + sql_text(a.peserta) +
           ", " + sql_text(a.jadwal) + ", " + std::to_string(max) + ", 0, " + std::to_string(autoPoints) +
           ", '1m0s', now())");
    return a;
  }
  // Leaves checked, point and the opinion to the column defaults, so the answer starts out
  // uncorrected. The text is stored as given, even when it is not JSON, which the paper test
  // relies on. An empty code is stored as NULL.
  std::string answer(const std::string& bank, const Attempt& a, const std::string& soal, const std::string& jawab,
                     const std::string& code = "") {
    const auto id = util::NewUUID();
    s->sql("INSERT INTO jawaban_pesertas (id, banksoal_id, soal_id, peserta_id, jadwal_id, jawab, paper_code, "
           "created_at) VALUES (" +
           sql_text(id) + ", " + sql_text(bank) + ", " + sql_text(soal) + ", " + sql_text(a.peserta) + ", " +
           sql_text(a.jadwal) + ", " + sql_text(jawab) + ", " + (code.empty() ? "NULL" : sql_text(code)) +
           ", now() + interval '" + std::to_string(++n_) + " ms')");
    return id;
  }
  // The column list goes into the query as it is, so it may name several columns; their values
  // come back in one text joined by a bar, as in "10|1".
  std::string result_of(const Attempt& a, const std::string& cols) {
    return s->sql("SELECT " + cols + " FROM hasil_ujians WHERE ujian_id = " + sql_text(a.id));
  }
  // The number sent is a share of the answer's weight, not the points themselves: 1 is the full
  // weight and 0.5 is half of it.
  std::optional<cbt::testing::HttpResponse> point(const SoalServer::Admin& who, const std::string& id, double p) {
    return s->as(who, "POST", "/api/v1/evaluations",
                 "{\"id\":\"" + id + "\",\"point\":" + json::to_json(p) + "}");
  }
  std::optional<cbt::testing::HttpResponse> upload(const SoalServer::Admin& who, const std::string& bank,
                                                   const std::string& zip) {
    // The same text has to stand in the header and in the body, or the server finds no parts. The
    // file name sent below holds parent steps, and the pages are still expected under
    // paper-answers.
    const std::string boundary = "scanb0undary";
    return s->call("POST", "/api/v1/evaluations/" + bank + "/answer-paper",
                   {{"Authorization", "Bearer " + who.token},
                    {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                   cbt::testing::multipart_body(boundary, {{"master", "../../etc/lembar.zip", zip, "application/zip"}}));
  }

  // Built inside the constructor because it needs the finished options, the hook included; the
  // lines after it already use it to create accounts and rows.
  std::unique_ptr<SoalServer> s;
  SoalServer::Admin corrector, outsider, head;
  std::string subject;
  // Filled by bank() and read by the destructor, so a bank made any other way would keep its
  // attempts and results in the database.
  std::vector<std::string> banks;

 private:
  // Shared by soal() and answer(), which keeps both kinds of rows in the order they were made. It
  // has no lock: tests create their rows before starting threads, and the threads call only
  // point(), which does not touch it.
  int n_ = 0;
};

// A type 2 answer is an object with a text and a list of pictures, while type 9 answers in these
// tests are arrays.
const std::string kEmptyEssay = R"({"text":"","images":[]})";
std::string essay(const std::string& text) { return "{\"text\":" + json::to_json(text) + ",\"images\":[]}"; }

// ---------------------------------------------------------------- hand points

TEST(EvaluationStore, WeightsAndResultCounters) {
  CBT_REQUIRE_DB();
  World w;
  const std::string item = util::NewUUID(), competence = util::NewUUID();
  // The item is worth 5 points. The first case links its bank to the competence and its question
  // to the item, and then expects 5 instead of the 7.5 that its esay weight over the count would
  // give.
  w.s->sql("INSERT INTO competence_items (id, competence_id, point, created_at) VALUES (" + sql_text(item) + ", " +
           sql_text(competence) + ", 5, now())");
  // Without a competence item, awarded is point * weight / count: 0.5 * 30 / 4 = 3.75, and 1.5
  // gives 11.25, so a point above 1 is not cut down. The answer counts as correct for a point of
  // exactly 1, neither less nor more. A count of 0 awards nothing and counts nothing as correct,
  // even for a full point.
  struct Case {
    const char* name;
    std::string persen;
    int code02, code09, tipe;
    bool competence;
    double max, point;
    double awarded;
    int correct;
  } cases[] = {
      {"competence item", R"({"esay":30})", 4, 0, 2, true, 100, 1, 5, 1},
      {"30 over 4, half", R"({"esay":30})", 4, 0, 2, false, 100, 0.5, 3.75, 0},
      {"30 over 4, full", R"({"esay":30})", 4, 0, 2, false, 100, 1, 7.5, 1},
      {"30 over 4, one and a half", R"({"esay":30})", 4, 0, 2, false, 100, 1.5, 11.25, 0},
      {"20 over 30, full", R"({"esay":20})", 30, 0, 2, false, 100, 1, 20.0 / 30.0, 1},
      {"a count of 0", R"({"esay":30})", 0, 0, 2, false, 100, 1, 0, 0},
      {"agree or disagree", R"({"setuju_tidak":40})", 0, 2, 9, false, 100, 1, 20, 1},
      {"result without maximum", R"({"esay":30})", 4, 0, 2, false, 0, 1, 7.5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a bank and an attempt of its own, so the counters read below start from zero
    // and hold one point only.
    const auto b = w.bank(c.persen, c.code02, c.code09, c.competence ? competence : "");
    const auto q = w.soal(b, c.tipe, "", false, c.competence ? item : "");
    const auto a = w.attempt(b, c.max, 40);
    const auto row = w.answer(b, a, q, c.tipe == 2 ? essay("jawaban") : "[]");
    auto r = w.point(w.corrector, row, c.point);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    // Both searches must stop at the same place, so the first data field of the answer has to be
    // an empty string.
    EXPECT_EQ(r->body.find("\"data\":\"\""), r->body.find("\"data\"")) << r->body;
    const std::string nn = c.tipe == 2 ? "02" : "09";
    // Automatic and hand points together as a percentage of the maximum: (40 + 3.75) / 100 * 100 =
    // 43.75. With a maximum of 0 the score is 0 instead of a division by zero, though the awarded
    // points are still stored.
    const double score = c.max > 0 ? (40 + c.awarded) / c.max * 100 : 0;
    // The type picks its own set of columns, 02 or 09. The wrong counter stays at 0 even for half
    // a point, so such an answer counts neither as correct nor as wrong.
    EXPECT_EQ(w.result_of(a, "check_point_manual, code" + nn + "_point, code" + nn + "_correct, code" + nn +
                                 "_wrong, check_point"),
              json::to_json(c.awarded) + "|" + json::to_json(c.awarded) + "|" + std::to_string(c.correct) + "|0|" +
                  json::to_json(score));
    EXPECT_EQ(w.s->sql("SELECT checked, point, iscorrect FROM jawaban_pesertas WHERE id = " + sql_text(row)),
              std::string("t|") + json::to_json(c.awarded) + "|" + (c.correct ? "t" : "f"));
    // The log names the corrector and holds the weighted points, not the share that was sent.
    EXPECT_EQ(w.s->sql("SELECT corrected_by, point, jawab_id FROM check_answers WHERE jawab_id = " + sql_text(row)),
              w.corrector.id + "|" + json::to_json(c.awarded) + "|" + row);
    // A second point for the same answer is refused and changes nothing.
    auto again = w.point(w.corrector, row, 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 500);
    // The point of 1 in this second request would be valid by itself; it is refused because the
    // answer is already marked as checked.
    EXPECT_EQ(message_of(*again), "jawaban peserta telah dicheck");
  }
}

TEST(EvaluationStore, RefusalsChangeNothing) {
  CBT_REQUIRE_DB();
  World w;
  const auto b = w.bank(R"({"esay":30})", 4, 0);
  const auto q = w.soal(b, 2);
  // An attempt without result row.
  Attempt bare{util::NewUUID(), util::NewUUID(), util::NewUUID()};
  // Written by hand because attempt() would add the result row as well, and this case needs it to
  // be absent.
  w.s->sql("INSERT INTO siswa_ujians (id, peserta_id, jadwal_id, banksoal_id, status_ujian) VALUES (" +
           sql_text(bare.id) + ", " + sql_text(bare.peserta) + ", " + sql_text(bare.jadwal) + ", " + sql_text(b) +
           ", 3)");
  const auto orphan = w.answer(b, bare, q, kEmptyEssay);
  auto r = w.point(w.corrector, orphan, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(message_of(*r), "ujian tidak ditemukan, silakan kembali ke halaman sebelumnya");
  // The refusal must leave the answer open, so that it can still be corrected once a result
  // exists.
  EXPECT_EQ(w.s->sql("SELECT checked FROM jawaban_pesertas WHERE id = " + sql_text(orphan)), "f");
  // An unknown answer names no attempt.
  auto unknown = w.point(w.corrector, util::NewUUID(), 1);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(message_of(*unknown), "ujian tidak valid, atau ujian telah selesai dilaksanakan");
  // A point given as a text is not bound: a bare 400.
  auto text = w.s->as(w.corrector, "POST", "/api/v1/evaluations", "{\"id\":\"" + orphan + "\",\"point\":\"1\"}");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->status, 400);
  // No code field means the request was turned down while its body was being read, before the
  // service could answer in its usual envelope.
  EXPECT_EQ(text->body.find("\"code\""), std::string::npos);
}

TEST(EvaluationStore, ConcurrentPoints) {
  CBT_REQUIRE_DB();
  World w;
  const auto b = w.bank(R"({"esay":40})", 4, 0);
  const auto q1 = w.soal(b, 2), q2 = w.soal(b, 2);
  // Several rounds, because a single run may happen to serve the two requests one after the other.
  for (int round = 0; round < 3; ++round) {
    // The same answer twice at once: one point is stored, the other refused.
    const auto a = w.attempt(b);
    const auto row = w.answer(b, a, q1, kEmptyEssay);
    // Each thread writes its own variable, and both are read only after the joins, so no lock is
    // needed.
    std::optional<cbt::testing::HttpResponse> r1, r2;
    std::thread t1([&] { r1 = w.point(w.corrector, row, 1); });
    // The second request comes from another account that may also correct, so only the state of
    // the answer can decide which one loses.
    std::thread t2([&] { r2 = w.point(w.head, row, 1); });
    t1.join();
    t2.join();
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ((r1->status == 200) + (r2->status == 200), 1) << r1->body << r2->body;
    EXPECT_EQ(message_of(r1->status == 200 ? *r2 : *r1), "jawaban peserta telah dicheck");
    // One full point is worth 40 / 4 = 10. Two accepted points would show 20 and 2 here, even if
    // each request had been answered correctly.
    EXPECT_EQ(w.result_of(a, "check_point_manual, code02_correct"), "10|1");
    EXPECT_EQ(w.s->sql("SELECT count(*) FROM check_answers WHERE jawab_id = " + sql_text(row)), "1");

    // Two answers of one attempt at once: both count.
    const auto a2 = w.attempt(b);
    // The two answers share one result row: 10 for the full point and 5 for the half. If one
    // request overwrote the other's sum, 10 or 5 would be left instead of 15.
    const auto x = w.answer(b, a2, q1, kEmptyEssay), y = w.answer(b, a2, q2, kEmptyEssay);
    std::thread t3([&] { r1 = w.point(w.corrector, x, 1); });
    std::thread t4([&] { r2 = w.point(w.corrector, y, 0.5); });
    t3.join();
    t4.join();
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(r1->status, 200) << r1->body;
    EXPECT_EQ(r2->status, 200) << r2->body;
    // The score is written as the server's calculation and not as 55, because 55 / 100 * 100 in
    // doubles is 55.00000000000001 and the texts are compared digit by digit. Only the full point
    // counts as correct.
    EXPECT_EQ(w.result_of(a2, "check_point_manual, code02_point, code02_correct, check_point"), "15|15|1|" + json::to_json((40.0 + 15) / 100 * 100));
  }
}

// ---------------------------------------------------------------- who may correct

TEST(EvaluationAccess, UnlistedCorrectorRefusedOnEveryRoute) {
  CBT_REQUIRE_DB();
  World w;
  const auto b = w.bank(R"({"esay":30})", 4, 0);
  const auto q = w.soal(b, 2, "", true);
  const auto a = w.attempt(b);
  const auto row = w.answer(b, a, q, kEmptyEssay, "1;2;3;4");
  // A crop id of this bank, so that the code route reaches its check.
  w.s->repo.CacheGeneralRepository->Set("crop-1", b + ";paper-answers/x.jpg");
  // A proper archive with a real picture, so the upload cannot be refused for its content instead
  // of its sender.
  const std::string zip = w.s->storage / "s.zip";
  cbt::testing::make_zip(zip, {{"a.jpg", scantest::plain_jpeg(1300, 1000, 30)}});
  const std::string zipBytes = cbt::testing::read_file(zip);

  // An ASSERT in here leaves only the lambda, so the other routes are still tried; the name passed
  // in tells which route failed.
  auto refused = [&](const std::optional<cbt::testing::HttpResponse>& r, const char* what) {
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, 500) << what << " " << r->body;
    EXPECT_EQ(message_of(*r), "Anda tidak diperbolehkan untuk melakukan aksi ini") << what;
  };
  auto queue = w.s->as(w.outsider, "GET", "/api/v1/evaluations");
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->status, 200);
  // The queue is the exception among the routes: it answers 200 with an empty list where the
  // others refuse.
  EXPECT_EQ(data_of(*queue), boost::json::array()) << "the queue hides banks of other subjects";
  refused(w.s->as(w.outsider, "GET", "/api/v1/evaluations/" + b + "?qt=2"), "answers");
  refused(w.point(w.outsider, row, 1), "point");
  refused(w.upload(w.outsider, b, zipBytes), "scans");
  refused(w.s->as(w.outsider, "POST", "/api/v1/evaluations/crop-1/code-paper", R"({"code":"1;2;3;4"})"), "code");
  EXPECT_EQ(w.s->sql("SELECT checked, jawab FROM jawaban_pesertas WHERE id = " + sql_text(row)), "f|" + kEmptyEssay);
  // The folder must not even exist, which shows the upload was refused before any page was
  // written.
  EXPECT_FALSE(std::filesystem::exists(w.s->storage / "paper-answers"));

  // The listed corrector and a head master see the bank in the queue.
  for (const auto* who : {&w.corrector, &w.head}) {
    auto r = w.s->as(*who, "GET", "/api/v1/evaluations");
    ASSERT_TRUE(r);
    // The bank is searched for instead of comparing the whole list, so other banks in the queue do
    // not disturb the test.
    bool listed = false;
    const auto list = data_of(*r);
    for (const auto& e : list.as_array()) listed |= e.at("id") == boost::json::value(b.c_str());
    EXPECT_TRUE(listed) << r->body;
  }
}

TEST(EvaluationAccess, UnlistedCorrectorRefusedAiOpinion) {
  CBT_REQUIRE_DB();
  FakeHttpServer fake;
  fake.reply("POST", "/", ScriptedReply{200, "application/json", cbt::testing::OpenAiCompletion("{}")});
  // The provider has to be switched on here: when it is off, the route answers 200 with an empty
  // opinion and the refusal would not show.
  World w(Ai{true, "gpt-4o-mini", fake.base_url()});
  const auto b = w.bank(R"({"esay":30})", 4, 0);
  const auto row = w.answer(b, w.attempt(b), w.soal(b, 2), kEmptyEssay);
  auto r = w.s->as(w.outsider, "GET", "/api/v1/evaluations/" + row + "/ai-check");
  ASSERT_TRUE(r);
  EXPECT_EQ(message_of(*r), "Anda tidak diperbolehkan untuk melakukan aksi ini");
  // The refusal comes before the provider is called, so an account that may not correct sends no
  // student's answer out.
  EXPECT_TRUE(fake.requests().empty());
}

// ---------------------------------------------------------------- the queue and the page

TEST(EvaluationQueue, TypesAndSubjects) {
  CBT_REQUIRE_DB();
  World w;
  const auto b = w.bank(R"({"esay":30,"setuju_tidak":30})", 4, 4);
  const auto essayQ = w.soal(b, 2), agreeQ = w.soal(b, 9);
  const auto a = w.attempt(b);
  w.answer(b, a, essayQ, kEmptyEssay);
  w.answer(b, a, essayQ, kEmptyEssay);
  w.answer(b, a, agreeQ, "[]");
  w.answer(b, w.attempt(b, 100, 0, 1), essayQ, kEmptyEssay);  // attempt still running: not waiting
  const auto hidden = w.bank(R"({"esay":30})", 4, 0, "", "");  // no subject
  w.answer(hidden, w.attempt(hidden), w.soal(hidden, 2), kEmptyEssay);

  // Gives the bank's waiting count as text, or "absent" when the queue does not list it, and
  // checks on each call that the bank without a subject stays hidden.
  auto entry = [&](const std::string& query) -> std::string {
    auto r = w.s->as(w.corrector, "GET", "/api/v1/evaluations" + query);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to return
    // a text.
    EXPECT_TRUE(r && r->status == 200);
    const auto list = data_of(*r);
    for (const auto& e : list.as_array()) {
      EXPECT_NE(e.at("id"), boost::json::value(hidden.c_str()));
      if (e.at("id") == boost::json::value(b.c_str())) return json::to_json(e.at("total").as_int64());
    }
    return "absent";
  };
  // With no type given the queue counts type 2: the two essay answers of the finished attempt,
  // without the agree answer and without the running attempt. A type that is no number matches
  // nothing instead of falling back to 2.
  EXPECT_EQ(entry(""), "2");
  EXPECT_EQ(entry("?ts=9"), "1");
  EXPECT_EQ(entry("?ts=x"), "absent");
  // The list is read anew for each request, so an emptied list takes the bank away from a
  // corrector who is already signed in.
  w.s->sql("UPDATE matpels SET correctors = NULL WHERE id = " + sql_text(w.subject));
  EXPECT_EQ(entry(""), "absent");
}

TEST(EvaluationAnswers, PageWithReferenceSimilarityAndPictures) {
  CBT_REQUIRE_DB();
  World w;
  const auto b = w.bank(R"({"esay":30,"setuju_tidak":30})", 4, 4);
  // The reference answer sits in supports and carries markup, while the student's answer below is
  // plain text.
  const auto q = w.soal(b, 2, R"({"REF_ESAY":"<p>abcd</p>"})", true);
  const auto agree = w.soal(b, 9);
  // The statements are stored with s2 before s1; the reference expected further down has s1 first,
  // so it does not simply follow the stored order.
  w.s->sql("INSERT INTO jawaban_soals (id, soal_id, text_jawaban, correct, created_at) VALUES (" +
           sql_text(util::NewUUID()) + ", " + sql_text(agree) +
           R"(, '[{"id":"s2","text":"Dua"},{"id":"s1","text":"Satu"}]', true, now()))");
  const auto a = w.attempt(b);
  const auto same = w.answer(b, a, q, essay("abce"), "1;2;3;4");
  const auto blank = w.answer(b, a, q, R"({"text":"   ","images":[{"id":"01J","text":"student-answers/x.png"}]})");
  const auto agreeRow = w.answer(b, a, agree, R"([{"id":"s1","right":"1"}])");

  auto page = w.s->as(w.corrector, "GET", "/api/v1/evaluations/" + b + "?qt=2&perPage=1&page=2");
  ASSERT_TRUE(page && page->status == 200) << (page ? page->body : "");
  const auto d = data_of(*page);
  // The total counts the answers of the asked type over all pages: two essays, with the type 9
  // answer left out and not cut to the page size of 1.
  EXPECT_EQ(d.at("total"), boost::json::value(2));
  EXPECT_EQ(d.at("from"), boost::json::value(2));
  ASSERT_EQ(d.at("data").as_array().size(), 1u);
  const auto& second = d.at("data").as_array()[0];
  EXPECT_EQ(second.at("id"), boost::json::value(blank.c_str()));
  // A text of blanks alone has nothing to compare, so it scores 0.
  EXPECT_EQ(second.at("similar"), boost::json::value(0));
  // The picture's path gets the public address in front for the page only; the rest of the answer,
  // blanks included, is passed on unchanged.
  EXPECT_EQ(second.at("jawab"), boost::json::value(
                                    R"({"text":"   ","images":[{"id":"01J","text":"https://cbt.example.sch.id/wormhole/student-answers/x.png"}]})"));
  // The stored answer keeps its relative path.
  EXPECT_NE(w.s->sql("SELECT jawab FROM jawaban_pesertas WHERE id = " + sql_text(blank)).find("\"student-answers/x.png\""),
            std::string::npos);

  auto first = data_of(*w.s->as(w.corrector, "GET", "/api/v1/evaluations/" + b + "?qt=2")).at("data").as_array()[0];
  EXPECT_EQ(first.at("id"), boost::json::value(same.c_str()));
  // abcd against abce is 0.5, shown as a percentage. The markup of the reference has to be removed
  // first: with its tags it would have 10 pairs, and 2 shared of 11 would show about 18.
  EXPECT_EQ(first.at("similar"), boost::json::value(50));
  EXPECT_EQ(first.at("reference"), boost::json::value("<p>abcd</p>"));
  EXPECT_EQ(first.at("pertanyaan"), boost::json::value("<p>Jelaskan {{.BaseURL}}</p>"));
  EXPECT_EQ(first.at("paper_answer"), boost::json::value(true));
  EXPECT_EQ(first.at("paper_code"), boost::json::value("1;2;3;4"));
  EXPECT_EQ(first.at("paper_url"), boost::json::value(""));
  EXPECT_EQ(first.at("jawab"), boost::json::value(R"({"text":"abce","images":[]})"));

  auto nine = data_of(*w.s->as(w.corrector, "GET", "/api/v1/evaluations/" + b + "?qt=9")).at("data").as_array()[0];
  EXPECT_EQ(nine.at("id"), boost::json::value(agreeRow.c_str()));
  EXPECT_EQ(nine.at("reference"), boost::json::value(R"({"s1":"Satu","s2":"Dua"})"));
  EXPECT_EQ(nine.at("jawab"), boost::json::value(R"([{"id":"s1","right":"1"}])"));

  // Without a type the page is empty, unlike the queue, which then assumes type 2.
  auto none = data_of(*w.s->as(w.corrector, "GET", "/api/v1/evaluations/" + b));
  EXPECT_EQ(none.at("total"), boost::json::value(0));
  EXPECT_EQ(none.at("data"), boost::json::array());
}

// A page number below 1, or one that is no number, reads as the first page (never a negative
// offset the database refuses); a page size below 1 as 35.
TEST(EvaluationAnswers, PagingBelowOneReadsAsTheDefaults) {
  CBT_REQUIRE_DB();
  World w;
  const auto b = w.bank(R"({"esay":30})", 4, 0);
  const auto q = w.soal(b, 2);
  const auto a = w.attempt(b);
  w.answer(b, a, q, kEmptyEssay);
  w.answer(b, a, q, kEmptyEssay);
  // from is (page - 1) * perPage + 1, and to is page * perPage but at most the total. Page 3 of
  // size 1 with two answers therefore starts at 3 and ends at 2, which is how an empty page past
  // the end looks.
  struct Case {
    const char* query;
    int page, perPage, from, to, rows;
  } cases[] = {
      {"&page=0", 1, 35, 1, 2, 2},          {"&page=-2&perPage=0", 1, 35, 1, 2, 2},
      {"&page=x&perPage=-1", 1, 35, 1, 2, 2}, {"&page=2&perPage=1", 2, 1, 2, 2, 1},
      {"&page=3&perPage=1", 3, 1, 3, 2, 0},
  };
  for (const auto& c : cases) {
    auto r = w.s->as(w.corrector, "GET", "/api/v1/evaluations/" + b + "?qt=2" + c.query);
    ASSERT_TRUE(r) << c.query;
    ASSERT_EQ(r->status, 200) << c.query << " " << r->body;
    const auto d = data_of(*r);
    EXPECT_EQ(d.at("current_page"), boost::json::value(c.page)) << c.query;
    EXPECT_EQ(d.at("per_page"), boost::json::value(c.perPage)) << c.query;
    EXPECT_EQ(d.at("from"), boost::json::value(c.from)) << c.query;
    EXPECT_EQ(d.at("to"), boost::json::value(c.to)) << c.query;
    // The total does not depend on the page, so it stays 2 even where no rows are returned.
    EXPECT_EQ(d.at("total"), boost::json::value(2)) << c.query;
    EXPECT_EQ(d.at("data").as_array().size(), static_cast<std::size_t>(c.rows)) << c.query;
  }
}

// ---------------------------------------------------------------- the AI's opinion

TEST(EvaluationAi, OpenAiCompatibleOpinion) {
  CBT_REQUIRE_DB();
  FakeHttpServer fake;
  // Atomic because the handler runs while the test's own thread is waiting for the answer to its
  // request.
  std::atomic<int> n{0};
  fake.on("POST", "/v1/chat/completions", [&](const auto&) {
    // The replies are used up in this order, one for each opinion asked for. The steps below
    // depend on it, so an added request in between would shift every later reply.
    const char* replies[] = {R"({"penjelasan":"Cukup baik","nilai_akhir":1.4})", "```json\n{}\n```",
                             R"({"penjelasan":"","nilai_akhir":0.2})", R"({"penjelasan":"Kurang","nilai_akhir":"0.3"})"};
    return ScriptedReply{200, "application/json", cbt::testing::OpenAiCompletion(replies[n++ % 4])};
  });
  // The address already ends in the version part; the client adds only chat/completions to it.
  World w(Ai{true, "gpt-4o-mini", fake.base_url() + "/v1"});
  const auto b = w.bank(R"({"esay":30})", 4, 0);
  const auto q = w.soal(b, 2);
  const auto row = w.answer(b, w.attempt(b), q, essay("daun"));

  auto r = w.s->as(w.corrector, "GET", "/api/v1/evaluations/" + row + "/ai-check");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
  // The provider's point is passed on as it came, 1.4 included, and is not limited to 1. It is
  // only a suggestion, and just the explanation is stored.
  EXPECT_EQ(data_of(*r), *json::parse("{\"id\":\"" + row + R"(","ai_opinion":"Cukup baik","point":1.4})"));
  EXPECT_EQ(w.s->sql("SELECT ai_opinion FROM jawaban_pesertas WHERE id = " + sql_text(row)), "Cukup baik");

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(*reqs[0].header("authorization"), "Bearer sk-test");
  auto body = *json::parse(reqs[0].body);
  EXPECT_EQ(body.at("model"), boost::json::value("gpt-4o-mini"));
  EXPECT_EQ(body.at("seed"), boost::json::value(0));
  EXPECT_FALSE(body.as_object().contains("response_format"));
  const auto& msgs = body.at("messages").as_array();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].at("role"), boost::json::value("system"));
  // The provider gets the question with its markup and placeholder, and the answer as the stored
  // JSON, not only the text inside it.
  EXPECT_EQ(msgs[1].at("content"),
            *json::parse("[{\"type\":\"text\",\"text\":" +
                         json::to_json("Soal: <p>Jelaskan {{.BaseURL}}</p> \n Jawaban siswa: " + essay("daun")) + "}]"));

  // A reply in code formatting decodes to nothing; an empty explanation keeps the older one.
  for (int i = 0; i < 2; ++i) {
    auto again = w.s->as(w.corrector, "GET", "/api/v1/evaluations/" + row + "/ai-check");
    ASSERT_TRUE(again && again->status == 200);
    // The caller sees the empty explanation of this reply, not the older one that is still stored.
    EXPECT_EQ(data_of(*again).at("ai_opinion"), boost::json::value(""));
  }
  EXPECT_EQ(w.s->sql("SELECT ai_opinion FROM jawaban_pesertas WHERE id = " + sql_text(row)), "Cukup baik");
  // A point given as a text is not read; the explanation still is, and replaces the older one.
  auto text = w.s->as(w.corrector, "GET", "/api/v1/evaluations/" + row + "/ai-check");
  ASSERT_TRUE(text && text->status == 200);
  // The fourth reply holds "0.3" in quotes, so the point falls back to 0 while the rest of the
  // reply is still used.
  EXPECT_EQ(data_of(*text), *json::parse("{\"id\":\"" + row + R"(","ai_opinion":"Kurang","point":0})"));
  // Puts the first opinion back, so that the log checked next has a known text to copy.
  w.s->sql("UPDATE jawaban_pesertas SET ai_opinion = 'Cukup baik' WHERE id = " + sql_text(row));

  // A stored point copies the opinion into the log; afterwards no opinion is asked for.
  ASSERT_EQ(w.point(w.corrector, row, 1)->status, 200);
  EXPECT_EQ(w.s->sql("SELECT ai_opinion FROM check_answers WHERE jawab_id = " + sql_text(row)), "Cukup baik");
  auto checked = w.s->as(w.corrector, "GET", "/api/v1/evaluations/" + row + "/ai-check");
  EXPECT_EQ(message_of(*checked), "jawaban peserta telah dicheck");
  // One first request, two in the loop and one with the quoted point make 4; the request for the
  // checked answer was refused without asking the provider.
  EXPECT_EQ(fake.requests().size(), 4u);
}

TEST(EvaluationAi, GeminiOpinionAndFailures) {
  CBT_REQUIRE_DB();
  FakeHttpServer fake;
  // Lets one handler serve both halves of the test: it answers properly until the flag is set,
  // then with 503.
  std::atomic<bool> failing{false};
  fake.on("POST", "/v1beta/models/gemini-2.5-flash:generateContent", [&](const auto&) {
    if (failing) return ScriptedReply{503, "application/json", "{}"};
    return ScriptedReply{200, "application/json",
                         cbt::testing::GeminiAnswer(R"({"penjelasan":"Tepat","nilai_akhir":0.75})")};
  });
  ::setenv("GEMINI_API_KEY", "g-key", 1);
  World w(Ai{true, "gemini-2.5-flash", "", fake.base_url()});
  const auto b = w.bank(R"({"esay":30})", 4, 0);
  const auto row = w.answer(b, w.attempt(b), w.soal(b, 2), essay("akar"));
  auto r = w.s->as(w.corrector, "GET", "/api/v1/evaluations/" + row + "/ai-check");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
  EXPECT_EQ(data_of(*r).at("point"), boost::json::value(0.75));
  EXPECT_EQ(w.s->sql("SELECT ai_opinion FROM jawaban_pesertas WHERE id = " + sql_text(row)), "Tepat");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = *json::parse(reqs[0].body);
  const auto& contents = body.at("contents").as_array();
  ASSERT_EQ(contents.size(), 1u);
  EXPECT_EQ(contents[0].at("role"), boost::json::value("user"));
  const std::string text(contents[0].at("parts").as_array()[0].at("text").as_string());
  // The line break in front shows that other text comes before the question in the same part. With
  // no separate system instruction, the guidance travels inside the user's message, unlike the two
  // messages of the OpenAI-compatible request.
  EXPECT_NE(text.find("\nSoal: <p>Jelaskan {{.BaseURL}}</p> \n Jawaban siswa: " + essay("akar")), std::string::npos);
  EXPECT_FALSE(body.as_object().contains("systemInstruction"));
  EXPECT_EQ(body.at("generationConfig").at("responseMimeType"), boost::json::value("application/json"));
  // The schema demands a number for the point and puts the explanation before it.
  EXPECT_EQ(body.at("generationConfig").at("responseSchema"),
            *json::parse(R"({"type":"OBJECT","properties":{"penjelasan":{"type":"STRING"},"nilai_akhir":{"type":"NUMBER"}},"propertyOrdering":["penjelasan","nilai_akhir"]})"));

  // A provider failure and a missing key both answer "not found".
  failing = true;
  auto down = w.s->as(w.corrector, "GET", "/api/v1/evaluations/" + row + "/ai-check");
  EXPECT_EQ(message_of(*down), "Data yang diminta tidak ditemukan");
  ::unsetenv("GEMINI_API_KEY");
  auto nokey = w.s->as(w.corrector, "GET", "/api/v1/evaluations/" + row + "/ai-check");
  EXPECT_EQ(message_of(*nokey), "Data yang diminta tidak ditemukan");
  // The opinion of the first, successful request is kept; a failed one does not clear it.
  EXPECT_EQ(w.s->sql("SELECT ai_opinion FROM jawaban_pesertas WHERE id = " + sql_text(row)), "Tepat");
}

TEST(EvaluationAi, SwitchedOffAndUnknown) {
  CBT_REQUIRE_DB();
  World off;
  auto r = off.s->as(off.corrector, "GET", "/api/v1/evaluations/" + util::NewUUID() + "/ai-check");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
  // When switched off, even an unknown answer id gets 200 and an empty opinion, so the switch is
  // looked at before the answer is.
  EXPECT_EQ(data_of(*r), *json::parse(R"({"id":"","ai_opinion":"","point":0})"));

  FakeHttpServer fake;
  fake.reply("POST", "/", ScriptedReply{500, "application/json", R"({"error":{"message":"down"}})"});
  World on(Ai{true, "gpt-4o-mini", fake.base_url()});
  auto unknown = on.s->as(on.corrector, "GET", "/api/v1/evaluations/" + util::NewUUID() + "/ai-check");
  EXPECT_EQ(message_of(*unknown), "Data yang diminta tidak ditemukan");
  const auto b = on.bank(R"({"esay":30})", 4, 0);
  const auto row = on.answer(b, on.attempt(b), on.soal(b, 2), kEmptyEssay);
  auto failed = on.s->as(on.corrector, "GET", "/api/v1/evaluations/" + row + "/ai-check");
  EXPECT_EQ(message_of(*failed), "Data yang diminta tidak ditemukan");
  // The one request belongs to the existing answer: the unknown id never reached the provider, and
  // the provider's 500 was not tried again.
  EXPECT_EQ(fake.requests().size(), 1u);
}

// ---------------------------------------------------------------- scanned papers

TEST(EvaluationPapers, UploadCropsAndAttachByCode) {
  CBT_REQUIRE_DB();
  World w;
  const auto b = w.bank(R"({"esay":30})", 4, 0);
  const auto q = w.soal(b, 2, "", true);
  const auto single = w.soal(b, 1);
  const auto a = w.attempt(b);
  // Starts with a text and one picture, so the test can see that attaching a scan adds to the
  // answer instead of replacing it.
  const auto row = w.answer(b, a, q, R"({"text":"tulisan","images":[{"id":"01A","text":"student-answers/a.png"}]})",
                            "2;5;9;13");
  // Two rows that have a matching code but cannot take a scan: this one's text is not JSON, and
  // the next belongs to a question of type 1 that is not answered on paper.
  const auto broken = w.answer(b, a, q, "bukan json", "1;2;3;4");
  const auto choice = w.answer(b, a, single, "0", "3;6;9;12");

  const std::string zip = w.s->storage / "in.zip";
  // Two upright pages of the same proportions, the second half the size of the first, and one wide
  // strip. All three are kept as pages, but the strip yields no crop, hence 2 crops against 3
  // files below.
  cbt::testing::make_zip(zip, {{"lembar/1.jpg", scantest::plain_jpeg(2480, 3508, 180)},
                               {"lembar/2.jpeg", scantest::plain_jpeg(1240, 1754, 90)},
                               {"strip.jpg", scantest::plain_jpeg(4000, 800, 10)}});
  auto up = w.upload(w.corrector, b, cbt::testing::read_file(zip));
  ASSERT_TRUE(up && up->status == 200) << (up ? up->body : "");
  const auto crops = data_of(*up).as_array();
  ASSERT_EQ(crops.size(), 2u);
  for (const auto& c : crops) {
    const std::string url(c.at("image").as_string());
    EXPECT_EQ(url.rfind("https://cbt.example.sch.id/wormhole/crop-answers/", 0), 0u) << url;
    EXPECT_TRUE(std::filesystem::exists(w.s->storage / url.substr(url.find("crop-answers/"))));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(w.s->storage / "paper-answers"), {}), 3);
  const std::string crop(crops[0].at("id").as_string());

  // Sends a code for a crop as the corrector would after reading it from the picture; the bank is
  // not named and follows from the crop.
  auto code = [&](const std::string& cropId, const std::string& c) {
    return w.s->as(w.corrector, "POST", "/api/v1/evaluations/" + cropId + "/code-paper", "{\"code\":\"" + c + "\"}");
  };
  auto ok = code(crop, "2;5;9;13");
  ASSERT_TRUE(ok && ok->status == 200) << (ok ? ok->body : "");
  auto stored = *json::parse(w.s->sql("SELECT jawab FROM jawaban_pesertas WHERE id = " + sql_text(row)));
  EXPECT_EQ(stored.at("text"), boost::json::value("tulisan"));
  const auto& images = stored.at("images").as_array();
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].at("text"), boost::json::value("student-answers/a.png"));
  const std::string scan(images[1].at("text").as_string());
  // The answer gets the full page under paper-answers, by its relative path, and not the small
  // crop that was shown for reading the code.
  EXPECT_EQ(scan.rfind("paper-answers/", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(w.s->storage / scan));
  EXPECT_EQ(images[1].at("id").as_string().size(), 26u);

  // The crop is still valid here and only the code matches no answer; the next request turns this
  // around, with a good code and an unknown crop, and gets the message about expired time.
  EXPECT_EQ(message_of(*code(crop, "7;8;9;10")),
            "kode yang anda kirimkan tidak ditemukan, pastikan paper merupakan ujian yang sedang dikoreksi");
  EXPECT_EQ(message_of(*code(util::NewUUID(), "2;5;9;13")),
            "batas waktu pengecekan telah berakhir, lakukan upload ulang untuk code yang belum dicek");
  // Rows that take no scan are refused and keep what they hold.
  for (const auto& [id, c, before] : {std::tuple{broken, "1;2;3;4", "bukan json"}, std::tuple{choice, "3;6;9;12", "0"}}) {
    // The crop is the one that was just attached successfully, so the refusal can only come from
    // the row that the code finds.
    auto r = code(crop, c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500) << c;
    EXPECT_EQ(w.s->sql("SELECT jawab FROM jawaban_pesertas WHERE id = " + sql_text(id)), before);
  }
  // A crop id stays valid: the same scan again makes a third picture.
  ASSERT_EQ(code(crop, "2;5;9;13")->status, 200);
  // The picture the answer started with plus the same scan twice; repeated scans are not merged.
  EXPECT_EQ(json::parse(w.s->sql("SELECT jawab FROM jawaban_pesertas WHERE id = " + sql_text(row)))
                ->at("images")
                .as_array()
                .size(),
            3u);

  // Not a zip, and no file at all.
  auto bad = w.upload(w.corrector, b, "not a zip");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  // A file that is no archive reaches the service and gets its error envelope, while a request
  // without a file is turned down earlier with 400.
  EXPECT_EQ(code_of(*bad), "01");
  auto nofile = w.s->as(w.corrector, "POST", "/api/v1/evaluations/" + b + "/answer-paper", "{}");
  ASSERT_TRUE(nofile);
  EXPECT_EQ(nofile->status, 400);
}

}  // namespace
