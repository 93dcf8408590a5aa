// The spool store: for every paired device, the inbound messages it has not collected yet.
//
// Each registered device has one file, <state>/spool/<safe_name(device)>.jsonl, holding one
// SpoolEntry per line, oldest first; the set of devices is exactly the set of such files.
// Appends only ever add lines at the end; a drain reads the file (peek), the caller sends
// the entries, and only then removes the lines it sent from the front (commit). A file is
// never deleted: after a full drain it stays, empty, and the device stays registered.
//
// Thread safety: one mutex serialises register_device, the appends of append_all, peek and
// commit, each as one section. A drain's peek and commit are two sections; to keep two
// drains of one file from overlapping, hold a Drain (begin_drain / try_begin_drain) from
// before the peek until after the commit, and settle it there.
//
// A phone with a long backlog drains again as soon as a reply arrives, and each commit
// rewrites the rest of the file: one rewrite per reply would cost time in the square of the
// backlog. So a drain whose successor is already waiting for the file leaves its cut to that
// one (settle), which peeks from after the cut and removes it together with its own, as
// long as the cut is smaller than what stays: a run of drains rewrites the file a few
// times, each rewrite copying no more than it cuts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "records.h"

namespace qmh {

// The first `lines` lines of a spool file, which end at byte `bytes`.
struct SpoolCut {
  std::size_t lines = 0;
  std::uint64_t bytes = 0;
  bool operator==(const SpoolCut&) const = default;
};

// What a peek found: the entries that decode, in file order, and the number of lines the
// file held, undecodable ones included (the count to commit once all the entries are sent).
// entry_lines[i] is the index among those lines of the line entries[i] came from, so that
// committing entry_lines[i] + 1 lines removes exactly the entries up to and including i.
struct SpoolPeek {
  std::vector<SpoolEntry> entries;
  std::size_t line_count = 0;
  std::vector<std::size_t> entry_lines;
};

class Spool {
 public:
  class Drain;
  class DrainWait;

  // Creates <state_dir>/spool (and missing parents) and opens the store over it.
  static platform::FileResult<std::shared_ptr<Spool>> open(const std::filesystem::path& state_dir);

  explicit Spool(std::filesystem::path root);
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // root / (safe_name(device) + ".jsonl").
  std::filesystem::path file_path(std::string_view device) const;

  // Makes sure the device's file exists, leaving its content as it is. (The pair request.)
  platform::FileResult<void> register_device(std::string_view device);

  // Appends the entry to the file of every registered device, in devices() order; returns
  // how many, or the first device's error when one fails. A failing device does not keep
  // the line from the devices after it.
  platform::FileResult<std::size_t> append_all(const SpoolEntry& entry);

  // Reads the device's file. A device without a file has nothing: ({}, 0), no file made.
  // A line that is not UTF-8 is one that does not decode.
  platform::FileResult<SpoolPeek> peek(std::string_view device);

  // The peek, as far as `take` wants it, of the lines after `from` (a cut this file had):
  // hands each entry that decodes to `take` in file order, with the cut that ends at its
  // line, reading the file a piece at a time, until `take` returns false or the file ends.
  // Returns the cut through every line read, undecodable ones included: every line of the
  // file, or when `take` stopped, the lines before the one it refused. A device without a
  // file has none.
  platform::FileResult<SpoolCut> peek_each(std::string_view device, SpoolCut from,
                                           const std::function<bool(SpoolEntry&&, SpoolCut)>& take);

  // Removes the first n lines of the device's file, rewriting the rest with plain "\n"
  // line ends. The new content goes to a temporary file (not named *.jsonl) that is flushed
  // to disk and renamed over the spool file, so a crash or a full disk leaves either the
  // old or the new content. A device without a file succeeds and gets none; with n 0 the file
  // is not touched at all.
  platform::FileResult<void> commit(std::string_view device, std::size_t n);

  // The commit, given up as soon as `give_up` returns true (asked before the rewrite, between
  // its pieces and before it takes effect): false then, with the file as it was.
  platform::FileResult<bool> commit_unless(std::string_view device, std::size_t n,
                                           const std::function<bool()>& give_up);

  // Ends a drain's work on its file: `through` is the cut its delivered reply reaches, or
  // hold.start() when nothing was delivered. Commits that cut, unless another drain of the
  // file is waiting for it (before or during the rewrite) and the cut is smaller than the
  // rest of the file: then the cut is left to that drain, whose start() it becomes. An error
  // is the commit's; the cut is dropped then, and its entries are delivered again.
  platform::FileResult<void> settle(Drain& hold, SpoolCut through);

  // The registered devices: stems of the *.jsonl names in root, sorted by bytes. Names
  // that are not valid Unicode and entries that fail while listing are skipped; a directory
  // that cannot be listed gives none.
  std::vector<std::string> devices() const;

  // Holds the one drain of a device's file. Two device texts with one safe name share a
  // file, and so share the hold (so do safe names differing only in case where the file
  // system folds case, as on Windows). try_begin_drain gives none when the file is held
  // already; begin_drain blocks the calling thread until it is its turn.
  std::optional<Drain> try_begin_drain(std::string_view device);
  Drain begin_drain(std::string_view device);
  // Queues for the drain of a file that try_begin_drain found held: while the wait is in
  // line, the drain that holds the file leaves its cut to it. Waits are handed the file in
  // the order they queued, each when the one before is done with it; `wake` is called then
  // (at once when the file is free already), on the thread that gave the file up and under
  // no lock of the store, and try_take gives the hold from that moment on.
  DrainWait wait_drain(std::string_view device, std::function<void()> wake = {});

 private:
  struct DrainTable;
  struct DrainWaiter;

  // One line to one device's file; runs inside append_all, under `lock_`.
  platform::FileResult<void> append(std::string_view device, std::string_view line);

  std::filesystem::path root_;
  std::mutex lock_;
  std::shared_ptr<DrainTable> drains_;
};

// The hold on one spool file's drain, released when it is destroyed (from any thread) or
// by release(). Movable; it may outlive the Spool that gave it. A cut left to it that it
// does not settle passes on to the next drain of the file.
class Spool::Drain {
 public:
  Drain(Drain&& other) noexcept = default;
  Drain& operator=(Drain&& other) noexcept;
  ~Drain();
  void release();

  // Where this drain's peek starts: the cut that earlier drains delivered and left to it.
  SpoolCut start() const { return start_; }

 private:
  friend class Spool;
  Drain(std::shared_ptr<DrainTable> table, std::string key, SpoolCut start);

  std::shared_ptr<DrainTable> table_;
  std::string key_;
  SpoolCut start_;
};

// A drain waiting for a held spool file; see wait_drain. Movable. One destroyed before it
// took the hold leaves the line, or, when it had been handed the file, hands it on to the
// next wait (with the cut left to it), as if it had taken and released it.
class Spool::DrainWait {
 public:
  DrainWait(DrainWait&& other) noexcept = default;
  DrainWait& operator=(DrainWait&& other) noexcept;
  ~DrainWait();

  // The hold, once the file has been handed to this wait; none before.
  std::optional<Drain> try_take();

 private:
  friend class Spool;
  DrainWait(std::shared_ptr<DrainTable> table, std::string key, std::shared_ptr<DrainWaiter> waiter);
  void leave();

  std::shared_ptr<DrainTable> table_;
  std::string key_;
  std::shared_ptr<DrainWaiter> waiter_;
};

// The device name that a file in the spool directory stands for: its stem when the name is
// UTF-8 and ends with ".jsonl", else none.
std::optional<std::string> spool_device_name(std::string_view file_name);

// The sorted device names of a directory listing.
std::vector<std::string> collect_spool_devices(const std::vector<std::string>& file_names);

std::optional<SpoolEntry> parse_spool_line(std::string_view line);
// The entries of `lines` that decode, in order, with the line each came from.
SpoolPeek parse_spool_lines(const std::vector<std::string_view>& lines);

// The text that remains after removing the first n lines of `text`: every further line,
// each followed by "\n".
std::string remaining_lines_text(std::string_view text, std::size_t n);

}  // namespace qmh
