#include "platform/file_names.h"

namespace qmh::platform {

// POSIX file systems tell every byte apart.
std::string file_name_key(std::string_view name) { return std::string(name); }

}  // namespace qmh::platform
