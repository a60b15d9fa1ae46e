#include "collection/alpha/active_tree.hpp"

#include <gumbo.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "collection/alpha/active_rules.hpp"
#include "collection/alpha/html_token.hpp"
#include "reader/pool/parse.hpp"
#include "util/strings.hpp"

namespace cbt::collection::alpha::html {

namespace {

using Output = std::unique_ptr<GumboOutput, void (*)(GumboOutput*)>;

// What frees a tree built with the worker's allocator.
const GumboOptions& freeingOptions() {
  static const GumboOptions o = [] {
    GumboOptions f = kGumboDefaultOptions;
    f.deallocator = reader::pool::Deallocate;
    return f;
  }();
  return o;
}

Output parseFragment(std::string_view text) {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  // Parse errors are not wanted; recording them copies the open-element stack for each one.
  options.max_errors = 0;
  // An allocation that fails ends the worker as out of memory; gumbo would go on with null.
  options.allocator = reader::pool::AllocateOrExit;
  options.deallocator = reader::pool::Deallocate;
  return Output(gumbo_parse_with_options(&options, text.data(), text.size()),
                [](GumboOutput* o) { gumbo_destroy_output(&freeingOptions(), o); });
}

const GumboVector& childrenOf(const GumboNode* n) {
  return n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
}

bool isElement(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }

std::string elementName(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return util::LowerAscii(gumbo_normalized_tagname(e.tag));
  GumboStringPiece piece = e.original_tag;
  if (piece.length == 0) return {};
  gumbo_tag_from_original_text(&piece);
  return util::LowerAscii(std::string_view(piece.data, piece.length));
}

// The attribute's name as written in HTML: lower case, with the prefix of a foreign namespace.
std::string attributeName(const GumboAttribute& a) {
  std::string local = util::LowerAscii(a.name);
  switch (a.attr_namespace) {
    case GUMBO_ATTR_NAMESPACE_XLINK: return "xlink:" + local;
    case GUMBO_ATTR_NAMESPACE_XML: return "xml:" + local;
    case GUMBO_ATTR_NAMESPACE_XMLNS: return local == "xmlns" ? local : "xmlns:" + local;
    default: return local;
  }
}

const GumboAttribute* attributeAt(const GumboElement& e, unsigned i) {
  return static_cast<const GumboAttribute*>(e.attributes.data[i]);
}

// A browser running scripts reads a noscript's content as text up to "</noscript": an element in
// the tree read without scripts, or a comment the rule table does not let stand there, may hide a
// tag from one of the two readings.
bool noscriptHoldsMarkup(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_NOSCRIPT || e.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
  for (unsigned i = 0; i < e.children.length; ++i) {
    const auto* c = static_cast<const GumboNode*>(e.children.data[i]);
    if (c->type == GUMBO_NODE_TEXT || c->type == GUMBO_NODE_WHITESPACE) continue;
    if (c->type == GUMBO_NODE_COMMENT && IsInertRawTextComment("noscript", c->v.text.text)) continue;
    return true;
  }
  return false;
}

bool holdsActiveContent(const GumboNode* root) {
  std::vector<const GumboNode*> todo{root};
  while (!todo.empty()) {
    const GumboNode* n = todo.back();
    todo.pop_back();
    if (n->type != GUMBO_NODE_DOCUMENT && !isElement(n)) continue;
    if (isElement(n)) {
      const GumboElement& e = n->v.element;
      const std::string name = elementName(e);
      if (IsRemovedElement(name) || noscriptHoldsMarkup(e)) return true;
      for (unsigned i = 0; i < e.attributes.length; ++i) {
        const GumboAttribute* a = attributeAt(e, i);
        if (IsActiveAttribute(name, attributeName(*a), a->value)) return true;
      }
    }
    const GumboVector& kids = childrenOf(n);
    for (unsigned i = 0; i < kids.length; ++i) todo.push_back(static_cast<const GumboNode*>(kids.data[i]));
  }
  return false;
}

// A name that reads the same wherever it is written: an ASCII letter, then letters, digits and
// "-_.:". Tags and attributes with other names are left out when the text is written again.
bool plainName(std::string_view name) {
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':'))
      return false;
  return true;
}

bool isVoid(std::string_view name) {
  static constexpr std::string_view kVoid[] = {"area", "base", "basefont", "bgsound", "br", "col", "embed",
                                               "frame", "hr", "image", "img", "input", "keygen", "link",
                                               "meta", "param", "source", "track", "wbr"};
  for (auto v : kVoid)
    if (v == name) return true;
  return false;
}

bool isRawText(std::string_view name) {
  return name == "style" || name == "xmp" || name == "noembed" || name == "noframes" || name == "plaintext";
}

// A comment whose data cannot end it early or run it on, however it is read.
bool plainComment(std::string_view data) {
  return data.find("--") == std::string_view::npos && data.find('>') == std::string_view::npos &&
         data.find('<') == std::string_view::npos && !data.starts_with('-') && !data.ends_with('-');
}

enum class Content { Markup, RawText, TextOnly };

// Whether the tree builder made the element without a tag of the text for it (html, tbody, a row
// around a cell), as opposed to one it wrote again from a tag of the text (a formatting element
// re-opened or cloned).
bool implied(unsigned flags) {
  constexpr unsigned kCopied = GUMBO_INSERTION_RECONSTRUCTED_FORMATTING_ELEMENT | GUMBO_INSERTION_ADOPTION_AGENCY_CLONED;
  return (flags & GUMBO_INSERTION_IMPLIED) && !(flags & kCopied);
}

// The bytes a rebuilt text counts against the text sent (RebuildWithoutActiveContent).
class Budget {
 public:
  explicit Budget(std::size_t most) : most_(most) {}
  void take(std::size_t n) {
    used_ += n;
    if (used_ > most_) throw reader::pool::ErrUnreadableHtml;
  }

 private:
  std::size_t most_;
  std::size_t used_ = 0;
};

// Walks the tree depth first, without recursion, writing what `visit(node, state, inner, close)`
// writes of each node; when it returns true, the node's children are walked with `inner` as their
// state, `close` is written after them and `closed(inner)` called.
template <class State, class Visit, class Closed>
void walkTree(const GumboNode* root, State first, std::string& out, Visit&& visit, Closed&& closed) {
  struct Open {
    const GumboNode* node;
    unsigned next;
    std::string close;
    State state;
  };
  std::vector<Open> open{{root, 0, "", first}};
  while (!open.empty()) {
    const GumboVector& kids = childrenOf(open.back().node);
    if (open.back().next >= kids.length) {
      out += open.back().close;
      closed(open.back().state);
      open.pop_back();
      continue;
    }
    const auto* n = static_cast<const GumboNode*>(kids.data[open.back().next++]);
    const State state = open.back().state;
    State inner = state;
    std::string close;
    if (visit(n, state, inner, close)) open.push_back({n, 0, std::move(close), inner});
  }
}

template <class State, class Visit>
void walkTree(const GumboNode* root, State first, std::string& out, Visit&& visit) {
  walkTree(root, first, out, std::forward<Visit>(visit), [](const State&) {});
}

// "<name" and the attributes `keep` keeps, as name="value" with the value escaped, counted against
// the budget unless the tree builder implied the element; `wrote(key, value, from, to)` is told
// where in `out` each one kept went (its blank before it included).
template <class Keep, class Wrote>
void writeStartTag(const GumboNode* n, const std::string& name, std::string& out, Budget& budget, Keep&& keep,
                   Wrote&& wrote) {
  const GumboElement& e = n->v.element;
  const bool counted = !implied(n->parse_flags);
  if (counted) budget.take(2 + name.size());
  out += '<';
  out += name;
  for (unsigned i = 0; i < e.attributes.length; ++i) {
    const GumboAttribute* a = attributeAt(e, i);
    const std::string key = attributeName(*a);
    if (!keep(key, a->value)) continue;
    if (counted) budget.take(2 + key.size() + std::string_view(a->value).size());
    const std::size_t from = out.size();
    out += ' ';
    out += key;
    out += "=\"";
    out += EscapeString(a->value);
    out += '"';
    wrote(key, std::string_view(a->value), from, out.size());
  }
}

template <class Keep>
void writeStartTag(const GumboNode* n, const std::string& name, std::string& out, Budget& budget, Keep&& keep) {
  writeStartTag(n, name, out, budget, std::forward<Keep>(keep), [](const std::string&, std::string_view, std::size_t,
                                                                   std::size_t) {});
}

void writeTree(const GumboNode* root, std::string& out, Budget& budget) {
  walkTree(root, Content::Markup, out, [&](const GumboNode* n, Content content, Content& inner, std::string& close) {
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA: {
        const std::string_view text = n->v.text.text;
        if (content != Content::RawText) {
          budget.take(text.size());
          out += EscapeString(text);
        } else if (text.find('<') == std::string_view::npos) {
          budget.take(text.size());
          out += text;
        }
        return false;
      }
      case GUMBO_NODE_COMMENT:
        if (content != Content::RawText && plainComment(n->v.text.text)) {
          budget.take(7 + std::string_view(n->v.text.text).size());
          out += "<!--";
          out += n->v.text.text;
          out += "-->";
        }
        return false;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        if (content != Content::Markup) return false;
        const GumboElement& e = n->v.element;
        const std::string name = elementName(e);
        if (IsRemovedElement(name)) return false;
        if (!plainName(name)) return true;  // the tag is left out, its content kept
        writeStartTag(n, name, out, budget, [&](const std::string& key, std::string_view value) {
          return plainName(key) && !IsActiveAttribute(name, key, value);
        });
        const bool html = e.tag_namespace == GUMBO_NAMESPACE_HTML;
        if (html && isVoid(name)) {
          out += '>';
          return false;
        }
        if (!html && e.children.length == 0) {
          out += "/>";
          return false;
        }
        out += '>';
        inner = Content::Markup;
        if (html && isRawText(name)) inner = Content::RawText;
        if (html && name == "noscript") inner = Content::TextOnly;
        close = "</" + name + ">";
        return true;
      }
      default: return false;
    }
  });
}

// Elements left out with their content when a text is written into the subset: what would run,
// and what a browser reads as text or keeps apart (raw text, RCDATA, templates).
bool leftOutWhole(std::string_view name) {
  static constexpr std::string_view kNames[] = {"noembed", "noframes", "noscript", "plaintext", "script", "select",
                                                "style",   "template", "textarea", "title",     "xmp"};
  return IsRemovedElement(name) || std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

Space spaceOf(const GumboElement& e) {
  return e.tag_namespace == GUMBO_NAMESPACE_SVG ? Space::Svg
         : e.tag_namespace == GUMBO_NAMESPACE_MATHML ? Space::Math
                                                     : Space::Html;
}

// Where the children of an element written into the subset are read.
struct SubsetPlace {
  Space space = Space::Html;
  bool textOnly = false;  // its children are written as text alone
  std::size_t referable = std::string::npos;  // the element's own entry of the ids written (Referable)
};

// An svg element written with an id, which a use may draw a copy of: where its ` id="…"` went in
// the text written, where the element begins and ends there, and the uses written before it and
// up to its end.
struct Referable {
  std::size_t from, to;
  std::size_t begins, ends;
  std::size_t usesBefore, usesAfter;
  std::string id;
};
// A use's reference as written: where it went, and the id it names.
struct Reference {
  std::size_t from, to;
  std::string name;
};

// The text written, less what the subset keeps no copy of (kMostCopiedBytes): the id of an svg
// element that spans more bytes or holds a use, then every use's reference to an id not left on
// an svg element of the text. Taking them out only makes elements shorter, so what stays holds.
void keepCopiesBounded(std::string& out, const std::vector<Referable>& referables,
                       const std::vector<Reference>& references) {
  std::unordered_set<std::string> kept;
  std::vector<std::pair<std::size_t, std::size_t>> cut;
  for (const auto& r : referables) {
    if (r.ends - r.begins <= kMostCopiedBytes && r.usesAfter == r.usesBefore)
      kept.insert(r.id);
    else
      cut.emplace_back(r.from, r.to);
  }
  for (const auto& r : references)
    if (!kept.count(r.name)) cut.emplace_back(r.from, r.to);
  if (cut.empty()) return;
  std::sort(cut.begin(), cut.end());
  std::string rest;
  rest.reserve(out.size());
  std::size_t at = 0;
  for (const auto& [from, to] : cut) {
    rest.append(out, at, from - at);
    at = to;
  }
  rest.append(out, at, std::string::npos);
  out = std::move(rest);
}

// The tree written in the subset of the rule table (active_rules.hpp): an element of it with its
// attributes of it, every value quoted and escaped, every text escaped; an element outside it left
// out with its content when leftOutWhole, else only its tags; comments left out; the ids and the
// uses' references the subset keeps (keepCopiesBounded).
void writeSubset(const GumboNode* root, std::string& out, Budget& budget) {
  std::vector<Referable> referables;
  std::vector<Reference> references;
  std::size_t uses = 0;
  auto closed = [&](const SubsetPlace& inner) {
    if (inner.referable == std::string::npos) return;
    referables[inner.referable].ends = out.size();
    referables[inner.referable].usesAfter = uses;
  };
  walkTree(root, SubsetPlace{}, out, [&](const GumboNode* n, SubsetPlace at, SubsetPlace& inner, std::string& close) {
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA: {
        const std::string_view text = n->v.text.text;
        budget.take(text.size());
        out += EscapeString(text);
        return false;
      }
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& e = n->v.element;
        const std::string name = elementName(e);
        if (n->type == GUMBO_NODE_TEMPLATE || leftOutWhole(name)) return false;
        const SafeElement* safe = at.textOnly ? nullptr : SafeElementNamed(at.space, name);
        if (!safe || safe->space != spaceOf(e)) {  // its tags left out, its content kept
          inner.referable = std::string::npos;
          return true;
        }
        const std::size_t begins = out.size();
        const bool svg = safe->space == Space::Svg;
        const bool use = svg && name == "use";
        std::size_t referable = std::string::npos;
        writeStartTag(
            n, name, out, budget,
            [&](const std::string& key, std::string_view value) { return IsSafeAttribute(safe->space, name, key, value); },
            [&](const std::string& key, std::string_view value, std::size_t from, std::size_t to) {
              if (svg && key == "id" && referable == std::string::npos) {
                referable = referables.size();
                referables.push_back({from, to, begins, std::string::npos, uses, uses, std::string(value)});
              }
              if (use && (key == "href" || key == "xlink:href"))
                references.push_back({from, to, std::string(SameTextReference(value))});
            });
        if (use) ++uses;
        if (safe->isVoid || (safe->space != Space::Html && e.children.length == 0)) {
          out += safe->isVoid ? ">" : "/>";
          closed(SubsetPlace{safe->space, safe->textOnly, referable});
          return false;
        }
        out += '>';
        inner = {safe->space, safe->textOnly, referable};
        close = "</" + name + ">";
        return true;
      }
      default: return false;  // comments and the document's own nodes
    }
  }, closed);
  keepCopiesBounded(out, referables, references);
}

}  // namespace

std::optional<std::string> RebuildWithoutActiveContent(std::string_view text, std::size_t most) {
  // gumbo fails an assertion, and so aborts, on a CDATA section followed by text at an
  // integration point inside a table. The filter leaves no section in what it keeps; any other
  // "<![CDATA[" is read here as the comment up to ">" that it is outside svg and math.
  std::string unsectioned;
  text = util::WithoutCDataSections(text, unsectioned);
  Output parsed = parseFragment(text);
  if (!parsed || !parsed->root || !holdsActiveContent(parsed->root)) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  Budget budget(most);
  writeTree(parsed->root, out, budget);
  return out;
}

}  // namespace cbt::collection::alpha::html

namespace cbt::collection::alpha::html {

std::string RebuildInSafeSubset(std::string_view text, std::size_t most) {
  std::string unsectioned;
  text = util::WithoutCDataSections(text, unsectioned);
  Output parsed = parseFragment(text);
  std::string out;
  if (!parsed || !parsed->root) return out;
  out.reserve(text.size());
  Budget budget(most);
  writeSubset(parsed->root, out, budget);
  return out;
}

}  // namespace cbt::collection::alpha::html
