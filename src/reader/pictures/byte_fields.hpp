#pragma once
// The fixed-size fields of picture files read from their bytes: big-endian (PNG, JPEG, HEIF) and
// little-endian (TIFF, WebP, GIF). The caller has checked that the field lies within `b`.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cbt::reader::pictures::bytes {

inline std::uint8_t u8(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }
inline std::uint32_t be16(std::string_view b, std::size_t i) { return (std::uint32_t(u8(b, i)) << 8) | u8(b, i + 1); }
inline std::uint32_t be32(std::string_view b, std::size_t i) { return (be16(b, i) << 16) | be16(b, i + 2); }
inline std::uint32_t le16(std::string_view b, std::size_t i) { return (std::uint32_t(u8(b, i + 1)) << 8) | u8(b, i); }
inline std::uint32_t le32(std::string_view b, std::size_t i) { return (le16(b, i + 2) << 16) | le16(b, i); }

}  // namespace cbt::reader::pictures::bytes
