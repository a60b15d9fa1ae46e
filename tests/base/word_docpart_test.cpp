#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <pugixml.hpp>
#include <sstream>

#include "reader/word/records/parts.hpp"

namespace {

using namespace cbt::reader::word::records;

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
  // The paragraph before the table is not read; the question table wrapped in a content control
  // is, the one-row table in custom XML (a cover page) is not.
  ASSERT_EQ(doc.Body.Tables.size(), 2u);
  EXPECT_EQ(doc.Body.Tables[1].Rows.size(), 5u);
  EXPECT_EQ(doc.PartBytes, fixture("document.xml").size());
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
  // The run inside the hyperlink is read in its place among the direct runs.
  ASSERT_EQ(p->Runes.size(), 8u);
  const auto& r = p->Runes;
  ASSERT_TRUE(r[0].Style);
  EXPECT_TRUE(r[0].Style->B);  // w:val="0" does not matter, and the second rPr adds italic
  EXPECT_TRUE(r[0].Style->I);
  EXPECT_FALSE(r[0].Style->U);
  EXPECT_EQ(r[1].Text->Content, "second");  // the last text, as before
  ASSERT_EQ(r[1].Contents.size(), 2u);        // and every text in order
  EXPECT_EQ(r[1].Contents[0].Text, "first");
  EXPECT_EQ(r[1].Contents[1].Text, "second");
  EXPECT_TRUE(r[2].Style->U);
  EXPECT_EQ(r[2].Style->VertAlign->Val, "superscript");
  EXPECT_EQ(r[3].Text->Content, " ");
  EXPECT_EQ(r[4].Text->Content, "not a direct run");
  EXPECT_EQ(r[5].Text->Content, "x < y & <z>");
  ASSERT_TRUE(r[6].Drawing);
  ASSERT_EQ(r[6].Contents.size(), 1u);
  EXPECT_EQ(r[6].Contents[0].kind, SeldonRunePart::Kind::Drawing);
  const SeldonPic& pic = r[6].Drawing->Inline.Graphic.GraphicData.Pic;
  EXPECT_EQ(pic.BlipFill.Blip.Embed, "rId5");
  ASSERT_EQ(pic.BlipFill.Blip.ExtList.Ext.size(), 2u);
  EXPECT_FALSE(pic.BlipFill.Blip.ExtList.Ext[0].Svg);
  ASSERT_TRUE(pic.BlipFill.Blip.ExtList.Ext[1].Svg);
  EXPECT_EQ(pic.BlipFill.Blip.ExtList.Ext[1].Svg->Embed, "rId6");
  EXPECT_EQ(pic.BlipFill.Blip.ExtList.Ext[1].Svg->Asvg, "http://schemas.microsoft.com/office/drawing/2016/SVG/main");
  EXPECT_EQ(pic.Style.XFrame.Ext.Cx / 12700, 150);
  EXPECT_EQ(pic.Style.XFrame.Ext.Cy / 12700, 75);
  ASSERT_TRUE(r[7].Drawing);  // anchored: nothing inline, the anchor holds the picture
  EXPECT_EQ(r[7].Drawing->Inline.Graphic.GraphicData.Pic.BlipFill.Blip.Embed, "");
  EXPECT_TRUE(r[7].Drawing->Anchor);
  EXPECT_FALSE(r[7].Text);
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
      // Content the reader cannot show, at any depth (inside a container too), with the attributes
      // of the start tag named by namespace.
      {one_cell(R"(<w:tbl><w:tr><w:tc><w:p/><w:sdt><w:sdtContent><w:altChunk w:id="0" w:name="_GoBack" x="1"/>)"
                "</w:sdtContent></w:sdt></w:tc></w:tr></w:tbl>"),
       std::string("unknown element: {{") + kW + " altChunk} [{{" + kW + " id} 0} {{" + kW +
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
  std::string deepLinks = "<w:r><w:t>x</w:t></w:r>";
  for (int i = 0; i < 80; ++i) deepLinks = "<w:hyperlink>" + deepLinks + "</w:hyperlink>";
  EXPECT_THROW(DecodeSeldonDocument(one_cell("<w:p>" + deepLinks + "</w:p>")), WordDecodeError);
}

// Markers in a cell are skipped and containers read through: their content stands in the cell.
TEST(WordDocPart, CellMarkersAndContainers) {
  auto doc = DecodeSeldonDocument(one_cell(
      R"(<w:bookmarkStart w:id="0" w:name="x"/><w:p/><w:bookmarkEnd w:id="0"/><w:proofErr/><w:permStart w:id="1"/>)"
      R"(<w:sdt><w:sdtPr><w:alias w:val="a"/></w:sdtPr><w:sdtContent><w:p/><w:customXml><w:tbl/></w:customXml>)"
      R"(</w:sdtContent><w:sdtEndPr/></w:sdt><w:permEnd w:id="1"/><w:tcPr/>)"));
  EXPECT_EQ(types(doc.Body.Tables[0].Rows[0].Columns[0]), (std::vector<std::string>{"p", "p", "tbl", "tcPr"}));
}

// An equation's structure as "kind(children)", runs as their text.
std::string tree(const SeldonMathNode& n) {
  using K = SeldonMathNode::Kind;
  static const std::map<K, std::string> names = {
      {K::Row, "row"},     {K::Run, "run"},       {K::Frac, "f"},        {K::Rad, "rad"},   {K::Sup, "sup"},
      {K::Sub, "sub"},     {K::SubSup, "subsup"}, {K::PreSubSup, "pre"}, {K::Acc, "acc"},   {K::Bar, "bar"},
      {K::Matrix, "m"},    {K::Delim, "d"},       {K::Nary, "nary"},     {K::Func, "func"}, {K::LimLow, "low"},
      {K::LimUpp, "upp"},  {K::GroupChr, "group"}, {K::EqArr, "eqarr"}};
  if (n.kind == K::Run) return "'" + n.Text + "'";
  std::string out = names.at(n.kind) + (n.Chr.empty() ? "" : "[" + n.Chr + "]") + "(";
  for (std::size_t i = 0; i < n.Children.size(); ++i) out += (i ? " " : "") + tree(n.Children[i]);
  return out + ")";
}

// The pieces of a run in order (symbols, pictures and text boxes of Word's own forms among them),
// runs in containers, equations as runs of their own with their structure.
TEST(WordDocPart, RunPiecesContainersAndEquations) {
  auto doc = DecodeSeldonDocument(one_cell(
      R"(<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t><w:cr/><w:tab/><w:noBreakHyphen/><w:sym w:font="Symbol" w:char="F0B4"/>)"
      R"(<w:pict><v:shapetype xmlns:v="urn:v"><v:imagedata r:id="rIdType"/></v:shapetype><v:shape xmlns:v="urn:v">)"
      R"(<v:imagedata r:id="rId7"/><v:textbox><w:txbxContent><w:p><w:r><w:t>kotak</w:t></w:r></w:p></w:txbxContent>)"
      R"(</v:textbox></v:shape></w:pict></w:r>)"
      R"(<w:del><w:r><w:delText>x</w:delText></w:r></w:del><w:ins><w:smartTag><w:r><w:t>c</w:t></w:r></w:smartTag></w:ins>)"
      R"(<m:oMathPara xmlns:m="urn:m"><m:oMath><m:r><m:t>E</m:t></m:r><m:sSup><m:e><m:r><m:t>c</m:t></m:r></m:e>)"
      R"(<m:sup><m:r><m:t>2</m:t></m:r></m:sup></m:sSup></m:oMath><m:oMath><m:d><m:dPr><m:begChr m:val="["/></m:dPr>)"
      R"(<m:e><m:f><m:num><m:r><m:t>1</m:t></m:r></m:num><m:den><m:box><m:e><m:r><m:t>2</m:t></m:r></m:e></m:box>)"
      R"(</m:den></m:f></m:e><m:e><w:del><m:r><m:t>x</m:t></m:r></w:del></m:e></m:d></m:oMath></m:oMathPara>)"
      R"(<w:r><w:rPr><w:vertAlign w:val="superscript"/></w:rPr><w:footnoteReference w:id="1"/></w:r></w:p>)"));
  const auto& runs = doc.Body.Tables[0].Rows[0].Columns[0].Contents[0].paragraph()->Runes;
  ASSERT_EQ(runs.size(), 5u);
  using K = SeldonRunePart::Kind;
  std::vector<std::pair<K, std::string>> parts;
  for (const auto& part : runs[0].Contents) parts.emplace_back(part.kind, part.Text);
  EXPECT_EQ(parts, (std::vector<std::pair<K, std::string>>{{K::Text, "a"},
                                                           {K::Break, ""},
                                                           {K::Text, "b"},
                                                           {K::Break, ""},
                                                           {K::Tab, ""},
                                                           {K::Text, "-"},
                                                           {K::Text, "\xC3\x97"},
                                                           {K::VmlPicture, "rId7"},
                                                           {K::TextBox, ""}}));
  ASSERT_EQ(runs[0].TextBoxes.size(), 1u);
  EXPECT_EQ(types(SeldonTableColumn{runs[0].TextBoxes[0].Contents}), (std::vector<std::string>{"p"}));
  EXPECT_EQ(runs[0].TextBoxes[0].Contents[0].paragraph()->Runes[0].Text->Content, "kotak");
  EXPECT_EQ(runs[1].Text->Content, "c");
  ASSERT_TRUE(runs[2].Math && runs[3].Math);  // one run per oMath of the oMathPara
  EXPECT_TRUE(runs[2].Math->Display);
  SeldonMathNode row;
  row.Children = runs[2].Math->Nodes;
  EXPECT_EQ(tree(row), "row('E' sup(row('c') row('2')))");
  row.Children = runs[3].Math->Nodes;
  EXPECT_EQ(tree(row), "row(d(row(f(row('1') row('2'))) row()))");
  EXPECT_EQ(runs[3].Math->Nodes[0].Beg, "[");
  EXPECT_EQ(runs[3].Math->Nodes[0].End, ")");
  ASSERT_EQ(runs[4].Contents.size(), 1u);  // the note's reference, by the note's id
  EXPECT_EQ(runs[4].Contents[0].kind, K::NoteReference);
  EXPECT_EQ(runs[4].Contents[0].Text, "1");
  EXPECT_FALSE(runs[4].Contents[0].Endnote);
}

// Tables, rows and cells in containers, rows deleted with Track Changes, and markup compatibility
// read by the choice of a known namespace, else the fallback.
TEST(WordDocPart, RowsCellsAndAlternateContent) {
  const std::string mc = R"(xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" )"
                         R"(xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape" )"
                         R"(xmlns:w14="http://schemas.microsoft.com/office/word/2010/wordml")";
  auto doc = DecodeSeldonDocument(std::string(R"(<w:document xmlns:w=")") + kW + R"(" )" + mc + R"(><w:body><w:tbl>)"
      R"(<w:tr><w:tc><w:p/></w:tc></w:tr>)"
      R"(<w:sdt><w:sdtContent><w:tr><w:tc><w:p/></w:tc><w:sdt><w:sdtContent><w:tc><w:p/></w:tc></w:sdtContent></w:sdt>)"
      R"(<w:customXml><w:tc><w:p/></w:tc></w:customXml></w:tr></w:sdtContent></w:sdt>)"
      R"(<w:customXml><w:tr><w:trPr><w:ins w:id="1"/></w:trPr><w:tc><w:p/></w:tc></w:tr></w:customXml>)"
      R"(<w:tr><w:trPr><w:cantSplit/><w:del w:id="2"/></w:trPr><w:tc><w:p/></w:tc></w:tr>)"
      R"(<w:tr><w:bookmarkStart w:id="3"/><w:tc><mc:AlternateContent><mc:Choice Requires="w14"><w:tbl/></mc:Choice>)"
      R"(<mc:Fallback><w:p/><w:p/></mc:Fallback></mc:AlternateContent><mc:AlternateContent><mc:Choice Requires="wps">)"
      R"(<w:tbl/></mc:Choice><mc:Fallback><w:p/></mc:Fallback></mc:AlternateContent></w:tc></w:tr>)"
      R"(</w:tbl></w:body></w:document>)");
  ASSERT_EQ(doc.Body.Tables.size(), 1u);
  std::vector<std::size_t> cells;
  for (const auto& row : doc.Body.Tables[0].Rows) cells.push_back(row.Columns.size());
  EXPECT_EQ(cells, (std::vector<std::size_t>{1, 3, 1, 1}));
  EXPECT_EQ(types(doc.Body.Tables[0].Rows[3].Columns[0]), (std::vector<std::string>{"p", "p", "tbl"}));
}

TEST(WordDocPart, NumberingAndStyles) {
  auto n = DecodeNumbering(
      R"(<w:numbering xmlns:w="urn:w"><w:abstractNum w:abstractNumId="3"><w:lvl w:ilvl="1"><w:start w:val="4"/>)"
      R"(<w:numFmt w:val="lowerRoman"/><w:lvlText w:val="%2."/></w:lvl></w:abstractNum>)"
      R"(<w:num w:numId="9"><w:abstractNumId w:val="3"/><w:lvlOverride w:ilvl="1"><w:startOverride w:val="2"/>)"
      R"(</w:lvlOverride></w:num></w:numbering>)");
  ASSERT_EQ(n.AbstractNums.size(), 1u);
  EXPECT_EQ(n.AbstractNums[0].ID, "3");
  ASSERT_EQ(n.AbstractNums[0].Levels.size(), 1u);
  EXPECT_EQ(n.AbstractNums[0].Levels[0].Ilvl, 1);
  EXPECT_EQ(n.AbstractNums[0].Levels[0].Start, 4);
  EXPECT_EQ(n.AbstractNums[0].Levels[0].NumFmt, "lowerRoman");
  EXPECT_EQ(n.AbstractNums[0].Levels[0].LvlText, "%2.");
  ASSERT_EQ(n.Nums.size(), 1u);
  EXPECT_EQ(n.Nums[0].ID, "9");
  EXPECT_EQ(n.Nums[0].AbstractNumID, "3");
  ASSERT_EQ(n.Nums[0].Overrides.size(), 1u);
  EXPECT_EQ(n.Nums[0].Overrides[0].StartOverride, 2);
  EXPECT_FALSE(n.Nums[0].Overrides[0].Level);
  // a whole level in an override, and a level's restart
  n = DecodeNumbering(
      R"(<w:numbering xmlns:w="urn:w"><w:abstractNum w:abstractNumId="3"><w:lvl w:ilvl="1"><w:lvlRestart w:val="0"/>)"
      R"(</w:lvl></w:abstractNum><w:num w:numId="9"><w:abstractNumId w:val="3"/><w:lvlOverride w:ilvl="0"><w:lvl )"
      R"(w:ilvl="0"><w:start w:val="3"/><w:numFmt w:val="upperLetter"/><w:lvlText w:val="%1."/></w:lvl></w:lvlOverride>)"
      R"(</w:num></w:numbering>)");
  EXPECT_EQ(n.AbstractNums[0].Levels[0].Restart, 0);
  ASSERT_TRUE(n.Nums[0].Overrides[0].Level);
  EXPECT_EQ(n.Nums[0].Overrides[0].Level->Start, 3);
  EXPECT_EQ(n.Nums[0].Overrides[0].Level->NumFmt, "upperLetter");
  EXPECT_FALSE(n.Nums[0].Overrides[0].StartOverride);
  EXPECT_THROW(DecodeNumbering("<w:styles/>"), WordDecodeError);
  n = DecodeNumbering(
      R"(<w:numbering xmlns:w="urn:w"><w:abstractNum w:abstractNumId="1"><w:numStyleLink w:val="Gaya"/></w:abstractNum>)"
      R"(<w:abstractNum w:abstractNumId="2"><w:styleLink w:val="Gaya"/></w:abstractNum></w:numbering>)");
  ASSERT_EQ(n.AbstractNums.size(), 2u);
  EXPECT_EQ(n.AbstractNums[0].NumStyleLink, "Gaya");
  EXPECT_EQ(n.AbstractNums[1].StyleLink, "Gaya");

  auto st = DecodeStyles(
      R"(<w:styles xmlns:w="urn:w"><w:style w:type="paragraph" w:default="1" w:styleId="Normal"/>)"
      R"(<w:style w:type="paragraph" w:styleId="ListNumber"><w:basedOn w:val="Normal"/><w:pPr><w:numPr>)"
      R"(<w:numId w:val="5"/></w:numPr></w:pPr></w:style></w:styles>)");
  ASSERT_EQ(st.Styles.size(), 2u);
  EXPECT_TRUE(st.Styles[0].Default);
  EXPECT_EQ(st.Styles[1].BasedOn, "Normal");
  ASSERT_TRUE(st.Styles[1].NumPr);
  EXPECT_EQ(st.Styles[1].NumPr->NumId.Val, "5");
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
