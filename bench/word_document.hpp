/*
 * Builds a .docx test file in memory and writes it as a zip archive. Small string helpers nest
 * WordprocessingML from the inside out: runs go into paragraphs, paragraphs into cells, cells into
 * two-column rows. makeDocument joins the rows into one table per question, then writes the
 * document, its relationships and the picture bytes. A picture and its bytes are tied together
 * only by the id "rId" plus a number counted from 1.
 */
#pragma once
// The Word document of the import benchmarks: question tables as the template has them (TS, KD,
// KJ, ABS, the question, four options), bold runs, and inline pictures of random bytes.
#include <zip.h>

#include <span>
#include <string>
#include <vector>

#include "util/crypto.hpp"

namespace cbt::bench_word {

// The text goes into the XML unescaped, so callers must pass none with & or <.
// xml:space="preserve" keeps the spaces at the ends of a run, which separate the words of
// neighbouring runs.
inline std::string run(const std::string& text, bool bold = false) {
  return std::string("<w:r>") + (bold ? "<w:rPr><w:b/></w:rPr>" : "") + "<w:t xml:space=\"preserve\">" + text +
         "</w:t></w:r>";
}
inline std::string para(const std::string& runs) { return "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr>" + runs + "</w:p>"; }
inline std::string cell(const std::string& content) {
  return "<w:tc><w:tcPr><w:tcW w:w=\"4000\" w:type=\"dxa\"/></w:tcPr>" + content + "</w:tc>";
}
inline std::string row(const std::string& a, const std::string& b) { return "<w:tr>" + cell(a) + cell(b) + "</w:tr>"; }
inline std::string picture(int n) {
  return "<w:r><w:drawing><wp:inline><wp:extent cx=\"1270000\" cy=\"635000\"/><a:graphic><a:graphicData><pic:pic>"
         "<pic:blipFill><a:blip r:embed=\"rId" + std::to_string(n) + "\"/></pic:blipFill><pic:spPr><a:xfrm><a:ext "
         "cx=\"1270000\" cy=\"635000\"/></a:xfrm></pic:spPr></pic:pic></a:graphicData></a:graphic></wp:inline>"
         "</w:drawing></w:r>";
}

// The document, its relationships and `images` images of 24 KiB each (every fifth question
// holds one).
inline void makeDocument(const std::string& path, int questions, int images) {
  std::string body;
  for (int q = 0; q < questions; ++q) {
    std::string question = para(run("Soal nomor " + std::to_string(q + 1) + ": ") + run("manakah", true) +
                                run(" jawaban yang paling tepat tentang topik ini?"));
    // Questions 0, 5, 10 take rId1, rId2, rId3, so 500 questions use rId1 to rId100. `images` must
    // be at least questions / 5 rounded up, or a picture names a relationship that is not written.
    if (q % 5 == 0) question += para(picture(q / 5 + 1));
    body += "<w:tbl><w:tblPr/>" + row(para(run("TS")), para(run("PG"))) + row(para(run("KD")), para(run("KD-1"))) +
            row(para(run("KJ")), para(run("B"))) + row(para(run("ABS")), para("")) +
            row(para(run("SOAL")), question);
    // Looping over a std::string visits the four letters alone; the bare literal would also yield
    // its closing NUL.
    for (char k : std::string("ABCD")) body += row(para(run(std::string(1, k))), para(run("Pilihan jawaban " + std::string(1, k))));
    // The empty paragraph keeps each table separate from the next.
    body += "</w:tbl><w:p/>";
  }
  // Declares every prefix the helpers use: w, r, wp, a and pic.
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
      "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><w:body>" +
      body + "<w:sectPr/></w:body></w:document>";
  std::string rels = "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::vector<std::string> pictures;
  for (int i = 1; i <= images; ++i) {
    rels += "<Relationship Id=\"rId" + std::to_string(i) + "\" Type=\"image\" Target=\"media/image" + std::to_string(i) + ".png\"/>";
    // Random bytes hardly compress, so each picture keeps about its full 24 KiB in the archive.
    std::string bytes(24 * 1024, '\0');
    util::RandomBytes(std::span(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()));
    pictures.push_back(std::move(bytes));
  }
  rels += "</Relationships>";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // zip_source_buffer with a last argument of 0 neither copies nor frees the data, and libzip
  // reads it only in zip_close. So doc, rels and pictures must stay alive and unchanged until
  // then.
  auto add = [&](const std::string& name, const std::string& data) {
    zip_file_add(za, name.c_str(), zip_source_buffer(za, data.data(), data.size(), 0), ZIP_FL_ENC_UTF_8);
  };
  add("word/document.xml", doc);
  add("word/_rels/document.xml.rels", rels);
  for (int i = 0; i < images; ++i) add("word/media/image" + std::to_string(i + 1) + ".png", pictures[i]);
  zip_close(za);
}

}  // namespace cbt::bench_word
