// Decoding of the Word document part and its relationships part into the typed records.
#include "reader/word/records/parts.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <pugixml.hpp>

#include "util/strings.hpp"

namespace cbt::reader::word::records {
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
  // Names are compared without their prefix and by exact case. each_block_child drops these
  // elements before it calls its visitor; without that, a bookmarkStart between two paragraphs of
  // a cell would reach decode_mixed and be refused as an unknown element.
  static constexpr std::string_view kMarkers[] = {
      "bookmarkStart", "bookmarkEnd", "proofErr", "permStart", "permEnd", "commentRangeStart", "commentRangeEnd",
      "moveFromRangeStart", "moveFromRangeEnd", "moveToRangeStart", "moveToRangeEnd", "customXmlInsRangeStart",
      "customXmlInsRangeEnd", "customXmlDelRangeStart", "customXmlDelRangeEnd", "customXmlMoveFromRangeStart",
      "customXmlMoveFromRangeEnd", "customXmlMoveToRangeStart", "customXmlMoveToRangeEnd"};
  for (auto m : kMarkers)
    if (name == m) return true;
  return false;
}

std::string_view local(const char* name) { return LocalName(name); }

// "w:tbl" gives "w" and "tbl" gives the empty view. The result points into the name passed in, so
// it lasts no longer than the node's document.
std::string_view prefix_of(const char* name) {
  std::string_view n(name);
  auto colon = n.find(':');
  return colon == std::string_view::npos ? std::string_view() : n.substr(0, colon);
}

// The text directly inside the element; child elements' text is not part of it.
std::string chardata(const pugi::xml_node& n) {
  // An element can hold several text nodes, for instance when a CDATA section or a child element
  // splits its text. They are joined in order with nothing between them.
  std::string out;
  for (auto c : n.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

// The last attribute of that local name wins, as each one is decoded in turn.
void attr_text(const pugi::xml_node& n, std::string_view name, std::string& out) {
  // `out` is left alone when the attribute is absent. Callers rely on this: they set a default
  // first and let a written value replace it, as toggle_on does with "1".
  for (auto a : n.attributes())
    if (local(a.name()) == name) out = a.value();
}

// Reads a decimal integer attribute by its local name. An absent attribute leaves `out` unchanged
// and an empty one gives 0. Blanks around the number are allowed, so " +12 " gives 12, while
// "12.5", "0x1F" and a lone "-" throw.
void attr_int(const pugi::xml_node& n, std::string_view name, std::int64_t& out) {
  for (auto a : n.attributes()) {
    if (local(a.name()) != name) continue;
    std::string_view v(a.value());
    // This covers the value without a single character. A value made of blanks goes on, is trimmed
    // to nothing below and is refused for having no digits.
    if (v.empty()) {
      out = 0;
      continue;
    }
    std::string_view t = v;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!t.empty() && blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && blank(t.back())) t.remove_suffix(1);
    // Skips one sign, so that the check below sees digits alone. For "-" the index equals the
    // length, and the value counts as having no digits.
    std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    bool digits = i < t.size() && std::all_of(t.begin() + static_cast<long>(i), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits)
      throw WordDecodeError("invalid integer \"" + std::string(t) + "\" in attribute " + std::string(name));
    std::string s(t);
    // strtoll reports overflow through errno and does not reset it on success, so an earlier
    // ERANGE would otherwise be taken for this number's. The digit check above already ensures
    // that the whole string is consumed, hence no end pointer.
    errno = 0;
    long long parsed = std::strtoll(s.c_str(), nullptr, 10);
    if (errno == ERANGE)
      throw WordDecodeError("integer \"" + s + "\" in attribute " + std::string(name) + " is out of range");
    out = parsed;
  }
}

// Calls f(local name, node) for the direct child elements in document order; text and other node
// types are passed over. The decoders below are built on it, nesting one call for each level of
// the path they follow.
template <class F>
void each_element(const pugi::xml_node& n, F&& f) {
  for (auto c : n.children())
    if (c.type() == pugi::node_element) f(local(c.name()), c);
}

// The namespace a prefix stands for at this element; an undeclared prefix stays as written.
std::string namespace_of(const pugi::xml_node& el, std::string_view prefix) {
  // The xml prefix is bound by the XML standard itself and needs no declaration, so the search
  // below could come back without one.
  if (prefix == "xml") return "http://www.w3.org/XML/1998/namespace";
  std::string decl = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  // Starts at the element itself and climbs, so the nearest declaration wins, as XML scoping
  // demands. For prefix "w" it looks for an attribute "xmlns:w", for no prefix "xmlns". The climb
  // ends at the document node, which is not an element.
  for (auto n = el; n && n.type() == pugi::node_element; n = n.parent())
    if (auto a = n.attribute(decl.c_str())) return a.value();
  return std::string(prefix);
}

// The start tag as a record of its name and attributes: {{namespace local} [{{ns local} value} ...]}.
std::string start_tag(const pugi::xml_node& el) {
  // decode_mixed puts this text into its error. With W standing for the namespace bound to w,
  // <w:foo w:val="1"> becomes {{W foo} [{{W val} 1}]}.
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
      // An attribute without a prefix is in no namespace, even where a default one is declared, so
      // `space` stays empty here instead of being looked up.
      loc = std::string(name);
    }
    out += (first ? "" : " ") + ("{{" + space + " " + loc + "} " + a.value() + "}");
    first = false;
  }
  return out + "]}";
}

// The namespaces of what this reader reads: a mc:Choice that requires only these is read, one
// that requires any other (a later version's elements) gives way to its mc:Fallback.
bool known_namespace(std::string_view ns) {
  // Compared as whole URIs, not as prefixes, because a part is free to bind any prefix to them.
  // Adding an entry makes chosen_branch prefer the mc:Choice that needs it, so the decoders must
  // be able to read that content first.
  static constexpr std::string_view kKnown[] = {
      "http://schemas.openxmlformats.org/wordprocessingml/2006/main",
      "http://schemas.openxmlformats.org/officeDocument/2006/math",
      "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
      "http://schemas.openxmlformats.org/drawingml/2006/main",
      "http://schemas.openxmlformats.org/drawingml/2006/picture",
      "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing",
      "http://schemas.microsoft.com/office/word/2010/wordprocessingShape",
      "http://schemas.microsoft.com/office/word/2010/wordprocessingGroup",
      "urn:schemas-microsoft-com:vml",
      "urn:schemas-microsoft-com:office:office",
      "urn:schemas-microsoft-com:office:word"};
  return std::find(std::begin(kKnown), std::end(kKnown), ns) != std::end(kKnown);
}

// The branch of an mc:AlternateContent to read: the first mc:Choice whose Requires names only
// prefixes of known namespaces, else the mc:Fallback; an empty node when neither.
pugi::xml_node chosen_branch(const pugi::xml_node& alternate) {
  pugi::xml_node fallback;
  for (auto c : alternate.children()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view name = local(c.name());
    if (name == "Fallback" && !fallback) fallback = c;
    if (name != "Choice") continue;
    std::string_view requires_;
    for (auto a : c.attributes())
      if (local(a.name()) == "Requires") requires_ = a.value();
    // `any` keeps a Choice whose Requires is missing or blank from being taken: without it,
    // `known` would still be true after a loop that checked nothing.
    bool known = true, any = false;
    while (known && !requires_.empty()) {
      const auto blank = requires_.find_first_of(" \t\r\n");
      const std::string_view prefix = requires_.substr(0, blank);
      // Cuts off the prefix and the one blank after it. Two blanks in a row leave an empty prefix
      // for the next round, which is skipped: "wps  v" is read as "wps", "" and "v".
      requires_.remove_prefix(blank == std::string_view::npos ? requires_.size() : blank + 1);
      if (prefix.empty()) continue;
      any = true;
      // An undeclared prefix comes back from namespace_of as written, matches no URI in the list
      // and so rules the Choice out. The first unknown prefix ends the loop.
      known = known_namespace(namespace_of(c, prefix));
    }
    if (known && any) return c;
  }
  return fallback;
}

// Whether a choice of the alternate content requires the namespace of the newer charts
// (chartex, written with the prefixes cx, cx1 ... cx8).
bool holds_chartex(const pugi::xml_node& alternate) {
  // Looks through the Choice elements for a required namespace and ignores the Fallback.
  // decode_run_child asks this before chosen_branch, which would otherwise go on to the Fallback,
  // since the chart namespaces are not among the known ones.
  for (auto c : alternate.children()) {
    if (c.type() != pugi::node_element || local(c.name()) != "Choice") continue;
    std::string requires_;
    attr_text(c, "Requires", requires_);
    std::string_view rest = requires_;
    while (!rest.empty()) {
      const auto blank = rest.find_first_of(" \t\r\n");
      const std::string_view prefix = rest.substr(0, blank);
      rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
      // Searches for a part of the URI instead of comparing it whole, so each namespace with that
      // path segment counts, whatever prefix it is bound to.
      if (!prefix.empty() && namespace_of(c, prefix).find("/chartex") != std::string::npos) return true;
    }
  }
  return false;
}

// The children of a block-level element (the body, a cell, a text box, a table, a row) with
// containers read through: f(name, node, contained) for each, `contained` when the child stood in
// a container (sdt, customXml, a branch of mc:AlternateContent).
template <class F>
void each_block_child(const pugi::xml_node& n, int nesting, F&& f) {
  // Callers start at 0 and each container adds one, which is also how `contained` is derived: a
  // table straight in the body arrives with nesting 0 and false, one in body/sdt/sdtContent with
  // nesting 1 and true.
  if (nesting > kMaxNestingDepth) throw WordDecodeError("word document: containers nested too deeply");
  each_element(n, [&](std::string_view name, const pugi::xml_node& c) {
    if (is_marker(name)) return;
    if (name == "customXml" || name == "sdtContent") {
      // The same visitor is handed down, so contents of a container reach it in document order as
      // if the container were not there. Elements that are not containers are not entered; the
      // visitor decides about those.
      each_block_child(c, nesting + 1, f);
    } else if (name == "sdt") {
      // An sdt is read through its sdtContent; its other children, such as its properties, are
      // dropped here and would otherwise reach the visitor as blocks.
      each_element(c, [&](std::string_view sn, const pugi::xml_node& content) {
        if (sn == "sdtContent") each_block_child(content, nesting + 1, f);
      });
    } else if (name == "AlternateContent") {
      if (auto branch = chosen_branch(c)) each_block_child(branch, nesting + 1, f);
    } else if (name == "customXmlPr") {
      // the container's own properties
    } else {
      f(name, c, nesting > 0);
    }
  });
}

// XML allows the characters #x9, #xA, #xD, #x20-#xD7FF, #xE000-#xFFFD and #x10000-#x10FFFF, by
// reference too: the parser decodes &#0; into a NUL that would end the text there, so a reference
// to any other character, and a NUL itself, refuse the part, as a well-formedness error does.
void check_character_references(std::string_view xml) {
  // a part in UTF-16 (a byte-order mark, or "<" as two bytes) holds NUL bytes of its own
  const bool utf16 = xml.size() >= 2 && (xml[0] == '\0' || xml[1] == '\0' || xml.starts_with("\xFF\xFE") ||
                                         xml.starts_with("\xFE\xFF"));
  if (const auto nul = utf16 ? std::string_view::npos : xml.find('\0'); nul != std::string_view::npos) {
    const long line = 1 + static_cast<long>(std::count(xml.begin(), xml.begin() + static_cast<long>(nul), '\n'));
    throw WordDecodeError("XML syntax error on line " + std::to_string(line) + ": the part holds a NUL character");
  }
  // Works on the raw bytes, before the parser replaces references by characters. The search
  // resumes two bytes after each hit, so a malformed reference does not hide a following one.
  for (std::size_t at = xml.find("&#"); at != std::string_view::npos; at = xml.find("&#", at + 2)) {
    std::size_t i = at + 2;
    const bool hex = i < xml.size() && xml[i] == 'x';
    if (hex) ++i;
    std::uint64_t v = 0;
    std::size_t digits = 0;
    // Sixteen digits at most keep v from overflowing: sixteen hexadecimal digits just fill its 64
    // bits, and sixteen decimal ones need fewer.
    for (; i < xml.size() && xml[i] != ';' && digits < 16; ++i, ++digits) {
      const char c = xml[i];
      const int d = c >= '0' && c <= '9'           ? c - '0'
                    : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                  : -1;
      if (d < 0) break;
      v = v * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
    }
    if (digits == 0 || i >= xml.size() || xml[i] != ';') continue;  // not a reference: the parser judges it
    // For "&#x1F;" the loop gives 1 * 16 + 15 = 31, which is in none of these ranges, so the part
    // is refused. "&#xA;" gives 10, a line feed, and passes.
    const bool allowed = v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) ||
                         (v >= 0xE000 && v <= 0xFFFD) || (v >= 0x10000 && v <= 0x10FFFF);
    if (allowed) continue;
    const long line = 1 + static_cast<long>(std::count(xml.begin(), xml.begin() + static_cast<long>(at), '\n'));
    throw WordDecodeError("XML syntax error on line " + std::to_string(line) + ": the character reference " +
                          std::string(xml.substr(at, i + 1 - at)) + " names a character XML does not allow");
  }
}

// Shared entry for the part decoders. The references are checked before the parser runs, because
// afterwards a decoded character can't be told from a typed one. load_buffer works on its own
// copy, so `xml` need not outlive the returned document.
pugi::xml_document parse(std::string_view xml) {
  check_character_references(xml);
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

void decode(const pugi::xml_node& n, SeldonNumPrStyle& r) {
  each_element(n, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "ilvl") decode(c, r.Ilvl);
    if (name == "numId") decode(c, r.NumId);
  });
  r.Text = chardata(n);
}

// An on/off property as Word reads it: on when present, unless its val says off.
bool toggle_on(const pugi::xml_node& n) {
  // "1" stands for a property written without val, since attr_text leaves it in place then. So
  // <w:bidi/> is on and <w:bidi w:val="0"/> is off, and a value other than the three listed is on
  // too.
  std::string v = "1";
  attr_text(n, "val", v);
  return !(v == "0" || v == "false" || v == "off");
}

void decode(const pugi::xml_node& n, SeldonParagraphStyle& r) {
  each_element(n, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "pStyle") attr_text(c, "val", r.ParagraphType.Val);
    // Creates the record at the first numPr and fills the same one at a further numPr, so values
    // read earlier stay unless they are written again. The same pattern is used for the other
    // optional records below.
    if (name == "numPr") decode(c, r.NumPr ? *r.NumPr : r.NumPr.emplace());
    if (name == "bidi") r.Bidi = toggle_on(c);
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
    // HiddenSet tells a run that switches vanish off from one that doesn't mention it: val="0"
    // gives Hidden false with HiddenSet true, an absent element leaves both untouched.
    if (name == "vanish") r.Hidden = toggle_on(c), r.HiddenSet = true;
    if (name == "rStyle") attr_text(c, "val", r.CharStyle);
    if (name == "specVanish") r.SpecVanish = toggle_on(c);
    // Either element sets ComplexScript, and with it ShownInFonts takes the cs font for every
    // character of the run.
    if (name == "cs" || name == "rtl") r.ComplexScript = toggle_on(c);
    if (name == "rtl") r.Rtl = toggle_on(c);
    if (name == "strike") r.Strike = toggle_on(c);
    if (name == "dstrike") r.DStrike = toggle_on(c);
    if (name == "caps") r.Caps = toggle_on(c);
    if (name == "smallCaps") r.SmallCaps = toggle_on(c);
    if (name == "color") attr_text(c, "val", r.Color.emplace());
    if (name == "highlight") attr_text(c, "val", r.Highlight.emplace());
    if (name == "shd") {
      std::string pattern, fill, color;
      attr_text(c, "val", pattern);
      attr_text(c, "fill", fill);
      attr_text(c, "color", color);
      // A solid pattern covers the fill, so its colour is the one seen: val "solid", color
      // "FF0000", fill "FFFFFF" gives FF0000. For other patterns, and for a colour that is missing
      // or "auto", the fill is taken: val "clear", fill "FFFF00" gives FFFF00.
      r.Shading = pattern == "solid" && !color.empty() && color != "auto" ? color : fill;
    }
    if (name == "rFonts") {
      attr_text(c, "ascii", r.FontAscii);
      attr_text(c, "hAnsi", r.FontHAnsi);
      attr_text(c, "cs", r.FontCs);
    }
  });
}

void decode(const pugi::xml_node& n, SeldonSvgBlip& r) {
  // Attributes are matched by local name, so this also takes the value of a declaration
  // xmlns:asvg, that is, the namespace the prefix is bound to.
  attr_text(n, "asvg", r.Asvg);
  attr_text(n, "embed", r.Embed);
}

void decode(const pugi::xml_node& n, SeldonBlip& r) {
  attr_text(n, "embed", r.Embed);
  each_element(n, [&](std::string_view name, const pugi::xml_node& c) {
    if (name != "extLst") return;
    each_element(c, [&](std::string_view en, const pugi::xml_node& e) {
      if (en != "ext") return;
      // One record for each ext, also for those that hold no svgBlip; their Svg stays empty.
      // Readers of the list have to test it.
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
    attr_int(x, "rot", r.XFrame.Rot);
    std::string flip;
    attr_text(x, "flipH", flip);
    // Unlike toggle_on, an absent flip is off, so the values meaning on are listed here instead of
    // those meaning off.
    r.XFrame.FlipH = flip == "1" || flip == "true" || flip == "on";
    // Needed because attr_text leaves its target alone when flipV is absent: the value of flipH
    // would otherwise count for both directions.
    flip.clear();
    attr_text(x, "flipV", flip);
    r.XFrame.FlipV = flip == "1" || flip == "true" || flip == "on";
    // This ext, inside xfrm, holds the size cx and cy; it has nothing in common with the ext of an
    // extLst in the blip decoder above.
    each_element(x, [&](std::string_view en, const pugi::xml_node& e) {
      if (en != "ext") return;
      attr_int(e, "cx", r.XFrame.Ext.Cx);
      attr_int(e, "cy", r.XFrame.Ext.Cy);
    });
  });
}

void decode(const pugi::xml_node& n, SeldonDrawing& r) {
  // drawing / (inline | anchor) / graphic / graphicData / pic / (blipFill / blip, spPr)
  each_element(n, [&](std::string_view a, const pugi::xml_node& inl) {
    if (a != "inline" && a != "anchor") return;
    // Inline is a plain member and Anchor an optional, so a present Anchor shows that an anchor
    // element was read. Everything below writes to `target` and is the same for both.
    SeldonInline& target = a == "inline" ? r.Inline : (r.Anchor ? *r.Anchor : r.Anchor.emplace());
    each_element(inl, [&](std::string_view b, const pugi::xml_node& g) {
      if (b != "graphic") return;
      each_element(g, [&](std::string_view c, const pugi::xml_node& gd) {
        if (c != "graphicData") return;
        attr_text(gd, "uri", target.Graphic.GraphicData.Uri);
        // Takes a pic that stands directly in graphicData. One deeper down, inside a group of
        // shapes, is not reached here; decode_shape_text_boxes notes it as not shown.
        each_element(gd, [&](std::string_view d, const pugi::xml_node& pic) {
          if (d != "pic") return;
          SeldonPic& p = target.Graphic.GraphicData.Pic;
          each_element(pic, [&](std::string_view e, const pugi::xml_node& x) {
            if (e == "spPr") decode(x, p.Style);
            if (e != "blipFill") return;
            each_element(x, [&](std::string_view f, const pugi::xml_node& blip) {
              if (f == "blip") decode(blip, p.BlipFill.Blip);
              if (f != "srcRect") return;
              // `blip` is the srcRect element at this point, as the lambda names each child of
              // blipFill so. A srcRect without attributes still creates the crop record.
              auto& crop = p.BlipFill.SrcRect ? *p.BlipFill.SrcRect : p.BlipFill.SrcRect.emplace();
              attr_int(blip, "l", crop.L), attr_int(blip, "t", crop.T);
              attr_int(blip, "r", crop.R), attr_int(blip, "b", crop.B);
            });
          });
        });
      });
    });
  });
}

// The character a sym element shows. Its char attribute is a hexadecimal code: for a symbol font
// (fonts.hpp) the font's own code, which Word writes in the private-use range (F020-F0FF) or
// as the plain code (20-FF), mapped to its Unicode character; for any other font the character
// itself. A code without a character (a control code, a malformed value) shows nothing; a symbol
// without a Unicode character keeps its private-use code point and is noted in `unmapped`.
std::string symbol_text(const pugi::xml_node& n, std::vector<records::fonts::Unmapped>* unmapped) {
  std::string font, code;
  attr_text(n, "font", font);
  attr_text(n, "char", code);
  char32_t v = 0;
  // Six hexadecimal digits reach at most FFFFFF, so the sum below can't overflow char32_t; the
  // range check further down then rejects what lies above 10FFFF.
  if (code.empty() || code.size() > 6) return {};
  for (char c : code) {
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return {};
    v = v * 16 + static_cast<char32_t>(digit);
  }
  const auto symbolFont = records::fonts::SymbolFontNamed(font);
  if (symbolFont != records::fonts::SymbolFont::None && records::fonts::IsFontCode(v)) {
    // Zero from Mapped means that the symbol has no Unicode character. A plain code is then moved
    // to the private-use range, B7 becoming F0B7, while a code already at F000 or above stays as
    // it is.
    if (const char32_t mapped = records::fonts::Mapped(symbolFont, v)) {
      v = mapped;
    } else if (v < 0xF000) {
      v += 0xF000;  // the font's picture, where Word keeps it
    }
  }
  // Drops control characters, surrogates and values past the end of Unicode, so that what goes on
  // to AppendUtf8 is a code point that UTF-8 can encode.
  if (v < 0x20 || (v >= 0x7F && v < 0xA0) || (v >= 0xD800 && v < 0xE000) || v > 0x10FFFF) return {};
  // Tested on the final value and for any font, so a private-use code in an ordinary font is noted
  // as well. Equations pass a null list and note nothing.
  if (unmapped && v >= 0xE000 && v <= 0xF8FF) unmapped->push_back({v, font});
  std::string out;
  util::AppendUtf8(out, v);
  return out;
}

// The text of a t element as the run's fonts show it.
std::string typed_text(const pugi::xml_node& t, SeldonRune& r) {
  std::string text = chardata(t);
  // Style is there once the run's rPr has been decoded, so the result depends on the rPr coming
  // before the text in the run, as Word's format has it. Without a style the text is returned
  // unchanged.
  if (!r.Style) return text;
  return ShownInFonts(text, *r.Style, r.Unmapped);
}

// The plain text of the runs in a ruby's base or reading (rubyBase, rt), in order.
std::string ruby_text(const pugi::xml_node& n, int nesting) {
  if (nesting > kMaxNestingDepth) throw WordDecodeError("word document: containers nested too deeply");
  std::string out;
  each_element(n, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "t") out += chardata(c);
    else if (name != "rPr" && name != "del" && name != "moveFrom") out += ruby_text(c, nesting + 1);
  });
  return out;
}

// Declared ahead because the decoders are mutually recursive: a block holds runs, a run can hold
// text boxes, and a text box holds blocks again.
SeldonMixed decode_mixed(const pugi::xml_node& el, int depth);

// A text box's content (txbxContent): blocks, read as a cell's are, at one table depth more.
void decode_text_box(const pugi::xml_node& content, SeldonRune& r, int depth) {
  // `depth` counts tables and text boxes together and is handed on through paragraphs and runs.
  // This bounds the recursion even where the two alternate, which the nesting counters can't do,
  // as they start again at 0 in each run.
  if (depth > kMaxTableDepth) throw WordDecodeError("word document: text boxes nested too deeply");
  SeldonTextBox box;
  each_block_child(content, 0, [&](std::string_view, const pugi::xml_node& child, bool) {
    box.Contents.push_back(decode_mixed(child, depth + 1));
  });
  r.TextBoxes.push_back(std::move(box));
  // The part records where in the run the box stands and refers to it by index, so the box has to
  // be stored first. Boxes nested inside it belong to the runs of its own paragraphs and do not
  // shift the index.
  r.Contents.push_back({SeldonRunePart::Kind::TextBox, {}, 0, r.TextBoxes.size() - 1});
}

// The text boxes of a DrawingML shape (wps:txbx, in a shape or a group of shapes), in order.
void decode_shape_text_boxes(const pugi::xml_node& n, SeldonRune& r, int depth, int nesting) {
  if (nesting > kMaxNestingDepth) throw WordDecodeError("word document: drawing nested too deeply");
  // Walks the whole tree under the drawing but does not go into a txbxContent it has handed over,
  // so a box inside that box isn't listed twice.
  each_element(n, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "txbxContent")
      decode_text_box(c, r, depth);
    else if (name != "pic")
      decode_shape_text_boxes(c, r, depth, nesting + 1);
    else if (local(c.parent().name()) != "graphicData")  // a picture among shapes, not the drawing's own
      r.Unshown.emplace_back("a picture in a group of shapes");
  });
}

// A VML picture's crop attribute (cropleft ...) in 1/1000 of a percent: a fraction, written plain
// ("0.25") or in 1/65536 ("16384f"); anything else is no crop.
std::int64_t vml_crop(const pugi::xml_node& imagedata, std::string_view name) {
  std::string v;
  attr_text(imagedata, name, v);
  if (v.empty()) return 0;
  // The suffix is cut off before strtod sees the text, as it would otherwise be left over and make
  // the value invalid. Both ways of writing a quarter agree: "0.25" and "16384f" (16384 / 65536)
  // give 25000.
  const bool fixed = v.back() == 'f';
  if (fixed) v.pop_back();
  char* end = nullptr;
  const double n = std::strtod(v.c_str(), &end);
  // Refuses text without a number and text with a remainder, such as "25%". The comparison is
  // written as a negation so that NaN fails it too, and the bounds keep the cast below within
  // range of the integer.
  if (end == v.c_str() || *end != '\0' || !(n > -1e9 && n < 1e9)) return 0;
  return static_cast<std::int64_t>((fixed ? n / 65536.0 : n) * 100000.0);
}

void decode_run_child(std::string_view name, const pugi::xml_node& c, SeldonRune& r, int depth, int nesting);

// A VML picture or shape (pict, object): each imagedata as a picture and each textbox's content
// as a text box, in document order, and a DrawingML picture (an object's preview as newer Word
// writes it) as a drawing; shape types are definitions, not shapes.
// A VML shape that draws (not a picture, not an object's preview) stands as a drawing of its own,
// its text boxes read after it; `shapes` off inside one, and in an object.
void decode_vml(const pugi::xml_node& n, SeldonRune& r, int depth, int nesting, bool shapes = true) {
  // `nesting` is shared with decode_run_child, which hands it on when a drawing or an
  // AlternateContent leads back and forth between the two.
  if (nesting > kMaxNestingDepth) throw WordDecodeError("word document: VML nested too deeply");
  each_element(n, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "imagedata") {
      std::string id;
      attr_text(c, "id", id);  // r:id
      // relid is tried when there is no id or an empty one. If both are missing, the picture
      // leaves no part in Contents, and the object branch of decode_run_child can then note that
      // nothing was shown.
      if (id.empty()) attr_text(c, "relid", id);
      std::string style;
      attr_text(c.parent(), "style", style);  // the shape's size
      SeldonSrcRect crop{vml_crop(c, "cropleft"), vml_crop(c, "croptop"), vml_crop(c, "cropright"),
                         vml_crop(c, "cropbottom")};
      if (!id.empty()) {
        SeldonRunePart part;
        part.kind = SeldonRunePart::Kind::VmlPicture;
        part.Text = std::move(id);
        part.Style = std::move(style);
        // Crop is set when at least one side differs from zero, so an uncropped picture carries no
        // crop record.
        if (crop.L || crop.T || crop.R || crop.B) part.Crop = crop;
        r.Contents.push_back(std::move(part));
      }
    } else if (name == "txbxContent") {
      decode_text_box(c, r, depth);
    } else if (name == "drawing") {
      decode_run_child(name, c, r, depth, nesting + 1);
    } else if (shapes && name == "group" && !IsVmlShape(c)) {
      // a picture among shapes: the drawing cannot be shown whole
      r.Unshown.emplace_back("a picture in a group of shapes");
    } else if (shapes && IsVmlShape(c)) {
      SeldonDrawing& drawing = r.Drawings.emplace_back();
      drawing.Shape = DecodeVmlShape(c);
      // The count before the children are read is the index the shape's first box will get: with
      // two boxes already in the run it is 2. It is set even if no box follows, so by itself it
      // does not prove that there is one.
      drawing.Shape->firstTextBox = r.TextBoxes.size();
      r.Contents.push_back({SeldonRunePart::Kind::Drawing, {}, r.Drawings.size() - 1});
      // With `shapes` off, shapes inside this one add no drawings of their own, but their text
      // boxes and pictures are still collected.
      decode_vml(c, r, depth, nesting + 1, false);
    } else if (name != "shapetype") {
      // Other elements are walked through in search of pictures, boxes and shapes, with the flag
      // handed on unchanged.
      decode_vml(c, r, depth, nesting + 1, shapes);
    }
  });
}

// Appends what one child of a run shows to r.Contents, in document order; larger things go to
// lists of their own and are referred to by index. What can't be shown is described in r.Unshown.
// A name without a branch here is ignored, which also leaves out deleted text (delText).
void decode_run_child(std::string_view name, const pugi::xml_node& c, SeldonRune& r, int depth, int nesting) {
  using Kind = SeldonRunePart::Kind;
  if (name == "t") {
    (r.Text ? *r.Text : r.Text.emplace()).Content = chardata(c);
    // Contents gets a part for every t, with symbol fonts applied. r.Text above holds the raw
    // characters and is overwritten by each further t of the run.
    r.Contents.push_back({Kind::Text, typed_text(c, r)});
  } else if (name == "sym") {
    if (auto text = symbol_text(c, &r.Unmapped); !text.empty()) r.Contents.push_back({Kind::Text, std::move(text)});
  } else if (name == "ruby") {
    SeldonRunePart part{Kind::Ruby, {}};
    // Base and reading are gathered separately, whichever comes first in the file, and end up in
    // one part, so a reader can set one above the other.
    each_element(c, [&](std::string_view rn, const pugi::xml_node& x) {
      if (rn == "rubyBase") part.Text += ruby_text(x, nesting + 1);
      if (rn == "rt") part.Reading += ruby_text(x, nesting + 1);
    });
    r.Contents.push_back(std::move(part));
  } else if (name == "br" || name == "cr") {
    r.Contents.push_back({Kind::Break, {}});
  } else if (name == "tab" || name == "ptab") {
    r.Contents.push_back({Kind::Tab, {}});
  } else if (name == "noBreakHyphen") {
    r.Contents.push_back({Kind::Text, "-"});
  } else if (name == "rPr") {
    decode(c, r.Style ? *r.Style : r.Style.emplace());
  } else if (name == "drawing") {
    decode(c, r.Drawing ? *r.Drawing : r.Drawing.emplace());
    // r.Drawings gets a fresh record for each drawing, whereas r.Drawing above is one record that
    // further drawings of the run are decoded into.
    decode(c, r.Drawings.emplace_back());
    if ((r.Drawings.back().Shape = DecodeDrawingShape(c))) r.Drawings.back().Shape->firstTextBox = r.TextBoxes.size();
    // The drawing's part has to go in before its text boxes are read: decode_shape_text_boxes
    // appends their parts to the same Contents, and they follow the shape they belong to.
    r.Contents.push_back({Kind::Drawing, {}, r.Drawings.size() - 1});
    decode_shape_text_boxes(c, r, depth, nesting + 1);
  } else if (name == "pict") {
    decode_vml(c, r, depth, nesting + 1);
  } else if (name == "object") {
    // An object counts as shown if decode_vml added at least one part. Comparing sizes works
    // because Contents is only appended to there; `shapes` is off, so the object's frame does not
    // count as a drawing.
    const auto before = r.Contents.size();
    decode_vml(c, r, depth, nesting + 1, false);
    if (r.Contents.size() == before) r.Unshown.emplace_back("an embedded object without a picture");
  } else if (name == "contentPart") {
    r.Unshown.emplace_back("ink");
  } else if (name == "footnoteReference" || name == "endnoteReference") {
    SeldonRunePart part{Kind::NoteReference, {}};
    // The id is kept as text in the form DecodeNotes gives its notes, and the two are not matched
    // here.
    attr_text(c, "id", part.Text);
    part.Endnote = name == "endnoteReference";
    std::string custom;
    attr_text(c, "customMarkFollows", custom);
    part.CustomMark = custom == "1" || custom == "true" || custom == "on";
    r.Contents.push_back(std::move(part));
  } else if (name == "footnoteRef" || name == "endnoteRef") {
    SeldonRunePart part{Kind::NoteMark, {}};
    part.Endnote = name == "endnoteRef";
    r.Contents.push_back(std::move(part));
  } else if (name == "AlternateContent") {
    if (nesting > kMaxNestingDepth) throw WordDecodeError("word document: containers nested too deeply");
    // a chart of the newer kinds (waterfall, histogram ...): its fallback is only a note that the
    // chart is not available
    if (holds_chartex(c))
      r.Unshown.emplace_back("a chart");
    else if (auto branch = chosen_branch(c))
      each_element(branch, [&](std::string_view bn, const pugi::xml_node& b) { decode_run_child(bn, b, r, depth, nesting + 1); });
    else
      r.Unshown.emplace_back("content of a later Word version without a fallback");
  }
}

void decode(const pugi::xml_node& n, SeldonRune& r, int depth) {
  // `nesting` begins at 0 for each run, while `depth` is carried on from the surrounding tables
  // and text boxes.
  each_element(n, [&](std::string_view name, const pugi::xml_node& c) { decode_run_child(name, c, r, depth, 0); });
}

// ---- equations --------------------------------------------------------------------------------

// The named child of the node's properties element (fPr, dPr ...), or an empty node.
pugi::xml_node math_prop(const pugi::xml_node& n, std::string_view props, std::string_view child) {
  // Follows two steps, for example fPr and then type for a fraction. The handle stays empty when
  // either is missing, and the callers test it as a condition.
  pugi::xml_node found;
  each_element(n, [&](std::string_view pn, const pugi::xml_node& pr) {
    if (pn != props) return;
    each_element(pr, [&](std::string_view cn, const pugi::xml_node& c) {
      if (cn == child) found = c;
    });
  });
  return found;
}

// The val attribute of a property, `fallback` when the property is absent; a property without a
// val is the empty text (a delimiter written with begChr and no character has none).
std::string math_val(const pugi::xml_node& n, std::string_view props, std::string_view child, std::string fallback) {
  if (auto c = math_prop(n, props, child)) {
    // Emptied because attr_text does not touch it when val is absent; the default would otherwise
    // survive. An absent begChr thus gives "(", and one without val gives the empty text.
    fallback.clear();
    attr_text(c, "val", fallback);
  }
  return fallback;
}

// An on/off property: on when present, unless its val says off.
bool math_on(const pugi::xml_node& n, std::string_view props, std::string_view child) {
  auto c = math_prop(n, props, child);
  if (!c) return false;
  std::string v = "1";
  attr_text(c, "val", v);
  return !(v == "0" || v == "off" || v == "false");
}

// An on/off property that is on when absent (phant's show).
bool math_on_default(const pugi::xml_node& n, std::string_view props, std::string_view child) {
  auto c = math_prop(n, props, child);
  // False needs a property that is present and switched off; in every other case the answer is
  // true.
  return !c || math_on(n, props, child);
}

void decode_math_row(const pugi::xml_node& n, std::vector<SeldonMathNode>& row, int nesting);

// The argument of that name (e, num, sup ...) as a row; an empty row when absent.
SeldonMathNode math_arg(const pugi::xml_node& n, std::string_view name, int nesting) {
  SeldonMathNode arg;
  each_element(n, [&](std::string_view an, const pugi::xml_node& a) {
    // The first argument of that name that yields something is taken. A second one is read only
    // while the row is still empty, so two arguments are not run together.
    if (an == name && arg.Children.empty()) decode_math_row(a, arg.Children, nesting + 1);
  });
  return arg;
}

// Every argument of that name, each a row.
void math_args(const pugi::xml_node& n, std::string_view name, SeldonMathNode& into, int nesting) {
  each_element(n, [&](std::string_view an, const pugi::xml_node& a) {
    if (an == name) decode_math_row(a, into.Children.emplace_back().Children, nesting + 1);
  });
}

// Children come in the order of `args`, with an empty row for each missing argument, so positions
// are fixed: a fraction has its numerator at 0 and its denominator at 1, also when one of them is
// absent. Changing a list below changes what readers of the tree find at an index.
SeldonMathNode math_structure(SeldonMathNode::Kind kind, const pugi::xml_node& n,
                              std::initializer_list<std::string_view> args, int nesting) {
  SeldonMathNode node;
  node.kind = kind;
  for (auto a : args) node.Children.push_back(math_arg(n, a, nesting));
  return node;
}

// Appends the nodes of one equation, argument or wrapper to `row`. Structures become one node with
// rows of their own; wrappers without a meaning for the layout add their content straight to the
// same row.
void decode_math_row(const pugi::xml_node& n, std::vector<SeldonMathNode>& row, int nesting) {
  using Kind = SeldonMathNode::Kind;
  if (nesting > kMaxNestingDepth) throw WordDecodeError("word document: equation nested too deeply");
  each_element(n, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "r") {
      SeldonMathNode run;
      run.kind = Kind::Run;
      // A run's pieces are joined into one text; symbols are mapped but not noted when unmapped. A
      // run that ends up empty is dropped below, so it adds no node.
      each_element(c, [&](std::string_view rn, const pugi::xml_node& x) {
        if (rn == "t") run.Text += chardata(x);
        if (rn == "sym") run.Text += symbol_text(x, nullptr);
      });
      run.Normal = math_on(c, "rPr", "nor");
      run.Plain = math_val(c, "rPr", "sty", "") == "p";
      if (!run.Text.empty()) row.push_back(std::move(run));
    } else if (name == "f") {
      auto node = math_structure(Kind::Frac, c, {"num", "den"}, nesting);
      node.Type = math_val(c, "fPr", "type", "bar");
      row.push_back(std::move(node));
    } else if (name == "rad") {
      auto node = math_structure(Kind::Rad, c, {"deg", "e"}, nesting);
      node.Hide = math_on(c, "radPr", "degHide");
      row.push_back(std::move(node));
    } else if (name == "sSup") {
      row.push_back(math_structure(Kind::Sup, c, {"e", "sup"}, nesting));
    } else if (name == "sSub") {
      row.push_back(math_structure(Kind::Sub, c, {"e", "sub"}, nesting));
    } else if (name == "sSubSup") {
      row.push_back(math_structure(Kind::SubSup, c, {"e", "sub", "sup"}, nesting));
    } else if (name == "sPre") {
      // The base comes last here, unlike in the three forms above, following the order in which
      // the scripts are seen.
      row.push_back(math_structure(Kind::PreSubSup, c, {"sub", "sup", "e"}, nesting));
    } else if (name == "acc") {
      auto node = math_structure(Kind::Acc, c, {"e"}, nesting);
      // The default accent is the combining circumflex, U+0302, written as its two UTF-8 bytes.
      node.Chr = math_val(c, "accPr", "chr", "\xCC\x82");
      row.push_back(std::move(node));
    } else if (name == "bar") {
      auto node = math_structure(Kind::Bar, c, {"e"}, nesting);
      node.Pos = math_val(c, "barPr", "pos", "bot");
      row.push_back(std::move(node));
    } else if (name == "m") {
      SeldonMathNode node;
      node.kind = Kind::Matrix;
      // Each mr adds a node for the row, and each e in it a node for the cell: in a matrix of two
      // by two, Children[1].Children[0] is the lower left cell.
      each_element(c, [&](std::string_view mn, const pugi::xml_node& mr) {
        if (mn == "mr") math_args(mr, "e", node.Children.emplace_back(), nesting + 1);
      });
      row.push_back(std::move(node));
    } else if (name == "d") {
      SeldonMathNode node;
      node.kind = Kind::Delim;
      // These defaults apply when the property is absent. Each e becomes a child of its own, and
      // Sep is the character that stands between them.
      node.Beg = math_val(c, "dPr", "begChr", "(");
      node.End = math_val(c, "dPr", "endChr", ")");
      node.Sep = math_val(c, "dPr", "sepChr", "|");
      math_args(c, "e", node, nesting);
      row.push_back(std::move(node));
    } else if (name == "nary") {
      auto node = math_structure(Kind::Nary, c, {"sub", "sup", "e"}, nesting);
      // The default operator is the integral sign, U+222B. An absent limLoc leaves Pos empty, so a
      // reader can tell it from a position that was written down.
      node.Chr = math_val(c, "naryPr", "chr", "\xE2\x88\xAB");
      node.Pos = math_val(c, "naryPr", "limLoc", "");
      node.SubHide = math_on(c, "naryPr", "subHide");
      node.SupHide = math_on(c, "naryPr", "supHide");
      row.push_back(std::move(node));
    } else if (name == "func") {
      row.push_back(math_structure(Kind::Func, c, {"fName", "e"}, nesting));
    } else if (name == "limLow") {
      row.push_back(math_structure(Kind::LimLow, c, {"e", "lim"}, nesting));
    } else if (name == "limUpp") {
      row.push_back(math_structure(Kind::LimUpp, c, {"e", "lim"}, nesting));
    } else if (name == "groupChr") {
      auto node = math_structure(Kind::GroupChr, c, {"e"}, nesting);
      // The default is the bottom curly bracket, U+23DF, which goes with the default position
      // "bot" below.
      node.Chr = math_val(c, "groupChrPr", "chr", "\xE2\x8F\x9F");
      node.Pos = math_val(c, "groupChrPr", "pos", "bot");
      row.push_back(std::move(node));
    } else if (name == "eqArr") {
      SeldonMathNode node;
      node.kind = Kind::EqArr;
      math_args(c, "e", node, nesting);
      row.push_back(std::move(node));
    } else if (name == "phant" && !math_on_default(c, "phantPr", "show")) {
      row.push_back(math_structure(Kind::Phant, c, {"e"}, nesting));
    } else if (name == "box" || name == "borderBox" || name == "phant") {
      each_element(c, [&](std::string_view en, const pugi::xml_node& e) {
        if (en == "e") decode_math_row(e, row, nesting + 1);
      });
    } else if (name == "AlternateContent") {
      if (auto branch = chosen_branch(c)) decode_math_row(branch, row, nesting + 1);
    } else if (name.size() > 2 && name.substr(name.size() - 2) == "Pr") {
      // properties (rPr, fPr, ctrlPr, oMathParaPr ...) hold no content of their own
    } else if (name != "del" && name != "moveFrom") {
      decode_math_row(c, row, nesting + 1);
    }
  });
}

// Flattens a paragraph's containers into r.Runes in reading order. The containers are listed by
// name, so del and moveFrom are passed over with all their runs, and so is any element not in the
// list.
void decode_runs(const pugi::xml_node& n, SeldonParagraph& r, int nesting, int depth) {
  if (nesting > kMaxNestingDepth) throw WordDecodeError("word document: containers nested too deeply");
  each_element(n, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "r") {
      decode(c, r.Runes.emplace_back(), depth);
    } else if (name == "oMath") {
      // An equation takes its place among the runs as a rune that has Math and no text, which
      // keeps its position in the line.
      decode_math_row(c, r.Runes.emplace_back().Math.emplace().Nodes, nesting + 1);
    } else if (name == "oMathPara") {
      each_element(c, [&](std::string_view mn, const pugi::xml_node& m) {
        if (mn != "oMath") return;
        // Each oMath of the group gets its own rune, marked Display, which the equations within a
        // line are not.
        auto& math = r.Runes.emplace_back().Math.emplace();
        math.Display = true;
        decode_math_row(m, math.Nodes, nesting + 1);
      });
    } else if (name == "hyperlink" || name == "smartTag" || name == "ins" || name == "moveTo" || name == "fldSimple" ||
               name == "customXml" || name == "sdtContent" || name == "dir" || name == "bdo") {
      decode_runs(c, r, nesting + 1, depth);
    } else if (name == "sdt") {
      each_element(c, [&](std::string_view sn, const pugi::xml_node& content) {
        if (sn == "sdtContent") decode_runs(content, r, nesting + 1, depth);
      });
    } else if (name == "AlternateContent") {
      if (auto branch = chosen_branch(c)) decode_runs(branch, r, nesting + 1, depth);
    }
  });
}

void decode(const pugi::xml_node& n, SeldonParagraph& r, int depth) {
  each_element(n, [&](std::string_view name, const pugi::xml_node& c) {
    if (name != "pPr") return;
    decode(c, r.Style ? *r.Style : r.Style.emplace());
    each_element(c, [&](std::string_view pn, const pugi::xml_node& mark) {
      if (pn != "rPr") return;  // the paragraph mark's properties
      // A separate record, so that the properties of the paragraph mark don't mix with the style
      // of the paragraph or its runs. Just the hidden state is taken from it.
      SeldonRuneStyle st;
      decode(mark, st);
      r.MarkHidden = st.Hidden || st.SpecVanish;
    });
  });
  decode_runs(n, r, 0, depth);
}

// A row deleted with Track Changes: its properties hold a del; a cell: its properties a cellDel.
bool deleted_with(const pugi::xml_node& el, std::string_view props, std::string_view mark) {
  bool deleted = false;
  each_element(el, [&](std::string_view name, const pugi::xml_node& pr) {
    if (name != props) return;
    each_element(pr, [&](std::string_view pn, const pugi::xml_node&) { deleted = deleted || pn == mark; });
  });
  return deleted;
}
bool deleted_row(const pugi::xml_node& tr) { return deleted_with(tr, "trPr", "del"); }

void decode(const pugi::xml_node& n, SeldonTable& r, int depth) {
  if (depth > kMaxTableDepth) throw WordDecodeError("word document: tables nested too deeply");
  // Table properties and the grid are passed over, as they are no tr. Deleted rows and cells leave
  // no gap: an index into Rows or Columns counts the ones that were kept.
  each_block_child(n, 0, [&](std::string_view name, const pugi::xml_node& tr, bool) {
    if (name != "tr" || deleted_row(tr)) return;
    SeldonTableRow& row = r.Rows.emplace_back();
    each_block_child(tr, 0, [&](std::string_view tn, const pugi::xml_node& tc, bool) {
      if (tn != "tc" || deleted_with(tc, "tcPr", "cellDel")) return;
      SeldonTableColumn& col = row.Columns.emplace_back();
      each_block_child(tc, 0, [&](std::string_view, const pugi::xml_node& child, bool) {
        // `depth` goes on unchanged and decode_mixed adds one for a table. With the body's tables
        // at 1, a table in a cell is at 2, and the one that would be at 65 throws.
        col.Contents.push_back(decode_mixed(child, depth));
      });
    });
  });
}

// Strict on purpose of its callers: cells and text boxes send each child here, and one that is no
// paragraph, table or tcPr makes the whole part fail. DecodeBlocks filters beforehand and so does
// not run into this.
SeldonMixed decode_mixed(const pugi::xml_node& el, int depth) {
  std::string_view name = local(el.name());
  SeldonMixed m;
  if (name == "p") {
    decode(el, m.Value.emplace<SeldonParagraph>(), depth);
  } else if (name == "tbl") {
    decode(el, m.Value.emplace<SeldonTable>(), depth + 1);
  } else if (name == "tcPr") {
    // A cell's properties are kept as an entry among its contents, so code that counts or indexes
    // Contents has to look at Type.
    decode(el, m.Value.emplace<SeldonTcPr>());
  } else {
    throw WordDecodeError("unknown element: " + start_tag(el));
  }
  m.Type = std::string(name);
  return m;
}

// The question table's shape: five rows or more, two cells or more in each.
bool question_shape(const SeldonTable& t) {
  // Works on the decoded table, so deleted rows and cells are not counted. Five rows of which one
  // has a single cell do not qualify.
  return t.Rows.size() >= 5 &&
         std::all_of(t.Rows.begin(), t.Rows.end(), [](const SeldonTableRow& row) { return row.Columns.size() >= 2; });
}

void expect_root(const pugi::xml_node& root, std::string_view name) {
  if (local(root.name()) != name)
    throw WordDecodeError("expected element type <" + std::string(name) + "> but have <" +
                          std::string(local(root.name())) + ">");
}

}  // namespace

// Starts at depth 0, so a table passed in is decoded at 1, the same level as the tables of the
// body.
SeldonMixed SeldonMixed::Decode(const pugi::xml_node& element) { return decode_mixed(element, 0); }

// "w:p" gives "p", and a name without a colon is returned whole. The view points into `name` and
// must not outlive it.
std::string_view LocalName(const char* name) {
  std::string_view n(name);
  auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Returns the empty string both for a missing attribute and for an empty one; DecodeNotes treats
// the two alike for a note's type.
std::string LocalAttribute(const pugi::xml_node& n, std::string_view name) {
  std::string out;
  for (auto a : n.attributes())
    if (LocalName(a.name()) == name) out = a.value();
  return out;
}

std::string ShownInFonts(std::string_view text, const SeldonRuneStyle& st, std::vector<records::fonts::Unmapped>& unmapped) {
  using records::fonts::SymbolFont;
  const SymbolFont ascii = records::fonts::SymbolFontNamed(st.FontAscii), high = records::fonts::SymbolFontNamed(st.FontHAnsi),
                   cs = records::fonts::SymbolFontNamed(st.FontCs);
  if (ascii == SymbolFont::None && high == SymbolFont::None && cs == SymbolFont::None) return std::string(text);
  // The first symbol font in the order ascii, hAnsi, cs. It serves characters from F000 up, which
  // are codes of a symbol font and don't tell which of the three they were typed in.
  const SymbolFont any = ascii != SymbolFont::None ? ascii : high != SymbolFont::None ? high : cs;
  // The font is chosen for each character. With a symbol font as ascii and an ordinary hAnsi, "a"
  // (61) and F0B7 go by the symbol font, while U+00E9 goes by hAnsi and so by none. In a
  // complex-script run the cs font decides for all.
  return records::fonts::MapTyped(
      text, [&](char32_t c) { return st.ComplexScript ? cs : c >= 0xF000 ? any : c < 0x80 ? ascii : high; }, unmapped);
}

// reset replaces the former content with a copy of the parsed tree, so handles into the old
// content of `into` are no longer valid. If the parse throws, `into` is left as it was.
void ParseWordPart(std::string_view xml, pugi::xml_document& into) { into.reset(parse(xml)); }

std::vector<SeldonMixed> DecodeBlocks(const pugi::xml_node& container) {
  std::vector<SeldonMixed> out;
  each_block_child(container, 0, [&](std::string_view name, const pugi::xml_node& child, bool) {
    // Other elements are skipped here instead of being refused as in a cell. The depth of 1 counts
    // the container itself, so a table directly in it is decoded at 2.
    if (name == "p" || name == "tbl") out.push_back(decode_mixed(child, 1));
  });
  return out;
}

SeldonDocument DecodeSeldonDocument(std::string_view xml) {
  auto doc = parse(xml);
  auto root = doc.document_element();
  expect_root(root, "document");
  // Built from the root before any block is decoded and given a name so that it lives until the
  // function returns; an unnamed object would be gone by the next line.
  ShapeTypesScope shapeTypes(root);
  SeldonDocument out;
  out.PartBytes = xml.size();
  each_element(root, [&](std::string_view name, const pugi::xml_node& body) {
    if (name != "body") return;
    each_block_child(body, 0, [&](std::string_view bn, const pugi::xml_node& tbl, bool contained) {
      if (bn != "tbl") return;
      SeldonTable t;
      decode(tbl, t, 1);
      // A table straight in the body is kept whatever its shape; one from a container must look
      // like a question table, so five rows of two cells stay and three rows are dropped. The
      // table is decoded before this is decided, and an unknown element in it throws even if it
      // would be dropped.
      if (!contained || question_shape(t)) out.Body.Tables.push_back(std::move(t));
    });
  });
  return out;
}

Relationships DecodeRelationships(std::string_view xml) {
  auto doc = parse(xml);
  auto root = doc.document_element();
  expect_root(root, "Relationships");
  Relationships out;
  // The default namespace declaration is an ordinary attribute to the parser, so it can be read by
  // name like the others.
  attr_text(root, "xmlns", out.Xmlns);
  each_element(root, [&](std::string_view name, const pugi::xml_node& r) {
    if (name != "Relationship") return;
    // Entries keep the order of the part. Missing attributes stay empty and repeated ids are not
    // merged.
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
      // An absent element leaves the optional empty, while one without a val gives 0, the value
      // emplace starts from. A reader can thus tell "not given" from zero.
      if (name == child) attr_int(c, "val", v ? *v : v.emplace());
    });
  };
  // Used for the levels of an abstractNum and for a level inside a lvlOverride, so both are read
  // by the same rules.
  auto level_of = [&](const pugi::xml_node& lvl, SeldonNumLevel& l) {
    attr_int(lvl, "ilvl", l.Ilvl);
    int_of(lvl, "start", l.Start);
    int_of(lvl, "lvlRestart", l.Restart);
    val_of(lvl, "numFmt", l.NumFmt);
    val_of(lvl, "lvlText", l.LvlText);
    each_element(lvl, [&](std::string_view name, const pugi::xml_node& c) {
      if (name == "rPr") decode(c, l.Run ? *l.Run : l.Run.emplace());
    });
  };
  each_element(root, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "abstractNum") {
      SeldonAbstractNum& a = out.AbstractNums.emplace_back();
      attr_text(c, "abstractNumId", a.ID);
      val_of(c, "numStyleLink", a.NumStyleLink);
      val_of(c, "styleLink", a.StyleLink);
      each_element(c, [&](std::string_view ln, const pugi::xml_node& lvl) {
        if (ln == "lvl") level_of(lvl, a.Levels.emplace_back());
      });
    } else if (name == "num") {
      SeldonNum& num = out.Nums.emplace_back();
      attr_text(c, "numId", num.ID);
      // The link to the abstractNum is kept as an id and not resolved, so the order of the two
      // kinds of element in the part does not matter.
      val_of(c, "abstractNumId", num.AbstractNumID);
      each_element(c, [&](std::string_view on, const pugi::xml_node& o) {
        if (on != "lvlOverride") return;
        // An override may carry a new start, a whole level or both; each is optional and stays
        // empty when not written.
        SeldonNumOverride& ov = num.Overrides.emplace_back();
        attr_int(o, "ilvl", ov.Ilvl);
        int_of(o, "startOverride", ov.StartOverride);
        each_element(o, [&](std::string_view ln, const pugi::xml_node& lvl) {
          if (ln == "lvl") level_of(lvl, ov.Level ? *ov.Level : ov.Level.emplace());
        });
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
    if (name == "docDefaults") {
      each_element(c, [&](std::string_view dn, const pugi::xml_node& d) {
        each_element(d, [&](std::string_view pn, const pugi::xml_node& pr) {
          // The path is docDefaults, rPrDefault, rPr. The names of both levels are tested
          // together, so an rPr in the wrong place is ignored.
          if (dn == "rPrDefault" && pn == "rPr") decode(pr, out.DefaultRun ? *out.DefaultRun : out.DefaultRun.emplace());
          if (dn != "pPrDefault" || pn != "pPr") return;
          each_element(pr, [&](std::string_view bn, const pugi::xml_node& b) {
            if (bn == "bidi") out.DefaultBidi = toggle_on(b);
          });
        });
      });
    }
    if (name != "style") return;
    SeldonStyle& st = out.Styles.emplace_back();
    attr_text(c, "styleId", st.ID);
    attr_text(c, "type", st.Type);
    std::string def;
    attr_text(c, "default", def);
    // A style is a default one only if the attribute says so; without it the text is empty and the
    // result false.
    st.Default = def == "1" || def == "true" || def == "on";
    each_element(c, [&](std::string_view sn, const pugi::xml_node& x) {
      // The parent is kept as an id. Inheritance is not worked out here: Run, NumPr and Bidi hold
      // what this style itself writes.
      if (sn == "basedOn") attr_text(x, "val", st.BasedOn);
      if (sn == "rPr") decode(x, st.Run ? *st.Run : st.Run.emplace());
      if (sn != "pPr") return;
      // The lambda's `numPr` is whichever child of pPr is being visited, so in the bidi line it is
      // the bidi element.
      each_element(x, [&](std::string_view pn, const pugi::xml_node& numPr) {
        if (pn == "numPr") decode(numPr, st.NumPr ? *st.NumPr : st.NumPr.emplace());
        if (pn == "bidi") st.Bidi = toggle_on(numPr);
      });
    });
  });
  return out;
}

}  // namespace cbt::reader::word::records
