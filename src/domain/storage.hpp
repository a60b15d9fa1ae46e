#pragma once
// The storage helper: the three names of a stored file, images stored from data URLs and the two
// backup archives. Every stored file lies in the storage folder (STORAGE_PATH); a storage path is
// relative to it, "/"-separated, without a leading "/".
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.hpp"

namespace cbt::domain {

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
  // limits by name (util/image.hpp), parse::Busy when the workers' share for pictures is full;
  // logs nothing. The picture is decoded and encoded in a parse worker within the context's
  // deadline; its PNG goes to the file in pieces as the worker answers, through `piece` when given
  // (which may refuse by throwing), and a refusal leaves no file.
  virtual std::string StoreBase64Image(const Context& ctx, std::string_view target, std::string_view data,
                                       const std::function<void(std::string_view)>& piece = {}) = 0;
};

}  // namespace cbt::domain
