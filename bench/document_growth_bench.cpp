// How the document readers' work grows with their input, on the shapes that once grew faster than
// it: each shape at n and 2n, its time and the peak memory it adds, and the ratio of 2n over n
// (target: at most 2.5 for time, or a refusal within the bounds).
//
//   html-kd-cell   an HTML page whose KD cell holds n text tokens ("x<!---->"), n = 60,000
//   shared-levels  a Word package whose numbering shares 9 level texts of 50 KB among n w:num,
//                  n = 1,000
//   level-items    a Word package with one level text of 44 KB and n list paragraphs, n = 2,000
//   empty-cells    a Word package whose document part is n bytes of empty cells, n = 54 MB
//
// Each reading runs as a parse worker runs its job (the reader's job function, in process), in a
// child process of its own under the workers' default memory limit of 1 GiB, so its peak resident
// size is its own and a reading past the limit ends as the worker's would.
//
//   ninja -C build document_growth_bench && build/document_growth_bench
//
// BENCH_RUNS (default 3) timed runs of each; BENCH_SHAPES a comma-separated choice of the above.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "reader/jobs/document_job.hpp"
#include "reader/jobs/registry.hpp"
#include "reader/word/document.hpp"
#include "util/hai/hai.hpp"
#include "reader/pool/parse.hpp"

namespace {

using namespace cbt;

constexpr std::uint64_t kWorkerMemory = 1ULL << 30;

// ---- the documents ----------------------------------------------------------------------------------

void writeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) std::exit(1);
  for (const auto& [name, data] : entries)
    zip_file_add(za, name.c_str(), zip_source_buffer(za, data.data(), data.size(), 0), ZIP_FL_ENC_UTF_8);
  if (zip_close(za) != 0) std::exit(1);
}

std::string run(const std::string& text) { return "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>"; }
std::string para(const std::string& runs, const std::string& ppr = "") {
  return "<w:p>" + (ppr.empty() ? "" : "<w:pPr>" + ppr + "</w:pPr>") + runs + "</w:p>";
}
std::string listItem(int numId) {
  return para(run("butir"), "<w:pStyle w:val=\"ListParagraph\"/><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"" +
                                std::to_string(numId) + "\"/></w:numPr>");
}
std::string cell(const std::string& content) { return "<w:tc>" + content + "</w:tc>"; }
std::string row(const std::string& a, const std::string& b) { return "<w:tr>" + cell(a) + cell(b) + "</w:tr>"; }
std::string question(const std::string& content) {
  return "<w:tbl>" + row(para(run("TS")), para(run("ESY"))) + row(para(run("KD")), para("")) +
         row(para(run("KJ")), para("")) + row(para(run("ABS")), para("")) + row(para(run("SOAL")), content) +
         "</w:tbl>";
}
const char* kDocumentHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
const char* kDocumentTail = "<w:sectPr/></w:body></w:document>";
const char* kRelationships =
    "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>";

std::string numbering(const std::vector<std::string>& levelTexts, int nums) {
  std::string out =
      "<?xml version=\"1.0\"?><w:numbering xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:abstractNum w:abstractNumId=\"1\">";
  for (std::size_t l = 0; l < levelTexts.size(); ++l)
    out += "<w:lvl w:ilvl=\"" + std::to_string(l) + "\"><w:start w:val=\"1\"/><w:numFmt w:val=\"decimal\"/><w:lvlText w:val=\"" +
           levelTexts[l] + "\"/></w:lvl>";
  out += "</w:abstractNum>";
  for (int n = 1; n <= nums; ++n)
    out += "<w:num w:numId=\"" + std::to_string(n) + "\"><w:abstractNumId w:val=\"1\"/></w:num>";
  return out + "</w:numbering>";
}

void htmlKdCell(const std::string& path, long n) {
  std::string kd;
  kd.reserve(static_cast<std::size_t>(n) * 8);
  for (long i = 0; i < n; ++i) kd += "x<!---->";
  const std::string page = "<html><body><table><tr><td>TS</td><td>ESY</td></tr><tr><td>KD</td><td>" + kd +
                           "</td></tr><tr><td>KJ</td><td></td></tr><tr><td>ABS</td><td></td></tr>"
                           "<tr><td>SOAL</td><td>q</td></tr></table></body></html>";
  writeZip(path, {{"Soal.htm", page}});
}

void sharedLevels(const std::string& path, long nums) {
  const std::vector<std::string> levels(9, std::string(50 * 1024, 'x') + "%1");
  std::string items;
  for (int i = 1; i <= 9; ++i) items += listItem(i);
  writeZip(path, {{"word/document.xml", kDocumentHead + question(items) + kDocumentTail},
                  {"word/_rels/document.xml.rels", kRelationships},
                  {"word/numbering.xml", numbering(levels, static_cast<int>(nums))}});
}

void levelItems(const std::string& path, long paragraphs) {
  std::string items;
  for (long i = 0; i < paragraphs; ++i) items += listItem(1);
  writeZip(path, {{"word/document.xml", kDocumentHead + question(items) + kDocumentTail},
                  {"word/_rels/document.xml.rels", kRelationships},
                  {"word/numbering.xml", numbering({std::string(44 * 1024, 'x') + "%1"}, 1)}});
}

void emptyCells(const std::string& path, long bytes) {
  const std::string one = "<w:tc><w:p/></w:tc>";
  std::string cells;
  cells.reserve(static_cast<std::size_t>(bytes) + 64);
  cells += "<w:tbl><w:tr>";
  while (static_cast<long>(cells.size()) < bytes) cells += one;
  cells += "</w:tr></w:tbl>";
  writeZip(path, {{"word/document.xml", kDocumentHead + cells + kDocumentTail}, {"word/_rels/document.xml.rels", kRelationships}});
}

// ---- measuring ----------------------------------------------------------------------------------------

struct Outcome {
  double seconds = -1;
  long peakKiB = 0;
  std::string how;  // "read", or the refusal
};

// The reading of `kind` over the file at `path`, `runs` times in a child of its own: the median
// time, the child's peak resident size, and how the last reading ended.
Outcome measure(int runs, std::string_view kind, const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
#ifndef __SANITIZE_ADDRESS__
    const rlimit as{kWorkerMemory, kWorkerMemory};
    ::setrlimit(RLIMIT_AS, &as);
#endif
    std::vector<double> times;
    std::string how = "read";
    for (int i = 0; i < runs; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      try {
        const std::string answer =
            reader::pool::Run(Context(), kind, reader::pool::Encoder().str(path).str("directory-media-BENCH").bytes());
        // the reading's own ending: read, or refused (its name and text follow the log)
        reader::pool::Decoder in(answer);
        const auto ending = in.u64();
        in.strs();
        in.strs();
        if (ending != 0) {
          const std::string name = in.str();
          how = name.empty() ? in.str() : name + ": " + in.str();
        }
      } catch (const std::bad_alloc&) {
        how = "the worker's memory limit";
      } catch (const std::exception& e) {
        how = e.what();
      }
      times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    std::string msg(reinterpret_cast<const char*>(&median), sizeof median);
    msg += how;
    if (::write(fds[1], msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) std::_Exit(2);
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::string msg;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  Outcome out;
  out.peakKiB = ru.ru_maxrss;
  if (msg.size() >= sizeof(double)) {
    std::memcpy(&out.seconds, msg.data(), sizeof(double));
    out.how = msg.substr(sizeof(double));
  } else {
    out.how = "the child died (status " + std::to_string(status) + ")";
  }
  return out;
}

struct Shape {
  const char* name;
  std::string_view kind;
  long n;
  const char* unit;
  std::function<void(const std::string&, long)> make;
};

}  // namespace

int main() {
  hai::SetOutputFd(::open("/dev/null", O_WRONLY));
  reader::jobs::RegisterReaders();  // the readings run in process, as a parse worker runs them
  const int runs = std::getenv("BENCH_RUNS") ? std::max(1, std::atoi(std::getenv("BENCH_RUNS"))) : 3;
  const std::string only = std::getenv("BENCH_SHAPES") ? std::getenv("BENCH_SHAPES") : "";
  const auto dir = std::filesystem::temp_directory_path() / ("document-growth-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  const std::vector<Shape> shapes = {
      {"html-kd-cell", reader::jobs::kHtmlPageJob, 60'000, "tokens", htmlKdCell},
      {"shared-levels", reader::jobs::kWordJob, 1'000, "w:num", sharedLevels},
      {"level-items", reader::jobs::kWordJob, 2'000, "paragraphs", levelItems},
      {"empty-cells", reader::jobs::kWordJob, 54L << 20, "bytes", emptyCells},
  };
  const Outcome idle = [&] {
    writeZip((dir / "idle.zip").string(), {{"a.txt", "a"}});
    return measure(1, reader::jobs::kHtmlPageJob, (dir / "idle.zip").string());
  }();
  std::printf("%-14s %12s %10s %12s   %s\n", "shape", "n", "seconds", "peak MiB", "outcome");
  bool met = true;
  for (const auto& shape : shapes) {
    if (!only.empty() && ("," + only + ",").find("," + std::string(shape.name) + ",") == std::string::npos) continue;
    Outcome at[2];
    for (int k = 0; k < 2; ++k) {
      const long n = shape.n * (k + 1);
      const std::string path = (dir / (std::string(shape.name) + "-" + std::to_string(n) + ".zip")).string();
      shape.make(path, n);
      at[k] = measure(runs, shape.kind, path);
      std::filesystem::remove(path);
      const double mib = static_cast<double>(std::max(0L, at[k].peakKiB - idle.peakKiB)) / 1024;
      std::printf("%-14s %12ld %10.3f %12.1f   %s\n", shape.name, n, at[k].seconds, mib, at[k].how.c_str());
    }
    const double timeRatio = at[0].seconds > 0 ? at[1].seconds / at[0].seconds : 0;
    const double memRatio = at[0].peakKiB - idle.peakKiB > 0
                                ? static_cast<double>(at[1].peakKiB - idle.peakKiB) / static_cast<double>(at[0].peakKiB - idle.peakKiB)
                                : 0;
    const bool refused = at[1].how != "read";
    const bool ok = timeRatio <= 2.5 || refused;
    met = met && ok;
    std::printf("%-14s 2n/n: time %.2f, memory %.2f (%s)\n\n", shape.name, timeRatio, memRatio,
                ok ? (refused ? "refused at 2n" : "target met") : "TARGET MISSED");
  }
  std::filesystem::remove_all(dir);
  return met ? 0 : 1;
}
