#include <gtest/gtest.h>

#include <fstream>
#include <pugixml.hpp>
#include <sstream>

#include "dto/word_docpart.hpp"

namespace {

using namespace cbt::dto;

std::string fixture(const char* name) {
  std::ifstream in(std::string(CBT_SOURCE_DIR) + "/tests/fixtures/word/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const char* kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// A document of one table with one cell holding `cell`.
std::string one_cell(const std::string& cell) {
  return std::string(R"(<w:document xmlns:w=")") + kW +
         R"(" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><w:body><w:tbl><w:tr><w:tc>)" + cell +
         "</w:tc></w:tr></w:tbl></w:body></w:document>";
}

std::vector<std::string> types(const SeldonTableColumn& c) {
  std::vector<std::string> out;
  for (const auto& m : c.Contents) out.push_back(m.Type);
  return out;
}

TEST(WordDocPart, DecodesTablesCellsAndRuns) {
  SeldonDocument doc = DecodeSeldonDocument(fixture("document.xml"));
  // The paragraph before the table and the table wrapped in a content control are not read.
  ASSERT_EQ(doc.Body.Tables.size(), 1u);
  const auto& rows = doc.Body.Tables[0].Rows;
  ASSERT_EQ(rows.size(), 3u);

  const auto& key = rows[0].Columns.at(0);
  ASSERT_EQ(types(key), (std::vector<std::string>{"tcPr", "p"}));
  EXPECT_EQ(key.Contents[0].tc_pr()->TcW.W, "2000");
  EXPECT_EQ(key.Contents[0].tc_pr()->TcW.Type, "dxa");
  EXPECT_EQ(key.Contents[1].paragraph()->Runes.at(0).Text->Content, "TS");

  const auto& nested = rows[1].Columns.at(0);
  ASSERT_EQ(types(nested), (std::vector<std::string>{"p", "tbl", "p"}));
  const SeldonTable* inner = nested.Contents[1].table();
  ASSERT_NE(inner, nullptr);
  ASSERT_EQ(inner->Rows.size(), 2u);
  EXPECT_EQ(inner->Rows[0].Columns.size(), 3u);
  EXPECT_EQ(inner->Rows[1].Columns.size(), 3u);
  const auto& deeper = inner->Rows[1].Columns[0];
  ASSERT_EQ(types(deeper), (std::vector<std::string>{"tbl", "p"}));
  EXPECT_EQ(deeper.Contents[0].table()->Rows[0].Columns[0].Contents[0].paragraph()->Runes[0].Text->Content, "deep");

  const SeldonParagraph* p = rows[2].Columns.at(0).Contents.at(0).paragraph();
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->Style);
  EXPECT_EQ(p->Style->ParagraphType.Val, "ListParagraph");
  ASSERT_TRUE(p->Style->NumPr);
  EXPECT_EQ(p->Style->NumPr->NumId.Val, "7");
  EXPECT_EQ(p->Style->NumPr->Ilvl.Val, "0");
  // Direct runs only: the run inside the hyperlink is not among them.
  ASSERT_EQ(p->Runes.size(), 7u);
  const auto& r = p->Runes;
  ASSERT_TRUE(r[0].Style);
  EXPECT_TRUE(r[0].Style->B);  // w:val="0" does not matter, and the second rPr adds italic
  EXPECT_TRUE(r[0].Style->I);
  EXPECT_FALSE(r[0].Style->U);
  EXPECT_EQ(r[1].Text->Content, "second");
  EXPECT_TRUE(r[2].Style->U);
  EXPECT_EQ(r[2].Style->VertAlign->Val, "superscript");
  EXPECT_EQ(r[3].Text->Content, " ");
  EXPECT_EQ(r[4].Text->Content, "x < y & <z>");
  ASSERT_TRUE(r[5].Drawing);
  const SeldonPic& pic = r[5].Drawing->Inline.Graphic.GraphicData.Pic;
  EXPECT_EQ(pic.BlipFill.Blip.Embed, "rId5");
  ASSERT_EQ(pic.BlipFill.Blip.ExtList.Ext.size(), 2u);
  EXPECT_FALSE(pic.BlipFill.Blip.ExtList.Ext[0].Svg);
  ASSERT_TRUE(pic.BlipFill.Blip.ExtList.Ext[1].Svg);
  EXPECT_EQ(pic.BlipFill.Blip.ExtList.Ext[1].Svg->Embed, "rId6");
  EXPECT_EQ(pic.BlipFill.Blip.ExtList.Ext[1].Svg->Asvg, "http://schemas.microsoft.com/office/drawing/2016/SVG/main");
  EXPECT_EQ(pic.Style.XFrame.Ext.Cx / 12700, 150);
  EXPECT_EQ(pic.Style.XFrame.Ext.Cy / 12700, 75);
  ASSERT_TRUE(r[6].Drawing);  // anchored: present, but nothing inline
  EXPECT_EQ(r[6].Drawing->Inline.Graphic.GraphicData.Pic.BlipFill.Blip.Embed, "");
  EXPECT_FALSE(r[6].Text);
}

TEST(WordDocPart, DecodesRelationships) {
  Relationships rels = DecodeRelationships(fixture("document.xml.rels"));
  EXPECT_EQ(rels.Xmlns, "http://schemas.openxmlformats.org/package/2006/relationships");
  ASSERT_EQ(rels.Relationship.size(), 3u);
  EXPECT_EQ(rels.Relationship[1].ID, "rId5");
  EXPECT_EQ(rels.Relationship[1].Target, "media/image1.png");
  EXPECT_EQ(rels.Relationship[1].Type, "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image");
}

TEST(WordDocPart, IntegerAttributes) {
  auto ext = [](const std::string& attrs) {
    auto doc = DecodeSeldonDocument(one_cell(
        R"(<w:p><w:r><w:drawing><inline><a:graphic><a:graphicData><pic><spPr><a:xfrm>)" + attrs +
        "</a:xfrm></spPr></pic></a:graphicData></a:graphic></inline></w:drawing></w:r></w:p>"));
    const auto& e = doc.Body.Tables[0].Rows[0].Columns[0].Contents[0].paragraph()->Runes[0].Drawing->Inline.Graphic
                        .GraphicData.Pic.Style.XFrame.Ext;
    return std::pair{e.Cx, e.Cy};
  };
  EXPECT_EQ(ext(R"(<a:ext cx="" cy=" 42 "/>)"), (std::pair<std::int64_t, std::int64_t>{0, 42}));
  EXPECT_EQ(ext(R"(<a:ext cx="1270000" cy="-3"/><a:ext cx="+5"/>)"), (std::pair<std::int64_t, std::int64_t>{5, -3}));
  struct Case {
    const char* attrs;
    const char* message;
  };
  for (auto c : {Case{R"(<a:ext cx="12.5" cy="1"/>)", "invalid integer \"12.5\" in attribute cx"},
                 Case{R"(<a:ext cx="1" cy="abc"/>)", "invalid integer \"abc\" in attribute cy"},
                 Case{R"(<a:ext cx="99999999999999999999"/>)",
                      "integer \"99999999999999999999\" in attribute cx is out of range"}}) {
    try {
      ext(c.attrs);
      ADD_FAILURE() << c.attrs << " decoded";
    } catch (const WordDecodeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(WordDocPart, RefusesWhatTheDecoderCannotRead) {
  std::string deep = "<w:p/>";
  for (int i = 0; i < 80; ++i) deep = "<w:tbl><w:tr><w:tc>" + deep + "</w:tc></w:tr></w:tbl>";
  struct Case {
    std::string xml;
    std::string message;
  };
  std::vector<Case> cases{
      {one_cell("<w:p/><w:sdt><w:sdtContent><w:p/></w:sdtContent></w:sdt><w:p/>"),
       std::string("unknown element: {{") + kW + " sdt} []}"},
      // At any depth, with the attributes of the start tag named by namespace.
      {one_cell(R"(<w:tbl><w:tr><w:tc><w:p/><w:bookmarkStart w:id="0" w:name="_GoBack" x="1"/></w:tc></w:tr></w:tbl>)"),
       std::string("unknown element: {{") + kW + " bookmarkStart} [{{" + kW + " id} 0} {{" + kW +
           " name} _GoBack} {{ x} 1}]}"},
      {one_cell(R"(<custom xmlns="urn:x" xmlns:q="urn:q" q:a="v"/>)"),
       "unknown element: {{urn:x custom} [{{ xmlns} urn:x} {{xmlns q} urn:q} {{urn:q a} v}]}"},
      {one_cell(deep), "word document: tables nested too deeply"},
      {"<w:foo/>", "expected element type <document> but have <foo>"},
      {"", "XML syntax error: the part has no root element"},
  };
  for (const auto& c : cases) {
    try {
      DecodeSeldonDocument(c.xml);
      ADD_FAILURE() << c.xml << " decoded";
    } catch (const WordDecodeError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  try {
    DecodeSeldonDocument("<w:document>\n<w:body>\n</w:document>");
    ADD_FAILURE();
  } catch (const WordDecodeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("XML syntax error on line 3", 0), 0u) << e.what();
  }
  EXPECT_THROW(DecodeRelationships("<Other/>"), WordDecodeError);
  // Other unknown elements are skipped: in the body, in a paragraph, in a run.
  auto ok = DecodeSeldonDocument(one_cell("<w:p><w:bookmarkStart/><w:r><w:br/><w:tab/><w:t>a</w:t></w:r></w:p>"));
  EXPECT_EQ(ok.Body.Tables[0].Rows[0].Columns[0].Contents[0].paragraph()->Runes[0].Text->Content, "a");
}

TEST(WordDocPart, MixedDecoderOnItsOwn) {
  pugi::xml_document d;
  ASSERT_TRUE(d.load_string(R"(<tc xmlns:w="urn:w"><w:tcPr><w:tcW w:w="5" w:type="pct"/></w:tcPr></tc>)"));
  SeldonMixed m = SeldonMixed::Decode(d.document_element().first_child());
  EXPECT_EQ(m.Type, "tcPr");
  ASSERT_NE(m.tc_pr(), nullptr);
  EXPECT_EQ(m.tc_pr()->TcW.W, "5");
}

}  // namespace
