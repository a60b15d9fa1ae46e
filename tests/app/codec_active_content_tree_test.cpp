// Question texts judged as a browser runs them: by the tree an HTML5 tree builder (gumbo) builds
// from what the filter keeps, inserted into a div as the web applications insert it, never by the
// project's own tokenizer.
#include <gtest/gtest.h>
#include <gumbo.h>

#include <string>
#include <vector>

#include "collection/alpha/active_content.hpp"
#include "collection/alpha/active_tree.hpp"

namespace cbt::collection::alpha {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// An address as a browser resolves its scheme: every blank and control character dropped.
bool scriptAddress(std::string_view v) {
  std::string s;
  for (char c : v)
    if (static_cast<unsigned char>(c) > 0x20) s += c;
  s = lower(s);
  return s.starts_with("javascript:") || s.starts_with("vbscript:") || s.starts_with("data:text/html");
}

std::string nameOf(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece p = e.original_tag;
  gumbo_tag_from_original_text(&p);
  return lower(std::string_view(p.data, p.length));
}

// What would run in the tree of `html` parsed as the content of a div; empty when nothing would.
std::string activeInTree(const std::string& html) {
  GumboOptions o = kGumboDefaultOptions;
  o.fragment_context = GUMBO_TAG_DIV;
  o.fragment_namespace = GUMBO_NAMESPACE_HTML;
  GumboOutput* out = gumbo_parse_with_options(&o, html.data(), html.size());
  std::string found;
  std::vector<const GumboNode*> todo{out->root};
  while (!todo.empty() && found.empty()) {
    const GumboNode* n = todo.back();
    todo.pop_back();
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboElement& e = n->v.element;
    const std::string name = nameOf(e);
    for (const char* bad : {"script", "iframe", "object", "embed", "applet", "base", "meta", "frame"})
      if (name == bad) found = "element " + name;
    for (unsigned i = 0; i < e.attributes.length && found.empty(); ++i) {
      const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      const std::string key = lower(a->name);
      const std::string value = a->value;
      if (key.starts_with("on") || key == "srcdoc") found = name + " " + key;
      for (const char* url : {"href", "src", "action", "formaction", "data", "to", "from", "by", "poster", "background"})
        if (key == url && scriptAddress(value)) found = name + " " + key + "=" + value;
      if (key == "values")
        for (std::size_t at = 0; at <= value.size() && found.empty();) {
          std::size_t semi = value.find(';', at);
          if (semi == std::string::npos) semi = value.size();
          if (scriptAddress(value.substr(at, semi - at))) found = name + " values=" + value;
          at = semi + 1;
        }
      if ((name == "animate" || name == "set") && key == "attributename" && lower(value).starts_with("on"))
        found = name + " animates " + value;
    }
    for (unsigned i = 0; i < e.children.length; ++i) {
      const auto* c = static_cast<const GumboNode*>(e.children.data[i]);
      // a browser running scripts reads a noscript's content as text up to "</noscript": an
      // element or comment in the tree read without scripts is markup that reading would see
      if (name == "noscript" && e.tag_namespace == GUMBO_NAMESPACE_HTML && c->type != GUMBO_NODE_TEXT &&
          c->type != GUMBO_NODE_WHITESPACE)
        found = "markup inside noscript";
      todo.push_back(c);
    }
  }
  gumbo_destroy_output(&o, out);
  return found;
}

TEST(ActiveContentTree, TheJudgeSeesWhatTheBrowserRuns) {
  EXPECT_EQ(activeInTree("<svg><![CDATA[><a title=\"]]><img src=x onerror=alert(1)>\">"), "img onerror");
  EXPECT_EQ(activeInTree("<a href=\"jav&#x61script:alert(1)\">x</a>"), "a href=javascript:alert(1)");
  EXPECT_EQ(activeInTree("<p>a</p><svg><circle r=\"1\"/></svg>"), "");
}

// The forms that read differently as tokens and as a tree. What the filter keeps holds nothing
// that runs, and the markup named beside each form survives it. A few run only in a browser of
// today, whose tree builder closes svg at "</p>", or once written out and read again: gumbo does
// not run those as sent, and judges only what is kept.
TEST(ActiveContentTree, MutationFormsKeepNothingThatRuns) {
  struct Case {
    std::string in, keeps;
    bool runsAsSent = true;
  };
  const Case cases[] = {
      // CDATA in foreign content: a section up to "]]>", not a comment up to ">"
      {"<svg><![CDATA[><a title=\"]]><img src=x onerror=alert(1)>\">", "<svg>&gt;&lt;a title=&#34;<img src=\"x\">"},
      {"<math><![CDATA[><a title=\"]]><img src=x onerror=alert(1)>\">", "<math>&gt;&lt;a title=&#34;"},
      {"<svg><desc><![CDATA[><a title=\"]]><img src=x onerror=alert(1)>\">", "<svg><desc>&gt;"},
      {"<math><mtext><![CDATA[><a title=\"]]><img src=x onerror=alert(1)>\">", "<math><mtext>&gt;"},
      {"<svg><![CDATA[ ]]><![CDATA[><iframe srcdoc=\"]]><script>alert(1)</script>\">", "<svg> &gt;&lt;iframe srcdoc=&#34;"},
      {"<svg><foreignObject><![CDATA[><a title=\"]]><img src=x onerror=alert(1)>\">", "<svg><foreignObject>"},
      {"<svg><p><![CDATA[><a title=\"]]><img src=x onerror=alert(1)>\">", "<svg><p><!--[CDATA[-->"},
      {"<svg><desc><b><![CDATA[><img src=x onerror=alert(1)>]]>", "<b><!--[CDATA[--><img src=\"x\">]]>"},
      {"<p><![CDATA[><img src=x onerror=alert(1)>]]></p>", "<p><!--[CDATA[-->"},
      {"<svg></svg><![CDATA[><a title=\"]]><img src=x onerror=alert(1)>\">", "<svg></svg><!--[CDATA[-->", false},
      {"<math><annotation-xml encoding=\"text/html\"><![CDATA[><a title=\"]]><img src=x onerror=alert(1)>\">", "<math>"},
      // noscript, read as text by a browser that runs scripts
      {"<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">", "<noscript></noscript>"},
      {"<noscript><!--</noscript><img src=x onerror=alert(1)>--></noscript>", "<noscript></noscript>"},
      // comments ended by "--!>" and opened as "<!-->"
      {"<!--a--!><img src=x onerror=alert(1)>-->", "<!--a--!><img src=\"x\">"},
      {"<!--><img src=x onerror=alert(1)>-->", "<!--><img src=\"x\">"},
      {"<!---><img src=x onerror=alert(1)>-->", "<!---><img src=\"x\">"},
      {"<p title=\"<!--\">x</p><img src=x onerror=alert(1)>-->", "<p title=\"<!--\">x</p>"},
      // raw-text elements, which hold markup inside svg and math
      {"<svg><style><img src=x onerror=alert(1)></style></svg>", "<svg><style></style></svg>"},
      {"<math><style><img src=x onerror=alert(1)>", "<math><style>"},
      {"<svg><title><img src=x onerror=alert(1)></title></svg>", "<svg><title></title></svg>"},
      {"<svg></p><style><a id=\"</style><img src=1 onerror=alert(1)>\">", "<svg></p><style></style>", false},
      {"<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>", "<math><mtext><table><mglyph><style>", false},
      {"<form><math><mtext></form><form><mglyph><style></math><img src onerror=alert(1)>", "<form><math><mtext>", false},
      {"<svg><xmp><img src=x onerror=alert(1)></xmp></svg>", "<svg><xmp></xmp></svg>"},
      {"<svg><noembed><img src=x onerror=alert(1)></noembed></svg>", "<svg><noembed></noembed></svg>"},
      // references without their ";", and blanks a browser drops from an address
      {"<a href=\"jav&#x61script:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"&#106&#97&#118&#97&#115&#99&#114&#105&#112&#116&#58alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"java&Tab;script&colon;alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"&NewLine;javascript&colon;alert(1)\">x</a>", "<a>x</a>"},
      {"<svg><a xlink:href=\"jav&#x61script:alert(1)\"><text>x</text></a></svg>", "<svg><a><text>x</text></a></svg>"},
      // animations that write a script address into an href, or a handler
      {"<svg><a><animate attributeName=href values=\"javascript:alert(1)\"/><text>x</text></a></svg>",
       "<animate attributename=\"href\"/>"},
      {"<svg><a><animate attributeName=href values=\"#a;&#x20;jav&#x61script:alert(1)\"/></a></svg>",
       "<animate attributename=\"href\"/>"},
      {"<svg><a><set attributeName=xlink:href to=\"javascript:alert(1)\"/></a></svg>", "<set attributename=\"xlink:href\"/>"},
      {"<svg><a><animate attributeName=href from=\"javascript:alert(1)\" to=\"#b\"/></a></svg>", "to=\"#b\""},
      {"<svg><rect><set attributeName=onmouseover to=alert(1) /></rect></svg>", "<set to=\"alert(1)\"/>"},
      // formaction
      {"<form><button formaction=\"javascript:alert(1)\">kirim</button></form>", "<form><button>kirim</button></form>"},
      {"<input type=submit formaction=JaVaScRiPt:alert(1)>", "<input type=\"submit\">"},
      // meta, both forms of a refresh and inside svg, where a meta breaks out to HTML
      {"<p>a</p><meta http-equiv=refresh content=\"0;url=https://evil.example/\"><p>b</p>", "<p>a</p><p>b</p>"},
      {"<meta http-equiv=\"refresh\" content=\"0 javascript:alert(1)\">b", "b"},
      {"<svg><meta http-equiv=refresh content=\"0;url=https://evil.example/\"></svg>", "<svg></svg>"},
      // applet, with its parameters and fallback
      {"<applet code=\"Evil.class\"><param name=a value=b>fallback<applet>in</applet></applet>z", "z"},
      {"<APPLET archive=\"javascript:alert(1)\"/>z", ""},
  };
  // a section followed by text at an integration point inside a table, on which gumbo aborts:
  // no section is left for it
  const std::string aborts = "<table><svg><desc><![CDATA[x]]>y<img src=x onerror=alert(1)>";
  const std::string kept = html::RemoveActiveContent(aborts);
  EXPECT_EQ(kept, "<table><svg><desc>xy<img src=\"x\">");
  EXPECT_EQ(activeInTree(kept), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    if (c.runsAsSent) {
      EXPECT_NE(activeInTree(c.in), "") << "the form itself runs in the tree";
    }
    const std::string out = html::RemoveActiveContent(c.in);
    EXPECT_EQ(activeInTree(out), "") << out;
    EXPECT_NE(out.find(c.keeps), std::string::npos) << out;
    EXPECT_EQ(html::RemoveActiveContent(out), out) << "a second pass finds nothing more";
  }
}

// Where the tree still holds active content, the text is written again from the tree: what runs
// left out, names in lower case, values and texts escaped, raw text kept only without "<", only
// comments that cannot end early. The text written so holds nothing more that runs.
TEST(ActiveContentTree, ATreeThatStillRunsIsWrittenAgainWithoutIt) {
  for (const char* clean : {"<p class=k>a &amp; b</p>", "<svg><circle r=1 /></svg><!-- a--b -->", "<noscript>t</noscript>"})
    EXPECT_FALSE(html::RebuildWithoutActiveContent(clean)) << clean;
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"<p title=\"a&quot;b\" onclick=x>1<br>2<img src=y></p><table><td>c</table>",
       "<p title=\"a&#34;b\">1<br>2<img src=\"y\"></p><table><tbody><tr><td>c</td></tr></tbody></table>"},
      {"<svg><b>x</b><set attributeName=onclick to=alert(1) /><a href=\" java&#x9;script:1\" xml:lang=en><text>t</text></a>",
       "<svg><b>x</b><set to=\"alert(1)\"/><a xml:lang=\"en\"><text>t</text></a></svg>"},
      // gumbo would abort on this section; it is read as the comment it is outside svg and math
      // (one whose data begins with "-", so not written again)
      {"<table><svg><desc><![CDATA[x]]>y<img src=x onerror=1>",
       "<svg><desc>y<img src=\"x\"></desc></svg><table></table>"},
      {"<svg><a xlink:href=\"javascript:1\" xlink:title=t><circle r=1 /></a></svg><style>p>q{}</style><style>a<b</style>",
       "<svg><a xlink:title=\"t\"><circle r=\"1\"/></a></svg><style>p>q{}</style><style></style>"},
      {"<!--[if x]--><!-- a--b --><noscript><b>x</b>t</noscript><textarea>&lt;b></textarea><img src=x onerror=1>",
       "<!--[if x]--><noscript>t</noscript><textarea>&lt;b&gt;</textarea><img src=\"x\">"},
      {"<math><mi>x</mi><mo>&lt;</mo></math><script>1</script><iframe src=x></iframe><object>f</object>"
       "<applet>g</applet><embed src=x><base href=x><meta http-equiv=refresh content=0>",
       "<math><mi>x</mi><mo>&lt;</mo></math>"},
      {"<a <b>c</a><p \"onx=1 a=b>x</p><div><template><img src=x onerror=1></template></div>",
       "<a>c</a><p a=\"b\">x</p><div><template><img src=\"x\"></template></div>"},
  };
  for (const auto& c : cases) {
    const auto out = html::RebuildWithoutActiveContent(c.in);
    ASSERT_TRUE(out) << c.in;
    EXPECT_EQ(*out, c.out) << c.in;
    EXPECT_EQ(activeInTree(*out), "") << *out;
    EXPECT_FALSE(html::RebuildWithoutActiveContent(*out)) << *out;
  }
}

// Texts without active content: as written, svg and math with their own content, comments and
// tables as Word and the editor write them.
TEST(ActiveContentTree, TextsWithoutItComeBackByteForByte) {
  const std::string cases[] = {
      "<svg viewBox=\"0 0 10 10\"><defs><linearGradient id=\"g\"><stop offset=\"0\" stop-color=\"red\"/>"
      "</linearGradient></defs><rect fill=\"url(#g)\" width=\"10\" height=\"10\"/><text x=\"1\" y=\"5\">A</text>"
      "<a href=\"#x\"><circle r=\"1\"/></a><animate attributeName=\"r\" values=\"1;2\" dur=\"1s\"/></svg>",
      "<math display=\"block\"><mfrac><mi>a</mi><mn>2</mn></mfrac><msqrt><mi>x</mi></msqrt>"
      "<annotation-xml encoding=\"text/html\"><b>x</b></annotation-xml></math>",
      "<svg><foreignObject width=\"9\"><div><b>x</b></div></foreignObject></svg><font color=\"red\">merah</font>",
      "<!--[if gte mso 9]><xml><o:OfficeDocumentSettings></xml><![endif]--><p class=MsoNormal>a<o:p></o:p></p>",
      "<!----><!-- a - b --><!--[if !supportLists]-->1.<!--[endif]-->",
      "<table border=1><thead><tr><th colspan=2>a</th></tr></thead><tbody><tr><td rowspan=\"2\">1</td><td>2"
      "</tbody></table><table><tr><td>1<td>2</table>",
      "<noscript>aktifkan JavaScript</noscript><a href=\"{{.BaseURL}}/wormhole/a.pdf\">berkas</a>",
      "<p>a<p>b</p><ul><li>1<li>2</ul><form action=\"https://example.sch.id/\"><button formaction=\"/kirim\">k</button></form>",
  };
  for (const auto& c : cases) EXPECT_EQ(html::RemoveActiveContent(c), c) << c;
}

}  // namespace
}  // namespace cbt::collection::alpha
