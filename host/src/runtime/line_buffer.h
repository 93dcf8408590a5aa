// Cuts a byte stream that arrives in pieces into lines: a line ends at "\n", and a "\r"
// right before it is removed; at the end of the stream the bytes after the last "\n" are a
// last line when there are any (a "\r" there is kept). A line may be at most `max_line`
// bytes long, so memory per line stays bounded whatever the stream holds. This is the one
// reader of lines from a child's output: the digest follower (through AsyncChild) fails at an
// overlong line, the relay listener skips it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qmh::runtime {

struct LineTooLong {};

// What an overlong line does: end the stream with LineTooLong, or vanish whole (up to and
// including its "\n") while the lines after it are read as usual.
enum class OverlongLine { fail, skip };

// Told the length of each line skipped, once its end is seen: its bytes without its line
// end.
using SkippedLine = std::function<void(std::uint64_t length)>;

class LineBuffer {
 public:
  explicit LineBuffer(std::size_t max_line, OverlongLine rule = OverlongLine::fail,
                      SkippedLine skipped = {})
      : max_line_(max_line), rule_(rule), on_skipped_(std::move(skipped)) {}

  void append(std::string_view bytes) { buf_.append(bytes); }

  // The next whole line, or nothing until more bytes (or the end) arrive. With `at_end`
  // the rest of the stream is final: a last line without "\n" is given, then nothing.
  // With OverlongLine::fail, LineTooLong as soon as the line being collected cannot fit; the
  // buffer is of no further use then. With OverlongLine::skip it never fails.
  std::expected<std::optional<std::string>, LineTooLong> next(bool at_end);

 private:
  void skip_done(std::uint64_t length);

  std::size_t max_line_;
  OverlongLine rule_;
  SkippedLine on_skipped_;
  bool skipping_ = false;    // the bytes up to the next "\n" belong to an overlong line
  std::uint64_t skipped_ = 0;  // the bytes of that line dropped so far
  bool skipped_cr_ = false;    // the last of them was a "\r"
  std::string buf_;
  std::size_t start_ = 0;    // where the unread bytes begin
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no "\n"
};

}  // namespace qmh::runtime
