/*
 * Tests for link authorization and context copying. They check that token_eq compares two byte
 * strings exactly, including embedded zero bytes and high bytes. They check that is_authorized
 * needs a non-empty pair token that the presented text matches. They check that a copy of a
 * LinkContext shares each of its six shared_ptr members with the original and gives its references
 * back when it is destroyed.
 */
#include "link/context.h"

#include <gtest/gtest.h>

#include "link_fixture.h"

namespace qmh::link {
namespace {

using namespace std::string_literals;

TEST(TokenEq, ComparesWholeTextsByteForByte) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokeN", false},   // last byte
      {"token", "Token", false},   // first byte
      {"token", "toke", false},    // shorter
      {"token", "token!", false},  // longer
      {"tok\0en"s, "tok\0en"s, true},
      {"tok\0en"s, "tok\0eN"s, false},
      {"\xff\x80", "\xff\x80", true},
      {"\xff\x80", "\xff\x81", false},
      {"", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(token_eq(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
    // Each case is also checked with its arguments swapped, so the comparison must not depend on
    // argument order.
    EXPECT_EQ(token_eq(c.b, c.a), c.equal);
  }
}

TEST(TokenEq, EveryBytePairDecides) {
  // Each single-byte difference, at every position and of every value, is seen.
  const std::string base(16, 'a');
  for (std::size_t pos = 0; pos < base.size(); ++pos) {
    for (int v = 0; v < 256; ++v) {
      std::string other = base;
      other[pos] = static_cast<char>(v);
      // 16 positions by 256 values makes 4096 pairs, the zero byte among them. Only the value 'a',
      // which leaves the string unchanged, may compare equal.
      ASSERT_EQ(token_eq(base, other), v == 'a') << pos << " " << v;
    }
  }
}

TEST(Authorization, NeedsANonEmptyPairTokenAndAnExactMatch) {
  LinkContext ctx;
  ctx.token = "secret-token";
  EXPECT_TRUE(is_authorized(ctx, "secret-token"));
  EXPECT_FALSE(is_authorized(ctx, "secret-toke"));
  EXPECT_FALSE(is_authorized(ctx, "secret-tokeN"));
  EXPECT_FALSE(is_authorized(ctx, "secret-token "));
  EXPECT_FALSE(is_authorized(ctx, ""));

  // With the pair token cleared, nothing is authorized, not even an empty presented token that
  // equals it byte for byte.
  ctx.token.clear();
  EXPECT_FALSE(is_authorized(ctx, ""));
  EXPECT_FALSE(is_authorized(ctx, "secret-token"));
}

class LinkContextTest : public qmh::testing::LinkFixture {};

TEST_F(LinkContextTest, ClonesShareEveryMemberAndGiveItBack) {
  const auto counts = [&] {
    return std::vector<long>{ctx.list.use_count(), ctx.send.use_count(),
                             ctx.digest.use_count(), ctx.history.use_count(),
                             ctx.spool.use_count(), ctx.followers.use_count()};
  };
  const auto before = counts();
  {
    LinkContext a = ctx;
    LinkContext b = a;
    EXPECT_EQ(a.history.get(), ctx.history.get());
    EXPECT_EQ(b.spool.get(), ctx.spool.get());
    EXPECT_EQ(b.token, ctx.token);
    EXPECT_EQ(b.endpoint_id, ctx.endpoint_id);
    const auto during = counts();
    // The copies a and b each hold one more reference to every member, so each count is exactly
    // two above its value before.
    for (std::size_t i = 0; i < during.size(); ++i)
      EXPECT_EQ(during[i], before[i] + 2) << i;
  }
  // Once both copies leave the scope, every count is back to its starting value.
  EXPECT_EQ(counts(), before);
}

}  // namespace
}  // namespace qmh::link
