// The settings routes over the real settings service, settings copy, general cache and storage
// helper; the table is an in-memory stand-in (see admin_fixture.hpp), but for the batches on the
// real table at the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "app/admin_fixture.hpp"
#include "app/lock_holder.hpp"

namespace cbt::admintest {
namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// Keeps the order of the response, so a single comparison checks both values and sequence. Data
// that is no array becomes one marker pair carrying its JSON; the comparison then fails and shows
// what came instead.
Items items_of(const boost::json::value& data) {
  Items out;
  if (!data.is_array()) return {{"<not a list>", json::to_json(data)}};
  for (auto& e : data.as_array()) out.push_back({text_of(e.at("code")), text_of(e.at("value"))});
  return out;
}

// Expected in the exam package when the stored finish text is empty, as SetUp leaves it: the
// service fills in this default instead of serving an empty value.
const std::string kFinishText =
    "<p>Ujian ini hanyalah salah satu dari banyak langkah yang akan kalian lalui. Dan <strong>hari ini</strong>, "
    "kalian membuktikan bahwa kalian mampu. Banggalah pada diri kalian sendiri!</p>";

class SettingRoutes : public ::testing::Test {
 protected:
  // The two switches are set to opposite values so that a package mixing them up is noticed:
  // AI_ACTIVE must come out "Y" and SOCKET_ACTIVE "N".
  void SetUp() override {
    Options o;
    o.database = false;
    o.ai_active = true;
    o.ws_active = false;
    srv_ = std::make_unique<AdminServer>(o);
    // These rows go straight into the table, past the service. Packages are served from the copy,
    // so the Load that ends SetUp has to follow the last put; a row put later stays unseen by
    // packages until the copy is refreshed.
    auto& s = *srv_->settings;
    s.put("INSTANT_NAME", "SMA Negeri 1");
    s.put("INSTANT_CITY", "Bandung");
    // Image settings hold a path relative to the storage folder. The public address and
    // "/wormhole/" are put in front when the setting is served.
    s.put("INSTANT_LOGO_1712LGX", "qorv-setting/logo.png");
    s.put("INSTANT_KOP_1712LGX", "");
    s.put("EXAM_TEXT_WELCOME_PARSEDXX88", "<p>Selamat</p><img src=\"{{.BaseURL}}/wormhole/a.png\">");
    s.put("EXAM_TEXT_FINISH_PARSEDXX88", "");
    s.put("EXAM_THEME", "2");
    s.put("SECRET_QORV_LOGOUT_ACTIVE", "01");
    s.put("SECRET_QORV_BROWSER", "s3cret");
    // AUTO_BLOCK has no row
    srv_->helper.SettingSingletonHelper->Load(bg_);
  }

  // Calls without a user, since packages are public. A bad status is recorded as a failure but
  // does not stop the test, and no answer at all gives an empty list. Tests index the result by
  // position, so they depend on the fixed order of the package.
  Items package(const std::string& pc) {
    auto r = srv_->call("GET", "/api/v1/settings?pc=" + pc);
    EXPECT_TRUE(r && r->status == 200 && code_of(*r) == "00") << (r ? r->body : "no answer");
    return r ? items_of(data_of(*r)) : Items{};
  }

  Context bg_ = Context::background();
  std::unique_ptr<AdminServer> srv_;
};

TEST_F(SettingRoutes, PackagesServeTheCopyWithComputedItemsLast) {
  const std::string base = kAssetURL;
  // The row "qorv-setting/logo.png" comes back as the base address plus
  // "/wormhole/qorv-setting/logo.png", and {{.BaseURL}} inside the welcome text is replaced by the
  // same base. AUTO_BLOCK, which has no row, is listed with an empty value rather than dropped.
  EXPECT_EQ(package("or1F6hqi-exam-site"),
            (Items{{"INSTANT_NAME", "SMA Negeri 1"},
                   {"INSTANT_CITY", "Bandung"},
                   {"INSTANT_LOGO_1712LGX", base + "/wormhole/qorv-setting/logo.png"},
                   {"EXAM_TEXT_WELCOME_PARSEDXX88", "<p>Selamat</p><img src=\"" + base + "/wormhole/a.png\">"},
                   {"EXAM_TEXT_FINISH_PARSEDXX88", kFinishText},
                   {"EXAM_THEME", "2"},
                   {"SECRET_QORV_LOGOUT_ACTIVE", "01"},
                   {"AUTO_BLOCK", ""},
                   {"SOCKET_ACTIVE", "N"},
                   {"AI_ACTIVE", "Y"},
                   {"QORV_VERSION", "4.7.0"},
                   {"INSTANT_EDITABLE", "Y"}}));
  // an empty image setting stays empty (no URL to nothing)
  EXPECT_EQ(package("vvFPPTu-dashboard-admin"),
            (Items{{"INSTANT_NAME", "SMA Negeri 1"},
                   {"INSTANT_CITY", "Bandung"},
                   {"INSTANT_LOGO_1712LGX", base + "/wormhole/qorv-setting/logo.png"},
                   {"INSTANT_KOP_1712LGX", ""},
                   {"SOCKET_ACTIVE", "N"},
                   {"AI_ACTIVE", "Y"},
                   {"QORV_VERSION", "4.7.0"},
                   {"INSTANT_EDITABLE", "Y"}}));
}

TEST_F(SettingRoutes, PackageCodeMissingUnknownOrCached) {
  // A missing parameter and an empty one are treated alike: a plain 400 before any package is
  // looked up. An unknown code gets the JSON envelope with status 500 instead.
  for (const char* target : {"/api/v1/settings", "/api/v1/settings?pc="}) {
    auto r = srv_->call("GET", target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << target;
    EXPECT_EQ(r->body, "Bad Request") << target;
  }
  // This is the beginning of a valid package code, so it also shows that codes must match whole
  // and not by prefix.
  auto r = srv_->call("GET", "/api/v1/settings?pc=vvFPPTu");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(code_of(*r), "01");
  EXPECT_EQ(message_of(*r), "package setting not found");
  EXPECT_EQ(text_of(data_of(*r)), "");

  // Only the exam site's package may be cached by the participants' browsers, and only when asked.
  r = srv_->call("GET", "/api/v1/settings?pc=or1F6hqi-exam-site");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Cache-Control"), nullptr);

  // Options are taken when the server is built, so caching needs a second server. Nothing is put
  // into its settings here, yet the package must still have its full length. The socket switch is
  // the reverse of the fixture's, so its item has to flip to "Y".
  Options o;
  o.database = false;
  o.cache_in_exam = true;
  o.ws_active = true;
  AdminServer cached(o);
  r = cached.call("GET", "/api/v1/settings?pc=or1F6hqi-exam-site");
  ASSERT_TRUE(r && r->header("Cache-Control"));
  EXPECT_EQ(*r->header("Cache-Control"), "max-age=60");
  auto items = items_of(data_of(*r));
  // Eight items come from settings and four are computed, so positions 8 and 9 are the first two
  // computed ones. The assertion also guards the indexing below.
  ASSERT_EQ(items.size(), 12u);
  EXPECT_EQ(items[8], (std::pair<std::string, std::string>{"SOCKET_ACTIVE", "Y"}));
  EXPECT_EQ(items[9], (std::pair<std::string, std::string>{"AI_ACTIVE", "N"}));
  // The dashboard package stays without the header even on the server where caching is switched
  // on.
  r = cached.call("GET", "/api/v1/settings?pc=vvFPPTu-dashboard-admin");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Cache-Control"), nullptr);
}

TEST_F(SettingRoutes, UpdateStoresImagesAndPlaceholdersAndIsVisibleAtOnce) {
  const std::string png = make_picture(false);
  // Each item takes a different path through the update: plain text, text containing the public
  // address, a picture as data URL, and an image setting being emptied.
  std::string body = "[" 
      "{\"code\":\"INSTANT_NAME\",\"value\":\"SMA Negeri 2\"},"
      "{\"code\":\"EXAM_TEXT_WELCOME_PARSEDXX88\",\"value\":\"<img src='" + std::string(kAssetURL) +
      "/wormhole/qorv-setting/w.png'> " + kAssetURL + "\"},"
      "{\"code\":\"INSTANT_LOGO_1712LGX\",\"value\":\"" + data_url("image/png", png) + "\"},"
      "{\"code\":\"INSTANT_KOP_1712LGX\",\"value\":\"\"}]";
  auto r = srv_->as("admin-1", "PATCH", "/api/v1/settings", body);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(code_of(*r), "00");
  EXPECT_EQ(text_of(data_of(*r)), "");

  auto& s = *srv_->settings;
  EXPECT_EQ(s.value("INSTANT_NAME"), "SMA Negeri 2");
  // The public address occurs twice in the text sent, once followed by a path and once alone. Both
  // must be turned into the placeholder before the row is written.
  EXPECT_EQ(s.value("EXAM_TEXT_WELCOME_PARSEDXX88"), "<img src='{{.BaseURL}}/wormhole/qorv-setting/w.png'> {{.BaseURL}}");
  const std::string logo = s.value("INSTANT_LOGO_1712LGX");
  // The file gets a generated name of 36 hex digits and dashes, so the test can check its shape
  // but not its value. The row keeps the relative path, which is why the same string finds the
  // file under the storage folder and, prefixed, forms the URL.
  EXPECT_TRUE(std::regex_match(logo, std::regex("qorv-setting/[0-9a-f-]{36}\\.png"))) << logo;
  EXPECT_TRUE(is_png(cbt::testing::read_file(srv_->storage / logo)));
  // An empty value clears an image setting; it is not decoded as a picture, which would have
  // refused the whole batch.
  EXPECT_EQ(s.value("INSTANT_KOP_1712LGX"), "");

  // the public package reads the refreshed copy at once
  auto items = package("or1F6hqi-exam-site");
  ASSERT_EQ(items.size(), 12u);
  EXPECT_EQ(items[0].second, "SMA Negeri 2");
  EXPECT_EQ(items[2].second, std::string(kAssetURL) + "/wormhole/" + logo);
  EXPECT_EQ(items[3].second, "<img src='" + std::string(kAssetURL) + "/wormhole/qorv-setting/w.png'> " + kAssetURL);

  // the stored placeholder follows a new public address
  config::Config moved = srv_->cfg;
  moved.Server.ServerAssetURL = "http://10.0.0.7:8080";
  // Shares the table and the copy with the first service and differs just in its public address.
  // No new Load or rewrite of rows is needed, because the address is filled in at reading time.
  auto other = service::NewSettingService(srv_->repo, srv_->helper, moved);
  auto again = other->PackagedSetting(bg_, "or1F6hqi-exam-site");
  EXPECT_EQ(again[3].Value, "<img src='http://10.0.0.7:8080/wormhole/qorv-setting/w.png'> http://10.0.0.7:8080");
}

// Files under the settings' image folder, however the folder came to be.
std::size_t stored_images(const AdminServer& srv) {
  // The folder need not exist before the first picture is stored; that counts as zero, and
  // iterating over a missing folder would throw.
  const auto dir = srv.storage / "qorv-setting";
  if (!std::filesystem::exists(dir)) return 0;
  std::size_t n = 0;
  // The bool adds 1 for a regular file and 0 for a subfolder, whose contents are visited in turn.
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) n += f.is_regular_file();
  return n;
}

// A batch is written whole or not at all: whichever item fails, no row changes, the copy keeps
// the values it had and no image of the batch stays stored.
TEST_F(SettingRoutes, UpdateWritesTheWholeBatchOrNothing) {
  const std::string png = data_url("image/png", make_picture(false));
  struct Case {
    const char* name;
    std::string body;
    std::string message;
    bool table_fails = false;
  };
  // Each batch opens with a valid new city, so writing item by item would leave a changed row
  // behind. Three of them also carry a good picture, which must not remain on disk after the
  // refusal. The messages differ per case to prove that the batch failed for the intended reason.
  const std::vector<Case> cases{
      {"the current image's public URL is no data URL",
       "[{\"code\":\"INSTANT_CITY\",\"value\":\"Garut\"},"
       "{\"code\":\"INSTANT_KOP_1712LGX\",\"value\":\"" + png + "\"},"
       "{\"code\":\"INSTANT_LOGO_1712LGX\",\"value\":\"" + std::string(kAssetURL) + "/wormhole/qorv-setting/logo.png\"}]",
       "invalid image, base64 invalid cannot read the stream"},
      {"a GIF", "[{\"code\":\"INSTANT_CITY\",\"value\":\"Garut\"},"
                "{\"code\":\"INSTANT_LOGO_1712LGX\",\"value\":\"" + data_url("image/gif", "GIF89a") + "\"}]",
       "invalid image, extension not support: a GIF picture, declared as image/gif; send the picture as JPEG or PNG"},
      {"a code without a row, after an image",
       "[{\"code\":\"INSTANT_CITY\",\"value\":\"Depok\"},{\"code\":\"INSTANT_LOGO_1712LGX\",\"value\":\"" + png +
           "\"},{\"code\":\"NO_SUCH_CODE\",\"value\":\"x\"}]",
       "Data yang diminta tidak ditemukan"},
      {"a table that refuses the write",
       "[{\"code\":\"INSTANT_CITY\",\"value\":\"Bogor\"},{\"code\":\"INSTANT_LOGO_1712LGX\",\"value\":\"" + png + "\"}]",
       "table unavailable", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The refusal is switched on just around the one request, so it cannot leak into the checks or
    // the next case.
    srv_->settings->fail_updates(c.table_fails);
    auto r = srv_->as("admin-1", "PATCH", "/api/v1/settings", c.body);
    srv_->settings->fail_updates(false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(code_of(*r), "01");
    EXPECT_EQ(message_of(*r), c.message);
    EXPECT_EQ(srv_->settings->value("INSTANT_CITY"), "Bandung");
    EXPECT_EQ(srv_->settings->value("INSTANT_LOGO_1712LGX"), "qorv-setting/logo.png");
    EXPECT_EQ(srv_->settings->value("INSTANT_KOP_1712LGX"), "");
    EXPECT_EQ(srv_->settings->value("NO_SUCH_CODE"), "<no row>");
    // Position 1 of the dashboard package is the city. It is read through the copy, whereas the
    // checks above look at the table.
    EXPECT_EQ(package("vvFPPTu-dashboard-admin")[1].second, "Bandung");
    // Zero is the right count although the logo row names a file: SetUp stored the path alone,
    // with no picture behind it.
    EXPECT_EQ(stored_images(*srv_), 0u);
  }

  // the same code twice: the later value, as item by item; one image stored, the one kept
  auto r = srv_->as("admin-1", "PATCH", "/api/v1/settings",
                    "[{\"code\":\"INSTANT_CITY\",\"value\":\"Garut\"},{\"code\":\"INSTANT_KOP_1712LGX\",\"value\":\"" +
                        png + "\"},{\"code\":\"INSTANT_CITY\",\"value\":\"Depok\"}]");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(srv_->settings->value("INSTANT_CITY"), "Depok");
  EXPECT_EQ(package("vvFPPTu-dashboard-admin")[1].second, "Depok");
  // The refused batches left nothing, so the one file must be the picture of this batch.
  EXPECT_EQ(stored_images(*srv_), 1u);
  EXPECT_TRUE(std::filesystem::exists(srv_->storage / srv_->settings->value("INSTANT_KOP_1712LGX")));
}

TEST_F(SettingRoutes, UpdateRefusesUnboundBodiesAndStrangers) {
  struct Case {
    const char* content_type;
    const char* body;
  };
  // In order: no body, an object instead of an array, a code that is a number, broken JSON, and a
  // well-formed batch under the wrong content type.
  for (const Case& c : {Case{"application/json", ""}, Case{"application/json", "{\"code\":\"INSTANT_NAME\"}"},
                        Case{"application/json", "[{\"code\":1}]"}, Case{"application/json", "[{]"},
                        Case{"text/plain", "[{\"code\":\"INSTANT_NAME\",\"value\":\"x\"}]"}}) {
    // Sends the headers by hand to choose the content type. The user is included so that the 400
    // is due to the body and not to a missing sign-in.
    auto r = srv_->call("PATCH", "/api/v1/settings",
                        {{"X-Test-User", "admin-1"}, {"Content-Type", c.content_type}}, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << c.body;
    EXPECT_EQ(r->body, "Bad Request") << c.body;
  }
  EXPECT_EQ(srv_->settings->value("INSTANT_NAME"), "SMA Negeri 1");

  // The mirror image of the loop above: the body is in order but there is no user, so the answer
  // is 401 and the row stays.
  auto r = srv_->call("PATCH", "/api/v1/settings", {{"Content-Type", "application/json"}},
                      "[{\"code\":\"INSTANT_NAME\",\"value\":\"x\"}]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(srv_->settings->value("INSTANT_NAME"), "SMA Negeri 1");
}

TEST_F(SettingRoutes, CodesReadTheTableSplitAtCommasOnly) {
  // changed "outside the server": the table route sees it at once, the package keeps the copy
  srv_->settings->put("INSTANT_NAME", "SMA Luar");
  // Five names are asked for and three come back. "%20INSTANT_CITY" decodes to a name with a
  // leading space, which is not trimmed and so matches no row; NOPE has none either. Names without
  // a row are left out silently.
  auto r = srv_->as("admin-1", "GET", "/api/v1/settings/codes?pc=INSTANT_NAME,%20INSTANT_CITY,INSTANT_LOGO_1712LGX,"
                                      "EXAM_TEXT_WELCOME_PARSEDXX88,NOPE");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto items = items_of(data_of(*r));
  // Sorted so that the test does not depend on the order in which the table returns its rows.
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (Items{{"EXAM_TEXT_WELCOME_PARSEDXX88",
                           "<p>Selamat</p><img src=\"" + std::string(kAssetURL) + "/wormhole/a.png\">"},
                          {"INSTANT_LOGO_1712LGX", std::string(kAssetURL) + "/wormhole/qorv-setting/logo.png"},
                          {"INSTANT_NAME", "SMA Luar"}}));
  // The put above changed the table without refreshing the copy, so the package still shows the
  // old name.
  EXPECT_EQ(package("vvFPPTu-dashboard-admin")[0].second, "SMA Negeri 1");

  r = srv_->as("admin-1", "GET", "/api/v1/settings/codes?pc=");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "Bad Request");
  r = srv_->call("GET", "/api/v1/settings/codes?pc=INSTANT_NAME");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

TEST_F(SettingRoutes, ValidateSecretComparesWithTheExamClientSecret) {
  auto svc = srv_->svc.SettingService;
  EXPECT_NO_THROW(svc->ValidateSecret(bg_, "s3cret"));
  // Nothing, a shortened secret, a trailing space and another letter case: the comparison is
  // exact, without trimming or case folding.
  for (const char* wrong : {"", "s3cre", "s3cret ", "S3CRET"}) {
    // Caught by hand to check the message as well. ADD_FAILURE records an acceptance without
    // leaving the loop, so the remaining values are still tried.
    try {
      svc->ValidateSecret(bg_, wrong);
      ADD_FAILURE() << "accepted " << wrong;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "validating secret failed");
    }
  }
  // an empty secret admits nobody, not even an empty presentation
  std::string body = "[{\"code\":\"SECRET_QORV_BROWSER\",\"value\":\"\"}]";
  // Goes through the route rather than a plain put, because the update also refreshes the copy.
  ASSERT_EQ(srv_->as("admin-1", "PATCH", "/api/v1/settings", body)->status, 200);
  EXPECT_THROW(svc->ValidateSecret(bg_, ""), domain::Failure);
}

// The settings routes on the real table, with codes of this test's own (the table is shared by
// parallel test processes): a text setting and an image setting.
class SettingTable : public ::testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    Options o;
    o.settings_table = true;
    srv_ = std::make_unique<AdminServer>(o);
    text_ = dbtest::uniq("TEST_BATCH");
    // Carries the same ending as the image settings of the first fixture, so that its value is
    // handled as a picture. Built on text_, it also falls under the prefix that TearDown deletes.
    image_ = text_ + "_1712LGX";
    // Inserted behind the service's back, hence the Load that follows. The old picture is a path
    // without a file, so the storage folder starts out empty.
    test::run_sql("INSERT INTO settings (code, value) VALUES ('" + text_ + "', 'before'), ('" + image_ +
                  "', 'qorv-setting/old.png')");
    srv_->helper.SettingSingletonHelper->Load(bg_);
  }
  void TearDown() override {
    // srv_ is still null when SetUp ends before building the server, and then no rows were
    // inserted. The prefix covers both rows and any further code derived from text_.
    if (srv_) test::run_sql("DELETE FROM settings WHERE code LIKE '" + text_ + "%'");
  }
  // The inner select sits in coalesce so that one value comes back even without a row; "<no row>"
  // stays distinct from a row holding an empty value.
  std::string row(const std::string& code) {
    return test::run_sql("SELECT coalesce((SELECT value FROM settings WHERE code = '" + code + "'), '<no row>')");
  }
  std::string batch(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string b = "[";
    // A length above 1 means that an item already follows the bracket, so a comma is due. Items
    // {A, x} and {B, y} give [{"code":"A","value":"x"},{"code":"B","value":"y"}], in the order
    // passed, which the test with opposite orders relies on.
    for (const auto& [c, v] : items) b += (b.size() > 1 ? "," : "") + ("{\"code\":" + json::quote(c) + ",\"value\":" + json::quote(v) + "}");
    return b + "]";
  }
  // Reads the server's copy, to be compared with row(), which reads the table itself.
  std::string copy(const std::string& code) { return srv_->helper.SettingSingletonHelper->Get(bg_, code); }

  Context bg_ = Context::background();
  std::unique_ptr<AdminServer> srv_;
  std::string text_, image_;
};

// A known code with an image and a code without a row: the batch is refused before anything is
// stored or written, in the table, the copy and the storage folder alike.
TEST_F(SettingTable, ABatchWithAnUnknownCodeWritesNothing) {
  const std::string png = data_url("image/png", make_picture(false));
  // Derived from text_, so no parallel test can own it and TearDown would remove it if it were
  // written after all.
  const std::string unknown = text_ + "_absent";
  auto r = srv_->as("admin-1", "PATCH", "/api/v1/settings",
                    batch({{text_, "after"}, {image_, png}, {unknown, "x"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500) << r->body;
  EXPECT_EQ(message_of(*r), "Data yang diminta tidak ditemukan");
  EXPECT_EQ(row(text_), "before");
  EXPECT_EQ(row(image_), "qorv-setting/old.png");
  EXPECT_EQ(row(unknown), "<no row>");
  EXPECT_EQ(copy(text_), "before");
  EXPECT_EQ(copy(image_), "qorv-setting/old.png");
  EXPECT_EQ(stored_images(*srv_), 0u);

  // The same batch minus the unknown code succeeds, which shows that this code alone caused the
  // refusal.
  r = srv_->as("admin-1", "PATCH", "/api/v1/settings", batch({{text_, "after"}, {image_, png}}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(row(text_), "after");
  EXPECT_EQ(copy(text_), "after");
  // The file name is generated, so the copy is compared with the table instead of a fixed value.
  EXPECT_EQ(copy(image_), row(image_));
  EXPECT_TRUE(std::filesystem::exists(srv_->storage / row(image_)));
}

// Two batches of the same codes in opposite orders, both held at the rows until both wait: neither
// deadlocks, the table ends with one batch whole (never a mix), and the copy ends as the table.
TEST_F(SettingTable, TwoBatchesAtOnceEndWithOneWholeInTableAndCopy) {
  const std::string png = data_url("image/png", make_picture(false));
  // Sized beforehand, so each callback fills its own element and the vector never reallocates
  // while the batches are running.
  std::vector<std::optional<cbt::testing::HttpResponse>> answers(2);
  {
    locktest::LockHolder other(srv_->db);
    // Locks both rows, so neither batch can write them while the lock is held. Without it one
    // batch might finish before the other starts, and the test would pass without any overlap.
    other.run("SELECT code FROM settings WHERE code IN ('" + text_ + "', '" + image_ + "') FOR UPDATE");
    ASSERT_TRUE(other.release_once_waited({
        [&] { answers[0] = srv_->as("admin-1", "PATCH", "/api/v1/settings", batch({{text_, "one"}, {image_, ""}})); },
        [&] { answers[1] = srv_->as("admin-2", "PATCH", "/api/v1/settings", batch({{image_, png}, {text_, "two"}})); },
    })) << "the batches never both waited";
  }
  for (const auto& a : answers) {
    ASSERT_TRUE(a);
    // A batch aborted by a deadlock would answer with an error, so two 200s show that both went
    // through one after the other.
    EXPECT_EQ(a->status, 200) << a->body;
  }
  const std::string text = row(text_), image = row(image_);
  // The two batches leave distinguishable pairs: "one" with an empty image, or "two" with a new
  // path. A mix such as "one" with a picture, or "two" with an empty image or the old path,
  // satisfies neither side of the check below.
  const bool second = text == "two" && image.starts_with("qorv-setting/") && image != "qorv-setting/old.png";
  EXPECT_TRUE((text == "one" && image.empty()) || second) << text << " / " << image;
  // Either batch may win, so the copy is held against the row as read. A refresh from the earlier
  // batch landing last would show here as a difference.
  EXPECT_EQ(copy(text_), text);
  EXPECT_EQ(copy(image_), image);
}

}  // namespace
}  // namespace cbt::admintest
