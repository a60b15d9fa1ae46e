/*
 * Writes rows for result and ledger tests into the test database and puts two services on top of
 * them. ResultsWorld first fills in the repositories, then builds both services from the same set.
 * Its helpers insert one kind of row at a time and return an id or a domain object that later
 * helpers take, so parents such as competences and banks have to be made before the questions,
 * papers and results that refer to them. SmallSchedule runs those helpers in its constructor and
 * keeps the generated ids, which tests then compare with pages, papers and workbooks.
 */
#pragma once
// The results and ledger services over the real repositories on the test database, with one small
// schedule: two banks (one without and one with a competence), single choice, several correct,
// matching without labels, image choice, an essay not yet corrected, and a question not drawn for
// one participant. Every row it makes carries the world's prefix or its ids and is removed at the end.
#include <gtest/gtest.h>

#include <map>

#include "app/exam_sheet_fixture.hpp"
#include "collection/hasil_ujian_excel.hpp"
#include "repository/check_answer_repository.hpp"
#include "repository/event_repository.hpp"
#include "repository/jurusan_repository.hpp"
#include "repository/matpel_repository.hpp"
#include "service/hasil_ujian_service.hpp"
#include "service/ledger_peserta_service.hpp"
#include "support/xlsx_inspect.hpp"

namespace cbt::resultstest {

using sheettest::kUs;
using sheettest::sql_text;

// One option of a question. The caller picks the id up front, because a participant's answer text
// refers to it and must be written with the same value.
struct Key {
  std::string id;
  std::optional<std::string> label;  // nullopt: NULL
  bool correct;
};
// One question of a bank. Its tipe goes into tipe_soal unchanged, empty keys insert no option rows
// (the essay), and an empty item is stored as NULL.
struct Q {
  std::string id;
  int tipe;
  std::vector<Key> keys;
  std::string item;  // competence item id
};
// One paper row as it should stand in the table. Nothing is evaluated: point and correct are
// stored as given, so a test can describe a half-right or uncorrected answer directly.
struct Answer {
  std::string soal;
  std::string jawab;
  double point;
  bool correct;
  bool checked = true;
};

class ResultsWorld : public sheettest::SheetWorld {
 public:
  // The repositories are assigned before the two services are created, since both constructors are
  // handed repo and should find it complete.
  ResultsWorld() {
    repo.JurusanRepository = repository::NewJurusanRepository(db);
    repo.CheckAnswerRepository = repository::NewCheckAnswerRepository(db);
    repo.MatpelRepository = repository::NewMatpelRepository(db);
    repo.EventRepository = repository::NewEventRepository(db);
    repo.GroupMemberRepository = repository::NewGroupMemberRepository(db);
    service = service::NewHasilUjianService(repo, helper, cfg);
    ledger = service::NewLedgerPesertaService(repo, helper, cfg);
  }
  // Runs before the base destructor, while prefix and the jadwals rows are still there. The first
  // four deletes find their rows through the schedule alias, and group members are found through
  // the group name, so members have to go before groups.
  ~ResultsWorld() {
    const std::string like = sql_text(prefix + "%");
    const std::string jadwals = "(SELECT id FROM jadwals WHERE alias LIKE " + like + ")";
    test::try_sql("DELETE FROM check_answers WHERE jadwal_id IN " + jadwals + ";");
    test::try_sql("DELETE FROM hasil_ujians WHERE jadwal_id IN " + jadwals + ";");
    test::try_sql("DELETE FROM jawaban_pesertas WHERE jadwal_id IN " + jadwals + ";");
    test::try_sql("DELETE FROM siswa_ujians WHERE jadwal_id IN " + jadwals + ";");
    test::try_sql("DELETE FROM group_members WHERE group_id IN (SELECT id FROM groups WHERE name LIKE " + like + ");");
    test::try_sql("DELETE FROM groups WHERE name LIKE " + like + ";");
    test::try_sql("DELETE FROM jurusans WHERE kode LIKE " + like + ";");
    test::try_sql("DELETE FROM competence_items WHERE code LIKE " + like + ";");
    test::try_sql("DELETE FROM competences WHERE code LIKE " + like + ";");
    test::try_sql("DELETE FROM matpels WHERE kode_mapel LIKE " + like + ";");
    test::try_sql("DELETE FROM events WHERE name LIKE " + like + ";");
  }

  // The code carries the prefix for the cleanup while the name stays bare, so tests can compare it
  // with plain text such as "IPA".
  std::string jurusan(const std::string& nama) {
    const std::string id = util::NewUUID();
    one("INSERT INTO jurusans (id, kode, nama) VALUES (" + sql_text(id) + ", " + sql_text(prefix + "-" + nama) + ", " +
        sql_text(nama) + ")");
    return id;
  }
  // Without a parent, ParentId stays unset instead of holding an empty id.
  domain::Group group(const std::string& name, const std::string& parent = "") {
    domain::Group g;
    g.Id = util::NewUUID();
    g.Name = prefix + "-" + name;
    if (!parent.empty()) g.ParentId = NullString(parent);
    g.CreatedAt = NullTime(Time{timeutil::now_us()});
    repo.GroupRepository->SaveAll(Context::background(), {g});
    return g;
  }
  void member(const std::string& groupId, const std::string& pesertaId) {
    repo.GroupMemberRepository->SaveAll(Context::background(),
                                        {{util::NewUUID(), groupId, pesertaId, NullTime(Time{timeutil::now_us()}), {}}});
  }
  // The code is the same on each call in one world, so rows are told apart by the returned id.
  std::string competence() {
    const std::string id = util::NewUUID();
    one("INSERT INTO competences (id, code, name, total_part, created_by, created_at) VALUES (" + sql_text(id) + ", " +
        sql_text(prefix + "-K") + ", 'Kompetensi', 1, '', now())");
    return id;
  }
  // The prefix is joined to the code without a dash, unlike in the other helpers. Type 1, wrong
  // point 0 and part 1 are fixed. clock_timestamp() moves on even inside a transaction, where
  // now() would stand still.
  std::string item(const std::string& competenceId, const std::string& code, const std::string& name,
                   std::int64_t index, std::int64_t point, std::int64_t total) {
    const std::string id = util::NewUUID();
    one("INSERT INTO competence_items (id, competence_id, tipe_soal, total_soal, code, point, wrong_point, name, part, "
        "\"index\", created_at) VALUES (" + sql_text(id) + ", " + sql_text(competenceId) + ", 1, " +
        std::to_string(total) + ", " + sql_text(prefix + code) + ", " + std::to_string(point) + ", 0, " +
        sql_text(name) + ", 1, " + std::to_string(index) + ", clock_timestamp())");
    return id;
  }
  std::string matpel(const std::string& nama) {
    const std::string id = util::NewUUID();
    one("INSERT INTO matpels (id, kode_mapel, nama, created_at) VALUES (" + sql_text(id) + ", " +
        sql_text(prefix + "-MP") + ", " + sql_text(nama) + ", now())");
    return id;
  }
  // A bank coded prefix + "-" + code whose questions are created in the listed order.
  domain::Banksoal bank(const std::string& code, const std::vector<Q>& qs, const std::string& competenceId = "",
                        const std::string& matpelId = "") {
    // The bank, its questions and their options are collected into one SQL text and sent together,
    // parents first. Empty competence and subject ids become NULL.
    const std::string b = util::NewUUID();
    std::string q = "INSERT INTO banksoals (id, kode_banksoal, persen, competence_id, matpel_id, created_at) VALUES (" +
                    sql_text(b) + ", " + sql_text(prefix + "-" + code) + ", " + sql_text(sheettest::kPersen) + ", " +
                    (competenceId.empty() ? "NULL" : sql_text(competenceId)) + ", " +
                    (matpelId.empty() ? "NULL" : sql_text(matpelId)) + ", now());";
    // now() is constant within a transaction, so the growing offset is what orders the questions:
    // the first gets +1 ms, the second +2 ms.
    int n = 0;
    for (const auto& s : qs) {
      q += "INSERT INTO soals (id, banksoal_id, tipe_soal, pertanyaan, competence_item_id, created_at) VALUES (" +
           sql_text(s.id) + ", " + sql_text(b) + ", " + std::to_string(s.tipe) + ", 'Q', " +
           (s.item.empty() ? "NULL" : sql_text(s.item)) + ", now() + interval '" + std::to_string(++n) + " ms');";
      // Restarts for each question, because option order matters only inside one question.
      int k = 0;
      for (const auto& key : s.keys)
        q += "INSERT INTO jawaban_soals (id, soal_id, text_jawaban, correct, label_mark, created_at) VALUES (" +
             sql_text(key.id) + ", " + sql_text(s.id) + ", 'opsi', " + (key.correct ? "true" : "false") + ", " +
             (key.label ? sql_text(*key.label) : "NULL") + ", now() + interval '" + std::to_string(++k) + " ms');";
    }
    test::run_sql(q);
    // Read back through the repository, so callers hold the bank as the application loads it,
    // including the prefixed code.
    return repo.BanksoalRepository->FindById(Context::background(), b);
  }
  domain::Peserta person(const std::string& no, const std::string& jurusanId = "") {
    domain::Peserta p;
    p.Id = util::NewUUID();
    p.NoUjian = prefix + "-" + no;
    p.Nama = "Siswa " + no;
    p.Password = "pw";
    p.Status = 1;
    p.JurusanId = jurusanId;
    p.CreatedAt = NullTime(Time{timeutil::now_us()});
    repo.PesertaRepository->Save(Context::background(), p);
    return p;
  }
  // The tail is appended directly, so callers begin it with their own separator, as in "
  // regenerasi". The alias must start with the prefix, or the destructor would not find the
  // schedule's papers and results.
  domain::Jadwal schedule(const std::string& aliasTail, const std::string& bankId) {
    auto j = jadwal(bankId);
    j.Alias = prefix + aliasTail;
    // A fixed date keeps expected output independent of the day the tests run.
    j.Tanggal = "2024-05-06";
    // jadwal() has already stored the row, so alias and date are updated there as well as in the
    // returned object.
    db.on(Context::background())
        .exec(component::Update("jadwals").set("alias", j.Alias).set("tanggal", j.Tanggal).where("id = ?", j.Id));
    return j;
  }
  // Paper rows of the participant.
  void paper(const domain::Jadwal& j, const domain::Banksoal& b, const domain::Peserta& p,
             const std::vector<Answer>& answers) {
    std::vector<domain::JawabanPeserta> rows;
    // Each row gets a time one step later than the one before, so sorting by creation time gives
    // back the listed order.
    std::int64_t t = timeutil::now_us();
    for (const auto& a : answers) {
      domain::JawabanPeserta r;
      r.Id = util::NewUUID();
      r.BanksoalId = b.Id;
      r.SoalId = a.soal;
      r.PesertaId = p.Id;
      r.JadwalId = j.Id;
      r.Jawab = NullString(a.jawab);
      // Only the text "0" counts as unanswered; an empty essay and "[]" are stored as answered.
      r.Answered = a.jawab != "0";
      r.Checked = a.checked;
      r.Iscorrect = a.correct;
      r.Point = a.point;
      r.Part = 1;
      r.CreatedAt = NullTime(Time{t++});
      rows.push_back(r);
    }
    if (!rows.empty()) repo.JawabanPesertaRepository->SaveAll(Context::background(), rows);
  }
  // Paper rows of the participant and one result row with the given scores.
  domain::HasilUjian result(const domain::Jadwal& j, const domain::Banksoal& b, const domain::Peserta& p,
                            const std::vector<Answer>& answers, double point, double max, double manual = 0) {
    paper(j, b, p, answers);
    domain::HasilUjian h;
    h.Id = util::NewUUID();
    // A fresh id with no attempt row behind it. Tests that need a real attempt go through
    // attempt() and the exam's closing instead.
    h.UjianId = util::NewUUID();
    h.BanksoalId = b.Id;
    h.PesertaId = p.Id;
    h.JadwalId = j.Id;
    h.CheckPointMax = max;
    // The point passed in is the total, and the automatic share is what remains after the manual
    // one: 80 with manual 0 stores 80 automatic.
    h.CheckPointAuto = point - manual;
    h.CheckPointManual = manual;
    h.CheckPoint = domain::HasilUjianScore(point, max);
    h.Duration = "1m5s";
    h.CreatedAt = NullTime(Time{timeutil::now_us()});
    h.UpdatedAt = h.CreatedAt;
    repo.HasilUjianRepository->Save(Context::background(), h);
    return h;
  }

  // The workbook behind a URL the service answered.
  test::xlsx::Workbook book(const std::string& url) const { return test::xlsx::inspect(file_of(url)); }
  // Swaps the public base for the storage path, so base + "excel-output/x.xlsx" becomes Path +
  // "/excel-output/x.xlsx". The check is an EXPECT because gtest's ASSERT macros cannot be used in
  // a function that returns a value.
  std::string file_of(const std::string& url) const {
    const std::string base = cfg.Server.ServerAssetURL + "/wormhole/";
    EXPECT_EQ(url.rfind(base, 0), 0u) << url;
    return cfg.Storage.Path + "/" + url.substr(base.size());
  }

  // Gives a new 60-second limit on each call, so a slow step does not use up the time of the next
  // one.
  static Context ctx() { return Context::background().with_timeout(std::chrono::seconds(60)); }

  std::shared_ptr<domain::HasilUjianService> service;
  std::shared_ptr<domain::LedgerPesertaService> ledger;
};

// The small schedule of the workbook tests.
struct SmallSchedule {
  domain::Banksoal a, b;
  domain::Jadwal j;
  domain::Peserta p1, p2, p3, p4;
  std::string ipa, ips;
  // Set by member initializers, so the ids exist before the constructor body builds the banks and
  // papers.
  std::string qa1 = util::NewUUID(), qa2 = util::NewUUID(), qa3 = util::NewUUID(), qa4 = util::NewUUID(),
              qa5 = util::NewUUID(), qb1 = util::NewUUID(), qb2 = util::NewUUID();
  std::string i1, i2;  // competence items of bank B (index 2 and 1)
  // Names read as bank, question and option: "a3D" is option D of the third question of bank A.
  std::map<std::string, std::string> key;  // name -> key row id

  explicit SmallSchedule(ResultsWorld& w) {
    // A name used below has to be in this list: operator[] on a missing one would quietly add an
    // empty id.
    for (const char* k : {"a1A", "a1B", "a3A", "a3B", "a3C", "a3D", "a4A", "a4B", "a5x", "a5y", "a5z", "b1A", "b1B",
                          "b2A", "b2B"})
      key[k] = util::NewUUID();
    a = w.bank("A", {{qa1, 1, {{key["a1A"], "A", true}, {key["a1B"], "B", false}}},
                     {qa2, 2, {}},
                     {qa3, 4, {{key["a3A"], "A", true}, {key["a3B"], "B", false}, {key["a3C"], "C", false},
                               {key["a3D"], "D", true}}},
                     {qa4, 15, {{key["a4A"], "A", false}, {key["a4B"], "B", true}}},
                     {qa5, 5, {{key["a5x"], std::nullopt, true}, {key["a5y"], std::nullopt, true},
                               {key["a5z"], std::nullopt, true}}}});
    const std::string c = w.competence();
    // Created first but with index 2, so creation order and index order differ. The items are
    // worth 2 x 2 + 1 x 3 = 7, the maximum given to p4 below.
    i1 = w.item(c, "K2", "Aljabar", 2, 2, 2);
    i2 = w.item(c, "K1", "Geometri", 1, 1, 3);
    b = w.bank("B", {{qb1, 1, {{key["b1A"], "A", true}, {key["b1B"], "B", false}}, i1},
                     {qb2, 1, {{key["b2A"], "A", true}, {key["b2B"], "B", false}}, i2}},
               c);
    // The alias holds a non-ASCII letter in UTF-8 and an ampersand, which XML inside a workbook
    // has to escape.
    j = w.schedule(" Ujian \xC3\x81khir & Tes", a.Id);
    ipa = w.jurusan("IPA");
    ips = w.jurusan("IPS");
    p3 = w.person("3", ipa);  // created first: the rows are still ordered by exam number
    p1 = w.person("1", ipa);
    p2 = w.person("2", ipa);
    p4 = w.person("4", ips);
    // The 80 of 100 is given, not summed from the paper, whose points add up to 4. The third
    // answer lists D before A, the reverse of the option order.
    w.result(j, a, p1,
             {{qa1, key["a1A"], 1, true},
              {qa2, "jawaban esai", 0, false, false},
              {qa3, "[\"" + key["a3D"] + "\",\"" + key["a3A"] + "\"]", 2, true},
              {qa4, key["a4B"], 1, true},
              {qa5, "[]", 0, false}},
             80, 100);
    // Covers the weak cases: "0" is unanswered, the empty essay is not, and one right plus one
    // wrong option earns 0.5.
    w.result(j, a, p2,
             {{qa1, "0", 0, false},
              {qa2, "", 0, false, false},
              {qa3, "[\"" + key["a3B"] + "\",\"" + key["a3D"] + "\"]", 0.5, false},
              {qa4, key["a4A"], 0, false},
              {qa5, "[]", 0, false}},
             20, 100);
    // qa4 was not drawn for p3.
    w.result(j, a, p3, {{qa1, key["a1B"], 0, false}, {qa2, "", 0, false, false}, {qa3, "[]", 0, false},
                        {qa5, "[]", 0, false}},
             0, 100);
    // Uses bank B on a schedule created with bank A, so one schedule holds results of two banks.
    // It is saved last, which puts p4 first on a newest-first page.
    w.result(j, b, p4, {{qb1, key["b1A"], 2, true}, {qb2, key["b2B"], 0, false}}, 2, 7, 0);
  }
};

}  // namespace cbt::resultstest
