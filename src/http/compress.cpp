/*
 * Picks a response coding from an Accept-Encoding header and encodes a whole body with it in one
 * call. Negotiation splits the header at commas, has each item's parameters scored in thousandths,
 * and keeps the best scoring coding. The encoders size their output for the worst case first, then
 * cut it to what was written. Nothing is shared between calls, and a library failure surfaces as
 * std::runtime_error.
 */
#include "http/compress.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <charconv>
#include <stdexcept>

#include "util/strings.hpp"

namespace cbt::http::detail {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// q-value in thousandths; malformed values read as 0 (not acceptable).
int parse_q(std::string_view params) {
  while (!params.empty()) {
    std::size_t semi = params.find(';');
    std::string_view p = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string_view v = trim(p.substr(2));
    // Five characters is the longest valid form, as in "0.125", which also keeps milli to three
    // digits.
    if (v.empty() || v.size() > 5) return 0;
    int whole = v[0] - '0';
    if (whole < 0 || whole > 1) return 0;
    int milli = 0, digits = 0;
    if (v.size() > 1) {
      if (v[1] != '.') return 0;
      for (std::size_t i = 2; i < v.size(); ++i) {
        if (v[i] < '0' || v[i] > '9') return 0;
        milli = milli * 10 + (v[i] - '0');
        ++digits;
      }
    }
    while (digits++ < 3) milli *= 10;
    // The padding above scales short fractions: "0.5" gives milli 5 with one digit, then 50, then
    // 500. "1.5" reaches 1500 and is turned down below.
    int q = whole * 1000 + milli;
    return q > 1000 ? 0 : q;
  }
  // No q parameter was found, so the coding has full weight.
  return 1000;
}

// window_bits also selects the wrapper: 15 writes a zlib header and trailer, and adding 16 writes
// gzip ones.
std::string zlib_compress(std::string_view data, int window_bits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out;
  // The bound is asked for after deflateInit2 so that it covers the chosen wrapper; with that much
  // room a single Z_FINISH call can complete the stream.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // Read before deflateEnd, which runs ahead of the throw so that the stream state is freed on
  // failure too.
  std::size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(n);
  return out;
}

}  // namespace

Coding negotiate(std::string_view header) {
  // Preference order for ties.
  static constexpr std::array<std::pair<Coding, std::string_view>, 4> kOrder{
      {{Coding::Zstd, "zstd"}, {Coding::Brotli, "br"}, {Coding::Gzip, "gzip"}, {Coding::Deflate, "deflate"}}};
  // -1 marks a coding the header doesn't name, which keeps it apart from an explicit q=0.
  std::array<int, 4> q{-1, -1, -1, -1};
  int star = -1;
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    std::size_t semi = item.find(';');
    std::string_view name = trim(item.substr(0, semi));
    int value = parse_q(semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1));
    if (name == "*") {
      star = value;
      continue;
    }
    if (util::IEqualsAscii(name, "x-gzip")) name = "gzip";
    for (std::size_t i = 0; i < kOrder.size(); ++i)
      if (util::IEqualsAscii(name, kOrder[i].second)) q[i] = value;
  }
  Coding best = Coding::Identity;
  int best_q = 0;
  for (std::size_t i = 0; i < kOrder.size(); ++i) {
    // A named coding ignores the star: "gzip;q=0, *;q=0.5" leaves gzip at 0 and gives the other
    // three 500, so zstd wins.
    int v = q[i] >= 0 ? q[i] : (star >= 0 ? star : 0);
    // Strictly greater, so a tie stays with the earlier entry of kOrder and a score of 0 never
    // replaces Identity.
    if (v > best_q) {
      best_q = v;
      best = kOrder[i].first;
    }
  }
  return best;
}

std::string_view coding_name(Coding c) {
  switch (c) {
    case Coding::Zstd: return "zstd";
    case Coding::Brotli: return "br";
    case Coding::Gzip: return "gzip";
    case Coding::Deflate: return "deflate";
    case Coding::Identity: break;
  }
  return "";
}

std::string compress(Coding c, std::string_view data) {
  switch (c) {
    case Coding::Gzip: return zlib_compress(data, 15 + 16);
    case Coding::Deflate: return zlib_compress(data, 15);
    case Coding::Zstd: {
      std::string out;
      out.resize(ZSTD_compressBound(data.size()));
      std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 1);
      if (ZSTD_isError(n)) throw std::runtime_error("zstd compression failed");
      out.resize(n);
      return out;
    }
    case Coding::Brotli: {
      std::string out;
      std::size_t n = BrotliEncoderMaxCompressedSize(data.size());
      if (n == 0) n = data.size() + 1024;
      out.resize(n);
      // n goes in as the buffer's capacity and comes back as the encoded size.
      if (!BrotliEncoderCompress(BROTLI_MIN_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                 reinterpret_cast<const uint8_t*>(data.data()), &n,
                                 reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
      out.resize(n);
      return out;
    }
    case Coding::Identity: break;
  }
  return std::string(data);
}

}  // namespace cbt::http::detail
