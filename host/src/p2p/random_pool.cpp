/*
 * Serves random bytes from a 512-byte block that randombytes_buf refills once it is used up,
 * zeroing each byte as it is copied out and wiping the rest on destruction.
 */
#include "p2p/random_pool.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace qmh::p2p {

RandomPool::~RandomPool() { sodium_memzero(block_.data(), block_.size()); }

void RandomPool::fill(std::span<std::uint8_t> out) {
  // A request larger than the whole block skips the pool entirely.
  if (out.size() > block_.size()) {
    randombytes_buf(out.data(), out.size());
    return;
  }
  while (!out.empty()) {
    if (next_ == block_.size()) {
      randombytes_buf(block_.data(), block_.size());
      next_ = 0;
    }
    const std::size_t take = std::min(out.size(), block_.size() - next_);
    std::memcpy(out.data(), block_.data() + next_, take);
    sodium_memzero(block_.data() + next_, take);
    next_ += take;
    out = out.subspan(take);
  }
}

}  // namespace qmh::p2p
