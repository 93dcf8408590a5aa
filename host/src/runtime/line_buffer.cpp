#include "runtime/line_buffer.h"

namespace qmh::runtime {

std::expected<std::optional<std::string>, LineTooLong> LineBuffer::next(bool at_end) {
  std::string_view rest = std::string_view(buf_).substr(start_);
  std::size_t nl = rest.find('\n', scanned_);
  if (nl == std::string_view::npos) {
    scanned_ = rest.size();
    // One byte more than the limit may still be a "\r" that the "\n" removes.
    if (rest.size() > max_line_ + (at_end ? 0 : 1)) return std::unexpected(LineTooLong{});
    if (!at_end || rest.empty()) {
      // Keep the buffer from growing with what was already handed out.
      if (start_ > 0 && start_ >= buf_.size() / 2) {
        buf_.erase(0, start_);
        start_ = 0;
      }
      return std::optional<std::string>();
    }
    std::string last(rest);
    buf_.clear();
    start_ = scanned_ = 0;
    return last;
  }
  std::size_t len = nl;
  if (len > 0 && rest[len - 1] == '\r') --len;
  if (len > max_line_) return std::unexpected(LineTooLong{});
  std::string line(rest.substr(0, len));
  start_ += nl + 1;
  scanned_ = 0;
  return line;
}

}  // namespace qmh::runtime
