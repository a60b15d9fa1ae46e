// The Word import of a 500-question document with 100 images: the reader and the conversion
// (everything of an upload but the database), beside what any reader must do at least, unzipping
// every entry and parsing the XML parts with pugixml alone. Printed: the median time of each and
// their ratio (target <= 3), and the peak memory each adds to the process beside the document's
// size (target <= 4x). Each measurement runs in a child process of its own, so its peak resident
// size is its own.
//
//   ninja -C build word_import_bench && build/word_import_bench
//
// BENCH_RUNS (default 7) timed runs of each.
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "helper/parse_readers.hpp"
#include "child_measure.hpp"
#include "collection/alpha_docx/alpha_docx.hpp"
#include "helper/word_processing_helper.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"

namespace {

using namespace cbt;
constexpr int kQuestions = 500;
constexpr int kImages = 100;

std::string run(const std::string& text, bool bold = false) {
  return std::string("<w:r>") + (bold ? "<w:rPr><w:b/></w:rPr>" : "") + "<w:t xml:space=\"preserve\">" + text +
         "</w:t></w:r>";
}
std::string para(const std::string& runs) { return "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr>" + runs + "</w:p>"; }
std::string cell(const std::string& content) {
  return "<w:tc><w:tcPr><w:tcW w:w=\"4000\" w:type=\"dxa\"/></w:tcPr>" + content + "</w:tc>";
}
std::string row(const std::string& a, const std::string& b) { return "<w:tr>" + cell(a) + cell(b) + "</w:tr>"; }
std::string picture(int n) {
  return "<w:r><w:drawing><wp:inline><wp:extent cx=\"1270000\" cy=\"635000\"/><a:graphic><a:graphicData><pic:pic>"
         "<pic:blipFill><a:blip r:embed=\"rId" + std::to_string(n) + "\"/></pic:blipFill><pic:spPr><a:xfrm><a:ext "
         "cx=\"1270000\" cy=\"635000\"/></a:xfrm></pic:spPr></pic:pic></a:graphicData></a:graphic></wp:inline>"
         "</w:drawing></w:r>";
}

// The document, its relationships and 100 images of 24 KiB each.
void makeDocument(const std::string& path) {
  std::string body;
  for (int q = 0; q < kQuestions; ++q) {
    std::string question = para(run("Soal nomor " + std::to_string(q + 1) + ": ") + run("manakah", true) +
                                run(" jawaban yang paling tepat tentang topik ini?"));
    if (q % 5 == 0) question += para(picture(q / 5 + 1));
    body += "<w:tbl><w:tblPr/>" + row(para(run("TS")), para(run("PG"))) + row(para(run("KD")), para(run("KD-1"))) +
            row(para(run("KJ")), para(run("B"))) + row(para(run("ABS")), para("")) +
            row(para(run("SOAL")), question);
    for (char k : std::string("ABCD")) body += row(para(run(std::string(1, k))), para(run("Pilihan jawaban " + std::string(1, k))));
    body += "</w:tbl><w:p/>";
  }
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
      "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><w:body>" +
      body + "<w:sectPr/></w:body></w:document>";
  std::string rels = "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::vector<std::string> images;
  for (int i = 1; i <= kImages; ++i) {
    rels += "<Relationship Id=\"rId" + std::to_string(i) + "\" Type=\"image\" Target=\"media/image" + std::to_string(i) + ".png\"/>";
    std::string bytes(24 * 1024, '\0');
    util::RandomBytes(std::span(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()));
    images.push_back(std::move(bytes));
  }
  rels += "</Relationships>";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  auto add = [&](const std::string& name, const std::string& data) {
    zip_file_add(za, name.c_str(), zip_source_buffer(za, data.data(), data.size(), 0), ZIP_FL_ENC_UTF_8);
  };
  add("word/document.xml", doc);
  add("word/_rels/document.xml.rels", rels);
  for (int i = 0; i < kImages; ++i) add("word/media/image" + std::to_string(i + 1) + ".png", images[i]);
  zip_close(za);
}

// Unzips every entry into memory and parses the two XML parts: the least any reader does.
void baseline(const std::string& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  const auto n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, i, 0);
    zip_fread(f, data.data(), data.size());
    zip_fclose(f);
    if (std::string_view(st.name).ends_with(".xml") || std::string_view(st.name).ends_with(".rels")) {
      pugi::xml_document doc;
      doc.load_buffer(data.data(), data.size(), pugi::parse_default | pugi::parse_ws_pcdata);
    }
  }
  zip_discard(za);
}

void import(const std::string& path, const std::string& storage) {
  auto doc = helper::NewWordProcessingHelper()->GetSoul(Context(), path, storage, "directory-media-BENCH");
  domain::Banksoal bank;
  bank.Id = "bench";
  auto out = collection::alpha_docx::New(std::move(doc.souls), bank, {})->Get();
  if (out.soals.size() != kQuestions || doc.images.size() != kImages) std::_Exit(3);
  std::filesystem::remove_all(storage + "/directory-media-BENCH");
}

}  // namespace

int main() {
  hai::SetOutputFd(::open("/dev/null", O_WRONLY));  // the reader logs every entry it walks
  helper::RegisterReaders();  // the reading runs in process, as a parse worker runs it
  const int runs = std::getenv("BENCH_RUNS") ? std::max(1, std::atoi(std::getenv("BENCH_RUNS"))) : 7;
  const auto dir = std::filesystem::temp_directory_path() / ("word-import-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "storage");
  const std::string docx = (dir / "bank.docx").string();
  makeDocument(docx);
  const double docMiB = static_cast<double>(std::filesystem::file_size(docx)) / (1 << 20);

  const auto idle = bench::measure_in_child(1, [] {});
  const auto base = bench::measure_in_child(runs, [&] { baseline(docx); });
  const auto full = bench::measure_in_child(runs, [&] { import(docx, (dir / "storage").string()); });
  const double baseMiB = static_cast<double>(base.second - idle.second) / 1024;
  const double fullMiB = static_cast<double>(full.second - idle.second) / 1024;

  std::printf("document: %d questions, %d images, %.2f MiB\n", kQuestions, kImages, docMiB);
  std::printf("unzip + pugixml alone : %8.1f ms  peak +%.1f MiB\n", base.first * 1e3, baseMiB);
  std::printf("Word import (no DB)   : %8.1f ms  peak +%.1f MiB\n", full.first * 1e3, fullMiB);
  std::printf("time ratio %.2f (target <= 3), memory %.2fx the document (target <= 4), %.2fx unzip + pugixml\n",
              full.first / base.first, fullMiB / docMiB, fullMiB / baseMiB);
  std::filesystem::remove_all(dir);
  return 0;
}
