#include "spool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <span>
#include <utility>

#include "platform/file_names.h"
#include "safe_name.h"
#include "store_file.h"
#include "text.h"

namespace qmh {

using platform::FileErrorKind;
using platform::FileResult;

namespace {

// The key of a device's file in the drain table: one key per file, as the file system tells
// names apart (texts with one safe name share a file, and on Windows so do safe names that
// differ only in case).
std::string drain_key(std::string_view device) {
  return platform::file_name_key(safe_name(device));
}

}  // namespace

// One wait_drain, in line for a file until it is handed the file.
struct Spool::DrainWaiter {
  std::function<void()> wake;
  bool handed = false;  // the file is this wait's to take (under the table's mutex)
};

// The drains of the spool files, by drain_key: a file is listed while its drain is held or
// awaited, or while it has a cut left for the next drain.
struct Spool::DrainTable {
  using WaiterPtr = std::shared_ptr<DrainWaiter>;
  struct File {
    bool held = false;  // by a Drain, or handed to a wait that has yet to take it
    std::deque<WaiterPtr> line;  // waits not yet handed the file, first come first
    SpoolCut left;  // delivered, not yet removed: where the next drain starts
  };
  using Files = std::map<std::string, File, std::less<>>;

  std::mutex mu;
  Files files;

  // Under `mu`: the hold of a file that is free, taking the cut left to it.
  std::optional<SpoolCut> take(File& file) {
    if (file.held) return std::nullopt;
    file.held = true;
    return std::exchange(file.left, SpoolCut{});
  }
  // Under `mu`: a held file is given up; it goes to the first wait in line, which the caller
  // wakes once `mu` is released.
  WaiterPtr hand_on(File& file) {
    if (file.line.empty()) {
      file.held = false;
      return nullptr;
    }
    WaiterPtr next = std::move(file.line.front());
    file.line.pop_front();
    next->handed = true;
    return next;
  }
  // Under `mu`: forgets a file that nothing refers to any more.
  void tidy(Files::iterator it) {
    const File& f = it->second;
    if (!f.held && f.line.empty() && f.left == SpoolCut{}) files.erase(it);
  }
  static void wake(const WaiterPtr& w) {
    if (w && w->wake) w->wake();
  }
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
  auto read = peek_each(device, {}, [&](SpoolEntry&& entry, SpoolCut through) {
    peek.entries.push_back(std::move(entry));
    peek.entry_lines.push_back(through.lines - 1);
    return true;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  peek.line_count = read->lines;
  return peek;
}

FileResult<SpoolCut> Spool::peek_each(std::string_view device, SpoolCut from,
                                      const std::function<bool(SpoolEntry&&, SpoolCut)>& take) {
  std::lock_guard guard(lock_);
  auto file = platform::ReadFile::open(file_path(device));
  if (!file) {
    if (file.error().kind == FileErrorKind::NotFound) return SpoolCut{};
    return std::unexpected(std::move(file.error()));
  }
  StoreLines lines(std::move(*file), from.bytes);
  for (SpoolCut at = from;;) {
    auto line = lines.next();
    if (!line) return std::unexpected(std::move(line.error()));
    if (!*line) return at;
    const SpoolCut through{at.lines + 1, lines.offset()};
    if (auto entry = parse_spool_line(**line); entry && !take(std::move(*entry), through)) return at;
    at = through;
  }
}

FileResult<void> Spool::commit(std::string_view device, std::size_t n) {
  auto done = commit_unless(device, n, [] { return false; });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

FileResult<bool> Spool::commit_unless(std::string_view device, std::size_t n,
                                      const std::function<bool()>& give_up) {
  if (n == 0) return true;  // nothing to cut: the file is not touched
  std::lock_guard guard(lock_);
  if (give_up()) return false;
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
  bool gave_up = false;
  auto unless_given_up = [&]() -> FileResult<void> {
    if (!gave_up && !give_up()) return {};
    gave_up = true;
    return std::unexpected(platform::FileError{FileErrorKind::Other, "commit given up"});
  };
  auto replaced = platform::replace_file_by(path, [&](const platform::ByteSink& sink) -> FileResult<void> {
    auto copied = copy_lines_from(lines->file(), lines->offset(), [&](std::string_view bytes) {
      if (auto r = unless_given_up(); !r) return r;
      return sink(bytes);
    });
    lines.reset();  // closed before the new file takes its place
    if (!copied) return copied;
    return unless_given_up();
  });
  if (gave_up) return false;
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  return true;
}

FileResult<void> Spool::settle(Drain& hold, SpoolCut through) {
  hold.start_ = SpoolCut{};
  if (through.lines == 0) return {};
  // Only a cut smaller than the rest of the file is left: the file never holds more delivered
  // bytes than pending ones, and the rewrites of a run of drains copy no more than they cut.
  const auto size = platform::file_size(file_path(hold.key_));
  const bool may_leave = size && *size > through.bytes && *size - through.bytes > through.bytes;
  auto awaited = [&] {
    // A hold released already has no one to pass the cut on.
    if (!may_leave || !hold.table_) return false;
    std::lock_guard guard(drains_->mu);
    auto it = drains_->files.find(hold.key_);
    return it != drains_->files.end() && !it->second.line.empty();
  };
  auto done = commit_unless(hold.key_, through.lines, awaited);
  if (!done) return std::unexpected(std::move(done.error()));
  if (!*done) hold.start_ = through;  // the waiting drain takes it on release
  return {};
}

std::vector<std::string> Spool::devices() const {
  // One entry that fails must not cost every device the message: it is skipped.
  auto names = platform::list_dir(root_, platform::UnreadableEntry::skip);
  if (!names) return {};
  return collect_spool_devices(*names);
}

std::optional<Spool::Drain> Spool::try_begin_drain(std::string_view device) {
  std::string key = drain_key(device);
  std::lock_guard guard(drains_->mu);
  auto it = drains_->files.try_emplace(key).first;
  auto start = drains_->take(it->second);
  if (!start) return std::nullopt;
  return Drain(drains_, std::move(key), *start);
}

Spool::Drain Spool::begin_drain(std::string_view device) {
  struct Bell {
    std::mutex mu;
    std::condition_variable rung;
    bool handed = false;
  };
  auto bell = std::make_shared<Bell>();
  DrainWait wait = wait_drain(device, [bell] {
    std::lock_guard guard(bell->mu);
    bell->handed = true;
    bell->rung.notify_all();
  });
  {
    std::unique_lock guard(bell->mu);
    bell->rung.wait(guard, [&] { return bell->handed; });
  }
  return std::move(*wait.try_take());
}

Spool::DrainWait Spool::wait_drain(std::string_view device, std::function<void()> wake) {
  std::string key = drain_key(device);
  auto waiter = std::make_shared<DrainWaiter>(std::move(wake));
  {
    std::lock_guard guard(drains_->mu);
    DrainTable::File& file = drains_->files[key];
    if (file.held) {
      file.line.push_back(waiter);
      return DrainWait(drains_, std::move(key), std::move(waiter));
    }
    // Freed since the caller found it held: this wait has it at once.
    file.held = true;
    waiter->handed = true;
  }
  DrainTable::wake(waiter);
  return DrainWait(drains_, std::move(key), std::move(waiter));
}

Spool::Drain::Drain(std::shared_ptr<DrainTable> table, std::string key, SpoolCut start)
    : table_(std::move(table)), key_(std::move(key)), start_(start) {}

Spool::Drain& Spool::Drain::operator=(Drain&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    key_ = std::move(other.key_);
    start_ = other.start_;
  }
  return *this;
}

Spool::Drain::~Drain() { release(); }

void Spool::Drain::release() {
  if (!table_) return;
  DrainTable::WaiterPtr next;
  {
    std::lock_guard guard(table_->mu);
    auto it = table_->files.find(key_);
    it->second.left = start_;
    next = table_->hand_on(it->second);
    table_->tidy(it);
  }
  DrainTable::wake(next);
  table_.reset();
}

Spool::DrainWait::DrainWait(std::shared_ptr<DrainTable> table, std::string key,
                            std::shared_ptr<DrainWaiter> waiter)
    : table_(std::move(table)), key_(std::move(key)), waiter_(std::move(waiter)) {}

Spool::DrainWait& Spool::DrainWait::operator=(DrainWait&& other) noexcept {
  if (this != &other) {
    leave();
    table_ = std::move(other.table_);
    key_ = std::move(other.key_);
    waiter_ = std::move(other.waiter_);
  }
  return *this;
}

Spool::DrainWait::~DrainWait() { leave(); }

std::optional<Spool::Drain> Spool::DrainWait::try_take() {
  if (!table_) return std::nullopt;
  SpoolCut start;
  {
    std::lock_guard guard(table_->mu);
    if (!waiter_->handed) return std::nullopt;
    start = std::exchange(table_->files.find(key_)->second.left, SpoolCut{});
  }
  waiter_.reset();
  return Drain(std::exchange(table_, nullptr), std::move(key_), start);
}

void Spool::DrainWait::leave() {
  if (!table_) return;
  DrainTable::WaiterPtr next;
  {
    std::lock_guard guard(table_->mu);
    auto it = table_->files.find(key_);
    if (waiter_->handed) {
      next = table_->hand_on(it->second);  // the cut left to this wait stays for the next
    } else {
      std::erase(it->second.line, waiter_);
    }
    table_->tidy(it);
  }
  DrainTable::wake(next);
  waiter_.reset();
  table_.reset();  // the table, and its mutex, may go with it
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
