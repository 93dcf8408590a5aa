#include "store_file.h"

#include <algorithm>

#include "record_helpers.h"

namespace qmh {

std::filesystem::path store_file_path(const std::filesystem::path& root, std::string_view name) {
  std::string file = safe_name(name);
  file += kStoreFileSuffix;
  return root / file;
}

std::optional<std::string_view> store_file_stem(std::string_view file_name) {
  if (!file_name.ends_with(kStoreFileSuffix)) return std::nullopt;
  return file_name.substr(0, file_name.size() - kStoreFileSuffix.size());
}

void sort_store_names(std::vector<std::string>& names) {
  // std::string compares as unsigned bytes (char_traits<char>), which is UTF-8 text order.
  // Names that compare equal are equal texts, so an unstable sort keeps their order too.
  std::sort(names.begin(), names.end());
}

}  // namespace qmh
