#pragma once
// The notes parts of a Word package: word/footnotes.xml and word/endnotes.xml. A note (footnote,
// endnote) is blocks as a cell holds them, found by the id its reference in the document gives
// (footnoteReference/@id, endnoteReference/@id). The separator lines Word keeps among the notes
// (type separator, continuationSeparator, continuationNotice) are no notes.
#include <string>
#include <string_view>
#include <vector>

#include "reader/word/records/parts.hpp"

namespace cbt::reader::word::records {

struct SeldonNote {
  std::string ID;                     // attr "id"
  std::vector<SeldonMixed> Contents;  // its paragraphs and tables
};

// Decodes a notes part (root footnotes or endnotes); WordDecodeError as the document part's
// decoder throws it.
std::vector<SeldonNote> DecodeNotes(std::string_view xml);

}  // namespace cbt::reader::word::records
