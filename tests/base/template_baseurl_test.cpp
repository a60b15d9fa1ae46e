#include <gtest/gtest.h>

#include "util/template.hpp"

namespace {

using cbt::util::ReadStoredHTML;
using cbt::util::TemplateReplace;
using cbt::util::WriteStoredHTML;

constexpr const char* kBase = "https://cbt.example.sch.id";

struct Case {
  const char* in;
  const char* out;
};

TEST(TemplateReplace, FieldReferencesAndInvalidTexts) {
  const Case cases[] = {
      // field references: known name verbatim (no HTML escaping), unknown name "<no value>"
      {"{{.BaseURL}}/wormhole/qorv-setting/a.png", "https://cbt.example.sch.id/wormhole/qorv-setting/a.png"},
      {"<img src='{{.BaseURL}}/wormhole/a.png'><img src=\"{{ .BaseURL }}/wormhole/b.png\">",
       "<img src='https://cbt.example.sch.id/wormhole/a.png'><img src=\"https://cbt.example.sch.id/wormhole/b.png\">"},
      {"{{.Other}} and {{.BaseURL}}", "<no value> and https://cbt.example.sch.id"},
      {"{{.Amp}}", "a&b<c>"},
      // no placeholder at all; closing braces alone are plain text
      {"plain <b>html</b> }} {x}", "plain <b>html</b> }} {x}"},
      {"", ""},
      // anything but a field reference leaves the whole text unchanged, earlier valid ones too
      {"{{.BaseURL}} a {{ b", "{{.BaseURL}} a {{ b"},
      {"a {{", "a {{"},
      {"{{ x }} {{.BaseURL}}", "{{ x }} {{.BaseURL}}"},
      {"{{2}}", "{{2}}"},
      {"{{.}}", "{{.}}"},
      {"{{.A.B}}", "{{.A.B}}"},
      {"{{/* comment */}}", "{{/* comment */}}"},
      {"{{- .BaseURL -}}", "{{- .BaseURL -}}"},
      {"{{range .X}}{{.BaseURL}}{{end}}", "{{range .X}}{{.BaseURL}}{{end}}"},
      {"{{printf \"%s\" .BaseURL}}", "{{printf \"%s\" .BaseURL}}"},
      {"{{{.BaseURL}}", "{{{.BaseURL}}"},
  };
  const std::map<std::string, std::string> values{{"BaseURL", kBase}, {"Amp", "a&b<c>"}};
  for (const auto& c : cases) EXPECT_EQ(TemplateReplace(c.in, values), c.out) << c.in;
}

TEST(TemplateReplace, StoredHtmlWriteThenReadMovesWithTheBaseURL) {
  const std::string html = "<p><img src=\"https://cbt.example.sch.id/wormhole/m/a.png\"></p>";
  const std::string stored = WriteStoredHTML(html, kBase);
  EXPECT_EQ(stored, "<p><img src=\"{{.BaseURL}}/wormhole/m/a.png\"></p>");
  EXPECT_EQ(ReadStoredHTML(stored, kBase), html);
  EXPECT_EQ(ReadStoredHTML(stored, "http://10.0.0.5:8080"), "<p><img src=\"http://10.0.0.5:8080/wormhole/m/a.png\"></p>");
  // an empty base URL writes nothing in
  EXPECT_EQ(WriteStoredHTML(html, ""), html);
}

}  // namespace
