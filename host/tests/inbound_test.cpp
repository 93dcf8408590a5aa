#include "inbound.h"

#include <regex>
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
    on_inbound(*history, *spool, e);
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
      on_inbound(*history, *spool,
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
  // Not recorded as filed: a second report is spooled again.
  file(msg);
  EXPECT_THAT(spooled("a"), SizeIs(2));

  std::filesystem::create_directory(spool->file_path("b"));
  EXPECT_EQ(file(ev({{"from", "dan"}}, "y")),
            "spool append failed: " + QMH_OS_TEXT(EISDIR, ERROR_ACCESS_DENIED) + "\n");
  EXPECT_THAT(spooled("a"), SizeIs(3));
  EXPECT_THAT(history_of("dan"), SizeIs(1));
}

TEST_F(InboundTest, NoDevice) {
  EXPECT_EQ(file(ev({{"from", "x"}}, "y")), "inbound from=x spooled to 0 device(s)\n");
  EXPECT_THAT(history_of("x"), SizeIs(1));
}

}  // namespace
}  // namespace qmh
