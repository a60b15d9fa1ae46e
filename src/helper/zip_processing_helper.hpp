#pragma once
// The image-zip reader: one image multiple-choice question (type code "PGC") per image whose file
// name is <key>_<answer>_<option count>.<svg|png|jpg|jpeg> (extension in any case), in ascending
// byte order of the keys ("1", "10", "2").
#include <memory>

#include "domain/document_reader.hpp"

namespace cbt::helper {

std::shared_ptr<domain::ZIPProcessingHelper> NewZipProcessingHelper();

}  // namespace cbt::helper
