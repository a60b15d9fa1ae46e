/*
 * Checks multipart/form-data handling without a server: picking the boundary out of a
 * Content-Type, cutting a client's file name down to its last element, and running whole bodies
 * through MultipartParser. A parser is built with the boundary and its limits, takes the body
 * through feed() in one or more pieces, and is closed with finish() before its fields and files
 * are read. File parts land on disk in a folder tied to the parser, so their contents are compared
 * by reading them back while the parser is alive.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "http/multipart.hpp"
#include "support/http_client.hpp"

namespace cbt::http::detail {
namespace {

// A path that cannot be opened gives an empty string, not an error, so a missing upload shows up
// as a mismatch with its expected bytes.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Multipart, BoundaryFromContentType) {
  struct Case {
    const char* ct;
    // nullopt stands both for a type other than multipart/form-data and for a boundary that is
    // absent or empty.
    std::optional<std::string> boundary;
  } cases[] = {
      {"multipart/form-data; boundary=abc123", "abc123"},
      {"multipart/form-data; boundary=\"a b:c\"", "a b:c"},
      {"Multipart/Form-Data; charset=utf-8; boundary=----WebKitX", "----WebKitX"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(multipart_boundary(c.ct), c.boundary) << c.ct;
}

// Slash and backslash both separate elements. A last element that is empty, "." or ".." gives an
// empty name, while "..foo" is an ordinary name and stays.
TEST(Multipart, ClientNameKeepsOnlyTheLastElement) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"soal.docx", "soal.docx"}, {"../../etc/passwd", "passwd"}, {"C:\\Users\\guru\\nilai.xlsx", "nilai.xlsx"},
      {"..", ""},                 {".", ""},                      {"dir/", ""},
      {"a/..", ""},               {"", ""},                       {"..foo", "..foo"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_file_name(c.in), c.out) << c.in;
}

// The same body fed in every chunk size gives the same fields and files: delimiters split across
// reads, and data that looks like the start of a delimiter, must not confuse the parser.
TEST(Multipart, SameResultWhateverTheChunkSize) {
  const std::string boundary = "XyZ";
  // It ends in "\r\n--Xy" with the real delimiter right behind it, so the parser has to give a
  // partial match back as data and start matching afresh.
  const std::string tricky = "line\r\n--Xy not the end\r\n-\r\n--Xy";  // near-misses of "\r\n--XyZ"
  std::string body = "preamble to ignore\r\n" +
                     cbt::testing::multipart_body(boundary, {{"name", "", "Budi \"B\"", ""},
                                                             {"doc", "../../a.txt", tricky, "text/plain"},
                                                             {"doc2", "a.txt", std::string(3000, 'z'), ""},
                                                             {"empty", "", "", ""}}) +
                     "epilogue";
  // Step 1 cuts the delimiters at every byte; 100000 is longer than the body, so that round is a
  // single feed().
  for (std::size_t step : {1u, 2u, 3u, 5u, 7u, 64u, 100000u}) {
    MultipartParser p(boundary, {});
    for (std::size_t i = 0; i < body.size(); i += step) p.feed(std::string_view(body).substr(i, step));
    ASSERT_NO_THROW(p.finish()) << step;
    ASSERT_EQ(p.fields().size(), 2u) << step;
    EXPECT_EQ(p.fields()[0], (std::pair<std::string, std::string>{"name", "Budi \"B\""}));
    EXPECT_EQ(p.fields()[1], (std::pair<std::string, std::string>{"empty", ""}));
    ASSERT_EQ(p.files().size(), 2u) << step;
    const auto& f1 = p.files()[0];
    const auto& f2 = p.files()[1];
    EXPECT_EQ(f1.field, "doc");
    EXPECT_EQ(f1.filename, "a.txt");
    EXPECT_EQ(f1.content_type, "text/plain");
    EXPECT_EQ(f1.size, tricky.size());
    EXPECT_EQ(slurp(f1.path), tricky) << step;
    EXPECT_EQ(slurp(f2.path), std::string(3000, 'z'));
    // Same client name, two files of our own naming inside the request's folder.
    EXPECT_NE(f1.path, f2.path);
    ASSERT_TRUE(p.folder());
    EXPECT_EQ(std::filesystem::path(f1.path).parent_path(), std::filesystem::path(p.folder()->path()));
    EXPECT_EQ(std::filesystem::path(f1.path).extension(), ".txt");
  }
}

TEST(Multipart, FolderGoesWithTheLastHolder) {
  std::string folder;
  {
    MultipartParser p("b", {});
    p.feed(cbt::testing::multipart_body("b", {{"f", "x.bin", "data", ""}}));
    p.finish();
    // Copied out because the parser is already destroyed when the path is checked.
    folder = p.folder()->path();
    EXPECT_TRUE(std::filesystem::exists(p.files()[0].path));
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(Multipart, RefusesMalformedAndOversizedBodies) {
  // Gives 0 for an accepted body, else the status the BodyError carries. finish() belongs inside
  // the try because a truncated body can only be told from an incomplete one at the end.
  auto status_of = [](std::string body, MultipartParser::Limits lim = {}) {
    try {
      MultipartParser p("b", lim);
      p.feed(body);
      p.finish();
      return 0;
    } catch (const BodyError& e) {
      return e.status();
    }
  };
  using cbt::testing::multipart_body;
  // no closing delimiter
  EXPECT_EQ(status_of("--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue"), 400);
  // nothing but garbage
  EXPECT_EQ(status_of("hello"), 400);
  // garbage after a delimiter
  EXPECT_EQ(status_of("--bXX\r\n"), 400);
  // part header without a colon
  EXPECT_EQ(status_of("--b\r\nnonsense\r\n\r\nx\r\n--b--"), 400);
  MultipartParser::Limits small;
  // The file limit is inclusive: 10 bytes pass and 11 give 413.
  small.file_bytes = 10;
  small.field_bytes = 10;
  EXPECT_EQ(status_of(multipart_body("b", {{"f", "x.bin", std::string(11, 'a'), ""}}), small), 413);
  EXPECT_EQ(status_of(multipart_body("b", {{"f", "x.bin", std::string(10, 'a'), ""}}), small), 0);
  EXPECT_EQ(status_of(multipart_body("b", {{"t", "", std::string(11, 'a'), ""}}), small), 413);
  MultipartParser::Limits few;
  few.max_parts = 2;
  EXPECT_EQ(status_of(multipart_body("b", {{"a", "", "1", ""}, {"b", "", "2", ""}, {"c", "", "3", ""}}), few), 413);
}

}  // namespace
}  // namespace cbt::http::detail
