// Random bytes for what the endpoint makes public anyway (connection ids, path challenges),
// drawn from the system a block at a time: a new connection takes a dozen of them, and each
// system call costs far more than the bytes. Not for keys or anything else kept secret.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qmh::p2p {

class RandomPool {
 public:
  RandomPool() = default;
  RandomPool(const RandomPool&) = delete;
  RandomPool& operator=(const RandomPool&) = delete;
  ~RandomPool();

  // Fills `out`; every byte handed out is used once and wiped from the pool.
  void fill(std::span<std::uint8_t> out);

 private:
  std::array<std::uint8_t, 512> block_{};
  std::size_t next_ = block_.size();  // first unused byte of block_
};

}  // namespace qmh::p2p
