#pragma once
// The media library: one folder per owning record (in practice a question bank) below the storage
// folder, with a directory row for the folder and a file row for every stored file.
#include <string>
#include <vector>

#include "domain/db.hpp"
#include "dto/media_request.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"
#include "util/types.hpp"

namespace cbt::domain {

// The prefix of every media folder's name; a new ULID follows it.
inline constexpr const char* kMediaDirectoryPrefix = "directory-media-";

// A row of "medias". Directory row: Name is the folder's name directly under the storage folder,
// ParentId the owner's id. File row: Name is the file's storage path ("<folder>/<file>"), ParentId
// the directory row's id.
struct Media {
  std::string Id;
  std::string Name;
  bool IsDirectory = false;
  NullString ParentId;
  NullTime CreatedAt;
  NullTime UpdatedAt;
};
CBT_RECORD(Media,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Name, "name", ""),
  CBT_FIELD(IsDirectory, "is_directory", ""),
  CBT_FIELD(ParentId, "parent_id", ""),
  CBT_FIELD(CreatedAt, "created_at", ""),
  CBT_FIELD(UpdatedAt, "updated_at", ""))

class MediaRepository {
 public:
  virtual ~MediaRepository() = default;
  // Removes every row inside the transaction (master-data restore).
  virtual void DeleteAllTx(const Context& ctx, Tx& tx) = 0;
  // Every row, no order (master-data backup).
  virtual std::vector<Media> Find(const Context& ctx) = 0;
  // The owner's directory row; a zero record (empty Id) when it has none.
  virtual Media FindByParentId(const Context& ctx, const std::string& parentId) = 0;
  // Every row whose parent is one of the ids, no order; an empty list matches nothing.
  virtual std::vector<Media> FindByParentIds(const Context& ctx, const std::vector<std::string>& parentIds) = 0;
  virtual void Save(const Context& ctx, const Media& media) = 0;
  // All rows in one transaction (split under the statement parameter limit); an empty list inserts nothing.
  virtual void SaveAllTx(const Context& ctx, Tx& tx, const std::vector<Media>& medias) = 0;
  virtual void SaveTx(const Context& ctx, Tx& tx, const Media& media) = 0;
};

class MediaService {
 public:
  virtual ~MediaService() = default;
  // Stores the upload in the owner's media folder and returns the file's public URL.
  virtual std::string Store(const Context& ctx, const dto::CreateMediaReq& req) = 0;
};

}  // namespace cbt::domain
