#pragma once
#include <string>

#include "util/fields.hpp"

namespace cbt::dto {

// What the media service stores. Data-URL mode: Media is the image as a data URL. Binary mode:
// Media is the server path of an uploaded file; only the multipart route sets IsBinnary.
struct CreateMediaReq {
  std::string ParentId;
  std::string Media;
  bool IsBinnary = false;
  // Data-URL mode: Media is still the JSON string's content as sent (its escapes not read; the
  // picture's worker reads them). Never bound from a body.
  bool MediaJsonEscaped = false;
};
CBT_RECORD(CreateMediaReq,
  CBT_FIELD(ParentId, "parent_id", ""),
  CBT_FIELD(Media, "media", ""),
  CBT_FIELD(IsBinnary, "is_binnary", ""))

// The JSON body of the data-URL route: it has no mode field, so a client can never make the
// server read a file of its choosing.
struct CreateMediaBody {
  std::string ParentId;
  std::string Media;
};
CBT_RECORD(CreateMediaBody,
  CBT_FIELD(ParentId, "parent_id", ""),
  CBT_FIELD(Media, "media", ""))

}  // namespace cbt::dto
