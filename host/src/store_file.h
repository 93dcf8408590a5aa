// What the spool and history stores share about their files: one file per device or
// partner, named by its safe name and ".jsonl", holding one record's JSON text per line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "text.h"

namespace qmh {

inline constexpr std::string_view kStoreFileSuffix = ".jsonl";

// root / (safe_name(name) + ".jsonl"): always a file directly inside `root`.
std::filesystem::path store_file_path(const std::filesystem::path& root, std::string_view name);

// The stem of a store file's name: the name without ".jsonl" (case-sensitive), or none for
// a name that does not end so. A name that is exactly ".jsonl" gives the empty stem.
std::optional<std::string_view> store_file_stem(std::string_view file_name);

// Sorts names by their bytes, ascending.
void sort_store_names(std::vector<std::string>& names);

// A stored line's record, when the line is UTF-8 and decodes as one. A line torn inside a
// character by a crash is undecodable like any other bad line; it spoils no other line.
template <class Entry>
std::optional<Entry> decode_store_line(std::string_view line) {
  if (!text::is_utf8(line)) return std::nullopt;
  return Entry::deserialize(line);
}

// Lines of a store file from the first, read a piece at a time: memory for one piece and the
// longest line, whatever the file's size. The lines are those of text::split_lines over the
// whole file: cut at each "\n", a "\r" just before it dropped, the bytes after the last
// "\n" a line when there are any.
class StoreLines {
 public:
  // The lines from byte `from` on, which should be where a line starts.
  explicit StoreLines(platform::ReadFile file, std::uint64_t from = 0)
      : file_(std::move(file)), read_(from) {}

  // The next line, or none at the end of the file. The view lasts until the next call.
  platform::FileResult<std::optional<std::string_view>> next();

  // Where the next line starts: the bytes of the lines given so far and their line ends.
  std::uint64_t offset() const { return read_ - (buf_.size() - begin_); }

  const platform::ReadFile& file() const { return file_; }

 private:
  platform::ReadFile file_;
  std::string buf_;
  std::size_t begin_ = 0;  // start of the unread part of buf_
  std::uint64_t read_ = 0;  // the file offset that buf_ has been filled up to
  bool eof_ = false;
};

// Lines of a store file from the last to the first, a piece at a time: the same lines as
// StoreLines gives, in reverse order.
class StoreLinesBackward {
 public:
  // Reads the file as it stands at this call: bytes appended later are not seen.
  static platform::FileResult<StoreLinesBackward> open(platform::ReadFile file);

  // The line before the previous one given (at first: the last line), or none once the first
  // line has been given. The view lasts until the next call.
  platform::FileResult<std::optional<std::string_view>> next();

  const platform::ReadFile& file() const { return file_; }
  // Every byte of the file before this offset is still unread.
  std::uint64_t unread() const { return buf_at_; }

 private:
  StoreLinesBackward(platform::ReadFile file, std::uint64_t size);

  platform::ReadFile file_;
  std::string buf_;        // the file's bytes [buf_at_, buf_at_ + buf_.size())
  std::uint64_t buf_at_;
  std::uint64_t pos_;      // the next line ends here; the lines after it have been given
  bool ended_;             // a "\n" at pos_ ends the next line
};

// Gives `sink` the lines of `file` that start at byte `from` on (a line start, as
// StoreLines::offset gives one), each ended by one "\n": the lines StoreLines gives from
// there, in large pieces rather than line by line.
platform::FileResult<void> copy_lines_from(const platform::ReadFile& file, std::uint64_t from,
                                           const platform::ByteSink& sink);

// Reads the file's bytes [0, end) and drops them: only a failure to read them matters.
platform::FileResult<void> read_through(const platform::ReadFile& file, std::uint64_t end);

}  // namespace qmh
