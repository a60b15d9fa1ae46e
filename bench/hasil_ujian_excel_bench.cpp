// The results and ledger workbooks of one large schedule, on the test database:
// BENCH_PARTICIPANTS (default 10,000) participants x 40 questions (400,000 paper rows), one bank
// with a competence of four items. For each results layout ("1", "2", "3"):
//   - the whole route GET /api/v1/hasil-ujians/excel (gathering, writing, saving; its deadline is
//     60 s) and the peak resident memory while it ran;
//   - the workbook writer alone on the gathered lists, beside a bare libxlsxwriter program writing
//     the same cells with the same formats in the same run (target: writer <= 2 x bare).
// Then both ledger layouts of the same participants through GET /api/v1/ledger-pesertas/excel.
//
//   eval "$(scripts/lib/pg.sh start-test)"
//   ninja -C build-rel hasil_ujian_excel_bench && build-rel/hasil_ujian_excel_bench
//
// The rows it makes are removed at the end; the workbooks go to a temporary folder.
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>

#include <pqxx/pqxx>

#include "api/registrars.hpp"
#include "bench_db.hpp"
#include "collection/hasil_ujian_excel.hpp"
#include "container/wiring.hpp"
#include "domain/banksoal.hpp"
#include "domain/competence.hpp"
#include "domain/hasil_ujian.hpp"
#include "domain/jadwal.hpp"
#include "domain/jawaban_peserta.hpp"
#include "domain/peserta.hpp"
#include "domain/soal_repository.hpp"
#include "http/server.hpp"
#include "http_conn.hpp"
#include "repository/cache_repository.hpp"
#include "repository/db_repository.hpp"
#include "util/crypto.hpp"
#include "util/time.hpp"
#include "util/xlsx/xlsx.hpp"

namespace {

using namespace cbt;
using Clock = std::chrono::steady_clock;
using bench::env;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Peak resident memory since the last reset, in MiB (VmHWM; writing 5 to clear_refs resets it).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
// The line reads like "VmHWM:  204800 kB". The label is six characters long; strtod skips the
// blanks after it and stops at the unit, and dividing by 1024 turns 204800 into 200 MiB. Returns 0
// if the line is not found.
double peak_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

// Only wraps the text in quotes, so it must contain none. The ids passed here are made from the
// pid prefix and fixed suffixes.
std::string q(const std::string& s) { return "'" + s + "'"; }

// The same cells and formats as the layouts write, straight into libxlsxwriter: the fixed
// columns, the question (or item) heads and one row per result.
void bare(const collection::hasil_ujian::ExcelInput& in, int layout, const std::string& path) {
  // The workbook owns every format and worksheet made from it; workbook_close at the end writes
  // the file and frees them all, so none of these pointers may be used after that.
  lxw_workbook* wb = workbook_new(path.c_str());
  // An empty fill leaves only the thin black border, and rotation 0 leaves the text level.
  auto fmt = [&](std::optional<std::uint32_t> fill, int rotation) {
    lxw_format* f = workbook_add_format(wb);
    format_set_border(f, LXW_BORDER_THIN);
    format_set_border_color(f, 0x000000);
    if (fill) {
      format_set_pattern(f, LXW_PATTERN_SOLID);
      format_set_bg_color(f, *fill);
    }
    if (rotation) format_set_rotation(f, static_cast<int16_t>(rotation));
    return f;
  };
  // Five formats are made once and shared by all cells, so the cost per cell is the write and not
  // the making of a format.
  lxw_format *head = fmt(0xFFFDD0, 0), *plain = fmt(std::nullopt, 0), *rot = fmt(0xFFFDD0, 90),
             *green = fmt(0xC7FFCC, 0), *pink = fmt(0xFFC7DE, 0);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Hasil 1");
  std::unordered_map<std::string, const domain::Peserta*> people;
  // The maps hold pointers into the lists of in, which must stay unchanged until the function
  // returns. If an id occurs twice, people and keys keep the first entry, while answers keeps the
  // last.
  for (const auto& p : in.Pesertas) people.emplace(p.Id, &p);
  std::unordered_map<std::string, const domain::JawabanPeserta*> answers;
  // The key is the participant id followed directly by the question id, and the lookup further
  // down must join them in the same order.
  for (const auto& a : in.Answers) answers.insert_or_assign(a.PesertaId + a.SoalId, &a);
  std::unordered_map<std::string, const domain::JawabanSoal*> keys;
  for (const auto& k : in.Keys) keys.emplace(k.Id, &k);
  std::unordered_map<std::string, double> sums;
  std::unordered_map<std::string, std::string> itemOf;
  for (const auto& s : in.Soals) itemOf[s.Id] = s.CompetenceItemId.value;
  // Only layout 3 shows points per competence item. Each answer's point is added under participant
  // id plus the item of its question; with 40 questions over four items, each sum gathers ten
  // answers.
  if (layout == 3)
    for (const auto& a : in.Answers) sums[a.PesertaId + itemOf[a.SoalId]] += a.Point;

  const char* fixed[] = {"No", "No Ujian", "Nama", "Hasil Akhir", "Max Point", "Point Akhir", "Durasi"};
  // Layout 3 has the extra column "Point Akhir". The others have six, so column 5 takes the name
  // "Durasi" instead, and the duration is always written to column nfixed - 1.
  const int nfixed = layout == 3 ? 7 : 6;
  for (int c = 0; c < nfixed; ++c) {
    const char* name = layout != 3 && c == 5 ? "Durasi" : fixed[c];
    worksheet_write_string(ws, 8, static_cast<lxw_col_t>(c), name, head);
  }
  // With the seeded bank this is 4 item columns for layout 3 and 40 question columns for the
  // others, so a result row has 7 + 4 = 11 or 6 + 40 = 46 cells.
  const std::size_t cols = layout == 3 ? in.Items.size() : in.Soals.size();
  for (std::size_t i = 0; i < cols; ++i) {
    const auto col = static_cast<lxw_col_t>(nfixed + static_cast<int>(i));
    // libxlsxwriter counts rows from 0, so index 7 is row 8 in the sheet: the rotated title, with
    // the running number below it.
    worksheet_write_string(ws, 7, col, layout == 3 ? in.Items[i].Name.c_str() : "Pilihan ganda", rot);
    worksheet_write_number(ws, 8, col, static_cast<double>(i + 1), head);
    // The seed makes option A the correct one of every question, so the row of correct answers can
    // be a constant.
    if (layout == 2) worksheet_write_string(ws, 9, col, "A", head);
  }
  // Layout 2 has that additional head row at index 9, so its results start one row lower.
  lxw_row_t row = layout == 2 ? 10 : 9;
  for (const auto& h : in.Results) {
    // Needs the participant of every result in in.Pesertas. main asks for them by the ids of these
    // same results.
    const domain::Peserta* p = people[h.PesertaId];
    worksheet_write_number(ws, row, 0, row - 8, plain);
    worksheet_write_string(ws, row, 1, p->NoUjian.c_str(), plain);
    worksheet_write_string(ws, row, 2, p->Nama.c_str(), plain);
    worksheet_write_number(ws, row, 3, h.CheckPoint, plain);
    worksheet_write_number(ws, row, 4, h.CheckPointMax, plain);
    if (layout == 3) worksheet_write_number(ws, row, 5, h.CheckPointAuto + h.CheckPointManual, plain);
    worksheet_write_string(ws, row, static_cast<lxw_col_t>(nfixed - 1), h.Duration.c_str(), plain);
    for (std::size_t i = 0; i < cols; ++i) {
      const auto col = static_cast<lxw_col_t>(nfixed + static_cast<int>(i));
      if (layout == 3) {
        // A participant with no answers for an item has no entry yet; operator[] then creates one
        // with 0, and 0 is written.
        worksheet_write_number(ws, row, col, sums[h.PesertaId + in.Items[i].Id], plain);
        continue;
      }
      auto a = answers.find(h.PesertaId + in.Soals[i].Id);
      // A question without an answer row still gets a bordered "-", so the table has no gaps.
      if (a == answers.end()) {
        worksheet_write_string(ws, row, col, "-", plain);
        continue;
      }
      lxw_format* f = a->second->Iscorrect ? green : pink;
      if (layout == 1) {
        worksheet_write_number(ws, row, col, a->second->Point, f);
      } else {
        // The answer holds the id of the chosen option, not its letter, so the label comes from
        // the option list. An id ending in -q3B gives "B"; an unknown id gives "-".
        auto k = keys.find(a->second->Jawab.value);
        worksheet_write_string(ws, row, col, k == keys.end() ? "-" : k->second->LabelMark.value.c_str(), f);
      }
    }
    ++row;
  }
  workbook_close(wb);
}

}  // namespace

int main() {
  auto opened = bench::open_test_db(8, 16);
  // Without a test database the program ends with 2 before it has created any rows or folders.
  if (!opened) return 2;
  component::Db db = *opened;
  // Text that is not a number, 0 or a negative value becomes 1, so there is always a participant
  // to write.
  const int participants = std::max(1, std::atoi(env("BENCH_PARTICIPANTS", "10000").c_str()));
  constexpr int kQuestions = 40;
  // The process id begins every seeded id, which keeps runs going on at the same time on one
  // machine apart and lets the clean-up find its own rows.
  const std::string pre = "bx" + std::to_string(::getpid());

  std::string tmpl = (std::filesystem::temp_directory_path() / "excel-bench-XXXXXX").string();
  config::Config cfg;
  // mkdtemp replaces the X characters inside tmpl itself and returns that buffer, which is why
  // tmpl is not const. The route and the direct writer both use this folder.
  cfg.Storage.Path = ::mkdtemp(tmpl.data());
  cfg.Server.ServerAssetURL = "http://bench";
  cfg.Security.DbTextKey = "0123456789abcdef0123456789ABCDEF";
  container::Repository repo;
  container::Helper helper;
  container::Service svc;
  repository::BigCacheOptions co;
  co.sweeper = false;
  repo.CacheGeneralRepository = repository::NewBigCache(std::chrono::seconds(600), co);
  container::BuildRepositories(repo, db, cfg);
  // Set before the helpers and services are built, because both are given repo. The services also
  // take the helpers, so they come last.
  repo.DbRepository = repository::NewDbRepository(db);
  container::BuildHelpers(helper, repo, cfg);
  container::BuildServices(svc, repo, helper, cfg, nullptr);

  // ---- the schedule, written by the database itself
  const std::string bank = pre + "-bank", comp = pre + "-comp", jadwal = pre + "-jadwal", group = pre + "-group";
  auto t0 = Clock::now();
  // generate_series makes the rows inside the server, so 10,000 x 40 = 400,000 answers cost no
  // round trips. Answer (p, g) is right when (p + g) % 3 is 0: participant 1 has questions 2, 5,
  // ... 38 right, 13 in all, with one point each. Questions go to items by (g - 1) / 10 + 1 in
  // whole numbers, so 10 belongs to item 1 and 11 to item 2. Result points come from p alone (150
  // gives 50) and do not match the answers. ANALYZE gives the planner statistics for the two
  // tables just filled.
  std::string sql =
      "BEGIN;"
      "INSERT INTO competences (id, code, name, total_part, created_by, created_at) VALUES (" + q(comp) + ", " +
      q(pre) + ", 'K', 1, '', now());"
      "INSERT INTO competence_items (id, competence_id, tipe_soal, total_soal, code, point, wrong_point, name, part, "
      "\"index\", created_at) SELECT " + q(pre) + " || '-i' || g, " + q(comp) + ", 1, 10, 'K' || g, 1, 0, 'Butir ' || g, 1, g, now() "
      "FROM generate_series(1, 4) g;"
      "INSERT INTO banksoals (id, kode_banksoal, persen, competence_id, created_at) VALUES (" + q(bank) + ", " + q(pre) +
      ", '{}', " + q(comp) + ", now());"
      "INSERT INTO soals (id, banksoal_id, tipe_soal, pertanyaan, competence_item_id, created_at) SELECT " + q(pre) +
      " || '-q' || g, " + q(bank) + ", 1, 'Q', " + q(pre) + " || '-i' || ((g - 1) / 10 + 1), now() + g * interval '1 ms' "
      "FROM generate_series(1, " + std::to_string(kQuestions) + ") g;"
      "INSERT INTO jawaban_soals (id, soal_id, text_jawaban, correct, label_mark, created_at) SELECT " + q(pre) +
      " || '-q' || g || l, " + q(pre) + " || '-q' || g, 'opsi', l = 'A', l, now() FROM generate_series(1, " +
      std::to_string(kQuestions) + ") g, unnest(ARRAY['A','B','C','D']) l;"
      "INSERT INTO jadwals (id, banksoal_id, alias, tanggal, mulai, lama, setting, mulai_sesi, participant, created_by, "
      "created_at) VALUES (" + q(jadwal) + ", '[\"" + bank + "\"]', 'Ujian Akhir " + pre + "', '2024-05-06', '07:30', "
      "5400, '{}', 'null', 'CP', '', now());"
      "INSERT INTO groups (id, name, created_at) VALUES (" + q(group) + ", " + q(pre) + ", now());"
      "INSERT INTO pesertas (id, no_ujian, nama, created_at) SELECT " + q(pre) + " || '-p' || p, " + q(pre) +
      " || '-' || lpad(p::text, 6, '0'), 'Siswa ' || p, now() FROM generate_series(1, " + std::to_string(participants) +
      ") p;"
      "INSERT INTO group_members (id, group_id, student_id, created_at) SELECT " + q(pre) + " || '-m' || p, " + q(group) +
      ", " + q(pre) + " || '-p' || p, now() FROM generate_series(1, " + std::to_string(participants) + ") p;"
      "INSERT INTO jawaban_pesertas (id, banksoal_id, soal_id, peserta_id, jadwal_id, jawab, iscorrect, answered, "
      "checked, point, part, created_at) SELECT " + q(pre) + " || '-a' || p || '-' || g, " + q(bank) + ", " + q(pre) +
      " || '-q' || g, " + q(pre) + " || '-p' || p, " + q(jadwal) + ", " + q(pre) + " || '-q' || g || CASE WHEN (p + g) % 3 = 0 "
      "THEN 'A' ELSE 'B' END, (p + g) % 3 = 0, true, true, CASE WHEN (p + g) % 3 = 0 THEN 1 ELSE 0 END, 1, now() "
      "FROM generate_series(1, " + std::to_string(participants) + ") p, generate_series(1, " +
      std::to_string(kQuestions) + ") g;"
      "INSERT INTO hasil_ujians (id, ujian_id, banksoal_id, peserta_id, jadwal_id, check_point_max, check_point, "
      "check_point_auto, check_point_manual, duration, created_at) SELECT " + q(pre) + " || '-h' || p, " + q(pre) +
      " || '-u' || p, " + q(bank) + ", " + q(pre) + " || '-p' || p, " + q(jadwal) + ", 40, p % 100, p % 40, 0, '45m0s', "
      "now() FROM generate_series(1, " + std::to_string(participants) + ") p;"
      "COMMIT; ANALYZE jawaban_pesertas; ANALYZE hasil_ujians;";
  {
    pqxx::connection c(db.pool()->options().conninfo);
    // The string brings its own BEGIN and COMMIT, so pqxx must not open a transaction around it.
    // The many statements can go in one exec because it has no parameters.
    pqxx::nontransaction w(c);
    w.exec(sql);
  }
  std::printf("seeded %d participants x %d questions in %.0f ms\n", participants, kQuestions, ms_since(t0));

  // ---- the routes on a loopback server (guards pass everything: the route's own work is measured)
  http::Server server{http::ServerOptions{}};
  const http::Middleware pass = [](http::Request&, http::Response&, const http::Next& next) { next(); };
  // Whatever permission name a route asks for, it gets the same middleware, which goes straight to
  // the next handler.
  const api::Authz authz = [pass](const std::string&) { return pass; };
  api::NewHasilUjian(server.router(), svc, pass, authz);
  api::NewLedgerPeserta(server.router(), svc, pass, authz);
  // Port "0" lets the system choose a free one, and start returns the number chosen. The routes
  // are registered before this.
  const unsigned short port = server.start("127.0.0.1", "0");
  bench::Conn conn(port);
  // Server and client share this process, so its resident memory includes the handler's work.
  // Right after the reset the peak equals the present use, which makes base the starting point:
  // 300 MiB before and 900 at the peak prints +600. The time is taken before /proc is read again.
  // The status is printed, not checked, so look at it before trusting the other figures.
  auto route = [&](const std::string& target, const char* label) {
    reset_peak();
    const double base = peak_mib();
    auto t = Clock::now();
    const int status = conn.round_trip("GET " + target + " HTTP/1.1\r\nHost: bench\r\n\r\n");
    const double took = ms_since(t);
    std::printf("%-34s status %d  %8.0f ms  peak RSS %6.0f MiB (+%.0f)\n", label, status, took, peak_mib(),
                peak_mib() - base);
  };

  // ---- the gathered lists once, for the writer beside the bare program
  collection::hasil_ujian::ExcelInput in;
  in.StoragePath = cfg.Storage.Path;
  const Context ctx = Context::background();
  repo.JadwalRepository->FindById(ctx, jadwal, in.Jadwal);
  dto::QueryHasilUjian hq;
  hq.JadwalId = jadwal;
  // The results come first because their participant ids select the people and the answers below.
  // Only the schedule is set in the query; the other filters keep their defaults.
  in.Results = repo.HasilUjianRepository->Find(ctx, hq);
  std::vector<std::string> pids;
  for (const auto& h : in.Results) pids.push_back(h.PesertaId);
  in.Pesertas = repo.PesertaRepository->FindByIds(ctx, pids);
  in.Answers = repo.JawabanPesertaRepository->FindByJadwalIdAndPesertaIds(ctx, jadwal, pids);
  in.Banks = repo.BanksoalRepository->FindByIds(ctx, {bank});
  in.Soals = repo.SoalRepository->FindByBanksoalIds(ctx, {bank});
  std::vector<std::string> sids;
  for (const auto& s : in.Soals) sids.push_back(s.Id);
  // Options are looked up by question, so this must follow the loading of in.Soals.
  in.Keys = repo.JawabanSoalRepository->FindBySoalIds(ctx, sids);
  in.Items = repo.CompetenceRepository->FindItemByCompetence(ctx, {comp});

  for (int layout = 1; layout <= 3; ++layout) {
    const std::string label = "route excel_type=" + std::to_string(layout);
    route("/api/v1/hasil-ujians/excel?jadwal_id=" + jadwal + "&excel_type=" + std::to_string(layout), label.c_str());
    // The best of three alternating runs of each, so a warm-up or a busy moment counts for neither.
    const auto book = collection::hasil_ujian::NewExcel(in);
    // Starts above any real duration, so the first round always replaces it.
    double ours = 1e18, plain = 1e18;
    for (int round = 0; round < 3; ++round) {
      auto t = Clock::now();
      // The generators return a file name relative to the storage folder. The file is removed at
      // once, so workbooks do not pile up over the rounds; that small cost is part of the writer's
      // time.
      std::filesystem::remove(cfg.Storage.Path + "/" +
                              (layout == 1   ? book.GenerateExcel()
                               : layout == 2 ? book.GenerateExcelVelvet()
                                             : book.GenerateExcelMatcha()));
      ours = std::min(ours, ms_since(t));
      t = Clock::now();
      // Reads the same in as the writer did and overwrites one file each round.
      bare(in, layout, cfg.Storage.Path + "/bare.xlsx");
      plain = std::min(plain, ms_since(t));
    }
    // Compares the two best times: 1500 ms beside 1000 ms prints 1.50. A plain time of 0 prints 0
    // instead of dividing.
    std::printf("  writer %8.0f ms  bare libxlsxwriter %8.0f ms  ratio %.2f (target <= 2)\n", ours, plain,
                plain > 0 ? ours / plain : 0);
  }
  // The ledger is asked for by group, not by schedule; the seed put every participant in this one
  // group. The code parameter in the second request selects the layout per participant.
  route("/api/v1/ledger-pesertas/excel?groupId=" + group, "route ledger per result");
  route("/api/v1/ledger-pesertas/excel?groupId=" + group + "&code=kintamani", "route ledger per participant");
  // Stopped before the clean-up, so no request is being served while its rows and the storage
  // folder are removed.
  server.stop();

  // ---- clean up
  for (const std::string& del :
       {"DELETE FROM hasil_ujians WHERE jadwal_id = " + q(jadwal), "DELETE FROM jawaban_pesertas WHERE jadwal_id = " + q(jadwal),
        "DELETE FROM group_members WHERE group_id = " + q(group), "DELETE FROM groups WHERE id = " + q(group),
        "DELETE FROM pesertas WHERE id LIKE " + q(pre + "-p%"), "DELETE FROM jadwals WHERE id = " + q(jadwal),
        "DELETE FROM jawaban_soals WHERE soal_id LIKE " + q(pre + "-q%"), "DELETE FROM soals WHERE banksoal_id = " + q(bank),
        "DELETE FROM banksoals WHERE id = " + q(bank), "DELETE FROM competence_items WHERE competence_id = " + q(comp),
        "DELETE FROM competences WHERE id = " + q(comp)})
    db.on(Context::background()).exec(component::Stmt{del, {}});
  // With an error_code, remove_all reports a failure there instead of throwing, so a leftover
  // folder does not change the exit status.
  std::error_code ec;
  std::filesystem::remove_all(cfg.Storage.Path, ec);
  return 0;
}
