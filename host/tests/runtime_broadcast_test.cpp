#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "runtime/broadcast.h"
#include "runtime/runtime.h"
#include "wait.h"

namespace qmh::runtime {
namespace {

// What a receive gave, as one word or two: "l17" for the line "l17", "lag 44", "closed",
// "empty" when nothing is there yet.
std::string describe(const std::optional<Received>& r) {
  if (!r) return "empty";
  if (auto* line = std::get_if<std::string>(&*r)) return *line;
  if (auto* lag = std::get_if<Lagged>(&*r)) return "lag " + std::to_string(lag->missed);
  return "closed";
}

// A scenario runs a script of steps against one channel. Senders are s0, s1, …, receivers
// r0, r1, … (s0 and r0 come with the channel). The sent lines are numbered l0, l1, …
// in the order of successful sends.
//   send N            N sends from s0, each expected to succeed
//   send-fails        one send from s0, expected to fail (no receiver)
//   clone             s<next> = copy of s0
//   sub sK            r<next> = sK.subscribe()
//   drop sK | drop rK
//   recv rK WANT...   one try_recv per WANT, each compared with describe()
//   lines rK A B      try_recv gives lA, lA+1, … lB in turn
struct Scenario {
  const char* name;
  std::size_t capacity;
  std::vector<std::string> steps;
};

class BroadcastRules : public ::testing::TestWithParam<Scenario> {};

TEST_P(BroadcastRules, Script) {
  const Scenario& sc = GetParam();
  auto [first_sender, first_receiver] = make_broadcast(sc.capacity);
  std::map<int, BroadcastSender> senders;
  std::map<int, BroadcastReceiver> receivers;
  senders.emplace(0, std::move(first_sender));
  receivers.emplace(0, std::move(first_receiver));
  int next_sender = 1, next_receiver = 1, sent = 0, unsent = 0;

  auto index = [](const std::string& word) { return std::stoi(word.substr(1)); };
  for (const std::string& step : sc.steps) {
    SCOPED_TRACE(step);
    std::istringstream in(step);
    std::string op;
    in >> op;
    if (op == "send") {
      int n;
      in >> n;
      for (int i = 0; i < n; ++i)
        ASSERT_TRUE(senders.at(0).send("l" + std::to_string(sent++)).has_value());
    } else if (op == "send-fails") {
      std::string line = "unsent" + std::to_string(unsent++);
      auto r = senders.at(0).send(line);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().line, line);
    } else if (op == "clone") {
      senders.emplace(next_sender++, senders.at(0));
    } else if (op == "sub") {
      std::string s;
      in >> s;
      receivers.emplace(next_receiver++, senders.at(index(s)).subscribe());
    } else if (op == "drop") {
      std::string who;
      in >> who;
      if (who[0] == 's') {
        ASSERT_EQ(senders.erase(index(who)), 1u);
      } else {
        ASSERT_EQ(receivers.erase(index(who)), 1u);
      }
    } else if (op == "recv") {
      std::string r, want;
      in >> r;
      while (in >> want) {
        if (want == "lag") {
          std::string n;
          in >> n;
          want += " " + n;
        }
        EXPECT_EQ(describe(receivers.at(index(r)).try_recv()), want);
      }
    } else if (op == "lines") {
      std::string r;
      int a, b;
      in >> r >> a >> b;
      for (int i = a; i <= b; ++i) {
        auto got = describe(receivers.at(index(r)).try_recv());
        ASSERT_EQ(got, "l" + std::to_string(i));
      }
    } else {
      FAIL() << "unknown step";
    }
  }
}

const Scenario kScenarios[] = {
    {"FallingBehindLosesTheDroppedLines",
     256,
     {"send 300", "recv r0 lag 44", "lines r0 44 299", "recv r0 empty"}},
    {"FullButNotOverflowedLosesNothing", 256, {"send 256", "lines r0 0 255", "recv r0 empty"}},
    {"OneLineOverLosesOne", 256, {"send 257", "recv r0 lag 1", "lines r0 1 256"}},
    {"LagIsCountedFromWhereTheReceiverStood",
     4,
     {"send 3", "lines r0 0 1", "send 6", "recv r0 lag 3", "lines r0 5 8", "recv r0 empty"}},
    {"EachReceiverLagsOnItsOwn",
     3,
     {"sub s0", "send 2", "lines r1 0 1", "send 3", "recv r0 lag 2", "lines r0 2 4", "lines r1 2 4",
      "recv r0 empty", "recv r1 empty"}},
    {"ClosedAfterTheLastSenderWithHeldLinesFirst",
     8,
     {"clone", "send 3", "drop s1", "recv r0 l0", "drop s0", "recv r0 l1 l2 closed closed"}},
    {"ClosedAfterALag", 2, {"send 5", "drop s0", "recv r0 lag 3 l3 l4 closed closed"}},
    {"OpenWithNothingNewIsEmptyNotClosed", 4, {"clone", "drop s0", "recv r0 empty"}},
    {"ANewReceiverGetsOnlyLaterLines",
     8,
     {"send 2", "sub s0", "send 1", "recv r1 l2 empty", "lines r0 0 2"}},
    {"SendWithoutReceiverFailsAndKeepsNothing",
     8,
     {"drop r0", "send-fails", "sub s0", "recv r1 empty", "send 1", "recv r1 l0 empty"}},
    {"ADroppedReceiverDoesNotHoldLinesForOthers",
     2,
     {"sub s0", "send 2", "drop r1", "lines r0 0 1", "recv r0 empty", "send 1", "recv r0 l2"}},
    {"SubscribingToADyingChannelGivesOnlyClosed",
     8,
     {"clone", "send 2", "drop s0", "sub s1", "drop s1", "recv r1 closed", "recv r0 l0 l1 closed"}},
};

INSTANTIATE_TEST_SUITE_P(Broadcast, BroadcastRules, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Broadcast, EmptySenderBelongsToNoChannel) {
  BroadcastSender none;
  EXPECT_FALSE(none.send("x").has_value());
  auto r = none.subscribe();
  EXPECT_EQ(describe(r.try_recv()), "closed");
}

// Awaiting receivers on several worker threads while another thread sends: each receiver
// sees the lines in order, accounts for every line by receiving or being told it missed it,
// and ends with the closed notice.
TEST(Broadcast, AwaitingReceiversAcrossThreads) {
  auto rt = Runtime::build({.worker_threads = 4});
  ASSERT_TRUE(rt.has_value()) << rt.error();
  constexpr int kReceivers = 16, kLines = 5000;
  auto [tx, rx] = make_broadcast(64);
  std::vector<BroadcastReceiver> rxs;
  rxs.push_back(std::move(rx));
  for (int i = 1; i < kReceivers; ++i) rxs.push_back(tx.subscribe());

  struct Tally {
    int lines = 0;
    std::uint64_t missed = 0;
    bool in_order = true;
  };
  std::vector<Tally> tallies(kReceivers);
  std::atomic<int> finished = 0;
  for (int i = 0; i < kReceivers; ++i) {
    (*rt)->spawn(
        [](BroadcastReceiver rx, Tally& t, std::atomic<int>& done) -> asio::awaitable<void> {
          long last = -1;
          for (;;) {
            Received r = co_await rx.recv();
            if (auto* line = std::get_if<std::string>(&r)) {
              long n = std::stol(*line);
              if (n <= last) t.in_order = false;
              last = n;
              ++t.lines;
            } else if (auto* lag = std::get_if<Lagged>(&r)) {
              t.missed += lag->missed;
            } else {
              break;
            }
          }
          ++done;
        }(std::move(rxs[i]), tallies[i], finished));
  }
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kLines; ++i) ASSERT_TRUE(tx.send(std::to_string(i)).has_value());
  });
  sender.join();
  ASSERT_TRUE(qmh::testing::wait_until([&] { return finished == kReceivers; }))
      << finished << " of " << kReceivers << " receivers finished";
  for (const Tally& t : tallies) {
    EXPECT_TRUE(t.in_order);
    EXPECT_EQ(t.lines + t.missed, static_cast<std::uint64_t>(kLines));
  }
}

// A runtime that shuts down while receivers are parked destroys them cleanly; the channel
// outlives it and still works.
TEST(Broadcast, ShutdownWithParkedReceivers) {
  auto [tx, rx] = make_broadcast(4);
  std::vector<BroadcastReceiver> rxs;
  for (int i = 0; i < 8; ++i) rxs.push_back(tx.subscribe());
  {
    auto rt = Runtime::build({.worker_threads = 2});
    ASSERT_TRUE(rt.has_value());
    for (auto& r : rxs)
      (*rt)->spawn([](BroadcastReceiver& r) -> asio::awaitable<void> { co_await r.recv(); }(r));
    (*rt)->block_on(sleep_for(std::chrono::milliseconds(5)));
  }
  ASSERT_TRUE(tx.send("after").has_value());
  EXPECT_EQ(describe(rx.try_recv()), "after");
  for (auto& r : rxs) EXPECT_EQ(describe(r.try_recv()), "after");
}

}  // namespace
}  // namespace qmh::runtime
