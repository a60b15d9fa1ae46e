#include "reader/pictures/bare_formats.hpp"
#include "reader/pictures/byte_fields.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace cbt::reader::pictures {
namespace {

using namespace bytes;

// A file the planner cannot take apart is refused; a copy the check cannot read is not stored.
[[noreturn]] void fail(bool strict, const std::string& what) { FailBareFormat(strict, what); }

void put_be(std::string& s, std::uint64_t v, unsigned n) {
  for (unsigned k = n; k-- > 0;) s += static_cast<char>((v >> (8 * k)) & 0xFF);
}

// Fields read in order within a box's bytes; a field past them is a box cut short.
struct Cursor {
  std::string_view b;
  std::size_t at, end;
  bool strict;
  std::uint64_t take(unsigned n) {
    if (end - at < n) fail(strict, "a HEIF part cut short");
    std::uint64_t v = 0;
    for (unsigned k = 0; k < n; ++k) v = (v << 8) | u8(b, at + k);
    at += n;
    return v;
  }
  std::string_view four() {
    if (end - at < 4) fail(strict, "a HEIF part cut short");
    at += 4;
    return b.substr(at - 4, 4);
  }
  void done() const {
    if (at != end) fail(strict, "bytes after a HEIF part's fields");
  }
};

struct Box {
  std::string_view type;
  std::size_t begin = 0, body = 0, end = 0;
};

// The boxes of [from, to), each checked to lie in it; a size of 0 (up to the end) only at the
// file's top level.
std::vector<Box> boxes(std::string_view b, std::size_t from, std::size_t to, bool strict, bool top) {
  std::vector<Box> out;
  for (std::size_t at = from; at < to;) {
    if (to - at < 8) {
      if (top && !strict) break;  // a few bytes after the last box: they go
      fail(strict, "a HEIF part cut short");
    }
    Cursor c{b, at, to, strict};
    std::uint64_t size = c.take(4);
    Box box;
    box.type = c.four();
    if (size == 1) size = c.take(8);
    else if (size == 0 && top) size = to - at;
    if (box.type == "uuid") c.take(8), c.take(8);
    if (size < c.at - at || size > to - at) fail(strict, "a HEIF part past its end (" + std::string(box.type) + ")");
    box.begin = at;
    box.body = c.at;
    box.end = at + static_cast<std::size_t>(size);
    out.push_back(box);
    at = box.end;
  }
  return out;
}

std::string printable(std::string_view type) {
  std::string s;
  for (char ch : type) s += ch >= 0x20 && ch < 0x7F ? ch : '?';
  return "'" + s + "'";
}

// The kinds of items that are pictures, or are made of pictures (grids, overlays, derived ones).
bool picture_item(std::string_view t) {
  static const std::set<std::string_view> kPictures = {"hvc1", "av01", "avc1", "jpeg", "vvc1", "grid",
                                                       "iden", "iovl", "tmap", "unci", "mski"};
  return kPictures.count(t) != 0;
}
// The kinds that tell of the picture: EXIF, XMP and other typed texts, addresses.
bool metadata_item(std::string_view t) { return t == "Exif" || t == "mime" || t == "uri "; }

// The properties that show a picture: codec set-ups, size, samples, colour and its profile,
// turns and mirrors, crops, layers, light levels. A description (its texts) goes.
bool picture_property(std::string_view t) {
  static const std::set<std::string_view> kProperties = {
      "hvcC", "av1C", "avcC", "vvcC", "jpgC", "ispe", "pixi", "colr", "irot", "imir", "clap", "pasp", "auxC",
      "rloc", "lsel", "a1op", "a1lx", "clli", "mdcv", "cclv", "amve", "iscl", "uncC", "cmpd"};
  return kProperties.count(t) != 0;
}
bool metadata_property(std::string_view t) { return t == "udes" || t == "altt" || t == "free" || t == "skip"; }

// A colour property holds colour: the code points of its colours (nclx), or one ICC profile whose
// header's size is its own and whose signature is where a profile's is.
bool plausible_colour(std::string_view b, const Box& colr) {
  const std::string_view d = b.substr(colr.body, colr.end - colr.body);
  if (d.size() < 4) return false;
  const std::string_view kind = d.substr(0, 4), rest = d.substr(4);
  if (kind == "nclx") return rest.size() == 7;
  if (kind != "prof" && kind != "rICC") return false;
  if (rest.size() < 128 || rest.substr(36, 4) != "acsp") return false;
  std::uint64_t size = 0;
  for (int k = 0; k < 4; ++k) size = (size << 8) | u8(rest, k);
  return size == rest.size();
}

// Bounds on what a reading builds, far above any camera's (a phone's photo is some fifty items, a
// panorama's grid a few thousand tiles).
constexpr std::uint64_t kMostItems = 1 << 16, kMostExtents = 1 << 20;

struct Item {
  std::uint32_t id = 0;
  std::string_view type;
  unsigned version = 0;
  std::uint32_t flags = 0;
  bool keep = true;
};

// The item descriptions of an iinf box. Strictly (the check) each is the bare form the planner
// writes: no protection, no name, nothing after it.
std::map<std::uint32_t, Item> item_infos(std::string_view b, const Box& iinf, bool strict,
                                         std::vector<std::uint32_t>& order) {
  Cursor c{b, iinf.body, iinf.end, strict};
  const unsigned v = static_cast<unsigned>(c.take(1));
  c.take(3);
  const std::uint64_t count = c.take(v == 0 ? 2 : 4);
  if (count > kMostItems) fail(strict, "a HEIF of more than " + std::to_string(kMostItems) + " items");
  std::map<std::uint32_t, Item> items;
  const auto entries = boxes(b, c.at, iinf.end, strict, false);
  if (entries.size() != count) fail(strict, "a HEIF item list whose count is not its own");
  for (const auto& e : entries) {
    if (e.type != "infe") fail(strict, "a HEIF item list holding " + printable(e.type));
    Cursor f{b, e.body, e.end, strict};
    Item item;
    item.version = static_cast<unsigned>(f.take(1));
    item.flags = static_cast<std::uint32_t>(f.take(3));
    if (item.version < 2 || item.version > 3) fail(strict, "a HEIF item description of an old kind, which is not read");
    item.id = static_cast<std::uint32_t>(f.take(item.version == 2 ? 2 : 4));
    if (f.take(2) != 0) fail(strict, "a protected HEIF item, which is not read");
    item.type = f.four();
    if (metadata_item(item.type)) {
      if (strict) fail(strict, "a HEIF item of type " + printable(item.type));
      item.keep = false;
    } else if (!picture_item(item.type)) {
      fail(strict, "a HEIF item of type " + printable(item.type) + ", which is not read");
    }
    if (strict) {
      if (f.take(1) != 0) fail(strict, "a HEIF item's name");
      f.done();
    }
    if (!items.emplace(item.id, item).second) fail(strict, "two HEIF items of one number");
    order.push_back(item.id);
  }
  return items;
}

// The bare description of a kept item: its number, flags and kind, an empty name.
std::string infe_of(const Item& item) {
  std::string body;
  put_be(body, item.version, 1);
  put_be(body, item.flags, 3);
  put_be(body, item.id, item.version == 2 ? 2 : 4);
  put_be(body, 0, 2);
  body += item.type;
  body += '\0';
  std::string box;
  put_be(box, 8 + body.size(), 4);
  return box + "infe" + body;
}

struct Extent {
  std::uint64_t begin = 0, end = 0;  // in the file
};
struct Location {
  std::uint32_t id = 0;
  unsigned method = 0;              // 0: in the file, 1: in the idat box
  std::size_t begin = 0, end = 0;  // the entry's bytes in the iloc box
  std::vector<Extent> extents;
};
struct Locations {
  std::size_t head_end = 0;  // the version, flags and field sizes
  unsigned version = 0, count_bytes = 2;
  std::vector<Location> items;
};

// Where each item's data is: in the file (construction 0) or in the idat box (1), every extent
// checked to lie in its place. Data taken from other items (2), from other files, or of no length
// given is not read.
Locations item_locations(std::string_view b, const Box& iloc, const Box* idat, bool strict) {
  Cursor c{b, iloc.body, iloc.end, strict};
  Locations out;
  out.version = static_cast<unsigned>(c.take(1));
  c.take(3);
  if (out.version > 2) fail(strict, "a HEIF item location of an unknown version");
  const unsigned sizes = static_cast<unsigned>(c.take(1)), more = static_cast<unsigned>(c.take(1));
  const unsigned offset_size = sizes >> 4, length_size = sizes & 0xF, base_size = more >> 4,
                 index_size = out.version >= 1 ? (more & 0xF) : 0;
  for (unsigned s : {offset_size, length_size, base_size, index_size})
    if (s != 0 && s != 4 && s != 8) fail(strict, "a HEIF item location of an unknown field size");
  out.count_bytes = out.version < 2 ? 2 : 4;
  const std::uint64_t count = c.take(out.count_bytes);
  if (count > kMostItems) fail(strict, "a HEIF of more than " + std::to_string(kMostItems) + " items");
  out.head_end = c.at;
  std::uint64_t extents = 0;
  std::set<std::uint32_t> seen;
  for (std::uint64_t i = 0; i < count; ++i) {
    Location loc;
    loc.begin = c.at;
    loc.id = static_cast<std::uint32_t>(c.take(out.version < 2 ? 2 : 4));
    if (!seen.insert(loc.id).second) fail(strict, "two locations of one HEIF item");
    const unsigned method = out.version >= 1 ? static_cast<unsigned>(c.take(2) & 0xF) : 0;
    if (method == 2) fail(strict, "a HEIF item made of another item's data, which is not read");
    if (method > 2) fail(strict, "a HEIF item location of an unknown kind");
    if (c.take(2) != 0) fail(strict, "a HEIF item whose data is in another file");
    loc.method = method;
    const std::uint64_t base = c.take(base_size);
    const std::uint64_t n = c.take(2);
    if ((extents += n) > kMostExtents) fail(strict, "a HEIF whose items' data is in too many pieces");
    for (std::uint64_t k = 0; k < n; ++k) {
      c.take(index_size);
      const std::uint64_t offset = c.take(offset_size), length = c.take(length_size);
      if (length == 0) fail(strict, "a HEIF item's data of no length given");
      // the place's bounds: the file, or the idat box's data
      const std::uint64_t from = method == 0 ? 0 : (idat ? idat->body : 0);
      const std::uint64_t room = method == 0 ? b.size() : (idat ? idat->end - idat->body : 0);
      if (base > room || offset > room - base || length > room - base - offset)
        fail(strict, "a HEIF item's data past its place");
      loc.extents.push_back({from + base + offset, from + base + offset + length});
    }
    loc.end = c.at;
    out.items.push_back(std::move(loc));
  }
  c.done();
  return out;
}

// The union of ranges, sorted and merged.
std::vector<Extent> merged(std::vector<Extent> v) {
  std::sort(v.begin(), v.end(), [](const Extent& x, const Extent& y) { return x.begin < y.begin; });
  std::vector<Extent> out;
  for (const auto& e : v) {
    if (!out.empty() && e.begin <= out.back().end) out.back().end = std::max(out.back().end, e.end);
    else out.push_back(e);
  }
  return out;
}

bool overlaps(const std::vector<Extent>& kept, const Extent& e) {
  auto it = std::upper_bound(kept.begin(), kept.end(), e.begin, [](std::uint64_t v, const Extent& k) { return v < k.end; });
  return it != kept.end() && it->begin < e.end;
}

bool inside(const Extent& e, const Box& box) { return e.begin >= box.body && e.end <= box.end; }

bool zeros(std::string_view b, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t i = from; i < to; ++i)
    if (b[static_cast<std::size_t>(i)] != 0) return false;
  return true;
}

// The references between items (iref): each from one item to others.
struct Reference {
  Box box;
  std::uint32_t from = 0;
  std::vector<std::uint32_t> to;
};
std::vector<Reference> references(std::string_view b, const Box& iref, unsigned& version, bool strict) {
  Cursor c{b, iref.body, iref.end, strict};
  version = static_cast<unsigned>(c.take(1));
  c.take(3);
  if (version > 1) fail(strict, "HEIF item references of an unknown version");
  std::vector<Reference> out;
  for (const auto& box : boxes(b, c.at, iref.end, strict, false)) {
    Cursor r{b, box.body, box.end, strict};
    Reference ref;
    ref.box = box;
    ref.from = static_cast<std::uint32_t>(r.take(version == 0 ? 2 : 4));
    const std::uint64_t n = r.take(2);
    for (std::uint64_t k = 0; k < n; ++k) ref.to.push_back(static_cast<std::uint32_t>(r.take(version == 0 ? 2 : 4)));
    r.done();
    out.push_back(std::move(ref));
  }
  return out;
}

// The associations of items with properties (ipma), each index 1-based into ipco (0: none).
struct Association {
  std::uint32_t id = 0;
  std::vector<std::uint32_t> props;  // with the essential bit as the top bit of its field
};
std::vector<Association> associations(std::string_view b, const Box& ipma, unsigned& version, std::uint32_t& flags,
                                      std::size_t properties, bool strict) {
  Cursor c{b, ipma.body, ipma.end, strict};
  version = static_cast<unsigned>(c.take(1));
  flags = static_cast<std::uint32_t>(c.take(3));
  if (version > 1) fail(strict, "HEIF property associations of an unknown version");
  const std::uint64_t n = c.take(4);
  std::vector<Association> out;
  for (std::uint64_t i = 0; i < n; ++i) {
    Association a;
    a.id = static_cast<std::uint32_t>(c.take(version == 0 ? 2 : 4));
    const std::uint64_t k = c.take(1);
    for (std::uint64_t j = 0; j < k; ++j) {
      const std::uint32_t v = static_cast<std::uint32_t>(c.take(flags & 1 ? 2 : 1));
      const std::uint32_t index = v & (flags & 1 ? 0x7FFF : 0x7F);
      if (index > properties) fail(strict, "a HEIF item associated with a property it does not hold");
      a.props.push_back(v);
    }
    out.push_back(std::move(a));
  }
  c.done();
  return out;
}

// The pieces of a part of the copy, and their size.
struct Pieces {
  std::vector<BarePiece> list;
  std::uint64_t size = 0, own = 0;
  void bytes(std::string s) {
    size += s.size();
    own += s.size();
    if (!list.empty() && !list.back().copy) list.back().bytes += s;
    else list.push_back({false, 0, 0, std::move(s)});
  }
  void copy(std::uint64_t offset, std::uint64_t length) {
    if (!length) return;
    size += length;
    list.push_back({true, offset, length, {}});
  }
  void add(Pieces&& p) {
    for (auto& piece : p.list) {
      if (piece.copy) copy(piece.offset, piece.length);
      else bytes(std::move(piece.bytes));
    }
  }
};

std::string box_head(std::uint64_t size, std::string_view type) {
  std::string s;
  put_be(s, size, 4);
  return s + std::string(type);
}

// [from, to) of the sent file with every byte outside `kept` (merged) a zero.
void copy_kept(Pieces& out, const std::vector<Extent>& kept, std::uint64_t from, std::uint64_t to) {
  std::uint64_t at = from;
  for (const auto& k : kept) {
    if (k.end <= from || k.begin >= to) continue;
    const std::uint64_t b = std::max(k.begin, from), e = std::min(k.end, to);
    if (b > at) out.bytes(std::string(static_cast<std::size_t>(b - at), '\0'));
    out.copy(b, e - b);
    at = e;
  }
  if (to > at) out.bytes(std::string(static_cast<std::size_t>(to - at), '\0'));
}

std::string hdlr_of(std::size_t name_bytes) {
  std::string body(4, '\0');  // version and flags
  body.append(4, '\0');       // pre-defined
  body += "pict";
  body.append(12, '\0');
  body.append(name_bytes, '\0');
  return box_head(8 + body.size(), "hdlr") + body;
}

// One reading of a HEIF file, as the planner and the check share it.
struct Heif {
  std::vector<Box> top;
  std::size_t meta = 0;  // index in top
  std::vector<Box> parts;  // of the meta box
  const Box* iinf = nullptr;
  const Box* iloc = nullptr;
  const Box* idat = nullptr;
  std::map<std::uint32_t, Item> items;
  std::vector<std::uint32_t> order;  // of the item descriptions
  Locations locations;
  std::vector<Extent> kept;  // merged, in file offsets
};

Heif read_heif(std::string_view b, bool strict) {
  Heif h;
  h.top = boxes(b, 0, b.size(), strict, true);
  if (h.top.empty() || h.top[0].type != "ftyp") fail(strict, "a HEIF without its file type first");
  bool meta = false;
  for (std::size_t i = 0; i < h.top.size(); ++i) {
    const auto& box = h.top[i];
    if (box.type == "moov")
      fail(strict, "a HEIF or AVIF image sequence, which is not read: send the picture as a still HEIC, AVIF, JPEG or PNG");
    if (box.type == "meta") {
      if (meta) fail(strict, "a HEIF with two metadata boxes");
      meta = true;
      h.meta = i;
    }
  }
  if (!meta) fail(strict, "a HEIF without its metadata box");
  const Box& m = h.top[h.meta];
  Cursor c{b, m.body, m.end, strict};
  if (c.take(4) != 0) fail(strict, "a HEIF metadata box of an unknown version");
  h.parts = boxes(b, c.at, m.end, strict, false);
  std::set<std::string_view> seen;
  for (const auto& p : h.parts) {
    if (!seen.insert(p.type).second && p.type != "free" && p.type != "skip")
      fail(strict, "a HEIF metadata box with two " + printable(p.type));
    if (p.type == "iinf") h.iinf = &p;
    if (p.type == "iloc") h.iloc = &p;
    if (p.type == "idat") h.idat = &p;
  }
  if (!h.iinf || !h.iloc) fail(strict, "a HEIF without its items");
  h.items = item_infos(b, *h.iinf, strict, h.order);
  h.locations = item_locations(b, *h.iloc, h.idat, strict);
  // every item's data in a data box: an mdat (whose place in the file stays) or the idat (read
  // from its own start), where the bytes no picture uses are zeros
  std::vector<Extent> kept;
  for (const auto& loc : h.locations.items) {
    const auto it = h.items.find(loc.id);
    if (it == h.items.end()) fail(strict, "the data of a HEIF item it does not describe");
    for (const auto& e : loc.extents) {
      bool in = loc.method == 1;
      for (const auto& box : h.top) in = in || (box.type == "mdat" && inside(e, box));
      if (!in) fail(strict, "a HEIF item's data outside the file's data boxes");
      if (it->second.keep) kept.push_back(e);
    }
  }
  h.kept = merged(std::move(kept));
  return h;
}

}  // namespace

BarePlan PlanBareHeif(std::string_view b, PictureFormat format) {
  const Heif h = read_heif(b, false);
  std::set<std::uint32_t> dropped;
  for (const auto& [id, item] : h.items)
    if (!item.keep) dropped.insert(id);
  // the dropped items' data: in a data box, sharing no byte with a picture's
  for (const auto& loc : h.locations.items) {
    if (!dropped.count(loc.id)) continue;
    for (const auto& e : loc.extents)
      if (overlaps(h.kept, e)) fail(false, "HEIF metadata sharing its bytes with a picture");
  }

  // The metadata box's parts, rewritten or kept, in their order; the handler's name sized last.
  std::vector<Pieces> parts;
  std::size_t hdlr = SIZE_MAX;
  for (const auto& p : h.parts) {
    Pieces out;
    const std::string_view t = p.type;
    if (t == "hdlr") {
      Cursor c{b, p.body, p.end, false};
      c.take(8);
      if (c.four() != "pict") fail(false, "a HEIF whose metadata is not of pictures");
      hdlr = parts.size();
      out.bytes(hdlr_of(1));
    } else if (t == "pitm") {
      Cursor c{b, p.body, p.end, false};
      const unsigned v = static_cast<unsigned>(c.take(1));
      c.take(3);
      if (v > 1) fail(false, "a HEIF primary item of an unknown version");
      const std::uint64_t primary = c.take(v == 0 ? 2 : 4);
      if (dropped.count(static_cast<std::uint32_t>(primary))) fail(false, "a HEIF whose primary item is its metadata");
      std::string body;
      put_be(body, std::uint64_t(v) << 24, 4);  // the version, no flags
      put_be(body, primary, v == 0 ? 2 : 4);
      out.bytes(box_head(8 + body.size(), "pitm") + body);
    } else if (t == "iinf") {
      Cursor c{b, p.body, p.end, false};
      const unsigned v = static_cast<unsigned>(c.take(1));
      std::string body;
      put_be(body, std::uint64_t(v) << 24, 4);  // the version, no flags
      put_be(body, h.items.size() - dropped.size(), v == 0 ? 2 : 4);
      for (const auto id : h.order)
        if (const Item& item = h.items.at(id); item.keep) body += infe_of(item);
      out.bytes(box_head(8 + body.size(), "iinf") + body);
    } else if (t == "iloc") {
      std::string body(b.substr(p.body, h.locations.head_end - p.body));
      std::uint64_t count = 0;
      std::string entries;
      for (const auto& loc : h.locations.items)
        if (!dropped.count(loc.id)) {
          ++count;
          entries.append(b.substr(loc.begin, loc.end - loc.begin));
        }
      body.replace(body.size() - h.locations.count_bytes, h.locations.count_bytes, std::string());
      put_be(body, count, h.locations.count_bytes);
      out.bytes(box_head(8 + body.size() + entries.size(), "iloc") + body + entries);
    } else if (t == "iref") {
      unsigned v = 0;
      std::string body;
      put_be(body, std::uint64_t(v) << 24, 4);  // the version, no flags
      std::string refs;
      for (const auto& ref : references(b, p, v, false)) {
        std::vector<std::uint32_t> to;
        for (auto id : ref.to)
          if (!dropped.count(id)) to.push_back(id);
        if (dropped.count(ref.from)) continue;  // what the metadata describes
        if (ref.box.type == "cdsc") fail(false, "a HEIF picture describing another picture, which is not read");
        if (to.size() != ref.to.size()) fail(false, "a HEIF picture made with its metadata");
        refs += std::string(b.substr(ref.box.begin, ref.box.end - ref.box.begin));
      }
      body.replace(0, 1, 1, static_cast<char>(v));
      out.bytes(box_head(8 + body.size() + refs.size(), "iref") + body + refs);
    } else if (t == "iprp") {
      // ipco with its descriptions taken out, the associations renumbered to what stays
      std::string ipco, ipmas;
      bool have_ipco = false;
      std::vector<std::uint32_t> renumbered(1, 0);
      std::vector<bool> essential_dropped;
      const auto inner = boxes(b, p.body, p.end, false, false);
      for (const auto& box : inner) {
        if (box.type == "ipco") {
          if (have_ipco) fail(false, "a HEIF with two property lists");
          have_ipco = true;
          std::uint32_t next = 0;
          for (const auto& prop : boxes(b, box.body, box.end, false, false)) {
            if (metadata_property(prop.type) || (prop.type == "colr" && !plausible_colour(b, prop))) {
              renumbered.push_back(0);
              continue;
            }
            if (!picture_property(prop.type)) fail(false, "a HEIF picture property " + printable(prop.type) + ", which is not read");
            renumbered.push_back(++next);
            ipco.append(b.substr(prop.begin, prop.end - prop.begin));
          }
        } else if (box.type != "ipma") {
          fail(false, "a HEIF property part " + printable(box.type) + ", which is not read");
        }
      }
      for (const auto& box : inner) {
        if (box.type != "ipma") continue;
        unsigned v = 0;
        std::uint32_t flags = 0;
        const auto all = associations(b, box, v, flags, renumbered.size() - 1, false);
        std::string entries;
        std::uint64_t count = 0;
        for (const auto& a : all) {
          if (dropped.count(a.id)) continue;
          std::vector<std::uint32_t> props;
          const std::uint32_t top = flags & 1 ? 0x8000 : 0x80;
          for (auto v2 : a.props) {
            const std::uint32_t to = renumbered[v2 & (top - 1)];
            if (to == 0 && (v2 & (top - 1)) != 0) {
              if (v2 & top) fail(false, "a HEIF picture that needs its description");
              continue;
            }
            props.push_back((v2 & top) | to);
          }
          ++count;
          put_be(entries, a.id, v == 0 ? 2 : 4);
          put_be(entries, props.size(), 1);
          for (auto v2 : props) put_be(entries, v2, flags & 1 ? 2 : 1);
        }
        std::string body;
        put_be(body, v, 1);
        put_be(body, flags, 3);
        put_be(body, count, 4);
        ipmas += box_head(8 + body.size() + entries.size(), "ipma") + body + entries;
      }
      const std::string co = box_head(8 + ipco.size(), "ipco") + ipco;
      out.bytes(box_head(8 + co.size() + ipmas.size(), "iprp") + co + ipmas);
    } else if (t == "idat") {
      out.bytes(box_head(p.end - p.body + 8, "idat"));
      copy_kept(out, h.kept, p.body, p.end);
    } else if (t == "grpl") {
      for (const auto& group : boxes(b, p.body, p.end, false, false)) {
        Cursor c{b, group.body, group.end, false};
        c.take(8);
        const std::uint64_t n = c.take(4);
        for (std::uint64_t k = 0; k < n; ++k)
          if (dropped.count(static_cast<std::uint32_t>(c.take(4)))) fail(false, "a HEIF group holding its metadata");
        c.done();
      }
      out.copy(p.begin, p.end - p.begin);
    } else if (t == "dinf" || t == "xml " || t == "bxml" || t == "free" || t == "skip") {
      // the file's data references (every item's data is in this file) and XML metadata go
      continue;
    } else {
      fail(false, "a HEIF metadata part " + printable(t) + ", which is not read");
    }
    parts.push_back(std::move(out));
  }
  if (hdlr == SIZE_MAX) fail(false, "a HEIF without its handler");

  const Box& m = h.top[h.meta];
  const std::uint64_t was = m.end - m.begin;
  auto meta_size = [&] {
    std::uint64_t n = 12;
    for (const auto& p : parts) n += p.size;
    return n;
  };
  if (meta_size() > was) fail(false, "the HEIF's metadata cannot be taken out in place");
  if (const std::uint64_t left = was - meta_size(); left > 0 && left < 8) {
    // too few bytes for a free box: the handler's name (all zeros) takes them
    parts[hdlr] = Pieces();
    parts[hdlr].bytes(hdlr_of(1 + static_cast<std::size_t>(left)));
  }
  if (was - meta_size() > 0xFFFFFFFFULL) fail(false, "the HEIF's metadata is too large");

  BarePlan plan;
  plan.format = format;
  Pieces out;
  for (std::size_t i = 0; i < h.top.size(); ++i) {
    const Box& box = h.top[i];
    if (i == 0) {
      out.copy(box.begin, box.end - box.begin);
    } else if (i == h.meta) {
      const std::uint64_t size = meta_size();
      out.bytes(box_head(size, "meta") + std::string(4, '\0'));
      for (auto& p : parts) out.add(std::move(p));
      if (was > size) out.bytes(box_head(was - size, "free") + std::string(static_cast<std::size_t>(was - size - 8), '\0'));
    } else if (box.type == "mdat") {
      out.copy(box.begin, box.body - box.begin);
      copy_kept(out, h.kept, box.body, box.end);
    } else {
      // any other box, its place kept as zeros
      const std::uint64_t size = box.end - box.begin;
      if (size > 0xFFFFFFFFULL) fail(false, "a HEIF part too large to take out");
      out.bytes(box_head(size, "free"));
      copy_kept(out, {}, box.begin + 8, box.end);
    }
  }
  // zeros the copy writes for what no picture uses: at most half the file
  if (out.own > b.size() / 2 + 4096) fail(false, "the HEIF holds more than its pictures' data");
  plan.pieces = std::move(out.list);
  return plan;
}

void CheckBareHeif(std::string_view b) {
  const Heif h = read_heif(b, true);
  for (std::size_t i = 1; i < h.top.size(); ++i) {
    const Box& box = h.top[i];
    if (box.type == "mdat") {
      if (!zeros(b, box.body, box.end)) {
        // every byte outside the pictures' data is a zero
        std::uint64_t at = box.body;
        for (const auto& k : h.kept) {
          if (k.end <= box.body || k.begin >= box.end) continue;
          if (!zeros(b, at, std::max(at, k.begin))) fail(true, "HEIF data no picture uses");
          at = std::max(at, k.end);
        }
        if (!zeros(b, at, box.end)) fail(true, "HEIF data no picture uses");
      }
    } else if (box.type == "free" || box.type == "skip") {
      if (!zeros(b, box.body, box.end)) fail(true, "a HEIF free box holding data");
    } else if (i != h.meta) {
      fail(true, "a HEIF box " + printable(box.type));
    }
  }
  for (const auto& p : h.parts) {
    const std::string_view t = p.type;
    if (t == "hdlr") {
      Cursor c{b, p.body, p.end, true};
      if (c.take(4) != 0 || c.take(4) != 0 || c.four() != "pict" || c.take(4) || c.take(4) || c.take(4))
        fail(true, "a HEIF handler of another kind");
      if (c.at == c.end || !zeros(b, c.at, c.end)) fail(true, "a HEIF handler's name");
    } else if (t == "pitm") {
      Cursor c{b, p.body, p.end, true};
      const std::uint64_t v = c.take(4);
      if (v != 0 && v != 0x01000000) fail(true, "a HEIF primary item of an unknown version");
      c.take(v == 0 ? 2 : 4);
      c.done();
    } else if (t == "iref") {
      unsigned v = 0;
      for (const auto& ref : references(b, p, v, true))
        if (ref.box.type == "cdsc") fail(true, "a HEIF item describing another");
    } else if (t == "iprp") {
      std::size_t properties = 0;
      bool have_ipco = false;
      const auto inner = boxes(b, p.body, p.end, true, false);
      for (const auto& box : inner) {
        if (box.type == "ipco") {
          if (have_ipco) fail(true, "a HEIF with two property lists");
          have_ipco = true;
          for (const auto& prop : boxes(b, box.body, box.end, true, false)) {
            if (!picture_property(prop.type)) fail(true, "a HEIF property " + printable(prop.type));
            if (prop.type == "colr" && !plausible_colour(b, prop)) fail(true, "a HEIF colour property holding no colour");
            ++properties;
          }
        } else if (box.type != "ipma") {
          fail(true, "a HEIF property part " + printable(box.type));
        }
      }
      for (const auto& box : inner)
        if (box.type == "ipma") {
          unsigned v = 0;
          std::uint32_t flags = 0;
          associations(b, box, v, flags, properties, true);
        }
    } else if (t == "idat") {
      std::uint64_t at = p.body;
      for (const auto& k : h.kept) {
        if (k.end <= p.body || k.begin >= p.end) continue;
        if (!zeros(b, at, std::max(at, k.begin))) fail(true, "HEIF item data no picture uses");
        at = std::max(at, k.end);
      }
      if (!zeros(b, at, p.end)) fail(true, "HEIF item data no picture uses");
    } else if (t == "grpl") {
      for (const auto& group : boxes(b, p.body, p.end, true, false)) {
        Cursor c{b, group.body, group.end, true};
        c.take(8);
        const std::uint64_t n = c.take(4);
        for (std::uint64_t k = 0; k < n; ++k) c.take(4);
        c.done();
      }
    } else if (t != "iinf" && t != "iloc") {
      fail(true, "a HEIF metadata part " + printable(t));
    }
  }
}

}  // namespace cbt::reader::pictures
