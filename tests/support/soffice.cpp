#include "support/soffice.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/xlsx_inspect.hpp"

namespace cbt::test::soffice {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

bool available() {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "");
  std::string dir;
  while (std::getline(ss, dir, ':'))
    if (!dir.empty() && ::access((fs::path(dir) / "soffice").c_str(), X_OK) == 0) return true;
  return false;
}

const Rows& Book::sheet(std::string_view name) const {
  auto it = sheets.find(std::string(name));
  if (it == sheets.end()) throw std::out_of_range("soffice: no sheet " + std::string(name));
  return it->second;
}

std::string cell(const Rows& rows, std::size_t r, std::size_t c) {
  if (r >= rows.size() || c >= rows[r].size()) return {};
  return rows[r][c];
}

Rows parse_csv(std::string_view text) {
  Rows rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = any = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
      any = false;
    } else {
      field += c;
      any = true;
    }
  }
  if (any || !field.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::map<std::string, Book> read_all(const std::vector<std::string>& xlsx_paths) {
  std::string tmpl = (fs::temp_directory_path() / "soffice-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("soffice: no temporary folder");
  fs::path root(tmpl);
  fs::create_directories(root / "in");
  fs::create_directories(root / "out");

  // Inputs are copied under distinct short names: the program names its outputs after the input
  // file's stem and the sheet.
  std::string cmd = "timeout 300 soffice --headless --norestore --nolockcheck -env:UserInstallation=file://" +
                    (root / "profile").string() +
                    " --convert-to " + shell_quote("csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false,-1") +
                    " --outdir " + shell_quote((root / "out").string());
  std::vector<std::string> stems;
  for (std::size_t i = 0; i < xlsx_paths.size(); ++i) {
    stems.push_back("f" + std::to_string(i));
    fs::path in = root / "in" / (stems.back() + ".xlsx");
    fs::copy_file(xlsx_paths[i], in);
    cmd += " " + shell_quote(in.string());
  }
  cmd += " >" + shell_quote((root / "log.txt").string()) + " 2>&1";
  int rc = xlsx_paths.empty() ? 0 : std::system(cmd.c_str());
  std::string log = slurp(root / "log.txt");

  std::map<std::string, Book> out;
  std::string missing;
  for (std::size_t i = 0; i < xlsx_paths.size(); ++i) {
    Book book;
    book.names = xlsx::inspect(xlsx_paths[i]).names();
    for (const auto& name : book.names) {
      // One sheet is written under the stem alone, several as stem-SheetName.
      fs::path csv = root / "out" / (stems[i] + "-" + name + ".csv");
      if (!fs::exists(csv) && book.names.size() == 1) csv = root / "out" / (stems[i] + ".csv");
      if (!fs::exists(csv)) {
        missing += " " + xlsx_paths[i] + "[" + name + "]";
        continue;
      }
      book.sheets[name] = parse_csv(slurp(csv));
    }
    out[xlsx_paths[i]] = std::move(book);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  if (rc != 0 || !missing.empty())
    throw std::runtime_error("soffice: conversion failed (status " + std::to_string(rc) + ")" +
                             (missing.empty() ? "" : ", missing:" + missing) + "\n" + log);
  return out;
}

std::map<std::string, std::string> texts_of(const std::vector<std::string>& docx_paths) {
  std::string tmpl = (fs::temp_directory_path() / "soffice-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("soffice: no temporary folder");
  fs::path root(tmpl);
  fs::create_directories(root / "in");
  fs::create_directories(root / "out");
  std::string cmd = "timeout 300 soffice --headless --norestore --nolockcheck -env:UserInstallation=file://" +
                    (root / "profile").string() + " --convert-to " + shell_quote("txt:Text") +
                    " --outdir " + shell_quote((root / "out").string());
  for (std::size_t i = 0; i < docx_paths.size(); ++i) {
    const fs::path in = root / "in" / ("d" + std::to_string(i) + ".docx");
    fs::copy_file(docx_paths[i], in);
    cmd += " " + shell_quote(in.string());
  }
  cmd += " >" + shell_quote((root / "log.txt").string()) + " 2>&1";
  const int rc = docx_paths.empty() ? 0 : std::system(cmd.c_str());
  const std::string log = slurp(root / "log.txt");
  std::map<std::string, std::string> out;
  std::string missing;
  for (std::size_t i = 0; i < docx_paths.size(); ++i) {
    const fs::path txt = root / "out" / ("d" + std::to_string(i) + ".txt");
    if (!fs::exists(txt)) {
      missing += " " + docx_paths[i];
      continue;
    }
    std::string text = slurp(txt);
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    out[docx_paths[i]] = std::move(text);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  if (rc != 0 || !missing.empty())
    throw std::runtime_error("soffice: conversion failed (status " + std::to_string(rc) + ")" +
                             (missing.empty() ? "" : ", missing:" + missing) + "\n" + log);
  return out;
}

}  // namespace cbt::test::soffice
