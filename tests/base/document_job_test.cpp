// What the document readers count before they build (util/xml_count.hpp), and the refusal a
// request gets when the worker reading its document gave no answer (reader/pool/document_run.hpp).
#include <gtest/gtest.h>

#include <string>

#include "reader/pool/document_run.hpp"
#include "reader/pool/parse.hpp"
#include "util/xml_count.hpp"

namespace {

using namespace cbt;

TEST(XmlElementCounter, CountsStartTagsWhereverThePiecesEnd) {
  const std::string xml =
      "<?xml version=\"1.0\"?><!-- <x> --><w:document a=\"1\"><w:body><w:tbl><w:tr><w:tc><w:p/></w:tc>"
      "<tc/><w:tcPr b='2'/></w:tr></w:tbl><![CDATA[ ]]></w:body></w:document>";
  util::XmlElementCounter whole({"tc", "tbl"});
  whole.Feed(xml);
  // document, body, tbl, tr, tc, p, tc, tcPr, and the "<x" inside the comment (an over-count)
  EXPECT_EQ(whole.Elements(), 9u);
  EXPECT_EQ(whole.Count(0), 2u) << "w:tc and tc, not tcPr";
  EXPECT_EQ(whole.Count(1), 1u);
  EXPECT_EQ(whole.Attributes(), 3u);
  for (std::size_t step : {1u, 2u, 3u, 7u}) {
    util::XmlElementCounter pieces({"tc", "tbl"});
    for (std::size_t at = 0; at < xml.size(); at += step) pieces.Feed(std::string_view(xml).substr(at, step));
    EXPECT_EQ(pieces.Elements(), whole.Elements()) << step;
    EXPECT_EQ(pieces.Count(0), whole.Count(0)) << step;
    EXPECT_EQ(pieces.Count(1), whole.Count(1)) << step;
    EXPECT_EQ(pieces.Attributes(), whole.Attributes()) << step;
  }
}

// A worker that died on its job, met a limit or was killed at the deadline: the request is refused
// by name, saying which.
TEST(DocumentJob, ALostWorkerIsRefusedByTheLimitItMet) {
  const struct {
    reader::pool::Limit limit;
    const domain::DomainError& refusal;
    const char* text;
  } cases[] = {
      {reader::pool::Limit::Memory, reader::pool::ErrDocumentTooLarge, "the document is too large to read"},
      {reader::pool::Limit::Cpu, reader::pool::ErrDocumentTooSlow, "the document takes too much work to read"},
      {reader::pool::Limit::Deadline, reader::pool::ErrDocumentOutOfTime, "the document could not be read within the time of the request"},
      {reader::pool::Limit::Crashed, reader::pool::ErrDocumentUnreadable, "the document could not be read"},
  };
  for (const auto& c : cases) {
    const std::string kind = "test.lost." + std::to_string(static_cast<int>(c.limit));
    reader::pool::Register(kind, [limit = c.limit](std::string_view) -> std::string {
      throw reader::pool::WorkerLost(limit, "worker gone");
    });
    try {
      reader::pool::RunDocumentJob(Context(), kind, "input", 5);
      ADD_FAILURE() << c.text << ": answered";
    } catch (const domain::DomainError& e) {
      EXPECT_TRUE(e.is(c.refusal)) << e.name();
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  // what a reader itself answers or throws passes through unchanged
  reader::pool::Register("test.read", [](std::string_view in) { return "read " + std::string(in); });
  EXPECT_EQ(reader::pool::RunDocumentJob(Context(), "test.read", "x", 1), "read x");
  reader::pool::Register("test.refused", [](std::string_view) -> std::string { throw domain::ErrInvalidTemplateDocx; });
  try {
    reader::pool::RunDocumentJob(Context(), "test.refused", "", 0);
    ADD_FAILURE() << "answered";
  } catch (const domain::DomainError& e) {
    EXPECT_TRUE(e.is(domain::ErrInvalidTemplateDocx));
  }
}

}  // namespace
