// The parts of the file seam that are the same on every platform.
#include "platform/files.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "platform/dir_listing.h"
#include "text.h"

namespace qmh::platform {

FileResult<std::string> read_text(const std::filesystem::path& path) {
  auto bytes = read_bytes(path);
  if (bytes && !text::is_utf8(*bytes))
    return std::unexpected(FileError{FileErrorKind::InvalidData, std::string(kNotUtf8)});
  return bytes;
}

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  // Replacing the extension rather than adding to it keeps the name of a store file's
  // temporary ("<x>.jsonl" -> "<x>.tmp") shorter than the name itself: it fits wherever the
  // store file fits, and is never taken for a store file.
  static constexpr std::string_view kTmp = ".tmp";
  std::filesystem::path::string_type name = target.filename().native();
  const auto dot = name.rfind('.');
  const bool ends_tmp = name.size() >= kTmp.size() &&
                        std::equal(kTmp.begin(), kTmp.end(), name.end() - kTmp.size());
  if (dot != name.npos && !ends_tmp) name.resize(dot);
  name.append(kTmp.begin(), kTmp.end());
  return target.parent_path() / name;
}

FileResult<std::vector<std::string>> collect_listing(
    const std::function<FileResult<std::optional<ListedName>>()>& next,
    UnreadableEntry unreadable) {
  const bool skip = unreadable == UnreadableEntry::skip;
  std::vector<std::string> names;
  for (std::size_t failed = 0;;) {
    auto entry = next();
    if (!entry) {
      if (!skip) return std::unexpected(std::move(entry.error()));
      if (++failed == kMaxFailedEntries) break;
      continue;
    }
    failed = 0;
    if (!*entry) break;
    if (skip && !(*entry)->unicode) continue;
    names.push_back(std::move((*entry)->name));
  }
  return names;
}

}  // namespace qmh::platform
