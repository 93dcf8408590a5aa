/*
 * Exercises the frame budget. Each connection gets a FrameAccount from FrameBudget::account, built
 * with a predicate that says whether the connection is proved. A FrameHold charges one frame's
 * bytes to that account through admit and gives them back on release() or destruction. A request
 * past a limit waits until bytes are given back, reconsider() is called, or the hold's deadline
 * passes, and in the last case it fails as timed out. The fixture drives admit on a runtime,
 * either blocking on it or spawning it so the test can poll usage() while it waits. The last two
 * tests hand a hold to read_frame_payload, which asks for bytes as it reads them.
 */
#include "link/frame_budget.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame.h"
#include "framed.h"
#include "memory_stream.h"
#include "runtime/runtime.h"
#include "wait.h"

namespace qmh::link {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qmh::testing::MemoryReader;

constexpr std::size_t KiB = 1024;

// Small limits, so that a few frames reach them.
FrameBudgetLimits small_limits() {
  // With these numbers, three unproved connections at their 16 KiB limit fill the 48 KiB unproved
  // share, and a proved connection may then take the last 16 KiB of the 64 KiB total. Frames of up
  // to 1 KiB count as small.
  return FrameBudgetLimits{.total = 64 * KiB, .unproved_total = 48 * KiB, .per_unproved = 16 * KiB,
                           .small_frame = 1 * KiB};
}

// A connection's account with a proved flag the test sets.
struct Conn {
  // Behind a shared_ptr because the predicate captures the pointer, not the Conn: when a vector of
  // Conn reallocates and moves its elements, the account still reads the same flag.
  std::shared_ptr<std::atomic<bool>> proved = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<FrameAccount> account;
  Conn(FrameBudget& budget, bool is_proved = false) {
    proved->store(is_proved);
    account = budget.account([p = proved] { return p->load(); });
  }
};

class FrameBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = runtime::Runtime::build();
    ASSERT_TRUE(built) << built.error();
    rt = std::move(*built);
  }

  // Admits `more` bytes of a large frame to `hold` on the runtime, waiting as admit waits.
  std::expected<void, IoError> admit(FrameHold& hold, std::size_t more) {
    // Passing MAX_FRAME_LEN as the frame length keeps every frame above small_frame, so each call
    // really asks the budget. The outer expected is block_on's own result; its failure is flagged
    // and turned into an Other error, so callers see a single type.
    auto done = rt->block_on(hold.admit(static_cast<std::uint32_t>(MAX_FRAME_LEN), more));
    EXPECT_TRUE(done) << done.error();
    return done ? *done : std::unexpected(IoError{IoError::Kind::Other, "runtime"});
  }
  // Starts admit in the background; the result once it has one.
  std::shared_ptr<std::optional<std::expected<void, IoError>>> start_admit(FrameHold& hold,
                                                                           std::size_t more) {
    auto out = std::make_shared<std::optional<std::expected<void, IoError>>>();
    // The coroutine is detached, so the caller must keep `hold` alive until it ends. `out` is
    // shared so the coroutine can write the result after this helper has returned, and the test
    // can poll it.
    asio::co_spawn(
        rt->executor(),
        [&hold, more, out]() -> asio::awaitable<void> {
          auto r = co_await hold.admit(static_cast<std::uint32_t>(MAX_FRAME_LEN), more);
          *out = r;
        },
        asio::detached);
    return out;
  }

  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<FrameBudget> budget = FrameBudget::create(small_limits());
  // An hour out, so holds given this deadline wait as long as a test needs and never time out on
  // their own.
  const Clock::time_point later = Clock::now() + 1h;
};

TEST_F(FrameBudgetTest, EachLimitHoldsBackTheBytesPastIt) {
  // What a frame of a fresh connection may still take once others hold `before`.
  struct Case {
    const char* name;
    int unproved_conns_full;  // connections holding their whole unproved share
    bool proved;
    std::size_t want;
    bool fits;
  };
  // In the third case the three others hold 3 × 16 = 48 KiB, the whole unproved share, so even 1
  // byte from an unproved connection fails. A proved connection may still take 16 KiB, which
  // reaches the 64 KiB total, and 16 KiB + 1 goes past it.
  const std::vector<Case> cases = {
      {"an unproved connection up to its own limit", 0, false, 16 * KiB, true},
      {"an unproved connection past its own limit", 0, false, 16 * KiB + 1, false},
      {"unproved, the unproved share taken", 3, false, 1, false},
      {"proved, the unproved share taken", 3, true, 16 * KiB, true},
      {"proved, past the whole", 3, true, 16 * KiB + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh budget per case, so each case starts from zero usage.
    auto b = FrameBudget::create(small_limits());
    std::vector<Conn> others;
    std::vector<std::unique_ptr<FrameHold>> holds;
    for (int i = 0; i < c.unproved_conns_full; ++i) {
      others.emplace_back(*b);
      holds.push_back(std::make_unique<FrameHold>(others.back().account, later));
      ASSERT_TRUE(admit(*holds.back(), 16 * KiB));
    }
    Conn me(*b, c.proved);
    FrameHold hold(me.account, Clock::now());  // a deadline already passed: no waiting
    auto got = admit(hold, c.want);
    EXPECT_EQ(got.has_value(), c.fits);
    if (!got) {
      EXPECT_EQ(got.error().text, "read timed out");
    }
    // A refused admit must leave the hold at zero, not partly granted.
    EXPECT_EQ(hold.held(), c.fits ? c.want : 0);
  }
}

TEST_F(FrameBudgetTest, SmallFramesAndEmptyGrowthsPassWithoutHolding) {
  Conn full(*budget);
  // The account is now at its 16 KiB per-connection limit, so only the small-frame path can let
  // the next frame in.
  FrameHold hog(full.account, later);
  ASSERT_TRUE(admit(hog, 16 * KiB));
  FrameHold small(full.account, Clock::now());
  // A 1024-byte frame is within small_frame (1 KiB) and passes with nothing held, even though the
  // account is full.
  auto got = rt->block_on(small.admit(1024, 1024));
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  EXPECT_EQ(small.held(), 0u);
  // At 1025 bytes the frame asks the budget. 16 KiB + 512 is past the connection's limit and the
  // deadline has already passed, so it fails.
  auto bigger = rt->block_on(small.admit(1025, 512));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*bigger) << "one byte past the small size asks like any frame";
}

TEST_F(FrameBudgetTest, AWaitingFrameIsLetInWhenAnotherGivesBack) {
  Conn a(*budget), b(*budget), c(*budget), d(*budget);
  auto ha = std::make_unique<FrameHold>(a.account, later);
  FrameHold hb(b.account, later), hc(c.account, later), hd(d.account, later);
  ASSERT_TRUE(admit(*ha, 16 * KiB));
  ASSERT_TRUE(admit(hb, 16 * KiB));
  ASSERT_TRUE(admit(hc, 16 * KiB));  // the unproved share is taken
  // a, b and c hold 48 KiB, so d's unproved 8 KiB must wait. The test polls usage().waiting to
  // know d is queued before anything is released.
  auto waiting = start_admit(hd, 8 * KiB);
  ASSERT_TRUE(qmh::testing::wait_until([&] { return budget->usage().waiting == 1; }))
      << "the frame never waited";
  EXPECT_FALSE(waiting->has_value());
  ha.reset();  // gives back what a held
  ASSERT_TRUE(qmh::testing::wait_until([&] { return waiting->has_value(); }))
      << "the waiting frame was never let in";
  EXPECT_TRUE(**waiting);
  EXPECT_EQ(hd.held(), 8 * KiB);
  // After a gives back its 16 KiB, b and c's 32 KiB plus d's 8 KiB make 40 KiB, all held by
  // unproved connections.
  EXPECT_EQ(budget->usage().total, 40 * KiB);
  EXPECT_EQ(budget->usage().unproved, 40 * KiB);
}

TEST_F(FrameBudgetTest, AWaiterThatDoesNotFitYetLetsLaterOnesPass) {
  Conn a(*budget), b(*budget);
  FrameHold first(a.account, later), first_more(a.account, later);
  // first_more shares a's account: 12 KiB held plus 8 KiB asked is 20 KiB, past the 16 KiB
  // per-connection limit.
  ASSERT_TRUE(admit(first, 12 * KiB));
  // a asks past its own limit and waits; b's frame, asked later, fits and passes.
  auto stuck = start_admit(first_more, 8 * KiB);
  ASSERT_TRUE(qmh::testing::wait_until([&] { return budget->usage().waiting == 1; }));
  FrameHold other(b.account, Clock::now());
  // b holds nothing, and 12 + 8 = 20 KiB in total is within both shares, so b passes at once even
  // though a's waiter came first.
  EXPECT_TRUE(admit(other, 8 * KiB));
  other.release();
  // Releasing b's 8 KiB changes nothing for a, whose own account still holds 12 KiB.
  EXPECT_FALSE(stuck->has_value()) << "a release let in a frame that does not fit";
  // With first's 12 KiB given back, a's account holds 0 and the waiting 8 KiB fits its limit.
  first.release();
  ASSERT_TRUE(qmh::testing::wait_until([&] { return stuck->has_value(); }));
  EXPECT_TRUE(**stuck);
}

TEST_F(FrameBudgetTest, AProvedConnectionsWaitingFramesAreReconsidered) {
  Conn a(*budget), b(*budget), c(*budget), phone(*budget);
  FrameHold ha(a.account, later), hb(b.account, later), hc(c.account, later), hp(phone.account, later);
  ASSERT_TRUE(admit(ha, 16 * KiB));
  ASSERT_TRUE(admit(hb, 16 * KiB));
  ASSERT_TRUE(admit(hc, 16 * KiB));
  auto waiting = start_admit(hp, 8 * KiB);
  ASSERT_TRUE(qmh::testing::wait_until([&] { return budget->usage().waiting == 1; }));
  // Flipping the flag alone does not wake the waiter; reconsider() makes the budget check waiting
  // frames again with the predicate's new answer.
  phone.proved->store(true);
  budget->reconsider();
  ASSERT_TRUE(qmh::testing::wait_until([&] { return waiting->has_value(); }));
  EXPECT_TRUE(**waiting);
  // The unproved figure stays at a, b and c's 48 KiB while the total rises to 56 KiB. Releasing
  // the phone's 8 KiB brings the total back to 48 KiB.
  EXPECT_EQ(budget->usage().unproved, 48 * KiB) << "taken from the proved connections' part";
  hp.release();
  EXPECT_EQ(budget->usage().total, 48 * KiB);
}

TEST_F(FrameBudgetTest, AWaitEndsAtTheDeadlineHoldingNothingMore) {
  Conn a(*budget);
  FrameHold full(a.account, later), late(a.account, Clock::now() + 20ms);
  ASSERT_TRUE(admit(full, 16 * KiB));
  // a already holds 16 KiB, so 1 KiB more is past its limit and waits until late's 20 ms deadline.
  auto got = admit(late, 1 * KiB);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, IoError::Kind::TimedOut);
  // A timed-out wait leaves the queue and holds nothing extra, so the total is still full's 16
  // KiB.
  EXPECT_EQ(budget->usage().waiting, 0u);
  EXPECT_EQ(budget->usage().total, 16 * KiB);
  full.release();
  EXPECT_EQ(budget->usage().total, 0u);
  // After release, the account's own unproved count is zero too, not just the budget's total.
  EXPECT_EQ(a.account->unproved_held(), 0u);
}

TEST_F(FrameBudgetTest, AFrameReadUnderAHoldAsksForEveryByteAndGivesItBack) {
  // The largest frame, the first request of an unproved connection, fits its own limit.
  auto b = FrameBudget::create(FrameBudgetLimits{});
  // Default limits here, not small_limits, because the full-size frame must fit the unproved
  // connection's own limit.
  Conn conn(*b);
  const std::string payload(MAX_FRAME_LEN, 'x');
  // The reader hands out 64 KiB pieces, so the payload arrives over many reads and the hold grows
  // step by step.
  MemoryReader reader{.data = qmh::testing::framed(payload), .piece = 64 * KiB};
  std::size_t peak = 0;
  auto read = rt->block_on([&]() -> asio::awaitable<std::expected<std::string, IoError>> {
    FrameHold hold(conn.account, later);
    // Watch stands in for a hold with the same admit signature and records the largest amount held
    // after each grant.
    struct Watch {
      FrameHold& hold;
      std::size_t& peak;
      asio::awaitable<std::expected<void, IoError>> admit(std::uint32_t len, std::size_t more) {
        auto r = co_await hold.admit(len, more);
        peak = std::max(peak, hold.held());
        co_return r;
      }
    } watch{hold, peak};
    co_return co_await read_frame_payload(reader, watch);
  }());
  ASSERT_TRUE(read);
  ASSERT_TRUE(*read) << read->error().text;
  EXPECT_EQ(read->value().size(), MAX_FRAME_LEN);
  // A peak equal to MAX_FRAME_LEN shows that every payload byte was asked for. A total of 0
  // afterwards shows that the hold, destroyed when the coroutine ended, gave it all back.
  EXPECT_EQ(peak, MAX_FRAME_LEN);
  EXPECT_EQ(b->usage().total, 0u);
}

TEST_F(FrameBudgetTest, AReadThatCannotGrowFailsWithTheHoldsError) {
  Conn a(*budget);
  FrameHold full(a.account, later);
  // The account is full and the 4 KiB frame is above the 1 KiB small size, so the read's first
  // admit cannot succeed.
  ASSERT_TRUE(admit(full, 16 * KiB));
  MemoryReader reader{.data = qmh::testing::framed(std::string(4 * KiB, 'x')), .piece = 4096};
  auto read = rt->block_on([&]() -> asio::awaitable<std::expected<std::string, IoError>> {
    // A deadline that has already passed makes the refused admit fail at once instead of waiting.
    FrameHold hold(a.account, Clock::now());
    co_return co_await read_frame_payload(reader, hold);
  }());
  ASSERT_TRUE(read);
  ASSERT_FALSE(*read);
  EXPECT_EQ(read->error().text, "read timed out");
  EXPECT_EQ(reader.pos, 4u) << "no payload byte is read past the budget";
}

}  // namespace
}  // namespace qmh::link
