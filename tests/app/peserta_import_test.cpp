// The participant workbook (all or nothing, 1 to 10,000 rows, a workbook saved by LibreOffice
// Calc, rows that only carry formatting) and the photo archive, also against an edit at once.
#include <gtest/gtest.h>

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "app/lock_holder.hpp"
#include "app/peserta_fixture.hpp"
#include "app/scan_fixture.hpp"
#include "app/storage_fixture.hpp"
#include "app/zip_fixture.hpp"
#include "service/photo_zip.hpp"

namespace {

using namespace cbt;
using namespace cbt::pesertatest;
using Rows = std::vector<std::vector<std::string>>;

const std::vector<std::string> kHeader{"sesi", "no_ujian", "nama", "password", "jurusan", "agama"};

class PesertaImport : public ::testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    s = std::make_unique<PesertaServer>();
    major = s->prefix + "-J";
    religion = s->prefix + "-A";
  }
  std::vector<std::string> row(const std::string& n, const std::string& sesi = "1") {
    return {sesi, s->no(n), "Siswa " + n, "pw-" + n, major, religion};
  }
  std::optional<HttpResponse> import(const Rows& rows) {
    return s->upload("/api/v1/pesertas-master", "master", workbook(rows, s->uploads.path()));
  }
  std::string count() {
    return s->sql("SELECT count(*) FROM pesertas WHERE no_ujian LIKE " + sql_text(s->prefix + "%"));
  }
  std::unique_ptr<PesertaServer> s;
  std::string major, religion;
};

TEST_F(PesertaImport, OneHundredAndTenThousand) {
  for (int size : {1, 100, 10000}) {
    SCOPED_TRACE(size);
    Rows rows{kHeader};
    for (int i = 0; i < size; ++i) rows.push_back(row(std::to_string(size) + "-" + std::to_string(i)));
    const auto start = std::chrono::steady_clock::now();
    auto r = import(rows);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << "no answer in time";
    ASSERT_EQ(r->status, 200) << r->body;
    // within the route's time (how fast belongs to the benchmarks): a workbook answered past it
    // has not been imported
    EXPECT_LT(took, std::chrono::seconds(60));
  }
  EXPECT_EQ(count(), "10101");
  EXPECT_EQ(s->sql("SELECT status || '|' || antiblock || '|' || coalesce(ava, 'null') || '|' || "
                   "coalesce(api_token, 'null') || '|' || (created_at IS NOT NULL) || '|' || agama_id || '|' || "
                   "jurusan_id FROM pesertas WHERE no_ujian = " + sql_text(s->no("1-0"))),
            "1|false|null|null|true|" + s->agamaId + "|" + s->jurusanId);
  EXPECT_EQ(s->repo.PesertaRepository->FindByNoUjian(Context::background(), s->no("100-7")).Password, "pw-100-7");
}

TEST_F(PesertaImport, UnfitWorkbooksStoreNothing) {
  auto shortRow = row("s2");
  shortRow.pop_back();  // F empty: five cells
  auto unknownMajor = row("m2");
  unknownMajor[4] = "NOPE";
  auto unknownBoth = row("b2");
  unknownBoth[4] = "NOPE";
  unknownBoth[5] = "NADA";
  s->peserta("taken");
  struct Case {
    const char* name;
    Rows rows;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"wrong column count", {kHeader, row("s1"), shortRow}, "Invalid format template"},
      {"blank row between", {kHeader, row("s1"), {}, row("s3")}, "Invalid format template"},
      {"unknown major", {kHeader, row("m1"), unknownMajor}, "Jurusan kode [NOPE] tidak ditemukan"},
      {"religion first", {kHeader, unknownBoth}, "Agama kode [NADA] tidak ditemukan"},
      {"stored number, last row", {kHeader, row("n1"), row("taken")}, "No ujian [" + s->no("taken") + "] sudah digunakan"},
      {"number twice", {kHeader, row("t1"), row("t1")}, "No ujian [" + s->no("t1") + "] sudah digunakan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = import(c.rows);
    ASSERT_TRUE(r) << "no answer in time";
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(code_of(*r), "01");
    EXPECT_EQ(message_of(*r), c.message);
    EXPECT_EQ(count(), "1");
  }
  auto notXlsx = s->upload("/api/v1/pesertas-master", "master", "plain text");
  EXPECT_EQ(notXlsx->status, 500);
  EXPECT_EQ(s->upload("/api/v1/pesertas-master", "other", "x")->status, 400);
}

TEST_F(PesertaImport, ReadingStopsAndFormattedRowsAreNotRows) {
  // A row whose A..F are empty but G holds a value ends the reading; letters in A give slot 0.
  auto r = import({kHeader, row("r1", "abc"), row("r2", "2"), {"", "", "", "", "", "", "catatan"}, row("r3")});
  ASSERT_TRUE(r) << "no answer in time";
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(s->sql("SELECT string_agg(sesi::text, ',' ORDER BY no_ujian) FROM pesertas WHERE no_ujian LIKE " +
                   sql_text(s->prefix + "-r%")),
            "0,2");

  // Empty rows below the last one that only carry formatting.
  util::xlsx::Writer w;
  auto& sh = w.sheet(0);
  const auto bordered = w.add_style(util::xlsx::Style{.border = 1});
  const Rows rows{kHeader, row("f1"), row("f2")};
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t c = 0; c < rows[i].size(); ++c) sh.set_text(int(i), int(c), rows[i][c], bordered);
  for (int i = 3; i < 40; ++i) sh.set_blank(i, 0, bordered);
  const std::string path = s->uploads / "formatted.xlsx";
  w.save(path);
  std::ifstream in(path, std::ios::binary);
  r = s->upload("/api/v1/pesertas-master", "master", std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(r) << "no answer in time";
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(s->sql("SELECT count(*) FROM pesertas WHERE no_ujian LIKE " + sql_text(s->prefix + "-f%")), "2");
}

// Saved by LibreOffice Calc from peserta-libreoffice.csv: numbers are numeric cells there, and the
// password 0042 is a number the sheet shows as 42.
TEST_F(PesertaImport, LibreOfficeWorkbook) {
  auto cleanup = [&] { s->sql("DELETE FROM pesertas WHERE no_ujian IN ('LO-0001', 'LO-0002')"); };
  cleanup();
  const std::string a = util::NewUUID(), j = util::NewUUID();
  s->sql("INSERT INTO agamas (id, kode, nama) VALUES ('" + a + "', 'LO-A', 'LO')");
  s->sql("INSERT INTO jurusans (id, kode, nama) VALUES ('" + j + "', 'LO-J', 'LO')");
  std::ifstream in(std::string(CBT_SOURCE_DIR) + "/tests/fixtures/xlsx/peserta-libreoffice.xlsx", std::ios::binary);
  auto r = s->upload("/api/v1/pesertas-master", "master", std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(r) << "no answer in time";
  EXPECT_EQ(r->status, 200) << r->body;
  const auto p = s->repo.PesertaRepository->FindByNoUjian(Context::background(), "LO-0002");
  EXPECT_EQ(p.Nama, "Budi Santoso");
  EXPECT_EQ(p.Password, "42");
  EXPECT_EQ(p.Sesi, 2);
  EXPECT_EQ(p.JurusanId, j);
  cleanup();
  s->sql("DELETE FROM agamas WHERE id = '" + a + "'");
  s->sql("DELETE FROM jurusans WHERE id = '" + j + "'");
}

// The picture as PNG.
std::string png_of(const std::string& jpeg) {
  VipsImage* img = nullptr;
  EXPECT_EQ(vips_jpegload_buffer(const_cast<char*>(jpeg.data()), jpeg.size(), &img, nullptr), 0);
  void* buf = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(vips_pngsave_buffer(img, &buf, &len, nullptr), 0);
  std::string out(static_cast<char*>(buf), len);
  g_free(buf);
  g_object_unref(img);
  return out;
}

// A zip of the entries (name -> bytes), in that order.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries, const std::string& dir) {
  const std::string path = dir + "/" + util::NewUUID() + ".zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  std::vector<std::string> keep;
  keep.reserve(entries.size());
  for (const auto& [name, bytes] : entries) {
    if (!name.empty() && name.back() == '/') {
      zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    keep.push_back(bytes);
    // A source that zip_file_add refuses stays ours to free.
    zip_source_t* src = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    if (zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) zip_source_free(src);
  }
  zip_close(z);
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(PesertaImport, PhotoZip) {
  const std::string jpg = scantest::plain_jpeg(40, 30, 90), png = png_of(jpg);
  auto a = s->peserta("ph1"), b = s->peserta("ph2");
  auto r = s->upload("/api/v1/pesertas-photos", "photos",
                     zip_of({{"fotos/", ""},
                             {s->no("ph1") + ".jpg", jpg},
                             {"a/" + s->no("ph2") + ".jpg", jpg},
                             {"b/" + s->no("ph2") + ".png", png},
                             {"c/" + s->no("nobody") + ".png", png},
                             {"notes/readme.txt", "not a photo"},
                             {"fake/" + s->no("ph1") + "x.png", "text pretending"}},
                            s->uploads.path()));
  ASSERT_TRUE(r) << "no answer in time";
  ASSERT_EQ(r->status, 200) << r->body;
  const auto data = data_of(*r);
  EXPECT_EQ(data.at("unassigned"),
            boost::json::array({boost::json::value("qorv-output-photo/c/" + s->no("nobody") + ".png")}));
  const auto& notRead = data.at("not_read").as_array();
  ASSERT_EQ(notRead.size(), 2u) << r->body;
  EXPECT_EQ(notRead[0].at("name").as_string(), "notes/readme.txt");
  EXPECT_EQ(std::string(notRead[1].at("name").as_string()), "fake/" + s->no("ph1") + "x.png");
  auto ava = [&](const domain::Peserta& p) { return s->sql("SELECT ava FROM pesertas WHERE id = " + sql_text(p.Id)); };
  EXPECT_EQ(ava(a), "qorv-output-photo/" + s->no("ph1") + ".jpg");
  EXPECT_EQ(ava(b), "qorv-output-photo/b/" + s->no("ph2") + ".png");
  // stored as PNG whatever the name says
  std::ifstream stored(s->storage / ("qorv-output-photo/" + s->no("ph1") + ".jpg"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_TRUE(std::filesystem::exists(s->storage / ("qorv-output-photo/b/" + s->no("ph2") + ".png")));
  EXPECT_FALSE(std::filesystem::exists(s->storage / "qorv-output-photo/notes/readme.txt"));

  auto evil = s->upload("/api/v1/pesertas-photos", "photos", zip_of({{"../" + s->no("ph1") + ".jpg", jpg}}, s->uploads.path()));
  EXPECT_EQ(evil->status, 500);
  EXPECT_EQ(message_of(*evil), "Invalid Path");
  EXPECT_FALSE(std::filesystem::exists(s->storage / (".." + std::string("/") + s->no("ph1") + ".jpg")));
  EXPECT_EQ(ava(a), "qorv-output-photo/" + s->no("ph1") + ".jpg");
  EXPECT_EQ(s->upload("/api/v1/pesertas-photos", "photos", "not a zip")->status, 500);
  EXPECT_EQ(s->upload("/api/v1/pesertas-photos", "master", "x")->status, 400);
}

// A zip whose photos cannot all be read within the upload's time names those left, so that the
// ones read can still be given to their participants: here the time kept for the rows is all the
// request has left, and every photo is named (the files of other kinds by their own reason).
TEST(PhotoZipTime, PhotosLeftWhenTheTimeIsUpAreNamed) {
  cbt::testing::TempDir storage, work;
  const std::string zip = work.path() + "/photos.zip";
  cbt::testing::make_zip(zip, {{"a.jpg", scantest::plain_jpeg(40, 30, 90)},
                               {"b.png", "not read either"},
                               {"c.txt", "notes"}});
  const auto got = service::ExtractPhotoZip(Context::background().with_timeout(std::chrono::seconds(1)), zip,
                                            storage.path());
  EXPECT_TRUE(got.photos.empty());
  ASSERT_EQ(got.not_read.size(), 3u);
  for (const auto* name : {"a.jpg", "b.png"}) {
    SCOPED_TRACE(name);
    const auto it = std::find_if(got.not_read.begin(), got.not_read.end(), [&](const auto& f) { return f.Name == name; });
    ASSERT_NE(it, got.not_read.end());
    EXPECT_EQ(it->Reason, "not read within the upload's time: send it again in a smaller zip");
  }
  EXPECT_EQ(got.not_read.back().Reason, "not a JPEG or PNG photo");
  EXPECT_FALSE(std::filesystem::exists(storage.path() + "/qorv-output-photo/a.jpg"));
}

// Another administrator's photo import or new password commits after the edit read the
// participant and before it writes: the edit, held at the row behind that change, writes only what
// its form changes (the form sends the photo empty and the password as listed), so the photo and
// the new password stay.
TEST_F(PesertaImport, AnEditKeepsAPhotoOrPasswordCommittedMeanwhile) {
  const std::string jpg = scantest::plain_jpeg(40, 30, 90);
  struct Case {
    const char* name;
    std::function<std::optional<HttpResponse>(const domain::Peserta&)> change;
    std::function<void(const domain::Peserta&)> kept;
  };
  const std::vector<Case> cases{
      {"photo import",
       [&](const domain::Peserta& p) {
         return s->upload("/api/v1/pesertas-photos", "photos", zip_of({{p.NoUjian + ".jpg", jpg}}, s->uploads.path()));
       },
       [&](const domain::Peserta& p) {
         EXPECT_EQ(s->sql("SELECT ava FROM pesertas WHERE id = " + sql_text(p.Id)),
                   "qorv-output-photo/" + p.NoUjian + ".jpg");
       }},
      {"new password",
       [&](const domain::Peserta& p) {
         return s->as_admin("POST", "/api/v1/pesertas-regenerate-password", R"({"id":[")" + p.Id + R"("]})");
       },
       [&](const domain::Peserta& p) {
         EXPECT_NE(s->repo.PesertaRepository->FindById(Context::background(), p.Id).Password, "pw");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = s->peserta("race-" + std::to_string(n++));
    s->sql("UPDATE pesertas SET ava = 'qorv-photo-student/old.png' WHERE id = " + sql_text(p.Id));
    const std::string form = R"({"sesi":1,"no_ujian":")" + p.NoUjian + R"(","agama_id":")" + p.AgamaId +
                             R"(","jurusan_id":")" + p.JurusanId + R"(","nama":"Nama Baru","password":"pw",)"
                             R"("status":1,"antiblock":false,"ava":""})";
    std::optional<HttpResponse> changed, edited;
    {
      locktest::LockHolder other(s->db);
      other.run("SELECT id FROM pesertas WHERE id = " + sql_text(p.Id) + " FOR UPDATE");
      // the change queues at the row first, then the edit reads and queues behind it
      std::thread first([&] { changed = c.change(p); });
      const bool changeWaits = other.await_waiters(1);
      std::thread edit([&] { edited = s->as_admin("PUT", "/api/v1/pesertas/" + p.Id, form); });
      const bool editWaits = changeWaits && other.await_waiters(2);
      other.commit();
      first.join();
      edit.join();
      ASSERT_TRUE(editWaits) << "the change and the edit never both waited";
    }
    ASSERT_TRUE(changed && edited);
    EXPECT_EQ(changed->status, 200) << changed->body;
    EXPECT_EQ(edited->status, 200) << edited->body;
    EXPECT_EQ(s->sql("SELECT nama FROM pesertas WHERE id = " + sql_text(p.Id)), "Nama Baru");
    c.kept(p);
  }
}

// Two imports of overlapping numbers in opposite orders ([x, w, y] and [y, v, x]), each stopped
// after its first number at a number (w, v) that another transaction holds uncommitted and then
// gives up. In workbook order each would next wait for the number the other took first, a
// deadlock that PostgreSQL ends by failing one of them with its own text; in number order they
// queue. One import stores its three participants, the other names a number as already used and
// stores nothing.
TEST_F(PesertaImport, ImportsInOppositeOrdersQueue) {
  const std::string x = s->no("opp-x"), y = s->no("opp-y"), w = s->no("opp-w"), v = s->no("opp-v");
  auto book = [&](const std::vector<std::string>& numbers) {
    Rows rows{kHeader};
    for (const auto& n : numbers) rows.push_back({"1", n, "Siswa " + n, "pw", major, religion});
    return workbook(rows, s->uploads.path());
  };
  const auto first = book({x, w, y}), second = book({y, v, x});
  std::optional<HttpResponse> r[2];
  dbtest::LogCapture log;  // they queue: no deadlock for the retry to mend
  {
    locktest::LockHolder hold(s->db);
    hold.run("INSERT INTO pesertas (id, no_ujian) VALUES (" + sql_text(util::NewUUID()) + ", " + sql_text(w) + "), (" +
             sql_text(util::NewUUID()) + ", " + sql_text(v) + ")");
    ASSERT_TRUE(hold.release_once_waited(
        {[&] { r[0] = s->upload("/api/v1/pesertas-master", "master", first); },
         [&] { r[1] = s->upload("/api/v1/pesertas-master", "master", second); }},
        locktest::LockHolder::Release::Rollback))
        << "the imports never both waited on the held numbers";
  }
  ASSERT_TRUE(r[0] && r[1]);
  EXPECT_EQ(log.text().find("[DB CONFLICT]"), std::string::npos) << log.text();
  int stored = 0;
  for (const auto& one : r) {
    EXPECT_EQ(one->body.find("deadlock"), std::string::npos) << one->body;
    if (one->status == 200) {
      ++stored;
      continue;
    }
    EXPECT_EQ(one->status, 500) << one->body;
    const std::string m = message_of(*one);
    EXPECT_TRUE(m == "No ujian [" + x + "] sudah digunakan" || m == "No ujian [" + y + "] sudah digunakan") << m;
  }
  EXPECT_EQ(stored, 1);
  const std::string winner = r[0]->status == 200 ? x + "," + w + "," + y : v + "," + x + "," + y;
  auto sorted = [](std::string list) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at <= list.size();) {
      const auto comma = std::min(list.find(',', at), list.size());
      parts.push_back(list.substr(at, comma - at));
      at = comma + 1;
    }
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
    return out;
  };
  EXPECT_EQ(s->sql("SELECT string_agg(no_ujian, ',' ORDER BY no_ujian) FROM pesertas WHERE no_ujian IN (" +
                   sql_text(x) + ", " + sql_text(y) + ", " + sql_text(w) + ", " + sql_text(v) + ")"),
            sorted(winner));
}

}  // namespace
