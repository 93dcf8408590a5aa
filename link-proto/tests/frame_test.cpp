/*
 * Tests the length-prefixed frame layer over in-memory streams. read_frame takes a four-byte
 * big-endian length and refuses one over MAX_FRAME_LEN before reading any payload. It grows its
 * buffer only as bytes arrive, decodes the payload as a Request, and turns decode failures and
 * early ends into IoError values. write_frame serializes a value through its static to_json,
 * writes nothing when the result is too large, and otherwise sends length and payload in one
 * write, except for large byte payloads. run_to_completion drives each coroutine to its result.
 */
#include "frame.h"

#include <gtest/gtest.h>

#include <string>

#include "memory_stream.h"

namespace qmh {
namespace {

using testing::MemoryReader;
using testing::MemoryWriter;
using testing::run_to_completion;

// High byte first: 26, the size of kPing, gives 00 00 00 1A.
std::string prefix(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

std::string framed(std::string_view payload) {
  return prefix(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

constexpr std::string_view kPing = R"({"rpc":"ping","token":"t"})";

TEST(ReadFrame, PiecesOfOneByteReadAsTheWhole) {
  // Pieces run from one byte to a mebibyte. The trailing bytes check that reading stops exactly at
  // 4 + 26 = 30.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
    MemoryReader in{.data = framed(kPing) + "trailing bytes", .piece = piece};
    auto r = run_to_completion(read_frame(in));
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->value, Request::Variant(Request::Ping{"t"}));
    EXPECT_EQ(in.pos, 4 + kPing.size()) << "bytes after the frame stay unread";
  }
}

TEST(ReadFrame, LengthLimitIsCheckedBeforeThePayload) {
  std::string largest(kPing);
  // Padding with spaces gives a payload of exactly the limit that still decodes, as trailing
  // whitespace.
  largest.resize(MAX_FRAME_LEN, ' ');
  MemoryReader exact{.data = framed(largest), .piece = 1 << 16};
  auto ok = run_to_completion(read_frame(exact));
  ASSERT_TRUE(ok.has_value()) << ok.error().text;

  MemoryReader over{.data = prefix(MAX_FRAME_LEN + 1) + largest + " ", .piece = 1 << 16};
  auto refused = run_to_completion(read_frame(over));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (IoError{IoError::Kind::InvalidData, "frame too large"}));
  // Only the four prefix bytes were consumed, so the size check runs before any payload is read.
  EXPECT_EQ(over.pos, 4u) << "no payload byte read";

  MemoryReader huge{.data = "\xff\xff\xff\xff", .piece = 4};
  EXPECT_EQ(run_to_completion(read_frame(huge)).error().text, "frame too large");
}

TEST(ReadFrame, EmptyAndUndecodablePayloadsGiveTheDecodersText) {
  MemoryReader empty{.data = prefix(0)};
  auto e = run_to_completion(read_frame(empty));
  ASSERT_FALSE(e.has_value());
  // The decoder's error text, with its position when it has one, becomes the InvalidData message.
  // An empty payload reports column 0, and a missing member reports no position.
  EXPECT_EQ(e.error(),
            (IoError{IoError::Kind::InvalidData, "EOF while parsing a value at line 1 column 0"}));
  MemoryReader missing{.data = framed(R"({"rpc":"ping"})")};
  EXPECT_EQ(run_to_completion(read_frame(missing)).error(),
            (IoError{IoError::Kind::InvalidData, "missing field `token`"}));
}

TEST(ReadFrame, EndOfStreamBeforeTheFrameIsCompleteIsEarlyEof) {
  const std::string whole = framed(kPing);
  // Every cut from 0 to 29 bytes, including cuts inside the prefix, reports UnexpectedEof with
  // "early eof".
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    MemoryReader in{.data = whole.substr(0, cut)};
    auto r = run_to_completion(read_frame(in));
    ASSERT_FALSE(r.has_value()) << cut;
    EXPECT_EQ(r.error(), (IoError{IoError::Kind::UnexpectedEof, "early eof"})) << cut;
  }
}

TEST(ReadFrame, TransportErrorsPassThrough) {
  const IoError reset{IoError::Kind::ConnectionReset, "stream reset by peer: error 7"};
  // Cuts inside the prefix (0, 2) and inside the payload (9) all return the stream's own error
  // unchanged instead of early eof.
  for (std::size_t cut : {std::size_t{0}, std::size_t{2}, std::size_t{9}}) {
    MemoryReader in{.data = framed(kPing).substr(0, cut), .fail_at_end = reset};
    auto r = run_to_completion(read_frame(in));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), reset);
  }
}

// A reader that notes, for every read, the room it is offered beyond what it has delivered.
struct RoomWatchingReader {
  MemoryReader in;
  std::size_t worst_excess = 0;  // the most room offered beyond max(delivered, a read step)

  asio::awaitable<std::expected<std::size_t, IoError>> read_some(std::span<std::byte> buf) {
    // Room up to what has already been delivered, or one read step, is allowed. A worst_excess of
    // zero means read_frame never offered more than that.
    const std::size_t allowed = std::max(in.pos, FRAME_READ_STEP);
    if (buf.size() > allowed) worst_excess = std::max(worst_excess, buf.size() - allowed);
    return in.read_some(buf);
  }
};

TEST(ReadFrame, ThePayloadBufferGrowsWithWhatHasArrived) {
  // A length of the limit with only a few bytes behind it: no megabyte is set aside for it.
  RoomWatchingReader teaser{.in = {.data = prefix(MAX_FRAME_LEN) + "{\"rpc\"", .piece = 1 << 20}};
  EXPECT_EQ(run_to_completion(read_frame(teaser)).error().text, "early eof");
  EXPECT_EQ(teaser.worst_excess, 0u);

  // The whole frame still arrives, in any pieces, and nothing after it is read.
  std::string largest(kPing);
  largest.resize(MAX_FRAME_LEN, ' ');
  for (std::size_t piece : {std::size_t{1000}, std::size_t{1} << 16, std::size_t{1} << 21}) {
    RoomWatchingReader whole{.in = {.data = framed(largest) + "next", .piece = piece}};
    auto r = run_to_completion(read_frame(whole));
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->token(), "t");
    EXPECT_EQ(whole.in.pos, 4 + MAX_FRAME_LEN);
    EXPECT_EQ(whole.worst_excess, 0u) << piece;
  }
}

// to_json appends the raw string, so a test can frame any payload bytes.
struct Text {
  std::string json;
  static void to_json(const Text& t, std::string& out) { out += t.json; }
};

TEST(WriteFrame, LengthAndPayloadInOneWriteUnlessThePayloadIsLarge) {
  MemoryWriter whole{.piece = SIZE_MAX};
  ASSERT_TRUE(run_to_completion(write_frame(whole, Text{std::string(kPing)})).has_value());
  EXPECT_EQ(whole.data, framed(kPing));
  EXPECT_EQ(whole.writes, 1u);

  // A payload given as bytes is copied behind its length up to a size, and written after it
  // beyond that.
  const std::string small(frame_detail::ONE_WRITE_MAX, 'x');
  const std::string large(frame_detail::ONE_WRITE_MAX + 1, 'y');
  // A byte payload of ONE_WRITE_MAX is copied behind its length and sent in one write; one byte
  // more goes out in two writes.
  for (const auto& [payload, writes] : {std::pair{&small, 1u}, std::pair{&large, 2u}}) {
    MemoryWriter out{.piece = SIZE_MAX};
    ASSERT_TRUE(run_to_completion(write_frame_payload(out, *payload)).has_value());
    EXPECT_EQ(out.data, framed(*payload));
    EXPECT_EQ(out.writes, writes) << payload->size();
  }
  MemoryWriter big{.piece = SIZE_MAX};
  ASSERT_TRUE(run_to_completion(write_frame(big, Text{large})).has_value());
  EXPECT_EQ(big.data, framed(large));
  // write_frame still uses a single write for the large Text payload.
  EXPECT_EQ(big.writes, 1u);

  MemoryWriter bytewise{.piece = 1};
  ASSERT_TRUE(run_to_completion(write_frame(bytewise, Text{std::string(kPing)})).has_value());
  EXPECT_EQ(bytewise.data, framed(kPing));
  // A writer taking one byte per call needs 30 writes, and the bytes still read back as the same
  // frame.
  EXPECT_EQ(bytewise.writes, 4 + kPing.size());

  MemoryReader back{.data = bytewise.data};
  EXPECT_EQ(run_to_completion(read_frame(back))->token(), "t");
}

TEST(WriteFrame, TooLargeWritesNothing) {
  MemoryWriter out{.piece = SIZE_MAX};
  auto r = run_to_completion(write_frame(out, Text{std::string(MAX_FRAME_LEN + 1, ' ')}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (IoError{IoError::Kind::InvalidData, "frame too large"}));
  EXPECT_EQ(out.writes, 0u);
  EXPECT_TRUE(out.data.empty());
  // After the refusal, the same writer accepts a frame of exactly the limit.
  ASSERT_TRUE(run_to_completion(write_frame(out, Text{std::string(MAX_FRAME_LEN, ' ')})));
  EXPECT_EQ(out.data.size(), 4 + MAX_FRAME_LEN);
}

TEST(WriteFrame, WriteZeroAndTransportErrorsStopIt) {
  // The writer accepts six bytes and then returns zero. The error is WriteZero, and the six bytes
  // already accepted remain sent.
  MemoryWriter stalls{.piece = 1, .accept_total = 6};
  auto zero = run_to_completion(write_frame(stalls, Text{std::string(kPing)}));
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind, IoError::Kind::WriteZero);
  EXPECT_EQ(stalls.data, framed(kPing).substr(0, 6)) << "accepted bytes stay sent";

  const IoError closed{IoError::Kind::NotConnected, "connection lost"};
  // After two accepted bytes the writer fails, and that error is returned as it is.
  MemoryWriter fails{.piece = 3, .accept_total = 2, .fail_after = closed};
  auto err = run_to_completion(write_frame(fails, Text{std::string(kPing)}));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error(), closed);
}

}  // namespace
}  // namespace qmh
