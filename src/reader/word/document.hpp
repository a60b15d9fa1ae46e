#pragma once
// The Word reader: a .docx package whose body tables follow the question table (key rows TS, KD,
// KJ, ABS by name, the question row, then one row per option) into parsed questions, with every
// image of the package stored in the bank's media folder. Cell content becomes HTML: paragraphs
// with bold, underline, italic, superscript and subscript runs, inline pictures, list paragraphs
// and nested tables, and what the formatting says of direction, strikes, colours and capitals
// (reader/word/formatting.hpp). Run text is HTML-escaped, so "a < b" in a document stays text.
//
// The package is read in a parse worker (reader/jobs/document_job.hpp): its parts are counted against
// the document's bounds while they are decompressed, and the images are stored by the server once
// the reading succeeded.
#include <memory>
#include <string>
#include <string_view>

#include "domain/document_reader.hpp"

namespace cbt::reader::word {

std::shared_ptr<domain::WordProcessingHelper> NewWordProcessingHelper();

// The reader of the job kind kWordJob, as the parse workers run it.
std::string ReadWordJob(std::string_view input);

}  // namespace cbt::reader::word
