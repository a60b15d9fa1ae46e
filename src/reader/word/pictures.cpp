/*
 * Turns a relationship id and an optional crop into a stored picture's path or the reason it
 * cannot be shown. Add and Relate fill two maps, and Picture follows them from id to key to entry,
 * then hands over to whole or cropped. Copies of images are planned as soon as Add sees them,
 * while metafiles and crops are made on first use and their results kept, reasons included. Bytes
 * made here go through plan, which counts them against one bound. Errors about a single picture
 * become a reason, but DomainError and bad_alloc pass through to the caller.
 */
#include "reader/word/pictures.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "domain/document_bounds.hpp"
#include "reader/word/objects.hpp"
#include "reader/pictures/image.hpp"
#include "reader/pictures/image_vips.hpp"

namespace cbt::reader::word {
namespace {

// A picture is read row by row, top to bottom, but an interlaced PNG or a progressive JPEG is
// decoded whole: a picture whose pixels would take more than this, well below a worker's memory
// limit, is refused from its header, so that the verdict is the picture's and not the limit's.
constexpr std::uint64_t kMostPictureBytes = 256ULL << 20;

std::string vipsError(std::string_view what) {
  const std::string text = pictures::TakeVipsError("");
  return std::string(what) + (text.empty() ? "" : ": " + text);
}

// Drops one reference when the owner goes out of scope; unique_ptr does not call it for a null
// image.
struct Unref {
  void operator()(VipsImage* i) const { g_object_unref(i); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

// One side's cut in pixels: 1/1000 of a percent of `size`; a negative cut (added space) is none.
int cut(std::int64_t thousandths, int size) {
  if (thousandths <= 0) return 0;
  // Capped at 100000, so one cut is at most the whole side. 12500 of 800 pixels is 12.5%, a cut of
  // 100.
  const double px = std::round(static_cast<double>(size) * static_cast<double>(std::min<std::int64_t>(thousandths, 100000)) / 100000.0);
  return static_cast<int>(px);
}

// The numbers go in as given, unclamped, so crops that cut alike but are written differently have
// separate keys. The commas keep 1,11 apart from 11,1.
std::string cropKey(const word::records::SeldonSrcRect& c) {
  return std::to_string(c.L) + "," + std::to_string(c.T) + "," + std::to_string(c.R) + "," + std::to_string(c.B);
}

// False when no side is positive: such a crop removes nothing, and Picture then shows the whole
// picture without re-encoding it.
bool cuts(const word::records::SeldonSrcRect& c) { return c.L > 0 || c.T > 0 || c.R > 0 || c.B > 0; }

}  // namespace

// The load calls read the header and set up a lazy pipeline; the pixels are decoded when the
// result is saved. The loaders borrow `bytes`, which must therefore stay valid until this returns.
std::string CropPicture(std::string_view bytes, std::string& ext, const word::records::SeldonSrcRect& crop, std::uint64_t maxPixels) {
  pictures::InitImages();
  const std::string type = jobs::LowerExtension(ext);
  VipsImage* raw = nullptr;
  int failed = -1;
  if (type == ".png")
    failed = vips_pngload_buffer(const_cast<char*>(bytes.data()), bytes.size(), &raw, "access", VIPS_ACCESS_SEQUENTIAL,
                                  "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
  else if (type == ".jpg" || type == ".jpeg")
    failed = vips_jpegload_buffer(const_cast<char*>(bytes.data()), bytes.size(), &raw, "access", VIPS_ACCESS_SEQUENTIAL,
                                  "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
  else if (type == ".gif")
    failed = vips_gifload_buffer(const_cast<char*>(bytes.data()), bytes.size(), &raw, "access", VIPS_ACCESS_SEQUENTIAL,
                                  "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
  else
    throw std::runtime_error("a picture of type " + type + " cannot be cropped");
  if (failed) throw std::runtime_error(vipsError("the picture could not be read"));
  Image in(raw);
  const int w = vips_image_get_width(raw), h = vips_image_get_height(raw);
  // Widened to 64 bits before multiplying, as the product of two ints could overflow. At 4 bytes a
  // pixel the byte limit is reached at 8192 x 8192, which still passes it.
  const std::uint64_t pixels = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
  if (pixels > maxPixels || pixels * VIPS_IMAGE_SIZEOF_PEL(raw) > kMostPictureBytes)
    throw std::runtime_error("the picture is too large to crop (" + std::to_string(w) + " x " + std::to_string(h) + ")");
  const int left = cut(crop.L, w), right = cut(crop.R, w), top = cut(crop.T, h), bottom = cut(crop.B, h);
  // Each cut may be as large as its side, so the sums are checked here; the width and height
  // passed on are then at least 1.
  if (left + right >= w || top + bottom >= h) throw std::runtime_error("the picture is cropped to nothing");
  VipsImage* part = nullptr;
  if (vips_extract_area(raw, &part, left, top, w - left - right, h - top - bottom, nullptr))
    throw std::runtime_error(vipsError("the picture could not be cropped"));
  Image out(part);
  const bool jpeg = type == ".jpg" || type == ".jpeg";
  // saved explicitly in its type by the pictures' one writer (without the sent file's metadata)
  std::string result;
  // Damaged pixel data can surface only here, when saving pulls the rows through the loader.
  try {
    result = pictures::SavePicture(part, {jpeg ? pictures::Encoding::Jpeg : pictures::Encoding::Png, 95});
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("the cropped picture could not be written: ") + e.what());
  }
  // Changed only after success, so a caller that catches an error still has its own extension. A
  // JPEG keeps the one it came with.
  if (!jpeg) ext = ".png";
  return result;
}

// A metafile's bytes, read no further than a metafile may be.
std::string WordPictures::readMetafile(const helper::ArchiveReader::Entry& entry, metafiles::MetafileType type) {
  // The bytes are counted as they arrive and the throw stops the reading, so the limit does not
  // depend on a size the entry declares. Exactly `most` bytes still pass.
  const std::size_t most = metafiles::MetafileBounds{}.inputBytes;
  std::size_t read = 0;
  return archive_.Read(entry, [&](std::string_view piece) {
    read += piece.size();
    if (read > most)
      throw metafiles::MetafileError(std::string(type == metafiles::MetafileType::Wmf ? "WMF" : "EMF") + " picture: larger than " +
                          std::to_string(most >> 20) + " MiB, more than a picture in a question may be");
  });
}

// The archive and the plan are held by reference and must outlive this object.
WordPictures::WordPictures(jobs::DocumentArchive& archive, std::string mediaDir, std::vector<jobs::PlannedImage>& plan,
                           std::uint64_t uploadBytes)
    : archive_(archive), mediaDir_(std::move(mediaDir)), plan_(plan), madeBound_(jobs::MadeImagesBound(uploadBytes)) {}

bool WordPictures::Add(const helper::ArchiveReader::Entry& entry, const std::string& key) {
  const auto ext = jobs::EntryExtension(entry.name);
  Known k;
  // Only the address is kept and it is read again when a picture is made, so the entries must stay
  // in place as long as this object is used.
  k.entry = &entry;
  if (jobs::LowerExtension(ext) == ".svg") {
    // an SVG is markup a browser runs when the picture is opened by itself: judged as question
    // texts are, and stored only without active content
    k.type = Type::Image;
    // The judge throws before PlanImage is reached, so a refused SVG is never planned; it stays an
    // Image with an empty path and a reason. DomainError and bad_alloc are rethrown first, or the
    // last handler would turn them into a lost picture.
    try {
      objects::JudgedSvg(archive_.Read(entry));
      k.path = jobs::DocumentArchive::PlanImage(entry, ext, mediaDir_, plan_);
    } catch (const domain::DomainError&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      k.lost = std::string("an SVG picture that cannot be stored: ") + e.what();
    }
  } else if (jobs::IsImageExtension(ext)) {
    k.type = Type::Image;
    k.path = jobs::DocumentArchive::PlanImage(entry, ext, mediaDir_, plan_);
  } else if (metafiles::MetafileTypeOf(ext, k.metafile)) {
    k.type = Type::Metafile;
  }
  const bool image = k.type == Type::Image;
  byKey_.insert_or_assign(key, std::move(k));  // of repeated names the later entry counts
  return image;
}

// The key is looked up only in Picture, so entries and relationships may be noted in either order.
// A repeated id takes the later key.
void WordPictures::Relate(const std::string& id, const std::string& key) { byId_.insert_or_assign(id, key); }

// Adds to a running total that is never reduced: with a bound of 10 MB, pictures of 6 and 5 MB are
// refused at the second. Of `k` only the entry is used.
std::string WordPictures::plan(const Known& k, std::string bytes, std::string_view ext) {
  made_ += bytes.size();
  if (made_ > madeBound_)
    domain::RefuseDocument(jobs::ErrDocumentImagesTooLarge,
                           "more than " + std::to_string(madeBound_) + " bytes of cropped and drawn pictures");
  return jobs::DocumentArchive::PlanMadeImage(*k.entry, std::move(bytes), ext, mediaDir_, plan_);
}

WordPictures::Shown WordPictures::whole(const Known& k) {
  const std::string ext = jobs::LowerExtension(jobs::EntryExtension(k.entry->name));
  if (k.type == Type::Image) return {k.path, ext == ".svg", k.lost};
  if (k.type == Type::Other)
    return {{}, false, "a picture of type " + (ext.empty() ? std::string("without an extension") : ext)};
  // A failure is kept like a success, so a metafile shown many times is drawn, or fails, once.
  auto it = drawn_.find(k.entry->name);
  if (it != drawn_.end()) return it->second;
  Shown shown;
  try {
    std::string svg = objects::MetafilePicture(readMetafile(*k.entry, k.metafile), k.metafile);
    shown = {plan(k, std::move(svg), ".svg"), true, {}};
  } catch (const metafiles::MetafileError& e) {
    // The message already begins with WMF or EMF, which leaves only the article to add; the last
    // handler below has to name the type itself.
    shown = {{}, false, std::string(k.metafile == metafiles::MetafileType::Wmf ? "a " : "an ") + e.what()};
  } catch (const domain::DomainError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    shown = {{}, false, std::string(k.metafile == metafiles::MetafileType::Wmf ? "a WMF" : "an EMF") + " picture: " + e.what()};
  }
  return drawn_.emplace(k.entry->name, shown).first->second;
}

WordPictures::Shown WordPictures::cropped(const Known& k, const word::records::SeldonSrcRect& crop) {
  const auto key = std::make_pair(k.entry->name, cropKey(crop));
  if (auto it = crops_.find(key); it != crops_.end()) return it->second;
  Shown shown;
  // A copy, because CropPicture rewrites it.
  std::string ext(jobs::EntryExtension(k.entry->name));
  // Thousandths of a percent become a fraction of the side, 12500 giving 0.125, and negative cuts
  // become 0.
  if (k.type == Type::Metafile) {
    // drawn, then cut by its view box: the drawing stays a vector picture
    const auto side = [](std::int64_t v) { return static_cast<double>(std::clamp<std::int64_t>(v, 0, 100000)) / 100000.0; };
    std::string svg;
    try {
      // Drawn anew even if whole has drawn it, since drawn_ keeps the planned path and not the SVG
      // text. The uncropped drawing is not planned or counted.
      svg = objects::MetafilePicture(readMetafile(*k.entry, k.metafile), k.metafile);
    } catch (const metafiles::MetafileError& e) {
      shown.lost = std::string("a cropped ") + e.what();
    } catch (const domain::DomainError&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      shown.lost = std::string("a cropped picture that could not be read: ") + e.what();
    }
    if (shown.lost.empty()) {
      try {
        shown = {plan(k, metafiles::CropSvgDrawing(svg, side(crop.L), side(crop.T), side(crop.R), side(crop.B)), ".svg"), true, {}};
      } catch (const metafiles::MetafileError& e) {
        shown.lost = std::string("a cropped ") + (k.metafile == metafiles::MetafileType::Wmf ? "WMF" : "EMF") + " picture: " + e.what();
      }
    }
  } else if (k.type != Type::Image || jobs::LowerExtension(ext) == ".svg") {
    // An earlier reason is kept. A sound SVG gets one here, since showing it whole would reveal
    // what was cropped away.
    shown = whole(k);
    if (shown.lost.empty()) shown = {{}, false, "a cropped picture of type " + jobs::LowerExtension(ext)};
  } else {
    try {
      std::string bytes = CropPicture(archive_.Read(*k.entry), ext, crop, pictures::kDefaultMaxImagePixels);
      // Must follow CropPicture as a separate step: by now `ext` names the type written, .png for
      // a GIF.
      shown = {plan(k, std::move(bytes), ext), false, {}};
    } catch (const domain::DomainError&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      shown = {{}, false, std::string("a cropped picture that could not be cut: ") + e.what()};
    }
  }
  return crops_.emplace(key, shown).first->second;
}

// Results are not kept, so each call plans a new picture and counts its bytes again.
WordPictures::Shown WordPictures::Drawing(std::string svg, const helper::ArchiveReader::Entry& from) {
  try {
    svg = objects::JudgedSvg(std::move(svg));
  } catch (const metafiles::MetafileError& e) {
    return {{}, false, std::string("a drawn shape that cannot be stored: ") + e.what()};
  }
  Known k;
  k.entry = &from;
  return {plan(k, std::move(svg), ".svg"), true, {}};
}

// An id or key that is not found gives an empty path and an empty reason, which tells it apart
// from a picture that was lost.
WordPictures::Shown WordPictures::Picture(const std::string& id, const word::records::SeldonSrcRect* crop) {
  auto rel = byId_.find(id);
  if (rel == byId_.end()) return {};
  auto k = byKey_.find(rel->second);
  if (k == byKey_.end()) return {};
  return crop && cuts(*crop) ? cropped(k->second, *crop) : whole(k->second);
}

}  // namespace cbt::reader::word
