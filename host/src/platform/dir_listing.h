// The part of list_dir that is the same on every platform: what becomes of each entry.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace qmh::platform {

// One entry as the system gave it: its name as UTF-8 (on Windows an unpaired surrogate
// replaced), and whether that name was valid Unicode.
struct ListedName {
  std::string name;
  bool unicode = true;
};

// A system that keeps failing at one place in a listing is not asked for ever: after this
// many failures in a row the listing ends.
inline constexpr std::size_t kMaxFailedEntries = 16;

// Takes entries from `next` (none at the end, or the failure of an entry) and lists their
// names by the `unreadable` rule of list_dir.
FileResult<std::vector<std::string>> collect_listing(
    const std::function<FileResult<std::optional<ListedName>>()>& next,
    UnreadableEntry unreadable);

}  // namespace qmh::platform
