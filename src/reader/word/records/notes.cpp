// Decoding of the footnotes and endnotes parts.
#include "reader/word/records/notes.hpp"

#include <pugixml.hpp>

namespace cbt::dto {
namespace {

std::string_view local(const char* name) {
  std::string_view n(name);
  const auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

std::string attr(const pugi::xml_node& n, std::string_view name) {
  std::string out;
  for (auto a : n.attributes())
    if (local(a.name()) == name) out = a.value();
  return out;
}

}  // namespace

std::vector<SeldonNote> DecodeNotes(std::string_view xml) {
  pugi::xml_document doc;
  ParseWordPart(xml, doc);
  const auto root = doc.document_element();
  const auto name = local(root.name());
  if (name != "footnotes" && name != "endnotes")
    throw WordDecodeError("expected element type <footnotes> or <endnotes> but have <" + std::string(name) + ">");
  std::vector<SeldonNote> out;
  for (auto c : root.children()) {
    if (c.type() != pugi::node_element) continue;
    const auto kind = local(c.name());
    if (kind != "footnote" && kind != "endnote") continue;
    const std::string type = attr(c, "type");
    if (!type.empty() && type != "normal") continue;
    out.push_back({attr(c, "id"), DecodeBlocks(c)});
  }
  return out;
}

}  // namespace cbt::dto
