#pragma once
// Equations in a stored question text as a browser reads them: the text is parsed by an HTML5
// tree builder (gumbo) as the content of a div, as the web applications insert it, and each math
// element is written back in a compact form that names what the tree holds:
//
//   math[alttext=(a+b)/(c+d)](mfrac(mrow(mi'a' mo'+' mi'b') mrow(mi'c' mo'+' mi'd')))
//
// an element, its attributes in brackets, its children in parentheses, a text in quotes. An
// element the tree builder did not put in the MathML namespace is written "html:name", so markup
// that breaks out of the equation shows.
#include <gumbo.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace cbt::testing::mathml {

inline std::string tag_name(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece p = e.original_tag;
  gumbo_tag_from_original_text(&p);
  std::string out(p.data, p.length);
  for (char& c : out) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

inline void write_tree(const GumboNode* n, std::string& out) {
  if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
    out += "'" + std::string(n->v.text.text) + "'";
    return;
  }
  if (n->type != GUMBO_NODE_ELEMENT) return;
  const GumboElement& e = n->v.element;
  if (e.tag_namespace != GUMBO_NAMESPACE_MATHML) out += "html:";
  out += tag_name(e);
  if (e.attributes.length) {
    out += "[";
    for (unsigned i = 0; i < e.attributes.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      out += (i ? " " : "") + std::string(a->name) + "=" + a->value;
    }
    out += "]";
  }
  // a token's text follows its name directly: mi'x'
  if (e.children.length == 1 && static_cast<const GumboNode*>(e.children.data[0])->type == GUMBO_NODE_TEXT) {
    write_tree(static_cast<const GumboNode*>(e.children.data[0]), out);
    return;
  }
  if (!e.children.length) return;
  out += "(";
  for (unsigned i = 0; i < e.children.length; ++i) {
    if (i) out += " ";
    write_tree(static_cast<const GumboNode*>(e.children.data[i]), out);
  }
  out += ")";
}

// Every math element of the text, in document order.
inline std::vector<std::string> math_trees(const std::string& html) {
  GumboOptions o = kGumboDefaultOptions;
  o.fragment_context = GUMBO_TAG_DIV;
  o.fragment_namespace = GUMBO_NAMESPACE_HTML;
  GumboOutput* parsed = gumbo_parse_with_options(&o, html.data(), html.size());
  std::vector<std::string> out;
  std::vector<const GumboNode*> todo{parsed->root};
  while (!todo.empty()) {
    const GumboNode* n = todo.back();
    todo.pop_back();
    if (n->type != GUMBO_NODE_ELEMENT) continue;
    const GumboElement& e = n->v.element;
    if (e.tag == GUMBO_TAG_MATH) {
      write_tree(n, out.emplace_back());
      continue;
    }
    for (unsigned i = e.children.length; i-- > 0;) todo.push_back(static_cast<const GumboNode*>(e.children.data[i]));
  }
  gumbo_destroy_output(&o, parsed);
  return out;
}

// The text with each math element written "<math/>".
inline std::string without_math(const std::string& html) {
  static const std::regex math("<math[ >][\\s\\S]*?</math>");
  return std::regex_replace(html, math, "<math/>");
}

}  // namespace cbt::testing::mathml
