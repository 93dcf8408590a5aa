// A payload as one frame on the wire: its length in four bytes, most significant first, then
// the payload. Spelled out here rather than taken from the frame code the tests exercise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qmh::testing {

inline std::string framed(std::string_view payload) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift & 0xff));
  out.append(payload);
  return out;
}

}  // namespace qmh::testing
