// The question routes over the real service, codec, repositories and guards against the test
// database: forms written and read back, text at rest, the transaction of a create, edits of
// answer-key rows, the trash log and the routes' answers.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>

#include "app/lock_holder.hpp"
#include "app/soal_test_fixture.hpp"
#include "db/db_env.hpp"
#include "util/template.hpp"

namespace {

using namespace cbt;
using namespace cbt::soaltest;

// "@1" … "@9" in a text become fresh ids (the same id at every occurrence of its token).
std::string with_ids(std::string text, std::vector<std::string>* ids = nullptr) {
  // Ids are collected in the order of the token numbers, not of their places in the text. A text
  // using "@1" to "@3" therefore fills entries 0 to 2, which is how the callers index them.
  std::vector<std::string> made;
  for (int i = 1; i <= 9; ++i) {
    const std::string token = "@" + std::to_string(i);
    // An unused number adds no entry, so a text with just "@1" and "@3" gives two ids, the second
    // one for "@3".
    if (text.find(token) == std::string::npos) continue;
    const std::string id = util::NewUUID();
    made.push_back(id);
    // The search resumes behind the id just inserted, so replaced text is not scanned again.
    // Matching is by plain text: "@10" would be taken as "@1" followed by a zero, which is why the
    // tokens stop at "@9".
    for (auto p = text.find(token); p != std::string::npos; p = text.find(token, p + id.size()))
      text.replace(p, token.size(), id);
  }
  // The caller's vector is overwritten, not appended to, so one vector can serve for successive
  // forms.
  if (ids) *ids = made;
  return text;
}

// Text that does not parse is reported as a non-fatal failure and becomes JSON null, so the
// comparison at the call still runs instead of reading an empty result.
boost::json::value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : boost::json::value(nullptr);
}

// Without a newline, find gives npos and substr returns the whole text.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// The bool parameter is the encryption switch: each TEST_P below runs once with texts stored plain
// and once with them sealed. An expectation that depends on the stored form has to ask GetParam();
// everything read through the routes must be the same in both runs.
class SoalRoutes : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    Options o;
    o.encrypt = GetParam();
    s = std::make_unique<SoalServer>(o);
    admin = s->admin("EVIL");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on with
    // requests that lack a session.
    ASSERT_FALSE(admin.token.empty());
  }

  // The form is sent exactly as given: "@n" tokens must already be replaced by with_ids. The
  // result is empty when no answer came.
  std::optional<HttpResponse> create(const std::string& bank, const std::string& form) {
    return s->as(admin, "POST", "/api/v1/soals?banksoal_id=" + bank, form);
  }
  // The ids of a bank's questions in creation order.
  std::vector<std::string> question_ids(const std::string& bank) {
    // This reads the table directly instead of the list route, so tests of that route do not lean
    // on it. Tests index the result by the order of their creates, which holds because each create
    // is answered before the next is sent.
    auto out = s->sql("SELECT id FROM soals WHERE banksoal_id = " + sql_text(bank) + " ORDER BY created_at");
    std::vector<std::string> ids;
    // The query result arrives as text with one row per line. Empty lines are dropped, so a bank
    // without questions gives an empty vector and not one empty id.
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) ids.push_back(l);
    return ids;
  }
  // Fetches the editor form of a question. A status other than 200 is recorded as a failure
  // without ending the test, and a missing answer yields JSON null.
  boost::json::value reverse(const std::string& id) {
    auto r = s->as(admin, "GET", "/api/v1/soals/" + id + "/reverse");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return r ? data_of(*r) : boost::json::value(nullptr);
  }
  // The extra text is appended to the query string as it is, so it has to begin with "&", as in
  // "&perPage=2".
  boost::json::value list(const std::string& bank, const std::string& extra = "") {
    auto r = s->as(admin, "GET", "/api/v1/soals?banksoal_id=" + bank + extra);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return r ? data_of(*r) : boost::json::value(nullptr);
  }

  std::unique_ptr<SoalServer> s;
  SoalServer::Admin admin;
};

// The generator turns the parameter into the test name's suffix: false gives "Plain" and true
// gives "Encrypted", so a failure shows at once which storage form it belongs to.
INSTANTIATE_TEST_SUITE_P(AtRest, SoalRoutes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

// Every type with an editor form: the part sent is the part read back (type 14 place ids and
// type 13 header ids are not kept; the fixtures send them empty). Texts hold an asset URL where the
// type stores a placeholder. With encryption on, the stored question text and every answer-key
// text are sealed, and still nothing but plain text reaches the client.
TEST_P(SoalRoutes, EveryTypeWrittenAndReadBackThroughTheRoutes) {
  // as it stands inside a JSON string
  const std::string img = std::string("<img src=\\\"") + kAssetURL + "/wormhole/media/a.png\\\">";
  // One editor form: the type number, the JSON member that carries the type's part, and that part
  // with its "@n" tokens still in place.
  struct Case {
    int tipe;
    std::string key;
    std::string part;
  };
  // Type 15 is absent because it has no editor form; RefusalsOfTheRoutes covers what a create of
  // it answers. Where ids are kept, the part names them by tokens, since the ids sent must be the
  // ids read back.
  const std::vector<Case> cases = {
      {1, "tipe_soal_1",
       R"({"question":"<p>Ibu kota )" + img + R"(</p>","options":[{"id":"@1","is_correct":true,"literal":"<p>Jakarta</p>"},)"
       R"({"id":"@2","is_correct":false,"literal":"<p>Bandung &amp; Bogor</p>"}]})"},
      {2, "tipe_soal_2", R"({"question":"<p>Jelaskan fotosintesis</p>","reference":"cahaya <b>&</b> klorofil","paper_answer":true})"},
      {3, "tipe_soal_3",
       std::string(R"({"question":"<p>Dengarkan</p>","direction":"Simak baik-baik","audio":")") + kAssetURL +
           R"(/wormhole/audio/a.mp3","options":[{"id":"@1","is_correct":false,"literal":"A"},{"id":"@2","is_correct":true,"literal":"B"}]})"},
      {4, "tipe_soal_4",
       R"({"question":"<p>Pilih bilangan prima</p>","options":[{"id":"@1","is_correct":true,"literal":"2"},)"
       R"({"id":"@2","is_correct":true,"literal":"3"},{"id":"@3","is_correct":false,"literal":"4"}]})"},
      {5, "tipe_soal_5",
       R"({"question":"<p>Pasangkan</p>","pairs":[{"id":"@1","left_id":"@2","left":"Jakarta","right_id":"@3","right":"Indonesia"},)"
       R"({"id":"@4","left_id":"@5","left":"Tokyo )" + img + R"(","right_id":"@6","right":"Jepang"}]})"},
      {6, "tipe_soal_6", R"({"answer_id":"@1","question":"<p>3 + 4?</p>","case_sensitive":true,"answers":["7","tujuh"]})"},
      {7, "tipe_soal_7",
       R"({"answer_id":"@1","question":"<p>Urutkan</p>","items":[{"id":"@2","text":"satu"},{"id":"@3","text":"dua"},{"id":"@4","text":"tiga"}]})"},
      {8, "tipe_soal_8",
       R"({"answer_id":"@1","question":"<p>Benar atau salah</p>","items":[{"id":"@2","right":"Y","text":"Matahari bintang"},)"
       R"({"id":"@3","right":"N","text":"Bulan planet"}]})"},
      {9, "tipe_soal_9",
       R"({"answer_id":"@1","question":"<p>Setuju?</p>","items":[{"id":"@2","text":"Sekolah lima hari"}]})"},
      {10, "tipe_soal_10",
       R"({"question":"<p>Pasangkan</p>","answer_pair_ids":["@1"],"answer_wd_ids":["@2"],)"
       R"("pairs":[{"id":"@1","left_id":"@3","left":"kucing","right_id":"@4","right":"mamalia"}],)"
       R"("codomainsNoDomains":[{"id":"@5","text":"ikan"}]})"},
      {11, "tipe_soal_11",
       R"({"answer_id":"@1","question":"<p>Isi tabel</p>","header":[{"id":"@2","text":""},{"id":"@3","text":"ibu kota"}],)"
       R"("matrix":[[{"id":"@4","text":"Jepang"},{"id":"@5","text":"Tokyo"}]]})"},
      {12, "tipe_soal_12",
       R"({"answer_id":"@1","question":"<p>Centang</p>","header":[{"id":"@2","text":""},{"id":"@3","text":"selesai"}],)"
       R"("matrix":[[{"id":"@4","text":"PR"},{"id":"@5","text":"Y"}]]})"},
      {13, "tipe_soal_13",
       R"({"answer_id":"@1","question":"<p>Kelompokkan</p>","header":[{"id":"","text":"buah"},{"id":"","text":"sayur"}],)"
       R"("matrix":[[{"id":"@2","text":"apel"}],[{"id":"@3","text":"wortel"}]]})"},
      {14, "tipe_soal_14",
       R"({"answer_id":"@1","question":"<p>Lengkapi</p>","places":[{"id":"","text":"Ibu kota adalah","fillable":false},)"
       R"({"id":"","text":"Jakarta","fillable":true}]})"},
      {16, "tipe_soal_16",
       std::string(R"({"image":")") + kAssetURL +
           R"(/wormhole/media/heart.png","question":"Tandai","pointers":[{"x":120,"y":45.5,"pair_id":"@1","id":"@2","content":"bilik"}]})"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.tipe));
    // A fresh bank per type lets the checks below expect exactly one question and take it by index
    // 0.
    const std::string bank = s->bank();
    // The tokens are replaced once and the result is used both for the request and for the
    // comparison. A second call would make different ids and the two would not match.
    const std::string part = with_ids(c.part);
    // For type 2 this builds {"tipe_soal":2,"tipe_soal_2":{...}}: the number selects the type and
    // the member of the same number holds its content.
    const std::string form = R"({"tipe_soal":)" + std::to_string(c.tipe) + R"(,")" + c.key + R"(":)" + part + "}";
    auto r = create(bank, form);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(code_of(*r), "00");

    auto ids = question_ids(bank);
    ASSERT_EQ(ids.size(), 1u);
    auto back = reverse(ids[0]);
    ASSERT_TRUE(back.is_object());
    EXPECT_EQ(back.at("tipe_soal"), boost::json::value(c.tipe));
    // Nobody has answered this question yet; ReverseNextSequenceAndCompetenceItem covers the
    // opposite value.
    EXPECT_EQ(back.at("used"), boost::json::value(false));
    // The comparison is on parsed JSON, so spacing and the order of object members do not matter,
    // while the order of options, pairs and matrix cells does.
    EXPECT_EQ(back.at(c.key), parsed(part)) << json::to_json(back.at(c.key));

    // the list answers the same plain question text as the editor form (type 16 keeps its JSON)
    auto page = list(bank);
    ASSERT_EQ(page.at("data").as_array().size(), 1u);
    const std::string listed(page.at("data").at(0).at("pertanyaan").as_string());
    // The placeholder stands for the asset URL in stored texts and must have been replaced before
    // a text leaves through the list.
    EXPECT_EQ(listed.find("{{.BaseURL}}"), std::string::npos) << listed;

    const std::string stored = s->sql("SELECT pertanyaan FROM soals WHERE id = " + sql_text(ids[0]));
    // Opening the stored text with the key must succeed in the encrypted run and fail in the plain
    // one. The failure is what proves that the switch decides the stored form.
    const auto opened = util::DecryptDB(stored, kTextKey);
    EXPECT_EQ(opened.ok(), GetParam()) << stored;
    // Expanding the opened text with the asset URL must give what the list answered. This holds
    // for both runs, so the plain run relies on the text field still carrying the stored text when
    // opening fails.
    EXPECT_EQ(util::ReadStoredHTML(opened.text, kAssetURL), listed);
    // Rows with a NULL text are left out, as there is nothing to open in them. Each line is taken
    // as one text, which needs stored texts without line breaks. A type that writes no rows, such
    // as the essay, passes through the loop zero times.
    std::istringstream keys(s->sql("SELECT text_jawaban FROM jawaban_soals WHERE soal_id = " + sql_text(ids[0]) +
                                " AND text_jawaban IS NOT NULL"));
    for (std::string t; std::getline(keys, t);) EXPECT_EQ(util::DecryptDB(t, kTextKey).ok(), GetParam()) << t;
  }
}

// Active content sent through the editor is not stored, in a question's text, an option or the
// essay's reference answer (kept among the supports); the markup around it is stored as sent.
TEST_P(SoalRoutes, ActiveContentOfTheEditorsTextsIsNotStored) {
  // Each text is sent twice, first as a choice question and its option, then as the reference of
  // an essay, all into one bank. Creation order then tells the two kinds apart.
  const std::string bank = s->bank();
  for (const auto& h : HostileTexts()) {
    // Quoting makes the text a complete JSON string with its own quotation marks, so it is spliced
    // into the forms without adding any.
    const std::string text = json::quote(h.sent());
    auto r = create(bank, R"({"tipe_soal":1,"tipe_soal_1":{"question":)" + text +
                              R"(,"options":[{"id":"","is_correct":true,"literal":)" + text + "}]}}");
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    r = create(bank, R"({"tipe_soal":2,"tipe_soal_2":{"question":"<p>Jelaskan</p>","reference":)" + text + "}}");
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  }
  const auto ids = question_ids(bank);
  // The index arithmetic below needs exactly two questions per text, so a wrong count ends the
  // test here.
  ASSERT_EQ(ids.size(), 2 * HostileTexts().size());
  for (std::size_t i = 0; i < HostileTexts().size(); ++i) {
    const auto& h = HostileTexts()[i];
    SCOPED_TRACE(h.piece);
    // Text i has its choice question at 2i and its essay at 2i + 1: for i = 1 these are entries 2
    // and 3. The member is copied out because the form returned by reverse is a temporary, and a
    // reference into it would dangle.
    const auto choice = reverse(ids[2 * i]).at("tipe_soal_1");
    EXPECT_EQ(choice.at("question").as_string(), h.stored());
    EXPECT_EQ(choice.at("options").at(0).at("literal").as_string(), h.stored());
    EXPECT_EQ(reverse(ids[2 * i + 1]).at("tipe_soal_2").at("reference").as_string(), h.stored());
  }
}

// A text (the question of a table type) whose CDATA section a browser reads inside svg up to
// "]]>": what is stored shows the section as text, keeps no handler, and leaves no HTML element
// inside the svg, where parsers differ.
TEST_P(SoalRoutes, ACdataSectionInSvgIsStoredAsText) {
  const std::string bank = s->bank();
  // The section's content is "><a title=" plus a quotation mark, and it ends at the first "]]>"
  // although that stands inside what looks like an attribute. The img element follows as real
  // markup, and the closing quotation mark and ">" are left over as text.
  const std::string sent = "<p>Isi</p><svg><![CDATA[><a title=\"]]><img src=x onerror=alert(1)>\">";
  auto r = create(bank, with_ids(R"({"tipe_soal":11,"tipe_soal_11":{"answer_id":"@1","question":)" + json::quote(sent) +
                                 R"(,"header":[{"id":"@2","text":""},{"id":"@3","text":"ibu kota"}],)"
                                 R"("matrix":[[{"id":"@4","text":"Jepang"},{"id":"@5","text":"Tokyo"}]]}})"));
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  const auto ids = question_ids(bank);
  ASSERT_EQ(ids.size(), 1u);
  // The escaped section gives everything up to the first &#34;, the img element is gone without a
  // trace, and the leftover text gives the second &#34; and the last &gt;. The svg, left open in
  // the sent text, is closed.
  EXPECT_EQ(std::string(reverse(ids[0]).at("tipe_soal_11").at("question").as_string()),
            "<p>Isi</p><svg>&gt;&lt;a title=&#34;&#34;&gt;</svg>");
}

// The list: page figures, per-row conversions, rows of a question in creation order, an essay
// without rows, the listening audio as a public URL, and a question written before encryption was
// switched on read exactly as stored.
TEST_P(SoalRoutes, ListAnswersPagesOfPlainRows) {
  const std::string bank = s->bank();
  // The order of the three writes fixes the pages: the essay and the listening question fill the
  // first page, and the row inserted by SQL comes on the second.
  ASSERT_EQ(create(bank, with_ids(R"({"tipe_soal":2,"tipe_soal_2":{"question":"<p>Esai</p>","reference":"r"}})"))->status, 200);
  ASSERT_EQ(create(bank, with_ids(R"({"tipe_soal":3,"tipe_soal_3":{"question":"<p>Dengar</p>","direction":"d","audio":"https://cbt.example.sch.id/wormhole/audio/x.mp3","options":[{"id":"@1","is_correct":true,"literal":"<p>A</p>"},{"id":"@2","is_correct":false,"literal":"<p>B</p>"},{"id":"@3","is_correct":false,"literal":"<p>C</p>"}]}})"))->status, 200);
  // Inserting by SQL goes around the repository, so the text is plain in the table in the
  // encrypted run too. The creation time one hour ahead puts the row behind the two questions made
  // through the route.
  s->sql("INSERT INTO soals (id, banksoal_id, tipe_soal, pertanyaan, created_at) VALUES (" + sql_text(util::NewUUID()) +
      ", " + sql_text(bank) + ", 6, '<p>lama</p>', now() + interval '1 hour')");

  // Three questions at two per page make two pages, and the first one covers positions 1 to 2.
  auto page = list(bank, "&perPage=2");
  EXPECT_EQ(page.at("per_page"), boost::json::value(2));
  EXPECT_EQ(page.at("current_page"), boost::json::value(1));
  EXPECT_EQ(page.at("last_page"), boost::json::value(2));
  EXPECT_EQ(page.at("from"), boost::json::value(1));
  EXPECT_EQ(page.at("to"), boost::json::value(2));
  EXPECT_EQ(page.at("total"), boost::json::value(3));
  const auto& rows = page.at("data").as_array();
  ASSERT_EQ(rows.size(), 2u);

  EXPECT_EQ(rows[0].at("tipe_soal"), boost::json::value(2));
  // A question without answer-key rows has null here, not an empty array.
  EXPECT_TRUE(rows[0].at("jawabans").is_null());
  EXPECT_EQ(rows[0].at("supports").at("REF_ESAY"), boost::json::value("r"));
  // The whole text must match: two-digit day, English month abbreviation, two-digit year, hour and
  // minute, and a numeric zone offset without a colon.
  EXPECT_TRUE(std::regex_match(std::string(rows[0].at("created_at").as_string()),
                               std::regex(R"(\d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d\d \d\d:\d\d [+-]\d{4})")))
      << rows[0].at("created_at");
  // No competence item is assigned, yet the answer carries an empty id and an item object with an
  // empty id instead of null.
  EXPECT_EQ(rows[0].at("competence_item_id"), boost::json::value(""));
  EXPECT_EQ(rows[0].at("competence_item").at("id"), boost::json::value(""));

  EXPECT_EQ(rows[1].at("supports").at("LISTENING_AUDIO"),
            boost::json::value(std::string(kAssetURL) + "/wormhole/audio/x.mp3"));
  const auto& keys = rows[1].at("jawabans").as_array();
  ASSERT_EQ(keys.size(), 3u);
  // The letters follow the position of the options as sent: the first becomes "A" and the third
  // "C". That the rows come back in this order is part of the check.
  EXPECT_EQ(keys[0].at("label_mark"), boost::json::value("A"));
  EXPECT_EQ(keys[0].at("text_jawaban"), boost::json::value("<p>A</p>"));
  EXPECT_EQ(keys[0].at("correct"), boost::json::value(true));
  EXPECT_EQ(keys[2].at("label_mark"), boost::json::value("C"));

  // Page 2 starts at (2 - 1) * 2 + 1 = 3 and holds one row, so "from" and "to" are both 3.
  auto second = list(bank, "&perPage=2&page=2");
  EXPECT_EQ(second.at("from"), boost::json::value(3));
  EXPECT_EQ(second.at("to"), boost::json::value(3));
  ASSERT_EQ(second.at("data").as_array().size(), 1u);
  EXPECT_EQ(second.at("data").at(0).at("pertanyaan"), boost::json::value("<p>lama</p>"));

  // The type filter also applies to the total, which drops from 3 to 1. With no perPage in the
  // request the page size is 35.
  auto only3 = list(bank, "&tipeSoal=3");
  EXPECT_EQ(only3.at("total"), boost::json::value(1));
  EXPECT_EQ(only3.at("per_page"), boost::json::value(35));
}

// A create whose answer-key insert fails (a row id that another question's row already has)
// leaves neither the question nor any row behind; the log names the failed step, then the release.
TEST_P(SoalRoutes, CreateWhoseSecondWriteFailsLeavesNothing) {
  const std::string bank = s->bank();
  std::vector<std::string> ids;
  const std::string first = with_ids(
      R"({"tipe_soal":1,"tipe_soal_1":{"question":"<p>pertama</p>","options":[{"id":"@1","is_correct":true,"literal":"x"}]}})", &ids);
  ASSERT_EQ(create(bank, first)->status, 200);

  // Capturing starts after the successful create, so the log lines searched below belong to the
  // failing request.
  dbtest::LogCapture log;
  // The new question offers the row id of the first question's option. The question itself can be
  // inserted, and the insert of its answer-key row then collides with the existing row.
  const std::string second = R"({"tipe_soal":1,"tipe_soal_1":{"question":"<p>kedua</p>","options":[{"id":")" +
                             ids[0] + R"(","is_correct":true,"literal":"y"}]}})";
  auto r = create(bank, second);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500) << r->body;
  EXPECT_EQ(code_of(*r), "01");
  // One question is left, the first: the insert of the second was undone together with the failed
  // rows.
  EXPECT_EQ(question_ids(bank).size(), 1u);
  EXPECT_EQ(s->sql("SELECT count(*) FROM jawaban_soals WHERE id = " + sql_text(ids[0])), "1");
  EXPECT_EQ(s->sql("SELECT text_jawaban IS NOT NULL FROM jawaban_soals WHERE id = " + sql_text(ids[0])), "t");

  const std::string lines = log.text();
  auto err = lines.find("[ID:201222-5-117023]");
  // The release is searched from the error onwards, so a release logged earlier does not count. If
  // the error is missing the search starts at 0, so that the output shows whether the release is
  // missing as well.
  auto released = lines.find("TRX RELEASED", err == std::string::npos ? 0 : err);
  EXPECT_NE(err, std::string::npos) << lines;
  EXPECT_NE(released, std::string::npos) << lines;
}

// An edit keeps the rows whose ids survive (ids and creation times), inserts the new ones, deletes
// the rest of that question's rows, and never takes over a row of another question.
TEST_P(SoalRoutes, EditMatchesAnswerKeyRowsOnlyAmongTheQuestionsOwn) {
  const std::string bank = s->bank();
  std::vector<std::string> a, b;
  ASSERT_EQ(create(bank, with_ids(R"({"tipe_soal":1,"tipe_soal_1":{"question":"<p>Q</p>","options":[{"id":"@1","is_correct":true,"literal":"A"},{"id":"@2","is_correct":false,"literal":"B"},{"id":"@3","is_correct":false,"literal":"D"}]}})", &a))->status, 200);
  ASSERT_EQ(create(bank, with_ids(R"({"tipe_soal":1,"tipe_soal_1":{"question":"<p>lain</p>","options":[{"id":"@1","is_correct":true,"literal":"milik lain"}]}})", &b))->status, 200);
  const auto qs = question_ids(bank);
  ASSERT_EQ(qs.size(), 2u);
  const std::string q = qs[0], other = qs[1];
  // The creation times of the two rows that will be kept, taken before the edit. They are compared
  // as text afterwards, so even a change in the fraction of a second would show.
  const std::string keptTimes = s->sql("SELECT created_at FROM jawaban_soals WHERE id IN (" + sql_text(a[0]) + ", " +
                                    sql_text(a[1]) + ") ORDER BY created_at");

  // A and B kept, D dropped, C new, and the other question's row id offered as a fourth option;
  // no option is marked correct: an edit is not held to that rule.
  const std::string edit = R"({"tipe_soal":1,"tipe_soal_1":{"question":"<p>Q2</p>","options":[)"
                           R"({"id":")" + a[0] + R"(","is_correct":false,"literal":"A2"},)"
                           R"({"id":")" + a[1] + R"(","is_correct":false,"literal":"B2"},)"
                           R"({"id":"","is_correct":false,"literal":"C"},)"
                           R"({"id":")" + b[0] + R"(","is_correct":false,"literal":"dicuri"}]}})";
  auto r = s->as(admin, "PUT", "/api/v1/soals/" + q, edit);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;

  // The kept rows have the earlier creation times, so they come first, followed by the inserted
  // ones in the order of the form.
  auto rows = s->sql("SELECT text_jawaban || ':' || label_mark FROM jawaban_soals WHERE soal_id = " + sql_text(q) +
                  " ORDER BY created_at");
  // The joined texts can be compared in SQL form just for the plain run, as sealed texts are not
  // readable there. The letters are given anew by position, so the new option "C" takes the letter
  // that the dropped option had.
  if (!GetParam()) {
    EXPECT_EQ(rows, "A2:A\nB2:B\nC:C\ndicuri:D");
  }
  // Two rows kept and two inserted make four; the dropped one is checked by its id on the next
  // line.
  EXPECT_EQ(s->sql("SELECT count(*) FROM jawaban_soals WHERE soal_id = " + sql_text(q)), "4");
  EXPECT_EQ(s->sql("SELECT count(*) FROM jawaban_soals WHERE id = " + sql_text(a[2])), "0");
  EXPECT_EQ(s->sql("SELECT created_at FROM jawaban_soals WHERE id IN (" + sql_text(a[0]) + ", " + sql_text(a[1]) +
                ") ORDER BY created_at"),
            keptTimes);
  // the other question still owns its row, unchanged
  EXPECT_EQ(s->sql("SELECT soal_id FROM jawaban_soals WHERE id = " + sql_text(b[0])), other);
  auto theirs = reverse(other);
  EXPECT_EQ(theirs.at("tipe_soal_1").at("options").at(0).at("literal"), boost::json::value("milik lain"));

  auto mine = reverse(q);
  const auto& opts = mine.at("tipe_soal_1").at("options").as_array();
  ASSERT_EQ(opts.size(), 4u);
  EXPECT_EQ(opts[0].at("id"), boost::json::value(a[0]));
  EXPECT_EQ(opts[3].at("literal"), boost::json::value("dicuri"));
  // The text offered under the other question's row id is accepted as a new option, but under a
  // fresh id. Reusing the id would either collide with that row or take it away from its question.
  EXPECT_NE(opts[3].at("id"), boost::json::value(b[0]));
  EXPECT_EQ(mine.at("tipe_soal_1").at("question"), boost::json::value("<p>Q2</p>"));
  // the edit of a question ordered by hand resets its sequence
  EXPECT_EQ(s->sql("SELECT sequence FROM soals WHERE id = " + sql_text(q)), "0");

  // Changing it into an essay keeps the old rows: the form gives none, so none are deleted.
  ASSERT_EQ(s->as(admin, "PUT", "/api/v1/soals/" + q, R"({"tipe_soal":2,"tipe_soal_2":{"question":"<p>E</p>"}})")->status, 200);
  EXPECT_EQ(s->sql("SELECT count(*) FROM jawaban_soals WHERE soal_id = " + sql_text(q)), "4");
}

// Edits and deletions of answered questions reach the trash log (one correlation id per task);
// unanswered ones do not.
TEST_P(SoalRoutes, AnsweredQuestionsReachTheTrashLog) {
  const std::string bank = s->bank();
  for (const char* text : {"satu", "dua", "tiga"})
    ASSERT_EQ(create(bank, with_ids(std::string(R"({"tipe_soal":1,"tipe_soal_1":{"question":"<p>)") + text +
                                    R"(</p>","options":[{"id":"@1","is_correct":true,"literal":"x"}]}})"))->status, 200);
  ASSERT_EQ(create(bank, R"({"tipe_soal":2,"tipe_soal_2":{"question":"<p>empat</p>"}})")->status, 200);
  const auto qs = question_ids(bank);
  ASSERT_EQ(qs.size(), 4u);
  // One choice question and the essay get an answer; the second and third question stay
  // unanswered. This gives both deletions and edits a case with entries and one without.
  s->answered(bank, qs[0]);
  s->answered(bank, qs[3]);

  // unanswered edit: nothing
  ASSERT_EQ(s->as(admin, "PUT", "/api/v1/soals/" + qs[1], R"({"tipe_soal":2,"tipe_soal_2":{"question":"<p>x</p>"}})")->status, 200);
  // The log is written by a background task after the answer. Without waiting, an empty log could
  // just mean that the task had not run yet.
  s->wait_tasks();
  EXPECT_TRUE(s->trash().empty());

  ASSERT_EQ(s->as(admin, "PUT", "/api/v1/soals/" + qs[0], R"({"tipe_soal":2,"tipe_soal_2":{"question":"<p>baru</p>"}})")->status, 200);
  s->wait_tasks();
  auto t = s->trash();
  // One edit gives two entries: first the question as it was, then the list of its answer-key
  // rows. The shared correlation id ties them together.
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].action, "UPDATE_QUESTION");
  EXPECT_EQ(t[1].action, "UPDATE_QUESTION");
  EXPECT_EQ(t[0].cor, t[1].cor);
  EXPECT_EQ(t[0].cor.size(), 26u);
  // the previous records, whole and plain
  EXPECT_EQ(t[0].record.at("Id"), boost::json::value(qs[0]));
  // The text from before the edit, and plain in the encrypted run too, although the table holds it
  // sealed.
  EXPECT_EQ(t[0].record.at("Pertanyaan"), boost::json::value("<p>satu</p>"));
  ASSERT_TRUE(t[1].record.is_array());
  ASSERT_EQ(t[1].record.as_array().size(), 1u);
  // A nullable text is logged as an object with its value and a validity flag, not as a bare
  // string.
  EXPECT_EQ(t[1].record.at(0).at("TextJawaban"), (parsed(R"({"String":"x","Valid":true})")));

  // delete in any order: entries for exactly the answered ones (the essay without its row list)
  auto r = s->as(admin, "POST", "/api/v1/soals/delete",
                 R"({"id":[")" + qs[3] + R"(",")" + qs[2] + R"(",")" + qs[0] + R"("]})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(question_ids(bank), std::vector<std::string>{qs[1]});
  s->wait_tasks();
  t = s->trash();
  // The two entries of the edit plus three new ones: the first question, its row list, and the
  // essay. The first question was turned into an essay above, but that edit left its rows in
  // place, so it still has a list to log. The unanswered third question adds nothing.
  ASSERT_EQ(t.size(), 5u);
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(t[i].action, "DELETE_QUESTION");
    EXPECT_EQ(t[i].cor, t[2].cor);
  }
  // Entries of one request share an id, while the earlier edit and this deletion are separate
  // tasks with separate ids.
  EXPECT_NE(t[2].cor, t[0].cor);
  // The request named the essay first and this question last, yet the entries follow the creation
  // order of the questions.
  EXPECT_EQ(t[2].record.at("Id"), boost::json::value(qs[0]));
  EXPECT_TRUE(t[3].record.is_array());
  EXPECT_EQ(t[4].record.at("Id"), boost::json::value(qs[3]));
  // the deleted questions' rows are left in their table
  EXPECT_EQ(s->sql("SELECT count(*) FROM jawaban_soals WHERE soal_id = " + sql_text(qs[2])), "1");

  // ids that name no question: success, no entry
  ASSERT_EQ(s->as(admin, "POST", "/api/v1/soals/delete", R"({"id":["nope"]})")->status, 200);
  s->wait_tasks();
  EXPECT_EQ(s->trash().size(), 5u);
}

// "used" in the editor form, the next question, the manual sequence and the competence item.
TEST_P(SoalRoutes, ReverseNextSequenceAndCompetenceItem) {
  const std::string bank = s->bank();
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(create(bank, R"({"tipe_soal":2,"tipe_soal_2":{"question":"<p>q</p>"}})")->status, 200);
  const auto qs = question_ids(bank);
  s->answered(bank, qs[1]);
  EXPECT_EQ(reverse(qs[0]).at("used"), boost::json::value(false));
  EXPECT_EQ(reverse(qs[1]).at("used"), boost::json::value(true));

  auto n = s->as(admin, "GET", "/api/v1/soals/" + qs[0] + "/next");
  ASSERT_EQ(n->status, 200);
  EXPECT_EQ(data_of(*n), boost::json::value(qs[1]));
  // The last question of a bank and an id that names no question get the same answer.
  for (const std::string& id : {qs[2], std::string("nope")}) {
    auto last = s->as(admin, "GET", "/api/v1/soals/" + id + "/next");
    EXPECT_EQ(last->status, 500);
    EXPECT_EQ(message_of(*last), "Data yang diminta tidak ditemukan");
  }

  // Setting the sequence by hand must not count as an edit of the question, so the update time is
  // remembered here and compared below together with the new sequence.
  const std::string before = s->sql("SELECT updated_at FROM soals WHERE id = " + sql_text(qs[2]));
  ASSERT_EQ(s->as(admin, "PUT", "/api/v1/soals/update/sequence", R"({"soal_id":")" + qs[2] + R"(","sequence":7})")->status, 200);
  EXPECT_EQ(s->sql("SELECT sequence || ' ' || updated_at FROM soals WHERE id = " + sql_text(qs[2])), "7 " + before);
  EXPECT_EQ(reverse(qs[2]).at("tipe_soal_2").at("question"), boost::json::value("<p>q</p>"));  // text still plain
  EXPECT_EQ(s->as(admin, "PUT", "/api/v1/soals/update/sequence", R"({"soal_id":"nope","sequence":1})")->status, 500);

  // The item is written through the repository, outside the question routes, and is removed again
  // the same way at the end of the test.
  domain::CompetenceItem item;
  item.Id = util::NewUUID();
  item.CompetenceId = util::NewUUID();
  item.Code = "K1";
  item.Name = "Kompetensi";
  item.Point = 2;
  item.Description = NullString("uraian");
  s->repo.CompetenceRepository->SaveItem(Context::background(), item);
  // The list names the first question twice, once with spaces around the id, and has an empty
  // entry; the item id has spaces too. The request must still succeed, and the stored item id must
  // be the trimmed one.
  const std::string assign = R"({"id":[")" + qs[0] + R"(", " )" + qs[0] + R"( ",""],"competence_item_id":" )" +
                             item.Id + R"( "})";
  ASSERT_EQ(s->as(admin, "PUT", "/api/v1/soals/update/competence-item", assign)->status, 200);
  EXPECT_EQ(s->sql("SELECT competence_item_id FROM soals WHERE id = " + sql_text(qs[0])), item.Id);
  auto page = list(bank);
  const auto& row = page.at("data").at(0);
  EXPECT_EQ(row.at("competence_item_id"), boost::json::value(item.Id));
  EXPECT_EQ(row.at("competence_item").at("code"), boost::json::value("K1"));
  EXPECT_EQ(row.at("competence_item").at("description"), boost::json::value("uraian"));
  EXPECT_EQ(row.at("competence_item").at("point"), boost::json::value(2));

  // one id of the list names no question: nothing changes
  auto miss = s->as(admin, "PUT", "/api/v1/soals/update/competence-item",
                    R"({"id":[")" + qs[1] + R"(","nope"],"competence_item_id":")" + item.Id + R"("})");
  EXPECT_EQ(miss->status, 400);
  EXPECT_EQ(message_of(*miss), "Data yang diminta tidak ditemukan");
  // The first id of the refused list is a real question. It must stay unassigned, which shows that
  // the valid part of a list is not applied by itself.
  EXPECT_EQ(s->sql("SELECT competence_item_id IS NULL FROM soals WHERE id = " + sql_text(qs[1])), "t");
  s->repo.CompetenceRepository->DeleteItemById(Context::background(), item.Id);
}

// An edit and a sequence change of one question, ordered by a lock held on its row: each request
// reads what it reads, then queues on the row in the order given. Both changes survive: the new
// texts in the question row and in its answer-key rows, and the sequence of the later change (an
// edit resets it, as every edit does).
TEST_P(SoalRoutes, EditAndSequenceChangeOfOneQuestionBothSurvive) {
  const std::string bank = s->bank();
  // The sequence is the value expected at the end, kept as text because query results are compared
  // as text.
  struct Case {
    const char* what;
    bool editFirst;
    std::string sequence;
  };
  // The later change decides the sequence: 7 when the sequence request comes last, 0 when the edit
  // comes last and resets it. The edited texts are expected in both orders.
  const Case cases[] = {{"edit, then sequence", true, "7"}, {"sequence, then edit", false, "0"}};
  for (const auto& k : cases) {
    std::vector<std::string> ids;
    ASSERT_EQ(create(bank, with_ids(R"({"tipe_soal":1,"tipe_soal_1":{"question":"<p>lama</p>","options":[)"
                                    R"({"id":"@1","is_correct":true,"literal":"A"},{"id":"@2","is_correct":false,"literal":"B"}]}})",
                                    &ids))
                  ->status,
              200);
    // Both cases write into the same bank, so the question of the current case is the newest one.
    const std::string q = s->sql("SELECT id FROM soals WHERE banksoal_id = " + sql_text(bank) +
                                 " ORDER BY created_at DESC LIMIT 1");
    const std::string edit = R"({"tipe_soal":1,"tipe_soal_1":{"question":"<p>baru</p>","options":[)"
                             R"({"id":")" + ids[0] + R"(","is_correct":true,"literal":"A2"},)"
                             R"({"id":")" + ids[1] + R"(","is_correct":false,"literal":"B2"}]}})";
    // Each thread fills its own result. They are declared outside the block and read after both
    // joins, so no further synchronisation is needed.
    std::optional<HttpResponse> edited, sequenced;
    std::function<void()> steps[] = {
        [&] { edited = s->as(admin, "PUT", "/api/v1/soals/" + q, edit); },
        [&] {
          sequenced = s->as(admin, "PUT", "/api/v1/soals/update/sequence", R"({"soal_id":")" + q + R"(","sequence":7})");
        }};
    if (!k.editFirst) std::swap(steps[0], steps[1]);
    {
      // A separate transaction locks the question's row first, so neither request can finish
      // before both are queued.
      locktest::LockHolder holder(s->db);
      holder.run("SELECT id FROM soals WHERE id = " + sql_text(q) + " FOR UPDATE");
      std::thread first(steps[0]);
      // Waiting until the first request is blocked before starting the second fixes their order.
      // The check is non-fatal on purpose: a fatal one would return while a thread is still
      // joinable, and destroying such a thread terminates the program.
      EXPECT_TRUE(holder.await_waiters(1)) << k.what << ": the first change never waited";
      std::thread second(steps[1]);
      EXPECT_TRUE(holder.await_waiters(2)) << k.what << ": the second change never waited";
      // Ending the holder's transaction frees the row, and the two requests go through one after
      // the other. The joins can only return after this.
      holder.commit();
      first.join();
      second.join();
    }
    ASSERT_TRUE(edited && sequenced) << k.what;
    EXPECT_EQ(edited->status, 200) << k.what << ": " << edited->body;
    EXPECT_EQ(sequenced->status, 200) << k.what << ": " << sequenced->body;
    auto form = reverse(q);
    EXPECT_EQ(form.at("tipe_soal_1").at("question"), boost::json::value("<p>baru</p>")) << k.what;
    const auto& opts = form.at("tipe_soal_1").at("options").as_array();
    ASSERT_EQ(opts.size(), 2u) << k.what;
    // If the edit had been lost or partly overwritten by the sequence change, an old "A" or "B"
    // would show up here.
    EXPECT_EQ(opts[0].at("literal"), boost::json::value("A2")) << k.what;
    EXPECT_EQ(opts[1].at("literal"), boost::json::value("B2")) << k.what;
    EXPECT_EQ(s->sql("SELECT sequence FROM soals WHERE id = " + sql_text(q)), k.sequence) << k.what;
  }
}

// A change of a question deleted while the change waits answers not found and writes nothing.
TEST_P(SoalRoutes, ChangesOfAQuestionDeletedMeanwhileAreNotFound) {
  const std::string bank = s->bank();
  // A real item is needed so that the competence item request gets past the check of the item and
  // fails on the deleted question instead.
  domain::CompetenceItem item;
  item.Id = util::NewUUID();
  item.CompetenceId = util::NewUUID();
  item.Code = "K1";
  s->repo.CompetenceRepository->SaveItem(Context::background(), item);
  // Each case sends one kind of change. The first argument is the question being deleted, and the
  // second is a question of the same bank that stays.
  struct Case {
    const char* what;
    std::function<std::optional<HttpResponse>(const std::string& q, const std::string& other)> send;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"edit",
       [&](const std::string& q, const std::string&) {
         return s->as(admin, "PUT", "/api/v1/soals/" + q,
                      R"({"tipe_soal":1,"tipe_soal_1":{"question":"<p>baru</p>","options":[{"id":"","is_correct":true,"literal":"C"}]}})");
       },
       500, "banksoal tidak ditemukan"},
      {"sequence",
       [&](const std::string& q, const std::string&) {
         return s->as(admin, "PUT", "/api/v1/soals/update/sequence", R"({"soal_id":")" + q + R"(","sequence":3})");
       },
       500, "Data yang diminta tidak ditemukan"},
      {"competence item",
       [&](const std::string& q, const std::string& other) {
         // The surviving question is listed before the deleted one. If the ids were applied one by
         // one without undoing them, it would be left with the item.
         return s->as(admin, "PUT", "/api/v1/soals/update/competence-item",
                      R"({"id":[")" + other + R"(",")" + q + R"("],"competence_item_id":")" + item.Id + R"("})");
       },
       400, "Data yang diminta tidak ditemukan"},
  };
  for (const auto& k : cases) {
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(create(bank, with_ids(R"({"tipe_soal":1,"tipe_soal_1":{"question":"<p>q</p>","options":[{"id":"@1","is_correct":true,"literal":"A"}]}})"))
                    ->status,
                200);
    const auto qs = question_ids(bank);
    // The bank keeps the survivor of each earlier case, so the pair of this case is the last two.
    // In the second case there are three questions, and these are entries 1 and 2.
    const std::string q = qs[qs.size() - 2], other = qs.back();
    std::optional<HttpResponse> r;
    {
      locktest::LockHolder holder(s->db);
      // The deletion is not yet committed, so other transactions still see the row when they read
      // it. The request gets past its first reads and then blocks on the row; once the holder
      // commits, the row is gone.
      holder.run("DELETE FROM soals WHERE id = " + sql_text(q));
      ASSERT_TRUE(holder.release_once_waited({[&] { r = k.send(q, other); }})) << k.what << " never waited";
    }
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, k.status) << k.what << ": " << r->body;
    EXPECT_EQ(message_of(*r), k.message) << k.what;
    // Deleting a question leaves its answer-key rows in their table, so the one row made with it
    // is still expected.
    EXPECT_EQ(s->sql("SELECT count(*) FROM jawaban_soals WHERE soal_id = " + sql_text(q)), "1") << k.what;
    // The surviving question must have neither item nor sequence. PostgreSQL writes a boolean
    // joined to text as "true", while a boolean selected alone arrives as "t", as other tests here
    // expect.
    EXPECT_EQ(s->sql("SELECT (competence_item_id IS NULL) || ' ' || sequence FROM soals WHERE id = " + sql_text(other)),
              "true 0")
        << k.what;
  }
  s->repo.CompetenceRepository->DeleteItemById(Context::background(), item.Id);
}

// Permission checks and refusals do not depend on how texts are stored, so this fixture has no
// parameter and runs once with the default options.
class SoalRouteAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    s = std::make_unique<SoalServer>();
    admin = s->admin("EVIL");
  }
  std::unique_ptr<SoalServer> s;
  SoalServer::Admin admin;
};

// Each route requires its own permission code: a role holding every other code is refused
// with 403, and the code alone lets the request through the guard.
TEST_F(SoalRouteAnswers, EveryRouteChecksItsPermissionCode) {
  // A request together with the permission code it needs. The targets name questions and banks
  // that do not exist, so a request that passes the guard still changes nothing.
  struct Route {
    const char* method;
    const char* target;
    const char* code;
    const char* body;
  };
  const std::vector<Route> routes = {
      {"GET", "/api/v1/soals?banksoal_id=x", "0010E", ""},
      {"POST", "/api/v1/soals?banksoal_id=x", "0010H", R"({"tipe_soal":99})"},
      {"PUT", "/api/v1/soals/x", "0010I", R"({"tipe_soal":99})"},
      {"POST", "/api/v1/soals/delete", "0010J", R"({"id":["x"]})"},
      {"GET", "/api/v1/soals/x/reverse", "0010E", ""},
      {"GET", "/api/v1/soals/x/next", "0010E", ""},
      {"PUT", "/api/v1/soals/update/sequence", "0010I", R"({"soal_id":"x"})"},
      {"PUT", "/api/v1/soals/update/competence-item", "0010I", R"({"id":[]})"},
  };
  const std::vector<std::string> all = {"0010E", "0010H", "0010I", "0010J"};
  for (const auto& rt : routes) {
    SCOPED_TRACE(std::string(rt.method) + " " + rt.target);
    // For a route that needs "0010E" this leaves the other three codes, so a guard that accepts
    // the code of a neighbouring route would be noticed.
    std::vector<std::string> others;
    for (const auto& c : all)
      if (c != rt.code) others.push_back(c);
    auto without = s->admin(s->role(others));
    auto with = s->admin(s->role({rt.code}));
    auto refused = s->as(without, rt.method, rt.target, rt.body);
    EXPECT_EQ(refused->status, 403) << refused->body;
    EXPECT_EQ(message_of(*refused), "oops.., kamu tidak diizinkan untuk mengakses menu ini");
    // What follows the guard differs by route, and most of these requests fail there for want of a
    // real question or bank. The check is therefore just that the answer is not the guard's 403.
    EXPECT_NE(s->as(with, rt.method, rt.target, rt.body)->status, 403);
  }
  // Without a session the request is refused as unauthenticated, which is a different status from
  // a missing permission.
  EXPECT_EQ(s->call("GET", "/api/v1/soals?banksoal_id=x")->status, 401);
}

TEST_F(SoalRouteAnswers, RefusalsOfTheRoutes) {
  const std::string bank = s->bank();
  // The flag makes a locked bank, whose questions must not be listed.
  const std::string locked = s->bank(true);
  struct Case {
    const char* name;
    std::string method, target, body;
    int status;
    std::string message;  // "" for a bare status
  };
  // Both forms are complete except that no option is marked correct, so the refusal comes from
  // that rule; the two types answer with different messages.
  const std::string pg1 = R"({"tipe_soal":1,"tipe_soal_1":{"question":"q","options":[{"id":"","is_correct":false,"literal":"a"}]}})";
  const std::string pg4 = R"({"tipe_soal":4,"tipe_soal_4":{"question":"q","options":[{"id":"","is_correct":false,"literal":"a"}]}})";
  // Each request breaks one rule, and the exact message shows which check answered. The create in
  // an unknown bank uses type 2, because the rule about correct options does not apply to an
  // essay.
  const std::vector<Case> cases = {
      {"list without bank", "GET", "/api/v1/soals", "", 400, "banksoal_id required"},
      {"list of a locked bank", "GET", "/api/v1/soals?banksoal_id=" + locked, "", 500,
       "banksoal dalam keadaan terkunci, tidak bisa melihat soal"},
      {"list of no bank", "GET", "/api/v1/soals?banksoal_id=nope", "", 500, "Data yang diminta tidak ditemukan"},
      {"create without bank (before the body)", "POST", "/api/v1/soals?banksoal_id=", "{", 400, "banksoal_id required"},
      {"create unbindable", "POST", "/api/v1/soals?banksoal_id=" + bank, R"({"tipe_soal":"1"})", 400, "Bad Request"},
      {"create type 1 without a correct option", "POST", "/api/v1/soals?banksoal_id=" + bank, pg1, 400,
       "soal pilihan ganda wajib memiliki 1 opsi yang benar"},
      {"create type 1 without options", "POST", "/api/v1/soals?banksoal_id=" + bank, R"({"tipe_soal":1})", 400,
       "soal pilihan ganda wajib memiliki 1 opsi yang benar"},
      {"create type 4 without a correct option", "POST", "/api/v1/soals?banksoal_id=" + bank, pg4, 400,
       "soal pilihan ganda kompleks wajib memiliki 1 atau lebih opsi yang benar"},
      {"create in no bank", "POST", "/api/v1/soals?banksoal_id=nope", R"({"tipe_soal":2})", 400,
       "banksoal tidak ditemukan"},
      {"edit unbindable", "PUT", "/api/v1/soals/x", "[]", 400, "Bad Request"},
      {"edit of no question", "PUT", "/api/v1/soals/nope", R"({"tipe_soal":2})", 500, "banksoal tidak ditemukan"},
      {"delete unbindable", "POST", "/api/v1/soals/delete", R"({"id":"x"})", 400, ""},
      {"delete of nothing", "POST", "/api/v1/soals/delete", R"({"id":[]})", 400, "soal id required"},
      {"reverse of no question", "GET", "/api/v1/soals/nope/reverse", "", 500, "Data yang diminta tidak ditemukan"},
      {"sequence unbindable", "PUT", "/api/v1/soals/update/sequence", R"({"sequence":1.5})", 400, "Bad Request"},
      {"competence item without ids", "PUT", "/api/v1/soals/update/competence-item",
       R"({"id":[" ",""],"competence_item_id":"k"})", 400,
       "beberapa data yang dikirim tidak valid, pastikan semua field terisi"},
      {"competence item without item", "PUT", "/api/v1/soals/update/competence-item",
       R"({"id":["a"],"competence_item_id":"  "})", 400,
       "beberapa data yang dikirim tidak valid, pastikan semua field terisi"},
      {"competence item of no item", "PUT", "/api/v1/soals/update/competence-item",
       R"({"id":["a"],"competence_item_id":"nope"})", 400, "Data yang diminta tidak ditemukan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s->as(admin, c.method, c.target, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    // A bare status has the plain text as its whole body. The other refusals wrap their message in
    // the JSON answer with code "01", even where that message is also "Bad Request".
    if (c.message.empty()) {
      EXPECT_EQ(r->body, "Bad Request");
    } else {
      EXPECT_EQ(code_of(*r), "01");
      EXPECT_EQ(message_of(*r), c.message);
    }
  }
  // none of the refused creates wrote anything
  EXPECT_EQ(s->sql("SELECT count(*) FROM soals WHERE banksoal_id = " + sql_text(bank)), "0");

  // types without an editor form: nothing written, and success
  for (const char* form : {R"({"tipe_soal":15})", R"({"tipe_soal":99})"}) {
    auto r = s->as(admin, "POST", "/api/v1/soals?banksoal_id=" + bank, form);
    EXPECT_EQ(r->status, 200) << r->body;
    // Success with an empty string as data; the check looks at the first line of the body.
    EXPECT_EQ(first_line(r->body).find(R"("data":"")") != std::string::npos, true) << r->body;
  }
  EXPECT_EQ(s->sql("SELECT count(*) FROM soals WHERE banksoal_id = " + sql_text(bank)), "0");

  // 27 options have no letter for the last one: refused, nothing written
  std::string many = R"({"tipe_soal":1,"tipe_soal_1":{"question":"q","options":[)";
  // The letters A to Z cover 26 options, so the one at index 26 has none. All options are marked
  // correct, so the refusal cannot come from a missing correct option. The comma goes before each
  // entry but the first, which keeps the JSON valid.
  for (int i = 0; i < 27; ++i) many += std::string(i ? "," : "") + R"({"id":"","is_correct":true,"literal":"o"})";
  many += "]}}";
  auto r = s->as(admin, "POST", "/api/v1/soals?banksoal_id=" + bank, many);
  EXPECT_EQ(r->status, 400) << r->body;
  EXPECT_EQ(s->sql("SELECT count(*) FROM soals WHERE banksoal_id = " + sql_text(bank)), "0");
}

}  // namespace
