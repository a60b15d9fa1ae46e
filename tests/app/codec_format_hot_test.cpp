// The cell styler and the tokens it writes back.
#include <gtest/gtest.h>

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
  // a second pass adds the classes once more: the documented difference after a re-save
  EXPECT_EQ(FormatHot(FormatHot("<td>")), "<td" + kCell + kCell + ">");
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

}  // namespace
}  // namespace cbt::collection::alpha
