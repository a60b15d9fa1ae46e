// The master-data backup and restore against databases of their own: a restore replaces whole
// tables, which the database that the test binaries share could not survive. Each test makes its
// databases on the test cluster (schema loaded as scripts/lib/pg.sh loads it) and drops them again.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/registrars.hpp"
#include "app/auth_fixture.hpp"
#include "app/lock_holder.hpp"
#include "app/storage_fixture.hpp"
#include "app/zip_fixture.hpp"
#include "container/wiring.hpp"
#include "domain/backup.hpp"
#include "domain/banksoal_backup.hpp"
#include "domain/menu.hpp"
#include "domain/soal_repository.hpp"
#include "helper/backup_archive.hpp"
#include "helper/backup_payload.hpp"
#include "helper/setting_singleton_helper.hpp"
#include "http/server.hpp"
#include "middleware/guards.hpp"
#include "repository/cache_repository.hpp"
#include "repository/db_repository.hpp"
#include "repository/setting_repository.hpp"
#include "service/banksoal_import.hpp"
#include "service/hub_service.hpp"
#include "support/http_client.hpp"
#include "util/crypto.hpp"
#include "util/storage_path.hpp"

namespace {

using namespace cbt;
using cbt::authtest::code_of;
using cbt::authtest::data_of;
using cbt::authtest::message_of;
using cbt::authtest::rows_text;
using cbt::testing::list_files;
using cbt::testing::make_zip;
using cbt::testing::mode_of;
using cbt::testing::RawEntry;
using cbt::testing::read_file;
using cbt::testing::TempDir;
using cbt::testing::write_file;
using V = std::vector<std::string>;

constexpr const char* kKey = "0123456789abcdef";
constexpr const char* kTextKey = "0123456789abcdef0123456789ABCDEF";
// An archive sealed with this key is restored too, although App sets kKey as the server's backup
// key. The tests with payloads written out as text rely on that.
constexpr const char* kDefaultKey = "3C7B20E8F4A1D96B";

// A database of its own on the test cluster, with the schema (and, when asked, the seed rows).
class Database : public dbtest::ScratchDatabase {
 public:
  explicit Database(bool seeded) : ScratchDatabase("cbt_bk", seeded) {}
};

// The whole server's repositories, helpers and services over one database and one storage
// folder, wired as the server wires them; with a server, the real routes and guards plus two
// probe routes behind the participant guard and behind the permission "0010A".
class App {
 public:
  App(const Database& database, const std::string& storage, bool encrypt, bool serve = false,
      http::ServerOptions opts = {}, std::int64_t maxRestore = 0,
      const std::function<void(container::Repository&)>& seam = {}) {
    // The steps build on each other: settings, pool and caches first, then the repositories, then
    // the helpers and services made from them, and the routes last.
    cfg.Storage.Path = storage;
    // Zero leaves the configured limit as it is, so a test that does not care about the size
    // passes nothing.
    if (maxRestore > 0) cfg.Server.MaxRestoreSize = maxRestore;
    cfg.Database.Encrypt = encrypt;
    cfg.Security.BackupKey = kKey;
    cfg.Security.DbTextKey = kTextKey;
    cfg.Server.ServerAssetURL = "https://cbt.example.sch.id";
    auto conf = dbtest::db_conf();
    conf.Name = database.name();
    db = component::Db(component::Pool::open(dbtest::pool_opts(2, 16, conf)));
    repository::BigCacheOptions co;
    co.sweeper = false;
    // 31104000 seconds are 360 days, so no entry of the general cache runs out during a test. What
    // a test sees disappear there was removed by the code under test.
    cache = repository::NewBigCache(std::chrono::seconds(31104000), co);
    repo.CacheGeneralRepository = cache;
    repo.CacheExamRepository = repository::NewBigCache(std::chrono::seconds(15), co);
    container::BuildRepositories(repo, db, cfg);
    repo.DbRepository = repository::NewDbRepository(db);
    repo.SettingRepository = repository::NewSettingRepository(db);
    // The seam may replace a repository. It has to run before the helpers and services are built,
    // since they are made from repo and a later replacement could miss them.
    if (seam) seam(repo);
    container::BuildHelpers(helper, repo, cfg);
    helper.SettingSingletonHelper = helper::NewSettingSingletonHelper(repo);
    hub = container::BuildHub(repo);
    container::BuildServices(svc, repo, helper, cfg, hub);
    // Loads the role permissions into the maps the guards use. Rows changed later by plain SQL are
    // not seen through this; a test that does so calls Init again.
    svc.RoleMenuService->Init(Context::background());
    // Without a server, port stays 0 and call cannot be used; such tests work on the services
    // directly.
    if (!serve) return;
    server = std::make_unique<http::Server>(opts);
    auto guards = middleware::MakeGuards(svc, helper);
    auto& r = server->router();
    container::RegisterRoutes(r, repo, helper, svc, cfg, hub, guards);
    auto ok = [](http::Request&, http::Response& res) { res.json(200, dto::success(std::string())); };
    // The probes answer 200 with an empty text once their guards let the request through, so the
    // status tells what the guard decided and nothing else.
    r.get("/probe/peserta", {guards.AuthenticatePeserta}, ok);
    r.get("/probe/0010A", {guards.AuthenticateUser, guards.AuthorizationCheck("0010A")}, ok);
    // Port 0 lets the system pick a free one, and start returns the port chosen, so test programs
    // can run side by side.
    port = server->start("127.0.0.1", "0");
  }
  ~App() {
    // The handlers use the services, caches and pool of this object, so the server is stopped
    // before any member is destroyed.
    if (server) server->stop();
  }

  domain::BackupService& backups() { return *svc.BackupService; }
  std::string rows(const std::string& text) { return rows_text(db, text); }

  std::optional<cbt::testing::HttpResponse> call(const std::string& token, std::string_view method,
                                                 std::string_view target, cbt::testing::HeaderList h = {},
                                                 std::string_view body = {}) {
    // An empty token sends no Authorization header at all. The tests use this to sign in, where no
    // token exists yet.
    if (!token.empty()) h.push_back({"Authorization", "Bearer " + token});
    return cbt::testing::http_request(port, method, target, h, body);
  }

  config::Config cfg;
  component::Db db;
  container::Repository repo;
  container::Helper helper;
  container::Service svc;
  // The same object as repo.CacheGeneralRepository, kept under its own type so that a test can
  // look up a key.
  std::shared_ptr<repository::BigCache> cache;
  std::shared_ptr<service::HubService> hub;
  std::unique_ptr<http::Server> server;
  int port = 0;
};

// Rows of all seventeen tables, each with NULLs and values where its columns allow them.
const char* kSeedRows = R"SQL(
INSERT INTO jurusans (id, kode, nama) VALUES ('j1', 'IPA', 'Ilmu Pengetahuan Alam'), ('j2', 'IPS', 'Ilmu Sosial');
INSERT INTO matpels (id, kode_mapel, jurusan_id, agama_id, correctors, nama, created_at, updated_at) VALUES
  ('m1', 'MTK', 'j1', NULL, '["u1"]', 'Matematika', '2024-03-07 09:05:03.12345+07', NULL),
  ('m2', 'BIO', NULL, 'a1', NULL, NULL, NULL, '2024-03-08 10:00:00+07');
INSERT INTO competences (id, code, name, total_part, created_by, created_at, updated_at) VALUES
  ('c1', 'K1', 'Aljabar', 2, 'u1', '2024-01-01 08:00:00+07', NULL);
INSERT INTO competence_items (id, competence_id, tipe_soal, total_soal, code, point, wrong_point, name, part, index,
  description, created_at, updated_at) VALUES
  ('ci1', 'c1', 1, 10, 'KD-1', 2, -1, 'Persamaan', 1, 0, NULL, '2024-01-01 08:00:01+07', NULL),
  ('ci2', 'c1', 6, 5, 'KD-2', 3, 0, 'Fungsi', 2, 1, 'bagian dua', '2024-01-01 08:00:02+07', '2024-01-02 08:00:00+07');
INSERT INTO banksoals (id, competence_id, kode_banksoal, is_locked, sequence_type, key_lock, lock_by, persen, matpel_id,
  author, code01_max, code02_max, code03_max, code04_max, code05_max, code06_max, code07_max, code08_max, code09_max,
  code10_max, code11_max, code12_max, code13_max, code14_max, code15_max, code16_max, created_at, updated_at, supports)
  VALUES
  ('b1', 'c1', 'MTK-01', true, 1, '$2a$10$abcdefghijklmnopqrstuv', 'u1', '{"1":100}', 'm1', 'u1', 10, 0, 0, 0, 0, 5, 0,
   0, 0, 0, 0, 0, 0, 0, 0, 16, '2024-02-01 07:00:00+07', NULL, '{"x":1}'),
  ('b2', NULL, 'BIO-01', false, 0, NULL, NULL, NULL, 'm2', NULL, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
   '2024-02-02 07:00:00+07', '2024-02-03 07:00:00+07', NULL);
INSERT INTO pesertas (id, sesi, no_ujian, agama_id, jurusan_id, nama, password, api_token, status, block_reason, antiblock,
  ava, blocked_at, created_at, updated_at) VALUES
  ('p2', 2, 'U-002', 'a2', 'j2', 'Sari', 'x', NULL, 0, 'keluar aplikasi', true, NULL, '2024-03-09 11:00:00+07',
   NULL, NULL);
INSERT INTO medias (id, name, is_directory, parent_id, created_at, updated_at) VALUES
  ('md1', 'directory-media-A', true, 'b1', '2024-02-01 07:00:00+07', NULL),
  ('md2', 'directory-media-A/a.png', false, 'md1', NULL, NULL);
INSERT INTO events (id, name, created_at, updated_at) VALUES ('e1', 'PAS Ganjil', '2024-04-01 07:00:00+07', NULL);
INSERT INTO groups (id, parent_id, name, created_at, updated_at) VALUES
  ('g1', NULL, 'Kelas X', '2024-04-01 07:00:00+07', NULL), ('g2', 'g1', 'X-1', '2024-04-01 07:00:01+07', NULL);
INSERT INTO group_members (id, group_id, student_id, created_at, updated_at) VALUES
  ('gm1', 'g2', 'p1', '2024-04-02 07:00:00+07', NULL);
INSERT INTO rooms (id, code, name) VALUES ('r1', 'R-01', 'Lab Komputer');
INSERT INTO room_members (id, event_id, room_id, student_id, created_at) VALUES ('rm1', 'e1', 'r1', 'p1', NULL);
INSERT INTO sesi_schedules (id, jadwal_id, sesi, student_id, created_at, updated_at) VALUES
  ('ss1', 'jd1', 2, 'p1', '2024-04-03 07:00:00+07', NULL);
INSERT INTO role_menus (role_code, menu_code) VALUES ('EVAL', '0010A'), ('EVAL', '0023A'), ('OPRA', '0023B');
INSERT INTO users (id, name, email, password, role, created_at, updated_at) VALUES
  ('u1', 'Guru Satu', 'guru1@sekolah.test', '$2a$04$abcdefghijklmnopqrstuuabcdefghijklmnopqrstuvwxyz012', 'EVAL',
   '2024-01-01 07:00:00+07', NULL);
)SQL";

// The columns each table is compared by, in a fixed row order. The encrypted texts are compared
// through the repositories instead.
const std::vector<std::pair<std::string, std::string>> kTables = {
    {"jurusans", "SELECT * FROM jurusans ORDER BY id"},
    {"matpels", "SELECT * FROM matpels ORDER BY id"},
    {"banksoals", "SELECT * FROM banksoals ORDER BY id"},
    {"competence_items", "SELECT * FROM competence_items ORDER BY id"},
    {"competences", "SELECT * FROM competences ORDER BY id"},
    {"events", "SELECT * FROM events ORDER BY id"},
    {"group_members", "SELECT * FROM group_members ORDER BY id"},
    {"groups", "SELECT * FROM groups ORDER BY id"},
    {"soals",
     "SELECT id, banksoal_id, competence_item_id, tipe_soal, case_sensitive, layout, absolute_eval, sequence, "
     "paper_answer, supports, created_at, updated_at FROM soals ORDER BY id"},
    {"jawaban_soals", "SELECT id, soal_id, correct, label_mark, created_at, updated_at FROM jawaban_soals ORDER BY id"},
    {"pesertas",
     // no session token is restored (checked on its own)
     "SELECT id, sesi, no_ujian, agama_id, jurusan_id, nama, status, block_reason, antiblock, ava, "
     "blocked_at, created_at, updated_at FROM pesertas ORDER BY id"},
    {"medias", "SELECT * FROM medias ORDER BY id"},
    {"role_menus", "SELECT role_code, menu_code FROM role_menus ORDER BY role_code, menu_code"},
    {"room_members", "SELECT * FROM room_members ORDER BY id"},
    {"rooms", "SELECT * FROM rooms ORDER BY id"},
    {"sesi_schedules", "SELECT * FROM sesi_schedules ORDER BY id"},
    {"users", "SELECT * FROM users ORDER BY id"},
};

// Maps each table name to its rows as one text, so two servers, or one server before and after a
// restore, compare with a single ==. The queries sort by id, or by both codes for role_menus;
// without that, equal tables could give different texts. Encrypted columns and session tokens are
// not part of it, so tests check those separately.
std::map<std::string, std::string> snapshot(App& app) {
  std::map<std::string, std::string> out;
  for (const auto& [table, query] : kTables) out[table] = app.rows(query);
  return out;
}

domain::Soal question(const std::string& id, const std::string& bank, int type, const std::string& text) {
  domain::Soal s;
  s.Id = id;
  s.BanksoalId = bank;
  s.TipeSoal = type;
  s.Pertanyaan = text;
  s.Layout = 1;
  s.CompetenceItemId = std::string("ci1");
  // The time counts microseconds since 1970: 1709777103123450 is 2024-03-07 02:05:03.123450 UTC,
  // the same moment as 09:05:03.12345+07 in the seed rows. The digits below a millisecond show
  // whether a restore keeps the full precision.
  s.CreatedAt = NullTime(Time{1709777103123450});
  return s;
}
domain::JawabanSoal option(const std::string& id, const std::string& soal, const std::string& text, bool correct) {
  domain::JawabanSoal j;
  j.Id = id;
  j.SoalId = soal;
  j.TextJawaban = text;
  j.Correct = correct;
  j.LabelMark = std::string(correct ? "A" : "B");
  // The wrong option is made one microsecond later than the right one, so the two differ in
  // creation time by the smallest step the column can hold.
  j.CreatedAt = NullTime(Time{1709777103123450 + (correct ? 0 : 1)});
  return j;
}

// The source server: the seed rows (questions and participants through their repositories, so
// that the texts are stored as the settings say) and stored files, some of them excluded.
class MasterBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    // The database starts without the project's seed rows, so the tables hold what this set-up
    // writes and the counts in the tests can be worked out from it.
    source_db = std::make_unique<Database>(false);
    source_db->sql(kSeedRows);
    std::filesystem::create_directories(source_root.path() + "/storage");
    source = std::make_unique<App>(*source_db, source_root.path() + "/storage", true);
    // Questions, options and the participant are saved through the repositories and not by SQL,
    // because the repositories encrypt the texts. All of them go into one transaction.
    domain::Tx tx = source->repo.DbRepository->Begin(Context::background());
    source->repo.SoalRepository->SaveAllTx(Context::background(), tx,
                                           {question("s1", "b1", 1, "<p>Berapa 2 + 2?</p>"),
                                            question("s2", "b2", 6, "<p>Ibu kota Jawa Barat?</p>")});
    source->repo.JawabanSoalRepository->SaveAllTx(
        Context::background(), tx, {option("o1", "s1", "<p>4</p>", true), option("o2", "s1", "<p>5</p>", false)});
    domain::Peserta p;
    p.Id = "p1";
    p.Sesi = 1;
    p.NoUjian = "U-001";
    p.AgamaId = "a1";
    p.JurusanId = "j1";
    p.Nama = "Budi";
    p.Password = "pw-budi-01";
    p.Status = 1;
    p.CreatedAt = NullTime(Time{1709777103123450});
    source->repo.PesertaRepository->SaveAllTx(Context::background(), tx, {p});
    // The commit has to come before the update that follows: that statement runs outside this
    // transaction and would find no participant p1.
    tx.Commit();
    // Signed in: the backup carries his session's digest, which no restore writes back.
    source_db->sql("UPDATE pesertas SET api_token = 'digest-of-session' WHERE id = 'p1'");

    // Three of the eight files belong in an archive: the logo, a.png and report.GZ. The other five
    // fall under an excluded ending or path word. The two gz names show that the ending is
    // compared with its case.
    const std::string s = source->cfg.Storage.Path;
    write_file(s + "/qorv-setting/logo.png", "logo-bytes");
    write_file(s + "/directory-media-A/a.png", std::string(200000, 'a'));
    write_file(s + "/report.GZ", "upper-case gz is kept");
    write_file(s + "/cache.css.gz", "x");
    write_file(s + "/index.html.fiber", "x");
    write_file(s + "/excel-output/result.xlsx", "x");
    write_file(s + "/student-answers/p1.png", "x");
    write_file(s + "/nested/excel-output-copy.txt", "x");
  }

  // The archive of a backup made by the source, and its row.
  std::string backup(domain::Backup* rowOut = nullptr) {
    source->backups().Backup(Context::background());
    auto rows = source->repo.BackupRepository->Find(Context::background());
    EXPECT_FALSE(rows.empty());
    // EXPECT records a failure and goes on, so this return keeps front() from being called on an
    // empty list. The caller then gets an empty path.
    if (rows.empty()) return {};
    if (rowOut) *rowOut = rows.front();
    return source->cfg.Storage.Path + "/" + rows.front().Filename;
  }

  // An archive of our own making: the payload text and further entries.
  std::string crafted(const std::string& payload, std::vector<RawEntry> files = {}) {
    // The unique name lets one test hold several crafted archives at the same time.
    const std::string path = uploads.path() + "/" + dbtest::uniq("crafted") + ".zip";
    // The payload entry goes to the front, where the server's own archives have it too. An archive
    // without a payload cannot be made here; such a test calls make_zip itself.
    files.insert(files.begin(), RawEntry{"backup.qorv", payload});
    make_zip(path, files);
    return path;
  }

  // The restoring server: another database and a storage folder of another name.
  void target(bool seeded = false, bool encrypt = true, bool serve = false, http::ServerOptions opts = {},
              std::int64_t maxRestore = 0, const std::function<void(container::Repository&)>& seam = {}) {
    // Makes the second server from nothing: its own database, and a storage folder called
    // data-other, so that a path still carrying the source's folder name would show up. The
    // database must exist before App opens its pool on it.
    target_db = std::make_unique<Database>(seeded);
    std::filesystem::create_directories(target_root.path() + "/data-other");
    dest = std::make_unique<App>(*target_db, target_root.path() + "/data-other", encrypt, serve, opts, maxRestore,
                                 seam);
  }

  TempDir source_root, target_root, uploads;
  std::unique_ptr<Database> source_db, target_db;
  // Members are destroyed in reverse order, so both servers go first and close their pools, then
  // the databases are dropped, and the temporary folders are removed last.
  std::unique_ptr<App> source, dest;
};

TEST_F(MasterBackup, RoundTripIntoAnEmptyDatabaseAndAnotherStorageFolder) {
  domain::Backup row;
  const std::string archive = backup(&row);
  // The counts follow from the set-up. The two questions and two options were saved there, and the
  // two participants are p1 from the repository and p2 from the SQL text. Seven of the seventeen
  // lists are counted.
  EXPECT_EQ(row.Detail,
            R"({"jurusan_rows":2,"matpel_rows":2,"baksoal_rows":2,"soals_rows":2,"jawaban_soals_rows":2,)"
            R"("pesertas_rows":2,"medias_rows":2})");
  EXPECT_EQ(row.BakType, "BAK");
  EXPECT_EQ(row.Status, "00");
  EXPECT_EQ(row.Filename.rfind("qorv-backup/data-master-", 0), 0u) << row.Filename;
  EXPECT_TRUE(std::filesystem::exists(archive.substr(0, archive.size() - 4))) << "the payload file beside it";

  // the archive: payload first, then the stored files in walk order, the excluded ones left out
  {
    helper::ArchiveReader reader(archive);
    V names;
    for (const auto& e : reader.entries()) names.push_back(e.name);
    EXPECT_EQ(names, (V{"backup.qorv", "/storage/directory-media-A/a.png", "/storage/qorv-setting/logo.png",
                        "/storage/report.GZ"}));
    const auto doc = helper::OpenPayloadDocument(reader.Read(*reader.payload()), kKey, "", helper::PayloadKind::Master);
    V keys;
    for (const auto& kv : doc.as_object()) keys.emplace_back(kv.key());
    // The key order is compared as well as the names. The session list is called sesi_schedule
    // here, while its table is sesi_schedules.
    EXPECT_EQ(keys, (V{"jurusans", "matpels", "banksoals", "competence_items", "competences", "events",
                       "group_members", "groups", "soals", "jawaban_soals", "pesertas", "medias", "role_menus",
                       "room_members", "rooms", "sesi_schedule", "users"}));
    // Inside the payload the texts are plain, because the payload as a whole is encrypted. The
    // restoring server can then store them under its own settings without knowing the text key of
    // the source.
    const std::string text = boost::json::serialize(doc);
    EXPECT_NE(text.find("<p>Berapa 2 + 2?</p>"), std::string::npos) << "question texts plain inside";
    EXPECT_NE(text.find("pw-budi-01"), std::string::npos) << "passwords plain inside";
    EXPECT_NE(text.find(R"("ApiToken":{"String":"digest-of-session","Valid":true})"), std::string::npos);
  }
  EXPECT_NE(source->rows("SELECT pertanyaan FROM soals WHERE id = 's1'"), "<p>Berapa 2 + 2?</p>")
      << "the source keeps its texts encrypted";

  target();
  const std::string upload = uploads.path() + "/master.zip";
  std::filesystem::copy_file(archive, upload);
  EXPECT_EQ(dest->backups().Restore(Context::background(), upload).Unwritten, 0u);

  // Compares all seventeen tables at once. The tables where encryption or tokens make a difference
  // are listed there without those columns, which the next checks cover.
  EXPECT_EQ(snapshot(*dest), snapshot(*source));
  EXPECT_EQ(dest->rows("SELECT count(*) FROM pesertas WHERE api_token IS NOT NULL"), "0")
      << "the archive's session tokens are not written back";
  // the encrypted columns: stored encrypted, read back equal
  EXPECT_NE(dest->rows("SELECT pertanyaan FROM soals WHERE id = 's1'"), "<p>Berapa 2 + 2?</p>");
  EXPECT_NE(dest->rows("SELECT text_jawaban FROM jawaban_soals WHERE id = 'o1'"), "<p>4</p>");
  EXPECT_NE(dest->rows("SELECT password FROM pesertas WHERE id = 'p1'"), "pw-budi-01");
  // Reads the encrypted columns through the repositories, which decrypt them, and joins them to
  // one text per server. The stored bytes are not compared, only checked to differ from the plain
  // text.
  auto texts = [](App& app) {
    std::string out;
    for (const auto& s : app.repo.SoalRepository->FindByBanksoalIds(Context::background(), {"b1", "b2"}))
      out += s.Id + "=" + s.Pertanyaan + ";";
    for (const auto& j : app.repo.JawabanSoalRepository->FindBySoalIds(Context::background(), {"s1", "s2"}))
      out += j.Id + "=" + j.TextJawaban.value + ";";
    for (const auto& p : app.repo.PesertaRepository->Find(Context::background(), {}))
      out += p.Id + "=" + p.Password + ";";
    return out;
  };
  EXPECT_EQ(texts(*dest), texts(*source));
  // Equal results alone could also mean two empty ones or two that are still encrypted. Finding
  // the plain question in one of them rules out both.
  EXPECT_NE(texts(*dest).find("s1=<p>Berapa 2 + 2?</p>"), std::string::npos);

  // the files: the same storage paths below a folder of another name, 0644
  const std::string d = dest->cfg.Storage.Path;
  // The archive names begin with /storage, the folder name at the source. That first part is
  // dropped, so the files land directly below data-other.
  EXPECT_EQ(list_files(d), (V{"directory-media-A/a.png", "qorv-setting/logo.png", "report.GZ"}));
  EXPECT_EQ(read_file(d + "/directory-media-A/a.png"), std::string(200000, 'a'));
  EXPECT_EQ(read_file(d + "/qorv-setting/logo.png"), "logo-bytes");
  EXPECT_EQ(mode_of(d + "/qorv-setting/logo.png"), 0644u);
  EXPECT_EQ(mode_of(d + "/qorv-setting"), 0755u);
  EXPECT_EQ(dest->rows("SELECT count(*) FROM backups"), "0") << "the backups table is no part of a backup";

  // the list: the newest first, the public address, the counts as a text
  const auto list = source->backups().Index(Context::background());
  ASSERT_EQ(list.size(), 1u);
  // The row holds a path relative to the storage folder. The list puts the server's public address
  // and /wormhole/ in front of it, giving a link the browser can open.
  EXPECT_EQ(list[0].Filename, "https://cbt.example.sch.id/wormhole/" + row.Filename);
  EXPECT_EQ(list[0].Detail, row.Detail);
}

TEST_F(MasterBackup, LiteralPayloadUnderTheDefaultKeyWithEmptyListsKept) {
  target();
  // One row stands in each of three tables before the restore: users meets an empty list, rooms
  // meets null, and jurusans meets a list with a row. The first two tables must keep their row,
  // the third must lose its old one.
  target_db->sql("INSERT INTO users (id, name, email, password, role) VALUES ('keep', 'Tetap', 'k@x.test', 'h', 'EVIL');"
            "INSERT INTO rooms (id, code, name) VALUES ('old-room', 'R', 'Lama');"
            "INSERT INTO jurusans (id, kode, nama) VALUES ('old', 'OLD', 'Lama');");
  // Written by hand to show what the reader accepts: an unknown field in a row (Extra), an unknown
  // list (something_new), a null list, and lists that are missing altogether.
  const std::string payload = R"({
    "jurusans": [{"Id": "j9", "Kode": "TKJ", "Nama": "Teknik", "Extra": 1}],
    "matpels": null,
    "pesertas": [{"Id": "p9", "Sesi": 1, "NoUjian": "U-9", "AgamaId": "", "JurusanId": "j9", "Nama": "Ani",
                  "Password": "rahasia", "ApiToken": {"String": "", "Valid": false}, "Status": 1,
                  "BlockReason": {"String": "", "Valid": false}, "AntiBlock": false, "Ava": null,
                  "BlockedAt": {"Time": "0001-01-01T00:00:00Z", "Valid": false},
                  "CreatedAt": {"Time": "2024-03-07T09:05:03.12345+07:00", "Valid": true},
                  "UpdatedAt": {"Time": "0001-01-01T00:00:00Z", "Valid": false}}],
    "users": [],
    "rooms": null,
    "something_new": {"a": [1, 2, 3]}
  })";
  EXPECT_EQ(dest->backups().Restore(Context::background(), crafted(util::EncryptAES(payload, kDefaultKey))).Unwritten, 0u);
  EXPECT_EQ(target_db->sql("SELECT id || kode FROM jurusans"), "j9TKJ");
  EXPECT_EQ(target_db->sql("SELECT id FROM users"), "keep") << "an empty list leaves its table as it was";
  EXPECT_EQ(target_db->sql("SELECT id FROM rooms"), "old-room");
  // An object with Valid false becomes NULL, whatever its Time or String holds; the empty token
  // and the year 1 are not stored. The created time moves from 09:05:03.12345 at +07:00 to
  // 02:05:03.123450 in UTC with its fraction intact.
  EXPECT_EQ(target_db->sql("SELECT api_token IS NULL, block_reason IS NULL, blocked_at IS NULL, updated_at IS NULL, "
                      "to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') FROM pesertas"),
            "t|t|t|t|2024-03-07 02:05:03.123450");
  const auto p = dest->repo.PesertaRepository->FindById(Context::background(), "p9");
  EXPECT_EQ(p.Password, "rahasia");
}

// An archive written before one session row per participant and schedule, and one membership per
// participant and group, were keys may hold pairs: it is restored, the newest row of each pair kept.
TEST_F(MasterBackup, ArchiveWithPairsFromBeforeTheKeysIsRestoredNewestWins) {
  target();
  // Builds a dated time value as the payload spells it. The text none below is the same object
  // marked as not valid, which stands for a row without a date.
  auto at = [](const char* t) { return std::string(R"({"Time": ")") + t + R"(", "Valid": true})"; };
  const std::string none = R"({"Time": "0001-01-01T00:00:00Z", "Valid": false})";
  auto row = [&](const std::string& fields, const std::string& created) {
    return "{" + fields + R"(, "CreatedAt": )" + created + R"(, "UpdatedAt": )" + none + "}";
  };
  // Sessions pair up by schedule and participant: s-old and s-new share j1 and p1, so the later
  // one stays with its sesi 3, while s-other names schedule j2 and is no duplicate. The
  // memberships list the newest first and an undated one last, so neither the first nor the last
  // place decides, and a missing date loses against a date.
  const std::string payload =
      R"({"sesi_schedule": [)" +
      row(R"("Id": "s-old", "JadwalId": "j1", "Sesi": 1, "StudentId": "p1")", at("2024-04-01T07:00:00+07:00")) + "," +
      row(R"("Id": "s-new", "JadwalId": "j1", "Sesi": 3, "StudentId": "p1")", at("2024-04-02T07:00:00+07:00")) + "," +
      row(R"("Id": "s-other", "JadwalId": "j2", "Sesi": 2, "StudentId": "p1")", none) +
      R"(], "group_members": [)" +
      row(R"("Id": "m-new", "GroupId": "g1", "StudentId": "p1")", at("2024-04-02T07:00:00+07:00")) + "," +
      row(R"("Id": "m-old", "GroupId": "g1", "StudentId": "p1")", at("2024-04-01T07:00:00+07:00")) + "," +
      row(R"("Id": "m-undated", "GroupId": "g1", "StudentId": "p1")", none) + "]}";
  EXPECT_EQ(dest->backups().Restore(Context::background(), crafted(util::EncryptAES(payload, kDefaultKey))).Unwritten, 0u);
  EXPECT_EQ(target_db->sql("SELECT string_agg(id || ':' || sesi, ',' ORDER BY id) FROM sesi_schedules"),
            "s-new:3,s-other:2");
  EXPECT_EQ(target_db->sql("SELECT string_agg(id, ',') FROM group_members"), "m-new");
}

TEST_F(MasterBackup, RefusedArchivesChangeNothing) {
  const std::string archive = backup();
  target();
  target_db->sql("INSERT INTO jurusans (id, kode, nama) VALUES ('old', 'OLD', 'Lama');");
  // Taken after the extra major is in, so each refused archive must leave that row as well. A
  // restore that emptied jurusans before failing would show here.
  const auto before = snapshot(*dest);

  domain::BackupBanksoalData bank;
  bank.Banksoal.Id = "bank-1";
  bank.Banksoal.KodeBanksoal = "BANK";
  const std::string master_payload = util::EncryptAES(R"({"jurusans":[{"Id":"x","Kode":"X","Nama":"X"}]})", kKey);
  write_file(uploads.path() + "/not-a-zip.zip", "PK but not really");
  // The single major is valid and the second question repeats the id of the first, so the restore
  // gets as far as writing before the database refuses it. This tests the rollback, where the
  // other cases fail earlier.
  std::string dup_questions = R"({"jurusans":[{"Id":"j","Kode":"J","Nama":"J"}],"soals":[)"
                              R"({"Id":"dup","BanksoalId":"b","TipeSoal":1,"Pertanyaan":"a"},)"
                              R"({"Id":"dup","BanksoalId":"b","TipeSoal":1,"Pertanyaan":"b"}]})";
  // an installation without one-account-per-e-mail or one-participant-per-number rules
  const std::string duplicates = crafted(
      util::EncryptAES(R"({"jurusans":[{"Id":"j","Kode":"J","Nama":"J"}],)"
                       R"("users":[{"Id":"u1","Email":"guru@sekolah.test"},{"Id":"u2","Email":"tu@sekolah.test"},)"
                       R"({"Id":"u3","Email":"guru@sekolah.test"}],)"
                       R"("pesertas":[{"Id":"p1","NoUjian":"U-7"},{"Id":"p2","NoUjian":"U-8"},)"
                       R"({"Id":"p3","NoUjian":"U-7"},{"Id":"p4","NoUjian":"U-8"},{"Id":"p5","NoUjian":"U-7"}]})",
                       kKey),
      {{"/storage/a.png", "x"}});
  struct Case {
    const char* what;
    std::string path;
  } cases[] = {
      {"no payload entry", [&] {
         // crafted puts a payload entry into each archive, so this one is made directly. The
         // lambda is called on the spot to fit into the table.
         const std::string p = uploads.path() + "/nopayload.zip";
         make_zip(p, {{"/storage/a.png", "x"}});
         return p;
       }()},
      {"a single-bank archive", crafted(helper::SealPayload(bank, kKey), {{"/storage/a.png", "x"}})},
      {"another key", crafted(util::EncryptAES(R"({"jurusans":[]})", "fedcba9876543210"), {{"/storage/a.png", "x"}})},
      {"not base64", crafted("%%%", {{"/storage/a.png", "x"}})},
      {"not an archive", uploads.path() + "/not-a-zip.zip"},
      // a failing question insert, after majors were replaced in the same transaction
      {"a failed insert", crafted(util::EncryptAES(dup_questions, kKey), {{"/storage/a.png", "x"}})},
      {"duplicate e-mails and exam numbers", duplicates},
  };
  for (const auto& c : cases) {
    // A new capture for each archive, so that the log lines looked for below cannot come from an
    // earlier case.
    dbtest::LogCapture log;
    EXPECT_ANY_THROW(dest->backups().Restore(Context::background(), c.path)) << c.what;
    EXPECT_EQ(snapshot(*dest), before) << c.what;
    // Most of the archives carry a stored file that could be written. None may be on disk after a
    // refusal, so looking at the rows alone would not be enough.
    EXPECT_TRUE(list_files(dest->cfg.Storage.Path).empty()) << c.what << ": no file written";
    if (std::string(c.what) == "a failed insert") {
      EXPECT_NE(log.text().find("[ID:201222-1-357123]"), std::string::npos) << log.text();
      EXPECT_NE(log.text().find("TRX RELEASED"), std::string::npos);
    }
  }
  // The database's text (constraint, key, row) stays in the log; the answer names the list.
  try {
    dest->backups().Restore(Context::background(), crafted(util::EncryptAES(dup_questions, kKey)));
    ADD_FAILURE() << "restored with two questions of one id";
  } catch (const std::exception& e) {
    // The message names the list that could not be written and stops there. An exact comparison is
    // used so that added database text would fail the test.
    EXPECT_STREQ(e.what(), "cadangan tidak dapat dipulihkan: data soals tidak dapat ditulis");
  }
  try {
    dest->backups().Restore(Context::background(), duplicates);
    ADD_FAILURE() << "restored with duplicates";
  } catch (const std::exception& e) {
    // Each doubled value is named once, however often it occurs: three participants hold U-7 and
    // two hold U-8. The address used by a single account is not listed.
    EXPECT_STREQ(e.what(),
                 "cadangan tidak dapat dipulihkan, data ganda; email pengguna: guru@sekolah.test; "
                 "nomor ujian peserta: U-7, U-8");
  }
  // the other way round: the bank restore refuses a master archive, before any file or row
  const auto banks = target_db->sql("SELECT count(*) FROM banksoals");
  // Tried with a crafted master payload beside a media folder a bank restore would accept, and
  // then with a real master archive. The payload's kind has to be recognised before the files are
  // touched, as the empty storage folder shows.
  EXPECT_ANY_THROW(service::RestoreBanksoal(Context::background(), dest->repo, dest->cfg,
                                            crafted(master_payload, {{"/directory-media-Z/a.png", "x"}})));
  EXPECT_ANY_THROW(service::RestoreBanksoal(Context::background(), dest->repo, dest->cfg, archive));
  EXPECT_EQ(target_db->sql("SELECT count(*) FROM banksoals"), banks);
  EXPECT_TRUE(list_files(dest->cfg.Storage.Path).empty());
}

TEST_F(MasterBackup, HostileEntriesWriteNothingOutsideTheStorageFolder) {
  target();
  TempDir outside;
  const std::string payload = util::EncryptAES(R"({"rooms":[{"Id":"r","Code":"C","Name":"N"}]})", kKey);
  const std::string s = dest->cfg.Storage.Path;
  // A link inside the storage folder that leads out of it. It must survive the restore as a link,
  // and nothing may be written through it.
  ASSERT_EQ(::symlink(outside.path().c_str(), (s + "/link-out").c_str()), 0);
  std::string zeros(8 << 20, '\0');  // copied in chunks: 8 MB from a few KB
  std::string path = crafted(payload, {
                                          {"/storage/ok/plain.png", "fine"},
                                          {"/storage/ok/setuid.png", "s", ZIP_OPSYS_UNIX, 0104777u << 16},
                                          {"/storage/ok/none.png", "n", ZIP_OPSYS_UNIX, 0100000u << 16},
                                          {"/storage/ok/folder/", "", ZIP_OPSYS_UNIX, 040777u << 16},
                                          {"/storage/../../evil1.png", "x"},
                                          {"/x/a/../../../evil2.png", "x"},
                                          {"/storage/" + outside.path().substr(1) + "/../../evil3.png", "x"},
                                          {"/storage//etc/evil4.png", "x"},
                                          {"/storage/a//b.png", "x"},
                                          {"/storage/link-out/evil5.png", "x"},
                                          {"/storage/ok/sym", outside.path(), ZIP_OPSYS_UNIX, 0120777u << 16},
                                          {"a/b.png", "x"},
                                          {"/storage/ok/zeros.bin", zeros},
                                      });
  dbtest::LogCapture log;
  const std::size_t unwritten = dest->backups().Restore(Context::background(), path).Unwritten;
  // Of the thirteen entries beside the payload, four files are written and eight are refused: the
  // four evil names that climb out or are absolute, a//b.png, the one behind the link, the
  // symbolic link, and a/b.png without a leading slash. The folder entry is skipped without being
  // counted.
  EXPECT_EQ(unwritten, 8u) << log.text();
  EXPECT_EQ(target_db->sql("SELECT id FROM rooms"), "r") << "the data is restored all the same";
  EXPECT_TRUE(list_files(outside.path()).empty());
  EXPECT_TRUE(list_files(target_root.path()) ==
              (V{"data-other/link-out", "data-other/ok/none.png", "data-other/ok/plain.png", "data-other/ok/setuid.png",
                 "data-other/ok/zeros.bin"}))
      << ::testing::PrintToString(list_files(target_root.path()));
  EXPECT_EQ(read_file(s + "/ok/zeros.bin").size(), zeros.size());
  // The archive records mode 04777 for one file and no permissions at all for another. Both come
  // out as 0644, so the recorded mode has no effect on what is written.
  for (const char* f : {"/ok/plain.png", "/ok/setuid.png", "/ok/none.png"}) EXPECT_EQ(mode_of(s + f), 0644u) << f;
  EXPECT_EQ(mode_of(s + "/ok"), 0755u);
  EXPECT_NE(log.text().find("stored file not written: a/b.png"), std::string::npos);
}

// The routes over the real guards: codes, the answer of a partial restore, and guards that see
// the restored tables at once.
TEST_F(MasterBackup, RoutesAndGuardsAfterARestore) {
  target(true, true, true);
  auto& users = *dest->repo.UserRepository;
  // The sign-in helper expects a function without a token, so this wraps dest->call with an empty
  // one. Other tests below use the same wrapper.
  auto call = [&](std::string_view m, std::string_view t, const cbt::testing::HeaderList& h, std::string_view b) {
    return dest->call("", m, t, h, b);
  };
  const auto evil = authtest::sign_in_new_admin(users, call, "EVIL", "Kepala", "bk_evil");
  target_db->sql("DELETE FROM role_menus WHERE role_code = 'OPRA';"
            "INSERT INTO role_menus (role_code, menu_code) VALUES ('OPRA', '0023A'), ('OPRA', '0010A');");
  // The rows above were changed by SQL behind the service's back. Without this call the guards
  // would go on using the permissions read when the server was built.
  dest->svc.RoleMenuService->Init(Context::background());
  const auto opra = authtest::sign_in_new_admin(users, call, "OPRA", "Operator", "bk_opra");
  // the operator's account is in the backup too (with the source's permissions of OPRA)
  source->db.on(Context::background())
      .exec(component::Insert("users").record(users.FindById(Context::background(), opra.id)));
  // The backup is made after the operator's account was copied to the source, so that account
  // outlives the restore and its token stays usable. The head's account is not in it and will be
  // removed.
  const std::string archive = backup();

  auto r = dest->call(evil.token, "GET", "/api/v1/backups");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(boost::json::serialize(data_of(*r)), "[]");
  // The operator holds 0023A and 0010A at this point. The same request is repeated after the
  // restore, when the role holds 0023B, and is accepted then.
  r = dest->call(opra.token, "GET", "/api/v1/backup-generate");
  EXPECT_TRUE(r && r->status == 403) << (r ? r->body : "");
  r = dest->call(opra.token, "GET", "/api/v1/delete-transaction");
  EXPECT_TRUE(r && r->status == 403);
  // No backup exists yet, so this shows that deleting an unknown number counts as success. Text
  // that is no number is answered with 500.
  r = dest->call(opra.token, "DELETE", "/api/v1/backups/123");
  EXPECT_TRUE(r && r->status == 200 && code_of(*r) == "00") << (r ? r->body : "");
  r = dest->call(opra.token, "DELETE", "/api/v1/backups/not-a-number");
  EXPECT_TRUE(r && r->status == 500 && code_of(*r) == "01");
  // The route expects a multipart form. JSON is refused with a plain text body, so there is no
  // envelope whose code could be read.
  r = dest->call(opra.token, "POST", "/api/v1/backups", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_TRUE(r && r->status == 400 && r->body == "Bad Request") << (r ? r->body : "");

  // a backup made over the route shows first in the list; deleting it removes row and files
  r = dest->call(evil.token, "GET", "/api/v1/backup-generate");
  ASSERT_TRUE(r && r->status == 200 && code_of(*r) == "00") << (r ? r->body : "");
  r = dest->call(evil.token, "GET", "/api/v1/backups");
  ASSERT_TRUE(r && data_of(*r).is_array() && data_of(*r).as_array().size() == 1u);
  const auto item = data_of(*r).as_array()[0].as_object();
  const std::string id = std::to_string(item.at("id").to_number<std::int64_t>());
  const std::string url(item.at("filename").as_string());
  // The ten characters of /wormhole/ are cut off together with the address before them; what
  // remains is the path below the storage folder.
  const std::string stored = dest->cfg.Storage.Path + "/" + url.substr(url.find("/wormhole/") + 10);
  EXPECT_TRUE(std::filesystem::exists(stored));
  EXPECT_TRUE(item.at("detail").is_string());
  r = dest->call(opra.token, "DELETE", "/api/v1/backups/" + id);
  EXPECT_TRUE(r && r->status == 200);
  EXPECT_FALSE(std::filesystem::exists(stored));
  // Without its last four characters the name is that of the payload file beside the archive.
  // Deleting a backup has to remove both.
  EXPECT_FALSE(std::filesystem::exists(stored.substr(0, stored.size() - 4)));
  EXPECT_EQ(target_db->sql("SELECT count(*) FROM backups"), "0");

  // a participant with a session the guard has cached, and an operator allowed "0010A"
  const std::string token = "session-token-of-p8";
  target_db->sql("INSERT INTO pesertas (id, sesi, no_ujian, agama_id, jurusan_id, nama, password, api_token, status, "
            "antiblock) VALUES ('p8', 1, 'U-008', '', '', 'Dodi', 'x', '" +
            util::GetHash(token) + "', 1, false);");
  // This request does more than check access: it makes the guard remember the participant. The
  // refusal after the restore then shows that the remembered session was dropped too, and not just
  // the row.
  r = dest->call(token, "GET", "/probe/peserta");
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "");
  r = dest->call(opra.token, "GET", "/probe/0010A");
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "");

  // the restore, uploaded: the archive holds the source's participants, roles and accounts, and
  // one entry that cannot be written
  {
    // The payload is taken from the source's real backup and put into a smaller archive, with one
    // file that can be written and one, a/b.png, that cannot because its name lacks the leading
    // slash.
    helper::ArchiveReader reader(archive);
    const std::string payload = reader.Read(*reader.payload());
    make_zip(uploads.path() + "/upload.zip", {{"backup.qorv", payload}, {"/storage/ok.png", "x"}, {"a/b.png", "x"}});
  }
  const std::string boundary = "----cbtbackup";
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"master\"; filename=\"master.zip\"\r\n"
                     "Content-Type: application/zip\r\n\r\n" +
                     read_file(uploads.path() + "/upload.zip") + "\r\n--" + boundary + "--\r\n";
  r = dest->call(evil.token, "POST", "/api/v1/backups",
                 {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // A partial restore answers with status 200 and code 01: the data is in place, and the message
  // carries the number of files that could not be written, here 1.
  EXPECT_EQ(code_of(*r), "01");
  EXPECT_NE(message_of(*r).find(" 1 "), std::string::npos) << message_of(*r);
  EXPECT_EQ(boost::json::serialize(data_of(*r)), R"({"caches_rebuilt":true,"texts":[]})");
  EXPECT_EQ(read_file(dest->cfg.Storage.Path + "/ok.png"), "x");

  // at once: the removed participant is refused, the operator's role lost "0010A", and the
  // administrators the restore removed are signed out
  r = dest->call(token, "GET", "/probe/peserta");
  EXPECT_TRUE(r && r->status == 400) << (r ? r->body : "");
  // A 403 and not a sign-in error: the operator's account was in the archive, so the session goes
  // on, but the role's rows now come from the source, which gives OPRA 0023B alone.
  r = dest->call(opra.token, "GET", "/probe/0010A");
  EXPECT_TRUE(r && r->status == 403) << (r ? r->body : "");
  r = dest->call(opra.token, "GET", "/api/v1/backup-generate");
  EXPECT_TRUE(r && r->status == 200) << "OPRA holds 0023B now: " << (r ? r->body : "");
  // The head's account was not in the archive, so the restore removed it. The token was valid when
  // the upload was sent and is refused from the next request on.
  r = dest->call(evil.token, "GET", "/api/v1/backups");
  EXPECT_TRUE(r && r->status != 200 && message_of(*r) == "error when solve user credential") << (r ? r->body : "");
  EXPECT_EQ(target_db->sql("SELECT string_agg(menu_code, ',' ORDER BY menu_code) FROM role_menus WHERE role_code = 'OPRA'"),
            "0023B");
}

// Both restore routes take back archives larger than the server's upload cap, since a backup
// has no cap of its own; an archive that cannot fit in the storage folder is refused on its head.
TEST_F(MasterBackup, RestoreRoutesTakeArchivesAboveTheUploadCap) {
  http::ServerOptions smallUploads;
  smallUploads.max_upload_size = 64 * 1024;
  // The restore limit is set to 2 to the power of 60 bytes, far above any archive here. The upload
  // cap stays at 64 KB, so the test shows that restores are not held to it and that the free space
  // decides at the end.
  target(true, true, true, smallUploads, std::int64_t{1} << 60);
  auto call = [&](std::string_view m, std::string_view t, const cbt::testing::HeaderList& h, std::string_view b) {
    return dest->call("", m, t, h, b);
  };
  const auto evil = authtest::sign_in_new_admin(*dest->repo.UserRepository, call, "EVIL", "Kepala", "bk_big");
  // 256 KB is four times the upload cap. Random bytes do not shrink when zipped, where repeated
  // ones could bring the archive below the cap and leave nothing tested.
  std::string big(256 * 1024, '\0');  // incompressible: the archive stays larger than the cap
  util::RandomBytes(std::span(reinterpret_cast<unsigned char*>(big.data()), big.size()));
  const std::string boundary = "----cbtrestore";
  auto upload = [&](const std::string& target, const std::string& field, const std::string& zip) {
    const std::string body =
        cbt::testing::multipart_body(boundary, {{field, "arsip.zip", read_file(zip), "application/zip"}});
    return dest->call(evil.token, "POST", target, {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                      body);
  };
  const std::string s = dest->cfg.Storage.Path;

  auto r = upload("/api/v1/backups", "master",
                  crafted(util::EncryptAES(R"({"rooms":[{"Id":"r","Code":"C","Name":"N"}]})", kKey),
                          {{"/storage/big.bin", big}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(code_of(*r), "00") << r->body;
  EXPECT_TRUE(read_file(s + "/big.bin") == big);
  EXPECT_EQ(target_db->sql("SELECT id FROM rooms"), "r");
  // An archive with the same large file goes to an ordinary upload route. The 413 shows that the
  // cap is in force on this server, so the success above is a matter of the route.
  r = upload("/api/v1/medias-bin", "file", crafted("x", {{"/storage/big.bin", big}}));
  EXPECT_TRUE(r && r->status == 413) << "other uploads keep the server's cap: " << (r ? r->body : "");

  // the bank restore, with one file that cannot be written: its folder's place holds a file
  const std::string bank = util::EncryptAES(
      R"({"Banksoal":{"Id":"b-big","KodeBanksoal":"BESAR"},"Medias":[)"
      R"({"Id":"d1","Name":"directory-media-own","IsDirectory":true,"ParentId":{"String":"b-big","Valid":true}},)"
      R"({"Id":"d2","Name":"directory-media-blocked","IsDirectory":true,"ParentId":{"String":"b-big","Valid":true}}]})",
      kKey);
  // A plain file takes the name of a folder the bank needs, so a.png cannot be created below it.
  // The other folder is still written, and the answer counts one file.
  write_file(s + "/directory-media-blocked", "not a folder");
  r = upload("/api/v1/banksoals-restore", "master",
             crafted(bank, {{"/directory-media-own/audio.mp3", big}, {"/directory-media-blocked/a.png", "x"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(code_of(*r), "01");
  EXPECT_EQ(message_of(*r), "data berhasil dipulihkan, tetapi 1 file tersimpan tidak dapat ditulis");
  EXPECT_TRUE(read_file(s + "/directory-media-own/audio.mp3") == big);
  // The code is searched with LIKE because the restore adds a hyphen and a further part to the
  // bank's own code.
  EXPECT_EQ(target_db->sql("SELECT count(*) FROM banksoals WHERE kode_banksoal LIKE 'BESAR-%'"), "1");

  // larger than the free space (which others change meanwhile): refused on the head, before the
  // body is sent
  const auto free = util::FreeBytes(s);
  // The test needs a known size of the free space, since the length announced below is worked out
  // from it.
  ASSERT_TRUE(free);
  for (const char* route : {"/api/v1/backups", "/api/v1/banksoals-restore"}) {
    cbt::testing::HttpClient client("127.0.0.1", static_cast<unsigned short>(dest->port));
    ASSERT_TRUE(client.connect());
    // Sends the head alone and no body, so an answer can arrive only if the server decides on
    // Content-Length. The length is twice the free space plus 1 GB, which leaves room for other
    // programs freeing space in the meantime.
    ASSERT_TRUE(client.send_raw(std::string("POST ") + route + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                evil.token + "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                                "\r\nContent-Length: " + std::to_string(*free * 2 + (1ull << 30)) + "\r\n\r\n"));
    r = client.read_response();
    ASSERT_TRUE(r) << route;
    // 507 is the HTTP status for insufficient storage. It differs from the 413 of the ordinary
    // uploads, where a fixed cap is the reason.
    EXPECT_EQ(r->status, 507) << route;
    EXPECT_EQ(code_of(*r), "01");
    EXPECT_NE(message_of(*r).find("ruang kosong folder penyimpanan tidak cukup"), std::string::npos) << r->body;
  }
}

// More rows than one statement may bind: the inserts are split, all inside the one transaction.
TEST_F(MasterBackup, TenThousandParticipantsAndTwentyThousandQuestionsInOneRestore) {
  target();
  // PostgreSQL takes at most 65535 bound values in a statement. With the fifteen columns the seed
  // rows fill, 10000 participants would need 150000, so one insert cannot carry them.
  domain::BackupGenerated doc;
  for (int i = 0; i < 10000; ++i) {
    domain::Peserta p;
    p.Id = "p-" + std::to_string(i);
    p.NoUjian = "U-" + std::to_string(i);
    p.Nama = "Peserta " + std::to_string(i);
    p.Password = "pw" + std::to_string(i);
    p.CreatedAt = NullTime(Time{1709777103123450});
    doc.pesertas.push_back(std::move(p));
  }
  for (int i = 0; i < 20000; ++i)
    doc.soals.push_back(question("s-" + std::to_string(i), "b1", 1, "<p>soal " + std::to_string(i) + "</p>"));
  EXPECT_EQ(dest->backups().Restore(Context::background(), crafted(helper::SealPayload(doc, kKey))).Unwritten, 0u);
  EXPECT_EQ(target_db->sql("SELECT count(*) FROM pesertas"), "10000");
  EXPECT_EQ(target_db->sql("SELECT count(*) FROM soals"), "20000");
  // The last participant sits in the last part of the split insert. Reading it back with its
  // password shows that this part was written and encrypted like the others.
  EXPECT_EQ(dest->repo.PesertaRepository->FindById(Context::background(), "p-9999").Password, "pw9999");

  // the same, with the last question a duplicate: none of the 30,000 rows stays
  doc.soals.back().Id = doc.soals.front().Id;
  doc.pesertas.resize(5000);
  EXPECT_ANY_THROW(dest->backups().Restore(Context::background(), crafted(helper::SealPayload(doc, kKey))));
  EXPECT_EQ(target_db->sql("SELECT count(*) FROM pesertas"), "10000");
  EXPECT_EQ(target_db->sql("SELECT count(*) FROM soals WHERE id = 's-19999'"), "1");
}

// A password changed, and signed in with, while a restore waits at its rewrite of the accounts:
// the restore compares the account as that change committed it, so the session of the password it
// replaces ends with its commit.
TEST_F(MasterBackup, ARestoreRacingAPasswordChangeEndsTheNewPasswordsSession) {
  target(true, true, true);
  auto& users = *dest->repo.UserRepository;
  auto call = [&](std::string_view m, std::string_view t, const cbt::testing::HeaderList& h, std::string_view b) {
    return dest->call("", m, t, h, b);
  };
  const auto head = authtest::sign_in_new_admin(users, call, "EVIL", "Kepala", "bk_head");
  const auto teacher = authtest::sign_in_new_admin(users, call, "EVAL", "Guru", "bk_guru");
  const std::string email = target_db->sql("SELECT email FROM users WHERE id = '" + teacher.id + "'");
  domain::BackupGenerated doc;
  // Read before the password is changed, so the archive holds the old password's hash. Restoring
  // it therefore undoes the change made during the wait.
  doc.users = users.Find(Context::background());  // the accounts as they are, old password included
  const std::string archive = crafted(helper::SealPayload(doc, kKey));
  auto sign_in = [&](const std::string& password) {
    auto r = call("POST", "/api/v1/token/generate", {{"Content-Type", "application/json"}},
                  json::to_json(dto::AuthReq{email, password}));
    return r && r->status == 200 ? authtest::field_text(data_of(*r), "token") : std::string();
  };
  // True when the server still accepts the token. An empty token gives false, as no Authorization
  // header is sent then.
  auto valid = [&](const std::string& token) {
    auto r = dest->call(token, "GET", "/api/v1/token/validate");
    return r && r->status == 200;
  };

  // The head's row comes before the teacher's: the restore's delete waits there, the teacher's
  // row not yet taken.
  locktest::LockHolder row(dest->db);
  // The lock is held by a session of its own until commit is called. It stops the restore in the
  // middle of its transaction, which gives the password change a fixed place in time.
  row.run("SELECT 1 FROM users WHERE id = '" + head.id + "' FOR UPDATE");
  // Runs in a thread because the call blocks until the lock is released; the test has to act in
  // the meantime.
  std::thread restore([&] { EXPECT_EQ(dest->backups().Restore(Context::background(), archive).Unwritten, 0u); });
  // The result is kept and asserted after the join. Returning here would destroy a thread that is
  // still running, which ends the whole program.
  const bool waited = row.await_waiters(1);
  std::string renewed;
  if (waited) {
    // The head changes the teacher's password while the restore waits. This goes through because
    // the restore has not reached the teacher's row yet; once it had, the request would wait as
    // well.
    auto r = dest->call(head.token, "PUT", "/api/v1/users/" + teacher.id, {{"Content-Type", "application/json"}},
                        R"({"name":"Guru","email":")" + email + R"(","role":"EVAL","password":"baru-456"})");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "");
    renewed = sign_in("baru-456");
    EXPECT_TRUE(valid(renewed));
  }
  // The lock must be given up before the join, since the restore cannot finish while it is held.
  row.commit();
  restore.join();
  ASSERT_TRUE(waited) << "the restore never waited at its rewrite";
  EXPECT_FALSE(renewed.empty());
  // The new token was valid a moment before. The restore put the old password back, so each
  // session begun under the new one has to end, though the archive knows nothing of it.
  EXPECT_FALSE(valid(renewed)) << "a session of the password the restore replaced";
  EXPECT_FALSE(valid(teacher.token));
  EXPECT_TRUE(valid(head.token)) << "an account the restore left as it was keeps its session";
  EXPECT_TRUE(sign_in("baru-456").empty());
  // The old password works again, which shows that the account itself was restored and not merely
  // signed out.
  EXPECT_FALSE(sign_in("rahasia-123").empty());
}

// Every restore, master or bank, waits for the one running and then works on what that one
// committed; each is started once the one before it is seen waiting, through the real routes.
// Two master restores: the tables hold one archive's rows, the same archive twice is no duplicate.
// Two bank restores of one subject the database lacks: both banks, one subject. A bank restore
// during a master restore: its bank names a subject that exists. A failed bank restore beside one
// that found its media file in place: the file the other's rows name is on disk. One that cannot
// wait within its deadline is refused with a message saying so, having written nothing.
TEST_F(MasterBackup, RestoresRunOneAtATime) {
  target(true, true, true);
  auto call = [&](std::string_view m, std::string_view t, const cbt::testing::HeaderList& h, std::string_view b) {
    return dest->call("", m, t, h, b);
  };
  const auto head = authtest::sign_in_new_admin(*dest->repo.UserRepository, call, "EVIL", "Kepala", "bk_order");
  const std::string storage = dest->cfg.Storage.Path;
  // Makes a master archive from ids alone. Each subject also brings one bank that names it, so the
  // bank and subject tables are replaced together and no bank is left without its subject.
  auto majors = [&](const V& ids, const V& subjects = {}) {
    domain::BackupGenerated doc;
    for (const auto& id : ids) doc.jurusans.push_back({id, "K-" + id, "Jurusan " + id});
    for (const auto& id : subjects) {
      domain::Matpel m;
      m.Id = id;
      m.KodeMapel = "K-" + id;
      doc.matpels.push_back(m);
      domain::Banksoal b;
      b.Id = "bank-of-" + id;
      b.KodeBanksoal = "MASTER-" + id;
      b.MatpelId = id;
      doc.banksoals.push_back(b);
    }
    return crafted(helper::SealPayload(doc, kKey));
  };
  // A bank of subject `subject` (the archive's own subject row) with one file in media folder
  // `folder`.
  auto bank = [&](const std::string& code, const std::string& subject, const std::string& folder) {
    domain::BackupBanksoalData d;
    // Bank and media rows get new ids on each call, so two archives have the subject and, when
    // asked for, the folder in common and nothing else.
    d.Banksoal.Id = util::NewUUID();
    d.Banksoal.KodeBanksoal = code;
    d.Banksoal.MatpelId = subject;
    d.Subject.Id = subject;
    d.Subject.KodeMapel = "K-" + subject;
    d.Subject.Nama = std::string("Mapel ") + subject;
    domain::Media dir;
    dir.Id = util::NewUUID();
    dir.Name = folder;
    dir.IsDirectory = true;
    // The media rows form a chain: the folder names the bank as its parent, and the file names the
    // folder's row.
    dir.ParentId = d.Banksoal.Id;
    domain::Media file;
    file.Id = util::NewUUID();
    file.Name = folder + "/x.png";
    file.ParentId = dir.Id;
    d.Medias = {dir, file};
    // The content is made from the folder name, so the check at the end can work out what each
    // file must hold without keeping a copy.
    return crafted(helper::SealPayload(d, kKey), {{"/" + folder + "/x.png", "bytes of " + folder}});
  };
  const std::string boundary = "----cbtorder";
  auto upload = [&](const std::string& route, const std::string& zip) {
    return dest->call(head.token, "POST", route, {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                      cbt::testing::multipart_body(boundary, {{"master", "arsip.zip", read_file(zip), "application/zip"}}));
  };
  const std::string kMaster = "/api/v1/backups", kBank = "/api/v1/banksoals-restore";
  const std::string a = majors({"a1", "a2"}), b = majors({"b1"});
  const std::string shared = "directory-media-shared";
  // Leaves exactly one row, old. The hold locks the rows it finds, and on an empty table it would
  // lock none, so the first restore would not wait.
  const char* resetMajors = "DELETE FROM jurusans; INSERT INTO jurusans (id, kode, nama) VALUES ('old', 'OLD', 'Lama');";
  const char* orphans =
      "SELECT count(*) FROM banksoals b WHERE NOT EXISTS (SELECT 1 FROM matpels m WHERE m.id = b.matpel_id)";

  using Release = locktest::LockHolder::Release;
  // One upload: its route, its archive and whether it should end with 200 and code 00, or with 500
  // and the message about the bank.
  struct Step {
    std::string route, archive;
    bool succeeds;
  };
  struct Case {
    const char* what;
    std::string setup;  // on the target, before the hold
    std::string hold;   // what the second session holds until every step waits
    // A hold that locks existing rows ends with a commit. One that inserts a subject is rolled
    // back, so that its row vanishes and the first restore writes the archive's own; after a
    // commit the code X would stay, while the check expects K-m-new.
    Release release;
    std::vector<Step> steps;
    std::vector<std::pair<std::string, std::string>> rows;  // query, rows afterwards
    V files;                                                // stored files afterwards
  } cases[] = {
      {"two archives", resetMajors, "SELECT 1 FROM jurusans FOR UPDATE", Release::Commit,
       {{kMaster, a, true}, {kMaster, b, true}},
       {{"SELECT string_agg(id, ',' ORDER BY id) FROM jurusans", "b1"}}},
      {"the same archive twice", resetMajors, "SELECT 1 FROM jurusans FOR UPDATE", Release::Commit,
       {{kMaster, a, true}, {kMaster, a, true}},
       {{"SELECT string_agg(id, ',' ORDER BY id) FROM jurusans", "a1,a2"}}},
      // the first waits at the subject the hold inserts uncommitted, the second behind it
      {"two bank restores naming a missing subject", "", "INSERT INTO matpels (id, kode_mapel) VALUES ('m-new', 'X')",
       Release::Rollback,
       {{kBank, bank("ONE", "m-new", "directory-media-one"), true},
        {kBank, bank("TWO", "m-new", "directory-media-two"), true}},
       {{"SELECT count(*) || kode_mapel FROM matpels WHERE id = 'm-new' GROUP BY kode_mapel", "1K-m-new"},
        {"SELECT count(*) FROM banksoals WHERE matpel_id = 'm-new'", "2"}},
       {"directory-media-one/x.png", "directory-media-two/x.png"}},
      // the master restore waits at its rewrite, holding the restore lock; the bank restore
      // behind it then finds the master's subjects, which lack its own
      {"a bank restore during a master restore",
       std::string(resetMajors) + "INSERT INTO matpels (id, kode_mapel) VALUES ('m-old', 'OLD');",
       "SELECT 1 FROM jurusans FOR UPDATE", Release::Commit,
       {{kMaster, majors({"c1"}, {"m-master"}), true}, {kBank, bank("AFTER", "m-old", "directory-media-after"), true}},
       {{orphans, "0"},
        {"SELECT string_agg(kode_banksoal, ',' ORDER BY kode_banksoal) FROM banksoals WHERE kode_banksoal NOT LIKE "
         "'AFTER-%'",
         "MASTER-m-master"},
        {"SELECT count(*) FROM banksoals WHERE kode_banksoal LIKE 'AFTER-%' AND matpel_id = 'm-old'", "1"},
        {"SELECT string_agg(id, ',' ORDER BY id) FROM matpels", "m-master,m-old"}},
       {"directory-media-after/x.png"}},
      // the first writes the shared file, then waits at the subject and fails at its bank; the
      // second, behind it, must find the file on disk when its rows name it
      {"a failed restore beside one that counted on its files",
       "CREATE FUNCTION refuse_bank() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
       "IF NEW.kode_banksoal LIKE 'FAIL-%' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$;"
       "CREATE TRIGGER refuse_bank BEFORE INSERT ON banksoals FOR EACH ROW EXECUTE FUNCTION refuse_bank();",
       "INSERT INTO matpels (id, kode_mapel) VALUES ('m-shared', 'X')", Release::Rollback,
       {{kBank, bank("FAIL", "m-shared", shared), false}, {kBank, bank("KEEP", "m-shared", shared), true}},
       {{"SELECT count(*) FROM banksoals WHERE kode_banksoal LIKE 'FAIL-%'", "0"},
        {"SELECT count(*) FROM banksoals WHERE kode_banksoal LIKE 'KEEP-%'", "1"},
        {"SELECT string_agg(name, ',') FROM medias WHERE name LIKE '" + shared + "/%'", shared + "/x.png"}},
       {shared + "/x.png"}},
  };
  // The cases share one database and run in this order, so rows of earlier ones may still be
  // there. The set-up resets what a case depends on, and the queries name the ids or codes they
  // mean.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.setup.empty()) target_db->sql(c.setup);
    locktest::LockHolder holder(dest->db);
    holder.run(c.hold);
    // The vector has its full size before a thread starts. Each thread writes to its own element,
    // and nothing is moved while they run.
    std::vector<std::optional<cbt::testing::HttpResponse>> answers(c.steps.size());
    std::vector<std::thread> threads;
    bool waited = true;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      // The index is captured by value; by reference, the thread could read it after the loop has
      // moved on.
      threads.emplace_back([&, i] { answers[i] = upload(c.steps[i].route, c.steps[i].archive); });
      // Step i is started, then i + 1 waiting sessions are awaited, which fixes the order of the
      // restores. The call stands before the && so that it is made even after an earlier miss;
      // turned round, it would be skipped.
      waited = holder.await_waiters(static_cast<std::int64_t>(i + 1)) && waited;
    }
    if (c.release == Release::Commit)
      holder.commit();
    else
      holder.rollback();
    for (auto& t : threads) t.join();
    EXPECT_TRUE(waited) << "a restore never waited";
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& r = answers[i];
      if (!r) {
        // A missing answer is reported and the step skipped, since the checks below read the
        // answer. The remaining steps are still looked at.
        ADD_FAILURE() << "step " << i << ": no answer";
        continue;
      }
      if (c.steps[i].succeeds) {
        EXPECT_EQ(r->status, 200) << "step " << i << ": " << r->body;
        EXPECT_EQ(code_of(*r), "00") << "step " << i << ": " << r->body;
      } else {
        EXPECT_EQ(r->status, 500) << "step " << i << ": " << r->body;
        // Just the last case has a step that fails. Its trigger raises the text refused, which
        // must not reach the client.
        EXPECT_EQ(message_of(*r), "cadangan tidak dapat dipulihkan: data banksoals tidak dapat ditulis")
            << "the database's text stays in the log: " << r->body;
      }
    }
    for (const auto& [query, rows] : c.rows) EXPECT_EQ(target_db->sql(query), rows) << query;
    // The part of the path before the first slash is the media folder, from which bank made the
    // content. For the shared folder this shows that the failed restore did not take the file with
    // it.
    for (const auto& f : c.files) EXPECT_EQ(read_file(storage + "/" + f), "bytes of " + f.substr(0, f.find('/'))) << f;
  }

  // A restore of either kind that cannot wait for the one running within its deadline.
  target_db->sql(resetMajors);
  locktest::LockHolder holder(dest->db);
  holder.run("SELECT 1 FROM jurusans FOR UPDATE");
  // This restore passes the restore lock and then stops at the locked major, so it is still
  // running while the others try.
  std::thread first([&] { EXPECT_NO_THROW(dest->backups().Restore(Context::background(), a)); });
  const bool waited = holder.await_waiters(1);
  if (waited) {
    const std::string late = bank("LATE", "m-late", "directory-media-late");
    // Both kinds of restore behind one signature, so the same deadline and the same message are
    // checked for each.
    const std::function<void(const Context&)> seconds[] = {
        [&](const Context& ctx) { dest->backups().Restore(ctx, b); },
        [&](const Context& ctx) { service::RestoreBanksoal(ctx, dest->repo, dest->cfg, late); }};
    for (const auto& second : seconds) {
      try {
        // The holder is released after this loop, so the running restore cannot finish within the
        // two seconds. The call has to end by its deadline and name the real reason, not a general
        // timeout.
        second(Context::background().with_timeout(std::chrono::seconds(2)));
        ADD_FAILURE() << "restored beside a running restore";
      } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "pemulihan cadangan lain sedang berjalan, silakan coba lagi setelah selesai");
      }
    }
    EXPECT_FALSE(std::filesystem::exists(storage + "/directory-media-late")) << "a refused bank restore writes nothing";
  }
  // Released whether or not the wait was seen, because the join after it would otherwise not
  // return. The assertion on waited comes last for the same reason.
  holder.commit();
  first.join();
  ASSERT_TRUE(waited) << "the first restore never waited";
  // The archive a is in place and b is not: the refused restore did not run later, after the lock
  // became free.
  EXPECT_EQ(target_db->sql("SELECT string_agg(id, ',' ORDER BY id) FROM jurusans"), "a1,a2");
  EXPECT_EQ(target_db->sql("SELECT count(*) FROM banksoals WHERE kode_banksoal LIKE 'LATE-%'"), "0");
}

// The role permission maps, whose read of every role's rows fails after the restore.
class RefusingRoleMenus final : public domain::RoleMenuRepository {
 public:
  // Wraps the real repository and takes the flag by reference, so the test can switch the failure
  // on and off while the server runs. It is atomic because server threads read it.
  RefusingRoleMenus(std::shared_ptr<domain::RoleMenuRepository> inner, const std::atomic<bool>& refusing)
      : inner_(std::move(inner)), refusing_(refusing) {}
  void DeleteAllTx(const Context& ctx, domain::Tx& tx) override { inner_->DeleteAllTx(ctx, tx); }
  std::vector<domain::RoleMenu> Find(const Context& ctx) override {
    // Reading all roles at once fails, while FindByRole still works. That leaves the way by which
    // a single role's permissions are read when they are needed.
    if (refusing_) throw std::runtime_error("role_menus: permission denied");
    return inner_->Find(ctx);
  }
  std::vector<domain::RoleMenu> FindByRole(const Context& ctx, const std::string& role) override {
    return inner_->FindByRole(ctx, role);
  }
  void Replace(const Context& ctx, const std::string& role, const std::vector<domain::RoleMenu>& rows) override {
    inner_->Replace(ctx, role, rows);
  }
  void SaveAllTx(const Context& ctx, domain::Tx& tx, const std::vector<domain::RoleMenu>& rows) override {
    inner_->SaveAllTx(ctx, tx, rows);
  }

 private:
  std::shared_ptr<domain::RoleMenuRepository> inner_;
  const std::atomic<bool>& refusing_;
};

// A restore after which the permission maps cannot be rebuilt says so in its answer; each role's
// map is then read from the restored rows at its next use, so sign-in and the guards go on with
// the restored rights. The next restore that can rebuild them says that too.
TEST_F(MasterBackup, ARestoreWhoseRoleMapsCannotBeRebuiltLeavesSignInWorking) {
  std::atomic<bool> refusing{false};
  // The flag is false while the server is built, so the first loading of the permissions succeeds.
  // The wrapper goes in through the seam, before the services are made.
  target(true, true, true, {}, 0, [&](container::Repository& r) {
    r.RoleMenuRepository = std::make_shared<RefusingRoleMenus>(r.RoleMenuRepository, refusing);
  });
  auto& users = *dest->repo.UserRepository;
  auto call = [&](std::string_view m, std::string_view t, const cbt::testing::HeaderList& h, std::string_view b) {
    return dest->call("", m, t, h, b);
  };
  const auto head = authtest::sign_in_new_admin(users, call, "EVIL", "Kepala", "bk_maps");
  const std::string email = target_db->sql("SELECT email FROM users WHERE id = '" + head.id + "'");
  domain::BackupGenerated doc;
  doc.users = users.Find(Context::background());
  doc.role_menus = dest->repo.RoleMenuRepository->Find(Context::background());
  // A code added in the archive alone. Seeing it in a later answer proves that the rights come
  // from the restored rows and not from a map kept from before.
  doc.role_menus.push_back({"EVIL", "0099Z"});  // a right the archive adds
  const std::string archive = crafted(helper::SealPayload(doc, kKey));
  const std::string boundary = "----cbtmaps";
  auto upload = [&] {
    return dest->call(head.token, "POST", "/api/v1/backups",
                      {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                      cbt::testing::multipart_body(boundary,
                                                   {{"master", "master.zip", read_file(archive), "application/zip"}}));
  };

  refusing = true;
  auto r = upload();
  ASSERT_TRUE(r);
  // The restore itself counts as successful, with status 200 and code 00. The failed rebuilding
  // shows only as caches_rebuilt false in the data.
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(code_of(*r), "00") << r->body;
  EXPECT_EQ(boost::json::serialize(data_of(*r)), R"({"caches_rebuilt":false,"texts":[]})");
  r = dest->call(head.token, "GET", "/api/v1/backups");
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "");
  r = call("POST", "/api/v1/token/generate", {{"Content-Type", "application/json"}},
           json::to_json(dto::AuthReq{email, "rahasia-123"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // The sign-in answer holds the added code although the maps could not be rebuilt, so the role's
  // rows were read at this request.
  EXPECT_NE(r->body.find("0099Z"), std::string::npos) << r->body;
  const auto teacher = authtest::sign_in_new_admin(users, call, "EVAL", "Guru", "bk_maps_guru");
  // The teacher's role has not been used since the restore, so this covers a second role whose
  // permissions have to be fetched first.
  r = dest->call(teacher.token, "GET", "/probe/0010A");
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "");

  refusing = false;
  r = upload();
  ASSERT_TRUE(r);
  EXPECT_EQ(boost::json::serialize(data_of(*r)), R"({"caches_rebuilt":true,"texts":[]})") << r->body;
  // The key marks maps that still have to be read again. A successful rebuilding must remove it as
  // well as report true.
  EXPECT_FALSE(dest->cache->Find(domain::kMenusPendingKey));
  r = dest->call(head.token, "GET", "/api/v1/backups");
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "");
}

TEST_F(MasterBackup, DeleteTransactionEmptiesTheSevenTables) {
  target(true);
  target_db->sql(
      "INSERT INTO check_answers (id, banksoal_id, peserta_id, jawab_id, jadwal_id, corrected_by) "
      "VALUES ('ca', 'b', 'p', 'j', 'jd', 'u');");
  const V tables{"check_answers", "devices", "hasil_ujians", "jadwals", "jadwals_peserta", "jawaban_pesertas",
                 "siswa_ujians"};
  // One of the seven tables holds a row, so its count shows the deletion; the others are checked
  // to be empty and to exist under these names.
  dest->backups().DeleteTransaction(Context::background());
  for (const auto& t : tables) EXPECT_EQ(target_db->sql("SELECT count(*) FROM " + t), "0") << t;
  dest->backups().DeleteTransaction(Context::background());  // already empty: no error

  // a table that cannot be emptied: nothing is emptied and the failure is reported
  target_db->sql("INSERT INTO check_answers (id, banksoal_id, peserta_id, jawab_id, jadwal_id, corrected_by) "
            "VALUES ('ca', 'b', 'p', 'j', 'jd', 'u');"
            "CREATE FUNCTION no_delete() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'locked'; END $$;"
            "CREATE TRIGGER no_delete BEFORE DELETE ON siswa_ujians FOR EACH STATEMENT EXECUTE FUNCTION no_delete();");
  // The trigger fires once for each statement, so it raises its error even though siswa_ujians
  // holds no rows; a row trigger would stay silent. The row in check_answers must survive, which
  // shows that the seven deletions stand or fall together.
  EXPECT_ANY_THROW(dest->backups().DeleteTransaction(Context::background()));
  EXPECT_EQ(target_db->sql("SELECT count(*) FROM check_answers"), "1");
}

}  // namespace
