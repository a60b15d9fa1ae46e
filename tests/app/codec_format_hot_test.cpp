// The cell styler and the tokens it writes back, and the removal of active content from stored
// texts, which keeps every other token as it was written.
#include <gtest/gtest.h>

#include "collection/alpha/active_content.hpp"
#include "collection/alpha/format_hot.hpp"
#include "collection/alpha/html_token.hpp"

namespace cbt::collection::alpha {
namespace {

const std::string kCell = R"( class="px-1 border border-gray-400")";

TEST(FormatHot, NormalFormWithCellClasses) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      // capitals lowered; the classes go after the cell's own attributes, even a class
      {"<TD Class=a>x &amp; y&nbsp;</td>", "<td class=\"a\"" + kCell + ">x &amp; y\u00A0</td>"},
      {"<table><tr><td>1</td><td/></tr></table>", "<table><tr><td" + kCell + ">1</td><td/></tr></table>"},
      {"<td title='x\"y' data-a=\"it's\">", "<td title=\"x&#34;y\" data-a=\"it&#39;s\"" + kCell + ">"},
      {"<p>\"it's\"</p>", "<p>&#34;it&#39;s&#34;</p>"},
      {"<br /><input disabled><IMG SRC=a.png />", "<br/><input disabled=\"\"><img src=\"a.png\"/>"},
      {"a\r\nb\rc&#13;", "a\nb\nc&#13;"},
      {"<script>a<b && c</script><style>td{}</style>", "<script>a&lt;b &amp;&amp; c</script><style>td{}</style>"},
      {"<textarea>&lt;td&gt;</TEXTAREA><td>", "<textarea>&lt;td&gt;</textarea><td" + kCell + ">"},
      {"<!-- <td> --><!DOCTYPE html><![if !supportLists]>x<![endif]>",
       "<!-- <td> --><!DOCTYPE html><!--[if !supportLists]-->x<!--[endif]-->"},
      {"<?xml version=\"1.0\"?><!---->", "<!--?xml version=\"1.0\"?--><!---->"},
      // references: legacy names without ";" in text, kept literal in attributes before "="
      {"<a href=\"?a=1&copy=2&amp;b\">&copy2024 &notin; &notit; &bogus;</a>",
       "<a href=\"?a=1&amp;copy=2&amp;b\">\u00A92024 \u2209 \u00ACit; &amp;bogus;</a>"},
      {"&#x80;&#0;&#65;&#x1F600;&#xD800;&#;&#x;", "\u20AC\uFFFDA\U0001F600\uFFFD&amp;#;&amp;#x;"},
      {"a < b > c", "a &lt; b &gt; c"},
      {"x<td class=", "x"},  // a tag cut off by the end is dropped
      {"x</", "x&lt;/"},
      {"a</>b", "ab"},
      {"<td\nclass=\"a\r\nb\">", "<td class=\"a\nb\"" + kCell + ">"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatHot(c.in), c.out) << c.in;
}

TEST(FormatHot, TokensAsWrittenNotRepaired) {
  // a tree builder would close the cell and the row; the styler keeps the tokens as they came
  EXPECT_EQ(FormatHot("<tr><td>a<td>b</tr>"), "<tr><td" + kCell + ">a<td" + kCell + ">b</tr>");
  // a cell that carries the classes already gets them no second time, whatever else it carries
  EXPECT_EQ(FormatHot(FormatHot("<td>")), "<td" + kCell + ">");
  EXPECT_EQ(FormatHot("<td class=\"px-1 border\">"), "<td class=\"px-1 border\"" + kCell + ">");
}

// Raw-text contents are written as they were read, so that writing a text again gives it back:
// a browser decodes no reference inside them (textarea and title, whose references are decoded,
// are escaped again, which round-trips too).
TEST(FormatHot, WrittenAgainTheTextComesBackByteForByte) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"<style>p > b { color: red }</style><p>x</p>", "<style>p > b { color: red }</style><p>x</p>"},
      {"<STYLE type=text/css><!-- p.MsoNormal {margin:0} --></STYLE>",
       "<style type=\"text/css\"><!-- p.MsoNormal {margin:0} --></style>"},
      {"<xmp>a < b && c &amp; d</xmp>", "<xmp>a < b && c &amp; d</xmp>"},
      {"<noscript><!-- catatan --> a &gt; b</noscript>", "<noscript><!-- catatan --> a &gt; b</noscript>"},
      {"<noembed>&lt;</noembed><noframes>x > y</noframes><iframe>'\"'</iframe>",
       "<noembed>&lt;</noembed><noframes>x > y</noframes><iframe>'\"'</iframe>"},
      {"<style>a\r\nb</style >", "<style>a\nb</style>"},
      {"<style>td{}</style><table><tr><td>1</td></tr></table>",
       "<style>td{}</style><table><tr><td" + kCell + ">1</td></tr></table>"},
      {"<style/>a > b</style>", "<style/>a > b</style>"},
      {"<style>unclosed > </style", "<style>unclosed > </style"},
      {"<plaintext>a & <b>", "<plaintext>a & <b>"},
      {"<svg><style>a &amp; b</style></svg>", "<svg><style>a &amp; b</style></svg>"},
      {"<textarea>&lt;td&gt; &amp;</textarea><title>a&amp;b</title>", "<textarea>&lt;td&gt; &amp;</textarea><title>a&amp;b</title>"},
      {"<p>a &lt; b</p><style>x</style>c &gt; d", "<p>a &lt; b</p><style>x</style>c &gt; d"},
  };
  for (const auto& c : cases) {
    const std::string once = FormatHot(c.in);
    EXPECT_EQ(once, c.out) << c.in;
    EXPECT_EQ(FormatHot(once), once) << c.in;
  }
}

TEST(HtmlTokenizer, KindsAndAttributes) {
  html::Tokenizer t("<A HREF=x b='2' c>t</A><br/><!--c-->");
  html::Token tok;
  std::vector<html::Token> all;
  while (t.Next(tok)) all.push_back(tok);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].Type, html::TokenType::StartTag);
  EXPECT_EQ(all[0].Data, "a");
  ASSERT_EQ(all[0].Attr.size(), 3u);
  EXPECT_EQ(all[0].Attr[0].Key, "href");
  EXPECT_EQ(all[0].Attr[1].Val, "2");
  EXPECT_EQ(all[0].Attr[2].Val, "");
  EXPECT_EQ(all[1].Type, html::TokenType::Text);
  EXPECT_EQ(all[2].Type, html::TokenType::EndTag);
  EXPECT_EQ(all[3].Type, html::TokenType::SelfClosingTag);
  EXPECT_EQ(all[4].Type, html::TokenType::Comment);
  EXPECT_EQ(all[4].Data, "c");
}

TEST(HtmlTokenizer, TokensKnowWhereTheyWereWritten) {
  const std::string src = "a</>b<P Class=x>c&amp;\r\nd<!--e--><style>f</style><img src='g";
  html::Tokenizer t(src);
  html::Token tok;
  std::vector<std::string> spans;
  std::vector<bool> raw;
  while (t.Next(tok)) {
    spans.push_back(src.substr(t.Begin(), t.End() - t.Begin()));
    raw.push_back(t.InRawText());
  }
  EXPECT_EQ(spans, (std::vector<std::string>{"a", "b", "<P Class=x>", "c&amp;\r\nd", "<!--e-->", "<style>", "f",
                                              "</style>"}));
  EXPECT_EQ(raw, (std::vector<bool>{false, false, false, false, false, true, false, false}));
  EXPECT_TRUE(t.CutOff());
  EXPECT_EQ(src.substr(t.Begin()), "<img src='g");
}

// "<![CDATA[" as a section (inside svg and math) ends at "]]>" and holds its text as written; as a
// bogus comment (elsewhere) it ends at the first ">".
TEST(HtmlTokenizer, CdataReadEitherWay) {
  const std::string src = "<![CDATA[a&amp;<b>]]>c";
  for (bool section : {true, false}) {
    html::Tokenizer t(src);
    t.ReadCData(section);
    html::Token tok;
    std::vector<std::pair<std::string, std::string>> read;  // span, data
    while (t.Next(tok)) read.emplace_back(src.substr(t.Begin(), t.End() - t.Begin()), tok.Data);
    if (section)
      EXPECT_EQ(read, (std::vector<std::pair<std::string, std::string>>{{"<![CDATA[a&amp;<b>]]>", "a&amp;<b>"}, {"c", "c"}}));
    else
      EXPECT_EQ(read, (std::vector<std::pair<std::string, std::string>>{{"<![CDATA[a&amp;<b>", "[CDATA[a&amp;<b"}, {"]]>c", "]]>c"}}));
  }
}

TEST(ActiveContent, EveryFormIsRemovedAndTheMarkupAroundItKept) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      // elements, with their content
      {"<p>a</p><script>alert(1)</script><p>b</p>", "<p>a</p><p>b</p>"},
      {"x<SCRIPT SRC=//evil.example/x.js></SCRIPT >y", "xy"},
      {"<p>a</p><script>alert(1)", "<p>a</p>"},
      {"<iframe srcdoc=\"<script>alert(1)</script>\"></iframe>z", "z"},
      {"<IFRAME src=https://evil.example><p>fallback</p></iframe>z", "z"},
      {"<object data=\"x.swf\"><param name=a value=b><object>in</object>fallback</object>z", "z"},
      {"<embed src=\"x.swf\" type=\"application/x-shockwave-flash\">z", "z"},
      {"<base href=\"https://evil.example/\"><img src=\"a.png\">", "<img src=\"a.png\">"},
      // handlers, in any case; only the tag that loses an attribute is written again
      {"<img src=\"a.png\" onerror=\"alert(1)\"> <b>x</b>", "<img src=\"a.png\"> <b>x</b>"},
      {"<BODY OnLoad=alert(1) Class=k>", "<body class=\"k\">"},
      {"<img/src=x/oNeRrOr=alert(1)//>", "<img/src=x/oNeRrOr=alert(1)//>"},  // all one value, as browsers read it
      {"<img src=x\nonerror=alert(1)/>", "<img src=\"x\">"},
      {"<svg><set xlink:onbegin=\"alert(1)\" attributeName=x /></svg>", "<svg><set attributename=\"x\"/></svg>"},
      // addresses, however written
      {"<a href=\"javascript:alert(1)\" title=t>x</a>", "<a title=\"t\">x</a>"},
      {"<a href=\"JaVaScRiPt:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"&#106;avascript:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"&#x6A&#x61vascript&colon;alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"java&#x09;script:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"java&Tab;scr&NewLine;ipt:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\" &#1;&#x20;javascript:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=vbscript:msgbox(1)>x</a>", "<a>x</a>"},
      {"<a href=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\">x</a>", "<a>x</a>"},
      {"<a href=\"DATA: Text/HTML,&lt;script&gt;alert(1)&lt;/script&gt;\">x</a>", "<a>x</a>"},
      {"<form action=\"javascript:alert(1)\"><button formaction=javascript:alert(1)>b</button></form>",
       "<form><button>b</button></form>"},
      {"<svg><a xlink:href=\"javascript:alert(1)\"><text>t</text></a></svg>", "<svg><a><text>t</text></a></svg>"},
      {"<svg><animate attributeName=href values=\"#a; javascript:alert(1)\"/></svg>",
       "<svg><animate attributename=\"href\"/></svg>"},
      {"<a href=\"https://example.com\" href=\"javascript:alert(1)\">x</a>", "<a href=\"https://example.com\">x</a>"},
      {"<meta http-equiv=refresh content=\"0; URL = 'javascript:alert(1)'\">", ""},
      {"<meta http-equiv=\"refresh\" content=\"30; url=https://example.sch.id/\"><meta name=k content=\"a; b\">x", "x"},
      {"<applet code=\"A.class\"><param name=a value=b>fallback</applet>z", "z"},
      // a CDATA section is written in the normal form of the reading it has here, which builds
      // the same tree: its text inside svg and math, a comment elsewhere
      {"<svg><text><![CDATA[a > b]]></text></svg>", "<svg><text>a &gt; b</text></svg>"},
      {"<svg><desc><![CDATA[a & b]]></desc></svg><p><![CDATA[y]]></p>", "<svg><desc>a &amp; b</desc></svg><p><!--[CDATA[y]]--></p>"},
      {"<p><![CDATA[a>b]]></p>", "<p><!--[CDATA[a-->b]]></p>"},
      // pieces left around a removed element must not join into a tag
      {"<<script>x</script>img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)>"},
      {"<<iframe>img src=x onerror=alert(1)>", "&lt;"},
      // raw text that holds markup, as inside svg and math, loses its content
      {"<svg><style><img src=x onerror=alert(1)></style></svg>", "<svg><style></style></svg>"},
      {"<svg><style><a title=\"</style><b title='\"><img src=x onerror=alert(1)>'>",
       "<svg><style></style><b title='\"><img src=x onerror=alert(1)>'>"},
      {"<math><mtext><title><!--</title><img src=x onerror=alert(1)>-->",
       "<math><mtext><title></title><img src=\"x\">-->"},
      {"<noscript><img src=x onerror=alert(1)></noscript>", "<noscript></noscript>"},
      {"<xmp><script>alert(1)</script></xmp>", "<xmp></xmp>"},
      // a tag that the end cuts off would run on into the page that shows the text
      {"a<img src=x onerror=alert(1)", "a"},
      {"a<a href=\"javascript:alert(1)", "a"},
      // "{{" that readers would turn into a tag, or into a tag's end
      {"<{{.BaseURL}} onerror=alert(1)>", "<{&#123;.BaseURL}} onerror=alert(1)>"},
      {"<img alt={{.X}}<img/src/onerror=alert(1)//>", "<img alt={&#123;.X}}<img/src/onerror=alert(1)//>"},
  };
  for (const auto& c : cases) {
    const std::string out = html::RemoveActiveContent(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(html::RemoveActiveContent(out), out) << "a second pass finds nothing more: " << c.in;
  }
}

TEST(ActiveContent, TextsWithoutItComeBackByteForByte) {
  const std::string cases[] = {
      "",
      "a < b > c && d; 5 > 3",
      "<table class=\"w-full\"><tr><td class=\"c\" class=\"px-1 border border-gray-400\">1</td><TD>2</tr></table>",
      "<p style=\"color:red;font-family:'Times New Roman'\" class=k>a &amp; b&nbsp;&lt;c&gt; &copy2024</p>",
      "<img src=\"data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==\" alt='gambar'>",
      "<img src='{{.BaseURL}}/wormhole/directory-media-01J/A.png' style=\"width:10px\"/>",
      "<video controls src=\"{{.BaseURL}}/wormhole/v.mp4\"></video><audio src=\"{{.BaseURL}}/wormhole/a.mp3\">",
      "<!-- komentar --><![if !supportLists]>1.<![endif]><!DOCTYPE html>",
      "<a href=\"https://example.com/?a=1&copy=2\" target=_blank>tautan</a> <a href=#top>ke atas</a> "
      "<a href=\"mailto:guru@example.sch.id\">surel</a> <a href=\"javascripts.html\">berkas</a>",
      "<sup>2</sup><sub>i</sub><b><i><u>x</u></i></b><br><hr/><input disabled>",
      "<style><!-- p.MsoNormal {margin:0} --></style><style>td > p { color: red }</style>",
      "<textarea>&lt;b&gt; a < b</textarea><title>Judul</title>",
      "<span title=\"javascript: bahasa skrip\" data-onload=\"1\">JS</span><p>java script: bukan alamat</p>",
      "<math><mi>x</mi><mo>=</mo><mn>2</mn></math><svg width=\"10\"><circle r=\"4\"/></svg>",
      "1 {{ x }} 2 {{.Unknown}}",
      "baris\r\nbaris\rbaris",
      "x<td class=",
      "x<img src=\"a.png",
      "[1, 2] adalah himpunan",
  };
  for (const auto& c : cases) EXPECT_EQ(html::RemoveActiveContent(c), c) << c;
}

// Answer keys, type-16 questions and supports are JSON texts whose texts are HTML.
TEST(ActiveContent, StoredJsonTextsAreCleanedInside) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      // no active content: as stored, whatever the number forms or key order
      {R"([["L1","Jakarta \u003cb\u003eibu kota\u003c/b\u003e"],["R1","Indonesia"]])",
       R"([["L1","Jakarta \u003cb\u003eibu kota\u003c/b\u003e"],["R1","Indonesia"]])"},
      {R"({"x":120,"y":45.5,"pair_id":"P1","id":"I1","content":"bilik"})",
       R"({"x":120,"y":45.5,"pair_id":"P1","id":"I1","content":"bilik"})"},
      {R"({"REF_ESAY":"Jawaban \u0026 alasan"})", R"({"REF_ESAY":"Jawaban \u0026 alasan"})"},
      {R"([ "7" , "tujuh" ])", R"([ "7" , "tujuh" ])"},
      // active content inside: written again, everything else as it was
      {R"([["L1","\u003cimg src=x onerror=alert(1)\u003e"],["R1","Indonesia"]])",
       R"([["L1","\u003cimg src=\"x\"\u003e"],["R1","Indonesia"]])"},
      {R"({"text":"\u003cscript\u003ealert(1)\u003c/script\u003eTandai","image":"{{.BaseURL}}/wormhole/a.png"})",
       R"({"text":"Tandai","image":"{{.BaseURL}}/wormhole/a.png"})"},
      {R"({"REF_ESAY":"\u003ca href=\"javascript:alert(1)\"\u003ex\u003c/a\u003e","DIRECTION_AUDIO":"Simak"})",
       R"({"REF_ESAY":"\u003ca\u003ex\u003c/a\u003e","DIRECTION_AUDIO":"Simak"})"},
      {R"({"header":{"0":"buah"},"groups":{"0":{"<svg onload=alert(1)>":"apel"}}})",
       R"({"header":{"0":"buah"},"groups":{"0":{"\u003csvg\u003e":"apel"}}})"},
      // HTML that is also JSON is cleaned as the HTML it is shown as
      {R"(["<img title=\" onerror=alert(1) \">"])", R"(["<img title="\&#34;" \"="">"])"},
      {"<p onclick=x>[1]</p>", "<p>[1]</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(html::RemoveActiveContentFromStored(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace cbt::collection::alpha
