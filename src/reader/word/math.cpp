/*
 * Writes an equation tree in two forms: MathML for display, and a linear text such as "x^2+1" that
 * also serves as the MathML's alttext. Both writers walk the same nodes recursively and split runs
 * with the same tokensOf, so they agree on what is a number, a name or an operator. MathWriter has
 * to give each element the number of children it requires, which arg ensures by wrapping.
 * LinearWriter has no layout to rely on, so it puts in brackets and blanks wherever neighbouring
 * pieces would otherwise be read as a different formula. Neither writer keeps state between calls.
 */
#include "reader/word/math.hpp"

#include <string_view>
#include <vector>

#include "collection/alpha/html_token.hpp"
#include "util/strings.hpp"

namespace cbt::reader::word::math {
namespace {

using Node = word::records::SeldonMathNode;
using Kind = Node::Kind;
namespace html = collection::alpha::html;

// ---- characters -----------------------------------------------------------------------------------

// The code point at `at` and its length in bytes; a byte that starts no UTF-8 sequence is itself.
std::pair<char32_t, std::size_t> codePointAt(std::string_view s, std::size_t at) {
  // The caller must pass an `at` inside the string, as the lead byte is read unchecked.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  const unsigned char lead = b(0);
  std::size_t n = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
  // A sequence cut off by the end of the text is read as a single byte, so the scan still moves
  // forward.
  if (at + n > s.size()) n = 1;
  if (n == 1) return {lead, 1};
  // The mask leaves the payload bits of the lead byte. For C3 A9, n is 2 and the mask 0x1F: 3,
  // then 3 * 64 + 0x29 = 0xE9, the letter é.
  char32_t c = lead & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {lead, 1};
    c = (c << 6) | (b(i) & 0x3F);
  }
  return {c, n};
}

char32_t lastCodePoint(std::string_view s) {
  // Steps back over continuation bytes to the lead byte of the last character. The result is 0 for
  // empty text, which touches reads as no neighbour.
  std::size_t at = s.size();
  while (at > 0 && (static_cast<unsigned char>(s[at - 1]) & 0xC0) == 0x80) --at;
  return at == 0 ? 0 : codePointAt(s, at - 1).first;
}

char32_t firstCodePoint(std::string_view s) { return s.empty() ? 0 : codePointAt(s, 0).first; }

bool isDigit(char32_t c) { return c >= '0' && c <= '9'; }

bool isCombining(char32_t c) {
  // Ranges of combining marks, which tokensOf attaches to the token before them instead of making
  // tokens of their own.
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

bool isSpace(char32_t c) {
  // Covers the no-break, thin and zero-width spaces besides the ASCII blanks.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xA0 || (c >= 0x2000 && c <= 0x200B) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Operators, relations, fences and punctuation: what MathML writes as mo. Everything else that
// is no digit (letters of any script, ∞, ∅) is an identifier.
bool isOperator(char32_t c) {
  // In ASCII, whatever is no letter, digit or blank is an operator, brackets and punctuation
  // included.
  if (c < 0x80) return !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !isDigit(c) && !isSpace(c);
  // Tested before the ranges below, which contain both characters and would make them operators.
  if (c == 0x221E || c == 0x2205) return false;  // infinity, the empty set
  // Latin-1 signs are operators except the ordinal marks, the micro sign and the raised digits 1,
  // 2 and 3.
  if (c >= 0xA1 && c <= 0xBF) return c != 0xAA && c != 0xB5 && c != 0xBA && c != 0xB2 && c != 0xB3 && c != 0xB9;
  return c == 0xD7 || c == 0xF7 || (c >= 0x2010 && c <= 0x2027) || (c >= 0x2030 && c <= 0x205E) ||
         (c >= 0x2190 && c <= 0x23FF) || (c >= 0x25A0 && c <= 0x25FF) || (c >= 0x27C0 && c <= 0x27FF) ||
         (c >= 0x2900 && c <= 0x2BFF) || (c >= 0x3008 && c <= 0x3011);
}

bool isOpening(char32_t c) { return c == '(' || c == '[' || c == '{' || c == 0x2329 || c == 0x27E8 || c == 0x230A || c == 0x2308; }
// The vertical bars count as closing and not as opening: a fraction directly after one is grouped,
// one directly before it is not.
bool isClosing(char32_t c) { return c == ')' || c == ']' || c == '}' || c == 0x232A || c == 0x27E9 || c == 0x230B || c == 0x2309 || c == '|' || c == 0x2016; }

// The spacing form of a combining accent, the character mover shows above its base.
std::string spacingAccent(const std::string& chr) {
  // Looks at the first character alone; an empty string or a character without an entry comes back
  // unchanged.
  const char32_t c = firstCodePoint(chr);
  char32_t out = c;
  switch (c) {
    case 0x0300: out = 0x0060; break;
    case 0x0301: out = 0x00B4; break;
    case 0x0302: out = 0x02C6; break;
    case 0x0303: out = 0x02DC; break;
    case 0x0304:
    case 0x0305: out = 0x00AF; break;
    case 0x0306: out = 0x02D8; break;
    case 0x0307: out = 0x02D9; break;
    case 0x0308: out = 0x00A8; break;
    case 0x030A: out = 0x02DA; break;
    case 0x030C: out = 0x02C7; break;
    // The combining arrows map to ordinary arrow characters, for example U+20D7 to U+2192.
    case 0x20D0: out = 0x21BC; break;
    case 0x20D1: out = 0x21C0; break;
    case 0x20D6: out = 0x2190; break;
    case 0x20D7: out = 0x2192; break;
    case 0x20E1: out = 0x2194; break;
    default: return chr;
  }
  std::string s;
  util::AppendUtf8(s, out);
  return s;
}

constexpr std::string_view kFunctionApplication = "\xE2\x81\xA1";  // U+2061
constexpr std::string_view kOverline = "\xCC\x85";                  // U+0305, combining
constexpr std::string_view kLowLine = "\xCC\xB2";                   // U+0332, combining

// ---- the tokens of a run --------------------------------------------------------------------------

struct Token {
  enum class Class { Identifier, Number, Operator, Text };
  Class cls = Class::Identifier;
  std::string text;
  bool normal = false;  // an upright single letter: mathvariant="normal"
};

// A run's text as MathML tokens: plain text (nor) is one mtext; otherwise digits with their
// decimal point or comma make a number, every operator character an operator, and letters an
// identifier each (a variable), or one identifier together in an upright run (a name such as
// "sin" or "cm"). Combining marks stay with the character before them; blanks are dropped, as the
// equation editor sets its own spacing.
std::vector<Token> tokensOf(const Node& run) {
  std::vector<Token> out;
  // Plain text keeps its blanks and is not split, so digits and signs in it stay part of the one
  // token.
  if (run.Normal) {
    out.push_back({Token::Class::Text, run.Text});
    return out;
  }
  const std::string_view s = run.Text;
  for (std::size_t at = 0; at < s.size();) {
    const auto [c, n] = codePointAt(s, at);
    const std::string_view piece = s.substr(at, n);
    at += n;
    if (isSpace(c)) continue;
    // A mark with no token before it falls through and becomes an identifier of its own.
    if (isCombining(c) && !out.empty()) {
      out.back().text += piece;
      continue;
    }
    if (isDigit(c)) {
      if (!out.empty() && out.back().cls == Token::Class::Number) {
        out.back().text += piece;
        continue;
      }
      out.push_back({Token::Class::Number, std::string(piece)});
      continue;
    }
    // `at` already points past the mark, so this looks at the next character. "3.14" and "1,5"
    // stay one number, while the comma in "3,x" or at the end of the run becomes an operator.
    if ((c == '.' || c == ',') && !out.empty() && out.back().cls == Token::Class::Number && at < s.size() &&
        isDigit(codePointAt(s, at).first)) {
      out.back().text += piece;
      continue;
    }
    if (isOperator(c)) {
      out.push_back({Token::Class::Operator, std::string(piece)});
      continue;
    }
    // In an upright run "sin" grows into one identifier; in an ordinary run "ab" becomes two, a
    // and b. A digit or operator between letters starts a new identifier.
    if (run.Plain && !out.empty() && out.back().cls == Token::Class::Identifier) {
      out.back().text += piece;
      continue;
    }
    out.push_back({Token::Class::Identifier, std::string(piece)});
  }
  // Done after the scan, as an identifier can still gain letters or marks while it runs.
  for (auto& t : out) {
    if (t.cls != Token::Class::Identifier || !run.Plain) continue;
    std::size_t letters = 0;
    for (std::size_t at = 0; at < t.text.size();) {
      const auto [c, n] = codePointAt(t.text, at);
      at += n;
      // Marks are not counted, so a letter with a combining accent is still a single letter.
      if (!isCombining(c)) ++letters;
    }
    // MathML shows an mi of one character in italics by default and longer ones upright, so a
    // single upright letter has to say so.
    t.normal = letters == 1;  // a name of several letters is upright already
  }
  return out;
}

std::size_t elementCount(const Node& row) {
  std::size_t n = 0;
  // Must match what MathWriter writes for a run, one element per token: "2x" counts as 2 and a run
  // of blanks as 0. Any other child counts as one.
  for (const auto& c : row.Children) n += c.kind == Kind::Run ? tokensOf(c).size() : 1;
  return n;
}

const Node& argument(const Node& n, std::size_t i) {
  // A missing child reads as this shared empty node, so the writers can ask for an argument
  // without checking how many the document gave.
  static const Node kEmpty;
  return i < n.Children.size() ? n.Children[i] : kEmpty;
}

// Whether the n-ary operator puts its limits under and over it, as sums and products do, or as
// scripts beside it, as integrals do.
bool limitsUnderOver(const Node& n) {
  // An explicit position decides; without one the character does. A sum (U+2211) takes its limits
  // under and over, an integral (U+222B) beside it.
  if (n.Pos == "undOvr") return true;
  if (n.Pos == "subSup") return false;
  const char32_t c = firstCodePoint(n.Chr);
  return !(c >= 0x222B && c <= 0x2233) && !(c >= 0x2A0B && c <= 0x2A1C);
}

// ---- MathML ---------------------------------------------------------------------------------------

class MathWriter {
 public:
  // Appends to `out` and calls itself for nested nodes. Elements with a fixed number of children
  // get them through arg; those that accept a whole row, such as msqrt and mtd, through inlineRow.
  void node(const Node& n, std::string& out) {
    switch (n.kind) {
      case Kind::Row: inlineRow(n, out); break;
      case Kind::Run:
        for (const auto& t : tokensOf(n)) token(t, out);
        break;
      case Kind::Frac:
        // Linear and skewed fractions are both written on one line with a slash.
        if (n.Type == "lin" || n.Type == "skw") {
          out += "<mrow>";
          arg(argument(n, 0), out);
          out += "<mo>/</mo>";
          arg(argument(n, 1), out);
          out += "</mrow>";
        } else {
          // Without a bar it is the stacked form that binomials use.
          out += n.Type == "noBar" ? "<mfrac linethickness=\"0\">" : "<mfrac>";
          arg(argument(n, 0), out);
          arg(argument(n, 1), out);
          out += "</mfrac>";
        }
        break;
      case Kind::Rad:
        // An empty degree is treated as a hidden one, so a square root gets no blank index.
        if (n.Hide || argument(n, 0).Children.empty()) {
          out += "<msqrt>";
          inlineRow(argument(n, 1), out);
          out += "</msqrt>";
        } else {
          out += "<mroot>";
          // The node holds the degree first and the radicand second, but mroot wants the radicand
          // first.
          arg(argument(n, 1), out);
          arg(argument(n, 0), out);
          out += "</mroot>";
        }
        break;
      case Kind::Sup: scripted("msup", n, {0, 1}, out); break;
      case Kind::Sub: scripted("msub", n, {0, 1}, out); break;
      case Kind::SubSup: scripted("msubsup", n, {0, 1, 2}, out); break;
      case Kind::PreSubSup:
        out += "<mmultiscripts>";
        // The node holds subscript, superscript, base. MathML wants the base first, and what
        // follows mprescripts is set in front of it.
        arg(argument(n, 2), out);
        out += "<mprescripts></mprescripts>";
        arg(argument(n, 0), out);
        arg(argument(n, 1), out);
        out += "</mmultiscripts>";
        break;
      case Kind::Acc:
        out += "<mover accent=\"true\">";
        arg(argument(n, 0), out);
        // The accent stands in an element of its own, so the spacing form is used; a combining
        // mark would have no character there to sit on.
        out += "<mo>" + html::EscapeString(spacingAccent(n.Chr)) + "</mo></mover>";
        break;
      case Kind::Bar:
        // Any position other than "top" draws the line below.
        if (n.Pos == "top") {
          out += "<mover accent=\"true\">";
          arg(argument(n, 0), out);
          out += "<mo>\xC2\xAF</mo></mover>";
        } else {
          out += "<munder accentunder=\"true\">";
          arg(argument(n, 0), out);
          out += "<mo>_</mo></munder>";
        }
        break;
      case Kind::Matrix:
        out += "<mtable>";
        // Children are rows, and the children of a row are its cells. mtd takes any number of
        // elements, so cells need no mrow.
        for (const auto& row : n.Children) {
          out += "<mtr>";
          for (const auto& cell : row.Children) {
            out += "<mtd>";
            inlineRow(cell, out);
            out += "</mtd>";
          }
          out += "</mtr>";
        }
        out += "</mtable>";
        break;
      case Kind::EqArr:
        out += "<mtable>";
        for (const auto& row : n.Children) {
          // Each equation is a row with a single cell.
          out += "<mtr><mtd>";
          inlineRow(row, out);
          out += "</mtd></mtr>";
        }
        out += "</mtable>";
        break;
      case Kind::Delim:
        out += "<mrow>";
        // An empty fence is left out, which gives one-sided brackets such as the brace of a case
        // distinction.
        if (!n.Beg.empty()) out += "<mo>" + html::EscapeString(n.Beg) + "</mo>";
        for (std::size_t i = 0; i < n.Children.size(); ++i) {
          if (i > 0 && !n.Sep.empty()) out += "<mo>" + html::EscapeString(n.Sep) + "</mo>";
          arg(n.Children[i], out);
        }
        if (!n.End.empty()) out += "<mo>" + html::EscapeString(n.End) + "</mo>";
        out += "</mrow>";
        break;
      case Kind::Nary: {
        // A limit that is hidden or empty is not written at all, and the element name below is
        // chosen to match the number of limits left.
        const bool sub = !n.SubHide && !argument(n, 0).Children.empty();
        const bool sup = !n.SupHide && !argument(n, 1).Children.empty();
        const bool under = limitsUnderOver(n);
        const std::string op = "<mo>" + html::EscapeString(n.Chr) + "</mo>";
        out += "<mrow>";
        // With both limits a sum becomes munderover and an integral msubsup; with the lower one
        // alone, munder and msub. Without limits the operator stands bare.
        const char* name = sub && sup ? (under ? "munderover" : "msubsup")
                           : sub      ? (under ? "munder" : "msub")
                           : sup      ? (under ? "mover" : "msup")
                                      : nullptr;
        if (name) {
          out += std::string("<") + name + ">" + op;
          // Lower before upper, the order in which munderover and msubsup read their children.
          if (sub) arg(argument(n, 0), out);
          if (sup) arg(argument(n, 1), out);
          out += std::string("</") + name + ">";
        } else {
          out += op;
        }
        arg(argument(n, 2), out);
        out += "</mrow>";
        break;
      }
      case Kind::Func:
        out += "<mrow>";
        arg(argument(n, 0), out);
        // The invisible function application sign tells readers of the MathML that the name is
        // applied to what follows, not multiplied by it.
        out += "<mo>" + std::string(kFunctionApplication) + "</mo>";
        arg(argument(n, 1), out);
        out += "</mrow>";
        break;
      case Kind::LimLow: scripted("munder", n, {0, 1}, out); break;
      case Kind::LimUpp: scripted("mover", n, {0, 1}, out); break;
      case Kind::GroupChr: {
        // The element decides the side: the grouping character goes above for "top" and below
        // otherwise.
        const char* name = n.Pos == "top" ? "mover" : "munder";
        out += std::string("<") + name + ">";
        arg(argument(n, 0), out);
        out += "<mo>" + html::EscapeString(n.Chr) + "</mo>" + "</" + name + ">";
        break;
      }
      case Kind::Phant:
        // Keeps the room of the hidden content, while the linear text drops it.
        out += "<mphantom>";
        inlineRow(argument(n, 0), out);
        out += "</mphantom>";
        break;
    }
  }

  void inlineRow(const Node& row, std::string& out) {
    for (const auto& c : row.Children) node(c, out);
  }

 private:
  // An argument of an element that takes a fixed number of children: one element, or an mrow.
  void arg(const Node& row, std::string& out) {
    // Several elements would be taken for further arguments: without the mrow, a numerator a+b
    // would give mfrac four children instead of two. An empty row also gets an mrow, which holds
    // its place so that the next argument doesn't move up.
    if (elementCount(row) == 1) {
      inlineRow(row, out);
    } else {
      out += "<mrow>";
      inlineRow(row, out);
      out += "</mrow>";
    }
  }

  void scripted(const char* name, const Node& n, std::initializer_list<std::size_t> args, std::string& out) {
    out += std::string("<") + name + ">";
    // Arguments are written in the order given, base first.
    for (auto i : args) arg(argument(n, i), out);
    out += std::string("</") + name + ">";
  }

  static void token(const Token& t, std::string& out) {
    // Characters such as < are ordinary operators in a formula and must not start a tag.
    const std::string text = html::EscapeString(t.text);
    switch (t.cls) {
      case Token::Class::Identifier:
        out += t.normal ? "<mi mathvariant=\"normal\">" + text + "</mi>" : "<mi>" + text + "</mi>";
        break;
      case Token::Class::Number: out += "<mn>" + text + "</mn>"; break;
      case Token::Class::Operator: out += "<mo>" + text + "</mo>"; break;
      case Token::Class::Text: out += "<mtext>" + text + "</mtext>"; break;
    }
  }
};

// ---- linear text ----------------------------------------------------------------------------------

class LinearWriter {
 public:
  std::string row(const Node& r) { return sequence(r.Children); }

  std::string sequence(const std::vector<Node>& nodes) {
    std::string out;
    std::vector<std::string> pieces;
    pieces.reserve(nodes.size());
    // All pieces are rendered first because a fraction also needs to see the text of its right
    // neighbour.
    for (const auto& c : nodes) pieces.push_back(node(c));
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const Node& c = nodes[i];
      std::string piece = pieces[i];
      // Nodes without visible text, such as phantoms, add neither blanks nor brackets.
      if (piece.empty()) continue;
      if (c.kind == Kind::Frac) {
        // a fraction beside a term without an operator between them is grouped, except after a
        // number, where the two are a mixed number ("2 1/2")
        const bool left = i > 0 && touches(nodes[i - 1], lastCodePoint(out), true);
        const bool right = i + 1 < pieces.size() && touches(nodes[i + 1], firstCodePoint(pieces[i + 1]), false);
        // With a term on the right as well, the mixed number is given up for brackets: 2, 1/2, x
        // becomes "2(1/2)x".
        if (left && !right && lastIsNumber(nodes, i))
          piece = " " + piece;
        else if (left || right)
          piece = "(" + piece + ")";
      } else if (i > 0 && scriptedEnd(nodes[i - 1]) && startsTerm(firstCodePoint(piece))) {
        // An operator after a script gets no blank, so "x^2+1" stays together; an opening bracket
        // does get one.
        piece = " " + piece;  // "x^2 y", not "x^2y"
      }
      out += piece;
    }
    return out;
  }

  std::string node(const Node& n) {
    switch (n.kind) {
      case Kind::Row: return row(n);
      case Kind::Run: {
        std::string out;
        // Token texts are joined without escaping; MathML escapes the finished text as a whole.
        for (const auto& t : tokensOf(n)) out += t.text;
        return out;
      }
      case Kind::Frac:
        // a+b over c becomes "(a+b)/c". A fraction without a bar uses the broken bar sign, so it
        // is not taken for a division.
        return operand(argument(n, 0)) + (n.Type == "noBar" ? "\xC2\xA6" : "/") + operand(argument(n, 1));
      case Kind::Rad:
        // Gives "√x" for a single term and "√(x+1)" for a longer radicand.
        if (n.Hide || argument(n, 0).Children.empty()) return "\xE2\x88\x9A" + script(argument(n, 1));
        // the n-th root as the power it is, a compound degree grouped: x^(1/(n+1))
        return base(argument(n, 1)) + "^(1/" + script(argument(n, 0)) + ")";
      case Kind::Sup: return base(argument(n, 0)) + "^" + script(argument(n, 1));
      case Kind::Sub: return base(argument(n, 0)) + "_" + script(argument(n, 1));
      case Kind::SubSup:
        return base(argument(n, 0)) + "_" + script(argument(n, 1)) + "^" + script(argument(n, 2));
      case Kind::PreSubSup:
        // The blank separates the raised script from the base that follows it.
        return "_" + script(argument(n, 0)) + "^" + script(argument(n, 1)) + " " + base(argument(n, 2));
      // The character is used as stored, since a combining mark belongs directly after what it
      // marks.
      case Kind::Acc: return base(argument(n, 0)) + n.Chr;
      case Kind::Bar: return base(argument(n, 0)) + std::string(n.Pos == "top" ? kOverline : kLowLine);
      case Kind::Matrix: {
        std::string out;
        for (std::size_t r = 0; r < n.Children.size(); ++r) {
          if (r > 0) out += "; ";
          const auto& cells = n.Children[r].Children;
          // Blanks separate cells and semicolons rows, so a cell of several terms is bracketed:
          // "(a+b) c; d e".
          for (std::size_t c = 0; c < cells.size(); ++c) out += (c > 0 ? " " : "") + script(cells[c]);
        }
        return out;
      }
      case Kind::EqArr: {
        std::string out;
        for (std::size_t r = 0; r < n.Children.size(); ++r) out += (r > 0 ? "; " : "") + row(n.Children[r]);
        return out;
      }
      case Kind::Delim: {
        std::string out = n.Beg;
        // The brackets come from the node itself, so its rows need no further grouping.
        for (std::size_t i = 0; i < n.Children.size(); ++i) out += (i > 0 ? n.Sep : "") + row(n.Children[i]);
        return out + n.End;
      }
      case Kind::Nary: {
        std::string out = n.Chr;
        // For a sum from i=1 to n of x this builds "∑_(i=1)^n x": the lower limit has three tokens
        // and is grouped, the upper one has one.
        if (!n.SubHide && !argument(n, 0).Children.empty()) out += "_" + script(argument(n, 0));
        if (!n.SupHide && !argument(n, 1).Children.empty()) out += "^" + script(argument(n, 1));
        const std::string e = operand(argument(n, 2));
        // With nothing to operate on, the operator ends without a trailing blank.
        return e.empty() ? out : out + " " + e;
      }
      case Kind::Func: {
        const Node& e = argument(n, 1);
        const std::string name = row(argument(n, 0));
        // An argument with its own brackets follows the name directly, "sin(x)" and not
        // "sin((x))"; a bare x gives "sin x" and x+1 gives "sin(x+1)".
        if (bracketed(e)) return name + row(e);
        return name + (single(e) ? " " + row(e) : "(" + row(e) + ")");
      }
      case Kind::LimLow: return base(argument(n, 0)) + "_" + script(argument(n, 1));
      case Kind::LimUpp: return base(argument(n, 0)) + "^" + script(argument(n, 1));
      case Kind::GroupChr: return n.Chr + script(argument(n, 0));
      case Kind::Phant: return {};  // it takes room and shows nothing
    }
    return {};
  }

 private:
  // One token, or a group in its own delimiters: it reads as one term wherever it stands.
  static bool single(const Node& r) {
    // An empty argument counts as one term, so that no empty brackets are written for it.
    if (r.Children.empty()) return true;
    if (r.Children.size() != 1) return false;
    const Node& c = r.Children[0];
    if (c.kind == Kind::Run) {
      const auto t = tokensOf(c);
      // "12" is one token and stays bare, while "ab" in an ordinary run is two and is grouped.
      // Plain text with a blank in it is grouped too.
      return t.size() == 1 && (t[0].cls != Token::Class::Text || t[0].text.find(' ') == std::string::npos);
    }
    return bracketed(r);
  }

  static bool bracketed(const Node& r) {
    // One fence is enough; a delimiter node with neither shows no brackets and doesn't count.
    return r.Children.size() == 1 && r.Children[0].kind == Kind::Delim &&
           (!r.Children[0].Beg.empty() || !r.Children[0].End.empty());
  }

  // A script, a radicand, a cell: grouped unless one term.
  std::string script(const Node& r) { return single(r) ? row(r) : "(" + row(r) + ")"; }

  // The base of a script or an accent: one term, or an accented term.
  std::string base(const Node& r) {
    if (single(r)) return row(r);
    // An accented x can take a script directly, but a base that has a script itself is grouped:
    // "(x^2)^3".
    if (r.Children.size() == 1 && (r.Children[0].kind == Kind::Acc || r.Children[0].kind == Kind::Bar)) return row(r);
    return "(" + row(r) + ")";
  }

  // An operand of a fraction or an n-ary operator: scripts, roots and accents bind tighter than
  // the fraction bar, so they stand bare; sums, products of terms and other fractions are grouped.
  std::string operand(const Node& r) {
    if (single(r)) return row(r);
    if (r.Children.size() == 1) {
      // These stay bare, as in "x^2/y". A fraction inside a fraction is not listed and gives
      // "(a/b)/c"; a function gives "(sin x)/x".
      switch (r.Children[0].kind) {
        case Kind::Sup:
        case Kind::Sub:
        case Kind::SubSup:
        case Kind::Rad:
        case Kind::Acc:
        case Kind::Bar:
        case Kind::LimLow:
        case Kind::LimUpp: return row(r);
        default: break;
      }
    }
    return "(" + row(r) + ")";
  }

  // Whether a neighbour joins a fraction without an operator between them: any structure (a root,
  // a bracket, another fraction), and text whose edge is no operator, or a fence that closes on
  // the left or opens on the right.
  static bool touches(const Node& neighbour, char32_t edge, bool left) {
    // An edge of 0 means there is no text on that side to join with.
    if (edge == 0) return false;
    if (neighbour.kind != Kind::Run) return true;
    // Fences are operators too, so this must come before the last test: ")" on the left joins the
    // fraction, "(" on the left does not.
    if (left ? isClosing(edge) : isOpening(edge)) return true;
    return !isOperator(edge);
  }

  static bool lastIsNumber(const std::vector<Node>& nodes, std::size_t i) {
    if (i == 0) return false;
    const Node& prev = nodes[i - 1];
    if (prev.kind != Kind::Run) return false;
    const auto t = tokensOf(prev);
    // The last token decides, so a run "x+2" before 1/2 still makes "x+2 1/2". Digits in plain
    // text are not a number token and don't count.
    return !t.empty() && t.back().cls == Token::Class::Number;
  }

  static bool scriptedEnd(const Node& n) {
    // Kinds whose linear form ends in a script, where a following letter or digit would seem to
    // belong to that script.
    return n.kind == Kind::Sup || n.kind == Kind::Sub || n.kind == Kind::SubSup || n.kind == Kind::LimLow ||
           n.kind == Kind::LimUpp;
  }

  // True for letters, digits and opening brackets; other operators already end the script by
  // themselves.
  static bool startsTerm(char32_t c) { return c != 0 && (!isOperator(c) || isOpening(c)); }
};

}  // namespace

// The top level goes through sequence like any nested row, so the same spacing and grouping apply
// there.
std::string LinearText(const word::records::SeldonMath& math) { return LinearWriter().sequence(math.Nodes); }

std::string MathML(const word::records::SeldonMath& math) {
  std::string out = math.Display ? "<math display=\"block\"" : "<math";
  // The linear text can contain characters with a meaning in markup, such as <, so it is escaped
  // once here for the attribute.
  out += " alttext=\"" + html::EscapeString(LinearText(math)) + "\">";
  MathWriter writer;
  // The math element takes any number of children, so the top-level nodes need no mrow around
  // them.
  for (const auto& n : math.Nodes) writer.node(n, out);
  return out + "</math>";
}

}  // namespace cbt::reader::word::math
