/*
 * Runs soffice once per batch of files and loads what it wrote into memory. Conversion copies the
 * inputs into a temporary folder under names built from their index, runs the program in its
 * constructor and deletes the folder in its destructor, so outputs must be read while the object
 * lives. read_all and texts_of look up the expected output of each input by that index, gather the
 * absent ones in a string and pass it to check() at the end, so one exception names them all.
 */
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

// A file that cannot be opened gives an empty string, which is what the log becomes when nothing
// was run.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Within single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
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

// `any` tells a row that has begun from no row at all: a final newline adds nothing, so "a\n" is
// one row, while a blank line stays a row with one empty cell and keeps the row numbers in step.
Rows parse_csv(std::string_view text) {
  Rows rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        // A doubled quote stands for one character; skipping its second half keeps that from
        // closing the field, so "a""b" reads as a"b.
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
  // Text that ends without a line break still owes its last row; `any` saves a lone "" there,
  // whose field is empty.
  if (any || !field.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// One headless run converting every file with `filter`, in a temporary folder of its own. Inputs
// are copied under distinct short names ("f0.xlsx", ...): the program names its outputs after the
// input file's stem (and a workbook's sheet).
class Conversion {
 public:
  Conversion(const std::vector<std::string>& paths, const std::string& ext, const std::string& filter) {
    std::string tmpl = (fs::temp_directory_path() / "soffice-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so tmpl holds the real folder name
    // afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("soffice: no temporary folder");
    root_ = tmpl;
    fs::create_directories(root_ / "in");
    fs::create_directories(root_ / "out");
    std::string cmd = "timeout 300 soffice --headless --norestore --nolockcheck -env:UserInstallation=file://" +
                      (root_ / "profile").string() + " --convert-to " + shell_quote(filter) + " --outdir " +
                      shell_quote((root_ / "out").string());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const fs::path in = root_ / "in" / (stem(i) + ext);
      fs::copy_file(paths[i], in);
      cmd += " " + shell_quote(in.string());
    }
    cmd += " >" + shell_quote((root_ / "log.txt").string()) + " 2>&1";
    // On Linux this is a wait status, not the exit code: exit code 1 shows up as 256 in the
    // message of check(). With no paths nothing is started and the status counts as success.
    rc_ = paths.empty() ? 0 : std::system(cmd.c_str());
    log_ = slurp(root_ / "log.txt");
  }
  ~Conversion() {
    // The error_code overload reports file errors without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;

  static std::string stem(std::size_t i) { return "f" + std::to_string(i); }
  // An output file (a name within the output folder).
  fs::path output(const std::string& name) const { return root_ / "out" / name; }
  // Throws when the program failed or left outputs unwritten (`missing` names them).
  void check(const std::string& missing) const {
    if (rc_ != 0 || !missing.empty())
      throw std::runtime_error("soffice: conversion failed (status " + std::to_string(rc_) + ")" +
                               (missing.empty() ? "" : ", missing:" + missing) + "\n" + log_);
  }

 private:
  fs::path root_;
  int rc_ = 0;
  std::string log_;
};

}  // namespace

std::map<std::string, Book> read_all(const std::vector<std::string>& xlsx_paths) {
  const Conversion run(xlsx_paths, ".xlsx", "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false,-1");
  std::map<std::string, Book> out;
  std::string missing;
  for (std::size_t i = 0; i < xlsx_paths.size(); ++i) {
    Book book;
    book.names = xlsx::inspect(xlsx_paths[i]).names();
    for (const auto& name : book.names) {
      // One sheet is written under the stem alone, several as stem-SheetName.
      fs::path csv = run.output(Conversion::stem(i) + "-" + name + ".csv");
      if (!fs::exists(csv) && book.names.size() == 1) csv = run.output(Conversion::stem(i) + ".csv");
      if (!fs::exists(csv)) {
        missing += " " + xlsx_paths[i] + "[" + name + "]";
        continue;
      }
      book.sheets[name] = parse_csv(slurp(csv));
    }
    out[xlsx_paths[i]] = std::move(book);
  }
  run.check(missing);
  return out;
}

std::map<std::string, std::string> texts_of(const std::vector<std::string>& docx_paths) {
  const Conversion run(docx_paths, ".docx", "txt:Text");
  std::map<std::string, std::string> out;
  std::string missing;
  for (std::size_t i = 0; i < docx_paths.size(); ++i) {
    const fs::path txt = run.output(Conversion::stem(i) + ".txt");
    if (!fs::exists(txt)) {
      missing += " " + docx_paths[i];
      continue;
    }
    std::string text = slurp(txt);
    // With the three-byte UTF-8 mark left in, the first line would not compare equal to the
    // expected text.
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    out[docx_paths[i]] = std::move(text);
  }
  run.check(missing);
  return out;
}

}  // namespace cbt::test::soffice
