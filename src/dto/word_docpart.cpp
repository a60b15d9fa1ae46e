// Decoding of the Word document part and its relationships part into the typed records.
#include "dto/word_docpart.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <pugixml.hpp>

namespace cbt::dto {
namespace {

// Without parse_ws_pcdata, <w:t xml:space="preserve"> </w:t> would lose its blank and words glue.
constexpr unsigned kParse = pugi::parse_default | pugi::parse_ws_pcdata;

// Tables inside cells inside tables: deep enough for any real document, shallow enough that a
// crafted one cannot exhaust the stack.
constexpr int kMaxTableDepth = 64;
// Containers in containers (sdt in customXml in hyperlink ...) and equations in equations: the
// same bound, for the same reason.
constexpr int kMaxNestingDepth = 64;

// Elements that mark a place and hold no content: skipped wherever they stand.
bool is_marker(std::string_view name) {
  // These are compared with local names, and each_block_child alone asks for them. A cell passes
  // each other child on to decode_mixed, so without this list a bookmark between two paragraphs
  // would end the whole decode as an unknown element.
  static constexpr std::string_view kMarkers[] = {
      "bookmarkStart", "bookmarkEnd", "proofErr", "permStart", "permEnd", "commentRangeStart", "commentRangeEnd",
      "moveFromRangeStart", "moveFromRangeEnd", "moveToRangeStart", "moveToRangeEnd", "customXmlInsRangeStart",
      "customXmlInsRangeEnd", "customXmlDelRangeStart", "customXmlDelRangeEnd", "customXmlMoveFromRangeStart",
      "customXmlMoveFromRangeEnd", "customXmlMoveToRangeStart", "customXmlMoveToRangeEnd"};
  for (auto m : kMarkers)
    if (name == m) return true;
  return false;
}

// Block containers: their content stands in the cell (or the body) as if they were not there.
// customXml holds it directly, sdt in its sdtContent.
template <class F>
void each_block_child(const pugi::xml_node& n, int nesting, F&& f);

// "w:tbl" gives "tbl", and a name without a colon comes back whole. The view points into the
// node's own name, so it may not outlive the parsed document. Elements are matched by this part
// alone, whatever prefix the document binds.
std::string_view local(const char* name) {
  std::string_view n(name);
  auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The counterpart of local: "w:tbl" gives "w", a name without a colon gives the empty view.
// start_tag relies on the empty view to tell unprefixed attributes apart.
std::string_view prefix_of(const char* name) {
  std::string_view n(name);
  auto colon = n.find(':');
  return colon == std::string_view::npos ? std::string_view() : n.substr(0, colon);
}

// The text directly inside the element; child elements' text is not part of it.
std::string chardata(const pugi::xml_node& n) {
  // For <t>a<x>b</x>c</t> this gives "ac". Because blank text is kept by kParse, the result for a
  // properties element can be the indentation between its children.
  std::string out;
  for (auto c : n.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

// The last attribute of that local name wins, as each one is decoded in turn.
void attr_text(const pugi::xml_node& n, std::string_view name, std::string& out) {
  // When no attribute matches, out is left as it was, so callers keep their default or the value
  // of an earlier element. Since only the local part counts, a declaration such as xmlns:foo also
  // answers to the name "foo".
  for (auto a : n.attributes())
    if (local(a.name()) == name) out = a.value();
}

// Reads a decimal integer: " +42 " gives 42 and an empty value gives 0, while a value of blanks
// only, "12.5" or "4pt" throws. A missing attribute leaves out unchanged, as in attr_text.
void attr_int(const pugi::xml_node& n, std::string_view name, std::int64_t& out) {
  for (auto a : n.attributes()) {
    if (local(a.name()) != name) continue;
    std::string_view v(a.value());
    if (v.empty()) {
      out = 0;
      continue;
    }
    std::string_view t = v;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!t.empty() && blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && blank(t.back())) t.remove_suffix(1);
    std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    // The test i < t.size() is what refuses a lone sign and a value that was nothing but blanks;
    // all_of over an empty range would accept both.
    bool digits = i < t.size() && std::all_of(t.begin() + static_cast<long>(i), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits)
      throw WordDecodeError("invalid integer \"" + std::string(t) + "\" in attribute " + std::string(name));
    // strtoll needs a terminated string, and the trimmed view may end before the attribute's own
    // terminator.
    std::string s(t);
    // strtoll sets errno on overflow but does not reset it on success, so a leftover ERANGE would
    // otherwise reject a good number.
    errno = 0;
    long long parsed = std::strtoll(s.c_str(), nullptr, 10);
    if (errno == ERANGE)
      throw WordDecodeError("integer \"" + s + "\" in attribute " + std::string(name) + " is out of range");
    out = parsed;
  }
}

template <class F>
void each_element(const pugi::xml_node& n, F&& f) {
  // Text between elements has to be filtered out here, because kParse keeps whitespace as nodes of
  // its own. The callback gets the local name first, then the node.
  for (auto c : n.children())
    if (c.type() == pugi::node_element) f(local(c.name()), c);
}

// The namespace a prefix stands for at this element; an undeclared prefix stays as written.
std::string namespace_of(const pugi::xml_node& el, std::string_view prefix) {
  // The xml prefix is bound by the XML standard itself and needs no declaration, so the search
  // below might not find one.
  if (prefix == "xml") return "http://www.w3.org/XML/1998/namespace";
  std::string decl = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  // The walk goes from the element outwards, so the nearest declaration wins over one further out.
  // It stops at the document node, which is not an element.
  for (auto n = el; n && n.type() == pugi::node_element; n = n.parent())
    if (auto a = n.attribute(decl.c_str())) return a.value();
  return std::string(prefix);
}

// The start tag as a record of its name and attributes: {{namespace local} [{{ns local} value} ...]}.
std::string start_tag(const pugi::xml_node& el) {
  // With prefix w bound to N, <w:foo w:id="3"> becomes {{N foo} [{{N id} 3}]}. The text serves the
  // error message of decode_mixed.
  std::string out = "{{" + namespace_of(el, prefix_of(el.name())) + " " + std::string(local(el.name())) + "} [";
  bool first = true;
  for (auto a : el.attributes()) {
    std::string_view name(a.name());
    std::string space, loc;
    if (name == "xmlns") {
      loc = "xmlns";
    } else if (prefix_of(a.name()) == "xmlns") {
      space = "xmlns", loc = std::string(local(a.name()));
    } else if (!prefix_of(a.name()).empty()) {
      space = namespace_of(el, prefix_of(a.name())), loc = std::string(local(a.name()));
    } else {
      // A default namespace does not apply to attributes, so an unprefixed one gets an empty
      // namespace: id="3" is written as {{ id} 3}.
      loc = std::string(name);
    }
    out += (first ? "" : " ") + ("{{" + space + " " + loc + "} " + a.value() + "}");
    first = false;
  }
  return out + "]}";
}

template <class F>
void each_block_child(const pugi::xml_node& n, int nesting, F&& f) {
  // Callers start at 0 and each container adds one, so 64 levels pass and the 65th throws. An sdt
  // together with its sdtContent counts as one level.
  if (nesting > kMaxNestingDepth) throw WordDecodeError("word document: containers nested too deeply");
  each_element(n, [&](std::string_view name, const pugi::xml_node& c) {
    if (is_marker(name)) return;
    if (name == "customXml" || name == "sdtContent") {
      each_block_child(c, nesting + 1, f);
    } else if (name == "sdt") {
      // Only sdtContent is followed. The other children of an sdt, such as its properties, are
      // dropped here; passed to f, they would be unknown elements in a cell.
      each_element(c, [&](std::string_view sn, const pugi::xml_node& content) {
        if (sn == "sdtContent") each_block_child(content, nesting + 1, f);
      });
    } else if (name == "customXmlPr") {
      // the container's own properties
    } else {
      // The callback sees the remaining children in document order, whichever container they stood
      // in. It is called many times, so f is handed down the recursion as it is and never moved
      // from.
      f(name, c);
    }
  });
}

// load_buffer works on its own copy, so xml need not outlive this call. The returned document must
// outlive the nodes and name views taken from it; the Decode functions hold it in a local and copy
// what they keep into strings.
pugi::xml_document parse(std::string_view xml) {
  pugi::xml_document doc;
  auto res = doc.load_buffer(xml.data(), xml.size(), kParse);
  if (!res) {
    if (res.status == pugi::status_no_document_element) throw WordDecodeError("XML syntax error: the part has no root element");
    auto upto = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::ptrdiff_t>(res.offset, 0)), xml.size());
    long line = 1 + static_cast<long>(std::count(xml.begin(), xml.begin() + static_cast<long>(upto), '\n'));
    throw WordDecodeError("XML syntax error on line " + std::to_string(line) + ": " + res.description());
  }
  return doc;
}

void decode(const pugi::xml_node& n, SeldonTcW& r) {
  attr_text(n, "w", r.W);
  attr_text(n, "type", r.Type);
  r.Text = chardata(n);
}

// The width record is filled in place; the other children of the cell properties are passed over
// without an error.
void decode(const pugi::xml_node& n, SeldonTcPr& r) {
  each_element(n, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "tcW") decode(c, r.TcW);
  });
  r.Text = chardata(n);
}

void decode(const pugi::xml_node& n, SeldonNumPrValue& r) {
  attr_text(n, "val", r.Val);
  r.Text = chardata(n);
}

// Shared by paragraphs and styles. Level and list id stay text here, and the id is meant to be
// compared with SeldonNum::ID, which is text as well.
void decode(const pugi::xml_node& n, SeldonNumPrStyle& r) {
  each_element(n, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "ilvl") decode(c, r.Ilvl);
    if (name == "numId") decode(c, r.NumId);
  });
  r.Text = chardata(n);
}

void decode(const pugi::xml_node& n, SeldonParagraphStyle& r) {
  each_element(n, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "pStyle") attr_text(c, "val", r.ParagraphType.Val);
    // An existing record is reused, not replaced: a second numPr overwrites the values it carries
    // and leaves the others. The optional stays empty without the element, which tells "no
    // numbering given" from empty values. The same pattern recurs in the decoders below.
    if (name == "numPr") decode(c, r.NumPr ? *r.NumPr : r.NumPr.emplace());
  });
}

void decode(const pugi::xml_node& n, SeldonVertAlign& r) {
  attr_text(n, "val", r.Val);
  r.Text = chardata(n);
}

void decode(const pugi::xml_node& n, SeldonRuneStyle& r) {
  each_element(n, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "b") r.B = true;
    if (name == "u") r.U = true;
    if (name == "i") r.I = true;
    if (name == "vertAlign") decode(c, r.VertAlign ? *r.VertAlign : r.VertAlign.emplace());
  });
}

void decode(const pugi::xml_node& n, SeldonSvgBlip& r) {
  // The name matches the local part of a declaration xmlns:asvg="U", so Asvg receives the
  // namespace U when the declaration stands on this very element.
  attr_text(n, "asvg", r.Asvg);
  attr_text(n, "embed", r.Embed);
}

void decode(const pugi::xml_node& n, SeldonBlip& r) {
  // The embed value is a relationship id. It is resolved through the records of
  // DecodeRelationships, not here.
  attr_text(n, "embed", r.Embed);
  each_element(n, [&](std::string_view name, const pugi::xml_node& c) {
    if (name != "extLst") return;
    each_element(c, [&](std::string_view en, const pugi::xml_node& e) {
      if (en != "ext") return;
      // An entry is added for each ext, whether or not it holds an svgBlip, so Svg must be tested
      // before it is used.
      SeldonExt& ext = r.ExtList.Ext.emplace_back();
      each_element(e, [&](std::string_view sn, const pugi::xml_node& s) {
        if (sn == "svgBlip") decode(s, ext.Svg ? *ext.Svg : ext.Svg.emplace());
      });
    });
  });
}

void decode(const pugi::xml_node& n, SeldonPicStyle& r) {
  each_element(n, [&](std::string_view name, const pugi::xml_node& x) {
    if (name != "xfrm") return;
    each_element(x, [&](std::string_view en, const pugi::xml_node& e) {
      if (en != "ext") return;
      // Here ext is the picture's extent, whereas under extLst it is an extension entry. Local
      // names alone cannot tell them apart, so the parent has to be checked first. A size that is
      // not an integer ends the decode through attr_int.
      attr_int(e, "cx", r.XFrame.Ext.Cx);
      attr_int(e, "cy", r.XFrame.Ext.Cy);
    });
  });
}

void decode(const pugi::xml_node& n, SeldonDrawing& r) {
  // drawing / (inline | anchor) / graphic / graphicData / pic / (blipFill / blip, spPr)
  each_element(n, [&](std::string_view a, const pugi::xml_node& inl) {
    if (a != "inline" && a != "anchor") return;
    // Inline is a plain member and exists even when the drawing has none, while Anchor is set only
    // when the element occurs. Both are then filled by the same path below.
    SeldonInline& target = a == "inline" ? r.Inline : (r.Anchor ? *r.Anchor : r.Anchor.emplace());
    each_element(inl, [&](std::string_view b, const pugi::xml_node& g) {
      if (b != "graphic") return;
      each_element(g, [&](std::string_view c, const pugi::xml_node& gd) {
        if (c != "graphicData") return;
        each_element(gd, [&](std::string_view d, const pugi::xml_node& pic) {
          if (d != "pic") return;
          SeldonPic& p = target.Graphic.GraphicData.Pic;
          each_element(pic, [&](std::string_view e, const pugi::xml_node& x) {
            if (e == "spPr") decode(x, p.Style);
            if (e != "blipFill") return;
            each_element(x, [&](std::string_view f, const pugi::xml_node& blip) {
              if (f == "blip") decode(blip, p.BlipFill.Blip);
            });
          });
        });
      });
    });
  });
}

// Keeps two views of a run. Contents lists its pieces in document order, while Text holds just the
// last t: for <t>a</t><br/><t>b</t>, Contents is "a", Break, "b" and Text is "b". Code that must
// show the whole run has to walk Contents.
void decode(const pugi::xml_node& n, SeldonRune& r) {
  using Kind = SeldonRunePart::Kind;
  each_element(n, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "t") {
      (r.Text ? *r.Text : r.Text.emplace()).Content = chardata(c);
      r.Contents.push_back({Kind::Text, chardata(c), 0});
    }
    if (name == "br" || name == "cr") r.Contents.push_back({Kind::Break, {}, 0});
    if (name == "tab" || name == "ptab") r.Contents.push_back({Kind::Tab, {}, 0});
    if (name == "noBreakHyphen") r.Contents.push_back({Kind::Text, "-", 0});
    if (name == "rPr") decode(c, r.Style ? *r.Style : r.Style.emplace());
    if (name == "drawing") {
      decode(c, r.Drawing ? *r.Drawing : r.Drawing.emplace());
      // The drawing is decoded twice on purpose of the two views: Drawing merges the run's
      // drawings into one record, Drawings gets a fresh record for each.
      decode(c, r.Drawings.emplace_back());
      // The index is taken after emplace_back, so the first drawing gets 0. An index stays right
      // when Drawings grows and moves its elements; a pointer would not.
      r.Contents.push_back({Kind::Drawing, {}, r.Drawings.size() - 1});
    }
  });
}

// The value of the val attribute of the named child of a properties element, or `fallback` when
// the child is absent (an absent attribute means the empty text).
std::string math_chr(const pugi::xml_node& n, std::string_view props, std::string_view child, std::string fallback) {
  each_element(n, [&](std::string_view pn, const pugi::xml_node& pr) {
    if (pn != props) return;
    each_element(pr, [&](std::string_view cn, const pugi::xml_node& c) {
      if (cn != child) return;
      // attr_text leaves its target alone when the attribute is missing, so the fallback has to be
      // cleared first. Thus an absent begChr gives "(", but a begChr without val gives "".
      fallback.clear();
      attr_text(c, "val", fallback);
    });
  });
  return fallback;
}

// An equation as its text in document order. sup and sub (of sSup, sSub, sSubSup, sPre and the
// limits of nary) become nodes of their own; the characters that only properties hold are
// written where the equation shows them: a delimiter's brackets and separators, an n-ary
// operator, a fraction's bar as "/", a radical's sign. Other structures are read through.
void decode_math(const pugi::xml_node& n, std::vector<SeldonMathNode>& out, int nesting) {
  using Kind = SeldonMathNode::Kind;
  // This bound also covers containers around the equation, because decode_runs passes its own
  // nesting on.
  if (nesting > kMaxNestingDepth) throw WordDecodeError("word document: equation nested too deeply");
  auto text = [&](std::string t) {
    // Empty texts add no node, which is how a delimiter with begChr="" shows no opening bracket.
    if (!t.empty()) out.push_back({Kind::Text, std::move(t), {}});
  };
  each_element(n, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "t") {
      text(chardata(c));
    } else if (name == "sup" || name == "sub") {
      // The node is filled before it is moved into out. For x squared, the base is read through as
      // Text "x" and the exponent becomes Sup with the child Text "2".
      SeldonMathNode node;
      node.kind = name == "sup" ? Kind::Sup : Kind::Sub;
      decode_math(c, node.Children, nesting + 1);
      out.push_back(std::move(node));
    } else if (name == "d") {
      // Two operands a and b without properties give "(", "a", "|", "b", ")". The separator is
      // written before each operand but the first.
      const std::string sep = math_chr(c, "dPr", "sepChr", "|");
      text(math_chr(c, "dPr", "begChr", "("));
      bool first = true;
      each_element(c, [&](std::string_view en, const pugi::xml_node& e) {
        if (en != "e") return;
        if (!first) text(sep);
        first = false;
        decode_math(e, out, nesting + 1);
      });
      text(math_chr(c, "dPr", "endChr", ")"));
    } else if (name == "nary") {
      // The operator is held only in naryPr, so it is written first. The recursion then reads
      // limits and operand in document order and skips naryPr as a properties element.
      text(math_chr(c, "naryPr", "chr", "\xE2\x88\xAB"));
      decode_math(c, out, nesting + 1);
    } else if (name == "f") {
      each_element(c, [&](std::string_view fn, const pugi::xml_node& part) {
        // The bar is written when the denominator begins, so 1 over 2 gives "1", "/", "2".
        if (fn == "den") text("/");
        if (fn == "num" || fn == "den") decode_math(part, out, nesting + 1);
      });
    } else if (name == "rad") {
      // the degree as a superscript before the sign, then the sign and the radicand
      each_element(c, [&](std::string_view rn, const pugi::xml_node& deg) {
        if (rn != "deg") return;
        SeldonMathNode node;
        node.kind = Kind::Sup;
        decode_math(deg, node.Children, nesting + 1);
        // A square root commonly carries an empty deg element; the test keeps it from leaving an
        // empty superscript before the sign.
        if (!node.Children.empty()) out.push_back(std::move(node));
      });
      text("\xE2\x88\x9A");
      each_element(c, [&](std::string_view rn, const pugi::xml_node& e) {
        if (rn == "e") decode_math(e, out, nesting + 1);
      });
    } else if (name.size() > 2 && name.substr(name.size() - 2) == "Pr") {
      // properties (rPr, fPr, ctrlPr, oMathParaPr ...) hold no text of their own
    } else if (name != "del" && name != "moveFrom") {
      // Runs, operands and structures without a case of their own end up here, so their text is
      // kept in order. Text under del and moveFrom is left out: it is deleted, or appears again at
      // the place it was moved to.
      decode_math(c, out, nesting + 1);
    }
  });
}

// Flattens the containers within a paragraph into one list of runs in document order. Inserted and
// moved-in text is read, while del and moveFrom match no branch and drop out, so the paragraph
// reads as if its tracked changes were accepted. Unlike in a cell, an unknown element is skipped
// without an error.
void decode_runs(const pugi::xml_node& n, SeldonParagraph& r, int nesting) {
  if (nesting > kMaxNestingDepth) throw WordDecodeError("word document: containers nested too deeply");
  each_element(n, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "r") {
      decode(c, r.Runes.emplace_back());
    } else if (name == "oMath" || name == "oMathPara") {
      // An equation becomes a run of its own with only Math set, which keeps its place between the
      // text runs. The reference into Runes holds during the call because decode_math adds nothing
      // to Runes.
      decode_math(c, r.Runes.emplace_back().Math.emplace().Nodes, nesting + 1);
    } else if (name == "hyperlink" || name == "smartTag" || name == "ins" || name == "moveTo" || name == "fldSimple" ||
               name == "customXml" || name == "sdtContent" || name == "dir" || name == "bdo") {
      decode_runs(c, r, nesting + 1);
    } else if (name == "sdt") {
      each_element(c, [&](std::string_view sn, const pugi::xml_node& content) {
        if (sn == "sdtContent") decode_runs(content, r, nesting + 1);
      });
    }
  });
}

void decode(const pugi::xml_node& n, SeldonParagraph& r) {
  each_element(n, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "pPr") decode(c, r.Style ? *r.Style : r.Style.emplace());
  });
  // Properties are taken above, from direct children only; this second pass ignores pPr and
  // collects the runs.
  decode_runs(n, r, 0);
}

// Declared ahead because tables and cell contents recurse into each other: a cell may hold a table
// whose cells hold tables.
SeldonMixed decode_mixed(const pugi::xml_node& el, int depth);

void decode(const pugi::xml_node& n, SeldonTable& r, int depth) {
  // An outermost table has depth 1 and each table inside a cell adds one, so 64 levels pass and
  // the 65th throws.
  if (depth > kMaxTableDepth) throw WordDecodeError("word document: tables nested too deeply");
  each_element(n, [&](std::string_view name, const pugi::xml_node& tr) {
    if (name != "tr") return;
    SeldonTableRow& row = r.Rows.emplace_back();
    each_element(tr, [&](std::string_view tn, const pugi::xml_node& tc) {
      if (tn != "tc") return;
      SeldonTableColumn& col = row.Columns.emplace_back();
      // Containers are opened for the cell, so a paragraph inside an sdt lands in Contents beside
      // the others. Whatever else comes through must be known to decode_mixed.
      each_block_child(tc, 0, [&](std::string_view, const pugi::xml_node& child) {
        col.Contents.push_back(decode_mixed(child, depth));
      });
    });
  });
}

SeldonMixed decode_mixed(const pugi::xml_node& el, int depth) {
  std::string_view name = local(el.name());
  SeldonMixed m;
  if (name == "p") {
    // emplace first makes Value hold this type and returns the new record, which is then filled in
    // place, so Type and the held type agree.
    decode(el, m.Value.emplace<SeldonParagraph>());
  } else if (name == "tbl") {
    decode(el, m.Value.emplace<SeldonTable>(), depth + 1);
  } else if (name == "tcPr") {
    decode(el, m.Value.emplace<SeldonTcPr>());
  } else {
    // Stopping here keeps content of an unknown kind from vanishing silently from a cell; the
    // message shows the full start tag so that the element can be found.
    throw WordDecodeError("unknown element: " + start_tag(el));
  }
  m.Type = std::string(name);
  return m;
}

// Guards against a wrong part being decoded into an empty record. Only the local name is compared,
// not the namespace.
void expect_root(const pugi::xml_node& root, std::string_view name) {
  if (local(root.name()) != name)
    throw WordDecodeError("expected element type <" + std::string(name) + "> but have <" +
                          std::string(local(root.name())) + ">");
}

}  // namespace

// Starting at 0 gives a table passed here depth 1, the same as a table decoded from the body.
SeldonMixed SeldonMixed::Decode(const pugi::xml_node& element) { return decode_mixed(element, 0); }

SeldonDocument DecodeSeldonDocument(std::string_view xml) {
  auto doc = parse(xml);
  auto root = doc.document_element();
  expect_root(root, "document");
  SeldonDocument out;
  each_element(root, [&](std::string_view name, const pugi::xml_node& body) {
    if (name != "body") return;
    each_block_child(body, 0, [&](std::string_view bn, const pugi::xml_node& tbl) {
      // Only tables are kept from the body, including those within containers. Paragraphs between
      // them are passed over, and unknown elements do not throw at this level as they do in a
      // cell.
      if (bn == "tbl") decode(tbl, out.Body.Tables.emplace_back(), 1);
    });
  });
  return out;
}

Relationships DecodeRelationships(std::string_view xml) {
  auto doc = parse(xml);
  auto root = doc.document_element();
  expect_root(root, "Relationships");
  Relationships out;
  // The name has no colon, so this picks up the default namespace declaration and not a prefixed
  // one such as xmlns:r.
  attr_text(root, "xmlns", out.Xmlns);
  each_element(root, [&](std::string_view name, const pugi::xml_node& r) {
    if (name != "Relationship") return;
    SeldonRelationship& rel = out.Relationship.emplace_back();
    attr_text(r, "Id", rel.ID);
    attr_text(r, "Type", rel.Type);
    attr_text(r, "Target", rel.Target);
  });
  return out;
}

SeldonNumbering DecodeNumbering(std::string_view xml) {
  auto doc = parse(xml);
  auto root = doc.document_element();
  expect_root(root, "numbering");
  SeldonNumbering out;
  auto val_of = [](const pugi::xml_node& n, std::string_view child, std::string& v) {
    each_element(n, [&](std::string_view name, const pugi::xml_node& c) {
      if (name == child) attr_text(c, "val", v);
    });
  };
  auto int_of = [](const pugi::xml_node& n, std::string_view child, std::optional<std::int64_t>& v) {
    each_element(n, [&](std::string_view name, const pugi::xml_node& c) {
      // emplace sets the value to 0 before attr_int runs. A child without val therefore gives 0,
      // while a missing child leaves the optional empty, and callers can tell the two apart.
      if (name == child) attr_int(c, "val", v ? *v : v.emplace());
    });
  };
  // The two kinds of record stay unlinked: a num with AbstractNumID "3" refers to the abstractNum
  // whose ID is "3", compared as text. Neither the reference nor its existence is checked here.
  each_element(root, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "abstractNum") {
      SeldonAbstractNum& a = out.AbstractNums.emplace_back();
      attr_text(c, "abstractNumId", a.ID);
      each_element(c, [&](std::string_view ln, const pugi::xml_node& lvl) {
        if (ln != "lvl") return;
        SeldonNumLevel& l = a.Levels.emplace_back();
        attr_int(lvl, "ilvl", l.Ilvl);
        int_of(lvl, "start", l.Start);
        val_of(lvl, "numFmt", l.NumFmt);
        val_of(lvl, "lvlText", l.LvlText);
      });
    } else if (name == "num") {
      SeldonNum& num = out.Nums.emplace_back();
      attr_text(c, "numId", num.ID);
      // On num the reference is a child element with a val attribute, whereas on abstractNum the
      // same name is an attribute, hence the two different helpers.
      val_of(c, "abstractNumId", num.AbstractNumID);
      each_element(c, [&](std::string_view on, const pugi::xml_node& o) {
        if (on != "lvlOverride") return;
        SeldonNumOverride& ov = num.Overrides.emplace_back();
        attr_int(o, "ilvl", ov.Ilvl);
        int_of(o, "startOverride", ov.StartOverride);
      });
    }
  });
  return out;
}

SeldonStyles DecodeStyles(std::string_view xml) {
  auto doc = parse(xml);
  auto root = doc.document_element();
  expect_root(root, "styles");
  SeldonStyles out;
  each_element(root, [&](std::string_view name, const pugi::xml_node& c) {
    if (name != "style") return;
    SeldonStyle& st = out.Styles.emplace_back();
    attr_text(c, "styleId", st.ID);
    attr_text(c, "type", st.Type);
    std::string def;
    attr_text(c, "default", def);
    // These are the spellings of true for an on/off attribute; a missing attribute leaves def
    // empty and the style is not a default.
    st.Default = def == "1" || def == "true" || def == "on";
    each_element(c, [&](std::string_view sn, const pugi::xml_node& x) {
      // Only the parent's id is stored. Numbering inherited along the basedOn chain is not merged
      // in, so NumPr holds just what this style states itself.
      if (sn == "basedOn") attr_text(x, "val", st.BasedOn);
      if (sn != "pPr") return;
      each_element(x, [&](std::string_view pn, const pugi::xml_node& numPr) {
        if (pn == "numPr") decode(numPr, st.NumPr ? *st.NumPr : st.NumPr.emplace());
      });
    });
  });
  return out;
}

}  // namespace cbt::dto
