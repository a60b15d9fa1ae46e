#pragma once
// The storage helper: the three names of a stored file, images stored from data URLs and the two
// backup archives. Every stored file lies in the storage folder (STORAGE_PATH); a storage path is
// relative to it, "/"-separated, without a leading "/".
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errors.hpp"
#include "util/context.hpp"

namespace cbt::domain {

// A data URL as a route hands it on to be stored: its text, and whether that text is still a JSON
// string's content as the client sent it (the route found it in the body without parsing the
// body, so its escapes are read by the worker that decodes the picture).
struct DataURLText {
  std::string_view text;
  bool json_escaped = false;
  DataURLText(std::string_view t, bool escaped = false) : text(t), json_escaped(escaped) {}
  DataURLText(const std::string& t) : text(t) {}
  DataURLText(const char* t) : text(t) {}
};

// A data URL handed on as it stood in a JSON body whose string it turned out not to be (a raw
// control character, a malformed escape): the route answers it as the body it could not bind.
inline const DomainError ErrDataURLNotJSON{"ErrDataURLNotJSON", "the picture's text is not a JSON string"};

class StorageHelper {
 public:
  virtual ~StorageHelper() = default;

  // SERVER_ASSET_URL + "/wormhole/" + path; nothing is cleaned or checked.
  virtual std::string GetAssetURL(std::string_view path) const = 0;

  // Removes every occurrence of SERVER_ASSET_URL + "/wormhole/" (public URLs back to storage paths,
  // alone or inside HTML).
  virtual std::string ReverseAssetPath(std::string_view text) const = 0;

  // The master-data archive: writes the payload to target/"data-master-<ULID>.qorv" and the archive
  // target/"data-master-<ULID>.qorv.zip" holding "backup.qorv" and every stored file (see
  // helper/backup_archive.hpp for the layout). Returns the archive's storage path. Failures are
  // logged (ERROR, attribute "ID") and thrown; the files written so far stay. The context's
  // deadline, if any, bounds the archive writing.
  virtual std::string StoreBackup(const Context& ctx, std::string_view target, std::string_view payload) = 0;

  // The archive of one question bank: target/"<code>-banksoal-<ULID>.qorv" and its ".zip", holding
  // "backup.qorv" and the files of each listed media folder (duplicates once, a missing folder
  // contributes nothing). The code is made one safe file-name element.
  virtual std::string StoreBanksoalBackup(const Context& ctx, std::string_view target, std::string_view kode,
                                          std::string_view payload, const std::vector<std::string>& folders) = 0;

  // Stores a "data:image/png;base64,…" or "data:image/jpeg;base64,…" picture as PNG under
  // target/"<UUID>.png|jpeg" and returns that storage path. Throws domain::Failure with
  // "invalid image, base64 invalid cannot read the stream", "invalid image, extension not support"
  // or the decoder's / file system's failure, a picture refused by its bounds or its worker's
  // limits by name (reader/pictures/image.hpp), reader::pool::Busy when the workers' share for pictures is full;
  // logs nothing. The picture is decoded and encoded in a parse worker within the context's
  // deadline, the data URL's steps included (its base64 is decoded there, not here); the worker
  // writes the PNG into a file made for its job alone, and the server copies it, held to the job's
  // bounds (reader/pictures/written_picture.hpp), into a temporary file of the target folder that
  // no worker held, renamed into place once checked. `written`, when given, is told the PNG's size
  // before it is copied and may refuse by throwing; a refusal leaves no file (nor the folder, when
  // this upload made it).
  virtual std::string StoreBase64Image(const Context& ctx, std::string_view target, const DataURLText& data,
                                       const std::function<void(std::uint64_t bytes)>& written = {}) = 0;
};

}  // namespace cbt::domain
