// The millisecond clock that stamps stored records.
#pragma once

#include <chrono>
#include <cstdint>

namespace qmh {

// Milliseconds since the Unix epoch, truncated; 0 for a time before the epoch.
std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t);
std::uint64_t now_ms();

}  // namespace qmh
