#include "platform/update_os.h"

#include <unistd.h>

#include <cerrno>

namespace qmh::platform {

std::string current_dir_text() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(buf.find('\0'));
      return buf;
    }
    if (errno != ERANGE || buf.size() >= (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace qmh::platform
