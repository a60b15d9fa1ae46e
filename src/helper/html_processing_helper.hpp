#pragma once
// The HTML page reader: a zip holding one HTML page saved by a word processor, with its images,
// into parsed questions. The page is walked once as a stream of tokens (a tree builder would
// repair the unclosed cells that these pages contain); the position in the tables decides what
// a token is, and the question and option cells are copied token by token in the tokenizer's
// normal form, so an escaped "<" of the page stays escaped. End tags without a matching start tag
// change no position.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/document_reader.hpp"

namespace cbt::helper {

std::shared_ptr<domain::HTMLProcessingHelper> NewHtmlProcessingHelper();

// The records of one page. `images` maps the last two segments of an image entry's name
// ("Soal_files/image001.png") to its storage path. Exposed for tests.
std::vector<dto::Soul> ReadHtmlPage(std::string_view page,
                                    const std::unordered_map<std::string, std::string>& images);

}  // namespace cbt::helper
