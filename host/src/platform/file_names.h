// How the file system tells file names apart, for what the host keeps in memory per file.
#pragma once

#include <string>
#include <string_view>

namespace qmh::platform {

// The key that `name` shares with exactly the names the file system takes for the same file
// in one directory: on Windows, whose file systems compare names with ASCII letters folded,
// the name with its ASCII letters in lower case (other bytes unchanged); on POSIX the name
// itself.
std::string file_name_key(std::string_view name);

}  // namespace qmh::platform
