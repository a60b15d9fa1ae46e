#pragma once
// The real server binary on a scratch database of its own, a head master signed in: what the
// picture tests send their photos, zips and data URLs to, and read the storage folder of.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "app/storage_fixture.hpp"
#include "app/zip_fixture.hpp"
#include "db/db_env.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "util/crypto.hpp"

namespace cbt::picturetest {

inline std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

inline boost::json::value body_of(const cbt::testing::HttpResponse& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  return ec ? boost::json::value(nullptr) : v;
}

inline std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PictureServer : public ::testing::Test {
 protected:
  // `database`: the scratch database's name prefix.
  void StartServer(const std::string& database) {
    db = std::make_unique<dbtest::ScratchDatabase>(database, true);
    srv = std::make_unique<test::ServerProcess>();
    srv->set("DB_NAME", db->name());
    ASSERT_TRUE(srv->start()) << srv->stderr_text();
    const std::string email = dbtest::uniq("kepala") + "@sekolah.test";
    db->sql("INSERT INTO users (id, name, email, password, role, created_at) VALUES (" + q(util::NewUUID()) +
            ", 'Kepala', " + q(email) + ", " + q(util::HashPassword("rahasia-123", 4)) + ", 'EVIL', now())");
    auto r = call("POST", "/api/v1/token/generate", R"({"email":")" + email + R"(","password":"rahasia-123"})", false);
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    token = std::string(body_of(*r).at("data").at("token").as_string());
  }

  std::optional<cbt::testing::HttpResponse> call(std::string_view method, std::string_view target,
                                                  std::string_view body = {}, bool signed_in = true) {
    cbt::testing::HeaderList h;
    if (signed_in) h.push_back({"Authorization", "Bearer " + token});
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    h.push_back({"Connection", "close"});
    cbt::testing::HttpClient client("127.0.0.1", static_cast<unsigned short>(srv->port()), 120000);
    return client.request(method, target, h, body);
  }
  // A multipart form of the parts, signed in.
  std::optional<cbt::testing::HttpResponse> upload(const std::string& target,
                                                    const std::vector<cbt::testing::FormPart>& parts) {
    const std::string boundary = "----picture-boundary";
    cbt::testing::HttpClient client("127.0.0.1", static_cast<unsigned short>(srv->port()), 120000);
    return client.request("POST", target,
                          {{"Authorization", "Bearer " + token},
                           {"Content-Type", "multipart/form-data; boundary=" + boundary},
                           {"Connection", "close"}},
                          cbt::testing::multipart_body(boundary, parts));
  }
  // A zip of the entries, made in the test's own folder.
  std::string zip_of(const std::vector<cbt::testing::RawEntry>& entries) {
    const std::string path = work.path() + "/" + util::NewUUID() + ".zip";
    cbt::testing::make_zip(path, entries);
    return file_bytes(path);
  }
  // The files below a folder of the storage, at any depth.
  std::vector<std::string> files_below(const std::string& folder) {
    std::vector<std::string> out;
    const std::string dir = srv->storage_path() + "/" + folder;
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
      if (e.is_regular_file()) out.push_back(e.path().string());
    return out;
  }
  // A question bank of a subject of its own; its id.
  std::string make_bank(const std::string& subject) {
    const std::string matpel = util::NewUUID();
    db->sql("INSERT INTO matpels (id, kode_mapel, nama, created_at) VALUES (" + q(matpel) + ", " + q(subject) + ", " +
            q(subject) + ", now())");
    const std::string code = dbtest::uniq(subject);
    auto r = call("POST", "/api/v1/banksoals",
                  R"({"kode_banksoal":")" + code + R"(","matpel_id":")" + matpel +
                      R"(","sequence_type":0,"persen":{"pilihan_ganda":100}})");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return db->sql("SELECT id FROM banksoals WHERE kode_banksoal = " + q(code));
  }

  std::unique_ptr<dbtest::ScratchDatabase> db;
  std::unique_ptr<test::ServerProcess> srv;
  cbt::testing::TempDir work;
  std::string token;
};

}  // namespace cbt::picturetest
