// The Word reader on what word processors other than the template's write: markers and
// containers in cells, every piece of a run, runs in containers, Word's symbols, text boxes and
// alternate content, equations as MathML (read back as a browser's tree builder reads them),
// anchored and VML pictures, upper-case image extensions, rows in content controls and tracked
// rows, key cells as shown, automatic list numbers and their bounds; and the documents pandoc,
// python-docx and LibreOffice Writer make at test time.
#include <gtest/gtest.h>

#include <vips/vips.h>

#include <algorithm>
#include <regex>

#include "app/document_fixture.hpp"
#include "app/mathml_reading.hpp"
#include "app/metafile_writers.hpp"
#include "app/word_writers.hpp"
#include "domain/document_reader.hpp"
#include "reader/jobs/archive.hpp"
#include "reader/word/document.hpp"
#include "reader/pictures/image.hpp"

namespace {

using namespace cbt;
using namespace cbt::testing::docx;
using cbt::testing::list_files;
using cbt::testing::read_file;
using cbt::testing::TempDir;

// The fixture behind the tests of this file. A test writes a .docx into `uploads`, has read() turn
// it into a SoulDocument, and compares the records with literal HTML; pictures the reader keeps
// land in `storage`. The two directories are apart so that a test can look at what the reader
// stored without meeting the documents it wrote itself, as the test of a refused document does
// when it expects `storage` to be empty.
class WordReader : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each TEST_F, so tests share no directory. The cases
  // of one table do share them: they write the same document name again and nothing clears
  // `storage` between them. Checks therefore go by the paths in `doc.images` and in the HTML, and
  // a listing of the directory is used just where a test reads a single document.
  TempDir storage, uploads;
  std::string up(const std::string& name) const { return uploads / name; }
  // Makes a new reader for each call, so nothing such as a list counter can carry over from one
  // document to the next through the reader object. A document that is refused leaves this call as
  // a thrown domain::DomainError; a question that cannot be shown comes back as a record whose
  // LeftOut holds the reason.
  domain::SoulDocument read(const std::string& path) {
    return reader::word::NewWordProcessingHelper()->GetSoul(Context(), path, storage.path(), kMediaDir);
  }
  // The address a stored picture has in the HTML. {{.BaseURL}} is a placeholder that stays in the
  // stored text as it is, so expected strings must hold it literally and not a resolved host. The
  // argument is a path as `doc.images` lists it, relative to the storage directory.
  static std::string src(const std::string& storagePath) { return "{{.BaseURL}}/wormhole/" + storagePath; }
};

// What other writers put in a question cell, and the HTML each piece gives. Only the question
// cell differs between the cases. An equation is written as MathML: `want` has "<math/>" in its
// place, and `maths` is each equation as the browser's tree builder reads the text.
TEST_F(WordReader, ReadsWhatEveryWriterPutsInACell) {
  // An aggregate whose last fields have defaults, so a case names just what it needs. The defaults
  // are still compared: a case that leaves out `maths` or `changed` asserts that the cell gave no
  // equation and that nothing was noted as stored otherwise. To reach a later field the earlier
  // ones must be written, as `{}, {}` before `parts`.
  struct Case {
    std::string name, cell, want;
    std::vector<std::string> maths = {};
    std::vector<std::string> changed = {};          // what the record says it stored otherwise
    std::vector<cbt::testing::RawEntry> parts = {};  // further parts of the package
  };
  // Sets the two font slots apart, because which one applies depends on the character. With Times
  // New Roman for ASCII and Symbol for high ANSI, a typed "p" stays the letter p, while the
  // private-use character after it in the same run is read through Symbol. With Symbol in both
  // slots the "p" changes as well.
  const auto fonts = [](const std::string& ascii, const std::string& hAnsi) {
    return "<w:rFonts w:ascii=\"" + ascii + "\" w:hAnsi=\"" + hAnsi + "\"/>";
  };
  const std::string symbol = fonts("Symbol", "Symbol");
  // Builds a footnotes or endnotes part as Word writes it, starting with the two separator notes
  // of ids -1 and 0. No reference points at them and the expected HTML has no trace of them; they
  // are here so that a reader which listed the notes of the part, instead of following the
  // references, would fail.
  const auto notes = [](const std::string& root, const std::string& note, const std::string& bodies) {
    return "<w:" + root + " xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:" + note +
           " w:type=\"separator\" w:id=\"-1\"><w:p><w:r><w:separator/></w:r></w:p></w:" + note + "><w:" + note +
           " w:type=\"continuationSeparator\" w:id=\"0\"><w:p><w:r><w:continuationSeparator/></w:r></w:p></w:" + note +
           ">" + bodies + "</w:" + root + ">";
  };
  // A note's body opens with a run that holds its own mark and then a text that begins with a
  // space. That space is the one after the number in the expected "<sup>1</sup> Sumber: BPS". For
  // the note with a custom mark no number is written, so its paragraph starts with the bare space:
  // "<p> * bintang".
  const auto note = [](const std::string& kind, const std::string& id, const std::string& text) {
    return "<w:" + kind + " w:id=\"" + id + "\"><w:p><w:pPr><w:pStyle w:val=\"" + kind + "Text\"/></w:pPr><w:r><w:rPr>"
           "<w:rStyle w:val=\"" + kind + "Reference\"/></w:rPr><w:" + kind + "Ref/></w:r>" + t(" " + text) + "</w:p></w:" +
           kind + ">";
  };
  // `more` goes into the element as raw attributes, so it has to start with a space. The id finds
  // the note and does not number it: endnote 2 shows as "i", and the second reference to footnote
  // 1 shows as "2" with the note's text given again. A reference with customMarkFollows uses up no
  // number, which is why that second one is not "3", and id 9, which the part lacks, shows
  // nothing.
  const auto reference = [](const std::string& kind, const std::string& id, const std::string& more = "") {
    return "<w:r><w:rPr><w:rStyle w:val=\"" + kind + "Reference\"/></w:rPr><w:" + kind + "Reference w:id=\"" + id +
           "\"" + more + "/></w:r>";
  };
  // In the file the guide text (w:rt) stands before the word it belongs to (w:rubyBase). The
  // expected HTML has them the other way round, the word and then its <rt>, so the pieces cannot
  // simply be written out in document order. The alignment and size settings in w:rubyPr must
  // leave no text behind.
  const std::string ruby =
      "<w:r><w:ruby><w:rubyPr><w:rubyAlign w:val=\"distributeSpace\"/><w:hps w:val=\"10\"/><w:hpsRaise w:val=\"18\"/>"
      "<w:hpsBaseText w:val=\"21\"/><w:lid w:val=\"ja-JP\"/></w:rubyPr><w:rt><w:r><w:rPr><w:sz w:val=\"10\"/></w:rPr>"
      "<w:t>\xE3\x81\x8C\xE3\x81\x8F\xE3\x81\x9B\xE3\x81\x84</w:t></w:r></w:rt><w:rubyBase><w:r>"
      "<w:t>\xE5\xAD\xA6\xE7\x94\x9F</w:t></w:r></w:rubyBase></w:ruby></w:r>";
  // Passed as the second argument of p(), so it formats the paragraph's mark and not its runs. The
  // difference decides the result: with the run hidden too, the paragraph is gone; with just the
  // mark hidden, its text stays and runs on into the next paragraph, "bagian satu bagian dua"; and
  // the last paragraph of the cell, with nothing to join, stays as it is.
  const std::string hiddenMark = "<w:rPr><w:vanish/></w:rPr>";
  // Leaves m:sSup and m:e open on purpose: whoever uses it must go on with the base, then
  // "</m:e><m:sup>...</m:sup></m:sSup>". The property element inside is the one Word writes before
  // the base, and it must not show up as an operand.
  const std::string sSup = "<m:sSup><m:sSupPr><m:ctrlPr/></m:sSupPr><m:e>";
  // Paragraphs in `want` end with "&nbsp;" before "</p>", the empty one included. Some literals
  // are split, such as "\x92" "4ac" or "\x92" "0". A hexadecimal escape in C++ takes in as many
  // hex digits as follow it, so joining the parts would make the digits after it, and letters from
  // a to f, part of the escape. Keep the split when editing an expected value whose next character
  // is one of these.
  const std::vector<Case> cases = {
      {"markers stand in the cell",
       "<w:bookmarkStart w:id=\"0\" w:name=\"soal-1\"/>" + p(t("a")) +
           "<w:bookmarkEnd w:id=\"0\"/><w:proofErr w:type=\"spellStart\"/><w:permStart w:id=\"1\" w:edGrp=\"everyone\"/>"
           "<w:permEnd w:id=\"1\"/><w:commentRangeStart w:id=\"2\"/>" + p(t("b")) + "<w:commentRangeEnd w:id=\"2\"/>",
       "<p>a&nbsp;</p><p>b&nbsp;</p>"},
      {"content controls and custom XML in the cell",
       "<w:sdt><w:sdtPr><w:alias w:val=\"Jawaban\"/></w:sdtPr><w:sdtContent>" + p(t("a")) +
           "<w:sdt><w:sdtContent>" + tbl({tr({p(t("n"))})}) + "</w:sdtContent></w:sdt></w:sdtContent></w:sdt>"
           "<w:customXml w:element=\"soal\"><w:customXmlPr/>" + p(t("b")) + "</w:customXml>",
       "<p>a&nbsp;</p><table><tr><td style='border: 0.5px solid'><p>n&nbsp;</p></td></tr></table><p>b&nbsp;</p>"},
      {"every text of a run, in order, with its breaks and tabs",
       p("<w:r><w:rPr><w:b/></w:rPr><w:t>A</w:t><w:br/><w:t>B</w:t><w:tab/><w:t>C</w:t><w:cr/><w:t>D</w:t></w:r>"),
       "<p><b>A<br>B C<br>D</b>&nbsp;</p>"},
      {"a break or a tab in a run of its own",
       p(t("air.") + "<w:r><w:br/></w:r>" + t("Tulis") + "<w:r><w:tab/></w:r>" + t("x") +
         "<w:r><w:br w:type=\"page\"/></w:r>"),
       "<p>air.<br>Tulis x<br>&nbsp;</p>"},
      {"runs in containers of the paragraph; deleted text stays out",
       p("<w:hyperlink r:id=\"rId9\">" + t("tautan") + "</w:hyperlink>" +
         "<w:smartTag w:uri=\"urn:x\" w:element=\"place\">" + t(" Jakarta") + "</w:smartTag>" +
         "<w:ins w:id=\"1\" w:author=\"g\">" + t(" baru") + "</w:ins>" +
         "<w:del w:id=\"2\" w:author=\"g\"><w:r><w:delText> lama</w:delText></w:r></w:del>" +
         "<w:moveFrom w:id=\"3\" w:author=\"g\">" + t(" pindah") + "</w:moveFrom>" +
         "<w:fldSimple w:instr=\" PAGE \">" + t(" 3") + "</w:fldSimple>" +
         "<w:sdt><w:sdtPr/><w:sdtContent>" + t(" isi") + "</w:sdtContent></w:sdt>" +
         "<w:customXml w:element=\"x\"><w:hyperlink w:anchor=\"a\">" + t(" dalam") + "</w:hyperlink></w:customXml>"),
       "<p>tautan Jakarta baru 3 isi dalam&nbsp;</p>"},
      {"a complex field shows its result, not its instruction",
       p("<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText> HYPERLINK \"x\" </w:instrText></w:r>"
         "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>" + t("hasil") +
         "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>"),
       "<p>hasil&nbsp;</p>"},
      {"symbols of the Symbol and Wingdings fonts, by private-use or plain code, and of other fonts",
       p(t("2 ") + sym("Symbol", "F0B4") + t(" 3 ") + sym("Symbol", "B8") + t(" 6 ") + sym("Symbol", "F0A3") +
         sym("symbol", "F070") + sym("Symbol", "F0B1") + " " + sym("Wingdings", "F0FC") + sym("Wingdings", "4A") +
         sym("Times New Roman", "00D7") + sym("Symbol", "F0F0") + sym("Symbol", "zz")),
       "<p>2 \xC3\x97 3 \xC3\xB7 6 \xE2\x89\xA4\xCF\x80\xC2\xB1\xE2\x9C\x93\xE2\x98\xBA\xC3\x97\xEF\x83\xB0&nbsp;</p>", {},
       {"question text: the symbol U+F0F0 of the font \"Symbol\" has no Unicode character; stored at its private-use "
        "code point, which browsers do not draw"}},
      {"a text box with its VML fallback: its paragraphs follow the paragraph that anchors it",
       p(t("Bacalah:") + "<w:r>" +
         alternate("wps", shape_box(p(t("Isi kotak")) + p(t("baris dua"))), vml_box(p(t("cadangan")))) + "</w:r>") +
           p(t("Pertanyaan")),
       "<p>Bacalah:&nbsp;</p><p>Isi kotak&nbsp;</p><p>baris dua&nbsp;</p><p>Pertanyaan&nbsp;</p>"},
      {"a choice of a namespace the reader does not read gives way to its fallback, in a run and in a cell",
       p("<w:r>" + alternate("w14", shape_box(p(t("baru"))), vml_box(p(t("kotak lama")))) + "</w:r>") +
           alternate("w14 wps", p(t("versi baru")), p(t("versi lama"))),
       "<p>&nbsp;</p><p>kotak lama&nbsp;</p><p>versi lama&nbsp;</p>"},
      {"a footnote's mark shows nothing; a mark the author typed shows",
       p(t("Teks") +
         "<w:r><w:rPr><w:rStyle w:val=\"FootnoteReference\"/><w:vertAlign w:val=\"superscript\"/></w:rPr>"
         "<w:footnoteReference w:id=\"1\"/></w:r>" + t(" lagi") +
         "<w:r><w:rPr><w:vertAlign w:val=\"superscript\"/></w:rPr><w:footnoteReference w:customMarkFollows=\"1\" "
         "w:id=\"2\"/><w:t>*</w:t></w:r><w:r><w:endnoteReference w:id=\"1\"/></w:r>"),
       "<p>Teks lagi<sup>*</sup>&nbsp;</p>"},
      {"an equation among the runs, with superscripts and subscripts",
       p(t("Rumus energi ") + math(mr("E=m") + sSup + mr("c") + "</m:e><m:sup>" + mr("2") + "</m:sup></m:sSup>") +
         t(" dan ") + math(m("sSub", m("e", mr("H")) + m("sub", mr("2"))) + mr("O")) + t(" berlaku.")),
       "<p>Rumus energi <math/> dan <math/> berlaku.&nbsp;</p>",
       {"math[alttext=E=mc^2](mi'E' mo'=' mi'm' msup(mi'c' mn'2'))", "math[alttext=H_2 O](msub(mi'H' mn'2') mi'O')"}},
      {"a displayed equation: a fraction beside a root is grouped",
       p("<m:oMathPara " + kMath + "><m:oMathParaPr/><m:oMath>" +
         m("sSubSup", m("e", mr("x")) + m("sub", mr("i")) + m("sup", mr("2"))) + mr("+") +
         m("sSup", m("e", m("d", "<m:dPr><m:ctrlPr/></m:dPr>" + m("e", mr("a+b")))) + m("sup", mr("n"))) + mr("=") +
         frac(mr("1"), mr("2")) + m("rad", "<m:radPr><m:degHide m:val=\"1\"/></m:radPr><m:deg/>" + m("e", mr("y&lt;z"))) +
         "</m:oMath></m:oMathPara>"),
       "<p><math/>&nbsp;</p>",
       {"math[display=block alttext=x_i^2+(a+b)^n=(1/2)\xE2\x88\x9A(y<z)](msubsup(mi'x' mi'i' mn'2') mo'+' "
        "msup(mrow(mo'(' mrow(mi'a' mo'+' mi'b') mo')') mi'n') mo'=' mfrac(mn'1' mn'2') msqrt(mi'y' mo'<' mi'z'))"}},
      {"fractions keep their operands; a stacked pair without a bar; a linear fraction; a mixed number",
       p(math(frac(mr("a+b"), mr("c+d"))) +
         math(m("d", m("e", frac(mr("n"), mr("k"), mv("type", "noBar"))))) +
         math(frac(mr("a"), mr("b"), mv("type", "lin"))) + math(mr("2") + frac(mr("1"), mr("2")))),
       "<p><math/><math/><math/><math/>&nbsp;</p>",
       {"math[alttext=(a+b)/(c+d)](mfrac(mrow(mi'a' mo'+' mi'b') mrow(mi'c' mo'+' mi'd')))",
        "math[alttext=(n\xC2\xA6k)](mrow(mo'(' mfrac[linethickness=0](mi'n' mi'k') mo')'))",
        "math[alttext=a/b](mrow(mi'a' mo'/' mi'b'))",
        "math[alttext=2 1/2](mn'2' mfrac(mn'1' mn'2'))"}},
      {"roots: of a sum, and of a degree",
       p(math(m("rad", m("radPr", mv("degHide", "1")) + "<m:deg/>" +
                           m("e", m("sSup", m("e", mr("b")) + m("sup", mr("2"))) + mr("\xE2\x88\x92" "4ac")))) +
         t(" dan ") + math(m("rad", m("deg", mr("3")) + m("e", mr("x+1"))))),
       "<p><math/> dan <math/>&nbsp;</p>",
       {"math[alttext=\xE2\x88\x9A(b^2\xE2\x88\x92" "4ac)](msqrt(msup(mi'b' mn'2') mo'\xE2\x88\x92' mn'4' mi'a' mi'c'))",
        "math[alttext=(x+1)^(1/3)](mroot(mrow(mi'x' mo'+' mn'1') mn'3'))"}},
      {"scripts around a group and before the base",
       p(math(m("sSub", m("e", mr("x")) + m("sub", mr("i+1")))) +
         math(m("sPre", m("sub", mr("6")) + m("sup", mr("12")) + m("e", mrp("C"))))),
       "<p><math/><math/>&nbsp;</p>",
       {"math[alttext=x_(i+1)](msub(mi'x' mrow(mi'i' mo'+' mn'1')))",
        "math[alttext=_6^12 C](mmultiscripts(mi[mathvariant=normal]'C' mprescripts mn'6' mn'12'))"}},
      {"accents and bars over and under their base",
       p(math(m("acc", m("accPr", mv("chr", "\xCC\x85")) + m("e", mr("x")))) + math(m("acc", m("e", mr("a")))) +
         math(m("acc", m("accPr", mv("chr", "\xE2\x83\x97")) + m("e", mr("v")))) +
         math(m("bar", m("barPr", mv("pos", "top")) + m("e", mr("a+b")))) + math(m("bar", m("e", mr("x"))))),
       "<p><math/><math/><math/><math/><math/>&nbsp;</p>",
       {"math[alttext=x\xCC\x85](mover[accent=true](mi'x' mo'\xC2\xAF'))",
        "math[alttext=a\xCC\x82](mover[accent=true](mi'a' mo'\xCB\x86'))",
        "math[alttext=v\xE2\x83\x97](mover[accent=true](mi'v' mo'\xE2\x86\x92'))",
        "math[alttext=(a+b)\xCC\x85](mover[accent=true](mrow(mi'a' mo'+' mi'b') mo'\xC2\xAF'))",
        "math[alttext=x\xCC\xB2](munder[accentunder=true](mi'x' mo'_'))"}},
      {"a matrix in its brackets, delimiters of their own with separators",
       p(math(m("d", m("e", m("m", m("mr", m("e", mr("1")) + m("e", mr("2"))) + m("mr", m("e", mr("3")) + m("e", mr("4"))))))) +
         math(m("d", m("dPr", mv("begChr", "|") + mv("endChr", "|")) + m("e", mr("x")))) +
         math(m("d", m("dPr", mv("begChr", "[") + mv("sepChr", ",") + mv("endChr", "")) + m("e", mr("a")) + m("e", mr("b"))))),
       "<p><math/><math/><math/>&nbsp;</p>",
       {"math[alttext=(1 2; 3 4)](mrow(mo'(' mtable(mtr(mtd(mn'1') mtd(mn'2')) mtr(mtd(mn'3') mtd(mn'4'))) mo')'))",
        "math[alttext=|x|](mrow(mo'|' mi'x' mo'|'))", "math[alttext=[a,b](mrow(mo'[' mi'a' mo',' mi'b'))"}},
      {"n-ary operators with their limits under and over, beside, or one hidden",
       p(math(m("nary", m("naryPr", mv("chr", "\xE2\x88\x91") + mv("limLoc", "undOvr")) + m("sub", mr("i=1")) +
                            m("sup", mr("n")) + m("e", mr("i")))) +
         math(m("nary", m("sub", mr("0")) + m("sup", mr("1")) + m("e", mr("xdx")))) +
         math(m("nary", m("naryPr", mv("chr", "\xE2\x88\x91") + mv("supHide", "1")) + m("sub", mr("k")) + "<m:sup/>" +
                            m("e", m("sSub", m("e", mr("a")) + m("sub", mr("k"))))))),
       "<p><math/><math/><math/>&nbsp;</p>",
       {"math[alttext=\xE2\x88\x91_(i=1)^n i](mrow(munderover(mo'\xE2\x88\x91' mrow(mi'i' mo'=' mn'1') mi'n') mi'i'))",
        "math[alttext=\xE2\x88\xAB_0^1 (xdx)](mrow(msubsup(mo'\xE2\x88\xAB' mn'0' mn'1') mrow(mi'x' mi'd' mi'x')))",
        "math[alttext=\xE2\x88\x91_k a_k](mrow(munder(mo'\xE2\x88\x91' mi'k') msub(mi'a' mi'k')))"}},
      {"functions, limits under and over",
       p(math(m("func", m("fName", mrp("sin")) + m("e", mr("x")))) +
         math(m("func", m("fName", m("limLow", m("e", mrp("lim")) + m("lim", mr("x\xE2\x86\x92" "0")))) +
                            m("e", frac(mr("1"), mr("x"))))) +
         math(m("limUpp", m("e", mr("A")) + m("lim", mr("n"))))),
       "<p><math/><math/><math/>&nbsp;</p>",
       {"math[alttext=sin x](mrow(mi'sin' mo'\xE2\x81\xA1' mi'x'))",
        "math[alttext=lim_(x\xE2\x86\x92" "0)(1/x)](mrow(munder(mi'lim' mrow(mi'x' mo'\xE2\x86\x92' mn'0')) "
        "mo'\xE2\x81\xA1' mfrac(mn'1' mi'x')))",
        "math[alttext=A^n](mover(mi'A' mi'n'))"}},
      {"a brace under a group, an equation array, boxes read through, plain text",
       p(math(m("groupChr", m("e", mr("1+2+\xE2\x80\xA6+n")))) +
         math(m("eqArr", m("e", mr("x+y=2")) + m("e", mr("x\xE2\x88\x92y=0")))) +
         math(m("borderBox", m("e", m("box", m("e", mr("E=mc")))))) +
         math("<m:r><m:rPr><m:nor/></m:rPr><m:t>jika </m:t></m:r>" + mr("x&gt;0"))),
       "<p><math/><math/><math/><math/>&nbsp;</p>",
       {"math[alttext=\xE2\x8F\x9F(1+2+\xE2\x80\xA6+n)](munder(mrow(mn'1' mo'+' mn'2' mo'+' mo'\xE2\x80\xA6' mo'+' mi'n') "
        "mo'\xE2\x8F\x9F'))",
        "math[alttext=x+y=2; x\xE2\x88\x92y=0](mtable(mtr(mtd(mi'x' mo'+' mi'y' mo'=' mn'2')) "
        "mtr(mtd(mi'x' mo'\xE2\x88\x92' mi'y' mo'=' mn'0'))))",
        "math[alttext=E=mc](mi'E' mo'=' mi'm' mi'c')", "math[alttext=jika x>0](mtext'jika ' mi'x' mo'>' mn'0')"}},
      {"hidden runs stay out; vanish turned off, webHidden (web layout only) and specVanish on a run show",
       p(t("Ibu kota Jawa Tengah adalah ...") + t(" (Kunci: C - Semarang)", "<w:b/><w:vanish/>")) +
           p(t("tampil", "<w:vanish w:val=\"0\"/>") + t(" di halaman", "<w:webHidden/>") +
             t(" pemisah", "<w:specVanish/>") + "<w:r><w:rPr><w:vanish/></w:rPr><w:drawing/><w:tab/></w:r>"),
       "<p>Ibu kota Jawa Tengah adalah ...&nbsp;</p><p>tampil di halaman pemisah&nbsp;</p>"},
      {"runs hidden by their character style, or a style it is based on; the run's own formatting comes first",
       p(t("soal") + t(" kunci", "<w:rStyle w:val=\"Kunci\"/>") + t(" tebal", "<w:rStyle w:val=\"KunciTebal\"/>") +
         t(" tampil", "<w:rStyle w:val=\"Terlihat\"/>") +
         t(" langsung", "<w:rStyle w:val=\"Kunci\"/><w:vanish w:val=\"0\"/>")),
       "<p>soal tampil langsung&nbsp;</p>", {}, {},
       {{"word/styles.xml",
         "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:style "
         "w:type=\"character\" w:styleId=\"Kunci\"><w:rPr><w:vanish/></w:rPr></w:style><w:style w:type=\"character\" "
         "w:styleId=\"KunciTebal\"><w:basedOn w:val=\"Kunci\"/><w:rPr><w:b/></w:rPr></w:style><w:style "
         "w:type=\"character\" w:styleId=\"Terlihat\"><w:basedOn w:val=\"Kunci\"/><w:rPr><w:vanish w:val=\"0\"/>"
         "</w:rPr></w:style></w:styles>"}}},
      {"a paragraph hidden with its mark is gone; a hidden mark alone, or a style separator's, joins the "
       "paragraph to the next",
       p(t("Kunci: C", "<w:vanish/>"), hiddenMark) + p(t("awal, ")) + p(t("bagian satu "), hiddenMark) +
           p(t("bagian dua ")) + p(t("Judul"), "<w:pStyle w:val=\"Heading1\"/><w:rPr><w:specVanish/></w:rPr>") +
           p(t(" isi")) + p(t("sisa"), hiddenMark),
       "<p>awal, &nbsp;</p><p>bagian satu bagian dua &nbsp;</p><p>Judul isi&nbsp;</p><p>sisa&nbsp;</p>"},
      {"text typed in Symbol as the letters it shows, by the ASCII or high-ANSI font, typed in the private-use "
       "range too",
       p(t("Keliling 2") + t("p", symbol) + t("r, ") + t("r", symbol) + t(", ") + t("D", symbol) + t(" ") + t("a + b", symbol) + t(", x ") +
         t("\xC2\xA3", symbol) + t(" 3, 2 ") + t("\xC2\xB4", fonts("Times New Roman", "Symbol")) + t(" 3, ") +
         t("p\xEF\x81\xB0", fonts("Times New Roman", "Symbol"))),
       "<p>Keliling 2\xCF\x80r, \xCF\x81, \xCE\x94 \xCE\xB1 + \xCE\xB2, x \xE2\x89\xA4 3, 2 \xC3\x97 3, p\xCF\x80&nbsp;</p>"},
      {"Wingdings 2, Wingdings 3 and Webdings inserted as symbols or typed, through the Unicode 7.0 tables",
       p(sym("Wingdings 2", "F050") + sym("Wingdings 2", "F04F") + sym("Wingdings 2", "A3") + sym("Webdings", "F061") +
         t("p", fonts("Wingdings 3", "Wingdings 3")) + t("J", fonts("Wingdings", "Wingdings"))),
       "<p>\xF0\x9F\x97\xB8\xF0\x9F\x97\xB4\xE2\x96\xA1\xE2\x9C\x94\xE2\x96\xB2\xE2\x98\xBA&nbsp;</p>"},
      {"a symbol its font's table has no character for keeps its private-use code point and is noted",
       p(t("Logo ") + sym("Wingdings 2", "F0FF") + t("\x7F", fonts("Webdings", "Webdings")) + sym("MT Extra", "F025") +
         math("<m:r><w:sym w:font=\"MT Extra\" w:char=\"F06C\"/></m:r>")),
       "<p>Logo \xEF\x83\xBF\xEF\x81\xBF\xEF\x80\xA5<math/>&nbsp;</p>",
       {"math[alttext=\xEF\x81\xAC](mi'\xEF\x81\xAC')"},
       {"question text: the symbol U+F0FF of the font \"Wingdings 2\" has no Unicode character; stored at its "
        "private-use code point, which browsers do not draw",
        "question text: the symbol U+F07F of the font \"Webdings\" has no Unicode character; stored at its "
        "private-use code point, which browsers do not draw",
        "question text: the symbol U+F025 of the font \"MT Extra\" has no Unicode character; stored at its "
        "private-use code point, which browsers do not draw",
        "question text: the character U+F06C in an equation has no Unicode character; stored at its private-use code "
        "point, which browsers do not draw"}},
      {"a word with its phonetic guide as a ruby", p(t("\xE7\xA7\x81\xE3\x81\xAF ") + ruby + t(" \xE3\x81\xA7\xE3\x81\x99\xE3\x80\x82")),
       "<p>\xE7\xA7\x81\xE3\x81\xAF <ruby>\xE5\xAD\xA6\xE7\x94\x9F<rt>\xE3\x81\x8C\xE3\x81\x8F\xE3\x81\x9B\xE3\x81\x84</rt></ruby> "
       "\xE3\x81\xA7\xE3\x81\x99\xE3\x80\x82&nbsp;</p>"},
      {"a hidden phantom takes its room and no part of the alttext; a shown one reads through; a compound root "
       "degree is grouped",
       p(math(mr("x=5") + m("phant", m("phantPr", mv("show", "0") + mv("zeroWid", "1")) + m("e", mr("0")))) +
         math(mr("y=") + m("phant", m("e", mr("1")))) +
         math(m("rad", m("deg", mr("n+1")) + m("e", mr("x"))) + mr("+") + m("rad", m("deg", mr("3")) + m("e", mr("y"))))),
       "<p><math/><math/><math/>&nbsp;</p>",
       {"math[alttext=x=5](mi'x' mo'=' mn'5' mphantom(mn'0'))", "math[alttext=y=1](mi'y' mo'=' mn'1')",
        "math[alttext=x^(1/(n+1))+y^(1/3)](mroot(mi'x' mrow(mi'n' mo'+' mn'1')) mo'+' mroot(mi'y' mn'3'))"}},
      {"footnotes and endnotes: the reference's number where it stands, the note after the text",
       p(t("Menurut data") + reference("footnote", "1") + t(" penduduk") + reference("endnote", "2") + t(" tumbuh") +
         reference("footnote", "3", " w:customMarkFollows=\"1\"") + t("*") + reference("footnote", "9")) +
           p(t("Kedua") + reference("footnote", "1")),
       "<p>Menurut data<sup>1</sup> penduduk<sup>i</sup> tumbuh*&nbsp;</p><p>Kedua<sup>2</sup>&nbsp;</p>"
       "<p><sup>1</sup> Sumber: BPS&nbsp;</p><p><sup>i</sup> Catatan akhir&nbsp;</p><p> * bintang&nbsp;</p>"
       "<p><sup>2</sup> Sumber: BPS&nbsp;</p>",
       {}, {},
       {{"word/footnotes.xml",
         notes("footnotes", "footnote", note("footnote", "1", "Sumber: BPS") + note("footnote", "3", "* bintang"))},
        {"word/endnotes.xml", notes("endnotes", "endnote", note("endnote", "2", "Catatan akhir"))}}},
      {"a cell deleted with Track Changes stays out",
       tbl({"<w:tr>" + tc(p(t("a"))) +
            "<w:tc><w:tcPr><w:cellDel w:id=\"3\" w:author=\"guru\" w:date=\"2024-01-01T00:00:00Z\"/></w:tcPr>" +
            p(t("terhapus")) + "</w:tc>" + tc(p(t("b"))) + "</w:tr>"}),
       "<table><tr><td style='border: 0.5px solid'><p>a&nbsp;</p></td><td style='border: 0.5px solid'><p>b&nbsp;</p>"
       "</td></tr></table>"},
  };
  // Each case is a whole document with one question around the cell, so list counters, note
  // numbers and styles start afresh. The expected values are compared as exact text: a change in
  // the reader's markup, even of an attribute's quotes, shows up here across many cases at once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `c.parts` adds parts such as word/styles.xml or word/footnotes.xml to the package. Cases
    // without them check that the reader copes when a part is not given: the case on a footnote's
    // mark, for example, has references with no notes part behind them, and expects the text
    // without any mark or note.
    write_docx(up("w.docx"), question("PG", "A", c.cell, {{"A", "x"}}), {}, c.parts);
    auto doc = read(up("w.docx"));
    // A fatal check, because the lines below index the first record. A failure here ends the test,
    // so the cases after it do not run; the trace above names the case that stopped it.
    ASSERT_EQ(doc.souls.size(), 1u);
    // The equations are taken out before comparing, so `want` keeps its place marks and stays
    // readable: "<p>Rumus energi <math/> dan <math/> berlaku.&nbsp;</p>". The full cell is printed
    // on failure, since the shortened text does not show what was inside an equation.
    EXPECT_EQ(cbt::testing::mathml::without_math(doc.souls[0].Qs), c.want) << doc.souls[0].Qs;
    // One string per equation, in the order they stand in the cell. An element is written as
    // name[attributes](children), or name'text' for a leaf, so msup(mi'c' mn'2') is c squared.
    // Grouping is part of what is tested: a numerator of several parts has to come in an mrow of
    // its own, as mfrac takes exactly two children, and the alttext then needs brackets,
    // "(a+b)/(c+d)".
    EXPECT_EQ(cbt::testing::mathml::math_trees(doc.souls[0].Qs), c.maths) << doc.souls[0].Qs;
    // Compares the notes word for word and in order. In the case on symbol fonts, code F0F0 has no
    // character and gives one note, while the code "zz", which is no hexadecimal number, gives
    // neither text nor a note. A case without expected notes fails if a mapping starts to fall
    // back to a private-use code.
    EXPECT_EQ(doc.souls[0].Changed, c.changed);
    // None of these cells may cost the question its place: what is dropped here, such as deleted
    // text, hidden runs or an unknown note, is dropped without a reason being recorded.
    EXPECT_EQ(doc.souls[0].LeftOut, "");
  }
}

// Key cells read the same pieces as plain text, as they are shown: every text, a tab as a space,
// a break as a line, an equation as its linear text, trimmed, so a break or a tab typed after
// "PG" or "B" is no part of the key.
TEST_F(WordReader, KeyCellsReadTheirTextAsShown) {
  // Unlike the cases of the test before, `body` is the whole document body, as the rows of the
  // table are what varies. An empty `firstKey` means that the options are not looked at, which the
  // questions without options need.
  struct Case {
    std::string name, body;
    std::string ts, kj, firstKey;
    std::vector<std::string> keys = {};  // every option's key, when given
    // Compared in each case, so leaving it out asserts that the question was taken in.
    std::string leftOut = "";
  };
  // a key column whose letters Word numbers itself: an upperLetter list with the level text "%1"
  const std::string letters =
      "<w:numbering xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:abstractNum "
      "w:abstractNumId=\"4\"><w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/><w:numFmt w:val=\"upperLetter\"/><w:lvlText "
      "w:val=\"%1\"/><w:lvlJc w:val=\"left\"/></w:lvl></w:abstractNum><w:num w:numId=\"5\"><w:abstractNumId "
      "w:val=\"4\"/></w:num></w:numbering>";
  // With an empty text the paragraph has no run at all, so the key can come from the list marker
  // alone: four of them read as A, B, C and D. With a text the marker comes first and a space
  // parts the two, so lettered("x") reads as "A x".
  auto lettered = [](const std::string& text) {
    return p(text.empty() ? "" : t(text), "<w:pStyle w:val=\"ListParagraph\"/><w:numPr><w:ilvl w:val=\"0\"/>"
                                         "<w:numId w:val=\"5\"/></w:numPr>");
  };
  // Builds a question table with its head rows in the order TS, KD, KJ, ABS, SOAL, then one row
  // per key. `kj` is the XML of runs and is put in a paragraph here, so an empty string gives an
  // empty KJ cell. The entries of `keys` are the full content of a key cell, paragraph included,
  // because the list numbering sits in the paragraph's properties.
  auto choice = [&](const std::string& ts, const std::string& kj, std::vector<std::string> keys) {
    std::vector<std::string> rows = {kv("TS", ts), kv("KD", ""), tr({p(t("KJ")), p(kj)}), kv("ABS", ""), kv("SOAL", "q")};
    for (auto& k : keys) rows.push_back(tr({k, p(t("pilihan"))}));
    return tbl(rows);
  };
  // In the equation case the KJ row of a finished question is swapped for another one by text: the
  // question is built a second time to find where kv("KJ", "") starts, and that many characters
  // are replaced. It rests on question() writing the row exactly as kv() does; if the two drift
  // apart, find() gives npos and replace() throws std::out_of_range.
  const std::vector<Case> cases = {
      {"every text of the cell's last paragraph, in containers too",
       tbl({tr({"<w:bookmarkStart w:id=\"0\" w:name=\"k\"/>" + p(t("T") + "<w:hyperlink>" + t("S") + "</w:hyperlink>"),
                "<w:sdt><w:sdtContent>" + p(t("ESY")) + "</w:sdtContent></w:sdt>"}),
            kv("KD", ""),
            tr({p(t("KJ")), p("<w:r><w:t>Jawaban</w:t><w:br/><w:t>dan</w:t><w:tab/><w:t>alasan</w:t></w:r>")}),
            kv("ABS", ""), kv("SOAL", "q")}),
       "ESY", "Jawaban\ndan alasan", ""},
      {"a break after the type code, a tab after the key of the correct option and of an option",
       tbl({tr({p(t("TS") + "<w:r><w:tab/></w:r>"), p(t("PG") + "<w:r><w:br/></w:r>")}), kv("KD", ""),
            tr({p(t("KJ")), p(t(" B") + "<w:r><w:tab/></w:r>")}), kv("ABS", ""), kv("SOAL", "q"),
            tr({p(t("A") + "<w:r><w:br/></w:r>"), p(t("x"))})}),
       "PG", "B", "A", {}, "key: \"B\" matches no option's key (the options are A)"},
      {"an equation as its linear text",
       question("SKT", "", p(t("q"))).replace(question("SKT", "", p(t("q"))).find(kv("KJ", "")), kv("KJ", "").size(),
                                              tr({p(t("KJ")), p(math(frac(mr("a+b"), mr("c+d"))))})),
       "SKT", "(a+b)/(c+d)", ""},
      {"option letters from an automatic list, with the list marker, and a hidden key read as the key",
       choice("PG", t("C", "<w:vanish/>"), {lettered(""), lettered(""), lettered(""), lettered("")}), "PG", "C", "A",
       {"A", "B", "C", "D"}},
      {"a marker before typed text, and a bullet, which is no letter",
       choice("PGX", t("A x, B"), {lettered("x"), p(t("B"), "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"7\"/></w:numPr>")}),
       "PGX", "A x, B", "A x", {"A x", "B"}},
      {"a key that matches no option is left out with its reason",
       choice("PG", t("E"), {p(t("A")), p(t("B"))}), "PG", "E", "A", {"A", "B"},
       "key: \"E\" matches no option's key (the options are A, B)"},
      {"so is an empty key, and a PGX key with one letter no option has",
       choice("PGC", "", {p(t("A"))}) , "PGC", "", "A", {"A"}, "key: the KJ cell is empty, so no option would be correct"},
      {"a PGX key naming an option it lacks", choice("PGX", t("A, C"), {p(t("A")), p(t("B"))}), "PGX", "A, C", "A",
       {"A", "B"}, "key: \"C\" matches no option's key (the options are A, B)"},
  };
  // The list with numId 7, used by one option key that also has a typed "B". Its marker is a
  // bullet, so the key has to read as "B" alone, where a letter marker would have been put in
  // front of it.
  const std::string bullets =
      "<w:abstractNum w:abstractNumId=\"6\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/><w:lvlText "
      "w:val=\"\xEF\x82\xB7\"/></w:lvl></w:abstractNum><w:num w:numId=\"7\"><w:abstractNumId w:val=\"6\"/></w:num>";
  // 14 is the length of "</w:numbering>": the closing tag is cut off, the bullet list added, and
  // the tag put back. This leaves an abstractNum behind the first w:num, so the definitions do not
  // all come before the lists that use them.
  const std::string numbering = letters.substr(0, letters.size() - 14) + bullets + "</w:numbering>";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same numbering part goes into every document of the loop. It changes nothing for the
    // cases whose paragraphs name no list, so they also show that a list defined in the package
    // adds no marker by itself.
    write_docx(up("k.docx"), c.body, {}, {{"word/numbering.xml", numbering}});
    auto doc = read(up("k.docx"));
    ASSERT_EQ(doc.souls.size(), 1u);
    EXPECT_EQ(doc.souls[0].Ts, c.ts);
    EXPECT_EQ(doc.souls[0].Kj, c.kj);
    // The options are checked to be there before the first is indexed; an option is read by
    // position, with its key at 0 and its body at 1.
    if (!c.firstKey.empty()) {
      ASSERT_FALSE(doc.souls[0].Ops.empty());
      EXPECT_EQ(doc.souls[0].Ops[0][0], c.firstKey);
    }
    // The full list of keys fixes the number and the order of the options too. A case that gives
    // just `firstKey` does not notice an option too many.
    if (!c.keys.empty()) {
      std::vector<std::string> keys;
      for (const auto& op : doc.souls[0].Ops) keys.push_back(op[0]);
      EXPECT_EQ(keys, c.keys);
    }
    // A question that is left out still comes back as a record with its fields filled: the case
    // with key "E" and the options A and B expects Kj "E", both keys and the reason together. So
    // whoever uses the result has to look at LeftOut, and cannot go by the number of records.
    EXPECT_EQ(doc.souls[0].LeftOut, c.leftOut);
  }
}

// Pictures anchored to a character or paragraph (LibreOffice's default), images whose extension
// is upper case, a relationship target written as an absolute package path, and VML pictures as
// Word writes them in compatibility mode and for an embedded object's preview.
TEST_F(WordReader, AnchoredPicturesAndUpperCaseExtensions) {
  // The picture's own size, 12700 by 12700 EMU, stands deep inside the graphic, while the anchor's
  // extent is 1 by 1. At 9525 EMU to a CSS pixel the former is 1.33, which is written as width 1
  // and height 1. The position and wrapping elements before the graphic must add nothing to the
  // text.
  auto anchored = [](const std::string& embed) {
    return "<w:r><w:drawing><wp:anchor behindDoc=\"0\" simplePos=\"0\"><wp:simplePos x=\"0\" y=\"0\"/>"
           "<wp:positionH relativeFrom=\"column\"><wp:align>center</wp:align></wp:positionH><wp:extent cx=\"1\" cy=\"1\"/>"
           "<wp:wrapSquare wrapText=\"largest\"/><a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip r:embed=\"" +
           embed + "\"/></pic:blipFill><pic:spPr><a:xfrm><a:ext cx=\"12700\" cy=\"12700\"/></a:xfrm></pic:spPr></pic:pic>"
           "</a:graphicData></a:graphic></wp:anchor></w:drawing></w:r>";
  };
  // A VML shape gives its size in a style attribute and not in EMU. One point is 4/3 of a CSS
  // pixel, so 150pt by 75pt becomes width 200 and height 100.
  const std::string vml =
      "<w:r><w:pict><v:shape xmlns:v=\"urn:schemas-microsoft-com:vml\" style=\"width:150pt;height:75pt\">"
      "<v:imagedata r:id=\"rId4\" o:title=\"\"/></v:shape></w:pict></w:r>";
  // The preview of an embedded object, with no style on its shape, so the expected picture has no
  // width or height. The object's data is named by rId9, for which the test declares no
  // relationship: the picture must come from v:imagedata without the data being needed.
  const std::string object =
      "<w:r><w:object><v:shape xmlns:v=\"urn:schemas-microsoft-com:vml\"><v:imagedata r:id=\"rId4\"/></v:shape>"
      "<o:OLEObject Type=\"Embed\" ProgID=\"Equation.3\" r:id=\"rId9\"/></w:object></w:r>";
  // Five pictures drawn from four files, each reached in another way: a plain target, an
  // upper-case extension, an absolute target with a mixed-case extension, and one target shared by
  // the VML picture and the object. All four files hold the same PNG bytes, the .JPG too, so the
  // stored extension can be seen to follow the name in the package and not the content.
  write_docx(up("a.docx"),
             question("PG", "A", p(anchored("rId1") + t("teks")) + p(picture("rId2")) + p(picture("rId3")) +
                                     p(t("lama ") + vml) + p(object),
                      {{"A", "x"}}),
             {{"rId1", "media/image1.png"}, {"rId2", "media/FOTO.JPG"}, {"rId3", "/word/media/image3.Png"},
              {"rId4", "media/image4.png"}},
             {{"word/media/image1.png", png()}, {"word/media/FOTO.JPG", png()}, {"word/media/image3.Png", png()},
              {"word/media/image4.png", png()}});
  auto doc = read(up("a.docx"));
  ASSERT_EQ(doc.souls.size(), 1u);
  // Four and not five: the VML picture and the object both use rId4, and the second use points at
  // the file the first one stored. The expected HTML has `doc.images[3]` twice for this reason.
  ASSERT_EQ(doc.images.size(), 4u);
  // A stored name is 26 characters from the digits and upper-case letters without I, L, O and U,
  // which is the form of a ULID. The name is new on each run, so it can be matched by shape alone.
  // kMediaDir goes into the pattern as it is and so may hold no character that means something in
  // a regular expression.
  const std::regex stored(kMediaDir + "/[0-9A-HJKMNP-TV-Z]{26}\\.(png|jpg)");
  for (const auto& img : doc.images) {
    EXPECT_TRUE(std::regex_match(img, stored)) << img << " (stored with the extension in lower case)";
    // The stored file must be byte for byte what the package held; pictures that need no cut are
    // not encoded again.
    EXPECT_EQ(read_file(storage / img), png());
  }
  // `doc.images` is in the order in which the pictures first appear, so index 1 is FOTO.JPG. The
  // pattern above would let .png pass as well, hence this check.
  EXPECT_TRUE(doc.images[1].ends_with(".jpg")) << doc.images[1];
  // every picture at its extent's size in CSS pixels: 12700 EMU (a point) is 1, 150 pt are 200
  EXPECT_EQ(doc.souls[0].Qs, "<p><img src='" + src(doc.images[0]) + "' alt='gambar' width='1' height='1'/>teks&nbsp;</p>"
                             "<p><img src='" + src(doc.images[1]) + "' alt='gambar'/>&nbsp;</p>"
                             "<p><img src='" + src(doc.images[2]) + "' alt='gambar'/>&nbsp;</p>"
                             "<p>lama <img src='" + src(doc.images[3]) + "' alt='gambar' width='200' height='100'/>&nbsp;</p>"
                             "<p><img src='" + src(doc.images[3]) + "' alt='gambar'/>&nbsp;</p>");
}

// Content controls and custom XML around tables, rows and cells are read through, as Word puts
// them; rows deleted with Track Changes stay out and inserted ones stay in; a table in a container
// that is no question table (a cover page) is passed over. Each record as "type|key|question|
// option key=option body;...".
TEST_F(WordReader, TablesRowsAndCellsInContainers) {
  // An opened and a closed content control, kept as two strings so that a case can put them around
  // a table, around rows or around a single cell. The same wrapper is expected to be read through
  // at each of these levels.
  const std::string sdt = "<w:sdt><w:sdtPr><w:alias w:val=\"x\"/></w:sdtPr><w:sdtContent>", sdtEnd = "</w:sdtContent></w:sdt>";
  // The five head rows with the key "B". A table that starts with these must go on with an option
  // B, as the cases here do; otherwise the question would have a key that matches no option.
  const std::string keys = kv("TS", "PG") + kv("KD", "") + kv("KJ", "B") + kv("ABS", "") + kv("SOAL", "q");
  // Takes its rows as one string, so that a wrapper can be opened before one row and closed after
  // another.
  auto table = [](const std::string& rows) { return "<w:tbl><w:tblPr/><w:tblGrid/>" + rows + "</w:tbl>"; };
  // A row whose properties carry a tracked change. The case has a deleted row B with "lama" and,
  // after it, an inserted row B with "b". The record must show B once, with the inserted body:
  // keeping both rows would give five parts where three are expected, A, B and C.
  auto trPr = [](const std::string& pr, const std::string& key, const std::string& value) {
    return "<w:tr><w:trPr>" + pr + "</w:trPr>" + tc(p(t(key))) + tc(p(t(value))) + "</w:tr>";
  };
  // A table whose first row does not start with TS. It must give no record, not even an empty one,
  // so the case expects exactly one question after it.
  const std::string cover = sdt + tbl({kv("Ujian Akhir", ""), kv("Kelas", "XII")}) + sdtEnd;
  struct Case {
    std::string name, body;
    std::vector<std::string> records;
  };
  // In the case on the key row, the wrapper stands between KD and ABS. Were that row passed over,
  // ABS would come right after KD and the key would be lost, so the expected record holds the "B"
  // and the question text "q" in their own places.
  const std::vector<Case> cases = {
      {"question tables in a content control and in custom XML at body level",
       sdt + question("PG", "A", p(t("satu"))) + sdtEnd + "<w:customXml w:element=\"x\">" +
           question("ESY", "", p(t("dua"))) + "</w:customXml><w:bookmarkStart w:id=\"1\"/>",
       {"PG|A|<p>satu&nbsp;</p>|", "ESY||<p>dua&nbsp;</p>|"}},
      {"option rows in a row-level content control and in row-level custom XML",
       table(keys + kv("A", "a") + kv("B", "b") + sdt + kv("C", "c") + kv("D", "d") + sdtEnd +
             "<w:customXml w:element=\"opsi\">" + kv("E", "e") + "</w:customXml>"),
       {"PG|B|<p>q&nbsp;</p>|A=<p>a&nbsp;</p>;B=<p>b&nbsp;</p>;C=<p>c&nbsp;</p>;D=<p>d&nbsp;</p>;E=<p>e&nbsp;</p>"}},
      {"the key row in a content control: no later row moves up",
       table(kv("TS", "PG") + kv("KD", "") + sdt + kv("KJ", "B") + sdtEnd + kv("ABS", "") + kv("SOAL", "q") +
             kv("A", "a") + kv("B", "b")),
       {"PG|B|<p>q&nbsp;</p>|A=<p>a&nbsp;</p>;B=<p>b&nbsp;</p>"}},
      {"an option's body cell in a cell-level content control, a key cell in cell-level custom XML",
       table(keys + "<w:tr>" + tc(p(t("A"))) + sdt + tc(p(t("a"))) + sdtEnd + "</w:tr><w:tr><w:customXml w:element=\"k\">" +
             tc(p(t("B"))) + "</w:customXml>" + tc(p(t("b"))) + "</w:tr>"),
       {"PG|B|<p>q&nbsp;</p>|A=<p>a&nbsp;</p>;B=<p>b&nbsp;</p>"}},
      {"a deleted row stays out, an inserted row stays in",
       table(keys + kv("A", "a") + trPr("<w:del w:id=\"1\" w:author=\"g\"/>", "B", "lama") +
             trPr("<w:ins w:id=\"2\" w:author=\"g\"/>", "B", "b") + kv("C", "c")),
       {"PG|B|<p>q&nbsp;</p>|A=<p>a&nbsp;</p>;B=<p>b&nbsp;</p>;C=<p>c&nbsp;</p>"}},
      {"a cover page in a content control is passed over",
       p(t("Judul")) + cover + question("PG", "A", p(t("satu"))), {"PG|A|<p>satu&nbsp;</p>|"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_docx(up("b.docx"), c.body);
    // The records are turned into strings so that one comparison covers their number, their order
    // and their content, and a failure prints them side by side.
    std::vector<std::string> records;
    for (const auto& s : read(up("b.docx")).souls) {
      std::string r = s.Ts + "|" + s.Kj + "|" + s.Qs + "|";
      // The separator goes before each option but the first, as in
      // "PG|B|<p>q&nbsp;</p>|A=<p>a&nbsp;</p>;B=<p>b&nbsp;</p>". A question without options ends
      // with the bar.
      for (std::size_t i = 0; i < s.Ops.size(); ++i) r += (i ? ";" : "") + s.Ops[i][0] + "=" + s.Ops[i][1];
      records.push_back(r);
    }
    EXPECT_EQ(records, c.records);
  }
}

// ---- automatic list numbers -----------------------------------------------------------------------

// word/numbering.xml: one abstractNum per entry of `levels` (abstractNumId = its index), each level
// "fmt:text[:start]", or "numStyleLink=ID" / "styleLink=ID" for the link to a numbering style;
// then the nums, numId -> abstractNumId with start overrides per level.
struct NumDef {
  // The ids are strings because they go into the attributes unchanged, and nothing checks them.
  // `abstractId` may name a definition that does not exist: numId 6 points at "9" to test a list
  // the part does not define.
  std::string numId, abstractId;
  std::vector<std::pair<int, int>> starts;  // ilvl, startOverride
};
// Turns the short notation into the part's XML, definitions first and then the lists that use
// them. The values are pasted in without escaping, so a level text must not hold a quote, an
// ampersand or an angle bracket.
std::string numbering_xml(const std::vector<std::vector<std::string>>& levels, const std::vector<NumDef>& nums) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:numbering "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">";
  for (std::size_t a = 0; a < levels.size(); ++a) {
    out += "<w:abstractNum w:abstractNumId=\"" + std::to_string(a) + "\"><w:multiLevelType w:val=\"multilevel\"/>";
    // Counts levels and not entries. In {"styleLink=GayaSoal", "lowerLetter:%1)"} the link takes
    // no level, so the letter format becomes level 0.
    std::size_t l = 0;
    for (const auto& d : levels[a]) {
      // Looked for before the colon, so a level text cannot hold an equals sign: the entry would
      // be taken for a link and split there.
      if (const auto eq = d.find('='); eq != std::string::npos) {
        out += "<w:" + d.substr(0, eq) + " w:val=\"" + d.substr(eq + 1) + "\"/>";
        continue;
      }
      // For "decimal:%1." c1 is 7 and there is no second colon, so the text is "%1." and the start
      // is 1. For "none:" the text is empty, as nothing follows the colon. A third part after a
      // second colon would be the start value. Each level entry needs at least the first colon,
      // and its text can hold none.
      const auto c1 = d.find(':'), c2 = d.find(':', c1 + 1);
      out += "<w:lvl w:ilvl=\"" + std::to_string(l++) + "\"><w:start w:val=\"" +
             (c2 == std::string::npos ? "1" : d.substr(c2 + 1)) + "\"/><w:numFmt w:val=\"" + d.substr(0, c1) +
             "\"/><w:lvlText w:val=\"" + d.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1) +
             "\"/><w:pPr><w:ind w:left=\"720\"/></w:pPr></w:lvl>";
    }
    out += "</w:abstractNum>";
  }
  for (const auto& n : nums) {
    out += "<w:num w:numId=\"" + n.numId + "\"><w:abstractNumId w:val=\"" + n.abstractId + "\"/>";
    // A start override belongs to the list and not to the definition: numId 2 with {{0, 5}} begins
    // at 5, while numId 1 on the same definition begins at 1.
    for (const auto& [l, s] : n.starts)
      out += "<w:lvlOverride w:ilvl=\"" + std::to_string(l) + "\"><w:startOverride w:val=\"" + std::to_string(s) +
             "\"/></w:lvlOverride>";
    out += "</w:num>";
  }
  return out + "</w:numbering>";
}

// A paragraph with numbering of its own, in level `ilvl` of list `numId`. The style is written
// before w:numPr, the order the file format asks for. The style matters where the list is not
// defined: with ListParagraph the paragraph still becomes a list item, without it a plain
// paragraph.
std::string numbered(const std::string& text, const std::string& numId, int ilvl = 0, const std::string& style = "") {
  return p(t(text), (style.empty() ? "" : "<w:pStyle w:val=\"" + style + "\"/>") + "<w:numPr><w:ilvl w:val=\"" +
                        std::to_string(ilvl) + "\"/><w:numId w:val=\"" + numId + "\"/></w:numPr>");
}
// A list item in the shape the reader writes.
std::string li(const std::string& marker, const std::string& text) {
  // The marker is given with its trailing space, "1. ", because the reader writes one after a
  // number; the bullet has none. Nothing is escaped here, so the text must be plain.
  return "<li class='flex items-center'><div class='w-4'>" + marker + "</div><div><p>" + text + "&nbsp;</p></div></li>";
}
// Expected as this entity and not as the character. It stands for a bullet level whatever
// character that level's own text names.
const std::string kBullet = "&#x2022;";
// Just the opening tag. An expected value closes it with "</ul>" where the run of list items ends,
// so a plain paragraph between two items means two lists in the HTML, even when the numbers go on.
const std::string kUl = "<ul class='space-y-1'>";

TEST_F(WordReader, ListNumbersFromTheNumberingPart) {
  // Not const, as two more lists are added below in XML that the short notation cannot express.
  // Lists 1, 2, 7 and 8 share definition 0, which lets the cases tell a counter of the definition
  // from one of the list. List 6 names a definition that is not there, and list 11 reaches the one
  // of list 10 by way of the style GayaSoal.
  std::string numbering = numbering_xml(
      {{"decimal:%1.", "lowerLetter:%2)", "lowerRoman:(%3)"},
       {"upperRoman:%1.", "upperLetter:%1.%2."},
       {"bullet:\xEF\x82\xB7", "decimal:%2."},
       {"decimalZero:%1", "none:"},
       {"numStyleLink=GayaSoal"},
       {"styleLink=GayaSoal", "lowerLetter:%1)"}},
      {{"1", "0", {}}, {"2", "0", {{0, 5}}}, {"3", "1", {}}, {"4", "2", {}}, {"5", "3", {}}, {"6", "9", {}},
       {"7", "0", {}}, {"8", "0", {{0, 1}}}, {"10", "5", {}}, {"11", "4", {}}});
  // ListNumber names list 3 without a level, so its paragraphs are at level 0, "I. ". Soal has no
  // numbering itself and gets it through w:basedOn; both count on the same counter, so the second
  // paragraph is "II. ". GayaSoal is a numbering style: it gives the definition that links to it
  // the list 10.
  const std::string styles =
      "<?xml version=\"1.0\"?><w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"/>"
      "<w:style w:type=\"paragraph\" w:styleId=\"ListNumber\"><w:basedOn w:val=\"Normal\"/><w:pPr><w:numPr>"
      "<w:numId w:val=\"3\"/></w:numPr></w:pPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Soal\"><w:basedOn w:val=\"ListNumber\"/></w:style>"
      "<w:style w:type=\"numbering\" w:styleId=\"GayaSoal\"><w:pPr><w:numPr><w:numId w:val=\"10\"/></w:numPr>"
      "</w:pPr></w:style></w:styles>";
  struct Case {
    std::string name, cell, want;
  };
  // In the case of two lists of one definition, the items of list 1 are 1 and 2, and list 7 goes
  // on with 3 and 4, since both count on definition 0. List 8 has a start override and begins at 1
  // again, then 2. The next item of list 1 is then 3, not 5: the override sets back the shared
  // counter instead of opening one of its own.
  const std::vector<Case> cases = {
      {"levels count on their own and restart below a level that advances",
       numbered("a", "1") + numbered("b", "1", 1) + numbered("c", "1", 1) + numbered("d", "1", 2) + numbered("e", "1") +
           numbered("f", "1", 1) + numbered("g", "1", 2) + numbered("h", "1", 2) + numbered("i", "1", 2) +
           numbered("j", "1", 2),
       kUl + li("1. ", "a") + li("a) ", "b") + li("b) ", "c") + li("(i) ", "d") + li("2. ", "e") + li("a) ", "f") +
           li("(i) ", "g") + li("(ii) ", "h") + li("(iii) ", "i") + li("(iv) ", "j") + "</ul>"},
      {"a list of its own starts at its start override and goes on after other paragraphs",
       numbered("a", "2") + numbered("b", "2") + p(t("teks")) + numbered("c", "2"),
       kUl + li("5. ", "a") + li("6. ", "b") + "</ul><p>teks&nbsp;</p>" + kUl + li("7. ", "c") + "</ul>"},
      {"roman and letter formats in upper case, and a level text that names two levels",
       numbered("a", "3") + numbered("b", "3", 1) + numbered("c", "3", 1) + numbered("d", "3"),
       kUl + li("I. ", "a") + li("I.A. ", "b") + li("I.B. ", "c") + li("II. ", "d") + "</ul>"},
      {"a bullet format shows the bullet; the level below counts on",
       numbered("a", "4") + numbered("b", "4", 1) + numbered("c", "4", 1),
       kUl + li(kBullet, "a") + li("1. ", "b") + li("2. ", "c") + "</ul>"},
      {"numbering from the paragraph's style and the styles it is based on",
       p(t("a"), "<w:pStyle w:val=\"ListNumber\"/>") + p(t("b"), "<w:pStyle w:val=\"Soal\"/>"),
       kUl + li("I. ", "a") + li("II. ", "b") + "</ul>"},
      {"numbering id 0 takes the numbering away; a list the part does not define keeps the old rule",
       p(t("a"), "<w:pStyle w:val=\"ListNumber\"/><w:numPr><w:numId w:val=\"0\"/></w:numPr>") +
           numbered("b", "6", 0, "ListParagraph") + numbered("c", "7", 0, "ListParagraph") + numbered("d", "99"),
       "<p>a&nbsp;</p>" + kUl + li(kBullet, "b") + li("1. ", "c") + "</ul><p>d&nbsp;</p>"},
      {"decimal with a leading zero, and a level without a number",
       numbered("a", "5") + numbered("b", "5", 1), kUl + li("01 ", "a") + li(" ", "b") + "</ul>"},
      {"two lists of one definition count on from each other; a start override starts again",
       numbered("a", "1") + numbered("b", "1") + numbered("c", "7") + numbered("d", "7") + numbered("e", "8") +
           numbered("f", "8") + numbered("g", "1"),
       kUl + li("1. ", "a") + li("2. ", "b") + li("3. ", "c") + li("4. ", "d") + li("1. ", "e") + li("2. ", "f") +
           li("3. ", "g") + "</ul>"},
      {"a definition that links to a numbering style takes that style's list and its counter",
       numbered("a", "11") + numbered("b", "10") + numbered("c", "11"),
       kUl + li("a) ", "a") + li("b) ", "b") + li("c) ", "c") + "</ul>"},
      {"lvlRestart: a level that never restarts, and one that restarts only after the first level",
       numbered("a", "12") + numbered("b", "12", 1) + numbered("c", "12", 2) + numbered("d", "12", 1) +
           numbered("e", "12", 2) + numbered("f", "12") + numbered("g", "12", 1) + numbered("h", "12", 2),
       kUl + li("1. ", "a") + li("a) ", "b") + li("i. ", "c") + li("b) ", "d") + li("ii. ", "e") + li("2. ", "f") +
           li("c) ", "g") + li("i. ", "h") + "</ul>"},
      {"a list overriding a whole level numbers it in its own format from its own start",
       numbered("a", "13") + numbered("b", "13") + numbered("c", "13", 1),
       kUl + li("C. ", "a") + li("D. ", "b") + li("a) ", "c") + "</ul>"},
  };
  // Put in before the closing tag. In list 12, level 1 has lvlRestart 0 and level 2 has lvlRestart
  // 1. So "b) " at level 1 does not set back level 2, which goes on from "i. " to "ii. ". The next
  // item of level 0 sets back level 2 to "i. " but leaves level 1 to go on to "c) ". List 13
  // replaces level 0 of definition 0 with letters from 3, "C. ", and keeps its level 1, "a) ".
  numbering.insert(numbering.size() - std::string("</w:numbering>").size(),
                   "<w:abstractNum w:abstractNumId=\"7\"><w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/><w:numFmt "
                   "w:val=\"decimal\"/><w:lvlText w:val=\"%1.\"/></w:lvl><w:lvl w:ilvl=\"1\"><w:start w:val=\"1\"/>"
                   "<w:lvlRestart w:val=\"0\"/><w:numFmt w:val=\"lowerLetter\"/><w:lvlText w:val=\"%2)\"/></w:lvl>"
                   "<w:lvl w:ilvl=\"2\"><w:start w:val=\"1\"/><w:lvlRestart w:val=\"1\"/><w:numFmt w:val=\"lowerRoman\"/>"
                   "<w:lvlText w:val=\"%3.\"/></w:lvl></w:abstractNum><w:num w:numId=\"12\"><w:abstractNumId "
                   "w:val=\"7\"/></w:num><w:num w:numId=\"13\"><w:abstractNumId w:val=\"0\"/><w:lvlOverride "
                   "w:ilvl=\"0\"><w:lvl w:ilvl=\"0\"><w:start w:val=\"3\"/><w:numFmt w:val=\"upperLetter\"/><w:lvlText "
                   "w:val=\"%1.\"/></w:lvl></w:lvlOverride></w:num>");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Numbering and styles go into each document, and each case is a document of its own. The
    // counters thus start over with every case, although the cases use the same lists.
    write_docx(up("n.docx"), question("PG", "A", c.cell, {{"A", "x"}}), {},
               {{"word/numbering.xml", numbering}, {"word/styles.xml", styles}});
    auto doc = read(up("n.docx"));
    ASSERT_EQ(doc.souls.size(), 1u);
    EXPECT_EQ(doc.souls[0].Qs, c.want);
  }
}

// One list goes on over the cells and tables of a document, as the word processor numbers it; a
// letter list runs past Z; a numbering part that does not decode leaves the old rule.
TEST_F(WordReader, ListNumbersGoOnOverTheDocument) {
  // 28 items take a letter list two past Z. Word doubles the letter, so the 27th is AA and the
  // 28th BB, not AB as the columns of a spreadsheet would be.
  std::string many;
  for (int i = 0; i < 28; ++i) many += numbered("x", "2");
  // Two question tables in one body. List 1 has two items in the first and one in the second, with
  // other rows and an option in between; the letter list follows in the same cell as that third
  // item.
  write_docx(up("d.docx"),
             question("PG", "A", numbered("a", "1") + numbered("b", "1"), {{"A", "c"}}) +
                 question("ESY", "", numbered("d", "1") + many),
             {}, {{"word/numbering.xml", numbering_xml({{"decimal:%1."}, {"upperLetter:%1"}}, {{"1", "0", {}}, {"2", "1", {}}})}});
  auto doc = read(up("d.docx"));
  ASSERT_EQ(doc.souls.size(), 2u);
  EXPECT_EQ(doc.souls[0].Qs, kUl + li("1. ", "a") + li("2. ", "b") + "</ul>");
  const auto& q2 = doc.souls[1].Qs;
  // rfind with position 0 looks at the start of the text alone, so it gives 0 just when the text
  // begins with this prefix. The "3. " shows that the counter was kept from the first table to the
  // second.
  EXPECT_EQ(q2.rfind(kUl + li("3. ", "d") + li("A ", "x"), 0), 0u) << q2;
  // The closing tag is part of the searched text, which makes BB the last item.
  EXPECT_NE(q2.find(li("Z ", "x") + li("AA ", "x") + li("BB ", "x") + "</ul>"), std::string::npos) << q2;

  // The part breaks off in the middle of a tag. The document is still read, as if no list were
  // defined: the paragraph with the style ListParagraph gets a bullet, and the one without a style
  // stays a paragraph, though both name list 1.
  write_docx(up("bad.docx"), question("PG", "A", numbered("a", "1", 0, "ListParagraph") + numbered("b", "1")), {},
             {{"word/numbering.xml", "<w:numbering><w:num"}});
  doc = read(up("bad.docx"));
  ASSERT_EQ(doc.souls.size(), 1u);
  EXPECT_EQ(doc.souls[0].Qs, kUl + li(kBullet, "a") + "</ul><p>b&nbsp;</p>");
}

// Level texts and the markers they make are bounded: a level text longer than Word writes, or
// markers that would outgrow the document, refuse the document with their named error; what a
// word processor writes is read.
TEST_F(WordReader, ListTextsAreBounded) {
  // `refused` points at the error the document must be refused with, and a null pointer means that
  // it must be read. `marker` is used in the second event alone.
  struct Case {
    std::string name, levelText;
    int paragraphs;
    const domain::DomainError* refused;
    std::string marker = "";  // of the first item, when read
  };
  const std::string longest(255, 'x');
  // The first text is 253 letters and "%1", 255 characters in all, and its marker is the letters
  // with "1 " after them. The second is one character over the bound. In the third each text is
  // within it, but 1000 items would carry some 255,000 characters of markers from a small part.
  // The last has as many items with short markers, which shows that the length of the list alone
  // does not refuse it.
  const std::vector<Case> cases = {
      {"a level text of 255 characters", longest.substr(2) + "%1", 1, nullptr, longest.substr(2) + "1 "},
      {"a level text of 256 characters", longest + "y", 1, &domain::ErrImportListTextTooLong},
      {"a level text of 255 characters on every paragraph of a long list", longest, 1000,
       &domain::ErrImportListTextTooMuch},
      {"a short level text on every paragraph of a long list", "%1.", 1000, nullptr, "1. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string items;
    for (int i = 0; i < c.paragraphs; ++i) items += numbered("x", "1");
    // The notation of numbering_xml is built here from the case's text, which therefore may hold
    // neither a colon nor an equals sign.
    write_docx(up("l.docx"), question("PG", "A", items),
               {}, {{"word/numbering.xml", numbering_xml({{"decimal:" + c.levelText}}, {{"1", "0", {}}})}});
    try {
      auto doc = read(up("l.docx"));
      // Reached when the document was read. If a refusal was expected this fails, and the word
      // "read" in the message tells it from a refusal with another error.
      EXPECT_EQ(c.refused, nullptr) << "read";
      ASSERT_EQ(doc.souls.size(), 1u);
      // Looks at the first item alone, by the start of the text, so the long list need not be
      // built as an expected value.
      EXPECT_EQ(doc.souls[0].Qs.rfind(kUl + li(c.marker, "x"), 0), 0u);
    } catch (const domain::DomainError& e) {
      // Guards the pointer that the next line follows: a refusal of a document that should be read
      // fails here with the error's own text. Other kinds of exception are not caught and fail the
      // test by themselves.
      ASSERT_NE(c.refused, nullptr) << e.what();
      EXPECT_TRUE(e.is(*c.refused)) << e.what();
    }
  }
}

// ---- objects, charts and crops ------------------------------------------------------------------------

// A picture of `w` × `h` pixels in the type `type` (".png", ".jpg"), made with libvips.
std::string picture_of(int w, int h, const std::string& type) {
  // libvips has to be started before the first call to it, and this helper can run before the
  // reader has been used: the table of package entries is built before the first document is read.
  reader::pictures::InitImages();
  VipsImage* img = nullptr;
  // The optional arguments of libvips are a list of names and values that must end with a null
  // pointer. Three bands make an RGB picture; its content is black throughout, since the tests
  // look at the size and not at the pixels.
  EXPECT_EQ(vips_black(&img, w, h, "bands", 3, nullptr), 0);
  void* buf = nullptr;
  std::size_t len = 0;
  // A type other than ".png" is written as JPEG.
  EXPECT_EQ(type == ".png" ? vips_pngsave_buffer(img, &buf, &len, nullptr)
                           : vips_jpegsave_buffer(img, &buf, &len, nullptr),
            0);
  // The bytes are copied before the buffer is released. libvips allocates it with GLib, so it goes
  // back through g_free, and the image, a GObject, through g_object_unref.
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  g_object_unref(img);
  return out;
}

// The size of a stored picture, as libvips reads its header ("w x h").
std::string size_of(const std::string& bytes) {
  // libvips does not copy the bytes it is given, so `bytes` has to live as long as the image; it
  // does, as the image is released before the function returns. A file that cannot be read gives a
  // word instead of a size, so that the comparison fails with something to read.
  VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!img) return "unreadable";
  std::string out = std::to_string(vips_image_get_width(img)) + " x " + std::to_string(vips_image_get_height(img));
  g_object_unref(img);
  return out;
}

// An OLE object as Word writes an equation of Equation 3.0 or MathType: a VML shape with the
// picture, and the object's data.
std::string ole_object(const std::string& pictureId, const std::string& style = "width:40pt;height:20pt",
                       const std::string& crop = "") {
  // An empty `pictureId` leaves out v:imagedata, which makes an object without a picture, and
  // `crop` goes in as raw attributes. The relationship rId90 is not declared by the tests here, so
  // the picture is all there is to show. The default shape of 40pt by 20pt is 53.33 by 26.67 CSS
  // pixels, expected as 53x27.
  return "<w:r><w:object w:dxaOrig=\"800\" w:dyaOrig=\"400\"><v:shape xmlns:v=\"urn:schemas-microsoft-com:vml\" "
         "id=\"_x0000_i1025\" type=\"#_x0000_t75\" style=\"" + style + "\" o:ole=\"\">" +
         (pictureId.empty() ? "" : "<v:imagedata r:id=\"" + pictureId + "\" " + crop + " o:title=\"\"/>") +
         "</v:shape><o:OLEObject Type=\"Embed\" ProgID=\"Equation.3\" ShapeID=\"_x0000_i1025\" "
         "DrawAspect=\"Content\" ObjectID=\"_1234\" r:id=\"rId90\"/></w:object></w:r>";
}

// A DrawingML graphic of `uri` holding `inner`, in the text flow.
std::string graphic(const std::string& uri, const std::string& inner) {
  // The extent here is 96 by 48 CSS pixels. Where the inner picture has a size of its own, as in
  // cropped(), the expected size follows that one and not this extent.
  return "<w:r><w:drawing><wp:inline><wp:extent cx=\"914400\" cy=\"457200\"/><a:graphic><a:graphicData uri=\"" + uri +
         "\">" + inner + "</a:graphicData></a:graphic></wp:inline></w:drawing></w:r>";
}

// What a run of one piece holds: the piece without <w:r> and </w:r>.
std::string inRun(const std::string& run) { return run.substr(5, run.size() - 11); }

// A picture cropped in Word: the cut of each side in 1/1000 of a percent.
// `blipExt`: what the blip holds (a vector picture beside it).
std::string cropped(const std::string& embed, const std::string& rect, const std::string& blipExt = "") {
  // `rect` holds the attributes of a:srcRect, and sides left out are not cut. The picture is
  // 635000 by 254000 EMU, or 66.67 by 26.67 CSS pixels, so the cases expect 67x27 however much is
  // cut: the crop changes the stored pixels, not the size on the page.
  return graphic("http://schemas.openxmlformats.org/drawingml/2006/picture",
                 "<pic:pic><pic:blipFill><a:blip r:embed=\"" + embed + "\">" + blipExt + "</a:blip><a:srcRect " + rect +
                     "/><a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:ext cx=\"635000\" "
                     "cy=\"254000\"/></a:xfrm></pic:spPr></pic:pic>");
}

// What Word shows besides text: an equation's OLE object drawn from its WMF or EMF picture, in
// place and with its shape's size; a picture cropped in Word stored cut to what Word shows; and
// what cannot be shown (a chart, SmartArt, ink, an object without a picture or with a picture
// that cannot be drawn) leaves its question out with the reason, never stored without it.
TEST_F(WordReader, ObjectsChartsAndCrops) {
  namespace mf = cbt::testing::metafile;
  const std::string chartUri = "http://schemas.openxmlformats.org/drawingml/2006/chart";
  // A case either gives `qs` or `leftOut`. For a question left out the loop stops after the
  // reason, so an empty `qs` there is not compared.
  struct Case {
    std::string name, cell;
    std::string qs;        // "<img .../>" of a stored picture as "<img ext size/>", its size in CSS pixels
    std::string leftOut;   // the reason, when the question is left out
    std::vector<std::string> sizes = {};  // of the pictures the question shows, as stored
  };
  // The rasters are 100 by 50 pixels. Cuts of 10% left and 30% right leave 60 columns, 20% at the
  // top leaves 40 rows: "60 x 40". For the JPEG 25% on both sides leaves 50 columns, half at the
  // bottom leaves 25 rows, and the -5% at the top counts as 0. In VML "16384f" is 16384/65536, a
  // quarter, so 75 columns stay, and "0.5" leaves 25 rows.
  const std::vector<Case> cases = {
      {"an Equation 3.0 object drawn from its WMF picture, in place, with its shape's size",
       p(t("Akar-akar persamaan ") + ole_object("rId1") + t(" adalah")),
       "<p>Akar-akar persamaan <img .svg 53x27/> adalah&nbsp;</p>", ""},
      {"an object drawn from its EMF picture; a shape size in inches",
       p(ole_object("rId2", "width:0.5in;height:12.7mm")), "<p><img .svg 48x48/>&nbsp;</p>", ""},
      {"an EMF picture pasted as a DrawingML picture, with the picture's extent",
       p(picture("rId2", "", 50, 20)), "<p><img .svg 67x27/>&nbsp;</p>", ""},
      {"the text of a WMF picture stays text, with markup characters in it",
       p(ole_object("rId3")), "<p><img .svg 53x27/>&nbsp;</p>", ""},
      {"a PNG cropped 10% left, 20% top, 30% right, 0 bottom",
       p(cropped("rId5", "l=\"10000\" t=\"20000\" r=\"30000\"")), "<p><img .png 67x27/>&nbsp;</p>", "", {"60 x 40"}},
      {"a JPEG cropped on every side; a negative cut adds space and cuts nothing",
       p(cropped("rId6", "l=\"25000\" t=\"-5000\" r=\"25000\" b=\"50000\"")), "<p><img .jpeg 67x27/>&nbsp;</p>", "",
       {"50 x 25"}},
      {"a cropped EMF picture stays a drawing, cut by its view box", p(cropped("rId2", "l=\"50000\" b=\"25000\"")),
       "<p><img .svg 67x27/>&nbsp;</p>", ""},
      {"a cropped picture with an SVG beside its fallback is shown by its fallback, cut",
       p(cropped("rId5", "r=\"50000\"",
                 "<a:extLst><a:ext><asvg:svgBlip xmlns:asvg=\"http://schemas.microsoft.com/office/drawing/2016/SVG/main\" "
                 "r:embed=\"rId8\"/></a:ext></a:extLst>")),
       "<p><img .png 67x27/>&nbsp;</p>", "", {"50 x 50"}},
      {"a VML picture cropped as compatibility mode writes it, in 1/65536 and as a fraction",
       p(ole_object("rId5", "width:40pt;height:20pt", "cropleft=\"16384f\" cropbottom=\"0.5\"")),
       "<p><img .png 53x27/>&nbsp;</p>", "", {"75 x 25"}},
      {"a picture in a group of shapes",
       p(graphic("http://schemas.microsoft.com/office/word/2010/wordprocessingGroup",
                 "<wpg:wgp xmlns:wpg=\"http://schemas.microsoft.com/office/word/2010/wordprocessingGroup\"><wpg:grpSpPr/>"
                 "<pic:pic><pic:blipFill><a:blip r:embed=\"rId5\"/></pic:blipFill></pic:pic></wpg:wgp>")),
       "", "the question text holds a picture in a group of shapes, which the import cannot show; the table was not stored"},
      {"an SVG picture with active content is not stored: Word's raster fallback is shown",
       p(picture("rId5", "rId10", 50, 20)), "<p><img .png 67x27/>&nbsp;</p>", "", {"100 x 50"}},
      {"an SVG picture with active content and no fallback", p(picture("rId10")), "",
       "the question text holds an SVG picture that cannot be stored: its drawing holds active content, which the "
       "import cannot show; the table was not stored"},
      {"a picture without a crop is stored as the package holds it",
       p(cropped("rId5", "")), "<p><img .png 67x27/>&nbsp;</p>", "", {"100 x 50"}},
      {"a chart, which the package holds no picture of",
       p(t("Perhatikan grafik berikut.")) + p(graphic(chartUri, "<c:chart xmlns:c=\"" + chartUri + "\" r:id=\"rId9\"/>")),
       "", "the question text holds a chart, which the import cannot show; the table was not stored"},
      {"a chart of a newer kind, whose fallback only says it is not available",
       p("<w:r><mc:AlternateContent xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
         "xmlns:cx1=\"http://schemas.microsoft.com/office/drawing/2015/9/8/chartex\"><mc:Choice Requires=\"cx1\">" +
         inRun(graphic("http://schemas.microsoft.com/office/drawing/2014/chartex", "<cx:chart r:id=\"rId9\"/>")) +
         "</mc:Choice><mc:Fallback><w:t>Bagan ini tidak tersedia di versi Word Anda.</w:t></mc:Fallback>"
         "</mc:AlternateContent></w:r>"),
       "", "the question text holds a chart, which the import cannot show; the table was not stored"},
      {"SmartArt",
       p(graphic("http://schemas.openxmlformats.org/drawingml/2006/diagram",
                 "<dgm:relIds xmlns:dgm=\"http://schemas.openxmlformats.org/drawingml/2006/diagram\" r:dm=\"rId10\"/>")),
       "", "the question text holds a SmartArt graphic, which the import cannot show; the table was not stored"},
      {"ink", p(graphic("http://schemas.microsoft.com/office/word/2010/wordprocessingInk", "<w14:contentPart r:id=\"rId11\"/>")),
       "", "the question text holds ink, which the import cannot show; the table was not stored"},
      {"an object whose WMF picture is cut short", p(t("x = ") + ole_object("rId4")), "",
       "the question text holds a WMF picture: it ends early, which the import cannot show; the "
       "table was not stored"},
      {"an object whose preview is a DrawingML picture, as newer Word writes it",
       p("<w:r><w:object>" + inRun(picture("rId5")) +
         "<o:OLEObject Type=\"Embed\" ProgID=\"Equation.DSMT4\" r:id=\"rId90\"/></w:object></w:r>"),
       "<p><img .png/>&nbsp;</p>", "", {"100 x 50"}},
      {"an object without a picture", p(ole_object("")), "",
       "the question text holds an embedded object without a picture, which the import cannot show; the table was not "
       "stored"},
      {"a picture of a type that is not shown", p(picture("rId7")), "",
       "the question text holds a picture of type .bmp, which the import cannot show; the table was not stored"},
      {"content of a later Word without a fallback",
       p("<w:r><mc:AlternateContent xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
         "xmlns:w16=\"http://schemas.microsoft.com/office/word/2018/wordml\"><mc:Choice Requires=\"w16\">"
         "<w:t>baru</w:t></mc:Choice></mc:AlternateContent></w:r>"),
       "",
       "the question text holds content of a later Word version without a fallback, which the import cannot show; the "
       "table was not stored"},
  };
  // Some ids that the cases use, such as rId9 for a chart and rId90 for an object's data, are not
  // declared. The reasons expected for them name the kind of content and not a missing part. rId9
  // is declared later, for other pictures, so it must stay free here.
  const std::vector<std::pair<std::string, std::string>> rels = {
      {"rId1", "media/image1.wmf"}, {"rId2", "media/image2.emf"}, {"rId3", "media/image3.wmf"},
      {"rId4", "media/image4.wmf"}, {"rId5", "media/image5.png"}, {"rId6", "media/image6.jpeg"},
      {"rId7", "media/image7.bmp"}, {"rId8", "media/image8.svg"},
      {"rId10", "media/image10.svg"}};
  // Every package holds all of these files, whichever one the case shows. Since a picture that is
  // not used must not matter, the file that is no metafile and the .bmp can lie beside the others.
  const std::vector<cbt::testing::RawEntry> entries = {
      {"word/media/image1.wmf", mf::wmf()}, {"word/media/image2.emf", mf::emf()},
      {"word/media/image3.wmf", mf::wmf(2880, 1440, "a<b & <script>alert(1)</script>")},
      {"word/media/image4.wmf", "\xD7\xCD\xC6\x9A not a metafile"},
      {"word/media/image5.png", picture_of(100, 50, ".png")}, {"word/media/image6.jpeg", picture_of(100, 50, ".jpg")},
      {"word/media/image7.bmp", "BM"},
      {"word/media/image8.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 2 1\"/>"},
      {"word/media/image10.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 2 1\" onload=\"alert(1)\">"
                                 "<script>alert(2)</script><rect width=\"2\" height=\"1\"/></svg>"}};
  // Group 1 is the stored path; groups 2 and 3 are the width and height, which come together or
  // not at all. A picture written in another shape is not matched and so stays in the compared
  // text in full.
  const std::regex img("<img src='\\{\\{\\.BaseURL\\}\\}/wormhole/([^']*)' alt='gambar'(?: width='(\\d+)' height='(\\d+)')?/>");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_docx(up("o.docx"), question("PG", "A", c.cell, {{"A", "x"}, {"B", "y"}}), rels, entries);
    auto doc = read(up("o.docx"));
    ASSERT_EQ(doc.souls.size(), 1u);
    const auto& s = doc.souls[0];
    // Checked before anything else, as it decides whether there is a text to compare: both an
    // expected reason that is missing and an unexpected one fail here.
    EXPECT_EQ(s.LeftOut, c.leftOut);
    if (!c.leftOut.empty()) continue;
    std::string shown;
    std::vector<std::string> sizes;
    // Where the text not yet copied begins. With each match the text before it and a short form of
    // the picture go into `shown`, and this moves behind the match. The result is the question
    // text with nothing lost but the generated file names.
    std::string::const_iterator from = s.Qs.begin();
    for (std::sregex_iterator m(s.Qs.begin(), s.Qs.end(), img), end; m != end; ++m) {
      const std::string path = (*m)[1];
      const std::string stored = read_file(storage / path);
      // The extension is taken from the last dot of the stored path, so a picture drawn from a WMF
      // shows as "<img .svg 53x27/>", and one without a size as "<img .png/>". It tells whether
      // the drawing, the fallback or the original was stored.
      shown += std::string(from, (*m)[0].first) + "<img " + path.substr(path.rfind('.')) +
               ((*m)[2].matched ? " " + (*m)[2].str() + "x" + (*m)[3].str() : "") + "/>";
      from = (*m)[0].second;
      // What the HTML points at must also be in the document's list of stored pictures; a file
      // that is shown and not listed would escape whoever goes by the list.
      EXPECT_NE(std::find(doc.images.begin(), doc.images.end(), path), doc.images.end()) << path;
      if (path.ends_with(".svg")) {
        // The opening tag of the drawing, from "<svg" up to its first ">". The namespace is looked
        // for in the tag itself, because browsers do not draw an SVG file used as an image when
        // its root is not in that namespace.
        const auto root = stored.substr(stored.find("<svg"), stored.find('>', stored.find("<svg")) - stored.find("<svg"));
        EXPECT_NE(root.find(" xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos) << stored;
        EXPECT_NE(stored.find("viewBox="), std::string::npos) << stored;
        // One of the metafiles has a text with markup characters and a script tag in it; that text
        // may be in the drawing in escaped form alone.
        EXPECT_EQ(stored.find("<script"), std::string::npos) << stored;
        // Tied to the words "view box" in the name of the case: after a renaming this check would
        // no longer run. Half is cut at the left and a quarter at the bottom, so the box begins at
        // 99.5 and is 99.5 wide, out of 199, and is 74.25 high, three quarters of 99.
        if (c.name.find("view box") != std::string::npos)
          EXPECT_NE(root.find("viewBox=\"99.5 0 99.5 74.25\""), std::string::npos) << root;
      } else {
        // Raster pictures alone are measured, so the cases that show a drawing expect an empty
        // list.
        sizes.push_back(size_of(stored));
      }
    }
    // Adds what follows the last picture, or the whole text when there was none.
    shown += std::string(from, s.Qs.cend());
    EXPECT_EQ(shown, c.qs);
    EXPECT_EQ(sizes, c.sizes);
  }
  // what cannot be shown in an option names the option; an EMF that cannot be drawn, its type
  write_docx(up("b.docx"),
             tbl({kv("TS", "PG"), kv("KD", ""), kv("KJ", "A"), kv("ABS", ""), kv("SOAL", "q"), kv("A", "x"),
                  tr({p(t("B")), p(graphic(chartUri, "<c:chart/>")) + p(picture("rId9"))})}),
             {{"rId9", "media/broken.emf"}}, {{"word/media/broken.emf", "EMF?"}});
  // Both pieces stand in the same option, a chart and then a picture, and each gives its reason.
  // They are joined by "; " in the order of the document, so the first does not keep the second
  // from being reported.
  EXPECT_EQ(read(up("b.docx")).souls.at(0).LeftOut,
            "option B holds a chart, which the import cannot show; the table was not stored; option B holds an EMF "
            "picture: it is not a valid enhanced metafile, which the import cannot show; the table was not stored");

  // the text of a metafile keeps its characters: escaped, Windows-1252 and the Symbol font (in
  // which equation editors set Greek letters and operators) as Unicode; a bitmap in it is drawn
  // where the metafile puts it, linked with a declared prefix
  const std::pair<std::string, std::vector<std::string>> texts[] = {
      {mf::wmf(2880, 1440, "a<b & <script>alert(1)</script>"), {">a&lt;b &amp; &lt;script&gt;alert(1)&lt;/script&gt;</text>"}},
      {mf::wmf(2880, 1440, "2pr \xA3 a \xB4 b", "Symbol"),
       {">2\xCF\x80\xCF\x81 \xE2\x89\xA4 \xCE\xB1 \xC3\x97 \xCE\xB2</text>", "font-family:serif;"}},
      {mf::wmf(2880, 1440, "\x80 caf\xE9"), {">\xE2\x82\xAC caf\xC3\xA9</text>"}},
      {mf::wmf(2880, 1440, "x", "Times New Roman", mf::wmfBitmapRecord()),
       {" xmlns:xlink=\"http://www.w3.org/1999/xlink\"", "xlink:href=\"data:image/png;base64,",
        " preserveAspectRatio=\"none\"/>"}},
  };
  // Each text is shown through an object's picture, so the metafile goes the whole way from the
  // package to the stored SVG. Every piece in `wanted` has to occur; pieces are searched for
  // rather than the full file compared, which leaves the rest of the drawing free to change.
  for (const auto& [wmf, wanted] : texts) {
    // Copies, as the shared lists are const. Each turn adds the file and its relationship under
    // rId9, which those lists leave free, so one metafile does not pile up on another.
    auto more = entries;
    more.push_back({"word/media/image9.wmf", wmf});
    auto moreRels = rels;
    moreRels.push_back({"rId9", "media/image9.wmf"});
    write_docx(up("t.docx"), question("PG", "A", p(ole_object("rId9")), {{"A", "x"}}), moreRels, more);
    auto doc = read(up("t.docx"));
    std::smatch m;
    // The match keeps iterators into the question text, so `doc` has to stay alive while `m` is
    // used. The check is fatal because the path in group 1 is needed to open the file.
    ASSERT_TRUE(std::regex_search(doc.souls.at(0).Qs, m, img));
    const std::string svg = read_file(storage / m[1].str());
    for (const auto& text : wanted) EXPECT_NE(svg.find(text), std::string::npos) << text << "\n" << svg;
    EXPECT_EQ(svg.find("transform=\"matrix(35"), std::string::npos) << svg;
  }
}

// The pictures a reading makes are bounded against the upload: metafiles that are small in the
// package and large when drawn refuse the document by name, and nothing is stored.
TEST_F(WordReader, DrawnPicturesAreBoundedByTheUpload) {
  const std::string lines = cbt::testing::metafile::wmf_of_lines(30, 16000);  // some 10 MB as SVG
  std::string cell;
  std::vector<std::pair<std::string, std::string>> rels;
  std::vector<cbt::testing::RawEntry> entries;
  // Three files with the same content under names and ids of their own, so that each is a picture
  // in its own right. At some 10 MB apiece they come to about 30 MB as SVG.
  for (int i = 1; i <= 3; ++i) {
    const std::string id = "rId" + std::to_string(i), name = "media/image" + std::to_string(i) + ".wmf";
    cell += p(ole_object(id));
    rels.push_back({id, name});
    entries.push_back({"word/" + name, lines});
  }
  write_docx(up("big.docx"), question("PG", "A", cell, {{"A", "x"}}), rels, entries);
  // Returning normally is itself the failure, hence ADD_FAILURE after the call. The error is then
  // compared by its identity, with its name and text printed if it is another one.
  try {
    read(up("big.docx"));
    ADD_FAILURE() << "read";
  } catch (const domain::DomainError& e) {
    EXPECT_TRUE(e.is(reader::jobs::ErrDocumentImagesTooLarge)) << e.name() << ": " << e.what();
  }
  // Stronger than the refusal alone: pictures drawn before the bound was reached must not stay
  // behind either. It holds as a check because this test reads one document into a storage
  // directory that was empty before.
  EXPECT_TRUE(list_files(storage.path()).empty());
}

// ---- real writers ---------------------------------------------------------------------------------

// The HTML of the question cell of each writer's document; "<img .../>" stands for a stored picture,
// with its size. A link's text has the colour of its writer's link style.
TEST_F(WordReader, DocumentsOfRealWriters) {
  // `doc` has the path of the file a writer made, or an empty path and, in `missing`, the reason
  // why there is none.
  struct Case {
    std::string name;
    cbt::testing::writers::Written doc;
    std::string qs;
    std::vector<std::string> maths = {};
  };
  const std::string dir = uploads.path();
  // The writers run while this table is being built, so all three have been started before the
  // first document is read. The expected lists differ with the writer: the LibreOffice document
  // has a nested level, "a) " and "b) " between "2. " and "3. ", and the outer count goes on after
  // it.
  std::vector<Case> cases = {
      {"pandoc", cbt::testing::writers::pandoc_docx(dir),
       "<p>Rumus energi <math/> dan <math/> berlaku. Lihat <span style='color: #4F81BD'>tautan</span>.&nbsp;</p>" +
           kUl + li("1. ", "satu") + li("2. ", "dua") + "</ul>",
       {"math[alttext=E=mc^2](mi'E' mo'=' mi'm' msup(mi'c' mn'2'))", "math[alttext=H_2 O](msub(mi'H' mn'2') mi'O')"}},
      {"python-docx", cbt::testing::writers::python_docx(dir),
       "<p>Baris satu<br>baris dua air.<br>Tulis <b>jawaban</b>&nbsp;</p>" + kUl + li("1. ", "pernyataan satu") +
           li("2. ", "pernyataan dua") + li("3. ", "pernyataan tiga") +
           "</ul><p><img width='27' height='27'/>&nbsp;</p>"},
      {"LibreOffice", cbt::testing::writers::libreoffice_docx(dir),
       "<p>Baris satu<br>baris dua air. Buka <span style='color: #000080'>tautan ini</span>.&nbsp;</p>"
       "<p><img width='76' height='38'/>Gambar&nbsp;</p>" + kUl +
           li("1. ", "satu") + li("2. ", "dua") + li("a) ", "dua-a") + li("b) ", "dua-b") + li("3. ", "tiga") + "</ul>"},
  };
  // The reasons are collected rather than skipping at the first one, so the writers that are
  // installed are still tested on a machine that lacks another.
  std::string missing;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.doc.path.empty()) {
      missing += c.doc.missing + "\n";
      continue;
    }
    auto doc = read(c.doc.path);
    ASSERT_EQ(doc.souls.size(), 1u);
    EXPECT_EQ(doc.souls[0].Ts, "PG");
    const std::string& qs = doc.souls[0].Qs;
    // Group 2 is what stands between the alt text and the end of the tag, that is the size. The
    // replacement keeps it and drops the path, whose file name is new on each run: "<img
    // width='27' height='27'/>".
    const std::regex img("<img src='\\{\\{\\.BaseURL\\}\\}/wormhole/([^']*)' alt='gambar'([^/]*)/>");
    // Pictures are shortened first and equations taken out afterwards, which leaves a text without
    // anything that changes from run to run.
    EXPECT_EQ(cbt::testing::mathml::without_math(std::regex_replace(qs, img, "<img$2/>")), c.qs);
    EXPECT_EQ(cbt::testing::mathml::math_trees(qs), c.maths);
    for (std::sregex_iterator m(qs.begin(), qs.end(), img), end; m != end; ++m)
      EXPECT_NE(std::find(doc.images.begin(), doc.images.end(), (*m)[1].str()), doc.images.end()) << (*m)[1];
    // A lower bound, as the documents are made by other programs at test time and the options are
    // not compared in detail here.
    EXPECT_GE(doc.souls[0].Ops.size(), 2u);
  }
  // Stands after the loop, since GTEST_SKIP returns from the test. A check that failed before it
  // still counts as a failure; without one the test is reported as skipped, with the missing
  // writers named, and not as passed.
  if (!missing.empty()) GTEST_SKIP() << missing;
}

}  // namespace
