// Decoding of the footnotes and endnotes parts.
#include "reader/word/records/notes.hpp"

#include <pugixml.hpp>

namespace cbt::reader::word::records {

// Parses one notes part, goes through the direct children of its root and turns each ordinary note
// into an id with its decoded blocks, in document order. Ids are neither checked nor deduplicated,
// so a note without one is kept with an empty id.
std::vector<SeldonNote> DecodeNotes(std::string_view xml) {
  pugi::xml_document doc;
  ParseWordPart(xml, doc);
  const auto root = doc.document_element();
  const auto name = LocalName(root.name());
  if (name != "footnotes" && name != "endnotes")
    throw WordDecodeError("expected element type <footnotes> or <endnotes> but have <" + std::string(name) + ">");
  std::vector<SeldonNote> out;
  for (auto c : root.children()) {
    if (c.type() != pugi::node_element) continue;
    const auto kind = LocalName(c.name());
    if (kind != "footnote" && kind != "endnote") continue;
    const std::string type = LocalAttribute(c, "type");
    if (!type.empty() && type != "normal") continue;
    out.push_back({LocalAttribute(c, "id"), DecodeBlocks(c)});
  }
  return out;
}

}  // namespace cbt::reader::word::records
