// The random pool hands every byte out once, across its block boundaries and past its size.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "p2p/random_pool.h"

namespace qmh::p2p {
namespace {

TEST(P2pRandomPool, DrawsNeverRepeat) {
  RandomPool pool;
  // Sizes that straddle the pool's block edges and exceed the block itself.
  const std::array<std::size_t, 6> sizes{18, 300, 513, 40, 17, 2000};
  std::set<std::string> heads;
  std::size_t bytes = 0, zeros = 0;
  for (int i = 0; i < 600; ++i) {
    std::vector<std::uint8_t> out(sizes[static_cast<std::size_t>(i) % sizes.size()], 0);
    pool.fill(out);
    heads.emplace(out.begin(), out.begin() + 16);
    bytes += out.size();
    zeros += static_cast<std::size_t>(std::count(out.begin(), out.end(), 0));
  }
  EXPECT_EQ(heads.size(), 600u);
  EXPECT_LT(zeros, bytes / 64);  // about 1 in 256 for random bytes; all for an unfilled draw
}

TEST(P2pRandomPool, EmptyDrawIsFine) {
  RandomPool pool;
  pool.fill({});
  std::array<std::uint8_t, 18> a{}, b{};
  pool.fill(a);
  pool.fill(b);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qmh::p2p
