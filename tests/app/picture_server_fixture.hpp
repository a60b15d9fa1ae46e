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

#include "app/signed_in_server.hpp"
#include "app/storage_fixture.hpp"
#include "app/zip_fixture.hpp"
#include "db/db_env.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "util/crypto.hpp"

namespace cbt::picturetest {

inline std::string q(const std::string& s) { return cbt::testing::sql_quote(s); }
inline boost::json::value body_of(const cbt::testing::HttpResponse& r) { return cbt::testing::envelope_of(r); }

inline std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PictureServer : public ::testing::Test {
 protected:
  // `database`: the scratch database's name prefix.
  void StartServer(const std::string& database) {
    server = std::make_unique<cbt::testing::SignedInServer>(database);
    ASSERT_TRUE(server->ready()) << server->failure();
    db = server->db.get();
    srv = server->srv.get();
    token = server->token();
  }

  std::optional<cbt::testing::HttpResponse> call(std::string_view method, std::string_view target,
                                                  std::string_view body = {}, bool signed_in = true) {
    return server->call(method, target, body, signed_in);
  }
  // A multipart form of the parts, signed in.
  std::optional<cbt::testing::HttpResponse> upload(const std::string& target,
                                                    const std::vector<cbt::testing::FormPart>& parts) {
    return server->upload(target, parts);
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
  std::string make_bank(const std::string& subject) { return server->make_bank(subject); }

  std::unique_ptr<cbt::testing::SignedInServer> server;
  dbtest::ScratchDatabase* db = nullptr;  // the server's
  test::ServerProcess* srv = nullptr;     // the server's
  cbt::testing::TempDir work;
  std::string token;
};

}  // namespace cbt::picturetest
