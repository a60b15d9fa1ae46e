// What the judge says of a question text: stored as sent, as sent less its active content, rebuilt
// from the tree and never larger than what was sent, or refused. Run in this process, as the
// parse workers run it; none of these texts makes gumbo abort.
#include <gtest/gtest.h>

#include <string>

#include "collection/alpha/active_content.hpp"
#include "collection/alpha/active_tree.hpp"
#include "collection/alpha/safe_html.hpp"
#include "domain/errors.hpp"
#include "reader/html/text_judge.hpp"
#include "util/context.hpp"
#include "reader/pool/parse.hpp"

namespace cbt::collection::alpha::html {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// k formatting elements with distinct attributes, then k paragraphs: the tree builder re-opens
// every formatting element in every paragraph, k×k elements from 2k tags.
std::string reopened(std::size_t k) {
  std::string out = "<p>";
  for (std::size_t i = 0; i < k; ++i) out += "<b class=c" + std::to_string(i) + ">";
  for (std::size_t i = 0; i < k; ++i) out += "<p>x";
  return out;
}

std::string refusalOf(std::string_view text) {
  try {
    JudgeText(text);
  } catch (const domain::DomainError& e) {
    return e.name();
  }
  return "";
}

TEST(JudgedText, EachTextSaysHowItIsStored) {
  struct Case {
    std::string in;
    Stored how;
    std::string out;
  };
  const Case cases[] = {
      {"<p class=\"k\">a &amp; <b>b</b></p><svg><circle r=\"1\"/></svg>", Stored::AsSent, ""},
      {"<p>a</p><script>alert(1)</script><img src=\"x\" onerror=\"y\">", Stored::WithoutActiveContent,
       "<p>a</p><img src=\"x\">"},
      {"<svg><a><animate attributeName=href values=\"javascript:1\"/></a></svg><noscript><b>x</b></noscript>",
       Stored::WithoutActiveContent, "<svg><a><animate attributename=\"href\"/></a></svg><noscript></noscript>"},
  };
  for (const auto& c : cases) {
    const Judged j = JudgeText(c.in);
    EXPECT_EQ(j.how, c.how) << c.in;
    EXPECT_EQ(j.text, c.out.empty() ? c.in : c.out) << c.in;
    EXPECT_LE(j.text.size(), c.in.size()) << c.in;
  }
}

// A comment inside noscript is read alike by the filter and the tree judge: one that cannot end
// the noscript early is kept with the text around it, byte for byte; one that could is not.
TEST(JudgedText, ACommentInsideNoscriptIsJudgedByOneRule) {
  const std::string body = repeat("<p>Perhatikan <b>gambar</b> <i>berikut</i> ini.</p>", 200);
  const std::string note = "<noscript><!-- catatan --></noscript>" + body;
  const Judged kept = JudgeText(note);
  EXPECT_EQ(kept.how, Stored::AsSent);
  EXPECT_EQ(kept.text, note);

  const std::string early = "<noscript><!-- </noscript><img src=x onerror=alert(1)> --></noscript><p>a</p>";
  const Judged changed = JudgeText(early);
  EXPECT_NE(changed.how, Stored::AsSent);
  EXPECT_EQ(changed.text.find("onerror"), std::string::npos) << changed.text;
  EXPECT_LE(changed.text.size(), early.size());
}

// A rebuild may not be larger than the text sent: a tree the builder amplified is refused, never
// written out as the megabytes it holds.
TEST(JudgedText, AnAmplifiedTreeIsRefusedNotWrittenOut) {
  const std::string text = "<img src=x onerror=1>" + reopened(150);
  const auto unbounded = RebuildWithoutActiveContent(text);
  ASSERT_TRUE(unbounded);
  EXPECT_GT(unbounded->size(), 20 * text.size()) << "the shape no longer amplifies";
  try {
    RebuildWithoutActiveContent(text, text.size());
    ADD_FAILURE() << "rebuilt past the size sent";
  } catch (const domain::DomainError& e) {
    EXPECT_TRUE(e.is(reader::pool::ErrUnreadableHtml)) << e.name();
  }
  // the tree of a rebuilt table is allowed its implied elements and closing tags
  const std::string table = "<table><tr><td>a<td>b</table><img src=x onerror=1>";
  const auto rebuilt = RebuildWithoutActiveContent(table, table.size());
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(*rebuilt, "<table><tbody><tr><td>a</td><td>b</td></tr></tbody></table><img src=\"x\">");
  // the shape itself is refused before any tree is built (TheShapesThatGrowByTheSquareAreBounded)
  EXPECT_EQ(refusalOf(reopened(150)), ErrTooManyOpenFormatting.name());
}

// The two shapes whose tree costs the square of the text are refused by name in the token pass;
// at their bounds, and in the forms that only look like them to a simpler count, texts are read.
TEST(JudgedText, TheShapesThatGrowByTheSquareAreBounded) {
  auto attributes = [](std::size_t n, const char* tag = "p") {
    std::string out = std::string("<") + tag;
    for (std::size_t i = 0; i < n; ++i) out += " a" + std::to_string(i) + "=\"1\"";
    return out + ">x";
  };
  // k distinct formatting elements open, then a paragraph that re-opens them
  auto distinct = [](std::size_t k, const char* name) {
    std::string out = "<p>";
    for (std::size_t i = 0; i < k; ++i) out += std::string("<") + name + " title=t" + std::to_string(i) + ">";
    return out + "<p>x";
  };
  struct Case {
    std::string name, text;
    const char* refusal;  // empty: read
  };
  const Case cases[] = {
      {"formatting open at the bound", reopened(kMostOpenFormatting), ""},
      {"one more", reopened(kMostOpenFormatting + 1), ErrTooManyOpenFormatting.name()},
      {"fonts of distinct faces", distinct(kMostOpenFormatting + 1, "font"), ErrTooManyOpenFormatting.name()},
      {"self-closing b, read as start tags", [] {
         std::string s = "<p>";
         for (std::size_t i = 0; i <= kMostOpenFormatting; ++i) s += "<b class=c" + std::to_string(i) + "/>";
         return s;
       }() + "<p>x", ErrTooManyOpenFormatting.name()},
      // identical ones: the tree builder keeps three of them
      {"thousands of identical b", repeat("<b>", 3000) + repeat("<p>x", 3000), ""},
      {"identical fonts never closed", repeat("<p><font face=\"Times New Roman\" size=3>baris", 2000), ""},
      // an open "a" is closed by the next one
      {"links never closed", [] {
         std::string s;
         for (int i = 0; i < 2000; ++i) s += "<p><a href=\"#b" + std::to_string(i) + "\">tautan " + std::to_string(i);
         return s;
       }(), ""},
      // end tags the tree builder does not let close them: across a table, past eight blocks
      {"closed across a table", [] {
         std::string s;
         for (std::size_t i = 0; i <= kMostOpenFormatting; ++i)
           s += "<b class=c" + std::to_string(i) + "><table><tr><td></b></td></tr></table>";
         return s + "<p>x";
       }(), ErrTooManyOpenFormatting.name()},
      {"closed past eight blocks", [] {
         std::string s;
         for (std::size_t i = 0; i <= kMostOpenFormatting; ++i)
           s += "<b class=c" + std::to_string(i) + ">" + repeat("<div>", 8) + "x</b>";
         return s + "<p>x";
       }(), ErrTooManyOpenFormatting.name()},
      {"closed around a few paragraphs", [] {
         std::string s;
         for (int i = 0; i < 500; ++i) s += "<b class=c" + std::to_string(i) + "><p>x</p><p>y</p></b>";
         return s;
       }(), ""},
      {"formatting closed as it goes", [] {
         std::string s;
         for (int i = 0; i < 2000; ++i) s += "<p><b class=c" + std::to_string(i) + ">x</b><i id=i" + std::to_string(i) + ">y</i></p>";
         return s;
       }(), ""},
      {"nested deep, closed again", [] {
         std::string open, close;
         for (std::size_t i = 0; i < kMostOpenFormatting; ++i) {
           open += "<span><i class=c" + std::to_string(i) + ">";
           close = "</i></span>" + close;
         }
         return repeat(open + "x" + close, 20);
       }(), ""},
      {"attributes at the bound", attributes(kMostAttributes), ""},
      {"one more attribute", attributes(kMostAttributes + 1), ErrTooManyAttributes.name()},
      {"on a self-closing svg tag", "<svg>" + attributes(kMostAttributes + 1, "path") + "</svg>", ErrTooManyAttributes.name()},
      {"on an end tag", "<p>x</p" + attributes(kMostAttributes + 1, "").substr(1), ErrTooManyAttributes.name()},
      {"as text inside a style", "<style>" + attributes(kMostAttributes + 1) + "</style>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusalOf(c.text), c.refusal);
  }
  EXPECT_EQ(TextRefusalNamed(ErrTooManyAttributes.name()), &ErrTooManyAttributes);
  EXPECT_EQ(TextRefusalNamed(ErrTooManyOpenFormatting.name()), &ErrTooManyOpenFormatting);
  EXPECT_EQ(TextRefusalNamed(ErrTooManyTags.name()), &ErrTooManyTags);
  EXPECT_EQ(TextRefusalNamed("ErrUnreadableHtml"), nullptr);
}

// A stored text past the tree bounds (stored before them) has its image sources read from its
// tokens, without a tree: the same sources, the first src and data-src of each image.
TEST(JudgedText, ImageSourcesOfATextPastTheTreeBoundsAreReadFromItsTokens) {
  const std::string images = "<p><img src=\"a.png\" src=\"b.png\" data-src=\"c.png\"></p><table><tr><td>"
                             "<IMG data-src='d.png' alt=x/></td></tr></table><img>";
  const std::vector<std::string> want{"a.png", "c.png", "d.png"};
  const std::string within = images + reopened(kMostOpenFormatting);
  const std::string past = images + reopened(4 * kMostOpenFormatting);
  ASSERT_TRUE(WithinTreeBounds(within));
  ASSERT_FALSE(WithinTreeBounds(past));
  std::string wide = "<p";
  for (std::size_t i = 0; i <= kMostAttributes; ++i) wide += " a" + std::to_string(i) + "=1";
  const std::string widePast = images + wide + ">";
  EXPECT_FALSE(WithinTreeBounds(widePast));
  const std::vector<std::string_view> texts{within, past, widePast};
  const auto found = reader::html::ImageSources(Context::background(), texts);
  ASSERT_EQ(found.size(), 3u);
  for (std::size_t i = 0; i < found.size(); ++i) {
    ASSERT_TRUE(found[i]) << i;
    EXPECT_EQ(*found[i], want) << i;
  }
}

// More than 10,000 tags is refused by name; 10,000 are read (an svg of points, as a plot writes it).
TEST(JudgedText, TheTagBoundIsARefusal) {
  auto plot = [](std::size_t points) {
    return "<svg viewBox=\"0 0 100 100\">" + repeat("<circle cx=\"1\" cy=\"2\" r=\"1\"/>", points) + "</svg>";
  };
  const std::string most = plot(kMostTags - 1);
  const Judged j = JudgeText(most);
  EXPECT_EQ(j.how, Stored::AsSent);
  EXPECT_EQ(j.text, most);
  EXPECT_EQ(refusalOf(plot(kMostTags)), ErrTooManyTags.name());
  EXPECT_EQ(refusalOf("<p>" + repeat("<i>a</i>", kMostTags)), ErrTooManyTags.name());
  // closing tags, comments and "<" before a blank are not tags
  const std::string loose = "<p>" + repeat("a < b </i><!---->", kMostTags) + "</p>";
  EXPECT_EQ(refusalOf(loose), "");
}

// A formula's glyphs and a chart's markers, drawn by use, are kept; written into the subset, an id
// stays only on a short svg element that holds no use, and a use keeps only a reference to one of
// those of the same text: every other reference is taken off the use, which draws nothing then.
TEST(JudgedText, UsesAreWrittenIntoTheSubsetWithTheirCopiesBounded) {
  const std::string glyph = "<path id=\"MJX-1-TEX-I-1D465\" d=\"M52 289Q59 331 106 386T222 442Z\">";
  const std::string circles = repeat("<circle r=\"1\"/>", 600);  // past 8 KiB
  struct Case {
    std::string name, text;
    std::string stored;  // empty: as sent
  };
  const Case cases[] = {
      {"a formula",
       "<mjx-container class=\"MathJax\" jax=\"SVG\"><svg style=\"vertical-align: -0.025ex;\" "
       "xmlns=\"http://www.w3.org/2000/svg\" width=\"1.294ex\" role=\"img\" focusable=\"false\" viewBox=\"0 -442 572 453\" "
       "xmlns:xlink=\"http://www.w3.org/1999/xlink\"><defs>" + glyph + "</path></defs><g stroke=\"currentColor\" "
       "transform=\"scale(1,-1)\"><g data-mml-node=\"math\"><use data-c=\"1D465\" xlink:href=\"#MJX-1-TEX-I-1D465\">"
       "</use></g></g></svg></mjx-container>",
       "<svg style=\"vertical-align: -0.025ex;\" xmlns=\"http://www.w3.org/2000/svg\" width=\"1.294ex\" "
       "viewbox=\"0 -442 572 453\" xmlns:xlink=\"http://www.w3.org/1999/xlink\"><defs><path id=\"MJX-1-TEX-I-1D465\" "
       "d=\"M52 289Q59 331 106 386T222 442Z\"/></defs><g stroke=\"currentColor\" transform=\"scale(1,-1)\"><g>"
       "<use xlink:href=\"#MJX-1-TEX-I-1D465\"/></g></g></svg>"},
      {"a formula in the subset", "<svg><defs>" + glyph + "</path></defs><use xlink:href=\"#MJX-1-TEX-I-1D465\"/></svg>",
       ""},
      {"a chart's groups",
       "<svg><g id=\"figure_1\"><g id=\"PathCollection_1\"><defs><path id=\"m1\" d=\"M 0 1 z\"/></defs>"
       "<use xlink:href=\"#m1\" x=\"1\" y=\"2\"/><use xlink:href=\"#m1\" x=\"3\" y=\"4\"/></g></g></svg>",
       "<svg><g><g><defs><path id=\"m1\" d=\"M 0 1 z\"/></defs><use xlink:href=\"#m1\" x=\"1\" y=\"2\"/>"
       "<use xlink:href=\"#m1\" x=\"3\" y=\"4\"/></g></g></svg>"},
      {"other documents",
       "<svg><use href=\"https://evil.example/x.svg#a\"/><use href=\"javascript:alert(1)\"/>"
       "<use xlink:href=\"data:image/svg+xml;base64,PHN2Zz4=#a\"/><use href=\"#\"/><circle id=\"a\" r=\"1\"/></svg>",
       "<svg><use/><use/><use/><use/><circle id=\"a\" r=\"1\"/></svg>"},
      {"a long element", "<svg><g id=\"big\">" + circles + "</g><use href=\"#big\"/></svg>",
       "<svg><g>" + circles + "</g><use/></svg>"},
      {"a use of a use", "<svg><circle id=\"a\" r=\"1\"/><use id=\"b\" href=\"#a\"/><use href=\"#b\"/></svg>",
       "<svg><circle id=\"a\" r=\"1\"/><use href=\"#a\"/><use/></svg>"},
      {"an HTML element", "<p id=\"a\">x</p><svg><use href=\"#a\"/></svg>", "<p id=\"a\">x</p><svg><use/></svg>"},
      {"an id twice",
       "<svg><g id=\"a\"><use href=\"#c\"/></g><circle id=\"a\" r=\"1\"/><circle id=\"c\" r=\"2\"/><use href=\"#a\"/></svg>",
       "<svg><g><use href=\"#c\"/></g><circle id=\"a\" r=\"1\"/><circle id=\"c\" r=\"2\"/><use href=\"#a\"/></svg>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Judged j = JudgeIntoSafeSubset(c.text);
    const std::string stored = j.how == Stored::AsSent ? c.text : j.text;
    EXPECT_EQ(stored, c.stored.empty() ? c.text : c.stored);
    EXPECT_TRUE(IsSafeStoredText(stored)) << OutsideSafeStoredText(stored).value_or("");
  }
}

// A JSON text the server's check does not read within its bounds is refused by name, by the
// judge and by the server before any worker reads it; within them, its texts are judged. (One
// without "<", "\" or "{{" holds no markup however it is read: it is stored as sent.)
TEST(JudgedText, AJsonTextPastTheBoundsIsRefusedByName) {
  const std::string img = "\"\\u003cimg src=x onerror=alert(1)\\u003e\"";
  auto nested = [](std::size_t depth, const std::string& inner) { return repeat("[", depth) + inner + repeat("]", depth); };
  for (const std::string& past : {nested(33, img), "[\"\\udfff\"," + img + "]", "\xC2\xA0" + nested(40, "\"\\u0041\"")}) {
    SCOPED_TRACE(past.substr(0, 60));
    try {
      JudgeIntoSafeSubset(past);
      ADD_FAILURE() << "judged";
    } catch (const domain::DomainError& e) {
      EXPECT_TRUE(e.is(ErrUnreadableJson)) << e.name();
    }
    const auto verdicts = reader::html::JudgeTexts(Context::background(), {past});
    ASSERT_EQ(verdicts.size(), 1u);
    ASSERT_TRUE(verdicts[0].refusal);
    EXPECT_TRUE(verdicts[0].refusal->is(ErrUnreadableJson)) << verdicts[0].refusal->name();
  }
  EXPECT_EQ(TextRefusalNamed(ErrUnreadableJson.name()), &ErrUnreadableJson);
  for (const std::string& within : {nested(32, img), "\xC2\xA0[" + img + "]"}) {
    SCOPED_TRACE(within.substr(0, 60));
    const Judged j = JudgeIntoSafeSubset(within);
    EXPECT_NE(j.how, Stored::AsSent);
    EXPECT_EQ(j.text.find("onerror"), std::string::npos) << j.text;
    EXPECT_TRUE(IsSafeStoredText(j.text));
  }
  EXPECT_EQ(JudgeIntoSafeSubset("[1] Pilih <b>satu</b>").how, Stored::AsSent);
}

}  // namespace
}  // namespace cbt::collection::alpha::html
