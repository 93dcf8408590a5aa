// Cuts a byte stream that arrives in pieces into lines: a line ends at "\n", and a "\r"
// right before it is removed; at the end of the stream the bytes after the last "\n" are a
// last line when there are any (a "\r" there is kept). A line may be at most `max_line`
// bytes long, so memory per line stays bounded whatever the stream holds.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qmh::runtime {

struct LineTooLong {};

class LineBuffer {
 public:
  explicit LineBuffer(std::size_t max_line) : max_line_(max_line) {}

  void append(std::string_view bytes) { buf_.append(bytes); }

  // The next whole line, or nothing until more bytes (or the end) arrive. With `at_end`
  // the rest of the stream is final: a last line without "\n" is given, then nothing.
  // LineTooLong as soon as the line being collected cannot fit; the buffer is of no further
  // use then.
  std::expected<std::optional<std::string>, LineTooLong> next(bool at_end);

 private:
  std::size_t max_line_;
  std::string buf_;
  std::size_t start_ = 0;    // where the unread bytes begin
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no "\n"
};

}  // namespace qmh::runtime
