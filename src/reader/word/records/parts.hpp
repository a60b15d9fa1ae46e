#pragma once
// The typed records of the two XML parts of a Word (.docx) package that the question importer
// reads: the main document part "word/document.xml" (SeldonDocument) and its relationships part
// "word/_rels/document.xml.rels" (Relationships).
//
// Decoding follows the rules of a field-mapped XML decoder:
// - elements and attributes match by local name; prefixes (w:, a:, pic:, r: ...) are ignored;
// - a list field collects every matching child in order; a single-valued field decodes every
//   matching child again into the same record, so flags accumulate and the last text wins;
// - an optional field exists only when its element occurs; the presence flags B, U and I ignore
//   attributes (<w:b w:val="0"/> still sets B), the other toggles read val as Word does;
// - character data is the text directly inside the element, entities decoded, whitespace kept;
// - anything no field names is skipped, except the children of a table cell (and of a text box,
//   which holds the same content): p, tbl and tcPr are read, markers that hold no content
//   (bookmarks, proofing, permission and comment ranges) are skipped, containers (sdt/sdtContent,
//   customXml) are read through as if their content stood in the cell; anything else fails the
//   whole part with "unknown element: ...", since it holds content the reader cannot show;
// - containers are read through wherever Word puts them: around tables in the body, around rows
//   in a table, around cells in a row, around blocks in a cell; a row whose properties mark it
//   deleted (trPr/del, a tracked deletion) stays out, as deleted text does;
// - mc:AlternateContent (markup compatibility) is read by its first mc:Choice whose required
//   namespaces are all ones this reader reads, else by its mc:Fallback, wherever it stands;
// - the runs of a paragraph are its own and those inside hyperlink, smartTag, ins, moveTo,
//   fldSimple, sdt/sdtContent, customXml, dir and bdo, in order (deleted text, del and moveFrom,
//   stays out); an equation (oMath, each oMath of an oMathPara) stands among them as a run of its
//   own;
// - integer attributes are decimal (surrounding blanks allowed, "" is 0); anything else fails.
// A failure anywhere fails the whole part with WordDecodeError.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "reader/word/records/fonts.hpp"
#include "reader/word/records/shape_records.hpp"

namespace pugi {
class xml_node;
class xml_document;
}

namespace cbt::reader::word::records {

class WordDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SeldonTcW {
  std::string Text;
  std::string W;     // attr "w"
  std::string Type;  // attr "type"
};

// Cell properties: decoded, not read.
struct SeldonTcPr {
  std::string Text;
  SeldonTcW TcW;
};

struct SeldonParagraphType {
  std::string Val;  // the paragraph's style id, such as "ListParagraph"
};

// ilvl and numId of a list paragraph: their text and their val attribute.
struct SeldonNumPrValue {
  std::string Text;
  std::string Val;
};

struct SeldonNumPrStyle {
  std::string Text;
  SeldonNumPrValue Ilvl;
  SeldonNumPrValue NumId;
};

struct SeldonParagraphStyle {
  SeldonParagraphType ParagraphType;     // pStyle
  std::optional<SeldonNumPrStyle> NumPr;  // numPr
  std::optional<bool> Bidi;               // bidi: a right-to-left paragraph (on unless val says off)
};

struct SeldonText {
  std::string Content;
};

struct SeldonVertAlign {
  std::string Text;
  std::string Val;  // "superscript", "subscript"
};

// The part of a picture shown (srcRect, or a VML picture's crop attributes): each side cut by
// 1/1000 of a percent of the picture's width or height (100000 is the whole); a negative cut adds
// space instead.
struct SeldonSrcRect {
  std::int64_t L = 0, T = 0, R = 0, B = 0;
};

// One piece of a run's content, in document order: every t, a symbol character (sym, as its
// Unicode character), a break (br, cr), a tab (tab, ptab), a non-breaking hyphen (as "-"), a
// picture (drawing), a VML picture (the imagedata of a pict or an object's shape), a text box
// (the txbxContent of a DrawingML shape or of a VML textbox).
// Also a word with its phonetic guide (ruby: the base text and its reading), a footnote's or an
// endnote's reference (footnoteReference, endnoteReference: the note's id) and, inside a note, the
// note's own number (footnoteRef, endnoteRef).
struct SeldonDrawing;
struct SeldonRunePart {
  enum class Kind { Text, Break, Tab, Drawing, VmlPicture, TextBox, Ruby, NoteReference, NoteMark };
  Kind kind = Kind::Text;
  std::string Text;         // Kind::Text: the text; Kind::VmlPicture: the picture's relationship id;
                            // Kind::Ruby: the base; Kind::NoteReference: the note's id
  std::size_t Drawing = 0;  // Kind::Drawing: index into the run's Drawings
  std::size_t TextBox = 0;  // Kind::TextBox: index into the run's TextBoxes
  std::string Reading;      // Kind::Ruby: the reading shown above the base
  bool Endnote = false;     // Kind::NoteReference, Kind::NoteMark: an endnote's, else a footnote's
  bool CustomMark = false;  // Kind::NoteReference: the mark is the text that follows (customMarkFollows)
  std::string Style;        // Kind::VmlPicture: the style of its shape ("width:40pt;height:20pt")
  std::optional<SeldonSrcRect> Crop;  // Kind::VmlPicture: cropleft, croptop, cropright, cropbottom
};

// An equation (Office Math) as the document structures it. A node is a run of text or one of the
// structures below; a structure holds its arguments as Row nodes, in the order listed, an absent
// argument being an empty row. What only properties hold (characters, positions, hidden parts) is
// kept beside.
struct SeldonMathNode {
  enum class Kind {
    Row,        // a sequence of nodes: an argument, or a row of a matrix (its cells are rows)
    Run,        // r: Text; Normal (nor: plain text, not math), Plain (sty "p": upright letters)
    Frac,       // f: num, den; Type "bar" (the default), "skw", "lin" or "noBar"
    Rad,        // rad: deg, e; Hide when degHide is on
    Sup,        // sSup: e, sup
    Sub,        // sSub: e, sub
    SubSup,     // sSubSup: e, sub, sup
    PreSubSup,  // sPre: sub, sup, e
    Acc,        // acc: e; Chr the accent, a combining character (U+0302 when not given)
    Bar,        // bar: e; Pos "top" or "bot" (the default)
    Matrix,     // m: one Row per mr, whose children are the cells (Rows)
    Delim,      // d: one Row per e; Beg, End and Sep ("(", ")" and "|" when not given, "" for none)
    Nary,       // nary: sub, sup, e; Chr the operator (U+222B when not given), Pos the limits'
                //   place ("undOvr", "subSup" or "" when not given), SubHide, SupHide
    Func,       // func: fName, e
    LimLow,     // limLow: e, lim
    LimUpp,     // limUpp: e, lim
    GroupChr,   // groupChr: e; Chr (U+23DF when not given), Pos "top" or "bot" (the default)
    EqArr,      // eqArr: one Row per e
    Phant,      // phant with show off: e, taking its room and showing nothing
  };
  Kind kind = Kind::Row;
  std::string Text;  // Kind::Run
  std::string Chr, Beg, End, Sep, Pos, Type;
  bool Normal = false, Plain = false, Hide = false, SubHide = false, SupHide = false;
  std::vector<SeldonMathNode> Children;
};

// box, borderBox and a shown phant read through: their content stands in the row around them.
struct SeldonMath {
  bool Display = false;  // an oMath of an oMathPara: an equation on a line of its own
  std::vector<SeldonMathNode> Nodes;
};

// Hidden: the run is formatted Hidden (vanish), as Word reads it: on unless val says off.
// SpecVanish: the always-hidden paragraph mark of a style separator, which joins its paragraph to
// the next; on a run's own properties Word ignores it. webHidden hides a run only in Word's web
// layout, not on the page, so it is shown. Fonts: rFonts' ascii, hAnsi and cs fonts, for the
// symbol fonts whose letters are pictures; ComplexScript (cs, rtl) makes cs the run's font.
struct SeldonRuneStyle {
  bool B = false;
  bool U = false;
  bool I = false;
  std::optional<SeldonVertAlign> VertAlign;
  bool Hidden = false;
  bool HiddenSet = false;  // vanish given, on or off: the run's own formatting, over its style's
  bool SpecVanish = false;
  std::string CharStyle;   // rStyle/@val: the run's character style
  std::string FontAscii, FontHAnsi, FontCs;
  bool ComplexScript = false;
  // Formatting that can carry a question's meaning, each given (on or off) or left to the styles:
  // rtl (a right-to-left run), strike and dstrike, caps and smallCaps, as Word reads toggles (on
  // unless val says off); color's val, highlight's val, and shd's fill (its color when the pattern
  // is solid), each as written ("auto" and "none" included: the reader takes them as no colour).
  std::optional<bool> Rtl, Strike, DStrike, Caps, SmallCaps;
  std::optional<std::string> Color, Highlight, Shading;
};

struct SeldonSvgBlip {
  std::string Asvg;   // attr "asvg" (also the xmlns:asvg declaration, its value the namespace)
  std::string Embed;  // relationship id of the vector picture
};

struct SeldonExt {
  std::optional<SeldonSvgBlip> Svg;
};

struct SeldonExtLst {
  std::vector<SeldonExt> Ext;
};

struct SeldonBlip {
  std::string Embed;  // relationship id of the raster picture
  SeldonExtLst ExtList;
};

struct SeldonBlipFill {
  SeldonBlip Blip;
  std::optional<SeldonSrcRect> SrcRect;
};

struct SeldonPicStyleXExt {
  std::int64_t Cx = 0;  // width in EMU
  std::int64_t Cy = 0;  // height in EMU
};

// The picture's frame: its size, and its turn (rot, in 1/60000 of a degree, clockwise) and mirror
// (flipH, flipV), which Word applies mirror first.
struct SeldonPicStyleXFrame {
  SeldonPicStyleXExt Ext;
  std::int64_t Rot = 0;
  bool FlipH = false, FlipV = false;
};

struct SeldonPicStyle {
  SeldonPicStyleXFrame XFrame;
};

struct SeldonPic {
  SeldonBlipFill BlipFill;
  SeldonPicStyle Style;  // spPr
};

struct SeldonGraphicData {
  std::string Uri;  // attr "uri": the kind of graphic (a picture, a chart, SmartArt, a shape ...)
  SeldonPic Pic;
};

struct SeldonGraphic {
  SeldonGraphicData GraphicData;
};

struct SeldonInline {
  SeldonGraphic Graphic;
};

// A picture in the text flow (inline) or anchored to a character, paragraph or page (anchor):
// both hold the same picture content.
struct SeldonDrawing {
  SeldonInline Inline;
  std::optional<SeldonInline> Anchor;
  // A drawn shape or group (DrawingML, or a VML shape, which stands as a drawing of its own)
  std::optional<ShapeDrawing> Shape;
  // The picture to show: the inline one, else the anchored one.
  const SeldonInline& Picture() const {
    return Anchor && Inline.Graphic.GraphicData.Pic.BlipFill.Blip.Embed.empty() ? *Anchor : Inline;
  }
};

struct SeldonMixed;

// The content of a text box (txbxContent): blocks as a cell holds them.
struct SeldonTextBox {
  std::vector<SeldonMixed> Contents;
};

struct SeldonRune {
  std::optional<SeldonText> Text;  // of several t elements the last counts (Contents holds them all)
  std::optional<SeldonRuneStyle> Style;
  std::optional<SeldonDrawing> Drawing;    // of several drawing elements decoded into one record
  std::vector<SeldonRunePart> Contents;    // every piece of the run, in order
  std::vector<SeldonDrawing> Drawings;     // each drawing element on its own, for Contents
  std::vector<SeldonTextBox> TextBoxes;    // each text box of the run, for Contents
  std::optional<SeldonMath> Math;          // an equation standing among the runs
  // Characters typed or inserted in a symbol font that its table has no character for: they
  // stand in the text at their private-use code points.
  std::vector<records::fonts::Unmapped> Unmapped;
  // What the run holds that the reader cannot show, each named for the teacher: an embedded
  // object without a picture, ink, a picture in a group of shapes, content of a later Word
  // without a fallback.
  std::vector<std::string> Unshown;
};

// Runs: see the rules above (containers read through, equations as runs of their own).
// MarkHidden: the paragraph mark is formatted Hidden (pPr/rPr/vanish or specVanish): Word joins
// the paragraph to the next one.
struct SeldonParagraph {
  std::optional<SeldonParagraphStyle> Style;
  std::vector<SeldonRune> Runes;
  bool MarkHidden = false;
};

struct SeldonTableColumn {
  std::vector<SeldonMixed> Contents;  // every child element of the cell, in order
};

struct SeldonTableRow {
  std::vector<SeldonTableColumn> Columns;
};

struct SeldonTable {
  std::vector<SeldonTableRow> Rows;
};

// One child of a table cell: Type is its local name, Value the child decoded as that record.
struct SeldonMixed {
  std::string Type;  // "p", "tbl" or "tcPr"
  std::variant<SeldonParagraph, SeldonTable, SeldonTcPr> Value;

  const SeldonParagraph* paragraph() const { return std::get_if<SeldonParagraph>(&Value); }
  const SeldonTable* table() const { return std::get_if<SeldonTable>(&Value); }
  const SeldonTcPr* tc_pr() const { return std::get_if<SeldonTcPr>(&Value); }

  // The decoder of a cell's child element. Throws WordDecodeError with "unknown element: %s"
  // (the start tag as {{namespace local} [attributes]}) for anything but p, tbl and tcPr, and
  // passes on a failure inside the child unchanged. Markers and containers never reach it: the
  // cell's decoding skips the first and hands on the content of the second.
  static SeldonMixed Decode(const pugi::xml_node& element);
};

// Paragraphs directly in the body are not read: only its tables, those in containers (sdt,
// customXml) included. A table in a container that has not the question table's shape (five rows
// or more, two cells or more in each) is no part of the questions, as a paragraph is not: a cover
// page Word's gallery inserts is such a table in a content control.
struct SeldonBody {
  std::vector<SeldonTable> Tables;
};

struct SeldonDocument {
  SeldonBody Body;
  std::size_t PartBytes = 0;  // the size of the part it was decoded from
};

struct SeldonRelationship {
  std::string ID;      // attr "Id"
  std::string Type;    // attr "Type"
  std::string Target;  // attr "Target"
};

struct Relationships {
  std::string Xmlns;  // the default namespace declaration
  std::vector<SeldonRelationship> Relationship;
};

// The numbering part (word/numbering.xml): the list definitions (abstractNum with a level per
// ilvl) and the lists that use them (num, with simple start overrides per level).
struct SeldonNumLevel {
  std::int64_t Ilvl = 0;
  std::optional<std::int64_t> Start;
  std::string NumFmt;   // decimal, lowerLetter, upperRoman, bullet, ...
  std::string LvlText;  // "%1.", "%1.%2)", a bullet character
  // lvlRestart/@val: restart after an item of this level (1-based) or a shallower one; 0 never
  std::optional<std::int64_t> Restart;
  std::optional<SeldonRuneStyle> Run;  // rPr: the fonts the label is drawn in
};

struct SeldonAbstractNum {
  std::string ID;  // attr "abstractNumId"
  std::vector<SeldonNumLevel> Levels;
  std::string NumStyleLink;  // numStyleLink/@val: the levels are those of this numbering style
  std::string StyleLink;     // styleLink/@val: this definition is that numbering style's
};

// A list's override of one level: a start (startOverride) or a whole level of its own (lvl).
struct SeldonNumOverride {
  std::int64_t Ilvl = 0;
  std::optional<std::int64_t> StartOverride;
  std::optional<SeldonNumLevel> Level;
};

struct SeldonNum {
  std::string ID;             // attr "numId"
  std::string AbstractNumID;  // abstractNumId/@val
  std::vector<SeldonNumOverride> Overrides;
};

struct SeldonNumbering {
  std::vector<SeldonAbstractNum> AbstractNums;
  std::vector<SeldonNum> Nums;
};

// The styles of the styles part (word/styles.xml), for the numbering a style carries: paragraph
// styles, and numbering styles (type "numbering"), which name the list a numStyleLink uses.
struct SeldonStyle {
  std::string ID;       // attr "styleId"
  std::string Type;     // attr "type"
  std::string BasedOn;  // basedOn/@val
  bool Default = false; // attr "default" is "1" or "true"
  std::optional<SeldonNumPrStyle> NumPr;  // pPr/numPr
  std::optional<bool> Bidi;               // pPr/bidi
  std::optional<SeldonRuneStyle> Run;     // rPr: a character style's formatting (its Hidden read)
};

// docDefaults: what every paragraph and run has before any style (pPrDefault/pPr, rPrDefault/rPr).
struct SeldonStyles {
  std::vector<SeldonStyle> Styles;
  std::optional<bool> DefaultBidi;
  std::optional<SeldonRuneStyle> DefaultRun;
};

// An element's or attribute's name without its prefix ("w:p" is "p"): the parts are read by local
// name, whatever prefix a writer bound to the namespace.
std::string_view LocalName(const char* name);
// The value of the attribute of that local name, the last one when it repeats; "" when none.
std::string LocalAttribute(const pugi::xml_node& n, std::string_view name);

// Text as a run of these fonts shows it: a character typed in a symbol font (Symbol, Wingdings,
// ...) as the Unicode character the font draws, a code the font's table has no character for at
// its private-use code point, noted in `unmapped`. A typed character takes the complex-script font
// in a complex-script run, else the ASCII font when it is ASCII and the high-ANSI font otherwise;
// a private-use character takes the run's symbol font whichever slot names it.
std::string ShownInFonts(std::string_view text, const SeldonRuneStyle& fonts,
                         std::vector<records::fonts::Unmapped>& unmapped);

// A part parsed as the decoders parse it: WordDecodeError for malformed XML, a character reference
// to a character XML does not allow (&#0;, &#x1;) among it.
void ParseWordPart(std::string_view xml, pugi::xml_document& into);
// The blocks of a block container (a note, a cell): p and tbl, containers read through.
std::vector<SeldonMixed> DecodeBlocks(const pugi::xml_node& container);

// Decode a whole part; throw WordDecodeError for malformed XML, a root element of another name,
// a non-integer cx or cy, an unknown cell child, or tables nested deeper than the decoder allows.
SeldonDocument DecodeSeldonDocument(std::string_view xml);
Relationships DecodeRelationships(std::string_view xml);
SeldonNumbering DecodeNumbering(std::string_view xml);
SeldonStyles DecodeStyles(std::string_view xml);

}  // namespace cbt::reader::word::records
