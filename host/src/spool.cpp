#include "spool.h"

#include <algorithm>
#include <condition_variable>
#include <span>
#include <set>
#include <utility>

#include "safe_name.h"
#include "store_file.h"
#include "text.h"

namespace qmh {

using platform::FileErrorKind;
using platform::FileResult;

// The spool files whose drain is held, by safe name.
struct Spool::DrainTable {
  std::mutex mu;
  std::condition_variable freed;
  std::set<std::string, std::less<>> held;
};

FileResult<std::shared_ptr<Spool>> Spool::open(const std::filesystem::path& state_dir) {
  std::filesystem::path root = state_dir / "spool";
  if (auto r = platform::create_dirs(root); !r) return std::unexpected(std::move(r.error()));
  return std::make_shared<Spool>(std::move(root));
}

Spool::Spool(std::filesystem::path root)
    : root_(std::move(root)), drains_(std::make_shared<DrainTable>()) {}

std::filesystem::path Spool::file_path(std::string_view device) const {
  return store_file_path(root_, device);
}

FileResult<void> Spool::register_device(std::string_view device) {
  std::lock_guard guard(lock_);
  return platform::create_if_missing(file_path(device));
}

FileResult<void> Spool::append(std::string_view device, std::string_view line) {
  return platform::append_line(file_path(device), line);
}

FileResult<std::size_t> Spool::append_all(const SpoolEntry& entry) {
  // Listed before the lock: a device registered from here on misses this entry.
  const std::vector<std::string> targets = devices();
  std::string line;
  SpoolEntry::serialize(entry, line);
  std::lock_guard guard(lock_);
  // One device whose file cannot take the line (a directory of its name, a file made
  // read-only) must not cost every device listed after it the message.
  std::optional<platform::FileError> first_error;
  for (const auto& device : targets) {
    if (auto r = append(device, line); !r && !first_error) first_error = std::move(r.error());
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return targets.size();
}

FileResult<SpoolPeek> Spool::peek(std::string_view device) {
  SpoolPeek peek;
  auto lines = peek_each(device, [&](SpoolEntry&& entry, std::size_t line) {
    peek.entries.push_back(std::move(entry));
    peek.entry_lines.push_back(line);
    return true;
  });
  if (!lines) return std::unexpected(std::move(lines.error()));
  peek.line_count = *lines;
  return peek;
}

FileResult<std::size_t> Spool::peek_each(
    std::string_view device, const std::function<bool(SpoolEntry&&, std::size_t)>& take) {
  std::lock_guard guard(lock_);
  auto file = platform::ReadFile::open(file_path(device));
  if (!file) {
    if (file.error().kind == FileErrorKind::NotFound) return 0;
    return std::unexpected(std::move(file.error()));
  }
  StoreLines lines(std::move(*file));
  for (std::size_t count = 0;; ++count) {
    auto line = lines.next();
    if (!line) return std::unexpected(std::move(line.error()));
    if (!*line) return count;
    if (auto entry = parse_spool_line(**line); entry && !take(std::move(*entry), count)) return count;
  }
}

FileResult<void> Spool::commit(std::string_view device, std::size_t n) {
  if (n == 0) return {};  // nothing to cut: the file is not touched
  std::lock_guard guard(lock_);
  const std::filesystem::path path = file_path(device);
  auto file = platform::ReadFile::open(path);
  if (!file) {
    if (file.error().kind == FileErrorKind::NotFound) return {};
    return std::unexpected(std::move(file.error()));
  }
  // Skip the first n lines; appends run under the same lock, so the file holds still.
  std::optional<StoreLines> lines(std::in_place, std::move(*file));
  for (std::size_t i = 0; i < n; ++i) {
    auto line = lines->next();
    if (!line) return std::unexpected(std::move(line.error()));
    if (!*line) break;
  }
  // The rest goes to the new file a piece at a time, each line with one "\n".
  return platform::replace_file_by(path, [&](const platform::ByteSink& sink) -> FileResult<void> {
    auto copied = copy_lines_from(lines->file(), lines->offset(), sink);
    lines.reset();  // closed before the new file takes its place
    return copied;
  });
}

std::vector<std::string> Spool::devices() const {
  auto names = platform::list_dir(root_);
  if (!names) return {};
  return collect_spool_devices(*names);
}

std::optional<Spool::Drain> Spool::try_begin_drain(std::string_view device) {
  std::string key = safe_name(device);
  std::lock_guard guard(drains_->mu);
  if (!drains_->held.insert(key).second) return std::nullopt;
  return Drain(drains_, std::move(key));
}

Spool::Drain Spool::begin_drain(std::string_view device) {
  std::string key = safe_name(device);
  std::unique_lock guard(drains_->mu);
  drains_->freed.wait(guard, [&] { return !drains_->held.contains(key); });
  drains_->held.insert(key);
  return Drain(drains_, std::move(key));
}

Spool::Drain::Drain(std::shared_ptr<DrainTable> table, std::string key)
    : table_(std::move(table)), key_(std::move(key)) {}

Spool::Drain& Spool::Drain::operator=(Drain&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    key_ = std::move(other.key_);
  }
  return *this;
}

Spool::Drain::~Drain() { release(); }

void Spool::Drain::release() {
  if (!table_) return;
  {
    std::lock_guard guard(table_->mu);
    table_->held.erase(key_);
  }
  table_->freed.notify_all();
  table_.reset();
}

std::optional<std::string> spool_device_name(std::string_view file_name) {
  if (!text::is_utf8(file_name)) return std::nullopt;
  auto stem = store_file_stem(file_name);
  if (!stem) return std::nullopt;
  return std::string(*stem);
}

std::vector<std::string> collect_spool_devices(const std::vector<std::string>& file_names) {
  std::vector<std::string> devices;
  for (const auto& name : file_names) {
    if (auto device = spool_device_name(name)) devices.push_back(std::move(*device));
  }
  sort_store_names(devices);
  return devices;
}

std::optional<SpoolEntry> parse_spool_line(std::string_view line) {
  return decode_store_line<SpoolEntry>(line);
}

SpoolPeek parse_spool_lines(const std::vector<std::string_view>& lines) {
  SpoolPeek peek;
  peek.line_count = lines.size();
  peek.entries.reserve(lines.size());
  peek.entry_lines.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto entry = parse_spool_line(lines[i])) {
      peek.entries.push_back(std::move(*entry));
      peek.entry_lines.push_back(i);
    }
  }
  return peek;
}

std::string remaining_lines_text(std::string_view text, std::size_t n) {
  const auto lines = text::split_lines(text);
  std::string out;
  for (std::size_t i = n; i < lines.size(); ++i) {
    out += lines[i];
    out += '\n';
  }
  return out;
}

}  // namespace qmh
