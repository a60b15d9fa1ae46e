#pragma once
// Uploads whose handling depends on the client's file name (the document import picks its reader
// by it) get it back: the file is renamed to that name inside the request's own upload folder,
// which is removed after the request like the streamed file itself.
#include <string>

#include "http/types.hpp"

namespace cbt::api {

// The path of the upload under its client's file name (its last element); the streamed path when
// the client gave no usable name. Throws domain::Failure when the rename fails.
std::string ClientNamedPath(const http::UploadedFile& file);

}  // namespace cbt::api
