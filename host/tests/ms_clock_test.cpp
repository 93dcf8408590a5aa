/*
 * Checks that ms_since_epoch truncates a system-clock time to whole milliseconds and gives 0 for
 * any time before the epoch, and that now_ms agrees with the system clock.
 */
#include "ms_clock.h"

#include <gtest/gtest.h>

namespace qmh {
namespace {

TEST(NowMs, TruncatesToTheMillisecond) {
  using namespace std::chrono;
  using ticks = duration<std::int64_t, std::ratio<1, 10'000'000>>;  // FILETIME resolution
  const system_clock::time_point epoch{};
  EXPECT_EQ(ms_since_epoch(epoch), 0u);
  // 19,999,999 ticks of 100 ns make 1999.9999 ms, which truncates to 1999 rather than rounding up
  // to 2000.
  EXPECT_EQ(ms_since_epoch(epoch + duration_cast<system_clock::duration>(ticks(19'999'999))), 1999u);
  EXPECT_EQ(ms_since_epoch(epoch - seconds(1)), 0u);
  EXPECT_EQ(ms_since_epoch(epoch - hours(24 * 365)), 0u);
  EXPECT_EQ(ms_since_epoch(epoch + milliseconds(1765800000123)), 1765800000123u);

  std::uint64_t before = ms_since_epoch(system_clock::now());
  std::uint64_t now = now_ms();
  EXPECT_GE(now, before);
  EXPECT_GT(now, 1'600'000'000'000u);
}

}  // namespace
}  // namespace qmh
