/*
 * Builds exam data for tests that run against the real database and removes it afterwards. The
 * constructor wires the services and picks a unique prefix; bank codes, schedule aliases and
 * participant numbers start with it, and the destructor finds the rows to delete through it. A
 * test goes from bank() to jadwal(), which needs the bank's id, then to peserta() and to
 * attempt(), which joins the last two. The context from as() then lets it call the services as
 * that participant.
 */
#pragma once
// The exam sheet over its real services and repositories on the test database: banks, questions,
// schedules and started attempts are written directly; participants act through a context that
// carries them as the participant guard would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/wired_fixture.hpp"
#include "domain/jadwal.hpp"
#include "domain/peserta.hpp"
#include "domain/siswa_ujian.hpp"
#include "helper/evaluate_helper.hpp"
#include "helper/storage_helper.hpp"
#include "repository/banksoal_repository.hpp"
#include "repository/competence_repository.hpp"
#include "repository/group_repository.hpp"
#include "repository/hasil_ujian_repository.hpp"
#include "repository/jadwal_repository.hpp"
#include "repository/jawaban_peserta_repository.hpp"
#include "repository/jawaban_soal_repository.hpp"
#include "repository/peserta_repository.hpp"
#include "repository/siswa_ujian_repository.hpp"
#include "repository/soal_repository.hpp"
#include "service/hasil_ujian_peserta_service.hpp"
#include "service/jawaban_peserta_service.hpp"
#include "service/siswa_ujian_service.hpp"
#include "support/server_process.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace cbt::sheettest {

using authtest::sql_text;
// Microseconds in one second, the unit of the clock values used here.
constexpr std::int64_t kUs = 1'000'000;

// The ids are inserted as given, so a test must choose ones that no other row uses, for example
// with a random tag in front.
struct Question {
  std::string id;
  int tipe;
  // answer-key rows: id, text, correct
  std::vector<std::tuple<std::string, std::string, bool>> keys;
};

class SheetWorld : public wiredtest::WiredWorld {
 public:
  // The second pool value is twice the first, so a test that sets a size scales both together.
  explicit SheetWorld(std::int64_t poolSize = 8) {
    std::filesystem::create_directories(cfg.Storage.Path + "/student-answers");
    wire({poolSize, poolSize * 2});
    sheet = svc.JawabanPesertaService;
    results = svc.HasilUjianPesertaService;
    attempts = svc.SiswaUjianService;
    prefix = dbtest::uniq("S");
  }
  // Rows are removed from the dependent tables first. The bank ids come from a subquery on
  // banksoals, so the banks must outlive every delete that looks them up; questions go after their
  // keys for the same reason.
  ~SheetWorld() {
    const std::string like = sql_text(prefix + "%");
    const std::string banks = "(SELECT id FROM banksoals WHERE kode_banksoal LIKE " + like + ")";
    for (const std::string& q :
         {"DELETE FROM hasil_ujians WHERE banksoal_id IN " + banks, "DELETE FROM jawaban_pesertas WHERE banksoal_id IN " + banks,
          "DELETE FROM siswa_ujians WHERE banksoal_id IN " + banks,
          "DELETE FROM jawaban_soals WHERE soal_id IN (SELECT id FROM soals WHERE banksoal_id IN " + banks + ")",
          "DELETE FROM soals WHERE banksoal_id IN " + banks, "DELETE FROM banksoals WHERE kode_banksoal LIKE " + like,
          "DELETE FROM jadwals WHERE alias LIKE " + like, "DELETE FROM pesertas WHERE no_ujian LIKE " + like})
      test::try_sql(q + ";");
  }

  // A percentage bank whose weights total 100, with the given quota for every type.
  std::string bank(const std::string& persen, std::int64_t quota, const std::vector<Question>& qs) {
    const std::string b = util::NewUUID();
    std::string sql = "INSERT INTO banksoals (id, kode_banksoal, persen, created_at";
    // Adds the columns code01_max to code16_max, with a zero before one-digit numbers. The loop
    // for the values must cover the same range, or the column and value counts differ.
    for (int t = 1; t <= 16; ++t) sql += ", code" + std::string(t < 10 ? "0" : "") + std::to_string(t) + "_max";
    sql += ") VALUES (" + sql_text(b) + ", " + sql_text(prefix + "-" + util::NewUUID().substr(0, 6)) + ", " +
           sql_text(persen) + ", now()";
    for (int t = 1; t <= 16; ++t) sql += ", " + std::to_string(quota);
    sql += ");";
    // Each question is dated one millisecond after the one before, so created_at keeps the order
    // of the list even when now() gives the same time for several inserts.
    int n = 0;
    for (const auto& q : qs) {
      sql += "INSERT INTO soals (id, banksoal_id, tipe_soal, pertanyaan, created_at) VALUES (" + sql_text(q.id) + ", " +
             sql_text(b) + ", " + std::to_string(q.tipe) + ", 'Q', now() + interval '" + std::to_string(++n) +
             " ms');";
      // Starts again for each question, since only the order of keys within one question matters.
      int k = 0;
      for (const auto& [id, text, correct] : q.keys)
        sql += "INSERT INTO jawaban_soals (id, soal_id, text_jawaban, correct, label_mark, created_at) VALUES (" +
               sql_text(id) + ", " + sql_text(q.id) + ", " + sql_text(text) + ", " + (correct ? "true" : "false") +
               ", '', now() + interval '" + std::to_string(++k) + " ms');";
    }
    test::run_sql(sql);
    return b;
  }

  domain::Jadwal jadwal(const std::string& bank, std::int64_t lama = 3600, bool viewResult = false) {
    domain::Jadwal j;
    j.Id = util::NewUUID();
    j.Alias = prefix + "-" + j.Id.substr(0, 6);
    // The column holds a JSON list of bank ids even for a single bank; attempt() parses it and
    // takes the first.
    j.BanksoalId = json::to_json(std::vector<std::string>{bank});
    const std::int64_t now = timeutil::now_us();
    j.Tanggal = timeutil::local_date(now);
    // Starting at midnight of the current local date means the schedule has already begun when the
    // test runs.
    j.Mulai = "00:00";
    j.Lama = lama;
    j.StatusUjian = domain::kJadwalActive;
    j.Sesi = 1;
    // Both shuffles are off, so questions and options keep a predictable order, and no exam token
    // is asked for.
    j.Setting = R"({"acak_opsi":false,"acak_soal":false,"token":false,"allow_void":true})";
    j.MulaiSesi = "null";
    j.Participant = domain::kParticipantGroups;
    j.ViewResult = viewResult;
    j.CreatedBy = "admin-1";
    j.CreatedAt = NullTime(Time{now});
    repo.JadwalRepository->Save(Context::background(), j);
    return j;
  }

  // Without a token the participant has no session and can act only through as(). A test that goes
  // over HTTP passes the hash of its bearer token here and sends the plain one.
  domain::Peserta peserta(const std::string& token = "") {
    domain::Peserta p;
    p.Id = util::NewUUID();
    p.NoUjian = prefix + "-" + p.Id.substr(0, 8);
    p.Nama = "Siswa " + p.Id.substr(0, 4);
    p.Password = "pw";
    p.Status = domain::kPesertaActive;
    p.Sesi = 1;
    p.CreatedAt = NullTime(Time{timeutil::now_us()});
    repo.PesertaRepository->Save(Context::background(), p);
    // A new row holds no session: the token is written as a login would leave it.
    if (!token.empty()) {
      // Set on the returned object too, so that it agrees with the row updated next.
      p.ApiToken = NullString(token);
      test::run_sql("UPDATE pesertas SET api_token = '" + token + "' WHERE id = '" + p.Id + "'");
    }
    return p;
  }

  // A started attempt created now, whose working time began `startedAgoUs` ago.
  domain::SiswaUjian attempt(const domain::Peserta& p, const domain::Jadwal& j, std::int64_t startedAgoUs = 60 * kUs) {
    domain::SiswaUjian su;
    su.Id = util::NewUUID();
    su.PesertaId = p.Id;
    su.JadwalId = j.Id;
    su.BanksoalId = json::parse(j.BanksoalId)->as_array()[0].as_string().c_str();
    const std::int64_t now = timeutil::now_us();
    // Only the working time is moved back; by default it began one minute ago.
    su.MulaiUjian = NullString(timeutil::local_datetime(now - startedAgoUs));
    su.MulaiUjianShadow = su.MulaiUjian;
    // The remaining time starts at the full length, whatever startedAgoUs says.
    su.SisaWaktu = j.Lama;
    su.StatusUjian = domain::kUjianStarted;
    su.LastPart = 1;
    su.CreatedAt = NullTime(Time{now});
    su.UpdatedAt = NullTime(Time{now});
    repo.SiswaUjianRepository->Save(Context::background(), su);
    return su;
  }

  // Only the participant's Id is filled in, and the context expires after 30 seconds, so a test
  // should make a new one for later calls.
  static Context as(const domain::Peserta& p) {
    Context ctx = Context::background().with_timeout(std::chrono::seconds(30));
    dto::PesertaData d;
    d.Id = p.Id;
    ctx.set_value(dto::kPesertaKey, d);
    return ctx;
  }

  // Returns the query's output as text, so callers compare strings even for numbers.
  std::string one(const std::string& sql) { return test::run_sql(sql); }

  std::shared_ptr<domain::JawabanPesertaService> sheet;
  std::shared_ptr<domain::HasilUjianPesertaService> results;
  std::shared_ptr<domain::SiswaUjianService> attempts;
  // Must stay unchanged after construction, because the destructor matches rows by it.
  std::string prefix;
};

// Weights 50 for single choice and 50 for short answers; other types weigh nothing.
inline const std::string kPersen = R"({"pilihan_ganda":50,"isian_singkat":50})";

}  // namespace cbt::sheettest
