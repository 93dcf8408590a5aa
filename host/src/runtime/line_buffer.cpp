#include "runtime/line_buffer.h"

#include <cassert>

namespace qmh::runtime {

void LineBuffer::skip_done(std::uint64_t length) {
  skipped_ = 0;
  skipped_cr_ = false;
  if (on_skipped_) on_skipped_(length);
}

std::expected<std::optional<std::string>, LineTooLong> LineBuffer::next(bool at_end) {
  for (;;) {
    assert(start_ <= buf_.size() && scanned_ <= buf_.size() - start_);
    std::string_view rest = std::string_view(buf_).substr(start_);
    std::size_t nl = rest.find('\n', scanned_);
    if (nl == std::string_view::npos) {
      scanned_ = rest.size();
      // One byte more than the limit may still be a "\r" that the "\n" removes.
      const bool overlong = rest.size() > max_line_ + (at_end ? 0 : 1);
      if (overlong && rule_ == OverlongLine::fail) return std::unexpected(LineTooLong{});
      if (overlong || skipping_) {
        // What is held belongs to a line that is skipped: keep none of it.
        skipped_ += rest.size();
        if (!rest.empty()) skipped_cr_ = rest.back() == '\r';
        skipping_ = !at_end;
        if (at_end) skip_done(skipped_);  // a last line: a "\r" of it is its own
        buf_.clear();
        start_ = scanned_ = 0;
        return std::optional<std::string>();
      }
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
    if (skipping_ || len > max_line_) {
      if (!skipping_ && rule_ == OverlongLine::fail) return std::unexpected(LineTooLong{});
      const bool cr = nl > 0 ? rest[nl - 1] == '\r' : skipped_cr_;
      skip_done(skipped_ + nl - (cr ? 1 : 0));
      skipping_ = false;
      start_ += nl + 1;
      scanned_ = 0;
      continue;
    }
    std::string line(rest.substr(0, len));
    start_ += nl + 1;
    scanned_ = 0;
    return line;
  }
}

}  // namespace qmh::runtime
