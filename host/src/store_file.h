// What the spool and history stores share about their files: one file per device or
// partner, named by its safe name and ".jsonl", holding one record's JSON text per line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmh {

inline constexpr std::string_view kStoreFileSuffix = ".jsonl";

// root / (safe_name(name) + ".jsonl"): always a file directly inside `root`.
std::filesystem::path store_file_path(const std::filesystem::path& root, std::string_view name);

// The stem of a store file's name: the name without ".jsonl" (case-sensitive), or none for
// a name that does not end so. A name that is exactly ".jsonl" gives the empty stem.
std::optional<std::string_view> store_file_stem(std::string_view file_name);

// Sorts names by their bytes, ascending.
void sort_store_names(std::vector<std::string>& names);

}  // namespace qmh
