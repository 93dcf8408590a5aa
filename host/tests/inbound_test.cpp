#include "inbound.h"

#include <chrono>
#include <regex>
#include <semaphore>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_files.h"
#include "test_platform.h"

namespace qmh {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;
using qmh::testing::bodies;

event::Event ev(std::vector<std::pair<std::string, std::string>> attrs, std::string body) {
  return event::Event{std::move(attrs), std::move(body)};
}

class InboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    history = *History::open(dir.path() / "state");
    spool = *Spool::open(dir.path() / "state");
  }
  // Files the event and returns what it wrote to standard error.
  std::string file(const event::Event& e) {
    ::testing::internal::CaptureStderr();
    on_inbound(*history, *spool, fan_out, e);
    return ::testing::internal::GetCapturedStderr();
  }
  std::vector<SpoolEntry> spooled(const std::string& device) {
    return spool->peek(device).value().entries;
  }
  std::vector<HistoryEntry> history_of(const std::string& partner) {
    return history->read_tail(partner, 0).value();
  }

  qmh::testing::TempDir dir;
  std::shared_ptr<History> history;
  std::shared_ptr<Spool> spool;
  FanOut fan_out;
};

TEST(NewMsgId, IsALowercaseVersion4Uuid) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = new_msg_id();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // Another thread has a generator of its own, seeded apart.
  std::thread([&] {
    for (int i = 0; i < 1000; ++i) seen.insert(new_msg_id());
  }).join();
  EXPECT_EQ(seen.size(), 2000u);
}

// The ids spooled last, bounded by count and by bytes, the oldest dropped first.
TEST(RecentIds, KeepsTheLatestWithinItsBounds) {
  RecentIds by_count(3, 100);
  for (const char* id : {"a", "bb", "a", "ccc"}) by_count.add(id);
  EXPECT_EQ(by_count.size(), 3u);  // "a" once
  by_count.add("dd");
  EXPECT_FALSE(by_count.contains("a"));
  EXPECT_TRUE(by_count.contains("bb") && by_count.contains("ccc") && by_count.contains("dd"));

  RecentIds by_bytes(100, 10);
  for (const char* id : {"aaaa", "bbbb", "ccc"}) by_bytes.add(id);
  EXPECT_FALSE(by_bytes.contains("aaaa"));
  EXPECT_TRUE(by_bytes.contains("bbbb") && by_bytes.contains("ccc"));
  by_bytes.add("x123456789");  // as long as all of them may be: only it stays
  EXPECT_EQ(by_bytes.size(), 1u);
  by_bytes.add("x1234567890");  // longer: not kept, and nothing else lost
  EXPECT_FALSE(by_bytes.contains("x1234567890"));
  EXPECT_TRUE(by_bytes.contains("x123456789"));
}

TEST_F(InboundTest, FilesIntoHistoryAndEverySpool) {
  ASSERT_TRUE(spool->register_device("phone-a"));
  ASSERT_TRUE(spool->register_device("phone-b"));
  const std::string payload = R"({"msg-id":"m-1","x":1})";
  EXPECT_EQ(file(ev({{"from", "alice"}, {"type", "note"}, {"json", payload}, {"from", "bob"}},
                    "hello")),
            "inbound from=alice spooled to 2 device(s)\n");
  auto h = history_of("alice");
  ASSERT_THAT(h, SizeIs(1));
  EXPECT_EQ(h[0], (HistoryEntry{"m-1", h[0].ts_ms, Dir::In, "alice", "hello", payload}));
  for (const char* d : {"phone-a", "phone-b"})
    EXPECT_THAT(spooled(d), ElementsAre(SpoolEntry{"m-1", h[0].ts_ms, "alice", "note", "hello",
                                                   payload}));
}

TEST_F(InboundTest, DefaultsAndNewIds) {
  ASSERT_TRUE(spool->register_device("d"));
  EXPECT_EQ(file(ev({}, "anon")), "inbound from=? spooled to 1 device(s)\n");
  // A payload without a string "msg-id" still gets a new id and is stored unchanged; an
  // empty attribute counts as present.
  EXPECT_EQ(file(ev({{"from", ""}, {"type", ""}, {"json", R"({"msg-id":7})"}}, "")),
            "inbound from= spooled to 1 device(s)\n");
  file(ev({{"from", "c"}, {"json", "not json"}}, "b"));

  auto s = spooled("d");
  ASSERT_THAT(s, SizeIs(3));
  EXPECT_EQ(s[0].from, "?");
  EXPECT_EQ(s[0].kind, "msg");
  EXPECT_EQ(s[0].json, std::nullopt);
  EXPECT_EQ(s[1].from, "");
  EXPECT_EQ(s[1].kind, "");
  EXPECT_EQ(s[1].json, R"({"msg-id":7})");
  EXPECT_EQ(s[2].json, "not json");
  std::set<std::string> ids;
  for (const auto& e : s) ids.insert(e.msg_id.value());
  EXPECT_THAT(ids, SizeIs(3));
  // The history holds the same id under the sender's key ("?" and "" share "_").
  EXPECT_EQ(history_of("?").at(0).msg_id, s[0].msg_id);
  EXPECT_EQ(history_of("?").at(1).msg_id, s[1].msg_id);
}

TEST_F(InboundTest, AMessageReportedTwiceIsSpooledOnce) {
  ASSERT_TRUE(spool->register_device("d"));
  auto msg = ev({{"from", "alice"}, {"json", R"({"msg-id":"dup"})"}}, "twice");
  EXPECT_EQ(file(msg), "inbound from=alice spooled to 1 device(s)\n");
  EXPECT_EQ(file(msg), "");
  EXPECT_THAT(spooled("d"), SizeIs(1));
  EXPECT_THAT(history_of("alice"), SizeIs(1));
  // Without an id nothing marks it as known: each report is filed.
  auto plain = ev({{"from", "alice"}}, "no id");
  file(plain);
  file(plain);
  EXPECT_THAT(spooled("d"), SizeIs(3));
}

TEST_F(InboundTest, BothRoadsAtOnceFileOnce) {
  ASSERT_TRUE(spool->register_device("d"));
  ::testing::internal::CaptureStderr();
  auto road = [&] {
    for (int i = 0; i < 50; ++i)
      on_inbound(*history, *spool, fan_out,
                 ev({{"from", "p"}, {"json", R"({"msg-id":"id-)" + std::to_string(i) + R"("})"}},
                    "m"));
  };
  std::thread other(road);
  road();
  other.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(spooled("d"), SizeIs(50));
  EXPECT_THAT(history_of("p"), SizeIs(50));
}

TEST_F(InboundTest, AFailedStoreDoesNotStopTheOther) {
  ASSERT_TRUE(spool->register_device("a"));
  std::filesystem::create_directory(history->file_path("carol"));
  auto msg = ev({{"from", "carol"}, {"json", R"({"msg-id":"c-1"})"}}, "x");
  EXPECT_EQ(file(msg),
            "history append failed for carol: " + QMH_OS_TEXT(EISDIR, ERROR_ACCESS_DENIED) + "\n"
            "inbound from=carol spooled to 1 device(s)\n");

  std::filesystem::create_directory(spool->file_path("b"));
  EXPECT_EQ(file(ev({{"from", "dan"}}, "y")),
            "spool append failed: " + QMH_OS_TEXT(EISDIR, ERROR_ACCESS_DENIED) + "\n");
  EXPECT_THAT(spooled("a"), SizeIs(2));
  EXPECT_THAT(history_of("dan"), SizeIs(1));
}

// The spools are skipped only for a message this process has spooled already, not for every
// id the history knows.
TEST_F(InboundTest, TheDuplicateRule) {
  ASSERT_TRUE(spool->register_device("d"));
  const std::string payload = R"({"msg-id":"m-7"})";

  // The phone sent a message with this id to alice before: her history holds it, "out".
  ASSERT_TRUE(history->append("alice", HistoryEntry{"m-7", 1, Dir::Out, "me", "sent", payload}));
  EXPECT_EQ(file(ev({{"from", "alice"}, {"json", payload}}, "reply")),
            "inbound from=alice spooled to 1 device(s)\n");
  EXPECT_EQ(bodies(spooled("d")), std::vector<std::string>{"reply"});
  EXPECT_THAT(history_of("alice"), SizeIs(1));

  // The first road's spool append failed: the second road's copy is spooled, and a third
  // report, once that has been, is not.
  std::filesystem::remove(spool->file_path("d"));  // the phone collected "reply"
  std::filesystem::create_directory(spool->file_path("d"));
  auto msg = ev({{"from", "bob"}, {"json", R"({"msg-id":"b-1"})"}}, "hi");
  EXPECT_EQ(file(msg), "spool append failed: " + QMH_OS_TEXT(EISDIR, ERROR_ACCESS_DENIED) + "\n");
  std::filesystem::remove(spool->file_path("d"));
  ASSERT_TRUE(spool->register_device("d"));
  EXPECT_EQ(file(msg), "inbound from=bob spooled to 1 device(s)\n");
  EXPECT_EQ(file(msg), "");
  EXPECT_EQ(bodies(spooled("d")), std::vector<std::string>{"hi"});
  EXPECT_THAT(history_of("bob"), SizeIs(1));

  // Another sender's message with the same id is another message.
  EXPECT_EQ(file(ev({{"from", "carol"}, {"json", R"({"msg-id":"b-1"})"}}, "hey")),
            "inbound from=carol spooled to 1 device(s)\n");
  EXPECT_EQ(bodies(spooled("d")), (std::vector<std::string>{"hi", "hey"}));
}

// The exit closes the fan-out's gate while a message is between its history and its spools:
// the close waits for that fan-out, which completes, and no fan-out starts after it.
TEST_F(InboundTest, TheExitWaitsForAFanOutInProgress) {
  ASSERT_TRUE(spool->register_device("d"));
  std::binary_semaphore in_history{0}, go_on{0};
  fan_out.between_stores = [&] {
    in_history.release();
    EXPECT_TRUE(go_on.try_acquire_for(std::chrono::seconds(60))) << "the close never let it go on";
  };
  std::size_t in_progress = 0;
  fan_out.gate.on_close = [&](std::size_t n) {
    in_progress = n;
    go_on.release();  // the fan-out finishes while the close waits for it
  };
  ::testing::internal::CaptureStderr();
  std::thread road([&] {
    on_inbound(*history, *spool, fan_out, ev({{"from", "p"}, {"json", R"({"msg-id":"cut"})"}}, "m"));
  });
  ASSERT_TRUE(in_history.try_acquire_for(std::chrono::seconds(60))) << "the fan-out never ran";
  ASSERT_THAT(history_of("p"), SizeIs(1));
  EXPECT_THAT(spooled("d"), SizeIs(0));
  EXPECT_TRUE(fan_out.gate.close(std::chrono::seconds(60)));
  EXPECT_EQ(in_progress, 1u);
  EXPECT_THAT(spooled("d"), SizeIs(1));  // before the close returned
  road.join();

  // After the close nothing is filed at all.
  on_inbound(*history, *spool, fan_out, ev({{"from", "late"}}, "too late"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "inbound from=p spooled to 1 device(s)\n");
  EXPECT_FALSE(platform::path_exists(history->file_path("late")));
  EXPECT_THAT(spooled("d"), SizeIs(1));
}

// A fan-out that does not end (a disk that hangs) holds the close only for its bound.
TEST_F(InboundTest, TheExitWaitsForAStuckFanOutOnlySoLong) {
  ASSERT_TRUE(spool->register_device("d"));
  std::binary_semaphore in_history{0}, go_on{0};
  fan_out.between_stores = [&] {
    in_history.release();
    EXPECT_TRUE(go_on.try_acquire_for(std::chrono::seconds(60))) << "never let go on";
  };
  ::testing::internal::CaptureStderr();
  std::thread road([&] { on_inbound(*history, *spool, fan_out, ev({{"from", "p"}}, "m")); });
  ASSERT_TRUE(in_history.try_acquire_for(std::chrono::seconds(60))) << "the fan-out never ran";
  EXPECT_FALSE(fan_out.gate.close(std::chrono::milliseconds(20)));
  go_on.release();
  road.join();
  ::testing::internal::GetCapturedStderr();
}

TEST_F(InboundTest, NoDevice) {
  EXPECT_EQ(file(ev({{"from", "x"}}, "y")), "inbound from=x spooled to 0 device(s)\n");
  EXPECT_THAT(history_of("x"), SizeIs(1));
}

}  // namespace
}  // namespace qmh
