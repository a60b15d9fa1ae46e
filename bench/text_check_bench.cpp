// What the server's own check of a stored text (collection/alpha/safe_html.hpp) costs a save, in
// one run beside two references:
//   - "digest": the SHA-256 of the text, a linear pass every save already makes (the judged
//     texts are known by it), the bare reference of a pass over the text's bytes;
//   - "judge": the text judged by a parse worker of the real pool (the server binary in worker
//     mode), the step of today's save that the check is added to.
// Texts: an editor's question of a few paragraphs, a Word import's question with a formula and a
// drawing, a table of 200 rows, and ordinary markup of 1 MiB. Each is measured `BENCH_ROUNDS`
// times (default 300), the three steps interleaved; it prints the median and the 95th percentile
// of each, the check's ratio to the digest, and the judged save step's p95 with the check over
// its p95 without (the target: within 1.1).
//
//   ninja -C build-rel cbt-server text_check_bench && build-rel/text_check_bench
//
// BENCH_SERVER (the server binary, default cbt-server beside this program), BENCH_ROUNDS.
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "collection/alpha/safe_html.hpp"
#include "reader/html/text_judge.hpp"
#include "reader/pool/parse.hpp"
#include "util/context.hpp"

namespace {

using namespace cbt;
using Clock = std::chrono::steady_clock;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

volatile unsigned sink = 0;

void digest(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  sink = sink + md[0];
}

void judge(const std::string& text) {
  reader::pool::Encoder in;
  in.u64(1);
  in.str(text);
  const std::string out = reader::pool::Run(Context::background(), reader::html::kJudgeJob, in.bytes(),
                                     reader::html::TextJobAllowance(text.size()), reader::pool::JobClass::Single);
  sink = sink + static_cast<unsigned>(out.size());
}

}  // namespace

int main(int, char** argv) {
  const char* server = std::getenv("BENCH_SERVER");
  const std::string exe = server ? server : (std::filesystem::path(argv[0]).parent_path() / "cbt-server").string();
  const int rounds = std::getenv("BENCH_ROUNDS") ? std::atoi(std::getenv("BENCH_ROUNDS")) : 300;
  reader::pool::Settings s;
  s.executable = exe;
  s.arguments = {std::string(reader::pool::kWorkerFlag)};
  s.workers = 1;
  reader::pool::Start(s);

  const std::string editor =
      "<p>Perhatikan <b>gambar</b> berikut dengan <i>teliti</i>, lalu jawablah pertanyaan di bawahnya.</p>"
      "<p><img src=\"{{.BaseURL}}/wormhole/directory-media-01J0/01HZX3Q0W8F4Y2J7K9M5N6P8RA.png\" alt=\"gambar\" "
      "style=\"width: 240px\"></p><ol><li>Berapakah luas <u>segitiga</u> ABC?</li><li>Jelaskan caranya.</li></ol>";
  const std::string word =
      "<p>Hitunglah <math><mrow><mi>x</mi><mo>=</mo><mfrac><mrow><mo>-</mo><mi>b</mi></mrow><mrow><mn>2</mn>"
      "<mi>a</mi></mrow></mfrac></mrow></math>&nbsp;</p><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" "
      "height=\"60\" viewBox=\"0 0 120 60\"><path d=\"M0 0 L120 60Z\" fill=\"none\" stroke=\"#000\" "
      "stroke-width=\"1\"/><text font-size=\"12\"><tspan x=\"4\" y=\"14\">A</tspan></text></svg>"
      "<table><tr><td style='border: 0.5px solid'>a</td><td style='border: 0.5px solid'>b</td></tr></table>";
  const std::string table = "<table>" + repeat("<tr><td class=\"px-1 border border-gray-400\">1</td><td>nilai</td></tr>", 200) +
                            "</table>";
  std::string large;
  while (large.size() < (1u << 20)) large += "<p><b>Soal</b> Perhatikan gambar berikut dengan teliti. " + repeat("kata ", 60) + "</p>";
  struct Text {
    const char* name;
    const std::string& text;
  };
  const Text texts[] = {{"editor question", editor}, {"Word question", word}, {"table of 200 rows", table},
                        {"1 MiB of markup", large}};
  judge("<p>a</p>");  // the worker started
  std::printf("%-18s %9s | %10s %10s | %10s %10s | %10s %10s | %7s %9s\n", "text", "bytes", "digest p50", "p95",
              "check p50", "p95", "judge p50", "p95", "check/", "save p95");
  std::printf("%-18s %9s | %21s | %21s | %21s | %7s %9s\n", "", "", "(seconds)", "", "", "digest", "ratio");
  for (const auto& t : texts) {
    if (!collection::alpha::html::IsSafeStoredText(t.text)) std::printf("(%s is outside the subset)\n", t.name);
    std::vector<double> d, c, j, jc;
    const int n = t.text.size() > (64u << 10) ? std::max(20, rounds / 10) : rounds;
    for (int i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      digest(t.text);
      d.push_back(seconds(t0));
      t0 = Clock::now();
      sink = sink + (collection::alpha::html::IsSafeStoredText(t.text) ? 1 : 0);
      c.push_back(seconds(t0));
      t0 = Clock::now();
      judge(t.text);
      j.push_back(seconds(t0));
      jc.push_back(j.back() + c.back());
    }
    std::printf("%-18s %9zu | %10.6f %10.6f | %10.6f %10.6f | %10.6f %10.6f | %7.2f %9.3f\n", t.name, t.text.size(),
                percentile(d, 0.5), percentile(d, 0.95), percentile(c, 0.5), percentile(c, 0.95), percentile(j, 0.5),
                percentile(j, 0.95), percentile(c, 0.5) / percentile(d, 0.5),
                percentile(jc, 0.95) / percentile(j, 0.95));
    std::fflush(stdout);
  }
  reader::pool::Stop();
  return 0;
}
