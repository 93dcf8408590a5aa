/*
 * Checks the admission table and its closed-connection report. Each fixture connection arrives,
 * may finish its handshake, and then proves itself with a good token or is refused. The table
 * bounds the unproved and the proved connections separately and enforces a handshake deadline and
 * a proof deadline. Every close runs the callback given at admission, which appends the name to
 * one shared vector, so the tests can compare close order.
 */
#include "link/admission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qmh::link {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Time = AdmissionClock::time_point;

// A table with small limits, its places by name and the names of those it closed, in order.
class Admission : public ::testing::Test {
 protected:
  // Replaces the fixture's default table with one built from other limits.
  void make(AdmissionLimits limits) { table = AdmissionTable::create(limits); }

  std::shared_ptr<ConnAdmission>& arrive(const std::string& name, Time at) {
    // The callback holds its own reference to the shared vector rather than to the fixture.
    auto closed_names = closed;
    // The map owns the place. Dropping it, as places.clear() does, is the connection leaving.
    places[name] = table->admit(at, [closed_names, name] { closed_names->push_back(name); });
    return places[name];
  }
  // Arrives, completes its handshake and sends a request with `token_ok`.
  std::shared_ptr<ConnAdmission>& request(const std::string& name, Time at, bool token_ok) {
    auto& place = arrive(name, at);
    place->handshake_done(at);
    if (token_ok) {
      place->prove(at);
    } else {
      place->refuse();
    }
    return place;
  }

  const Time t0 = Time{} + 1h;
  // Limits are 3 unproved, 2 proved, a 5 s handshake deadline and a 10 s proof deadline.
  std::shared_ptr<AdmissionTable> table =
      AdmissionTable::create({.unproved = 3, .proved = 2, .handshake = 5s, .proof = 10s});
  std::map<std::string, std::shared_ptr<ConnAdmission>> places;
  std::shared_ptr<std::vector<std::string>> closed = std::make_shared<std::vector<std::string>>();
};

TEST_F(Admission, NewcomersPastTheUnprovedBoundCloseTheOldestInsteadOfBeingRefused) {
  for (int i = 0; i < 6; ++i) arrive("s" + std::to_string(i), t0 + i * 1ms);
  // With room for 3 unproved, the arrivals of s3, s4 and s5 each close the oldest remaining
  // connection.
  EXPECT_THAT(*closed, ElementsAre("s0", "s1", "s2"));
  EXPECT_EQ(table->unproved_count(), 3u);
  EXPECT_EQ(table->take_closed().unproved, 3u);
  // take_closed resets the counts it returns.
  EXPECT_EQ(table->take_closed().unproved, 0u) << "taken counts start again from nothing";
}

TEST_F(Admission, OneThatSentAWrongTokenMakesRoomFirst) {
  arrive("old", t0);
  request("wrong", t0 + 1ms, false);
  arrive("newer", t0 + 2ms);
  arrive("phone", t0 + 3ms);
  arrive("next", t0 + 4ms);
  // When phone arrives, the table holds old, wrong and newer. wrong is closed before the older
  // old, and next then closes old.
  EXPECT_THAT(*closed, ElementsAre("wrong", "old"));
}

TEST_F(Admission, ProvedConnectionsAreNeverClosedForStrangers) {
  auto& phone = request("phone", t0, true);
  EXPECT_TRUE(phone->proved());
  for (int i = 0; i < 100; ++i) {
    const std::string name = "s" + std::to_string(i);
    if (i % 2 == 0) {
      request(name, t0 + i * 1ms, false);
    } else {
      arrive(name, t0 + i * 1ms);
    }
  }
  // Of the 100 strangers only the last 3 unproved stay, so 97 are closed. phone, proved, is
  // untouched.
  EXPECT_EQ(closed->size(), 97u);
  EXPECT_EQ(std::count(closed->begin(), closed->end(), "phone"), 0);
  EXPECT_EQ(table->proved_count(), 1u);
  EXPECT_EQ(table->unproved_count(), 3u);
}

TEST_F(Admission, ProvedPastTheirBoundTheIdlestMakesRoom) {
  auto& a = request("a", t0, true);
  request("b", t0 + 1s, true);
  // a's activity moves to 2 s, leaving b's at 1 s, so c's arrival as a third proved connection
  // closes b.
  a->prove(t0 + 2s);  // a request on a again: b is now the idlest
  request("c", t0 + 3s, true);
  EXPECT_THAT(*closed, ElementsAre("b"));
  EXPECT_EQ(table->proved_count(), 2u);
  const ClosedCounts counts = table->take_closed();
  EXPECT_EQ(counts.proved, 1u);
  EXPECT_EQ(counts.unproved, 0u);
}

TEST_F(Admission, DeadlinesOfTheHandshakeThenOfTheProof) {
  arrive("half-open", t0);
  auto& slow = arrive("slow", t0);
  auto& phone = arrive("phone", t0);
  slow->handshake_done(t0 + 4s);
  phone->handshake_done(t0 + 4s);
  // The handshake deadline runs from arrival: half-open has none by t0+5s. slow and phone finished
  // at 4 s, so their proof deadline is 4+10=14 s.
  table->expire(t0 + 5s - 1ms);
  EXPECT_THAT(*closed, IsEmpty());
  table->expire(t0 + 5s);
  EXPECT_THAT(*closed, ElementsAre("half-open"));
  phone->prove(t0 + 13s);
  table->expire(t0 + 14s - 1ms);
  EXPECT_THAT(*closed, ElementsAre("half-open"));
  table->expire(t0 + 14s);
  EXPECT_THAT(*closed, ElementsAre("half-open", "slow"));
  table->expire(t0 + 1000h);
  EXPECT_THAT(*closed, ElementsAre("half-open", "slow")) << "a proved connection has no deadline";
  EXPECT_TRUE(phone->proved());
}

TEST_F(Admission, LeavingFreesThePlaceWithoutClosingIt) {
  arrive("a", t0);
  request("b", t0, true);
  places.clear();
  EXPECT_EQ(table->unproved_count(), 0u);
  EXPECT_EQ(table->proved_count(), 0u);
  EXPECT_THAT(*closed, IsEmpty());
  EXPECT_FALSE(table->take_closed().any());
}

TEST_F(Admission, AClosedConnectionIsNotProvedByALateRequest) {
  auto& late = arrive("late", t0);
  // An hour on, late is past its handshake deadline and closed. Its later calls change nothing.
  table->expire(t0 + 1h);
  late->handshake_done(t0 + 1h);
  late->prove(t0 + 1h);
  EXPECT_FALSE(late->proved());
  EXPECT_EQ(table->proved_count(), 0u);
  EXPECT_EQ(table->unproved_count(), 0u);
  EXPECT_THAT(*closed, ElementsAre("late"));
}

TEST(ClosedReport, OneLinePerPeriodCountingEveryClose) {
  ClosedReport report({.unproved = 64, .proved = 8});
  const Time start = Time{} + 1h;
  struct Step {
    std::chrono::seconds at;
    ClosedCounts add;
    std::optional<std::string> line;
  };
  // One line per 60 s at most. The close at 1 s prints at once, and the 5 at 2 s wait until 61 s.
  // The 200 s close prints at once, and the 230 s closes wait until 260 s.
  const Step steps[] = {
      {0s, {0, 0}, std::nullopt},
      {1s, {1, 0}, "device link: closed 1 unproved connection past the limit of 64 or their deadline\n"},
      {2s, {5, 0}, std::nullopt},
      {59s, {0, 0}, std::nullopt},
      {61s, {0, 0}, "device link: closed 5 unproved connections past the limit of 64 or their deadline\n"},
      {62s, {0, 0}, std::nullopt},
      {200s, {0, 1}, "device link: closed 1 proved connection past the limit of 8\n"},
      {230s, {2, 3}, std::nullopt},
      {260s, {0, 0}, "device link: closed 2 unproved connections past the limit of 64 or their "
                     "deadline; 3 proved connections past the limit of 8\n"},
  };
  // On failure, the step's second is printed.
  for (const auto& step : steps) EXPECT_EQ(report.add(step.add, start + step.at), step.line) << step.at.count();
}

}  // namespace
}  // namespace qmh::link
