/*
 * Encodes and decodes the 4-byte big-endian length prefix of a frame, and builds the error
 * reported for an oversized frame.
 */
#include "frame.h"

namespace qmh::frame_detail {

IoError frame_too_large() { return {IoError::Kind::InvalidData, "frame too large"}; }

std::array<std::byte, 4> encode_length(std::size_t n) {
  // Example: 300 gives the bytes 00 00 01 2C.
  return {std::byte(n >> 24), std::byte(n >> 16), std::byte(n >> 8), std::byte(n)};
}

std::uint32_t decode_length(const std::array<std::byte, 4>& p) {
  return std::to_integer<std::uint32_t>(p[0]) << 24 | std::to_integer<std::uint32_t>(p[1]) << 16 |
         std::to_integer<std::uint32_t>(p[2]) << 8 | std::to_integer<std::uint32_t>(p[3]);
}

}  // namespace qmh::frame_detail
