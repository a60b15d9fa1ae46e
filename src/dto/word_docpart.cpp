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

std::string_view local(const char* name) {
  std::string_view n(name);
  auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

std::string_view prefix_of(const char* name) {
  std::string_view n(name);
  auto colon = n.find(':');
  return colon == std::string_view::npos ? std::string_view() : n.substr(0, colon);
}

// The text directly inside the element; child elements' text is not part of it.
std::string chardata(const pugi::xml_node& n) {
  std::string out;
  for (auto c : n.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

// The last attribute of that local name wins, as each one is decoded in turn.
void attr_text(const pugi::xml_node& n, std::string_view name, std::string& out) {
  for (auto a : n.attributes())
    if (local(a.name()) == name) out = a.value();
}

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
    bool digits = i < t.size() && std::all_of(t.begin() + static_cast<long>(i), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits)
      throw WordDecodeError("invalid integer \"" + std::string(t) + "\" in attribute " + std::string(name));
    std::string s(t);
    errno = 0;
    long long parsed = std::strtoll(s.c_str(), nullptr, 10);
    if (errno == ERANGE)
      throw WordDecodeError("integer \"" + s + "\" in attribute " + std::string(name) + " is out of range");
    out = parsed;
  }
}

template <class F>
void each_element(const pugi::xml_node& n, F&& f) {
  for (auto c : n.children())
    if (c.type() == pugi::node_element) f(local(c.name()), c);
}

// The namespace a prefix stands for at this element; an undeclared prefix stays as written.
std::string namespace_of(const pugi::xml_node& el, std::string_view prefix) {
  if (prefix == "xml") return "http://www.w3.org/XML/1998/namespace";
  std::string decl = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  for (auto n = el; n && n.type() == pugi::node_element; n = n.parent())
    if (auto a = n.attribute(decl.c_str())) return a.value();
  return std::string(prefix);
}

// The start tag as a record of its name and attributes: {{namespace local} [{{ns local} value} ...]}.
std::string start_tag(const pugi::xml_node& el) {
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
      loc = std::string(name);
    }
    out += (first ? "" : " ") + ("{{" + space + " " + loc + "} " + a.value() + "}");
    first = false;
  }
  return out + "]}";
}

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

void decode(const pugi::xml_node& n, SeldonParagraphStyle& r) {
  each_element(n, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "pStyle") attr_text(c, "val", r.ParagraphType.Val);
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
  attr_text(n, "asvg", r.Asvg);
  attr_text(n, "embed", r.Embed);
}

void decode(const pugi::xml_node& n, SeldonBlip& r) {
  attr_text(n, "embed", r.Embed);
  each_element(n, [&](std::string_view name, const pugi::xml_node& c) {
    if (name != "extLst") return;
    each_element(c, [&](std::string_view en, const pugi::xml_node& e) {
      if (en != "ext") return;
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
      attr_int(e, "cx", r.XFrame.Ext.Cx);
      attr_int(e, "cy", r.XFrame.Ext.Cy);
    });
  });
}

void decode(const pugi::xml_node& n, SeldonDrawing& r) {
  // drawing / inline / graphic / graphicData / pic / (blipFill / blip, spPr)
  each_element(n, [&](std::string_view a, const pugi::xml_node& inl) {
    if (a != "inline") return;
    each_element(inl, [&](std::string_view b, const pugi::xml_node& g) {
      if (b != "graphic") return;
      each_element(g, [&](std::string_view c, const pugi::xml_node& gd) {
        if (c != "graphicData") return;
        each_element(gd, [&](std::string_view d, const pugi::xml_node& pic) {
          if (d != "pic") return;
          SeldonPic& p = r.Inline.Graphic.GraphicData.Pic;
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

void decode(const pugi::xml_node& n, SeldonRune& r) {
  each_element(n, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "t") (r.Text ? *r.Text : r.Text.emplace()).Content = chardata(c);
    if (name == "rPr") decode(c, r.Style ? *r.Style : r.Style.emplace());
    if (name == "drawing") decode(c, r.Drawing ? *r.Drawing : r.Drawing.emplace());
  });
}

void decode(const pugi::xml_node& n, SeldonParagraph& r) {
  each_element(n, [&](std::string_view name, const pugi::xml_node& c) {
    if (name == "pPr") decode(c, r.Style ? *r.Style : r.Style.emplace());
    if (name == "r") decode(c, r.Runes.emplace_back());
  });
}

SeldonMixed decode_mixed(const pugi::xml_node& el, int depth);

void decode(const pugi::xml_node& n, SeldonTable& r, int depth) {
  if (depth > kMaxTableDepth) throw WordDecodeError("word document: tables nested too deeply");
  each_element(n, [&](std::string_view name, const pugi::xml_node& tr) {
    if (name != "tr") return;
    SeldonTableRow& row = r.Rows.emplace_back();
    each_element(tr, [&](std::string_view tn, const pugi::xml_node& tc) {
      if (tn != "tc") return;
      SeldonTableColumn& col = row.Columns.emplace_back();
      each_element(tc, [&](std::string_view, const pugi::xml_node& child) {
        col.Contents.push_back(decode_mixed(child, depth));
      });
    });
  });
}

SeldonMixed decode_mixed(const pugi::xml_node& el, int depth) {
  std::string_view name = local(el.name());
  SeldonMixed m;
  if (name == "p") {
    decode(el, m.Value.emplace<SeldonParagraph>());
  } else if (name == "tbl") {
    decode(el, m.Value.emplace<SeldonTable>(), depth + 1);
  } else if (name == "tcPr") {
    decode(el, m.Value.emplace<SeldonTcPr>());
  } else {
    throw WordDecodeError("unknown element: " + start_tag(el));
  }
  m.Type = std::string(name);
  return m;
}

void expect_root(const pugi::xml_node& root, std::string_view name) {
  if (local(root.name()) != name)
    throw WordDecodeError("expected element type <" + std::string(name) + "> but have <" +
                          std::string(local(root.name())) + ">");
}

}  // namespace

SeldonMixed SeldonMixed::Decode(const pugi::xml_node& element) { return decode_mixed(element, 0); }

SeldonDocument DecodeSeldonDocument(std::string_view xml) {
  auto doc = parse(xml);
  auto root = doc.document_element();
  expect_root(root, "document");
  SeldonDocument out;
  each_element(root, [&](std::string_view name, const pugi::xml_node& body) {
    if (name != "body") return;
    each_element(body, [&](std::string_view bn, const pugi::xml_node& tbl) {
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

}  // namespace cbt::dto
