#pragma once
// The two restore routes (the master data and one question bank) take back the archives this
// server wrote, which carry stored files without any cap of their own: an upload limit of their
// own (SERVER_MAX_RESTORE_SIZE) instead of the server-wide one, an archive that would not fit in
// the storage folder refused on the request head, and one answer for a restore whose stored
// files were not all written.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "api/registrars.hpp"
#include "dto/skipped_dto.hpp"

namespace cbt::api {

// The service operation: the saved archive's path in; out, the number of stored files that could
// not be written, the texts not stored as they came and, for a restore that rebuilds caches,
// whether it did.
using RestoreFn = std::function<dto::RestoreResult(Context&, const std::string& archivePath)>;

// Adds POST `pattern` behind `guards`, with the 300-second deadline. The archive comes in the
// multipart field "master" (none: bare 400). A declared body larger than the free space of the
// storage folder is answered 507 "01" before the body is read. Success answers "00", or 200
// with "01" and the number of stored files not written (the data is restored all the same); the
// data is the empty text or the texts not stored as they came
// ([{"soal_id", "jawaban_soal_id", "text", "stored", "reason"}]); for a restore that rebuilds
// caches it is {"caches_rebuilt": true|false, "texts": [...]}.
void RestoreRoute(Router& r, std::string pattern, std::vector<http::Middleware> guards, const config::Config& cfg,
                  RestoreFn restore);

}  // namespace cbt::api
