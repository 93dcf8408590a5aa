// Cuts a byte stream that arrives in pieces into lines: a line ends at "\n", and a "\r"
// right before it is removed; at the end of the stream the bytes after the last "\n" are a
// last line when there are any (a "\r" there is kept). A line may be at most `max_line`
// bytes long, so memory per line stays bounded whatever the stream holds. This is the one
// reader of lines from a child's output: the digest follower (through AsyncChild) fails at an
// overlong line, the relay listener skips it.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qmh::runtime {

struct LineTooLong {};

// What an overlong line does: end the stream with LineTooLong, or vanish whole (up to and
// including its "\n") while the lines after it are read as usual.
enum class OverlongLine { fail, skip };

class LineBuffer {
 public:
  explicit LineBuffer(std::size_t max_line, OverlongLine rule = OverlongLine::fail)
      : max_line_(max_line), rule_(rule) {}

  void append(std::string_view bytes) { buf_.append(bytes); }

  // The next whole line, or nothing until more bytes (or the end) arrive. With `at_end`
  // the rest of the stream is final: a last line without "\n" is given, then nothing.
  // With OverlongLine::fail, LineTooLong as soon as the line being collected cannot fit; the
  // buffer is of no further use then. With OverlongLine::skip it never fails.
  std::expected<std::optional<std::string>, LineTooLong> next(bool at_end);

 private:
  std::size_t max_line_;
  OverlongLine rule_;
  bool skipping_ = false;    // the bytes up to the next "\n" belong to an overlong line
  std::string buf_;
  std::size_t start_ = 0;    // where the unread bytes begin
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no "\n"
};

}  // namespace qmh::runtime
