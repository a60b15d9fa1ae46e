#include <optional>
#include <string>

#include "reader/pictures/bare_formats.hpp"
#include "reader/pictures/byte_fields.hpp"

namespace cbt::reader::pictures {
namespace {

using namespace bytes;

// A file the planner cannot take apart is refused; a copy the check cannot read is not stored.
[[noreturn]] void fail(bool strict, const std::string& what) { FailBareFormat(strict, what); }

// The end of a chain of sub-blocks starting at `at` (each a length byte and its bytes, a length
// of 0 ending the chain).
std::size_t sub_blocks_end(std::string_view b, std::size_t at, bool strict) {
  for (;;) {
    if (at >= b.size()) fail(strict, "the GIF ends inside a block");
    const std::size_t n = u8(b, at);
    ++at;
    if (n == 0) return at;
    if (n > b.size() - at) fail(strict, "the GIF ends inside a block");
    at += n;
  }
}

// The colour table's bytes a descriptor's flags give.
std::size_t colour_table(std::uint8_t flags) { return flags & 0x80 ? 3u << ((flags & 7) + 1) : 0; }

constexpr std::string_view kLoops[] = {"NETSCAPE2.0", "ANIMEXTS1.0"};
constexpr std::string_view kProfile = "ICCRGBG1012";

bool loop_block(std::string_view id) { return id == kLoops[0] || id == kLoops[1]; }

// A colour profile's sub-blocks (from `at` to the chain's end) hold one ICC profile: its header's
// size is theirs and its signature is where a profile's is.
bool plausible_profile(std::string_view b, std::size_t at, std::size_t end) {
  std::string icc;
  for (std::size_t s = at; s < end && u8(b, s) != 0; s += 1 + u8(b, s)) icc.append(b.substr(s + 1, u8(b, s)));
  if (icc.size() < 128 || icc.substr(36, 4) != "acsp") return false;
  const std::uint64_t size = (std::uint64_t(static_cast<std::uint8_t>(icc[0])) << 24) |
                             (std::uint64_t(static_cast<std::uint8_t>(icc[1])) << 16) |
                             (std::uint64_t(static_cast<std::uint8_t>(icc[2])) << 8) | static_cast<std::uint8_t>(icc[3]);
  return size == icc.size();
}

// The header, the logical screen and its colour table.
std::size_t screen_end(std::string_view b, bool strict) {
  if (b.size() < 13 || (b.substr(0, 6) != "GIF87a" && b.substr(0, 6) != "GIF89a")) fail(strict, "not a GIF");
  const std::size_t end = 13 + colour_table(u8(b, 10));
  if (end > b.size()) fail(strict, "the GIF ends inside its colour table");
  return end;
}

// An image: its descriptor, local colour table, code size and data.
std::size_t image_end(std::string_view b, std::size_t at, bool strict) {
  if (b.size() - at < 11) fail(strict, "the GIF ends inside a frame");
  const std::size_t data = at + 10 + colour_table(u8(b, at + 9));
  if (data + 1 > b.size()) fail(strict, "the GIF ends inside a frame");
  return sub_blocks_end(b, data + 1, strict);
}

}  // namespace

BarePlan PlanBareGif(std::string_view b) {
  BarePlan plan;
  plan.format = PictureFormat::Gif;
  std::size_t at = screen_end(b, false);
  plan.pieces.push_back({true, 0, at, {}});
  // A graphic control applies to the next picture drawn: it waits for it, and goes with plain
  // text (which no browser draws).
  std::optional<BarePiece> control;
  bool frame = false, ended = false;
  while (at < b.size()) {
    const std::uint8_t kind = u8(b, at);
    if (kind == 0x3B) {
      plan.pieces.push_back({true, at, 1, {}});
      ended = true;
      break;  // what follows the trailer goes
    }
    if (kind == 0x2C) {
      const std::size_t end = image_end(b, at, false);
      if (control) plan.pieces.push_back(std::move(*control));
      control.reset();
      plan.pieces.push_back({true, at, end - at, {}});
      frame = true;
      at = end;
      continue;
    }
    if (kind != 0x21) fail(false, "a GIF part of no known kind");
    if (b.size() - at < 3) fail(false, "the GIF ends inside a block");
    const std::uint8_t label = u8(b, at + 1);
    const std::size_t end = sub_blocks_end(b, at + 2, false);
    const std::string_view first = b.substr(at + 3, u8(b, at + 2));
    if (label == 0xF9) {
      if (first.size() < 4) fail(false, "a GIF graphic control cut short");
      control = BarePiece{false, 0, 0, std::string("\x21\xF9\x04", 3) + std::string(first.substr(0, 4)) + '\0'};
    } else if (label == 0x01) {
      control.reset();
    } else if (label == 0xFF && first.size() == 11 && loop_block(first)) {
      // the loop count alone, from the sub-block that gives it
      for (std::size_t s = at + 3 + 11; s < end && u8(b, s) != 0; s += 1 + u8(b, s))
        if (u8(b, s) == 3 && u8(b, s + 1) == 1) {
          plan.pieces.push_back({false, 0, 0, std::string("\x21\xFF\x0B", 3) + std::string(first) + "\x03\x01" +
                                                  std::string(b.substr(s + 2, 2)) + '\0'});
          break;
        }
    } else if (label == 0xFF && first == kProfile && plausible_profile(b, at + 14, end)) {
      plan.pieces.push_back({true, at, end - at, {}});  // the colour profile
    }
    // comments, XMP and every other application's block go
    at = end;
  }
  if (!frame) fail(false, "the GIF holds no picture");
  if (!ended) plan.pieces.push_back({false, 0, 0, ";"});
  return plan;
}

void CheckBareGif(std::string_view b) {
  std::size_t at = screen_end(b, true);
  bool frame = false;
  while (at < b.size()) {
    const std::uint8_t kind = u8(b, at);
    if (kind == 0x3B) {
      if (at + 1 != b.size()) fail(true, "data after the GIF's end");
      if (!frame) fail(true, "a GIF without a picture");
      return;
    }
    if (kind == 0x2C) {
      at = image_end(b, at, true);
      frame = true;
      continue;
    }
    if (kind != 0x21 || b.size() - at < 3) fail(true, "a GIF part of no known kind");
    const std::uint8_t label = u8(b, at + 1);
    const std::size_t end = sub_blocks_end(b, at + 2, true);
    const std::string_view first = b.substr(at + 3, u8(b, at + 2));
    if (label == 0xF9) {
      if (first.size() != 4 || end != at + 8) fail(true, "a GIF graphic control holding more");
    } else if (label == 0xFF && first.size() == 11 && loop_block(first)) {
      if (end != at + 19 || u8(b, at + 14) != 3 || u8(b, at + 15) != 1) fail(true, "a GIF loop block holding more");
    } else if (!(label == 0xFF && first == kProfile && plausible_profile(b, at + 14, end))) {
      fail(true, label == 0xFE ? "a GIF comment" : label == 0xFF ? "a GIF application block" : "a GIF block of text");
    }
    at = end;
  }
  fail(true, "a GIF without its end");
}

}  // namespace cbt::reader::pictures
