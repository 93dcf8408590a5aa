// Diagnostics: every line the host writes to standard error goes out in one call, so lines
// written by different threads at once never interleave.
#pragma once

#include <cstdio>
#include <string_view>

#include "platform/standard_streams.h"

namespace qmh {

// `line` ends in "\n". It reaches the reader now, whatever buffering standard error has.
inline void write_diagnostic(std::string_view line) {
  platform::write_stream(stderr, line);
  std::fflush(stderr);
}

}  // namespace qmh
