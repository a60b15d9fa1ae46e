#include "reader/metafiles/convert.hpp"

#include <emf2svg.h>
#include <libwmf/api.h>
#include <libwmf/ipa.h>
#include <libwmf/macro.h>
#include <libwmf/svg.h>
#include <pugixml.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "reader/metafiles/framing.hpp"
#include "util/strings.hpp"

namespace cbt::reader::metafiles {
namespace {

#include "reader/word/records/symbol_fonts.inc"

// ---- WMF (libwmf) ----------------------------------------------------------------------------------

// libwmf's allocations, each with its size in front, against a budget: past it an allocation
// fails, which libwmf answers as wmf_E_InsMem and the picture is refused by name.
struct Allocations {
  std::size_t held = 0, most = 0;
  static constexpr std::size_t kHead = alignof(std::max_align_t);

  static void* allocate(void* context, std::size_t size) {
    auto* a = static_cast<Allocations*>(context);
    if (size > a->most - a->held) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(size + kHead));
    if (!block) return nullptr;
    std::memcpy(block, &size, sizeof size);
    a->held += size;
    return block + kHead;
  }
  static void release(void* context, void* mem) {
    if (!mem) return;
    auto* a = static_cast<Allocations*>(context);
    auto* block = static_cast<unsigned char*>(mem) - kHead;
    std::size_t size;
    std::memcpy(&size, block, sizeof size);
    a->held -= size;
    std::free(block);
  }
  static void* reallocate(void* context, void* mem, std::size_t size) {
    if (!mem) return allocate(context, size);
    auto* a = static_cast<Allocations*>(context);
    auto* block = static_cast<unsigned char*>(mem) - kHead;
    std::size_t old;
    std::memcpy(&old, block, sizeof old);
    if (size > old && size - old > a->most - a->held) return nullptr;
    auto* grown = static_cast<unsigned char*>(std::realloc(block, size + kHead));
    if (!grown) return nullptr;
    std::memcpy(grown, &size, sizeof size);
    a->held = a->held - old + size;
    return grown + kHead;
  }
};

// The SVG as libwmf writes it, into a string that refuses to grow past its bound.
struct Output {
  std::string text;
  std::size_t most = 0;
  bool overflowed = false;

  static int puts(char* s, void* context) {
    auto* o = static_cast<Output*>(context);
    const std::size_t n = std::strlen(s);
    if (n > o->most - o->text.size()) {
      o->overflowed = true;
      return EOF;
    }
    o->text.append(s, n);
    return 0;
  }
  static int reset(void* context) {
    static_cast<Output*>(context)->text.clear();
    return 0;
  }
};

// A WMF's text is bytes of a Windows code page, and libwmf writes it into the SVG as it comes: a
// "<" or "&" in an equation's text would break the SVG, and markup in it would be read as markup.
// So every text is written as escaped UTF-8 here, before libwmf's own writer sees it: Symbol
// (the font equation editors set Greek letters and operators in) through its published table,
// any other font as Windows-1252, the code page Word's equation editors write.
char32_t windows1252(unsigned char c) {
  static constexpr char16_t k80[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                       0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  return c >= 0x80 && c < 0xA0 ? k80[c - 0x80] : c;
}

bool symbolFont(const char* name) {
  if (!name) return false;
  std::string n;
  for (const char* p = name; *p && n.size() < 16; ++p) n += static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p);
  return n == "symbol";
}

std::string escapedText(const char* text, bool symbol) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    char32_t c = symbol && *p >= 0x20 ? kSymbolFont[*p - 0x20] : windows1252(*p);
    if (c == 0) c = windows1252(*p);
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else if (c >= 0x20 || c == '\t') util::AppendUtf8(out, c);
    // control characters are no text XML can hold
  }
  return out;
}

thread_local void (*tDrawText)(wmfAPI*, wmfDrawText_t*) = nullptr;

void drawEscapedText(wmfAPI* api, wmfDrawText_t* draw) {
  char* original = draw->str;
  const wmfFont* font = draw->dc ? WMF_DC_FONT(draw->dc) : nullptr;
  std::string text = escapedText(original ? original : "", font && symbolFont(WMF_FONT_NAME(font)));
  draw->str = text.data();
  tDrawText(api, draw);
  draw->str = original;
}

const char* wmfErrorText(wmf_error_t e) {
  switch (e) {
    case wmf_E_InsMem: return "it needs more memory than a picture may take";
    case wmf_E_BadFile: return "it could not be read";
    case wmf_E_BadFormat: return "it is not a valid Windows metafile";
    case wmf_E_EOF: return "it ends early";
    default: return "it could not be drawn";
  }
}

std::string wmfToSvg(std::string_view bytes, const MetafileBounds& bounds) {
  Allocations alloc;
  alloc.most = bounds.allocBytes;
  wmfAPI_Options options{};
  options.context = &alloc;
  options.malloc = &Allocations::allocate;
  options.realloc = &Allocations::reallocate;
  options.free = &Allocations::release;
  options.function = wmf_svg_function;
  // no messages on the worker's error output: the refusal carries what went wrong
  const unsigned long flags =
      WMF_OPT_ALLOC | WMF_OPT_FUNCTION | WMF_OPT_IGNORE_NONFATAL | WMF_OPT_NO_ERROR | WMF_OPT_NO_DEBUG;
  // libwmf reads from its own copy (its memory input takes a writable buffer), which outlives it
  std::string input(bytes);
  wmfAPI* api = nullptr;
  if (wmf_api_create(&api, flags, &options) != wmf_E_None) {
    if (api) wmf_api_destroy(api);
    throw MetafileError("WMF picture: the reader could not start");
  }
  std::unique_ptr<wmfAPI, void (*)(wmfAPI*)> guard(api, [](wmfAPI* a) { wmf_api_destroy(a); });
  auto* functions = static_cast<wmfFunctionReference*>(api->function_reference);
  if (!functions || !functions->draw_text) throw MetafileError("WMF picture: the reader could not start");
  tDrawText = functions->draw_text;
  functions->draw_text = &drawEscapedText;
  auto fail = [](wmf_error_t e) { throw MetafileError(std::string("WMF picture: ") + wmfErrorText(e)); };
  if (auto e = wmf_mem_open(api, reinterpret_cast<unsigned char*>(input.data()), static_cast<long>(input.size()));
      e != wmf_E_None)
    fail(e);
  wmfD_Rect bbox{};
  if (auto e = wmf_scan(api, 0, &bbox); e != wmf_E_None) fail(e);
  unsigned int width = 0, height = 0;
  if (auto e = wmf_display_size(api, &width, &height, 72, 72); e != wmf_E_None) fail(e);
  const auto most = static_cast<unsigned long>(bounds.extent);
  if (width == 0 || height == 0 || width > most || height > most)
    throw MetafileError("WMF picture: it has no size a picture can have");
  Output out;
  out.most = bounds.outputBytes;
  wmfStream stream{&out, &Output::puts, &Output::reset};
  wmf_svg_t* svg = WMF_SVG_GetData(api);
  svg->out = &stream;
  svg->Description = nullptr;
  svg->bbox = bbox;
  svg->width = width;
  svg->height = height;
  // pictures inside the metafile become data URLs in the SVG, never files of their own
  svg->flags |= WMF_SVG_INLINE_IMAGES;
  svg->image.context = nullptr;
  svg->image.name = nullptr;
  const wmf_error_t played = wmf_play(api, 0, &bbox);
  svg->out = nullptr;
  if (out.overflowed) throw MetafileError("WMF picture: its drawing is larger than a picture may be");
  if (played != wmf_E_None) fail(played);
  return std::move(out.text);
}

// ---- EMF (libemf2svg) ------------------------------------------------------------------------------

std::string emfToSvg(std::string_view bytes, const MetafileBounds& bounds) {
  std::string input(bytes);
  generatorOptions options{};
  char ns[] = "";
  options.nameSpace = ns;
  options.verbose = false;
  options.emfplus = true;
  options.svgDelimiter = true;
  options.imgWidth = 0;  // the picture's own size
  options.imgHeight = 0;
  char* svg = nullptr;
  std::size_t length = 0;
  const int ok = emf2svg(input.data(), input.size(), &svg, &length, &options);
  std::unique_ptr<char, void (*)(void*)> owned(svg, std::free);
  if (!ok || !svg) throw MetafileError("EMF picture: it is not a valid enhanced metafile");
  if (length > bounds.outputBytes) throw MetafileError("EMF picture: its drawing is larger than a picture may be");
  return std::string(svg, length);
}

// What libwmf writes amiss, mended: a WMF polyline is a line, never filled (GDI fills polygons
// only), but libwmf leaves its fill to SVG's default, black; a picture inside the metafile is
// placed by its destination (x, y, width, height) and scaled again by a transform from its pixel
// size, which puts it far outside the drawing, so the destination alone is kept, stretched as
// Windows stretches it; Symbol text is Unicode now (drawEscapedText), which a browser's Symbol
// font, where there is one, would show in the font's own code again; and a shape filled while the
// background mode is transparent is drawn half transparent, where Windows fills it as opaque as
// its brush (the background mode concerns the gaps of hatches, dashes and text only): the glyphs
// equation editors draw as filled outlines would show grey.
void mendWmfDrawing(pugi::xml_node root) {
  for (auto n : root.select_nodes("//*[@style]")) {
    auto style = n.node().attribute("style");
    std::string v = style.value();
    if (const auto at = v.find("fill-opacity:0.5"); at != std::string::npos) {
      v.replace(at, std::strlen("fill-opacity:0.5"), "fill-opacity:1.0");
      style = v.c_str();
    }
  }
  for (auto n : root.select_nodes("//polyline")) {
    auto style = n.node().attribute("style");
    if (!style || std::string_view(style.value()).find("fill:") == std::string_view::npos) {
      if (!style) style = n.node().append_attribute("style");
      style = (std::string(style.value()) + (style.value()[0] ? "; " : "") + "fill:none").c_str();
    }
  }
  for (auto n : root.select_nodes("//image")) {
    pugi::xml_node image = n.node();
    double m[6];
    std::string_view t = image.attribute("transform").value();
    if (!t.starts_with("matrix(")) continue;
    t.remove_prefix(7);
    bool read = true;
    for (double& v : m) {
      while (!t.empty() && (t.front() == ' ' || t.front() == ',')) t.remove_prefix(1);
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec != std::errc()) read = false;
      t.remove_prefix(static_cast<std::size_t>(end - t.data()));
    }
    const double x = image.attribute("x").as_double(), y = image.attribute("y").as_double();
    if (read && m[1] == 0 && m[2] == 0 && m[0] > 0 && m[3] > 0 && std::fabs(m[4] - x) < 0.01 && std::fabs(m[5] - y) < 0.01) {
      image.remove_attribute("transform");
      image.append_attribute("preserveAspectRatio") = "none";
    }
  }
  for (auto n : root.select_nodes("//text")) {
    auto style = n.node().attribute("style");
    std::string v = style.value();
    if (const auto at = v.find("font-family:Symbol;"); at != std::string::npos) {
      v.replace(at, std::strlen("font-family:Symbol;"), "font-family:serif;");
      style = v.c_str();
    }
  }
}

// libemf2svg writes each text as a CDATA section. A CDATA section is no part of the HTML a question
// is judged as (its judge writes every one again as text), so a drawing holding one would never
// be stored as it came: each is written as the escaped character data it stands for, joined with
// the text beside it, which a browser shows alike.
void writeTextsAsCharacterData(pugi::xml_node node) {
  for (pugi::xml_node child = node.first_child(); child;) {
    pugi::xml_node next = child.next_sibling();
    if (child.type() == pugi::node_cdata) {
      pugi::xml_node prev = child.previous_sibling();
      if (prev && prev.type() == pugi::node_pcdata) {
        prev.set_value((std::string(prev.value()) + child.value()).c_str());
      } else {
        node.insert_child_before(pugi::node_pcdata, child).set_value(child.value());
      }
      node.remove_child(child);
      if (next && next.type() == pugi::node_pcdata) {
        pugi::xml_node joined = next.previous_sibling();
        joined.set_value((std::string(joined.value()) + next.value()).c_str());
        pugi::xml_node after = next.next_sibling();
        node.remove_child(next);
        next = after;
      }
    } else if (child.type() == pugi::node_element) {
      writeTextsAsCharacterData(child);
    }
    child = next;
  }
}

// The SVG as a browser shows it as a picture: well-formed XML whose root is an svg element in
// the SVG namespace (libwmf writes none, and a picture without it shows nothing). Written again
// from the parsed tree, so what is stored is exactly what was checked.
std::string asSvgPicture(const std::string& svg, MetafileType type) {
  const char* name = type == MetafileType::Wmf ? "WMF" : "EMF";
  pugi::xml_document doc;
  const auto parsed = doc.load_buffer(svg.data(), svg.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!parsed) throw MetafileError(std::string(name) + " picture: its drawing is no well-formed SVG");
  pugi::xml_node root = doc.document_element();
  std::string_view local = root.name();
  if (auto colon = local.find(':'); colon != std::string_view::npos) local.remove_prefix(colon + 1);
  if (local != "svg") throw MetafileError(std::string(name) + " picture: its drawing is no SVG");
  if (!root.attribute("xmlns")) root.prepend_attribute("xmlns") = "http://www.w3.org/2000/svg";
  // libwmf links the pictures inside a metafile with xlink:href, and declares no prefix for it
  if (!root.attribute("xmlns:xlink")) root.append_attribute("xmlns:xlink") = "http://www.w3.org/1999/xlink";
  // a picture given another size in the question scales to it only with a view box
  if (!root.attribute("viewBox")) {
    auto number = [](const char* v, double& n) {
      const std::string_view t(v);
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      const std::string_view unit(end, static_cast<std::size_t>(t.data() + t.size() - end));
      return ec == std::errc() && n > 0 && (unit.empty() || unit == "px");
    };
    double w = 0, h = 0;
    if (number(root.attribute("width").value(), w) && number(root.attribute("height").value(), h)) {
      char box[64];
      std::snprintf(box, sizeof box, "0 0 %g %g", w, h);
      root.append_attribute("viewBox") = box;
    }
  }
  if (type == MetafileType::Wmf) mendWmfDrawing(root);
  else writeTextsAsCharacterData(doc);
  // the document type names a DTD on the web; a picture needs none
  for (auto n = doc.first_child(); n;) {
    auto next = n.next_sibling();
    if (n.type() == pugi::node_doctype) doc.remove_child(n);
    n = next;
  }
  struct Writer final : pugi::xml_writer {
    std::string text;
    void write(const void* data, std::size_t size) override { text.append(static_cast<const char*>(data), size); }
  } writer;
  doc.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return R"(<?xml version="1.0" encoding="UTF-8"?>)" "\n" + writer.text;
}

}  // namespace

std::string CropSvgDrawing(std::string_view svg, double left, double top, double right, double bottom) {
  pugi::xml_document doc;
  if (!doc.load_buffer(svg.data(), svg.size(), pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_declaration))
    throw MetafileError("the drawing is no well-formed SVG");
  pugi::xml_node root = doc.document_element();
  double box[4] = {0, 0, 0, 0};
  {
    std::string_view v = root.attribute("viewBox").value();
    for (double& n : box) {
      while (!v.empty() && (v.front() == ' ' || v.front() == ',')) v.remove_prefix(1);
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || !std::isfinite(n)) throw MetafileError("the drawing has no view box to crop");
      v.remove_prefix(static_cast<std::size_t>(end - v.data()));
    }
  }
  const double keepW = 1 - left - right, keepH = 1 - top - bottom;
  if (box[2] <= 0 || box[3] <= 0 || keepW <= 0 || keepH <= 0) throw MetafileError("the drawing is cropped to nothing");
  char text[160];
  std::snprintf(text, sizeof text, "%g %g %g %g", box[0] + box[2] * left, box[1] + box[3] * top, box[2] * keepW,
                box[3] * keepH);
  root.attribute("viewBox") = text;
  for (const char* side : {"width", "height"}) {
    double n = 0;
    const std::string_view v = root.attribute(side).value();
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || !std::isfinite(n)) continue;
    std::snprintf(text, sizeof text, "%g", n * (side[0] == 'w' ? keepW : keepH));
    root.attribute(side) = text;
  }
  struct Writer final : pugi::xml_writer {
    std::string text;
    void write(const void* data, std::size_t size) override { text.append(static_cast<const char*>(data), size); }
  } writer;
  doc.save(writer, "", pugi::format_raw, pugi::encoding_utf8);
  return std::move(writer.text);
}

bool MetafileTypeOf(std::string_view ext, MetafileType& type) {
  if (ext.size() != 4 || ext[0] != '.') return false;
  std::string e;
  for (char c : ext.substr(1)) e += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (e == "wmf") type = MetafileType::Wmf;
  else if (e == "emf") type = MetafileType::Emf;
  else return false;
  return true;
}

std::string MetafileToSvg(std::string_view bytes, MetafileType type, const MetafileBounds& bounds) {
  const char* name = type == MetafileType::Wmf ? "WMF" : "EMF";
  if (bytes.size() > bounds.inputBytes)
    throw MetafileError(std::string(name) + " picture: larger than " + std::to_string(bounds.inputBytes >> 20) +
                        " MiB, more than a picture in a question may be");
  // neither library checks what it reads against the picture: the framing is checked first, and
  // an EMF is handed over without what follows its end record
  if (type == MetafileType::Wmf) CheckWmfFraming(bytes, bounds);
  else bytes = bytes.substr(0, CheckEmfFraming(bytes, bounds));
  const std::string svg = type == MetafileType::Wmf ? wmfToSvg(bytes, bounds) : emfToSvg(bytes, bounds);
  std::string out = asSvgPicture(svg, type);
  if (out.size() > bounds.outputBytes)
    throw MetafileError(std::string(name) + " picture: its drawing is larger than a picture may be");
  return out;
}

}  // namespace cbt::reader::metafiles
