// The media library routes over the real service, repository (test database) and storage helper.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/admin_fixture.hpp"

namespace cbt::admintest {
namespace {

using cbt::testing::FormPart;
using cbt::testing::list_files;
using cbt::testing::read_file;

// Each field is text as the query prints it, so the yes/no columns hold "t" or "f". The order must
// match the SELECT in rows_of, which fills the fields by position.
struct Row {
  std::string id, name, is_directory, parent_id, created, updated_null;
};

// Rows of "medias" whose parent is `parent`, oldest first.
std::vector<Row> rows_of(const std::string& parent) {
  // Rows created at the same moment are ordered by id, so the result has a fixed order.
  std::string out = test::run_sql(
      "SELECT id, name, is_directory, parent_id, created_at IS NOT NULL, updated_at IS NULL FROM medias "
      "WHERE parent_id = '" + parent + "' ORDER BY created_at, id");
  std::vector<Row> rows;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::string::size_type start = 0, bar;
    while ((bar = line.find('|', start)) != std::string::npos) {
      f.push_back(line.substr(start, bar - start));
      start = bar + 1;
    }
    // The last field has no bar after it, so the loop above does not pick it up.
    f.push_back(line.substr(start));
    // A line without exactly six fields is skipped silently. That covers blank lines, but a name
    // containing a bar would make its row vanish too.
    if (f.size() == 6) rows.push_back({f[0], f[1], f[2], f[3], f[4], f[5]});
  }
  return rows;
}

// A fixed prefix and 26 characters from digits and capitals without I, L, O and U, the alphabet
// and length of a ULID.
const std::regex kDirName("directory-media-[0-9A-HJKMNP-TV-Z]{26}");

class MediaRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    srv_ = std::make_unique<AdminServer>();
    // A fresh owner for each test: rows_of(owner_) then sees this test's rows alone, whatever else
    // the database holds.
    owner_ = util::NewUUID();
  }

  std::optional<cbt::testing::HttpResponse> upload_json(const std::string& body, const std::string& user = "admin-1") {
    return srv_->as(user, "POST", "/api/v1/medias", body);
  }
  std::optional<cbt::testing::HttpResponse> upload_file(const std::vector<FormPart>& parts) {
    // The same boundary has to appear in the header and in the body, or the server cannot split
    // the parts.
    const std::string boundary = "xYzBoundary42";
    return srv_->call("POST", "/api/v1/medias-bin",
                      {{"X-Test-User", "admin-1"}, {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                      cbt::testing::multipart_body(boundary, parts));
  }
  // The storage path answered by a successful upload.
  std::string stored(const std::optional<cbt::testing::HttpResponse>& r) {
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    // Without an answer the path is empty, so callers have to cope with that.
    EXPECT_TRUE(r && r->status == 200 && code_of(*r) == "00") << (r ? r->body : "no answer");
    return r ? storage_path_of(text_of(data_of(*r))) : std::string();
  }

  std::unique_ptr<AdminServer> srv_;
  std::string owner_;
};

TEST_F(MediaRoutes, FirstUploadMakesTheOwnersFolderAndLaterOnesReuseIt) {
  const std::string png = make_picture(false);
  const std::string a = stored(upload_json("{\"parent_id\":\"" + owner_ + "\",\"media\":\"" +
                                           data_url("image/png", png) + "\"}"));
  auto rows = rows_of(owner_);
  ASSERT_EQ(rows.size(), 1u);
  const Row dir = rows[0];
  EXPECT_TRUE(std::regex_match(dir.name, kDirName)) << dir.name;
  EXPECT_EQ(dir.is_directory, "t");
  EXPECT_EQ(dir.created, "t");
  EXPECT_EQ(dir.updated_null, "t");
  // The answered path is relative to the storage folder: the directory's name, a slash, then a
  // 36-character name made by the server with the extension.
  EXPECT_TRUE(std::regex_match(a, std::regex(dir.name + "/[0-9a-f-]{36}\\.png"))) << a;

  // a JPEG is stored as PNG under a ".jpeg" name; a file of any type keeps its extension
  const std::string b = stored(upload_json("{\"parent_id\":\"" + owner_ + "\",\"media\":\"" +
                                           data_url("image/jpeg", make_picture(true)) + "\"}"));
  EXPECT_TRUE(b.starts_with(dir.name + "/") && b.ends_with(".jpeg")) << b;
  EXPECT_TRUE(is_png(read_file(srv_->storage / b)));
  const std::string c = stored(upload_file({{"parent_id", "", owner_, ""}, {"file", "lagu.mp3", "ID3 bytes", "audio/mpeg"}}));
  EXPECT_TRUE(std::regex_match(c, std::regex(dir.name + "/[0-9a-f-]{36}\\.mp3"))) << c;
  EXPECT_EQ(read_file(srv_->storage / c), "ID3 bytes");
  // the same content twice is two files
  const std::string d = stored(upload_file({{"parent_id", "", owner_, ""}, {"file", "lagu.mp3", "ID3 bytes", ""}}));
  EXPECT_NE(c, d);

  // one file row per stored file, each under the directory row
  auto files = rows_of(dir.id);
  // Four uploads were made, a to d, so four rows are due, however alike their contents.
  ASSERT_EQ(files.size(), 4u);
  std::set<std::string> names;
  for (auto& f : files) {
    EXPECT_EQ(f.is_directory, "f");
    EXPECT_EQ(f.created, "t");
    // A file row's name is its whole storage path, folder included, so it can be compared with the
    // answers directly. A set is used because the order does not matter.
    names.insert(f.name);
  }
  EXPECT_EQ(names, (std::set<std::string>{a, b, c, d}));
  // Still a single row under the owner, so the three later uploads made no folder of their own.
  EXPECT_EQ(rows_of(owner_).size(), 1u);
}

// The client's name contributes its extension and nothing more, and that starts at the last dot:
// "arsip.tar.gz" gives ".gz", and "/etc/passwd" gives none.
TEST_F(MediaRoutes, ClientFileNamesNeverChooseTheFolder) {
  struct Case {
    std::string client_name;
    std::string extension;  // of the stored name
  };
  const std::vector<Case> cases = {
      {"../../../etc/cron.d/evil.sh", ".sh"},
      {"..\\..\\win.ini", ".ini"},
      {"/etc/passwd", ""},
      {"arsip.tar.gz", ".gz"},
      {"README", ""},
  };
  std::string folder;
  for (const auto& c : cases) {
    // The file part comes before parent_id here, the reverse of the test above, so the order of
    // the form parts must not matter.
    const std::string rel = stored(upload_file({{"file", c.client_name, "isi " + c.client_name, ""},
                                                {"parent_id", "", owner_, ""}}));
    ASSERT_FALSE(rel.empty()) << c.client_name;
    auto slash = rel.find('/');
    ASSERT_NE(slash, std::string::npos) << rel;
    // The first case sets the folder and the others must land in the same one, as they share an
    // owner.
    if (folder.empty()) folder = rel.substr(0, slash);
    EXPECT_EQ(rel.substr(0, slash), folder) << c.client_name;
    // The dot of the extension is escaped, since a bare dot in a regex would match any character.
    // With no extension the name must be the 36 characters alone.
    EXPECT_TRUE(std::regex_match(rel.substr(slash + 1), std::regex("[0-9a-f-]{36}" + std::regex_replace(
                                                                       c.extension, std::regex("\\."), "\\."))))
        << c.client_name << " -> " << rel;
    EXPECT_EQ(read_file(srv_->storage / rel), "isi " + c.client_name);
  }
  EXPECT_TRUE(std::regex_match(folder, kDirName)) << folder;
  // nothing landed anywhere else in the storage folder
  for (const auto& f : list_files(srv_->storage.path())) EXPECT_TRUE(f.starts_with(folder + "/")) << f;
}

TEST_F(MediaRoutes, JsonBodiesAreDataURLsOnly) {
  // a JSON body can never switch to binary mode and make the server copy one of its own files
  auto r = upload_json("{\"parent_id\":\"" + owner_ + "\",\"media\":\"/etc/passwd\",\"is_binnary\":true}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(code_of(*r), "01");
  // The path was taken as base64 text and refused as such, which shows that the binary flag in the
  // body had no effect.
  EXPECT_EQ(message_of(*r), "invalid image, base64 invalid cannot read the stream");

  r = upload_json("{\"parent_id\":\"" + owner_ + "\",\"media\":\"" + data_url("image/gif", "GIF89a") + "\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(message_of(*r), "invalid image, extension not support: a GIF picture, declared as image/gif; send the picture as JPEG or PNG");

  // the directory row made by the first attempt stays (steps already done stay done), no file row
  auto rows = rows_of(owner_);
  // Two failed uploads but one directory row: the second attempt found and reused the first one's
  // folder.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows_of(rows[0].id).empty());
  for (const auto& f : list_files(srv_->storage.path())) ADD_FAILURE() << "stored " << f;

  // Bodies that cannot be read as a request get 400 and a plain text, whereas a readable request
  // with an unusable picture gets 500 and a JSON answer with a code.
  for (const char* body : {"", "{\"parent_id\":1}", "{\"media\":", "[]"}) {
    r = upload_json(body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << body;
    EXPECT_EQ(r->body, "Bad Request") << body;
  }
}

TEST_F(MediaRoutes, UploadsWithoutOwnerShareOneFolder) {
  const std::string url = data_url("image/png", make_picture(false));
  const std::string a = stored(upload_json("{\"media\":\"" + url + "\"}"));
  const std::string b = stored(upload_file({{"file", "x.txt", "x", ""}}));
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.substr(0, a.find('/')), b.substr(0, b.find('/')));
  auto dirs = rows_of("");
  // At least one and not exactly one, since this parent is shared by all uploads without an owner
  // and the table may hold rows from other runs. The oldest row is the folder that must be in use.
  ASSERT_GE(dirs.size(), 1u);
  EXPECT_EQ(dirs[0].name, a.substr(0, a.find('/')));
}

TEST_F(MediaRoutes, MultipartWithoutFileOrGuestIsRefused) {
  // The form is well formed but has no part named "file"; a part under another name does not stand
  // in for it.
  auto r = upload_file({{"parent_id", "", owner_, ""}, {"other", "a.png", "x", ""}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "Bad Request");
  r = srv_->as("admin-1", "POST", "/api/v1/medias-bin", "{\"parent_id\":\"x\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);

  for (const char* path : {"/api/v1/medias", "/api/v1/medias-bin"}) {
    // No user header is sent, so the answer is 401 even though the body would not do either.
    r = srv_->call("POST", path, {{"Content-Type", "application/json"}}, "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << path;
  }
  // The refusals come before any folder is made for the owner.
  EXPECT_TRUE(rows_of(owner_).empty());
}

// The first `gate` lookups of the directory row wait for each other (3 s at most), so every
// uploader looks, and looks again, before any has inserted: without its own guard the service
// would then insert one directory row per uploader.
class GatedLookups : public domain::MediaRepository {
 public:
  GatedLookups(std::shared_ptr<domain::MediaRepository> inner, int gate) : inner_(std::move(inner)), gate_(gate) {}
  void DeleteAllTx(const Context& c, domain::Tx& tx) override { inner_->DeleteAllTx(c, tx); }
  std::vector<domain::Media> Find(const Context& c) override { return inner_->Find(c); }
  // The one method that waits; the others pass straight through to the real repository.
  domain::Media FindByParentId(const Context& c, const std::string& id) override {
    {
      std::unique_lock<std::mutex> l(mu_);
      // The caller that completes the count opens the gate. It is never closed again, so later
      // lookups pass without waiting.
      if (++arrived_ >= gate_) open_ = true;
      // The wait returns false when the time is up. That caller then opens the gate for the rest
      // as well, so the test slows down but does not hang.
      if (!cv_.wait_for(l, std::chrono::seconds(3), [&] { return open_; })) open_ = true;  // a caller that never comes
      cv_.notify_all();
    }
    // Outside the block, so the mutex is already released and the lookups can reach the database
    // at the same time.
    return inner_->FindByParentId(c, id);
  }
  std::vector<domain::Media> FindByParentIds(const Context& c, const std::vector<std::string>& ids) override {
    return inner_->FindByParentIds(c, ids);
  }
  void Save(const Context& c, const domain::Media& m) override { inner_->Save(c, m); }
  void SaveAllTx(const Context& c, domain::Tx& tx, const std::vector<domain::Media>& m) override {
    inner_->SaveAllTx(c, tx, m);
  }
  void SaveTx(const Context& c, domain::Tx& tx, const domain::Media& m) override { inner_->SaveTx(c, tx, m); }

 private:
  std::shared_ptr<domain::MediaRepository> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
  const int gate_;
};

TEST_F(MediaRoutes, ConcurrentFirstUploadsMakeOneFolder) {
  container::Repository repo = srv_->repo;
  // Six uploaders with two lookups each make 12. If the service holds some of them back, the count
  // is not reached in time and the 3 s limit opens the gate instead.
  repo.MediaRepository = std::make_shared<GatedLookups>(srv_->repo.MediaRepository, 12);
  auto svc = service::NewMediaService(repo, srv_->helper, srv_->cfg);
  const std::string url = data_url("image/png", make_picture(false));
  // Sized before the threads start, and each thread writes to its own element, so no lock is
  // needed.
  std::vector<std::string> got(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      try {
        got[i] = storage_path_of(svc->Store(Context::background(), dto::CreateMediaReq{owner_, url, false}));
      } catch (const std::exception& e) {
        // An exception leaving a thread would end the whole process. Its text is kept as the
        // result, fails the prefix check below and is printed there.
        got[i] = e.what();
      }
    });
  for (auto& t : threads) t.join();
  auto dirs = rows_of(owner_);
  ASSERT_EQ(dirs.size(), 1u);
  std::set<std::string> distinct;
  for (auto& g : got) {
    EXPECT_TRUE(g.starts_with(dirs[0].name + "/")) << g;
    distinct.insert(g);
  }
  // Same picture, same owner, same moment, and still six different files.
  EXPECT_EQ(distinct.size(), got.size());
  EXPECT_EQ(rows_of(dirs[0].id).size(), got.size());
}

// File rows that cannot be written (directory rows can): the picture stored for such a row must
// go again, as no row names it.
class FailingFileRows : public domain::MediaRepository {
 public:
  explicit FailingFileRows(std::shared_ptr<domain::MediaRepository> inner) : inner_(std::move(inner)) {}
  void DeleteAllTx(const Context& c, domain::Tx& tx) override { inner_->DeleteAllTx(c, tx); }
  std::vector<domain::Media> Find(const Context& c) override { return inner_->Find(c); }
  domain::Media FindByParentId(const Context& c, const std::string& id) override { return inner_->FindByParentId(c, id); }
  std::vector<domain::Media> FindByParentIds(const Context& c, const std::vector<std::string>& ids) override {
    return inner_->FindByParentIds(c, ids);
  }
  // Refuses a row that is not a directory, so the upload gets past making its folder and fails at
  // its last step. SaveTx and SaveAllTx are passed on unchanged.
  void Save(const Context& c, const domain::Media& m) override {
    if (!m.IsDirectory) throw domain::Failure("the row could not be written");
    inner_->Save(c, m);
  }
  void SaveAllTx(const Context& c, domain::Tx& tx, const std::vector<domain::Media>& m) override {
    inner_->SaveAllTx(c, tx, m);
  }
  void SaveTx(const Context& c, domain::Tx& tx, const domain::Media& m) override { inner_->SaveTx(c, tx, m); }

 private:
  std::shared_ptr<domain::MediaRepository> inner_;
};

// A picture refused by its header, or one whose row could not be written, leaves no file.
TEST_F(MediaRoutes, ARefusedPictureLeavesNoFile) {
  container::Repository repo = srv_->repo;
  repo.MediaRepository = std::make_shared<FailingFileRows>(srv_->repo.MediaRepository);
  auto svc = service::NewMediaService(repo, srv_->helper, srv_->cfg);
  const std::string url = data_url("image/png", make_picture(false));
  // The failure has to reach the caller. That the picture is gone is checked at the end, together
  // with the second upload.
  EXPECT_THROW(svc->Store(Context::background(), dto::CreateMediaReq{owner_, url, false}), domain::Failure);

  // An interlaced PNG whose header claims 9000 x 9000 (decoded whole: 243 MB) is refused by name.
  std::string png = make_picture(false);
  // The signature (8 bytes) and the header chunk (25) take up the first 33 bytes, and the edits
  // below reach up to byte 32.
  ASSERT_GT(png.size(), 33u);
  png[28] = 1;  // interlaced
  // Width is at byte 16 and height at 20, each four bytes with the highest first: 0x2328 is 35 *
  // 256 + 40 = 9000. At three bytes a pixel, 9000 x 9000 comes to the 243 MB named above.
  for (std::size_t at : {16u, 20u}) png[at] = 0, png[at + 1] = 0, png[at + 2] = 0x23, png[at + 3] = 0x28;
  // The header was changed, so its checksum must be computed anew; otherwise a decoder could
  // refuse the picture for a wrong checksum before the size is judged. PNG uses CRC-32 over the
  // chunk's type and data, here bytes 12 to 28, without the length field.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 12; i < 29; ++i) {
    crc ^= static_cast<unsigned char>(png[i]);
    // The subtraction gives all ones when the lowest bit is set and zero otherwise, so the
    // polynomial is mixed in only for a set bit.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc = ~crc;
  // The checksum is stored highest byte first in bytes 29 to 32: i = 0 shifts by 24, i = 3 by 0.
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
  auto r = upload_json("{\"parent_id\":\"" + owner_ + "\",\"media\":\"" + data_url("image/png", png) + "\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(message_of(*r).starts_with("image: picture too large to decode whole (9000 x 9000")) << message_of(*r);

  for (const auto& f : list_files(srv_->storage.path())) ADD_FAILURE() << "stored " << f;
  auto dirs = rows_of(owner_);
  // Both attempts used the same folder; its row stays, but no file row hangs under it.
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(rows_of(dirs[0].id).empty());
}

}  // namespace
}  // namespace cbt::admintest
