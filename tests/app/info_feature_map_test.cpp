// Feature information: the public map from feature codes to the URLs of their files.
#include <gtest/gtest.h>

#include "app/admin_fixture.hpp"

namespace cbt::admintest {
namespace {

// In-memory repository that returns whatever rows holds when it is called. The test keeps its own
// pointer to the object the server uses, so changing rows or fail between requests changes the
// next answer without a new server.
class ListedFeatures : public domain::InfoFeatureRepository {
 public:
  std::vector<domain::InfoFeature> rows;
  bool fail = false;
  std::vector<domain::InfoFeature> FindAll(const Context&) override {
    if (fail) throw domain::Failure("relation \"feature_infos\" does not exist");
    return rows;
  }
};

TEST(InfoFeatures, MapCodesToPublicURLsLaterRowsWinning) {
  auto rows = std::make_shared<ListedFeatures>();
  Options o;
  o.database = false;
  o.features = rows;
  AdminServer srv(o);

  auto r = srv.call("GET", "/api/v1/info-features");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(code_of(*r), "00");
  EXPECT_NE(r->body.find("\"data\":{}"), std::string::npos) << r->body;  // an empty table: {}

  // Rows 1 and 3 share the code 0010, so the map must keep audio/b.mp3 and drop audio/a.mp3. The
  // empty path of 0011 is not skipped: its URL is the bare base, ending in a slash.
  rows->rows = {{1, "Bank soal", "0010", "audio/a.mp3"},
                {2, "Jadwal", "0011", ""},
                {3, "Bank soal (baru)", "0010", "audio/b.mp3"}};
  r = srv.call("GET", "/api/v1/info-features");
  ASSERT_TRUE(r);
  const std::string base = std::string(kAssetURL) + "/wormhole/";
  EXPECT_NE(r->body.find("\"data\":{\"0010\":\"" + base + "audio/b.mp3\",\"0011\":\"" + base + "\"}"),
            std::string::npos)
      << r->body;

  // The text of the exception must reach the client unchanged as the message.
  rows->fail = true;
  r = srv.call("GET", "/api/v1/info-features");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(code_of(*r), "01");
  EXPECT_EQ(message_of(*r), "relation \"feature_infos\" does not exist");
}

TEST(InfoFeatures, ServedFromTheProvisionedTable) {
  CBT_REQUIRE_DB();
  AdminServer srv;
  auto r = srv.call("GET", "/api/v1/info-features");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto data = data_of(*r);
  ASSERT_TRUE(data.is_object()) << r->body;
  // Checked with ASSERT because at() below throws when the key is missing.
  ASSERT_TRUE(data.as_object().contains("0010")) << r->body;
  EXPECT_EQ(text_of(data.at("0010")),
            std::string(kAssetURL) + "/wormhole/directory-generic-gen/feature-info/0010.mp3");
}

}  // namespace
}  // namespace cbt::admintest
