#pragma once
// The front ends compiled into the binary and the read-only stored-file route.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/router.hpp"
#include "http/types.hpp"

namespace cbt::http {

// Content-Type by file extension (letter case ignored); application/octet-stream when unknown.
std::string_view mime_type(std::string_view path);

// Serves the embedded tree ("stu" or "adm") below mount_prefix ("/" or "/adm"), with
// "Cache-Control: public, max-age=<cache_seconds>". "/" and folder paths serve their index.html.
// A path with no file falls through to the later routes. Register it as GET "<prefix>/*".
Handler embedded_site(std::string tree, std::string mount_prefix, std::int64_t cache_seconds);

// Registers embedded_site as GET "<mount_prefix>/*" ("/*" for "/"), answering the paths it has a
// file for on the I/O thread (memory only, no hand-off to the workers).
void serve_embedded(Router& router, std::string tree, std::string mount_prefix, std::int64_t cache_seconds);

// Serves files of the storage folder as downloads for GET "/wormhole/*" (the rest of the path is
// the path below storage_root). Refused with 404, never served: "..", NUL, encoded slashes or
// backslashes, anything that is not a regular file (no listings), the trash-log folder
// "violation", and anything whose real path leaves the storage folder (symlinks out). Range is
// ignored. Files are read from disk at each request, so they are always current; compressed
// copies are kept by Compression, for the window given there (the same asset cache time).
Handler stored_files(std::string storage_root, std::int64_t cache_seconds);

}  // namespace cbt::http
