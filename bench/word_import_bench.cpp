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

#include "reader/jobs/registry.hpp"
#include "child_measure.hpp"
#include "word_document.hpp"
#include "collection/alpha_docx/alpha_docx.hpp"
#include "reader/word/document.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"

namespace {

using namespace cbt;
constexpr int kQuestions = 500;
constexpr int kImages = 100;

using bench_word::makeDocument;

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
  auto doc = reader::word::NewWordProcessingHelper()->GetSoul(Context(), path, storage, "directory-media-BENCH");
  domain::Banksoal bank;
  bank.Id = "bench";
  auto out = collection::alpha_docx::New(std::move(doc.souls), bank, {})->Get();
  if (out.soals.size() != kQuestions || doc.images.size() != kImages) std::_Exit(3);
  std::filesystem::remove_all(storage + "/directory-media-BENCH");
}

}  // namespace

int main() {
  hai::SetOutputFd(::open("/dev/null", O_WRONLY));  // the reader logs every entry it walks
  reader::jobs::RegisterReaders();  // the reading runs in process, as a parse worker runs it
  const int runs = std::getenv("BENCH_RUNS") ? std::max(1, std::atoi(std::getenv("BENCH_RUNS"))) : 7;
  const auto dir = std::filesystem::temp_directory_path() / ("word-import-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "storage");
  const std::string docx = (dir / "bank.docx").string();
  makeDocument(docx, kQuestions, kImages);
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
