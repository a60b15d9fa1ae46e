#pragma once
// The metafile drawing of the Word reader fed with one input: a package whose question shows the
// input twice, as the WMF picture of an equation's OLE object and as an EMF picture in the text
// flow, read by the Word job as a parse worker runs it.
#include "fuzz/fuzz_support.hpp"

namespace cbt::fuzz {

inline std::string Metafile(std::string_view input) {
  auto kv = [](const std::string& k, const std::string& v) {
    return "<w:tr><w:tc><w:p><w:r><w:t>" + k + "</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>" + v +
           "</w:t></w:r></w:p></w:tc></w:tr>";
  };
  const std::string document =
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
      "xmlns:v=\"urn:schemas-microsoft-com:vml\" xmlns:o=\"urn:schemas-microsoft-com:office:office\" "
      "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><w:body><w:tbl>" +
      kv("TS", "PG") + kv("KD", "") + kv("KJ", "A") + kv("ABS", "") +
      "<w:tr><w:tc><w:p><w:r><w:t>SOAL</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:object><v:shape "
      "style=\"width:40pt;height:20pt\"><v:imagedata r:id=\"rId1\"/></v:shape><o:OLEObject ProgID=\"Equation.3\"/>"
      "</w:object></w:r><w:r><w:drawing><wp:inline><a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip "
      "r:embed=\"rId2\"/></pic:blipFill><pic:spPr><a:xfrm><a:ext cx=\"508000\" cy=\"254000\"/></a:xfrm></pic:spPr>"
      "</pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p></w:tc></w:tr>" +
      kv("A", "x") + "</w:tbl></w:body></w:document>";
  const std::string rels =
      "<Relationships><Relationship Id=\"rId1\" Target=\"media/image1.wmf\"/>"
      "<Relationship Id=\"rId2\" Target=\"media/image2.emf\"/></Relationships>";
  const std::string& path = Scratch(".docx");
  WriteZip(path, {{"word/document.xml", document},
                  {"word/_rels/document.xml.rels", rels},
                  {"word/media/image1.wmf", std::string(input)},
                  {"word/media/image2.emf", std::string(input)}});
  return reader::pool::Run(Context(), reader::jobs::kWordJob, ArchiveJob(path));
}

}  // namespace cbt::fuzz
