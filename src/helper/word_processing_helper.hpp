#pragma once
// The Word reader: a .docx package whose body tables follow the question table (key rows TS, KD,
// KJ, ABS by name, the question row, then one row per option) into parsed questions, with every
// image of the package stored in the bank's media folder. Cell content becomes HTML: paragraphs
// with bold, underline, italic, superscript and subscript runs, inline pictures, list paragraphs
// and nested tables. Run text is HTML-escaped, so "a < b" in a document stays text.
#include <memory>

#include "domain/document_reader.hpp"

namespace cbt::helper {

std::shared_ptr<domain::WordProcessingHelper> NewWordProcessingHelper();

}  // namespace cbt::helper
