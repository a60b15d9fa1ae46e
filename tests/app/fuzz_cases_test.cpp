// Every input the fuzz targets found (tests/fixtures/fuzz/found/<target>/, kept from scripts/fuzz)
// and every seed they start from (tests/fixtures/fuzz/seeds/<target>/), fed through its reader's
// job as a parse worker runs it: each ends in a reading or a refusal, never in a crash, and a
// refusal names what it met.
//
// The judge's finds (found/fuzz_judge/) are not read here: the tree builder the judge uses aborts
// on them, which is why texts are judged only in parse workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/storage_fixture.hpp"
#include "fuzz/bare_copy_feed.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/metafile_feed.hpp"
#include "fuzz/picture_feed.hpp"

namespace {

namespace fs = std::filesystem;
using namespace cbt;

std::vector<fs::path> casesOf(const std::string& target) {
  std::vector<fs::path> out;
  for (const char* kept : {"found", "seeds"}) {
    const fs::path dir = fs::path(CBT_SOURCE_DIR) / "tests/fixtures/fuzz" / kept / target;
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FuzzCases, EveryFoundInputIsReadOrRefused) {
  fuzz::Init();
  const struct {
    const char* target;
    std::function<std::string(std::string_view)> feed;
  } readers[] = {
      {"fuzz_word", fuzz::Word},   {"fuzz_html_page", fuzz::HtmlPage}, {"fuzz_image_zip", fuzz::ImageZip},
      {"fuzz_godoc", fuzz::Godoc}, {"fuzz_workbook", fuzz::Workbook},
      {"fuzz_metafile", fuzz::Metafile},
      {"fuzz_picture", fuzz::Picture},
      {"fuzz_bare_copy", fuzz::BareCopy},
  };
  std::size_t fed = 0;
  for (const auto& r : readers) {
    for (const auto& file : casesOf(r.target)) {
      SCOPED_TRACE(file.string());
      const std::string input = cbt::testing::read_file(file.string());
      try {
        const std::string answer = r.feed(input);
        EXPECT_FALSE(answer.empty());
      } catch (const domain::DomainError& e) {
        EXPECT_NE(std::string(e.what()), "") << e.name();
      } catch (const domain::Failure& e) {
        EXPECT_NE(std::string(e.what()), "");
      }
      ++fed;
    }
  }
  EXPECT_GT(fed, 0u);
}

}  // namespace
