#pragma once
// An in-process server with the sign-in, item-analysis and bank-statistics routes over the real
// wiring, the real guards, the test database and a storage folder of its own, plus writers of the
// rows the statistics read (banks, questions and options, schedules, attempts, papers, results),
// straight into their tables. Everything made through it is removed at the end.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/route_fixture.hpp"
#include "domain/banksoal_summary.hpp"
#include "domain/jawaban_peserta.hpp"
#include "domain/siswa_ujian.hpp"
#include "domain/soal_summary.hpp"
#include "domain/user.hpp"
#include "util/crypto.hpp"
#include "util/time.hpp"

namespace cbt::stattest {

using namespace routetest::names;

// One paper row as a test writes it.
struct Answer {
  std::string soal, peserta;
  std::string jawab;  // "" writes NULL
  bool answered = true;
  bool correct = false;
  double point = 0;
  std::string jadwal = "j";
};

class StatsServer : public routetest::RouteServer {
 public:
  StatsServer() {
    wire();
    start([&](http::Router& r) {
      api::NewBanksoalSummary(r, svc, guards.AuthenticateUser, guards.AuthorizationCheck);
      api::NewSoalSummary(r, svc, guards.AuthenticateUser);
    });
  }

  ~StatsServer() {
    server.stop();
    const std::string banks = sql_text_array(banks_);
    for (const char* t : {"soal_summaries", "banksoal_summaries", "jawaban_pesertas", "hasil_ujians", "siswa_ujians"})
      quiet(std::string("DELETE FROM ") + t + " WHERE banksoal_id = ANY(" + banks + ")");
    quiet("DELETE FROM jawaban_soals WHERE soal_id IN (SELECT id FROM soals WHERE banksoal_id = ANY(" + banks + "))");
    quiet("DELETE FROM soals WHERE banksoal_id = ANY(" + banks + ")");
    quiet("DELETE FROM banksoals WHERE id = ANY(" + banks + ")");
    quiet("DELETE FROM matpels WHERE id = ANY(" + sql_text_array(matpels_) + ")");
    quiet("DELETE FROM jadwals WHERE id = ANY(" + sql_text_array(jadwals_) + ")");
  }

  // A signed-in administrator whose role holds `codes`.
  Admin admin(const std::vector<std::string>& codes) {
    const std::string r = role(codes);
    return sign_in_admin(r, "Admin " + r, "stats");
  }

  std::string matpel(const std::string& nama) {
    const std::string id = util::NewUUID();
    sql("INSERT INTO matpels (id, kode_mapel, nama, created_at) VALUES (" + sql_text(id) + ", 'MP', " + sql_text(nama) +
        ", now())");
    matpels_.push_back(id);
    return id;
  }
  // A bank; sequenceType 1 orders its questions by their sequence numbers.
  std::string bank(const std::string& code = "", const std::string& matpelId = "", std::int64_t sequenceType = 0) {
    const std::string id = util::NewUUID();
    sql("INSERT INTO banksoals (id, kode_banksoal, matpel_id, sequence_type, created_at) VALUES (" + sql_text(id) +
        ", " + sql_text(code.empty() ? dbtest::uniq("BANK") : code) + ", " +
        (matpelId.empty() ? "NULL" : sql_text(matpelId)) + ", " + std::to_string(sequenceType) +
        ", clock_timestamp())");
    banks_.push_back(id);
    return id;
  }
  // An id that the cleanup treats as a bank (statistics of an id naming no bank).
  std::string bank_id_only() {
    banks_.push_back(util::NewUUID());
    return banks_.back();
  }
  std::string soal(const std::string& bankId, int tipe, int sequence = 0) {
    const std::string id = util::NewUUID();
    sql("INSERT INTO soals (id, banksoal_id, tipe_soal, pertanyaan, sequence, created_at) VALUES (" + sql_text(id) +
        ", " + sql_text(bankId) + ", " + std::to_string(tipe) + ", '<p>soal</p>', " + std::to_string(sequence) +
        ", clock_timestamp())");
    return id;
  }
  // An option of a question with the given id; options are created in call order.
  void option(const std::string& soalId, const std::string& id, bool correct) {
    sql("INSERT INTO jawaban_soals (id, soal_id, text_jawaban, correct, label_mark, created_at) VALUES (" +
        sql_text(id) + ", " + sql_text(soalId) + ", 'opsi', " + (correct ? "true" : "false") + ", '', clock_timestamp())");
  }
  std::string jadwal(std::int64_t lama) {
    const std::string id = util::NewUUID();
    sql("INSERT INTO jadwals (id, alias, banksoal_id, tanggal, mulai, lama, status_ujian, sesi, setting, created_by, "
        "created_at) VALUES (" + sql_text(id) + ", 'Jadwal', '[]', '2026-01-01', '07:30', " + std::to_string(lama) +
        ", 0, 1, '{}', '', now())");
    jadwals_.push_back(id);
    return id;
  }
  void attempt(const std::string& bankId, const std::string& jadwalId, std::int64_t status, std::int64_t sisa) {
    sql("INSERT INTO siswa_ujians (id, peserta_id, jadwal_id, banksoal_id, sisa_waktu, status_ujian, created_at) VALUES (" +
        sql_text(util::NewUUID()) + ", " + sql_text(util::NewUUID()) + ", " + sql_text(jadwalId) + ", " +
        sql_text(bankId) + ", " + std::to_string(sisa) + ", " + std::to_string(status) + ", now())");
  }
  void result(const std::string& bankId, const std::string& pesertaId, double checkPoint, double max = 0,
              double autoPoint = 0, double manual = 0) {
    db.on(Context::background())
        .exec(component::Insert("hasil_ujians")
                  .columns({"id", "ujian_id", "banksoal_id", "peserta_id", "jadwal_id", "check_point",
                            "check_point_max", "check_point_auto", "check_point_manual", "created_at"})
                  .values(util::NewUUID(), util::NewUUID(), bankId, pesertaId, std::string("j"), checkPoint, max,
                          autoPoint, manual, Time{timeutil::now_us()}));
  }
  void answers(const std::string& bankId, const std::vector<Answer>& list) {
    std::vector<domain::JawabanPeserta> rows;
    for (const auto& a : list) {
      domain::JawabanPeserta r;
      r.Id = util::NewUUID();
      r.BanksoalId = bankId;
      r.SoalId = a.soal;
      r.PesertaId = a.peserta;
      r.JadwalId = a.jadwal;
      if (!a.jawab.empty()) r.Jawab = NullString(a.jawab);
      r.Answered = a.answered;
      r.Iscorrect = a.correct;
      r.Point = a.point;
      r.CreatedAt = NullTime(Time{timeutil::now_us()});
      rows.push_back(std::move(r));
    }
    db.on(Context::background()).insert_records("jawaban_pesertas", rows);
  }

 private:
  std::vector<std::string> banks_, matpels_, jadwals_;
};

}  // namespace cbt::stattest
