// The bare copies of HEIF (HEIC), AVIF and GIF pictures: a phone's and an editor's files (made by
// libvips, their metadata written by exiftool) lose what exiftool reads of where and with what
// they were made and decode to the very pixels sent; crafted files show what the plan refuses and
// what the server's check finds in a copy.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "app/heif_gif_pictures.hpp"
#include "reader/pictures/bare_copy.hpp"

namespace {

using namespace cbt;
namespace rp = cbt::reader::pictures;

// The assertion in SetUp is fatal, so when the pictures could not be made the test body does not
// run at all, and the failure names the missing tools instead of showing up as empty strings
// further down.
class BareHeifGif : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(heiftest::pictures_dir().empty()) << "the pictures could not be made (libvips, exiftool)"; }
};

// Each picture goes the whole way: sniff, plan, build, check. The sent file must first hold the
// secrets and fail the check, otherwise a copy that passes would prove nothing.
TEST_F(BareHeifGif, PhoneAndEditorPicturesLoseTheirMetadataAndKeepTheirPixels) {
  const struct {
    std::string name;
    rp::PictureFormat format;
  } cases[] = {{"camera.heic", rp::PictureFormat::Heif}, {"camera.avif", rp::PictureFormat::Avif},
               {"alpha.heic", rp::PictureFormat::Heif}, {"animation.gif", rp::PictureFormat::Gif}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sent = heiftest::picture(c.name);
    ASSERT_FALSE(sent.empty());
    const auto told = heiftest::told(sent);
    EXPECT_TRUE(told.count("SERIAL-SECRET") && told.count("XMP-SECRET")) << heiftest::tags_of(sent);
    // The first 32 bytes must be enough to tell the format, and the plan made from the whole file
    // has to agree with it.
    ASSERT_EQ(rp::SniffPictureFormat(sent.substr(0, 32)), c.format);
    EXPECT_THROW(rp::CheckBarePicture(sent, c.format), domain::DomainError);

    const rp::BarePlan plan = rp::PlanBareCopy(sent);
    ASSERT_EQ(plan.format, c.format);
    const std::string copy = rp::BuildBareCopy(plan, sent);
    EXPECT_NO_THROW(rp::CheckBarePicture(copy, c.format));
    heiftest::expect_bare_copy_of(copy, sent, c.name);
    // the very pixels of the picture before its metadata was written
    EXPECT_TRUE(heiftest::frames_of(copy).px == heiftest::frames_of(heiftest::picture("plain-" + c.name)).px);
    // The two families lose metadata in different ways. GIF blocks are cut out, so the copy is
    // shorter; HEIF and AVIF keep their size, because their items are found by position.
    if (c.format == rp::PictureFormat::Gif) {
      EXPECT_LT(copy.size(), sent.size());
      EXPECT_NE(copy.find("NETSCAPE2.0"), std::string::npos) << "the loop count went";
    } else {
      // every box where it was: the pictures' offsets hold without being rewritten
      EXPECT_EQ(copy.size(), sent.size());
      EXPECT_TRUE(heiftest::frames_of(copy).profile) << "the colour profile went";
    }
    // a copy is its own bare copy
    EXPECT_TRUE(rp::BuildBareCopy(rp::PlanBareCopy(copy), copy) == copy);
  }
}

// ---- crafted HEIF files -------------------------------------------------------------------------

std::string be(std::uint64_t v, int n) {
  // Writes the lowest n bytes of v, most significant first: be(0x0102, 2) gives 01 02. Higher bits
  // are dropped without a word, so n has to be wide enough for the value.
  std::string s;
  for (int k = n; k-- > 0;) s += static_cast<char>((v >> (8 * k)) & 0xFF);
  return s;
}
// The size field counts its own 8-byte header as well: the 15-byte body "profMAKE-SECRET" under
// "colr" gets the size 23.
std::string box(std::string_view type, const std::string& body) { return be(8 + body.size(), 4) + std::string(type) + body; }
// The version takes the top byte of the four and leaves the 24 flag bits zero, so version 2 is
// written as 02 00 00 00.
std::string full(std::string_view type, int version, const std::string& body) {
  return box(type, be(static_cast<std::uint64_t>(version) << 24, 4) + body);
}

const std::string kPictureData = "\x01\x02PICTURE-DATA\x03\x04\x05\x06\x07";
// The explicit length of 8 is needed because the literal holds zero bytes, at the first of which a
// plain conversion would stop. Four bytes of offset come first, then the big-endian TIFF mark.
const std::string kExifData = std::string("\0\0\0\0MM\0\x2A", 8) + "GPS-SECRET SERIAL-SECRET";
const std::string kXmpData = "<x:xmpmeta><dc:creator>XMP-SECRET</dc:creator></x:xmpmeta>";

// A still HEIC of one picture item (1), and unless `bare` an EXIF item (2) and an XMP item (3)
// that describe it, in the file's data box; `change` alters the parts before they are joined.
struct Crafted {
  bool bare = false;
  // A single zero byte is an empty name with its terminator. Names given by the tests must carry
  // their own final zero, since nothing adds one.
  std::string hdlr_name = std::string(1, '\0');
  std::string item_name = std::string(1, '\0');
  // This is a finished box, not just a type, so its item number must already have the width that
  // `wide` asks for; the one case using it writes 2 bytes and leaves `wide` off.
  std::string extra_item;                 // an infe of a fourth item, with no data
  std::string extra_property;             // a property beside ispe, associated with item 1
  std::string extra_top;                  // a top-level box after the data box
  int exif_method = 0;                    // 0: in the data box, 1: in idat, 2: from another item
  bool exif_over_picture = false;         // the EXIF item's data is the picture's
  std::string mdat_tail;                  // bytes of the data box that no item uses
  std::string free_box;                   // a free box after the metadata box
  bool wide = false;                      // item numbers of 32 bits in every part
};

// Joins ftyp, meta, the free box, mdat and the extra box in that order. The item locations in meta
// are positions in the file that depend on the size of meta itself, so meta is built twice: once
// to be measured, once with the real position.
std::string crafted(const Crafted& c) {
  const std::string ftyp = box("ftyp", "heic" + be(0, 4) + "mif1heic");
  const int id_bytes = c.wide ? 4 : 2, wide = c.wide ? 1 : 0;
  auto infe = [&](int id, std::string_view type, std::string rest) {
    // An infe of version 2 has item numbers of 16 bits and version 3 of 32 bits, so version and
    // width have to change together.
    return full("infe", 2 + wide, be(id, id_bytes) + be(0, 2) + std::string(type) + rest);
  };
  auto meta_of = [&](std::uint64_t mdat_body) {
    std::string items = infe(1, "hvc1", c.item_name);
    int count = 1;
    if (!c.bare) {
      // The first zero ends an empty item name and the second ends the content type; with the 19
      // characters between them that makes the length of 21.
      items += infe(2, "Exif", std::string(1, '\0')) + infe(3, "mime", std::string("\0application/rdf+xml\0", 21));
      count += 2;
    }
    if (!c.extra_item.empty()) {
      items += c.extra_item;
      ++count;
    }
    // The count must match the entries joined above, and it grows from 2 to 4 bytes in the version
    // 1 form.
    const std::string iinf = full("iinf", wide, be(count, 2 + 2 * wide) + items);
    // iloc version 1 (2 when wide): offsets and lengths of 4 bytes, no base offset
    std::string entries = be(1, id_bytes) + be(0, 2) + be(0, 2) + be(1, 2) + be(mdat_body, 4) + be(kPictureData.size(), 4);
    int located = 1;
    if (!c.bare) {
      // Offsets into idat start from that box's own data, hence 0. The others are file positions:
      // EXIF normally follows the 19 bytes of the picture. In the sharing case its 32 bytes start
      // at the picture's first byte, so they cover the whole picture and run 13 bytes past it.
      const std::uint64_t exif_at = c.exif_method == 1 ? 0 : c.exif_over_picture ? mdat_body : mdat_body + kPictureData.size();
      entries += be(2, id_bytes) + be(c.exif_method, 2) + be(0, 2) + be(1, 2) + be(exif_at, 4) + be(kExifData.size(), 4);
      // XMP follows EXIF only when EXIF lies in the data box; otherwise it comes straight after
      // the picture. This must mirror the way `data` is joined at the end.
      entries += be(3, id_bytes) + be(0, 2) + be(0, 2) + be(1, 2) +
                 be(mdat_body + kPictureData.size() + (c.exif_method == 0 ? kExifData.size() : 0), 4) + be(kXmpData.size(), 4);
      located += 2;
    }
    // The byte 0x44 sets 4 bytes each for offset and length, and the zero after it says that
    // entries have neither a base offset nor an extent index. Changing either means changing the
    // entries above.
    const std::string iloc = full("iloc", 1 + wide, std::string("\x44\x00", 2) + be(located, id_bytes) + entries);
    const std::string ipco = box("ipco", full("ispe", 0, be(64, 4) + be(48, 4)) + c.extra_property);
    // Properties are numbered from 1 by their place in ipco. 0x81 is property 1 (ispe) with the
    // essential bit set, and 0x02 is the extra property without it. The count before them must be
    // 1 or 2 to match.
    std::string assoc = be(1, id_bytes) + be(c.extra_property.empty() ? 1 : 2, 1) + "\x81" + (c.extra_property.empty() ? "" : "\x02");
    const std::string ipma = full("ipma", wide, be(1, 4) + assoc);
    std::string parts = full("hdlr", 0, be(0, 4) + "pict" + std::string(12, '\0') + c.hdlr_name) + full("pitm", wide, be(1, id_bytes)) +
                        iloc + iinf + box("iprp", ipco + ipma);
    // The thmb reference stands between the two cdsc ones, so the references from the metadata
    // items are not next to each other.
    if (!c.bare)
      parts += full("iref", wide, box("cdsc", be(2, id_bytes) + be(1, 2) + be(1, id_bytes)) +
                                      box("thmb", be(1, id_bytes) + be(1, 2) + be(1, id_bytes)) +
                                      box("cdsc", be(3, id_bytes) + be(1, 2) + be(1, id_bytes)));
    if (!c.bare && c.exif_method == 1) parts += box("idat", kExifData);
    return full("meta", 0, parts);
  };
  // Positions are always written in 4 bytes, so this meta with position 0 is exactly as long as
  // the final one.
  const std::string probe = meta_of(0);
  // The data begins after everything written before it plus the 8-byte header of mdat. The free
  // box counts because it lies in between; the extra top-level box comes later and does not.
  const std::uint64_t mdat_body = ftyp.size() + probe.size() + c.free_box.size() + 8;
  std::string data = kPictureData;
  if (!c.bare) data += (c.exif_method == 0 ? kExifData : "") + kXmpData;
  return ftyp + meta_of(mdat_body) + c.free_box + box("mdat", data + c.mdat_tail) + c.extra_top;
}

// Returns true for any DomainError; a wrong kind or a message without `text` is recorded as a test
// failure rather than returned. Exceptions of other types pass through.
bool refused_as(const std::function<void()>& fn, const domain::DomainError& kind, const std::string& text) {
  try {
    fn();
  } catch (const domain::DomainError& e) {
    EXPECT_TRUE(e.is(kind)) << e.name() << ": " << e.what();
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    return true;
  }
  return false;
}

// Each crafted file still holds something that the check refuses, including those the plan can
// copy. A refusal must give the structure error and say what was not accepted.
TEST(BareHeifPlan, CraftedFilesAreCopiedBareOrRefusedByName) {
  const struct {
    std::string what;
    Crafted c;
    std::string refusal;  // "" for a copy
  } cases[] = {
      {"EXIF and XMP in the data box", {}, ""},
      {"EXIF in the item data box", {.exif_method = 1}, ""},
      {"item numbers of 32 bits", {.extra_property = full("udes", 0, std::string(8, '\0')), .wide = true}, ""},
      {"a named picture item and a handler's name", {.hdlr_name = std::string("MAKE-SECRET\0", 12), .item_name = std::string("MODEL-SECRET\0", 13)}, ""},
      {"a description property", {.extra_property = full("udes", 0, std::string("\0\0OWNER-SECRET\0\0", 16))}, ""},
      {"a colour property holding no profile", {.extra_property = box("colr", "profMAKE-SECRET")}, ""},
      {"bytes no item uses and a box of its own", {.extra_top = box("uuid", std::string(16, 'u') + "SOFTWARE-SECRET"), .mdat_tail = "TRAILER-SECRET", .free_box = box("free", "COMMENT-SECRET")}, ""},
      {"EXIF made from another item", {.exif_method = 2}, "made of another item's data"},
      {"EXIF sharing the picture's bytes", {.exif_over_picture = true}, "sharing its bytes with a picture"},
      {"an item of an unknown kind", {.extra_item = full("infe", 2, be(4, 2) + be(0, 2) + "zzzz" + std::string(1, '\0'))}, "'zzzz', which is not read"},
      {"a property of an unknown kind", {.extra_property = box("zzzz", "MAKE-SECRET")}, "property 'zzzz', which is not read"},
      {"an image sequence", {.extra_top = box("moov", std::string(32, '\0'))}, "image sequence"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string sent = crafted(k.c);
    ASSERT_EQ(rp::SniffPictureFormat(sent.substr(0, 32)), rp::PictureFormat::Heif);
    EXPECT_THROW(rp::CheckBarePicture(sent, rp::PictureFormat::Heif), domain::DomainError);
    if (!k.refusal.empty()) {
      EXPECT_TRUE(refused_as([&] { rp::PlanBareCopy(sent); }, rp::ErrPictureStructure, k.refusal));
      continue;
    }
    const std::string copy = rp::BuildBareCopy(rp::PlanBareCopy(sent), sent);
    EXPECT_NO_THROW(rp::CheckBarePicture(copy, rp::PictureFormat::Heif));
    // An equal size goes with the unchanged item locations: what is removed is overwritten in
    // place, not cut out.
    ASSERT_EQ(copy.size(), sent.size());
    EXPECT_EQ(metatest::secrets_in(copy), std::set<std::string>{});
    EXPECT_EQ(copy.find("OWNER-SECRET"), std::string::npos);
    // the picture's data where it was, byte for byte
    const auto at = sent.find(kPictureData);
    EXPECT_EQ(copy.substr(at, kPictureData.size()), kPictureData);
    // The item entries must lose their type and content type too, not only the data they point to.
    EXPECT_EQ(copy.find("Exif"), std::string::npos);
    EXPECT_EQ(copy.find("rdf+xml"), std::string::npos);
  }
  // cut short, or a box past the file's end
  const std::string good = crafted({});
  // ftyp is 24 bytes long, so a cut at 20 falls inside it and one at 40 falls inside meta. Three
  // bytes off the end leave mdat claiming more than the file holds.
  for (const std::size_t cut : {good.size() - 3, std::size_t(40), std::size_t(20)})
    EXPECT_THROW(rp::PlanBareCopy(good.substr(0, cut)), domain::DomainError) << cut;
}

TEST(BareHeifCheck, ACopyHoldingMetadataOrDataNoPictureUsesIsNotStored) {
  EXPECT_NO_THROW(rp::CheckBarePicture(crafted({.bare = true}), rp::PictureFormat::Heif));
  // A free box is accepted when its content is all zeros. The file is branded heic and is checked
  // here as AVIF, which must pass as well.
  EXPECT_NO_THROW(rp::CheckBarePicture(crafted({.bare = true, .free_box = box("free", std::string(12, '\0'))}), rp::PictureFormat::Avif));
  // After the first, each case is the bare file with one thing changed, so the refusal can only
  // come from that change. The description property is refused even though its content is only
  // zeros.
  const struct {
    std::string what;
    Crafted c;
  } cases[] = {
      {"EXIF and XMP items", {}},
      {"a picture item's name", {.bare = true, .item_name = std::string("MODEL-SECRET\0", 13)}},
      {"a handler's name", {.bare = true, .hdlr_name = std::string("MAKE-SECRET\0", 12)}},
      {"a description property", {.bare = true, .extra_property = full("udes", 0, std::string(8, '\0'))}},
      {"a colour property holding no profile", {.bare = true, .extra_property = box("colr", "profMAKE-SECRET")}},
      {"data no item uses", {.bare = true, .mdat_tail = "TRAILER-SECRET"}},
      {"a free box holding data", {.bare = true, .free_box = box("free", "COMMENT-SECRET")}},
      {"a box of its own", {.bare = true, .extra_top = box("uuid", std::string(16, 'u') + "SOFTWARE-SECRET")}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_TRUE(refused_as([&] { rp::CheckBarePicture(crafted(k.c), rp::PictureFormat::Heif); }, rp::ErrPictureMetadataLeft, ""));
  }
  const std::string bare = crafted({.bare = true});
  // One byte too many is too short to be a box, and one byte too few makes mdat run past the end.
  EXPECT_THROW(rp::CheckBarePicture(bare + "x", rp::PictureFormat::Heif), domain::DomainError);
  EXPECT_THROW(rp::CheckBarePicture(bare.substr(0, bare.size() - 1), rp::PictureFormat::Heif), domain::DomainError);
}

// ---- crafted GIF files --------------------------------------------------------------------------

const std::string kScreen = std::string("GIF89a\x02\x00\x01\x00\x80\x00\x00", 13) + std::string("\0\0\0\xFF\xFF\xFF", 6);
// The sub-block of 3 bytes holds the marker 1 and the loop count 5, low byte first; the last zero
// ends the block.
const std::string kLoop = std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x05\x00\x00", 19);
// The delay is 0x0A, ten hundredths of a second, and the disposal method is 1.
const std::string kControl = std::string("\x21\xF9\x04\x04\x0A\x00\x00\x00", 8);
// A profile of 128 bytes (its size first, its signature at 36) in sub-blocks of 100 and 28.
const std::string kProfile = [] {
  std::string icc = std::string("\0\0\0\x80", 4) + std::string(32, 'p') + "acsp" + std::string(88, 'q');
  // The lengths 0x64 and 0x1C are 100 and 28. The profile states 0x80, 128 bytes, so it is only
  // whole once both sub-blocks are joined.
  return std::string("\x21\xFF\x0BICCRGBG1012", 14) + "\x64" + icc.substr(0, 100) + "\x1C" + icc.substr(100) + std::string(1, '\0');
}();
// A 10-byte descriptor places a frame of 2 by 1 at the origin; then come the code size 2, one
// sub-block of 2 bytes and its end.
const std::string kFrame = std::string("\x2C\0\0\0\0\x02\0\x01\0\0\x02\x02\x44\x01\x00", 15);

TEST(BareGif, CommentsTextAndApplicationBlocksGoFramesAndTheLoopCountStay) {
  // The literal is split after \x0E because the C of COMMENT is a hex digit and would be read as
  // part of the escape. The length 14 is that of the text.
  const std::string comment = std::string("\x21\xFE\x0E") + "COMMENT-SECRET" + std::string(1, '\0');
  const std::string xmp = std::string("\x21\xFF\x0BXMP DataXMP\x0A", 15) + "XMP-SECRET" + std::string(1, '\0');
  const std::string text = std::string("\x21\x01\x0C", 3) + std::string(12, '\0') + "\x0A" + "GPS-SECRET" + std::string(1, '\0');
  // the loop count's block with a second sub-block (a buffer size) that goes
  const std::string loop_more = kLoop.substr(0, 18) + std::string("\x05\x02MAKE\x00", 7);
  // Copies are compared byte for byte. A graphic control applies to the next block that draws, so
  // if it stayed after its plain text went, it would fall on the following frame. The longer loop
  // block keeps its first sub-block and comes out equal to kLoop, and a missing end mark is added.
  const struct {
    std::string what, sent, copy;
  } cases[] = {
      {"comments and XMP around the frames", kScreen + comment + kLoop + xmp + kControl + kFrame + comment + kControl + kFrame + ";",
       kScreen + kLoop + kControl + kFrame + kControl + kFrame + ";"},
      {"a loop block holding more, data after the end", kScreen + loop_more + kFrame + ";TRAILER-SECRET",
       kScreen + kLoop + kFrame + ";"},
      {"plain text takes its graphic control with it", kScreen + kControl + text + kFrame + ";", kScreen + kFrame + ";"},
      {"a file ending after a whole frame", kScreen + kFrame, kScreen + kFrame + ";"},
      {"a colour profile", kScreen + kProfile + kFrame + ";", kScreen + kProfile + kFrame + ";"},
      {"a colour profile's block holding no profile", kScreen + std::string("\x21\xFF\x0BICCRGBG1012\x04icc!", 19) +
                                                         std::string(1, '\0') + kFrame + ";", kScreen + kFrame + ";"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(rp::SniffPictureFormat(k.sent), rp::PictureFormat::Gif);
    const std::string copy = rp::BuildBareCopy(rp::PlanBareCopy(k.sent), k.sent);
    EXPECT_TRUE(copy == k.copy);
    EXPECT_NO_THROW(rp::CheckBarePicture(copy, rp::PictureFormat::Gif));
    // Only the whole colour profile comes back unchanged; every other sent file must fail the
    // check, including the one that merely lacks its end mark.
    if (k.sent != k.copy) {
      EXPECT_THROW(rp::CheckBarePicture(k.sent, rp::PictureFormat::Gif), domain::DomainError);
    }
  }
  // In turn: no frame at all, a frame cut after the first of its two data bytes, an unknown block
  // type, and a colour table with 2 of its 6 bytes.
  for (const std::string& broken : {kScreen + comment + ";", kScreen + kFrame.substr(0, 13), kScreen + "\x99" + kFrame + ";",
                                    kScreen.substr(0, 15)})
    EXPECT_TRUE(refused_as([&] { rp::PlanBareCopy(broken); }, rp::ErrPictureStructure, "GIF"));
  // The plan accepts a file without the end mark and adds it, but the check demands it.
  EXPECT_THROW(rp::CheckBarePicture(kScreen + kFrame, rp::PictureFormat::Gif), domain::DomainError);
}

}  // namespace
