/*
 * Keeps one JSON-lines history file per endpoint under state_dir/history. `append` de-duplicates
 * by msg_id against a per-key id set, loaded lazily from the file on first use and held under one
 * mutex, then appends the serialized line. `read_tail` decodes forward for all entries or backward
 * for the last `limit`. `endpoints` lists file stems and `fetch_all` combines the two. The free
 * functions decode lines already in memory.
 */
#include "history.h"

#include <algorithm>

#include "platform/file_names.h"
#include "store_file.h"

namespace qmh {

using platform::FileErrorKind;
using platform::FileResult;

namespace {

// load_seen_ids over the partner's file, read a piece at a time.
FileResult<void> load_seen_ids_from(const std::filesystem::path& path, MsgIdSet& ids) {
  auto file = platform::ReadFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  StoreLines lines(std::move(*file));
  for (;;) {
    auto line = lines.next();
    if (!line) return std::unexpected(std::move(line.error()));
    // An empty inner value marks the end of the file.
    if (!*line) return {};
    auto entry = decode_store_line<HistoryEntry>(**line);
    // Lines that fail to decode, or entries without a msg_id, add nothing.
    if (entry && entry->msg_id) ids.insert(std::move(*entry->msg_id));
  }
}

}  // namespace

FileResult<std::shared_ptr<History>> History::open(const std::filesystem::path& state_dir) {
  std::filesystem::path root = state_dir / "history";
  // The directory is created before the store exists, so appends never lack it.
  if (auto r = platform::create_dirs(root); !r) return std::unexpected(std::move(r.error()));
  return std::make_shared<History>(std::move(root));
}

History::History(std::filesystem::path root) : root_(std::move(root)) {}

std::filesystem::path History::file_path(std::string_view endpoint) const {
  return store_file_path(root_, endpoint);
}

FileResult<bool> History::append(std::string_view endpoint, const HistoryEntry& entry) {
  const std::filesystem::path path = file_path(endpoint);
  // Endpoint texts that map to the same file share one cache entry through this key.
  std::string key = platform::file_name_key(endpoint);
  // The lock covers the load, the check, the write and the insert, so two appends of one id cannot
  // both pass the check.
  std::lock_guard guard(seen_lock_);
  auto known = seen_.find(key);
  if (known == seen_.end()) {
    // Any failure to read (no file yet, unreadable, ...) starts the set empty.
    MsgIdSet ids;
    if (auto r = load_seen_ids_from(path, ids); !r) ids.clear();
    // A key's set is loaded only once; afterwards only this object's appends change it.
    known = seen_.emplace(std::move(key), std::move(ids)).first;
  }
  MsgIdSet& ids = known->second;
  // A duplicate id returns false and writes nothing.
  if (entry.msg_id && ids.contains(*entry.msg_id)) return false;

  std::string line;
  HistoryEntry::serialize(entry, line);
  // On a write failure the id stays unrecorded, so a later append of the same entry is tried
  // again.
  if (auto r = platform::append_line(path, line); !r) return std::unexpected(std::move(r.error()));
  if (entry.msg_id) ids.insert(*entry.msg_id);
  return true;
}

FileResult<std::vector<HistoryEntry>> History::read_tail(std::string_view endpoint,
                                                         std::uint64_t limit) const {
  auto file = platform::ReadFile::open(file_path(endpoint));
  if (!file) {
    // A missing file means no entries, not an error.
    if (file.error().kind == FileErrorKind::NotFound) return std::vector<HistoryEntry>{};
    return std::unexpected(std::move(file.error()));
  }
  std::vector<HistoryEntry> entries;
  // A limit of 0 means every entry, read front to back.
  if (limit == 0) {
    StoreLines lines(std::move(*file));
    for (;;) {
      auto line = lines.next();
      if (!line) return std::unexpected(std::move(line.error()));
      if (!*line) return entries;
      if (auto entry = decode_store_line<HistoryEntry>(**line)) entries.push_back(std::move(*entry));
    }
  }

  // Only the last `limit` decodable entries are wanted: decode from the end and stop there,
  // so that memory follows the tail, not the file.
  auto lines = StoreLinesBackward::open(std::move(*file));
  if (!lines) return std::unexpected(std::move(lines.error()));
  // Worked example: limit 3 over lines a, b, x (undecodable), c reads c, then x (skipped), then b
  // and a. The loop stops at three entries, newest first.
  while (entries.size() < limit) {
    auto line = lines->next();
    if (!line) return std::unexpected(std::move(line.error()));
    if (!*line) break;
    if (auto entry = decode_store_line<HistoryEntry>(**line)) entries.push_back(std::move(*entry));
  }
  // The part before the tail is still read: a file that cannot be read whole fails.
  if (auto r = read_through(lines->file(), lines->unread()); !r)
    return std::unexpected(std::move(r.error()));
  // The backward pass collected newest first; reversing restores file order, giving a, b, c in the
  // example.
  std::reverse(entries.begin(), entries.end());
  return entries;
}

FileResult<std::vector<std::string>> History::endpoints() const {
  auto names = platform::list_dir(root_);
  if (!names) {
    // A missing directory means no endpoints.
    if (names.error().kind == FileErrorKind::NotFound) return std::vector<std::string>{};
    return std::unexpected(std::move(names.error()));
  }
  std::vector<std::string> partners;
  for (const auto& raw : *names) {
    std::string name = text::from_utf8_lossy(raw);
    // Names that `store_file_stem` rejects are skipped.
    if (auto stem = store_file_stem(name)) partners.emplace_back(*stem);
  }
  sort_store_names(partners);
  return partners;
}

FileResult<std::vector<std::pair<std::string, std::vector<HistoryEntry>>>> History::fetch_all(
    std::uint64_t limit) const {
  auto names = endpoints();
  if (!names) return std::unexpected(std::move(names.error()));
  std::vector<std::pair<std::string, std::vector<HistoryEntry>>> all;
  for (auto& name : *names) {
    auto tail = read_tail(name, limit);
    if (!tail) return std::unexpected(std::move(tail.error()));
    // Endpoints with no decodable entries are left out of the result.
    if (!tail->empty()) all.emplace_back(std::move(name), std::move(*tail));
  }
  return all;
}

void load_seen_ids(const std::vector<std::string_view>& lines, MsgIdSet& ids) {
  for (auto line : lines) {
    auto entry = decode_store_line<HistoryEntry>(line);
    if (entry && entry->msg_id) ids.insert(std::move(*entry->msg_id));
  }
}

std::vector<HistoryEntry> parse_history_lines(const std::vector<std::string_view>& lines) {
  std::vector<HistoryEntry> entries;
  entries.reserve(lines.size());
  for (auto line : lines) {
    if (auto entry = decode_store_line<HistoryEntry>(line)) entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace qmh
