// What a small workbook makes the real server hold: a workbook of some 39 KB whose one shared
// string of 160 characters is shown in 600,000 cells (rows of about 96 MB, were they built) is
// sent to POST /api/v1/matpels-master once, then three times at once; for each round the server's
// resident memory before, its peak during the round (VmHWM, reset through clear_refs before the
// round) and after, the growth against the target (one upload at most 32 MiB, three at most
// 96 MiB), and the answers.
//
//   bench/imports.sh                  (starts the server and runs this and account_import_bench)
//
// Settings (environment, set by the script): BENCH_PORT, BENCH_SERVER_PID, BENCH_TOKEN (a head
// master's access token). Exit status 0 when every round kept to its target.
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_conn.hpp"

namespace {

std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::string sharedStringWorkbook() {
  const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  const std::vector<std::pair<std::string, std::string>> parts = {
      {"xl/workbook.xml", "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel +
                              "\"><sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Type=\"" + rel + "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
       "<Relationship Id=\"rId2\" Type=\"" + rel + "/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>"},
      {"xl/sharedStrings.xml", "<sst xmlns=\"" + main + "\"><si><t>" + std::string(160, 'k') + "</t></si></sst>"},
      {"xl/worksheets/sheet1.xml", "<worksheet xmlns=\"" + main + "\"><sheetData>" +
                                       repeat("<row>" + repeat("<c t=\"s\"><v>0</v></c>", 100) + "</row>", 6000) +
                                       "</sheetData></worksheet>"},
  };
  const std::string path = "/tmp/workbook_hold_bench_" + std::to_string(::getpid()) + ".xlsx";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) std::exit(1);
  for (const auto& [name, data] : parts)
    zip_file_add(za, name.c_str(), zip_source_buffer(za, data.data(), data.size(), 0), ZIP_FL_ENC_UTF_8);
  if (zip_close(za) != 0) std::exit(1);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::remove(path.c_str());
  return ss.str();
}

long statusKiB(int pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(k, 0) == 0) return std::strtol(line.c_str() + k.size(), nullptr, 10);
  return -1;
}

void resetPeak(int pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
}

std::string multipart(const std::string& token, const std::string& bytes, unsigned short port) {
  const std::string boundary = "bench-boundary-7f3a";
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"master\"; filename=\"matpel.xlsx\"\r\n"
                     "Content-Type: application/vnd.openxmlformats-officedocument.spreadsheetml.sheet\r\n\r\n" +
                     bytes + "\r\n--" + boundary + "--\r\n";
  return "POST /api/v1/matpels-master HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

int main() {
  const char* portText = std::getenv("BENCH_PORT");
  const char* pidText = std::getenv("BENCH_SERVER_PID");
  const char* token = std::getenv("BENCH_TOKEN");
  if (!portText || !pidText || !token) {
    std::fprintf(stderr, "BENCH_PORT, BENCH_SERVER_PID and BENCH_TOKEN are needed (bench/imports.sh sets them)\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(portText));
  const int pid = std::atoi(pidText);
  const std::string book = sharedStringWorkbook();
  const std::string request = multipart(token, book, port);
  std::printf("workbook: %zu bytes, one shared string of 160 characters in 600,000 cells\n", book.size());

  bool ok = true;
  for (const int uploads : {1, 3}) {
    const long targetKiB = 32L * 1024 * uploads;
    resetPeak(pid);
    const long before = statusKiB(pid, "VmRSS");
    std::vector<int> statuses(static_cast<std::size_t>(uploads));
    std::vector<std::string> bodies(static_cast<std::size_t>(uploads));
    std::vector<std::thread> threads;
    for (int i = 0; i < uploads; ++i)
      threads.emplace_back([&, i] {
        cbt::bench::Conn c(port);
        statuses[static_cast<std::size_t>(i)] = c.round_trip(request);
        bodies[static_cast<std::size_t>(i)] = c.body_;
      });
    for (auto& t : threads) t.join();
    const long peak = statusKiB(pid, "VmHWM");
    const long after = statusKiB(pid, "VmRSS");
    const long grew = peak - before;
    std::printf("%d at once: RSS before %ld KiB, peak %ld KiB (+%.1f MiB, target <= %ld MiB), after %ld KiB (%+.1f MiB)\n",
                uploads, before, peak, static_cast<double>(grew) / 1024, targetKiB / 1024, after,
                static_cast<double>(after - before) / 1024);
    for (int i = 0; i < uploads; ++i)
      std::printf("  answer %d: %d %s\n", i + 1, statuses[static_cast<std::size_t>(i)],
                  bodies[static_cast<std::size_t>(i)].substr(0, 200).c_str());
    if (grew > targetKiB) ok = false;
  }
  return ok ? 0 : 1;
}
