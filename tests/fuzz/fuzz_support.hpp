#pragma once
// What the fuzz targets share: the readers registered, log lines kept out of the way, a scratch
// file of the process's own for the packages a target builds from its input, and the split of an
// input into the parts of a package.
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reader/jobs/document_job.hpp"
#include "reader/jobs/registry.hpp"
#include "util/hai/hai.hpp"
#include "reader/pool/parse.hpp"
#include "reader/xlsx/import_sheet.hpp"

namespace cbt::fuzz {

inline void Init() {
  static const bool once = [] {
    hai::SetOutputFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    reader::jobs::RegisterReaders();
    return true;
  }();
  (void)once;
}

// A file of this process's own in shared memory (or TMPDIR), written again for every input.
inline const std::string& Scratch(std::string_view ext) {
  static const std::string base = [] {
    const char* dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    return std::string(dir) + "/cbt-fuzz-" + std::to_string(::getpid());
  }();
  static std::string path;
  path = base + std::string(ext);
  return path;
}

inline void WriteFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) std::abort();
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// A package of the named parts, stored (no compression: the fuzzer's time goes to the reader).
inline void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& parts) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) std::abort();
  for (const auto& [name, data] : parts) {
    const zip_int64_t i = zip_file_add(za, name.c_str(), zip_source_buffer(za, data.data(), data.size(), 0), ZIP_FL_ENC_RAW);
    if (i >= 0) zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
  }
  if (zip_close(za) != 0) std::abort();
}

// The input cut at every `marker` into at most `most` parts (the last takes the rest); missing
// parts are empty.
inline std::vector<std::string> Split(std::string_view input, std::string_view marker, std::size_t most) {
  std::vector<std::string> parts;
  while (parts.size() + 1 < most) {
    const auto at = input.find(marker);
    if (at == std::string_view::npos) break;
    parts.emplace_back(input.substr(0, at));
    input.remove_prefix(at + marker.size());
  }
  parts.emplace_back(input);
  parts.resize(most);
  return parts;
}

// An archive job as the server sends it.
inline std::string ArchiveJob(const std::string& path) {
  return reader::pool::Encoder().str(path).str("directory-media-01J0000000000000000000FUZZ").bytes();
}

// ---- one input through one reader, as each target feeds it ---------------------------------------
// Each runs the reader's job as a parse worker runs it (reader::pool::Run in process) and answers how the
// reading ended; a reader that crashes, hangs or grows without bound is what the fuzzer looks for.

inline std::string Word(std::string_view input) {
  const auto parts = Split(input, "<!--part-->", 5);
  std::vector<std::pair<std::string, std::string>> entries = {
      {"word/document.xml", parts[0]},
      {"word/_rels/document.xml.rels", parts[1].empty() ? "<Relationships/>" : parts[1]},
      {"word/media/image1.png", "\x89PNG"},
  };
  if (!parts[2].empty()) entries.emplace_back("word/numbering.xml", parts[2]);
  if (!parts[3].empty()) entries.emplace_back("word/styles.xml", parts[3]);
  if (!parts[4].empty()) entries.emplace_back("word/footnotes.xml", parts[4]);
  const std::string& path = Scratch(".docx");
  WriteZip(path, entries);
  return reader::pool::Run(Context(), reader::jobs::kWordJob, ArchiveJob(path));
}

// The page inside an archive, with two images beside it.
inline std::string HtmlPage(std::string_view input) {
  const std::string& path = Scratch(".zip");
  WriteZip(path, {{"Soal/Soal.htm", std::string(input)},
                  {"Soal/Soal_files/image001.png", "\x89PNG"},
                  {"Soal/gambar kelas.PNG", "\x89PNG"}});
  return reader::pool::Run(Context(), reader::jobs::kHtmlPageJob, ArchiveJob(path));
}

// The input is the uploaded archive itself.
inline std::string ImageZip(std::string_view input) {
  const std::string& path = Scratch(".zip");
  WriteFile(path, input);
  return reader::pool::Run(Context(), reader::jobs::kImageZipJob, ArchiveJob(path));
}

// Both jobs of the export, the second given a stored image for the inline objects "kix.1" and
// "kix.2".
inline std::string Godoc(std::string_view input) {
  std::string images = reader::pool::Run(Context(), reader::jobs::kGodocImagesJob, input);
  reader::pool::Encoder job;
  job.str(input).u64(2);
  job.str("kix.1").str("directory-media-X/01J0000000000000000000ABCD.png").str("150.00PT").str("75.50PT");
  job.str("kix.2").str("directory-media-X/01J0000000000000000000ABCE.png").str("").str("");
  job.u64(1).str("kix.3").str("the picture could not be downloaded: its address answered 404");
  return images + reader::pool::Run(Context(), reader::jobs::kGodocReadJob, job.bytes());
}

inline std::string Workbook(std::string_view input) {
  const auto parts = Split(input, "<!--part-->", 5);
  const std::string workbook =
      parts[3].empty() ? "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" xmlns:r=\"r\">"
                         "<sheets><sheet name=\"Sheet1\" r:id=\"rId1\"/></sheets></workbook>"
                       : parts[3];
  const std::string rels =
      "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"x/sharedStrings\" Target=\"sharedStrings.xml\"/>"
      "<Relationship Id=\"rId3\" Type=\"x/styles\" Target=\"styles.xml\"/></Relationships>";
  const std::string& path = Scratch(".xlsx");
  WriteZip(path, {{"xl/workbook.xml", workbook},
                  {"xl/_rels/workbook.xml.rels", rels},
                  {"xl/worksheets/sheet1.xml", parts[0]},
                  {"xl/sharedStrings.xml", parts[1]},
                  {"xl/styles.xml", parts[2]}});
  return reader::pool::Run(Context(), reader::xlsx::kImportSheetJob, reader::pool::Encoder().str(path).str("Sheet1").bytes());
}

}  // namespace cbt::fuzz
