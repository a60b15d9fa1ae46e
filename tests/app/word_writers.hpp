#pragma once
// Question documents written by real word processors at test time: pandoc (from Markdown),
// python-docx (tests/fixtures/word/python_docx_questions.py) and LibreOffice Writer (from
// tests/fixtures/word/writer.fodt). Each writer is a Debian package that scripts/setup installs;
// a test skips with the returned reason when one is missing here.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/document_fixture.hpp"

namespace cbt::testing::writers {

inline const std::string kWordFixtures = std::string(CBT_SOURCE_DIR) + "/tests/fixtures/word/";

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline bool on_path(const std::string& program) {
  return std::system(("command -v " + quote(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// The Debian python3 (python3-docx installs there), whatever else PATH puts first.
inline std::string debian_python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

struct Written {
  std::string path;     // the document, when written
  std::string missing;  // else why not
};

inline Written run_writer(const std::string& command, const std::string& out) {
  const std::string log = out + ".log";
  if (std::system((command + " >" + quote(log) + " 2>&1").c_str()) != 0 || !std::filesystem::exists(out))
    return {"", "the writer failed: " + command + "\n" + read_file(log)};
  return {out, ""};
}

// The Markdown of a question table with what pandoc writes in its own way: a div with an id
// (a bookmark standing in the cell), inline equations with a superscript and a subscript, a link
// and a numbered list.
inline const char* kPandocMarkdown = R"(Ujian Fisika

+------+-------------------------------------------+
| TS   | PG                                        |
+------+-------------------------------------------+
| KD   |                                           |
+------+-------------------------------------------+
| KJ   | A                                         |
+------+-------------------------------------------+
| ABS  |                                           |
+------+-------------------------------------------+
| SOAL | ::: {#soal-1}                             |
|      | Rumus energi $E = mc^2$ dan $H_2O$        |
|      | berlaku. Lihat [tautan](http://x.test).   |
|      | :::                                       |
|      |                                           |
|      | 1. satu                                   |
|      | 2. dua                                    |
+------+-------------------------------------------+
| A    | benar                                     |
+------+-------------------------------------------+
| B    | salah                                     |
+------+-------------------------------------------+
)";

inline Written pandoc_docx(const std::string& dir) {
  if (!on_path("pandoc")) return {"", "pandoc not found: install pandoc (scripts/setup)"};
  const std::string md = dir + "/pandoc.md", out = dir + "/pandoc.docx";
  write_file(md, kPandocMarkdown);
  return run_writer("pandoc " + quote(md) + " -o " + quote(out), out);
}

inline Written python_docx(const std::string& dir) {
  const std::string py = debian_python();
  if (std::system((py + " -c 'import docx' >/dev/null 2>&1").c_str()) != 0)
    return {"", "python-docx not found: install python3-docx (scripts/setup)"};
  const std::string picture = dir + "/picture.png", out = dir + "/python-docx.docx";
  write_file(picture, docx::png());
  return run_writer(py + " " + quote(kWordFixtures + "python_docx_questions.py") + " " + quote(out) + " " +
                        quote(picture),
                    out);
}

inline Written libreoffice_docx(const std::string& dir) {
  if (!on_path("soffice")) return {"", "soffice not found: install libreoffice-writer-nogui (scripts/setup)"};
  const std::string out = dir + "/writer.docx";
  // a private profile folder, so parallel tests do not share a profile lock
  Written w = run_writer("timeout 300 soffice --headless --norestore --nolockcheck -env:UserInstallation=file://" +
                             quote(dir + "/profile") + " --convert-to docx --outdir " + quote(dir) + " " +
                             quote(kWordFixtures + "writer.fodt"),
                         out);
  if (!w.missing.empty() && read_file(out + ".log").find("no export filter") != std::string::npos)
    w.missing = "LibreOffice cannot write Word documents here: install libreoffice-writer-nogui (scripts/setup)";
  return w;
}

// A document written as LibreOffice Writer's flat ODF text (`fodt`), saved by Writer as a Word
// document: the word processor's own Word form of what the text holds. `name` names the files in
// `dir`.
inline Written libreoffice_docx_of(const std::string& dir, const std::string& name, const std::string& fodt) {
  if (!on_path("soffice")) return {"", "soffice not found: install libreoffice-writer-nogui (scripts/setup)"};
  const std::string in = dir + "/" + name + ".fodt", out = dir + "/" + name + ".docx";
  write_file(in, fodt);
  Written w = run_writer("timeout 300 soffice --headless --norestore --nolockcheck -env:UserInstallation=file://" +
                             quote(dir + "/profile") + " --convert-to docx --outdir " + quote(dir) + " " + quote(in),
                         out);
  if (!w.missing.empty() && read_file(out + ".log").find("no export filter") != std::string::npos)
    w.missing = "LibreOffice cannot write Word documents here: install libreoffice-writer-nogui (scripts/setup)";
  return w;
}

// A drawing of a triangle labelled "Segitiga ABC" as LibreOffice Draw writes it as an EMF (the
// picture Writer stores for a drawing object): the drawing is given to Draw as SVG.
inline Written libreoffice_draw_emf(const std::string& dir) {
  if (!on_path("soffice")) return {"", "soffice not found: install libreoffice-draw-nogui (scripts/setup)"};
  const std::string svg = dir + "/segitiga.svg", out = dir + "/segitiga.emf";
  std::ofstream(svg) << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200\" height=\"100\" viewBox=\"0 0 200 100\">"
                        "<polygon points=\"20,90 100,10 180,90\" fill=\"none\" stroke=\"black\" stroke-width=\"2\"/>"
                        "<text x=\"60\" y=\"80\" font-family=\"DejaVu Sans\" font-size=\"16\">Segitiga ABC</text></svg>";
  Written w = run_writer("timeout 300 soffice --headless --norestore --nolockcheck -env:UserInstallation=file://" +
                             quote(dir + "/profile") + " --convert-to emf --outdir " + quote(dir) + " " + quote(svg),
                         out);
  if (!w.missing.empty() && read_file(out + ".log").find("no export filter") != std::string::npos)
    w.missing = "LibreOffice cannot write drawings here: install libreoffice-draw-nogui (scripts/setup)";
  return w;
}

}  // namespace cbt::testing::writers
