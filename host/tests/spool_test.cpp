#include "spool.h"

#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "platform/file_names.h"
#include "test_files.h"
#include "test_platform.h"

namespace qmh {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using qmh::testing::bodies;
using qmh::testing::put;
using qmh::testing::slurp;

SpoolEntry entry(const std::string& body) {
  return SpoolEntry{.msg_id = "id-" + body, .ts_ms = 7, .from = "peer", .kind = "msg",
                    .body = body, .json = std::nullopt};
}

std::string line(const std::string& body) {
  std::string out;
  SpoolEntry::serialize(entry(body), out);
  return out;
}

class SpoolTest : public qmh::testing::StoreTest<Spool> {
 protected:
  std::shared_ptr<Spool>& spool = store;
};

TEST_F(SpoolTest, OpenMakesTheDirectoryAndNamesFiles) {
  EXPECT_EQ(root(), dir.path() / "state" / "spool");
  EXPECT_TRUE(platform::is_dir(root()));
  ASSERT_TRUE(Spool::open(dir.path() / "state"));  // existing directory is fine

  put(dir / "file", "");
  auto blocked = Spool::open(dir / "file");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text, QMH_OS_TEXT(ENOTDIR, ERROR_ALREADY_EXISTS));

  EXPECT_EQ(spool->file_path("my.device-01"), root() / "my.device-01.jsonl");
  EXPECT_EQ(spool->file_path("a b"), root() / "a_b.jsonl");
  EXPECT_EQ(spool->file_path("../x"), root() / ".._x.jsonl");
  EXPECT_EQ(spool->file_path(""), root() / "_.jsonl");
}

TEST_F(SpoolTest, RegisterKeepsContent) {
  ASSERT_TRUE(spool->register_device("phone"));
  ASSERT_TRUE(spool->register_device("phone"));
  EXPECT_THAT(spool->devices(), ElementsAre("phone"));
  EXPECT_EQ(slurp(spool->file_path("phone")), "");

  put(spool->file_path("phone"), line("kept") + "\n");
  ASSERT_TRUE(spool->register_device("phone"));
  EXPECT_EQ(slurp(spool->file_path("phone")), line("kept") + "\n");
}

TEST_F(SpoolTest, AppendAllWritesEveryDevice) {
  EXPECT_EQ(spool->append_all(entry("nobody")).value(), 0u);
  EXPECT_THAT(platform::list_dir(root()).value(), IsEmpty());

  // Sorted by bytes, capitals first (names differing only in case are one file on Windows).
  for (const char* d : {"b", "Z", "a"}) ASSERT_TRUE(spool->register_device(d));
  EXPECT_THAT(spool->devices(), ElementsAre("Z", "a", "b"));
  EXPECT_EQ(spool->append_all(entry("m1")).value(), 3u);
  EXPECT_EQ(spool->append_all(entry("m2")).value(), 3u);
  for (const char* d : {"Z", "a", "b"})
    EXPECT_EQ(slurp(spool->file_path(d)), line("m1") + "\n" + line("m2") + "\n") << d;
}

TEST_F(SpoolTest, AFailingDeviceDoesNotStarveTheOthers) {
  for (const char* d : {"a", "c"}) ASSERT_TRUE(spool->register_device(d));
  std::filesystem::create_directory(root() / "b.jsonl");
  EXPECT_THAT(spool->devices(), ElementsAre("a", "b", "c"));
  auto r = spool->append_all(entry("m"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, QMH_OS_TEXT(EISDIR, ERROR_ACCESS_DENIED));
  for (const char* d : {"a", "c"}) EXPECT_EQ(slurp(spool->file_path(d)), line("m") + "\n") << d;
}

TEST_F(SpoolTest, DeviceListing) {
  for (const char* f : {"b.jsonl", "Ab.jsonl", "A.jsonl", "x.JSONL", "notes.txt", ".jsonl",
                        "a b.jsonl", "a.jsonl.tmp", "jsonl"})
    put(root() / f, "");
#ifndef _WIN32
  put(root() / "\xFF.jsonl", "");  // a name that is not UTF-8, which Windows cannot hold
#endif
  std::filesystem::create_directory(root() / "dir.jsonl");
  EXPECT_THAT(spool->devices(), ElementsAre("", "A", "Ab", "a b", "b", "dir"));

  // Stems that are not safe names get the entry in the file of their safe name.
  std::filesystem::remove(root() / "dir.jsonl");
  EXPECT_EQ(spool->append_all(entry("m")).value(), 5u);
  EXPECT_EQ(slurp(root() / "_.jsonl"), line("m") + "\n");
  EXPECT_EQ(slurp(root() / "a_b.jsonl"), line("m") + "\n");
  EXPECT_EQ(slurp(root() / "a b.jsonl"), "");
  EXPECT_EQ(slurp(root() / ".jsonl"), "");

  std::filesystem::remove_all(root());
  EXPECT_THAT(spool->devices(), IsEmpty());
}

// A device pairs when its file's name fits, and then drains like any other: the commit's
// temporary file never needs more room than the spool file. One whose file cannot be named
// fails at pairing.
TEST_F(SpoolTest, DeviceNamesAtTheLengthLimit) {
#ifdef _WIN32
  GTEST_SKIP() << "a path this long passes the whole-path limit before the name's";
#else
  const long name_max = ::pathconf(root().c_str(), _PC_NAME_MAX);
  const std::size_t limit = name_max > 0 ? static_cast<std::size_t>(name_max) : 255;
  const std::size_t suffix = std::string_view(".jsonl").size();
  struct Case {
    std::size_t stem;  // the device name's length: that many safe characters
    bool pairs;
  };
  const Case cases[] = {
      {1, true},
      {limit - suffix - 4, true},  // "<name>.jsonl.tmp" would just fit
      {limit - suffix - 3, true},  // from here it would not
      {limit - suffix - 1, true},
      {limit - suffix, true},  // the file's name is as long as a name can be
      {limit - suffix + 1, false},
      {limit, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    const std::string device(c.stem, 'd');
    auto paired = spool->register_device(device);
    if (!c.pairs) {
      ASSERT_FALSE(paired);
      EXPECT_EQ(paired.error().text, platform::os_error(ENAMETOOLONG).text);
      EXPECT_THAT(spool->devices(), IsEmpty());
      continue;
    }
    ASSERT_TRUE(paired) << paired.error().text;
    EXPECT_THAT(spool->devices(), ElementsAre(device));
    for (const char* body : {"1", "2", "3"}) EXPECT_EQ(spool->append_all(entry(body)).value(), 1u);
    ASSERT_EQ(spool->peek(device).value().line_count, 3u);
    auto committed = spool->commit(device, 2);
    ASSERT_TRUE(committed) << committed.error().text;
    EXPECT_EQ(slurp(spool->file_path(device)), line("3") + "\n");
    EXPECT_THAT(platform::list_dir(root()).value(), ElementsAre(device + ".jsonl"));
    std::filesystem::remove(spool->file_path(device));
  }
#endif
}

TEST_F(SpoolTest, PeekAndCommitLines) {
  const std::string a = line("a"), b = line("b"), c = line("c");
  std::string history_line =
      R"({"ts_ms":1,"dir":"in","from":"x","body":"h"})";
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> peeked;
    std::size_t line_count;
    std::vector<std::size_t> entry_lines;
    std::size_t commit;
    std::string after;
  };
  const Case cases[] = {
      {"empty file", "", {}, 0, {}, 0, ""},
      {"commit one of two", a + "\n" + b + "\n", {"a", "b"}, 2, {0, 1}, 1, b + "\n"},
      {"empty line counts", a + "\n\n" + b + "\n", {"a", "b"}, 3, {0, 2}, 3, ""},
      {"commit past the end", a + "\n" + b + "\n", {"a", "b"}, 2, {0, 1}, 9, ""},
      {"crlf and no final lf", a + "\r\n" + b + "\r\n" + c, {"a", "b", "c"}, 3, {0, 1, 2}, 1,
       b + "\n" + c + "\n"},
      {"undecodable lines counted and removed",
       "garbage\n" + a + "\n" + history_line + "\n   \n" + b + "\n" + a.substr(0, 10) + "\n" + c +
           "\n",
       {"a", "b", "c"}, 7, {1, 4, 6}, 6, c + "\n"},
      {"only the cr before the lf goes", c + "\n" + a + "\r\r\n" + b + "\n", {"c", "a", "b"}, 3,
       {0, 1, 2}, 1, a + "\r\n" + b + "\n"},
      {"commit of none leaves the bytes", a + "\r\n" + b, {"a", "b"}, 2, {0, 1}, 0,
       a + "\r\n" + b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(spool->file_path("d"), c.content);
    auto peeked = spool->peek("d");
    ASSERT_TRUE(peeked) << peeked.error().text;
    EXPECT_EQ(bodies(peeked->entries), c.peeked);
    EXPECT_EQ(peeked->line_count, c.line_count);
    EXPECT_EQ(peeked->entry_lines, c.entry_lines);
    ASSERT_TRUE(spool->commit("d", c.commit));
    EXPECT_EQ(slurp(spool->file_path("d")), c.after);
    EXPECT_THAT(spool->devices(), ElementsAre("d"));
  }
}

TEST_F(SpoolTest, ACommitOfNoLinesDoesNotTouchTheFile) {
#ifdef _WIN32
  GTEST_SKIP() << "tells a rewrite by the inode and a read-only directory, which are POSIX's";
#else
  const std::string content = line("a") + "\r\n\n";
  put(spool->file_path("d"), content);
  struct stat before {};
  ASSERT_EQ(::stat(spool->file_path("d").c_str(), &before), 0);
  // Read-only: any rewrite would have to replace the file.
  ::chmod(spool->root().c_str(), 0500);
  auto committed = spool->commit("d", 0);
  ::chmod(spool->root().c_str(), 0700);
  ASSERT_TRUE(committed) << committed.error().text;
  struct stat after {};
  ASSERT_EQ(::stat(spool->file_path("d").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(slurp(spool->file_path("d")), content);
  EXPECT_FALSE(platform::path_exists(platform::temp_path_for(spool->file_path("d"))));
#endif
}

TEST_F(SpoolTest, UnregisteredDeviceHasNothingAndGetsNoFile) {
  auto peeked = spool->peek("ghost");
  ASSERT_TRUE(peeked);
  EXPECT_THAT(peeked->entries, IsEmpty());
  EXPECT_EQ(peeked->line_count, 0u);
  ASSERT_TRUE(spool->commit("ghost", 3));
  EXPECT_FALSE(platform::path_exists(spool->file_path("ghost")));
  EXPECT_THAT(spool->devices(), IsEmpty());
}

TEST_F(SpoolTest, EntryAppendedBetweenPeekAndCommitSurvives) {
  ASSERT_TRUE(spool->register_device("d"));
  spool->append_all(entry("1")).value();
  spool->append_all(entry("2")).value();
  auto peeked = spool->peek("d").value();
  ASSERT_EQ(peeked.line_count, 2u);
  spool->append_all(entry("3")).value();
  ASSERT_TRUE(spool->commit("d", peeked.line_count));
  EXPECT_EQ(slurp(spool->file_path("d")), line("3") + "\n");
  EXPECT_FALSE(platform::path_exists(platform::temp_path_for(spool->file_path("d"))));
}

// A line that is not UTF-8 is an undecodable line: it is counted, skipped and cut, and every
// other line is served.
TEST_F(SpoolTest, LineNotUtf8IsSkipped) {
  const std::string bad = line("a") + "\n\xC3(\n";
  put(spool->file_path("d"), bad);
  auto peeked = spool->peek("d");
  ASSERT_TRUE(peeked) << peeked.error().text;
  EXPECT_THAT(bodies(peeked->entries), ElementsAre("a"));
  EXPECT_EQ(peeked->line_count, 2u);

  EXPECT_EQ(spool->append_all(entry("b")).value(), 1u);
  EXPECT_EQ(slurp(spool->file_path("d")), bad + line("b") + "\n");
  ASSERT_TRUE(spool->commit("d", 1));
  EXPECT_EQ(slurp(spool->file_path("d")), "\xC3(\n" + line("b") + "\n");
  ASSERT_TRUE(spool->commit("d", 1));
  EXPECT_EQ(slurp(spool->file_path("d")), line("b") + "\n");
}

// A host killed inside an append can cut its line inside a multi-byte character; the next
// append ends the fragment. The spool keeps serving the lines around it.
TEST_F(SpoolTest, LineTornInsideACharacter) {
  ASSERT_TRUE(spool->register_device("d"));
  spool->append_all(entry("before")).value();
  const std::string whole = line("caf\u00e9 \u00e9t\u00e9");
  const std::string torn = whole.substr(0, whole.find("\xC3\xA9") + 1);  // ends in "\xC3"
  ASSERT_EQ(torn.back(), '\xC3');
  put(spool->file_path("d"), slurp(spool->file_path("d")) + torn);
  spool->append_all(entry("after")).value();
  EXPECT_EQ(slurp(spool->file_path("d")),
            line("before") + "\n" + torn + "\n" + line("after") + "\n");

  auto peeked = spool->peek("d");
  ASSERT_TRUE(peeked) << peeked.error().text;
  EXPECT_THAT(bodies(peeked->entries), ElementsAre("before", "after"));
  EXPECT_THAT(peeked->entry_lines, ElementsAre(0u, 2u));
  EXPECT_EQ(peeked->line_count, 3u);
  ASSERT_TRUE(spool->commit("d", peeked->line_count));
  EXPECT_EQ(slurp(spool->file_path("d")), "");
}

// peek_each stops where `take` refuses an entry: the lines before that entry's line are
// counted, undecodable ones included, and nothing after it is read. A cut gives each line's
// end; a peek from a cut reads the lines after it, counting on from it.
TEST_F(SpoolTest, PeekEachStopsWhereTakeRefuses) {
  const std::vector<std::string> file_lines = {line("1"), "bad", line("2"), "", line("3")};
  std::string text;
  std::vector<SpoolCut> ends{{}};
  for (const auto& l : file_lines) {
    text += l + "\n";
    ends.push_back({ends.size(), text.size()});
  }
  put(spool->file_path("d"), text);
  struct Case {
    std::size_t from;  // lines before the peek's start
    std::size_t take;  // entries taken before the refusal
    std::size_t lines;
    std::vector<std::size_t> at;
  };
  for (const Case& c : {Case{0, 0, 0, {}}, Case{0, 1, 2, {0}}, Case{0, 2, 4, {0, 2}},
                        Case{0, 3, 5, {0, 2, 4}}, Case{2, 0, 2, {}}, Case{2, 1, 4, {2}},
                        Case{1, 9, 5, {2, 4}}, Case{5, 9, 5, {}}}) {
    std::vector<std::size_t> at;
    auto read = spool->peek_each("d", ends[c.from], [&](SpoolEntry&&, SpoolCut through) {
      if (at.size() == c.take) return false;
      at.push_back(through.lines - 1);
      EXPECT_EQ(through, ends[through.lines]);
      return true;
    });
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, ends[c.lines]) << c.from << " " << c.take;
    EXPECT_EQ(at, c.at) << c.from << " " << c.take;
  }
  EXPECT_EQ(spool->peek_each("nobody", {}, [](SpoolEntry&&, SpoolCut) { return true; }).value(), SpoolCut{});
}

TEST_F(SpoolTest, DeviceTextsSharingASafeNameShareTheFile) {
  ASSERT_TRUE(spool->register_device("a b"));
  ASSERT_TRUE(spool->register_device("a_b"));
  EXPECT_THAT(spool->devices(), ElementsAre("a_b"));
  EXPECT_EQ(spool->append_all(entry("m")).value(), 1u);
  EXPECT_EQ(slurp(spool->file_path("a_b")), line("m") + "\n");

  auto peeked = spool->peek("a_b").value();
  ASSERT_TRUE(spool->commit("a b", peeked.line_count));
  EXPECT_EQ(spool->peek("a_b").value().line_count, 0u);

  // They share the drain too.
  auto held = spool->try_begin_drain("a b");
  ASSERT_TRUE(held);
  EXPECT_FALSE(spool->try_begin_drain("a_b"));
  EXPECT_TRUE(spool->try_begin_drain("other"));
  held->release();
  EXPECT_TRUE(spool->try_begin_drain("a_b"));
}

// Where the file system folds case (Windows), "Phone" and "phone" name one file: they share
// its drain as texts of one safe name do. Elsewhere they are two files with a drain each.
TEST_F(SpoolTest, SpellingsOfOneFileShareItsDrain) {
  const bool one_file = platform::file_name_key("Phone") == platform::file_name_key("phone");
  auto held = spool->try_begin_drain("Phone");
  ASSERT_TRUE(held);
  EXPECT_EQ(spool->try_begin_drain("phone").has_value(), !one_file);
  EXPECT_EQ(spool->try_begin_drain("PHONE").has_value(), !one_file);
  EXPECT_FALSE(spool->try_begin_drain("Phone"));
}

// Messages arrive while the two spellings of a device drain at once, a few entries each time,
// as two phones paired under them do: every message reaches each file's drains exactly once.
TEST_F(SpoolTest, SpellingsDrainingAtOnceDeliverEveryMessageOnce) {
  ASSERT_TRUE(spool->register_device("Phone"));
  ASSERT_TRUE(spool->register_device("phone"));
  const std::size_t files = spool->devices().size();  // one where the file system folds case
  constexpr int kMessages = 200;
  constexpr std::size_t kPerDrain = 25;
  std::atomic<bool> filed = false;
  std::thread writer([&] {
    for (int i = 0; i < kMessages; ++i) EXPECT_TRUE(spool->append_all(entry(std::to_string(i))));
    filed = true;
  });
  std::mutex delivered_lock;
  std::map<std::string, std::size_t> delivered;
  auto drainer = [&](const char* device) {
    for (;;) {
      const bool last = filed;  // everything is filed: a drain that finds nothing is the last
      auto hold = spool->begin_drain(device);
      std::vector<std::string> got;
      auto cut = spool->peek_each(device, hold.start(), [&](SpoolEntry&& e, SpoolCut) {
        if (got.size() == kPerDrain) return false;
        got.push_back(e.body);
        return true;
      });
      ASSERT_TRUE(cut) << cut.error().text;
      ASSERT_TRUE(spool->settle(hold, *cut));
      {
        std::lock_guard guard(delivered_lock);
        for (const auto& body : got) ++delivered[body];
      }
      if (last && got.empty()) return;
    }
  };
  std::thread upper(drainer, "Phone"), lower(drainer, "phone");
  writer.join();
  upper.join();
  lower.join();

  int lost = 0, repeated = 0;
  for (int i = 0; i < kMessages; ++i) {
    const std::size_t n = delivered[std::to_string(i)];
    lost += n < files;
    repeated += n > files;
  }
  EXPECT_EQ(lost, 0) << "of " << kMessages << " messages, in " << files << " file(s)";
  EXPECT_EQ(repeated, 0);
  EXPECT_THAT(spool->peek("Phone").value().entries, IsEmpty());
  EXPECT_THAT(spool->peek("phone").value().entries, IsEmpty());
}

TEST_F(SpoolTest, FailedCommitKeepsEveryLine) {
  QMH_SKIP_WITHOUT_FORK();
  ASSERT_TRUE(spool->register_device("d"));
  for (int i = 0; i < 20; ++i) spool->append_all(entry(std::string(40, 'a' + i))).value();
  const std::string before = slurp(spool->file_path("d"));
  // The file system refuses to take the rewritten file, as a full disk would.
  int rc = qmh::testing::run_in_child([&] {
    qmh::testing::limit_file_size(100);
    return spool->commit("d", 1) ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(slurp(spool->file_path("d")), before);
  EXPECT_THAT(spool->devices(), ElementsAre("d"));
  EXPECT_EQ(spool->peek("d").value().line_count, 20u);
}

TEST_F(SpoolTest, DrainHoldWaitsAndOutlivesItsSpool) {
  auto first = spool->begin_drain("d");
  std::vector<std::string> events;
  std::mutex events_lock;
  auto note = [&](const char* what) {
    std::lock_guard guard(events_lock);
    events.emplace_back(what);
  };
  std::thread second([&] {
    auto hold = spool->begin_drain("d");
    note("second holds");
  });
  note("first releases");
  Spool::Drain moved = std::move(first);  // the hold moves with the handle
  moved.release();
  second.join();
  EXPECT_THAT(events, ElementsAre("first releases", "second holds"));

  auto kept = spool->try_begin_drain("d");
  ASSERT_TRUE(kept);
  auto waiting = spool->wait_drain("d");  // in line behind the hold
  spool.reset();  // the hold and the wait may outlive the store
  kept.reset();   // hands the file to the wait, which ends last
  EXPECT_TRUE(waiting.try_take());
}

// The cut up to and including the entry with `body`, as a peek from `from` gives it.
SpoolCut cut_through(Spool& spool, SpoolCut from, const std::string& body) {
  SpoolCut cut;
  auto read = spool.peek_each("d", from, [&](SpoolEntry&& e, SpoolCut through) {
    cut = through;
    return e.body != body;
  });
  EXPECT_TRUE(read);
  return cut;
}

// A cut is left to a drain waiting for the file while it is smaller than the rest of it.
TEST_F(SpoolTest, ADrainLeavesItsCutToTheDrainWaitingForTheFile) {
  ASSERT_TRUE(spool->register_device("d"));
  for (const char* body : {"a", "b", "c", "d", "e"}) spool->append_all(entry(body)).value();
  const std::string all = slurp(spool->file_path("d"));

  auto first = spool->try_begin_drain("d");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->start(), SpoolCut{});
  auto wait = spool->wait_drain("d");
  EXPECT_FALSE(wait.try_take());
  const SpoolCut a = cut_through(*spool, first->start(), "a");
  EXPECT_EQ(a.lines, 1u);
  ASSERT_TRUE(spool->settle(*first, a));
  EXPECT_EQ(slurp(spool->file_path("d")), all);  // nothing rewritten: the waiting drain has it
  first->release();

  auto second = wait.try_take();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->start(), a);
  EXPECT_FALSE(spool->try_begin_drain("d"));
  auto next_wait = spool->wait_drain("d");
  const SpoolCut abc = cut_through(*spool, second->start(), "c");
  EXPECT_EQ(abc.lines, 3u);
  ASSERT_TRUE(spool->settle(*second, abc));  // more than stays: rewritten though a drain waits
  EXPECT_THAT(bodies(spool->peek("d").value().entries), ElementsAre("d", "e"));
  second->release();

  auto third = next_wait.try_take();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->start(), SpoolCut{});
  ASSERT_TRUE(spool->settle(*third, cut_through(*spool, {}, "e")));  // no one waits
  EXPECT_EQ(slurp(spool->file_path("d")), "");
}

// A cut left to a drain that stops waiting, or that ends without settling, stays for the
// next drain of the file; the device texts of one file share it.
TEST_F(SpoolTest, ALeftCutPassesToTheNextDrain) {
  ASSERT_TRUE(spool->register_device("d"));
  for (const char* body : {"a", "b", "c"}) spool->append_all(entry(body)).value();
  SpoolCut a;
  {
    auto first = spool->try_begin_drain("d");
    auto wait = spool->wait_drain("d");
    a = cut_through(*spool, {}, "a");
    ASSERT_TRUE(spool->settle(*first, a));
  }
  auto unsettled = spool->try_begin_drain("d");
  ASSERT_TRUE(unsettled);
  EXPECT_EQ(unsettled->start(), a);
  unsettled->release();
  auto next = spool->begin_drain("d");
  EXPECT_EQ(next.start(), a);
  ASSERT_TRUE(spool->settle(next, next.start()));
  EXPECT_THAT(bodies(spool->peek("d").value().entries), ElementsAre("b", "c"));
  next.release();
  EXPECT_EQ(spool->try_begin_drain("d")->start(), SpoolCut{});
}

// Waits are handed the file in the order they queued, each woken once (on the thread that
// gave the file up) and none before its turn; one that leaves the line is passed over, and
// one that leaves after it was handed the file hands it on with the cut left to it.
TEST_F(SpoolTest, WaitsAreHandedTheFileInTurnAndWokenOnce) {
  ASSERT_TRUE(spool->register_device("d"));
  for (const char* body : {"a", "b", "c"}) spool->append_all(entry(body)).value();
  std::vector<std::string> woken;
  auto note = [&](std::string who) { return [&woken, who] { woken.push_back(who); }; };
  auto first = spool->try_begin_drain("d");
  ASSERT_TRUE(first);
  auto w1 = spool->wait_drain("d", note("w1"));
  auto w2 = spool->wait_drain("d", note("w2"));
  auto w3 = spool->wait_drain("d", note("w3"));
  auto w4 = spool->wait_drain("d", note("w4"));
  EXPECT_FALSE(w1.try_take());
  EXPECT_THAT(woken, IsEmpty());

  const SpoolCut cut = cut_through(*spool, {}, "a");
  ASSERT_TRUE(spool->settle(*first, cut));  // left to the waits: smaller than the rest
  first->release();
  EXPECT_THAT(woken, ElementsAre("w1"));
  EXPECT_FALSE(w2.try_take());
  EXPECT_FALSE(spool->try_begin_drain("d"));  // handed to w1, not free
  { auto gone = std::move(w2); }  // leaves the line before its turn
  { auto gone = std::move(w1); }  // handed the file, never took it: on to w3, with the cut
  EXPECT_THAT(woken, ElementsAre("w1", "w3"));
  auto third = w3.try_take();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->start(), cut);
  third->release();
  EXPECT_THAT(woken, ElementsAre("w1", "w3", "w4"));
  ASSERT_TRUE(w4.try_take());
  EXPECT_FALSE(w4.try_take());  // taken once

  // A wait queued for a file that was freed meanwhile has it at once.
  auto late = spool->wait_drain("e", note("late"));
  EXPECT_THAT(woken, ElementsAre("w1", "w3", "w4", "late"));
  EXPECT_TRUE(late.try_take());
}

// A commit that is given up at any point leaves the file as it was and no temporary file.
TEST_F(SpoolTest, AGivenUpCommitLeavesTheFileAsItWas) {
  ASSERT_TRUE(spool->register_device("d"));
  std::string text;
  for (int i = 0; i < 6000; ++i) text += line(std::to_string(i)) + "\n";  // several pieces
  text += "no line feed";
  put(spool->file_path("d"), text);
  const std::string kept = text.substr(text.find('\n') + 1) + "\n";
  for (int at = 1;; ++at) {
    ASSERT_LT(at, 100) << "the commit never ended";
    int asked = 0;
    auto done = spool->commit_unless("d", 1, [&] { return ++asked == at; });
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_FALSE(std::filesystem::exists(platform::temp_path_for(spool->file_path("d"))));
    if (*done) {
      EXPECT_LT(asked, at);
      EXPECT_GT(at, 3);  // asked before, between pieces and after the last
      EXPECT_EQ(slurp(spool->file_path("d")), kept);
      break;
    }
    EXPECT_EQ(asked, at);
    ASSERT_EQ(slurp(spool->file_path("d")), text) << "given up at " << at;
  }
}

// The poll loop and the relay listener append while a device drains.
TEST_F(SpoolTest, ConcurrentAppendsAndDrainDeliverEachEntryOnce) {
  ASSERT_TRUE(spool->register_device("d"));
  constexpr int kPerWriter = 150;
  std::atomic<int> writers_done = 0;
  auto writer = [&](const std::string& tag) {
    for (int i = 0; i < kPerWriter; ++i) {
      auto r = spool->append_all(entry(tag + std::to_string(i)));
      EXPECT_TRUE(r && *r == 1u);
    }
    ++writers_done;
  };
  std::vector<std::string> delivered;
  auto drain_once = [&] {
    auto hold = spool->begin_drain("d");
    auto peeked = spool->peek("d");
    ASSERT_TRUE(peeked);
    for (auto& e : peeked->entries) delivered.push_back(e.body);
    ASSERT_TRUE(spool->commit("d", peeked->line_count));
  };
  std::thread poll(writer, "p");
  std::thread relay(writer, "r");
  while (writers_done < 2) drain_once();
  poll.join();
  relay.join();
  drain_once();

  std::vector<int> next(2, 0);
  for (const auto& body : delivered) {
    int who = body[0] == 'p' ? 0 : 1;
    EXPECT_EQ(body.substr(1), std::to_string(next[who])) << "out of order or repeated";
    ++next[who];
  }
  EXPECT_EQ(next[0], kPerWriter);
  EXPECT_EQ(next[1], kPerWriter);
  EXPECT_EQ(slurp(spool->file_path("d")), "");
}

}  // namespace
}  // namespace qmh
