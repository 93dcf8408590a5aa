// The history store: one conversation log per partner endpoint.
//
// Each partner has one file, <state>/history/<safe_name(partner)>.jsonl, holding one
// HistoryEntry per line, oldest first. Files only grow: the store never deletes, truncates
// or rewrites one. Appends are de-duplicated by message id against an in-memory cache that
// is filled from the partner's file at the first append for that partner text (texts that
// differ only in the case of ASCII letters are one text where the file system folds case).
//
// Line format, shared with the spool store: a record's JSON text and "\n" per line, appended
// in one write and flushed to disk; files are read a piece at a time and split into lines at
// "\n" (a "\r" before it dropped); a line that is not UTF-8 or does not decode is skipped.
//
// Thread safety: append holds one mutex, over the cache, for the whole call. The readers
// (read_tail, endpoints, fetch_all) take no lock; a line whose append is in progress is
// either complete or fails to decode and is skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "records.h"

namespace qmh {

using MsgIdSet = std::unordered_set<std::string>;

class History {
 public:
  // Creates <state_dir>/history (and missing parents) and opens the store over it.
  static platform::FileResult<std::shared_ptr<History>> open(const std::filesystem::path& state_dir);

  explicit History(std::filesystem::path root);
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // root / (safe_name(endpoint) + ".jsonl").
  std::filesystem::path file_path(std::string_view endpoint) const;

  // Appends the entry to the partner's file: true when written, false when its msg_id is
  // already known for this partner text (an entry without one is always written). An id
  // is remembered only once its line is on disk.
  platform::FileResult<bool> append(std::string_view endpoint, const HistoryEntry& entry);

  // The partner's decodable entries in file order, the last `limit` of them (0: all). A
  // partner without a file has none; a file that cannot be read fails. Creates nothing.
  // Memory follows the entries returned, not the file.
  platform::FileResult<std::vector<HistoryEntry>> read_tail(std::string_view endpoint,
                                                            std::uint64_t limit) const;

  // The stems of the *.jsonl names in root (lossily decoded), sorted by bytes. A missing
  // directory gives none; any other listing failure fails.
  platform::FileResult<std::vector<std::string>> endpoints() const;

  // (name, read_tail(name, limit)) for every name of endpoints() whose tail is not empty,
  // in that order. The first failing read fails the whole call.
  platform::FileResult<std::vector<std::pair<std::string, std::vector<HistoryEntry>>>> fetch_all(
      std::uint64_t limit) const;

 private:
  std::filesystem::path root_;
  std::mutex seen_lock_;
  // Partner text as given to append, by platform::file_name_key (the text itself on POSIX;
  // on Windows, where texts differing only in case share the file, with ASCII letters
  // folded) -> message ids known to be in its file.
  std::map<std::string, MsgIdSet, std::less<>> seen_;
};

// Adds the msg_id of every line that decodes as a HistoryEntry and has one.
void load_seen_ids(const std::vector<std::string_view>& lines, MsgIdSet& ids);

// The entries of the lines that decode, in order.
std::vector<HistoryEntry> parse_history_lines(const std::vector<std::string_view>& lines);

}  // namespace qmh
