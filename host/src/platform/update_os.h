// What the in-place update asks of the operating system beyond processes and file times.
#pragma once

#include <string>

namespace qmh::platform {

// The current directory as UTF-8 text (on Windows an unpaired surrogate becomes U+FFFD);
// empty when it cannot be found.
std::string current_dir_text();

}  // namespace qmh::platform
