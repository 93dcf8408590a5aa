#include "history.h"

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

HistoryEntry entry(const std::string& body, std::optional<std::string> id = std::nullopt) {
  return HistoryEntry{.msg_id = std::move(id), .ts_ms = 5, .dir = Dir::In, .from = "peer",
                      .body = body, .json = std::nullopt};
}

std::string line(const std::string& body, std::optional<std::string> id = std::nullopt) {
  std::string out;
  HistoryEntry::serialize(entry(body, std::move(id)), out);
  return out;
}

class HistoryTest : public qmh::testing::StoreTest<History> {
 protected:
  std::shared_ptr<History>& history = store;
};

TEST_F(HistoryTest, OpenAndFileNames) {
  EXPECT_EQ(root(), dir.path() / "state" / "history");
  EXPECT_TRUE(platform::is_dir(root()));
  put(dir / "file", "");
  auto blocked = History::open(dir / "file");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text, QMH_OS_TEXT(ENOTDIR, ERROR_ALREADY_EXISTS));
  EXPECT_EQ(history->file_path("Alice Smith"), root() / "Alice_Smith.jsonl");
  EXPECT_EQ(history->file_path(""), root() / "_.jsonl");
}

TEST_F(HistoryTest, ReadTailLimits) {
  const std::string clean =
      line("1") + "\n" + line("2") + "\n" + line("3") + "\n" + line("4") + "\n" + line("5") + "\n";
  // Lines that do not decode count toward nothing: an empty line, a spool record, a CRLF
  // line (which does decode), and a truncated last line.
  const std::string spool_line = R"({"ts_ms":1,"from":"x","kind":"msg","body":"s"})";
  const std::string noisy = std::string("\n") + line("1") + "\n" + spool_line + "\n" + line("2") + "\r\n" +
                            line("3") + "\n\n" + line("4") + "\n" + line("5") + "\n" +
                            line("6").substr(0, 12);
  struct Case {
    std::uint64_t limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {0, {"1", "2", "3", "4", "5"}}, {1, {"5"}},  {3, {"3", "4", "5"}},
      {5, {"1", "2", "3", "4", "5"}}, {10, {"1", "2", "3", "4", "5"}},
  };
  put(history->file_path("clean"), clean);
  put(history->file_path("noisy"), noisy);
  for (const char* partner : {"clean", "noisy"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(partner) + " limit " + std::to_string(c.limit));
      auto tail = history->read_tail(partner, c.limit);
      ASSERT_TRUE(tail) << tail.error().text;
      EXPECT_EQ(bodies(*tail), c.want);
    }
  }
}

TEST_F(HistoryTest, ReadTailMissingAndUnreadable) {
  auto none = history->read_tail("nobody", 0);
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_FALSE(platform::path_exists(history->file_path("nobody")));

  std::filesystem::create_directory(history->file_path("dir"));
  auto directory = history->read_tail("dir", 0);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text, QMH_OS_TEXT(EISDIR, ERROR_ACCESS_DENIED));
}

TEST_F(HistoryTest, AppendDeduplicatesByMessageId) {
  EXPECT_TRUE(history->append("bob", entry("hi", "m1")).value());
  EXPECT_FALSE(history->append("bob", entry("hi again", "m1")).value());
  EXPECT_TRUE(history->append("bob", entry("same")).value());
  EXPECT_TRUE(history->append("bob", entry("same")).value());
  EXPECT_TRUE(history->append("bob", entry("empty id", "")).value());
  EXPECT_FALSE(history->append("bob", entry("empty id", "")).value());
  const std::string written =
      line("hi", "m1") + "\n" + line("same") + "\n" + line("same") + "\n" + line("empty id", "") + "\n";
  EXPECT_EQ(slurp(history->file_path("bob")), written);

  // After a restart the cache is filled from the file at the first append.
  auto reopened = History::open(dir.path() / "state").value();
  EXPECT_FALSE(reopened->append("bob", entry("replayed", "m1")).value());
  EXPECT_TRUE(reopened->append("bob", entry("new", "m2")).value());
  EXPECT_FALSE(reopened->append("bob", entry("new", "m2")).value());
  EXPECT_EQ(slurp(history->file_path("bob")), written + line("new", "m2") + "\n");
}

TEST_F(HistoryTest, PartnerTextsSharingAFileHaveSeparateCaches) {
  EXPECT_TRUE(history->append("a b", entry("x", "m1")).value());
  // The other text's set is filled from the shared file at its first append.
  EXPECT_FALSE(history->append("a_b", entry("x", "m1")).value());
  EXPECT_TRUE(history->append("a b", entry("y", "m2")).value());
  EXPECT_TRUE(history->append("a_b", entry("y", "m2")).value());
  EXPECT_FALSE(history->append("a_b", entry("y", "m2")).value());
  EXPECT_THAT(bodies(history->read_tail("a b", 0).value()), ElementsAre("x", "y", "y"));
}

// Where the file system folds case (Windows), "Alice" and "alice" name one file, and so share
// one id cache; elsewhere they are two files, each with its own.
TEST_F(HistoryTest, PartnerTextsDifferingInCaseShareACacheWhereTheyShareTheFile) {
  const bool one_file = platform::file_name_key("Alice") == platform::file_name_key("alice");
  EXPECT_TRUE(history->append("Alice", entry("x", "m1")).value());
  EXPECT_TRUE(history->append("alice", entry("y", "m2")).value());
  // Each id again under the other spelling: known in the shared file, new in the other one.
  EXPECT_EQ(history->append("Alice", entry("y", "m2")).value(), !one_file);
  EXPECT_EQ(history->append("alice", entry("x", "m1")).value(), !one_file);
  if (one_file) {
    EXPECT_THAT(bodies(history->read_tail("ALICE", 0).value()), ElementsAre("x", "y"));
  } else {
    EXPECT_THAT(bodies(history->read_tail("Alice", 0).value()), ElementsAre("x", "y"));
    EXPECT_THAT(bodies(history->read_tail("alice", 0).value()), ElementsAre("y", "x"));
  }
}

// A line that is not UTF-8 is an undecodable line: the readers and the message-id cache skip
// it and take every other line.
TEST_F(HistoryTest, LineNotUtf8IsSkipped) {
  // The second line would decode but for the bad byte in a member that readers skip.
  put(history->file_path("bad"), line("old", "m1") + "\n{\"x\":\"\xFF\"," + line("1", "m9").substr(1) +
                                     "\n\xFF\n");
  EXPECT_TRUE(history->append("bad", entry("1", "m9")).value());
  EXPECT_FALSE(history->append("bad", entry("1", "m9")).value());
  EXPECT_FALSE(history->append("bad", entry("again", "m1")).value());
  EXPECT_TRUE(history->append("bad", entry("new", "m2")).value());
  for (std::uint64_t limit : {0, 1, 2, 3}) {
    auto tail = history->read_tail("bad", limit);
    ASSERT_TRUE(tail) << tail.error().text;
    const std::vector<std::string> all{"old", "1", "new"};
    const auto want = limit == 0 ? all : std::vector<std::string>(all.end() - std::min<std::uint64_t>(limit, 3), all.end());
    EXPECT_EQ(bodies(*tail), want) << limit;
  }
}

// A host killed inside an append can cut its line inside a multi-byte character; the next
// append ends the fragment. The history keeps serving the lines around it, and keeps
// knowing their message ids.
TEST_F(HistoryTest, LineTornInsideACharacter) {
  EXPECT_TRUE(history->append("bob", entry("before", "m1")).value());
  const std::string whole = line("caf\u00e9 \u00e9t\u00e9", "m2");
  const std::string torn = whole.substr(0, whole.find("\xC3\xA9") + 1);  // ends in "\xC3"
  ASSERT_EQ(torn.back(), '\xC3');
  put(history->file_path("bob"), slurp(history->file_path("bob")) + torn);

  auto restarted = History::open(dir.path() / "state").value();
  EXPECT_FALSE(restarted->append("bob", entry("before", "m1")).value());
  EXPECT_TRUE(restarted->append("bob", entry("after", "m3")).value());
  EXPECT_EQ(slurp(history->file_path("bob")),
            line("before", "m1") + "\n" + torn + "\n" + line("after", "m3") + "\n");
  for (std::uint64_t limit : {0, 1, 2, 3}) {
    auto tail = restarted->read_tail("bob", limit);
    ASSERT_TRUE(tail) << tail.error().text;
    const std::vector<std::string> want =
        limit == 1 ? std::vector<std::string>{"after"} : std::vector<std::string>{"before", "after"};
    EXPECT_EQ(bodies(*tail), want) << limit;
  }
  auto all = restarted->fetch_all(0);
  ASSERT_TRUE(all) << all.error().text;
  ASSERT_EQ(all->size(), 1u);
  EXPECT_THAT(bodies((*all)[0].second), ElementsAre("before", "after"));
}

TEST_F(HistoryTest, FailedAppendIsNotRemembered) {
  QMH_SKIP_WITHOUT_FORK();
  put(history->file_path("bob"), std::string(150, ' ') + "\n");
  int rc = qmh::testing::run_in_child([&] {
    qmh::testing::limit_file_size(160);
    auto failed = history->append("bob", entry("lost", "m1"));
    if (failed || failed.error().text != "File too large (os error 27)") return 1;
    qmh::testing::limit_file_size(RLIM_INFINITY);
    auto again = history->append("bob", entry("kept", "m1"));
    return again && *again ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_THAT(bodies(history->read_tail("bob", 0).value()), ElementsAre("kept"));
}

TEST_F(HistoryTest, ConcurrentAppendsOfOneIdWriteOneLine) {
  auto writer = [&] {
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(history->append("bob", entry("m", std::to_string(i))));
  };
  std::thread poll(writer), relay(writer);
  poll.join();
  relay.join();
  EXPECT_EQ(history->read_tail("bob", 0).value().size(), 50u);
}

TEST_F(HistoryTest, EndpointsListing) {
  for (const char* f : {"Bob.jsonl", "alice.jsonl", "al.jsonl", "notes.txt", "x.JSONL", ".jsonl"})
    put(root() / f, "");
  std::filesystem::create_directory(root() / "y.jsonl");
#ifdef _WIN32
  EXPECT_THAT(history->endpoints().value(), ElementsAre("", "Bob", "al", "alice", "y"));
#else
  put(root() / "\xFF.jsonl", "");  // a name that is not UTF-8, which Windows cannot hold
  EXPECT_THAT(history->endpoints().value(),
              ElementsAre("", "Bob", "al", "alice", "y", "\xEF\xBF\xBD"));
#endif

  std::filesystem::remove_all(root());
  EXPECT_THAT(history->endpoints().value(), IsEmpty());
  EXPECT_THAT(history->fetch_all(0).value(), IsEmpty());
}

TEST_F(HistoryTest, FetchAll) {
  put(history->file_path("bob"), line("b1") + "\n" + line("b2") + "\n" + line("b3") + "\n");
  put(history->file_path("carol"), "not a record\n\n");  // no decodable entry: left out
  put(history->file_path("alice"), line("a1") + "\n");
  put(root() / ".jsonl", line("never read") + "\n");
  put(root() / "_.jsonl", line("u1") + "\n");  // what the empty name reads

  auto all = history->fetch_all(2);
  ASSERT_TRUE(all) << all.error().text;
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].first, "");
  EXPECT_THAT(bodies((*all)[0].second), ElementsAre("u1"));
  EXPECT_EQ((*all)[1].first, "_");
  EXPECT_THAT(bodies((*all)[1].second), ElementsAre("u1"));
  EXPECT_EQ((*all)[2].first, "alice");
  EXPECT_THAT(bodies((*all)[2].second), ElementsAre("a1"));
  EXPECT_EQ((*all)[3].first, "bob");
  EXPECT_THAT(bodies((*all)[3].second), ElementsAre("b2", "b3"));

  std::filesystem::create_directory(root() / "zed.jsonl");
  auto failed = history->fetch_all(0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, QMH_OS_TEXT(EISDIR, ERROR_ACCESS_DENIED));
}

}  // namespace
}  // namespace qmh
