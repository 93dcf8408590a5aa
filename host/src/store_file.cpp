#include "store_file.h"

#include <algorithm>
#include <span>
#include <utility>

#include "safe_name.h"

namespace qmh {

std::filesystem::path store_file_path(const std::filesystem::path& root, std::string_view name) {
  std::string file = safe_name(name);
  file += kStoreFileSuffix;
  return root / file;
}

std::optional<std::string_view> store_file_stem(std::string_view file_name) {
  if (!file_name.ends_with(kStoreFileSuffix)) return std::nullopt;
  return file_name.substr(0, file_name.size() - kStoreFileSuffix.size());
}

void sort_store_names(std::vector<std::string>& names) {
  // std::string compares as unsigned bytes (char_traits<char>), which is UTF-8 text order.
  // Names that compare equal are equal texts, so an unstable sort keeps their order too.
  std::sort(names.begin(), names.end());
}

}  // namespace qmh

namespace qmh {
namespace {

using platform::FileResult;

// How much of a store file is read at a time.
constexpr std::size_t kPiece = std::size_t{256} << 10;

}  // namespace

FileResult<std::optional<std::string_view>> StoreLines::next() {
  std::size_t scanned = begin_;  // no "\n" in buf_[begin_, scanned)
  for (;;) {
    const std::string_view rest(buf_.data() + scanned, buf_.size() - scanned);
    if (const std::size_t nl = rest.find('\n'); nl != std::string_view::npos) {
      const std::size_t at = scanned + nl;
      std::size_t end = at;
      if (end > begin_ && buf_[end - 1] == '\r') --end;
      const std::string_view line(buf_.data() + begin_, end - begin_);
      begin_ = at + 1;
      return line;
    }
    if (eof_) {
      if (begin_ == buf_.size()) return std::nullopt;
      const std::string_view line(buf_.data() + begin_, buf_.size() - begin_);
      begin_ = buf_.size();
      return line;
    }
    // Keep only the line begun so far, then read the next piece behind it.
    buf_.erase(0, begin_);
    scanned = buf_.size();
    begin_ = 0;
    const std::size_t had = buf_.size();
    FileResult<std::size_t> got = 0;
    // The piece is read straight in behind what the buffer holds, with no zeroing first.
    buf_.resize_and_overwrite(had + kPiece, [&](char* p, std::size_t) {
      got = file_.read_at(read_, std::span(p + had, kPiece));
      return had + (got ? *got : 0);
    });
    if (!got) return std::unexpected(std::move(got.error()));
    read_ += *got;
    eof_ = *got < kPiece;
  }
}

FileResult<void> copy_lines_from(const platform::ReadFile& file, std::uint64_t from,
                                 const platform::ByteSink& sink) {
  std::string piece, out;
  bool held_cr = false;   // the last piece ended in "\r", not yet written
  char last = '\n';       // the last byte written, "\n" while none is
  for (std::uint64_t at = from;;) {
    FileResult<std::size_t> got = 0;
    piece.resize_and_overwrite(kPiece, [&](char* p, std::size_t n) {
      got = file.read_at(at, std::span(p, n));
      return got ? *got : 0;
    });
    if (!got) return std::unexpected(std::move(got.error()));
    at += *got;
    const bool end = *got < kPiece;
    std::string_view rest(piece);
    if (held_cr && !(rest.starts_with('\n'))) {
      if (auto r = sink("\r"); !r) return r;
      last = '\r';
    }
    held_cr = false;
    // A "\r" just before a "\n" is dropped; one at the piece's end waits for the next byte.
    if (rest.ends_with('\r') && !end) {
      held_cr = true;
      rest.remove_suffix(1);
    }
    std::string_view write = rest;
    if (rest.find("\r\n") != std::string_view::npos) {
      out.clear();
      for (std::size_t i = 0; i < rest.size();) {
        const std::size_t cr = rest.find("\r\n", i);
        const std::size_t stop = cr == std::string_view::npos ? rest.size() : cr;
        out.append(rest.substr(i, stop - i));
        i = cr == std::string_view::npos ? rest.size() : cr + 1;
      }
      write = out;
    }
    if (!write.empty()) {
      if (auto r = sink(write); !r) return r;
      last = write.back();
    }
    if (end) break;
  }
  if (last != '\n') return sink("\n");
  return {};
}

FileResult<StoreLinesBackward> StoreLinesBackward::open(platform::ReadFile file) {
  auto size = file.size();
  if (!size) return std::unexpected(std::move(size.error()));
  return StoreLinesBackward(std::move(file), *size);
}

StoreLinesBackward::StoreLinesBackward(platform::ReadFile file, std::uint64_t size)
    : file_(std::move(file)), buf_at_(size), pos_(size), ended_(false) {
  // A last line feed ends the last line; it does not start an empty line after it.
  if (size > 0) {
    char last = 0;
    auto got = file_.read_at(size - 1, std::span(&last, 1));
    if (got && *got == 1 && last == '\n') {
      pos_ = size - 1;
      ended_ = true;
    }
  }
  buf_at_ = pos_;
}

FileResult<std::optional<std::string_view>> StoreLinesBackward::next() {
  // The next line ends at pos_ (before its "\n" when ended_); there is none when pos_ is 0
  // and no "\n" stands there: the first line has been given.
  if (pos_ == 0 && !ended_) return std::nullopt;
  // Only the bytes of this line are still needed.
  buf_.resize(static_cast<std::size_t>(pos_ - buf_at_));
  std::size_t searched = buf_.size();  // no "\n" in buf_[searched, end)
  for (;;) {
    const std::string_view head(buf_.data(), searched);
    const std::size_t nl = head.rfind('\n');
    if (nl != std::string_view::npos || buf_at_ == 0) {
      const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
      std::size_t end = buf_.size();
      if (ended_ && end > start && buf_[end - 1] == '\r') --end;
      const std::string_view line(buf_.data() + start, end - start);
      pos_ = buf_at_ + start;
      ended_ = nl != std::string_view::npos;
      if (ended_) --pos_;  // the next line ends before that "\n"
      return line;
    }
    // Read the piece before the buffer; for a long line, as much again as it holds so far.
    const std::uint64_t want = std::min<std::uint64_t>(buf_at_, std::max(kPiece, buf_.size()));
    std::string grown(static_cast<std::size_t>(want) + buf_.size(), '\0');
    auto got = file_.read_at(buf_at_ - want, std::span(grown.data(), static_cast<std::size_t>(want)));
    if (!got) return std::unexpected(std::move(got.error()));
    // Bytes that vanished meanwhile (the file was cut by something else) read as line
    // feeds: empty lines, which decode to nothing.
    std::fill(grown.begin() + static_cast<std::ptrdiff_t>(*got),
              grown.begin() + static_cast<std::ptrdiff_t>(want), '\n');
    std::copy(buf_.begin(), buf_.end(), grown.begin() + static_cast<std::ptrdiff_t>(want));
    buf_ = std::move(grown);
    buf_at_ -= want;
    searched = static_cast<std::size_t>(want);
  }
}

FileResult<void> read_through(const platform::ReadFile& file, std::uint64_t end) {
  std::string piece(kPiece, '\0');
  for (std::uint64_t at = 0; at < end;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, end - at));
    auto got = file.read_at(at, std::span(piece.data(), want));
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    at += *got;
  }
  return {};
}

}  // namespace qmh
