// The server's own check of the texts it stores, alone, in this process: it accepts the texts the
// editor and the readers write, refuses the public forms of script injection the text tests use
// (without any help from the judge), and accepts whatever the judge writes a text into.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "collection/alpha/active_content.hpp"
#include "collection/alpha/active_rules.hpp"
#include "collection/alpha/html_token.hpp"
#include "collection/alpha/safe_html.hpp"
#include "util/json.hpp"

namespace cbt::collection::alpha::html {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Whether the project's tokenizer finds an element or attribute of the rule table that runs.
bool runsAsTokens(std::string_view text) {
  Tokenizer t(text);
  Token tok;
  while (t.Next(tok)) {
    if (tok.Type != TokenType::StartTag && tok.Type != TokenType::SelfClosingTag) continue;
    if (IsRemovedElement(tok.Data)) return true;
    for (const auto& a : tok.Attr)
      if (IsActiveAttribute(tok.Data, a.Key, a.Val)) return true;
  }
  return false;
}

// Written by the editor, the Word import (its formulas and drawings too) and the judge.
const std::vector<std::string> kHonest = {
    "<p>Perhatikan <b>gambar</b> <i>berikut</i> ini.</p>",
    "<p class=\"k\">a &amp; <b>b</b></p><svg><circle r=\"1\"/></svg>",
    "<p style='text-align: center'>2 < 3 dan 4 <= 5</p><br/><br>",
    "<img src='{{.BaseURL}}/wormhole/bank/01HZX3Q0W8F4Y2J7K9M5N6P8R.png' alt='gambar' width='20' height='10'>",
    "<img src=\"data:image/png;base64,iVBORw0KGgo=\">",
    "<table><tr><td style='border: 0.5px solid'>a</td><td>b</td></tr></table>",
    "<ul><li>satu<li>dua</ul><ol start=\"3\"><li>tiga</li></ol>",
    "<p>H<sub>2</sub>O dan x<sup>2</sup>&nbsp;</p>",
    "<ruby>漢<rt>kan</rt></ruby>",
    "<math display=\"block\"><mrow><mi>x</mi><mo>=</mo><mfrac><mn>1</mn><mn>2</mn></mfrac></mrow></math>",
    "<math><msqrt><mi mathvariant=\"normal\">π</mi></msqrt></math>",
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\" viewBox=\"0 0 10 10\"><g transform=\"matrix(1 0 0 1 0 0)\">"
    "<path d=\"M0 0 L10 10Z\" fill=\"none\" stroke=\"#000\" stroke-width=\"1\"/><text font-size=\"3\"><tspan x=\"1\" y=\"2\">a</tspan>"
    "</text></g></svg>",
    "<a href=\"https://example.org/?a=1&amp;b=2\" target=\"_blank\">tautan</a>",
    "<p>Tiga <i>miring</i></p>",
    "[\"<p>a</p>\",\"b\"]",
    "{\"kiri\":[\"<b>x</b>\"],\"kanan\":[\"y\"]}",
};

// Forms of script injection the text tests send, as written there.
const std::vector<std::string> kHostile = {
    "<p>a</p><script>fetch('/x')</script><img src=\"x\" onerror=\"alert(document.cookie)\">",
    "<img src=x onerror=alert(1)>",
    "<img src=\"x\" onerror=\"y\">",
    "<svg><![CDATA[><a title=\"]]><img src=x onerror=alert(1)>\">",
    "<math><![CDATA[><a title=\"]]><img src=x onerror=alert(1)>\">",
    "<svg><desc><![CDATA[><a title=\"]]><img src=x onerror=alert(1)>\">",
    "<math><mtext><![CDATA[><a title=\"]]><img src=x onerror=alert(1)>\">",
    "<svg><foreignObject><p>x</p></foreignObject></svg>",
    "<math><annotation-xml encoding=\"text/html\"><p>x</p></annotation-xml></math>",
    "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
    "<noscript><!--</noscript><img src=x onerror=alert(1)>--></noscript>",
    "<!--a--!><img src=x onerror=alert(1)>-->",
    "<!--><img src=x onerror=alert(1)>-->",
    "<p title=\"<!--\">x</p><img src=x onerror=alert(1)>-->",
    "<svg><style><img src=x onerror=alert(1)></style></svg>",
    "<svg><title><img src=x onerror=alert(1)></title></svg>",
    "<svg></p><style><a id=\"</style><img src=1 onerror=alert(1)>\">",
    "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
    "<form><math><mtext></form><form><mglyph><style></math><img src onerror=alert(1)>",
    "<svg><xmp><img src=x onerror=alert(1)></xmp></svg>",
    "<a href=\"jav&#x61script:alert(1)\">x</a>",
    "<a href=\"&#106&#97&#118&#97&#115&#99&#114&#105&#112&#116&#58alert(1)\">x</a>",
    "<a href=\"java&Tab;script&colon;alert(1)\">x</a>",
    "<a href=\"&NewLine;javascript&colon;alert(1)\">x</a>",
    "<a href=\" javascript:alert(1)\">x</a>",
    "<a href=\"JaVaScRiPt:alert(1)\">x</a>",
    "<a href=\"data:text/html,<script>alert(1)</script>\">x</a>",
    "<img src=\"data:text/html;base64,PHNjcmlwdD4=\">",
    "<svg><a xlink:href=\"javascript:alert(1)\"><text>x</text></a></svg>",
    "<svg><a><animate attributeName=\"href\" values=\"javascript:alert(1)\"/></a></svg>",
    "<svg><rect><set attributeName=\"onmouseover\" to=\"alert(1)\"/></rect></svg>",
    "<form><button formaction=\"javascript:alert(1)\">kirim</button></form>",
    "<meta http-equiv=\"refresh\" content=\"0;url=https://evil.example/\">",
    "<iframe srcdoc=\"&lt;script&gt;alert(1)&lt;/script&gt;\"></iframe>",
    "<object data=\"x.swf\"></object>",
    "<embed src=\"x.swf\">",
    "<base href=\"https://evil.example/\">",
    "<div><template><img src=x onerror=1></template></div>",
    "<textarea><img src=x onerror=1></textarea>",
    "<p style=\"background:url(javascript:alert(1))\">x</p>",
    "<p style=\"width: expression(alert(1))\">x</p>",
    "<p style=\"a:b\\3a javascript\">x</p>",
    "<p class=a>unquoted</p>",
    "<p/>x",
    "<p onclick=\"x\">y</p>",
    "<a <b>c</a>",
    "<svg><p>x</p></svg>",
    "<svg><circle r=\"1\">",
    "<math><mi><b>x</b></mi></math>",
    "<img src=\"x\" src=\"javascript:alert(1)\">",
    "<IMG SRC=\"javascript:alert('XSS');\">",
    "<BODY ONLOAD=alert('XSS')>",
    "<p>{{ .Nama }}</p>",
    "<span data-bs-toggle=\"tooltip\" data-bs-html=\"true\" title=\"&lt;img src=x onerror=alert(1)&gt;\">x</span>",
    "<button data-hx-get=\"/api/v1/users\">x</button>",
    "[\"<img src=x onerror=alert(1)>\"]",
    "{\"<img src=x onerror=alert(1)>\":\"a\"}",
    "<p>a</p><?php x ?>",
    "<p>a<</p>",
    std::string("<p>a\0b</p>", 10),
};

TEST(SafeHtml, AcceptsWhatTheEditorAndTheReadersWrite) {
  for (const auto& t : kHonest) EXPECT_EQ(OutsideSafeStoredText(t), std::nullopt) << t;
}

TEST(SafeHtml, RefusesThePublicFormsOfScriptInjectionAlone) {
  for (const auto& t : kHostile) EXPECT_NE(OutsideSafeStoredText(t), std::nullopt) << t;
}

// Whatever the judge answers is in the subset: honest texts come back as sent, hostile ones are
// written into it (or refused), never larger than what was sent.
TEST(SafeHtml, TheJudgeWritesEveryTextIntoTheSubset) {
  for (const auto& t : kHonest) {
    const Judged j = JudgeIntoSafeSubset(t);
    EXPECT_EQ(j.how, Stored::AsSent) << t;
  }
  const std::vector<std::string> outside = {"<p class=a>x</p>", "<font color=red>x</font>", "<!-- catatan --><p>a</p>",
                                            "<style>p{}</style><p>a</p>", "<td nowrap>x"};
  for (const auto& list : {kHostile, outside}) {
    for (const auto& t : list) {
      try {
        const Judged j = JudgeIntoSafeSubset(t);
        const std::string_view stored = j.how == Stored::AsSent ? std::string_view(t) : std::string_view(j.text);
        EXPECT_EQ(OutsideSafeStoredText(stored), std::nullopt) << t << " -> " << stored;
        EXPECT_FALSE(runsAsTokens(stored)) << t << " -> " << stored;
      } catch (const domain::DomainError&) {
        // refused by name: stricter still
      }
    }
  }
  EXPECT_EQ(JudgeIntoSafeSubset("<p class=a>x</p>").text, "<p class=\"a\">x</p>");
}

TEST(SafeHtml, SvgFilesAreCheckedAsXml) {
  EXPECT_EQ(OutsideSafeSvgFile("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
                               "width=\"4\" height=\"4\"><rect width=\"4\" height=\"4\" fill=\"#f00\"/>"
                               "<text>a &amp; b</text></svg>\n"),
            std::nullopt);
  for (const char* bad : {"<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>",
                          "<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"alert(1)\"/>",
                          "<svg xmlns=\"http://www.w3.org/2000/svg\"><text>&nbsp;</text></svg>",
                          "<svg xmlns=\"http://www.w3.org/2000/svg\"><![CDATA[x]]></svg>",
                          "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg><svg></svg>",
                          "<!DOCTYPE svg [<!ENTITY x \"y\">]><svg xmlns=\"http://www.w3.org/2000/svg\"/>",
                          "<svg xmlns=\"http://www.w3.org/2000/svg\"><image href=\"javascript:alert(1)\"/></svg>",
                          "<svg xmlns=\"http://www.w3.org/2000/svg\"><g>", "<html><svg/></html>"})
    EXPECT_NE(OutsideSafeSvgFile(bad), std::nullopt) << bad;
}

// A formula's glyphs and a chart's markers drawn by use: kept where the use refers to a short svg
// element of the same text that holds no use itself; any other reference, a use of a use and a
// use of a long element are refused, in a text and in an SVG file alike (where only the elements
// its uses refer to are held to the bounds: its ids are its own).
TEST(SafeHtml, AUseDrawsACopyOfAShortSvgElementOfTheSameText) {
  const std::string glyph = "<path id=\"MJX-1-TEX-I-1D465\" d=\"M52 289Q59 331 106 386T222 442Z\"/>";
  const std::string circles = repeat("<circle cx=\"10\" cy=\"10\" r=\"2\"/>", 300);  // past 8 KiB
  struct Case {
    std::string text;
    bool kept;
  };
  const Case cases[] = {
      {"<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\"><defs>" + glyph +
           "</defs><g transform=\"scale(1,-1)\"><g><use xlink:href=\"#MJX-1-TEX-I-1D465\"/></g></g></svg>",
       true},
      {"<svg viewBox=\"0 0 9 9\"><defs><path id=\"m5f3c2e8a1b\" d=\"M 0 3 C 1 3 2 2 2 2 z\" style=\"stroke: #1f77b4\"/>"
       "<clipPath id=\"p1\"><rect width=\"9\" height=\"9\"/></clipPath></defs><g clip-path=\"url(#p1)\">"
       "<use href=\"#m5f3c2e8a1b\" x=\"1\" y=\"2\" style=\"fill: #1f77b4\"/><use href=\"#m5f3c2e8a1b\" x=\"3\" y=\"4\"></use>"
       "</g></svg>",
       true},
      {"<svg><use href=\"#later\"/><defs><circle id=\"later\" r=\"1\"/></defs></svg>", true},
      {"<svg><g id=\"a\">" + repeat("<circle r=\"1\"/>", 100) + "</g><use href=\"#a\"/></svg>", true},
      {"<svg><use href=\"https://evil.example/x.svg#a\"/><circle id=\"a\"/></svg>", false},
      {"<svg><use href=\"x.svg#a\"/><circle id=\"a\"/></svg>", false},
      {"<svg><use href=\"javascript:alert(1)\"/></svg>", false},
      {"<svg><use xlink:href=\"data:image/svg+xml;base64,PHN2Zz4=#a\"/><circle id=\"a\"/></svg>", false},
      {"<svg><use href=\"#\"/></svg>", false},
      {"<svg><use href=\"#1a\"/><circle id=\"1a\"/></svg>", false},
      {"<svg><use href=\" #a\"/><circle id=\"a\"/></svg>", false},
      {"<svg><use href=\"#a%62\"/><circle id=\"ab\"/></svg>", false},
      {"<svg><use href=\"#missing\"/></svg>", false},
      {"<p id=\"a\">x</p><svg><use href=\"#a\"/></svg>", false},
      {"<svg><foreignObject id=\"a\"><p>x</p></foreignObject><use href=\"#a\"/></svg>", false},
      {"<svg><g id=\"a\"><use href=\"#b\"/></g><circle id=\"b\" r=\"1\"/></svg>", false},
      {"<svg><circle id=\"a\" r=\"1\"/><use id=\"b\" href=\"#a\"/></svg>", false},
      {"<svg><g id=\"a\">" + circles + "</g><use href=\"#a\"/></svg>", false},
      {"<svg><g id=\"a\">" + circles + "</g></svg>", false},
      {"<svg><use href=\"#a\"><set attributeName=\"href\" to=\"data:image/svg+xml,x\"/></use><circle id=\"a\"/></svg>",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSafeStoredText(c.text), c.kept) << c.text << ": " << OutsideSafeStoredText(c.text).value_or("kept");
    // inside a JSON text, each of its texts is a text of its own
    std::string json = "[\"\\u003cp\\u003ea\",";
    cbt::json::append_string(json, c.text);
    json += "]";
    EXPECT_EQ(IsSafeStoredText(json), c.kept) << json;
  }
  // a use is the element's only: an attribute of the rule table refuses a use's active addresses
  EXPECT_TRUE(IsActiveAttribute("use", "xlink:href", "data:image/svg+xml,<svg id='x'></svg>#x"));
  EXPECT_TRUE(IsActiveAttribute("set", "to", " DATA:image/svg+xml,x"));
  EXPECT_TRUE(IsActiveAttribute("animate", "values", "#a;data:image/svg+xml,x"));
  EXPECT_FALSE(IsActiveAttribute("use", "href", "#a"));
  EXPECT_FALSE(IsActiveAttribute("img", "src", "data:image/png;base64,iVBO"));

  const std::string file = "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
                           "xmlns:xlink=\"http://www.w3.org/1999/xlink\"><defs>" + glyph + "</defs>";
  EXPECT_EQ(OutsideSafeSvgFile(file + "<use xlink:href=\"#MJX-1-TEX-I-1D465\" x=\"1\"/></svg>"), std::nullopt);
  EXPECT_NE(OutsideSafeSvgFile(file + "<use xlink:href=\"other.svg#MJX-1-TEX-I-1D465\"/></svg>"), std::nullopt);
  EXPECT_NE(OutsideSafeSvgFile(file + "<use href=\"#missing\"/></svg>"), std::nullopt);
  // a file's ids are its own: only those its uses refer to are held to the bounds
  const std::string layer = "<g id=\"layer1\">" + circles + "<use href=\"#MJX-1-TEX-I-1D465\"/></g>";
  EXPECT_EQ(OutsideSafeSvgFile(file + layer + "</svg>"), std::nullopt);
  EXPECT_NE(OutsideSafeSvgFile(file + layer + "<use href=\"#layer1\"/></svg>"), std::nullopt);
  EXPECT_NE(OutsideSafeSvgFile(file + "<g id=\"g\"><use href=\"#MJX-1-TEX-I-1D465\"/></g><use href=\"#g\"/></svg>"),
            std::nullopt);
  EXPECT_NE(OutsideSafeSvgFile(file + "<g id=\"g\"><use href=\"#g\"/></g></svg>"), std::nullopt);
}

std::string nested(std::size_t depth, std::string_view inner) {
  return repeat("[", depth) + std::string(inner) + repeat("]", depth);
}

// A text JSON.parse reads is JSON here too: its texts are checked one by one within the bounds,
// and past them (too deep, a lone surrogate, an exponent past any number) the text is refused,
// never checked as HTML, where its escaped "<" hide every tag. A text that is no JSON is HTML.
TEST(SafeHtml, AJsonTextIsReadWithinBoundsOrRefused) {
  const std::string img = "\"\\u003cimg src=x onerror=alert(1)\\u003e\"";
  using R = StoredJson::Reading;
  struct Case {
    std::string text;
    R reading;
    bool safe;
  };
  const Case cases[] = {
      {nested(32, "\"\\u003cb\\u003ex\\u003c/b\\u003e\""), R::Value, true},
      {nested(32, img), R::Value, false},
      {nested(33, img), R::Unreadable, false},
      {nested(33, "1"), R::Unreadable, false},
      {nested(2000, img), R::Unreadable, false},
      {"{\"a\":" + nested(40, "{\"b\":" + img + "}") + "}", R::Unreadable, false},
      {"[\"\\ud800\"," + img + "]", R::Unreadable, false},
      {"[1e99999999999999999999," + img + "]", R::Unreadable, false},
      {"[1e400,\"x\"]", R::Value, true},
      {" \n[" + img + "]\t", R::Value, false},
      {"\xC2\xA0[" + img + "]\xE3\x80\x80", R::Value, false},
      {"\xEF\xBB\xBF" + nested(33, img), R::Unreadable, false},
      {"[1] Pilih jawaban yang benar", R::None, true},
      {"{x | x &gt; 0} adalah himpunan", R::None, true},
      {"[1,]", R::None, true},
      {"[truefalse," + img + "]", R::None, true},
      {"[01," + img + "]", R::None, true},
      {nested(40, "1") + "x", R::None, true},
      {repeat("[", 40), R::None, true},
      {"[\"a\x01\"]", R::None, true},
  };
  for (const auto& c : cases) {
    const std::string shown = c.text.substr(0, 80);
    EXPECT_EQ(ReadStoredJson(c.text).reading, c.reading) << shown;
    EXPECT_EQ(IsSafeStoredText(c.text), c.safe) << shown;
  }
}

// One pass with a stack of one entry a tag: a text ten times longer costs about ten times as much,
// deep nesting and long runs of tags alike.
TEST(SafeHtml, TheCheckIsLinearInTheText) {
  auto cost = [](const std::string& t) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) (void)IsSafeStoredText(t);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (const std::string piece : {"<div>", "<p>a <b>b</b> &amp; c</p>", "<ul><li>x", "<span title=\"a\">"}) {
    const std::string small = repeat(piece, 900), large = repeat(piece, 9000);
    const double a = cost(small), b = cost(large);
    EXPECT_LT(b, a * 40 + 0.01) << piece;
  }
  EXPECT_NE(OutsideSafeHtml(repeat("<div>", 10001)), std::nullopt);
  EXPECT_NE(OutsideSafeHtml(repeat("<b>", 33)), std::nullopt);
  // at the tree builder's bounds: 32 formatting elements open, 100 attributes on a tag
  std::string reopened = "<p>";
  for (int i = 0; i < 32; ++i) reopened += "<b class=\"c" + std::to_string(i) + "\">";
  EXPECT_EQ(OutsideSafeHtml(reopened + repeat("<p>x", 4000)), std::nullopt);
  std::string tag = "<p";
  for (int i = 0; i < 100; ++i) tag += " data-a" + std::to_string(i) + "=\"1\"";
  EXPECT_EQ(OutsideSafeHtml(repeat(tag + ">x</p>", 500)), std::nullopt);
}

}  // namespace
}  // namespace cbt::collection::alpha::html
