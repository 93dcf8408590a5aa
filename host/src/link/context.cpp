#include "link/context.h"

#include <cstdint>

namespace qmh::link {
namespace {

// An identity on one byte that the optimiser cannot see through, so the loop below is never
// turned into a comparison that stops at the first difference.
inline std::uint8_t barrier(std::uint8_t v) {
#if defined(__GNUC__) || defined(__clang__)
  __asm__ volatile("" : "+r"(v));
  return v;
#else
  volatile std::uint8_t x = v;
  return x;
#endif
}

}  // namespace

bool token_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  std::uint8_t equal = 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<std::uint8_t>(static_cast<unsigned char>(a[i]) ^
                                             static_cast<unsigned char>(b[i]));
    // 1 when x is 0, else 0, without a branch: (x - 1) borrows into bit 8 only for x == 0.
    const auto same = static_cast<std::uint8_t>((static_cast<unsigned>(x) - 1u) >> 8 & 1u);
    equal &= barrier(same);
  }
  return barrier(equal) == 1;
}

bool is_authorized(const LinkContext& ctx, std::string_view request_token) {
  return !ctx.token.empty() && token_eq(ctx.token, request_token);
}

}  // namespace qmh::link
