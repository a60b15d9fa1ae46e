#pragma once
// The pictures of one Word package as a reading shows them, by relationship id, in the parse
// worker: an image of a shown type as the package holds it (planned as a copy of its entry; an
// SVG only when the judge of question texts finds no active content in it), a
// WMF or EMF picture drawn as SVG (planned as bytes the reading made), a picture cropped in Word
// (a:srcRect) cut to what Word shows with libvips (planned as made bytes too, so the part the
// teacher cropped away is never shown). What a relationship names but cannot be shown comes back
// as the reason, for the reading to leave its question out.
//
// Made bytes are bounded together against the upload's size (MadeImagesBound); a reading past
// that is refused by name. Each picture is made once however often the document shows it.
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "reader/word/records/parts.hpp"
#include "reader/jobs/archive.hpp"
#include "reader/metafiles/convert.hpp"

namespace cbt::reader::word {

class WordPictures {
 public:
  // `uploadBytes`: the size of the upload, which bounds the bytes the reading makes.
  WordPictures(jobs::DocumentArchive& archive, std::string mediaDir, std::vector<jobs::PlannedImage>& plan,
               std::uint64_t uploadBytes);

  // Notes an entry of the package (keyed as relationship targets are); an image of a shown type is
  // planned as a copy at once. Whether the entry was such an image.
  bool Add(const helper::ArchiveReader::Entry& entry, const std::string& key);
  // The relationship ids, each to the key of its target (external targets have none).
  void Relate(const std::string& id, const std::string& key);

  struct Shown {
    std::string path;  // the stored picture's storage path; "" when nothing is shown
    bool vector = false;  // an SVG, shown with its extent
    std::string lost;  // what cannot be shown ("a WMF picture that could not be drawn: ..."), else ""
  };
  // The picture of relationship `id`, whole, or cut to `crop`. A relationship that names nothing
  // in the package (a link out of it, a missing entry) shows nothing and loses nothing here.
  Shown Picture(const std::string& id, const word::records::SeldonSrcRect* crop = nullptr);
  // A picture the reading drew (a shape, as SVG), judged as every SVG is and planned as bytes made
  // from the entry it was drawn from.
  Shown Drawing(std::string svg, const helper::ArchiveReader::Entry& from);

 private:
  enum class Type { Image, Metafile, Other };
  struct Known {
    const helper::ArchiveReader::Entry* entry = nullptr;
    Type type = Type::Other;
    metafiles::MetafileType metafile = metafiles::MetafileType::Wmf;
    std::string path;  // Image: the planned copy
    std::string lost;  // Image: why it cannot be shown (an SVG the judge refused)
  };
  Shown whole(const Known& k);
  Shown cropped(const Known& k, const word::records::SeldonSrcRect& crop);
  std::string plan(const Known& k, std::string bytes, std::string_view ext);
  std::string readMetafile(const helper::ArchiveReader::Entry& entry, metafiles::MetafileType type);

  jobs::DocumentArchive& archive_;
  std::string mediaDir_;
  std::vector<jobs::PlannedImage>& plan_;
  std::uint64_t madeBound_, made_ = 0;
  std::unordered_map<std::string, Known> byKey_;
  std::unordered_map<std::string, std::string> byId_;
  std::unordered_map<std::string, Shown> drawn_;                 // metafiles by key
  std::map<std::pair<std::string, std::string>, Shown> crops_;  // by key and crop
};

// The picture cut to the crop, in the type its extension names (".png", ".jpg", ".jpeg",
// ".gif"): PNG for a PNG or GIF, JPEG for a JPEG; `ext` becomes the extension of what is
// returned. The loader is the one of the extension, failing on any error, and a picture of more
// than `maxPixels` is refused before its pixels are decoded. Throws std::runtime_error.
std::string CropPicture(std::string_view bytes, std::string& ext, const word::records::SeldonSrcRect& crop,
                        std::uint64_t maxPixels);

}  // namespace cbt::reader::word
