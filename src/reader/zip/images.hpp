#pragma once
// The image-zip reader: one image multiple-choice question (type code "PGC") per image whose file
// name is <key>_<answer>_<option count>.<svg|png|jpg|jpeg> (extension in any case), in ascending
// byte order of the keys ("1", "10", "2"). A picture that makes no question (by its extension or
// its bytes: HEIC, WebP, GIF, a JPEG misnamed) is named with its reason among the reading's passed
// pictures. The archive is read in a parse worker (reader/jobs/document_job.hpp) and the images
// are stored by the server once the reading succeeded, as their bare copies.
#include <memory>
#include <string>
#include <string_view>

#include "domain/document_reader.hpp"

namespace cbt::reader::zip {

std::shared_ptr<domain::ZIPProcessingHelper> NewZipProcessingHelper();

// The reader of the job kind kImageZipJob, as the parse workers run it.
std::string ReadImageZipJob(std::string_view input);

}  // namespace cbt::reader::zip
