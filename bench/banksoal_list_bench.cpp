// The bank list page against PostgreSQL: one page of 35 banks of 1,000 questions each, with their
// per-type question counts, subjects, competences and authors (the list operation of the bank
// service), beside the one SQL statement that returns the same per-type counts for the same page
// on the same database. Printed: the median time of each and their ratio (statement / page,
// target >= 0.5).
//
//   eval "$(scripts/lib/pg.sh start-test)"      # or set CBT_TEST_DB_HOST, _PORT, _USER, _PASS, _NAME
//   ninja -C build banksoal_list_bench && build/banksoal_list_bench
//
// BENCH_ROUNDS (default 200) measurements of each. The rows it makes are removed at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_db.hpp"
#include "component/db.hpp"
#include "container/container.hpp"
#include "dto/response.hpp"
#include "repository/banksoal_repository.hpp"
#include "repository/competence_repository.hpp"
#include "repository/matpel_repository.hpp"
#include "repository/soal_repository.hpp"
#include "repository/user_repository.hpp"
#include "service/banksoal_service.hpp"
#include "util/crypto.hpp"
#include "util/time.hpp"

namespace {

using namespace cbt;

constexpr int kBanks = 35;
constexpr int kQuestions = 1000;

using bench::env;
using bench::median_ms;

}  // namespace

int main() {
  auto opened = bench::open_test_db(4, 8);
  if (!opened) return 2;
  component::Db db = *opened;
  const int rounds = std::max(1, std::atoi(env("BENCH_ROUNDS", "200").c_str()));
  const Context bg = Context::background();
  auto run = [&](const std::string& text) { db.on(bg).exec(component::sql(text)); };

  // 35 banks of one author with 1,000 questions each, spread over the sixteen types.
  const std::string author = util::NewUUID();
  const std::string matpel = util::NewUUID();
  run("INSERT INTO users (id, name, email, password, role, created_at) VALUES ('" + author +
      "', 'Bench', '" + author + "@bench.test', '-', 'EVIL', now())");
  run("INSERT INTO matpels (id, kode_mapel, nama, created_at) VALUES ('" + matpel + "', 'B', 'Bench', now())");
  run("INSERT INTO banksoals (id, kode_banksoal, matpel_id, author, persen, created_at) "
      "SELECT gen_random_uuid()::text, 'BENCH-' || g, '" + matpel + "', '" + author +
      "', '{\"esay\":100}', now() - g * interval '1 second' FROM generate_series(1, " + std::to_string(kBanks) + ") g");
  run("INSERT INTO soals (id, banksoal_id, tipe_soal, pertanyaan, created_at) "
      "SELECT gen_random_uuid()::text, b.id, 1 + (g % 16), 'q', now() + g * interval '1 microsecond' "
      "FROM banksoals b, generate_series(1, " + std::to_string(kQuestions) + ") g WHERE b.author = '" + author + "'");
  run("ANALYZE banksoals");
  run("ANALYZE soals");
  run("VACUUM soals");  // the count reads the index alone once the visibility map is set

  container::Repository repo;
  repo.BanksoalRepository = repository::NewBanksoalRepository(db);
  repo.SoalRepository = repository::NewSoalRepository(db, config::Config{});
  repo.MatpelRepository = repository::NewMatpelRepository(db);
  repo.CompetenceRepository = repository::NewCompetenceRepository(db);
  repo.UserRepository = repository::NewUserRepository(db);
  auto service = service::NewBanksoalService(repo, container::Helper{}, config::Config{});

  Context ctx;
  dto::UserData caller;
  caller.Id = author;
  caller.Role = "EVIL";
  ctx.set_value(dto::kUserKey, caller);
  dto::QueryBanksoal q;
  q.AuthorID = author;

  std::size_t rows = 0;
  const double page_ms = median_ms(rounds, [&] { rows = service->Index(ctx, q).Data.size(); });
  const std::string statement =
      "SELECT s.banksoal_id, s.tipe_soal, count(*)::integer AS total FROM soals s "
      "WHERE s.banksoal_id IN (SELECT id FROM banksoals WHERE author = '" + author +
      "' ORDER BY created_at DESC LIMIT 35) GROUP BY s.tipe_soal, s.banksoal_id";
  std::size_t groups = 0;
  const double sql_ms = median_ms(rounds, [&] { groups = db.on(bg).query(component::sql(statement)).size(); });

  std::printf("bank list page (%zu banks of %d questions): %.3f ms\n", rows, kQuestions, page_ms);
  std::printf("one statement of the same counts (%zu groups): %.3f ms\n", groups, sql_ms);
  std::printf("ratio statement / page: %.2f (target >= 0.5)\n", sql_ms / page_ms);

  run("DELETE FROM soals WHERE banksoal_id IN (SELECT id FROM banksoals WHERE author = '" + author + "')");
  run("DELETE FROM banksoals WHERE author = '" + author + "'");
  run("DELETE FROM matpels WHERE id = '" + matpel + "'");
  run("DELETE FROM users WHERE id = '" + author + "'");
  return 0;
}
