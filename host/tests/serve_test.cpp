#include "link/serve.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framed.h"
#include "memory_stream.h"
#include "link/device_link.h"
#include "link_fixture.h"
#include "test_platform.h"
#include "wait.h"

namespace qmh::link {
namespace {

// The whole text matches an ECMAScript regular expression (GoogleTest's own regular
// expressions differ between platforms: POSIX's on Linux, a small subset on Windows).
MATCHER_P(FullyMatches, pattern, "matches " + ::testing::PrintToString(pattern)) {
  return std::regex_match(std::string(arg), std::regex(pattern));
}

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using qmh::testing::MemoryReader;
using qmh::testing::MemoryWriter;
using qmh::testing::put;
using qmh::testing::slurp;

// One stream as the phone sees it: what it sent, what the host wrote back, and how the host
// ended it. The halves given to serve_stream share it. `reply` is written under `lock`, so a
// test may read it (through reply_frames) while the stream is still being served.
struct PhoneSide {
  MemoryReader request{.piece = 7};
  std::mutex lock;
  MemoryWriter reply{.piece = 5000};
  int finishes = 0;
  std::atomic<bool> ack_open{true};  // acknowledged() waits while false
  std::optional<IoError> ack_error;
  std::optional<std::chrono::milliseconds> write_deadline;  // as the host set it
  std::atomic<bool> gone{false};      // the phone stopped the stream: ended() completes
  std::atomic<bool> finished{false};  // ... and ended() completes once the host finished

  std::vector<std::string> reply_frames();
};

struct TestRecv {
  std::shared_ptr<PhoneSide> side;
  asio::awaitable<std::expected<std::size_t, IoError>> read_some(std::span<std::byte> buf) {
    return side->request.read_some(buf);
  }
};

// A receiving half with a read deadline, noting when it is set and lifted among the reads.
struct TimedRecv {
  std::shared_ptr<PhoneSide> side;
  std::shared_ptr<std::vector<std::string>> log;
  asio::awaitable<std::expected<std::size_t, IoError>> read_some(std::span<std::byte> buf) {
    if (log->empty() || log->back() != "read") log->push_back("read");
    return side->request.read_some(buf);
  }
  void set_read_deadline(std::chrono::milliseconds timeout) {
    log->push_back("deadline " + std::to_string(timeout.count()) + " ms");
  }
  void clear_read_deadline() { log->push_back("cleared"); }
};

struct TestSend {
  std::shared_ptr<PhoneSide> side;
  asio::awaitable<std::expected<std::size_t, IoError>> write_some(std::span<const std::byte> b) {
    std::lock_guard g(side->lock);
    co_return side->reply.accept(b);
  }
  asio::awaitable<std::expected<void, IoError>> finish() {
    ++side->finishes;
    side->finished = true;
    co_return std::expected<void, IoError>{};
  }
  void set_write_deadline(std::chrono::milliseconds timeout) { side->write_deadline = timeout; }
  asio::awaitable<std::expected<void, IoError>> ended() { return until_ended(side); }
  static asio::awaitable<std::expected<void, IoError>> until_ended(std::shared_ptr<PhoneSide> side) {
    (void)co_await qmh::testing::co_wait_until([&] { return side->gone || side->finished; });
    if (!side->gone) co_return std::expected<void, IoError>{};
    co_return std::unexpected(IoError{IoError::Kind::ConnectionReset, "stream stopped by peer"});
  }
  asio::awaitable<std::expected<void, IoError>> acknowledged() {
    EXPECT_TRUE(co_await qmh::testing::co_wait_until([&] { return side->ack_open.load(); }))
        << "the test never let the acknowledgement through";
    if (side->ack_error) co_return std::unexpected(*side->ack_error);
    co_return std::expected<void, IoError>{};
  }
};

using qmh::testing::framed;

// The payloads of the frames in `bytes`; a trailing partial frame is reported as "<partial>".
std::vector<std::string> frames_of(std::string_view bytes) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    if (bytes.size() < 4) return out.push_back("<partial>"), out;
    std::size_t n = 0;
    for (int i = 0; i < 4; ++i) n = n << 8 | static_cast<unsigned char>(bytes[i]);
    if (bytes.size() < 4 + n) return out.push_back("<partial>"), out;
    out.emplace_back(bytes.substr(4, n));
    bytes.remove_prefix(4 + n);
  }
  return out;
}

std::vector<std::string> PhoneSide::reply_frames() {
  std::lock_guard g(lock);
  return frames_of(reply.data);
}

std::string error_reply(std::string_view message) {
  return qmh::testing::reply_json(Response::Error{std::string(message)});
}

class ServeTest : public qmh::testing::RuntimeLinkFixture {
 protected:

  std::shared_ptr<PhoneSide> phone(std::string request_bytes) {
    auto side = std::make_shared<PhoneSide>();
    side->request.data = std::move(request_bytes);
    return side;
  }
  // Serves the stream as the only one of a new connection, or as one of `conn`'s.
  asio::awaitable<void> serve(std::shared_ptr<PhoneSide> side,
                              std::optional<ConnectionShare> conn = std::nullopt) {
    return serve_stream(TestSend{side}, TestRecv{side}, ctx, *rt,
                        conn ? *conn : ConnectionShare::open(*ctx.frames));
  }
  // Serves one stream to its end; the reply frames.
  std::vector<std::string> exchange(const std::shared_ptr<PhoneSide>& side) {
    auto done = rt->block_on(serve(side));
    EXPECT_TRUE(done) << done.error();
    EXPECT_EQ(side->finishes >= 1, true);
    return side->reply_frames();
  }
  std::vector<std::string> exchange(std::string request_bytes) {
    return exchange(phone(std::move(request_bytes)));
  }
  // Serves one stream in the background; the flag turns true once it has ended.
  std::shared_ptr<std::atomic<bool>> start(const std::shared_ptr<PhoneSide>& side,
                                           std::optional<ConnectionShare> conn = std::nullopt) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(rt->executor(), serve(side, std::move(conn)),
                   [done](std::exception_ptr) { *done = true; });
    return done;
  }
  // start(), holding the phone's acknowledgement back, once the reply is written; none (and
  // the acknowledgement let through) when no reply came.
  std::shared_ptr<std::atomic<bool>> start_unacknowledged(const std::shared_ptr<PhoneSide>& side) {
    side->ack_open = false;
    auto done = start(side);
    if (qmh::testing::wait_until([&] { return !side->reply_frames().empty(); })) return done;
    side->ack_open = true;
    return nullptr;
  }
  std::string req(std::string_view rpc, std::string members = "") {
    return framed(R"({"rpc":")" + std::string(rpc) + R"(","token":")" + kToken + "\"" + members + "}");
  }

  void queue(const std::string& device, const std::vector<std::string>& bodies) {
    for (const auto& body : bodies) {
      SpoolEntry e{.msg_id = "id-" + body, .ts_ms = 9, .from = "bob", .kind = "msg", .body = body,
                   .json = std::nullopt};
      std::string line;
      SpoolEntry::serialize(e, line);
      std::ofstream(ctx.spool->file_path(device), std::ios::binary | std::ios::app) << line << "\n";
    }
  }
  std::vector<std::string> pending(const std::string& device) {
    auto peek = ctx.spool->peek(device);
    EXPECT_TRUE(peek);
    return qmh::testing::bodies(peek->entries);
  }
  std::string drained(const std::vector<std::string>& bodies) {
    Response::Drained d;
    for (const auto& b : bodies)
      d.entries.push_back(SpoolEntry{.msg_id = "id-" + b, .ts_ms = 9, .from = "bob", .kind = "msg",
                                     .body = b, .json = std::nullopt});
    return qmh::testing::reply_json(d);
  }
};

TEST_F(ServeTest, FramesThatCannotBeReadAreAnsweredBeforeAnyTokenCheck) {
  const std::string empty_text = "bad frame: " + Request::from_json("").error().text();
  struct Case {
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"", "bad frame: early eof"},
      {std::string("\0\0", 2), "bad frame: early eof"},
      {std::string("\0\0\0\x09{\"rpc\"", 10), "bad frame: early eof"},
      {std::string("\0\0\0\0", 4), empty_text},
      {std::string("\0\x10\0\x01", 4) + "xxxx", "bad frame: frame too large"},
      {framed("{\"rpc\":\"ping\"}"), "bad frame: missing field `token`"},
      {framed("[\"ping\",\"t\"] x"),
       "bad frame: " + Request::from_json("[\"ping\",\"t\"] x").error().text()},
      {framed("{\"rpc\":\"nope\",\"token\":\"wrong\"}"),
       "bad frame: " + Request::from_json("{\"rpc\":\"nope\",\"token\":\"wrong\"}").error().text()},
  };
  for (const auto& c : cases) {
    auto side = phone(c.bytes);
    EXPECT_THAT(exchange(side), ElementsAre(error_reply(c.message))) << c.message;
    EXPECT_EQ(side->finishes, 1);
  }
  // A length over the limit is refused before the payload is read.
  auto big = phone(std::string("\0\x10\0\x01", 4) + std::string(100, 'x'));
  exchange(big);
  EXPECT_EQ(big->request.pos, 4u);

  // The transport's own failure.
  auto reset = phone("\0\0");
  reset->request.fail_at_end = IoError{IoError::Kind::ConnectionReset, "stream reset by peer (0x0)"};
  EXPECT_THAT(exchange(reset), ElementsAre(error_reply("bad frame: stream reset by peer (0x0)")));
  EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(ServeTest, ALengthOfExactlyTheLimitIsRead) {
  std::string payload = R"({"rpc":"ping","token":")" + std::string(kToken) + "\",\"pad\":\"";
  payload += std::string(MAX_FRAME_LEN - payload.size() - 2, 'p') + "\"}";
  ASSERT_EQ(payload.size(), MAX_FRAME_LEN);
  auto side = phone(framed(payload));
  side->request.piece = 65536;
  EXPECT_THAT(exchange(side), ElementsAre(R"({"result":"pong"})"));
}

TEST_F(ServeTest, TokensThatDoNotAuthoriseAreRefused) {
  const std::string tokens[] = {std::string(kToken) + "x", std::string(kToken).substr(0, 42),
                                std::string(kToken).substr(0, 42) + "!"};
  for (const auto& token : tokens) {
    for (const char* rpc : {"ping", "digest-follow", "spool-drain", "pair"}) {
      std::string body = std::string(R"({"rpc":")") + rpc + R"(","token":")" + token +
                         R"(","endpoint":"e","device":"d"})";
      EXPECT_THAT(exchange(framed(body)), ElementsAre(error_reply("unauthorized"))) << rpc;
    }
  }
  ctx.token.clear();
  EXPECT_THAT(exchange(framed(R"({"rpc":"ping","token":""})")), ElementsAre(error_reply("unauthorized")));
  EXPECT_THAT(ctx.spool->devices(), IsEmpty());
  EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(ServeTest, PlainRequestsRunOnThePoolAndOnlyTheFirstFrameIsAnswered) {
  auto side = phone(req("ping") + req("list-endpoints"));
  EXPECT_THAT(exchange(side), ElementsAre(R"({"result":"pong"})"));
  EXPECT_EQ(side->finishes, 1);
  EXPECT_THAT(calls(), IsEmpty());  // the second request was never read

  ::testing::internal::CaptureStderr();
  EXPECT_THAT(exchange(req("pair", R"(,"device":"ph")")),
              ElementsAre(R"({"result":"paired","endpoint":"gw-1","host_version":"1.1.1"})"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "paired device ph\n");
  EXPECT_THAT(exchange(framed(R"(["list-endpoints",")" + std::string(kToken) + "\"]")),
              ElementsAre(R"({"result":"endpoints","json":"{\"subnets\":[]}"})"));
}

// Sends to a tool that does not answer hold a blocking thread each, past the kept two; the
// requests that do not run the tool are still answered.
TEST_F(ServeTest, HungToolCallsLeaveThePoolToTheOthers) {
  struct Hang {
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    bool released = false;
  };
  auto hang = std::make_shared<Hang>();
  ctx.send = std::make_shared<const SendBackend>(
      [hang](std::string_view, std::string_view, std::string_view, std::string_view) {
        std::unique_lock lock(hang->m);
        ++hang->inside;
        hang->cv.wait_for(lock, std::chrono::seconds(60), [&] { return hang->released; });
        return SendOutcome::of(SendOutcome::Kind::Sent);
      });
  std::vector<std::shared_ptr<std::atomic<bool>>> sends;
  for (int i = 0; i < 24; ++i)
    sends.push_back(start(phone(req("send", R"(,"target":"bob","from":"me","json_payload":"{}","body":"hi")"))));
  ASSERT_TRUE(qmh::testing::wait_until([&] {
    std::lock_guard lock(hang->m);
    return hang->inside == 24;
  })) << "not every send reached the tool";

  EXPECT_THAT(exchange(req("ping")), ElementsAre(R"({"result":"pong"})"));
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(exchange(req("pair", R"(,"device":"ph")")),
              ElementsAre(R"({"result":"paired","endpoint":"gw-1","host_version":"1.1.1"})"));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_THAT(exchange(req("history-fetch", R"(,"endpoint":"bob","limit":5)")),
              ElementsAre(R"({"result":"history","entries":[]})"));

  {
    std::lock_guard lock(hang->m);
    hang->released = true;
    hang->cv.notify_all();
  }
  for (auto& done : sends)
    ASSERT_TRUE(qmh::testing::wait_until([&] { return done->load(); })) << "a send never ended";
}

TEST_F(ServeTest, AHandlerThatThrowsIsAnsweredHandlerDied) {
  ctx.list = std::make_shared<const ListBackend>([]() -> ToolResult {
    throw std::runtime_error("list \"broke\"");
  });
  auto replies = exchange(req("list-endpoints"));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_THAT(replies[0],
              FullyMatches(R"re(\{"result":"error","message":"handler died: task [0-9]+ panicked with message \\"list \\\\\\"broke\\\\\\"\\""\})re"));
}

TEST_F(ServeTest, ADrainDeliversThenCommitsWhatItRead) {
  queue("ph", {"a", "b"});
  auto side = phone(req("spool-drain", R"(,"device":"ph")"));
  EXPECT_THAT(exchange(side), ElementsAre(drained({"a", "b"})));
  EXPECT_EQ(side->write_deadline, std::chrono::milliseconds(DRAIN_REPLY_TIMEOUT));
  EXPECT_THAT(pending("ph"), IsEmpty());
  EXPECT_TRUE(std::filesystem::exists(ctx.spool->file_path("ph")));
  EXPECT_THAT(exchange(req("spool-drain", R"(,"device":"ph")")), ElementsAre(drained({})));

  // A device that never paired: nothing, and no file is made.
  EXPECT_THAT(exchange(req("spool-drain", R"(,"device":"stranger")")), ElementsAre(drained({})));
  EXPECT_FALSE(std::filesystem::exists(ctx.spool->file_path("stranger")));
}

TEST_F(ServeTest, ADrainThatIsNotDeliveredCommitsNothing) {
  queue("ph", {"a", "b"});
  // The write fails part-way.
  auto cut = phone(req("spool-drain", R"(,"device":"ph")"));
  cut->reply.accept_total = 10;
  cut->reply.fail_after = IoError{IoError::Kind::ConnectionAborted, "connection lost"};
  exchange(cut);
  EXPECT_THAT(pending("ph"), ElementsAre("a", "b"));

  // Written, but the phone never acknowledged it.
  auto lost = phone(req("spool-drain", R"(,"device":"ph")"));
  lost->ack_error = IoError{IoError::Kind::TimedOut, "idle timeout"};
  EXPECT_THAT(exchange(lost), ElementsAre(drained({"a", "b"})));
  EXPECT_THAT(pending("ph"), ElementsAre("a", "b"));
}

TEST_F(ServeTest, PendingEntriesBeyondOneFrameDrainOverSeveralReplies) {
  // Ten entries, sized so that every three of them make a reply of exactly MAX_FRAME_LEN
  // bytes, with undecodable lines among them.
  auto entry = [](int i, std::size_t body_len) {
    return SpoolEntry{.msg_id = "m" + std::to_string(i), .ts_ms = 9, .from = "bob", .kind = "msg",
                      .body = std::string(body_len, static_cast<char>('a' + i)), .json = std::nullopt};
  };
  std::string bare;
  SpoolEntry::serialize(entry(0, 0), bare);
  const std::size_t room = MAX_FRAME_LEN - qmh::testing::reply_json(Response::Drained{}).size() - 2;
  const std::size_t body_len = room / 3 - bare.size();
  std::vector<SpoolEntry> entries;
  std::string file;
  for (int i = 0; i < 10; ++i) {
    entries.push_back(entry(i, body_len + (i % 3 == 0 ? room % 3 : 0)));
    SpoolEntry::serialize(entries.back(), file);
    file += '\n';
    if (i == 0) file += "between 0 and 1\n";
    if (i == 2) file += "between 2 and 3\n";
  }
  file += "after the last\n";
  put(ctx.spool->file_path("ph"), file);

  std::vector<std::string> replies;
  for (int drain = 0; drain < 6; ++drain) {
    auto got = exchange(req("spool-drain", R"(,"device":"ph")"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_LE(got[0].size(), MAX_FRAME_LEN);
    replies.push_back(got[0]);
    if (drain == 0) {
      // Cut through the last entry delivered: the line after it stays for the next drain.
      EXPECT_EQ(slurp(ctx.spool->file_path("ph")).substr(0, 16), "between 2 and 3\n");
    }
  }
  auto reply_of = [&](std::size_t from, std::size_t to) {
    return qmh::testing::reply_json(Response::Drained{
        {entries.begin() + static_cast<long>(from), entries.begin() + static_cast<long>(to)}});
  };
  EXPECT_THAT(replies, ElementsAre(reply_of(0, 3), reply_of(3, 6), reply_of(6, 9), reply_of(9, 10),
                                   drained({}), drained({})));
  EXPECT_EQ(replies[0].size(), MAX_FRAME_LEN);
  EXPECT_EQ(slurp(ctx.spool->file_path("ph")), "");
}

TEST_F(ServeTest, AnEntryNoFrameCanHoldIsDroppedAndTheRestDelivered) {
  queue("ph", {"a", std::string(MAX_FRAME_LEN, 'x'), "b"});
  const std::string dropped =
      "spool entry dropped for ph: too large for one frame (msg_id \"id-" +
      std::string(MAX_FRAME_LEN, 'x') + "\")\n";

  // Not acknowledged: nothing is cut, not even the entry that can never go.
  auto lost = phone(req("spool-drain", R"(,"device":"ph")"));
  lost->ack_error = IoError{IoError::Kind::TimedOut, "idle timeout"};
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(exchange(lost), ElementsAre(drained({"a", "b"})));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(pending("ph").size(), 3u);

  ::testing::internal::CaptureStderr();
  EXPECT_THAT(exchange(req("spool-drain", R"(,"device":"ph")")), ElementsAre(drained({"a", "b"})));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), dropped);
  EXPECT_EQ(slurp(ctx.spool->file_path("ph")), "");

  // Alone at the front of the spool, without a msg_id: an empty reply, and the entry is gone.
  SpoolEntry huge{.msg_id = std::nullopt, .ts_ms = 1, .from = "f", .kind = "msg",
                  .body = std::string(MAX_FRAME_LEN, 'y'), .json = std::nullopt};
  std::string line;
  SpoolEntry::serialize(huge, line);
  put(ctx.spool->file_path("ph"), line + "\n");
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(exchange(req("spool-drain", R"(,"device":"ph")")), ElementsAre(drained({})));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "spool entry dropped for ph: too large for one frame\n");
  EXPECT_EQ(slurp(ctx.spool->file_path("ph")), "");
}

TEST_F(ServeTest, DrainFailuresOfTheStore) {
  // A line that is not UTF-8 is only a line that does not decode: cut with the others.
  put(ctx.spool->file_path("ph"), "\xff\n");
  queue("ph", {"a"});
  EXPECT_THAT(exchange(req("spool-drain", R"(,"device":"ph")")), ElementsAre(drained({"a"})));
  EXPECT_EQ(slurp(ctx.spool->file_path("ph")), "");

  std::filesystem::create_directory(ctx.spool->file_path("dir"));
  EXPECT_THAT(exchange(req("spool-drain", R"(,"device":"dir")")),
              ElementsAre(error_reply(QMH_OS_TEXT(EISDIR, ERROR_ACCESS_DENIED))));

  // The commit fails after delivery: the reply stands, the failure is printed.
  put(ctx.spool->file_path("ph"), "");
  queue("ph", {"a"});
  std::filesystem::create_directory(platform::temp_path_for(ctx.spool->file_path("ph")));
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(exchange(req("spool-drain", R"(,"device":"ph")")), ElementsAre(drained({"a"})));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              FullyMatches("spool commit failed for ph: .* \\(os error [0-9]+\\)\n"));
  EXPECT_THAT(pending("ph"), ElementsAre("a"));
}

TEST_F(ServeTest, OverlappingDrainsOfOneDeviceNeitherRepeatNorLose) {
  // "p h" and "p_h" share the spool file p_h.jsonl.
  queue("p h", {"a", "b"});
  auto first = phone(req("spool-drain", R"(,"device":"p h")"));
  // Once its reply is out, the first drain holds the file until the phone acknowledges.
  auto first_done = start_unacknowledged(first);
  ASSERT_TRUE(first_done) << "the first drain never replied";

  queue("p h", {"c"});  // arrives between the first drain's peek and its commit
  auto second = phone(req("spool-drain", R"(,"device":"p_h")"));
  auto second_done = start(second);
  first->ack_open = true;
  ASSERT_TRUE(qmh::testing::wait_until([&] { return *first_done && *second_done; }))
      << "the drains did not end: first " << *first_done << ", second " << *second_done;

  EXPECT_THAT(first->reply_frames(), ElementsAre(drained({"a", "b"})));
  EXPECT_THAT(second->reply_frames(), ElementsAre(drained({"c"})));
  EXPECT_THAT(exchange(req("spool-drain", R"(,"device":"p h")")), ElementsAre(drained({})));
}

// A drain that finds another drain of the file waiting leaves its cut to it; a drain given
// such a cut removes it even when its own reply is not delivered.
TEST_F(ServeTest, ADrainLeavesItsCutToTheNextDrain) {
  queue("ph", {"a", "b"});
  {
    auto first = phone(req("spool-drain", R"(,"device":"ph")"));
    auto done = start_unacknowledged(first);
    ASSERT_TRUE(done) << "the drain never replied";
    auto waiting = ctx.spool->wait_drain("ph");  // in line behind it
    queue("ph", {"c", "d", "e"});  // more than it delivered comes in before the acknowledgement
    first->ack_open = true;
    ASSERT_TRUE(qmh::testing::wait_until([&] { return done->load(); })) << "the drain did not end";
    EXPECT_THAT(first->reply_frames(), ElementsAre(drained({"a", "b"})));
    EXPECT_THAT(pending("ph"), ElementsAre("a", "b", "c", "d", "e"));
  }  // it stops waiting: the cut stays for the next drain
  auto cut = phone(req("spool-drain", R"(,"device":"ph")"));
  cut->reply.accept_total = 10;
  cut->reply.fail_after = IoError{IoError::Kind::ConnectionAborted, "connection lost"};
  exchange(cut);
  EXPECT_THAT(pending("ph"), ElementsAre("c", "d", "e"));
  EXPECT_THAT(exchange(req("spool-drain", R"(,"device":"ph")")), ElementsAre(drained({"c", "d", "e"})));
  EXPECT_THAT(pending("ph"), IsEmpty());
}

// A drain waiting for the file stops when its phone stops the stream, writing nothing; the
// drain before it, finding no one waiting any more, commits its own cut.
TEST_F(ServeTest, AWaitingDrainEndsWithItsStream) {
  queue("ph", {"a", "b"});
  auto first = phone(req("spool-drain", R"(,"device":"ph")"));
  auto first_done = start_unacknowledged(first);
  ASSERT_TRUE(first_done) << "the first drain never replied";
  std::vector<std::shared_ptr<PhoneSide>> waiting;
  std::vector<std::shared_ptr<std::atomic<bool>>> waiting_done;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(phone(req("spool-drain", R"(,"device":"ph")")));
    waiting_done.push_back(start(waiting.back()));
  }
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    waiting[i]->gone = true;
    ASSERT_TRUE(qmh::testing::wait_until([&] { return waiting_done[i]->load(); }))
        << "waiting drain " << i << " did not end with its stream";
    EXPECT_THAT(waiting[i]->reply_frames(), IsEmpty());
  }
  EXPECT_FALSE(*first_done);
  first->ack_open = true;
  ASSERT_TRUE(qmh::testing::wait_until([&] { return first_done->load(); })) << "the drain did not end";
  EXPECT_THAT(slurp(ctx.spool->file_path("ph")), "");
  EXPECT_THAT(exchange(req("spool-drain", R"(,"device":"ph")")), ElementsAre(drained({})));
}

// Over the QUIC link: a phone that reads nothing of a reply larger than its stream window
// holds the file only until the reply's deadline. Then its stream is reset, nothing is
// committed, and the drain waiting behind it delivers every entry.
TEST_F(ServeTest, AStuckDrainGivesUpTheFileAtItsDeadline) {
  std::vector<std::string> bodies;
  for (char c = 'a'; c < 'i'; ++c) bodies.emplace_back(60'000, c);  // 960 kB in all, with the ids
  queue("ph", bodies);
  std::array<std::uint8_t, 32> seed{};
  seed.fill(3);
  const LinkIdentity identity{SecretKey(seed), kToken};
  auto bind = [&]() -> asio::awaitable<std::optional<p2p::Endpoint>> {
    auto ep = co_await bind_endpoint(identity);
    if (!ep) co_return std::nullopt;
    co_return std::move(*ep);
  };
  auto bound = rt->block_on(bind());
  ASSERT_TRUE(bound && *bound);
  auto server = std::make_shared<p2p::Endpoint>(std::move(**bound));
  auto stuck_done = std::make_shared<std::atomic<bool>>(false);
  auto stuck_read = std::make_shared<std::atomic<bool>>(false);
  auto serve_stuck = [](std::shared_ptr<p2p::Endpoint> ep, LinkContext ctx,
                        std::shared_ptr<std::atomic<bool>> done,
                        std::shared_ptr<std::atomic<bool>> read) -> asio::awaitable<void> {
    // Keeps the connection until the phone has read the reset, which a close would overtake.
    auto serve = [](p2p::Endpoint& ep, LinkContext& ctx, std::shared_ptr<std::atomic<bool>> done,
                    std::shared_ptr<std::atomic<bool>> read) -> asio::awaitable<bool> {
      auto incoming = co_await ep.accept();
      if (!incoming) co_return false;
      auto conn = co_await incoming->handshake();
      if (!conn) co_return false;
      auto s = co_await conn->accept_bi();
      if (!s) co_return false;
      auto request = co_await read_frame(s->recv);
      if (!request) co_return false;
      co_await drain_spool(s->send, ctx, "ph", std::chrono::milliseconds(500));
      *done = true;
      EXPECT_TRUE(co_await qmh::testing::co_wait_until([&] { return read->load(); }))
          << "the stuck phone never read its stream's end";
      co_return true;
    };
    if (!co_await serve(*ep, ctx, done, read)) {
      ADD_FAILURE() << "the stuck phone's request did not arrive";
      *done = true;
    }
  };
  rt->spawn(serve_stuck(server, ctx, stuck_done, stuck_read));

  auto bind_client = []() -> asio::awaitable<std::optional<p2p::Endpoint>> {
    auto ep = co_await p2p::Endpoint::builder().bind();
    if (!ep) co_return std::nullopt;
    co_return std::move(*ep);
  };
  auto client_bound = rt->block_on(bind_client());
  ASSERT_TRUE(client_bound && *client_bound);
  auto client = std::make_shared<p2p::Endpoint>(std::move(**client_bound));
  auto open_stuck = [](std::shared_ptr<p2p::Endpoint> client, p2p::NodeId node, std::uint16_t port,
                       std::string request) -> asio::awaitable<std::optional<p2p::BiStream>> {
    p2p::IpAddr addr;
    addr.bytes = {127, 0, 0, 1};
    addr.port = port;
    const std::vector<std::string> alpns{std::string(LINK_ALPN)};
    auto conn = co_await client->connect(addr, node, alpns);
    if (!conn) co_return std::nullopt;
    auto s = co_await conn->open_bi();
    if (!s || !co_await write_all(s->send, std::as_bytes(std::span(request)))) co_return std::nullopt;
    (void)co_await s->send.finish();
    co_return std::move(*s);  // the stream keeps its connection
  };
  auto stuck = rt->block_on(open_stuck(client, server->node_id(), server->port(),
                                       req("spool-drain", R"(,"device":"ph")")));
  ASSERT_TRUE(stuck && *stuck) << "the stuck phone could not send its request";
  // Once the stuck drain holds the file (a probe that finds it free lets it go at once),
  // a second drain queues behind it.
  ASSERT_TRUE(qmh::testing::wait_until([&] { return !ctx.spool->try_begin_drain("ph"); }))
      << "the stuck drain never held the file";
  auto second = phone(req("spool-drain", R"(,"device":"ph")"));
  auto second_done = start(second);
  ASSERT_TRUE(qmh::testing::wait_until([&] { return stuck_done->load() && second_done->load(); }))
      << "the drains did not end: stuck " << *stuck_done << ", second " << *second_done;
  // (Not printed in full when it fails: a megabyte.)
  EXPECT_TRUE(second->reply_frames() == std::vector<std::string>{drained(bodies)})
      << "the second drain did not deliver every entry";
  EXPECT_EQ(pending("ph").size(), 0u);

  // The stuck phone finds its stream reset.
  auto read_rest = [](std::optional<p2p::BiStream>& s) -> asio::awaitable<std::expected<std::size_t, IoError>> {
    std::array<std::byte, 65536> buf{};
    for (;;) {
      auto n = co_await s->recv.read_some(buf);
      if (!n || *n == 0) co_return n;
    }
  };
  auto rest = rt->block_on(read_rest(*stuck));
  *stuck_read = true;
  ASSERT_TRUE(rest);
  ASSERT_FALSE(*rest) << "the stuck phone's stream ended without a reset";
  // Reset by the host, not ended by the connection's idle timeout.
  EXPECT_EQ(rest->error().text, "stream reset by peer (error 0)");
  stuck->reset();
  client->close();
  server->close();
}

TEST_F(ServeTest, AFollowStreamsDigestLinesUntilTheFollowerEnds) {
  qmh::testing::ScopedEnv fake_dir("FAKE_QEL_DIR", dir.path().string());
  ctx.followers = FollowerRegistry::create(qmh::testing::test_tool("fake-qel").string());
  put(dir / "follow.stream", "{\"d\":1}\n  \n  spaced  \n");
  put(dir / "follow.stop", "");
  EXPECT_THAT(exchange(req("digest-follow", R"(,"endpoint":"ep")")),
              ElementsAre(R"({"result":"digest-delta","delta":"{\"d\":1}"})",
                          R"({"result":"digest-delta","delta":"  spaced  "})"));

  // A line too long for one frame ends the follow.
  put(dir / "follow.stream", "first\n" + std::string(MAX_FRAME_LEN - 10, 'z') + "\nnever\n");
  put(dir / "follow.stop", "");
  EXPECT_THAT(exchange(req("digest-follow", R"(,"endpoint":"ep")")),
              ElementsAre(R"({"result":"digest-delta","delta":"first"})"));
}

TEST_F(ServeTest, TheRequestFrameIsReadUnderADeadline) {
  for (const std::string& request : {req("ping"), std::string("\0\0\0\x09{", 5)}) {
    auto side = phone(request);
    auto log = std::make_shared<std::vector<std::string>>();
    auto done = rt->block_on(serve_stream(TestSend{side}, TimedRecv{side, log}, ctx, *rt,
                                          ConnectionShare::open(*ctx.frames)));
    ASSERT_TRUE(done);
    EXPECT_THAT(*log, ElementsAre("deadline 30000 ms", "read", "cleared"));
    EXPECT_EQ(side->finishes, 1);
  }
}

TEST_F(ServeTest, WhileStrangersHoldTheFrameBudgetAPhoneIsServedAndTheirNextFramesWait) {
  constexpr std::size_t KiB = 1024;
  ctx.frames = FrameBudget::create(
      {.total = 64 * KiB, .unproved_total = 48 * KiB, .per_unproved = 16 * KiB, .small_frame = 1 * KiB});
  // Three connections without a token hold the whole of the unproved share.
  std::vector<std::unique_ptr<FrameHold>> strangers;
  for (int i = 0; i < 3; ++i) {
    strangers.push_back(std::make_unique<FrameHold>(ConnectionShare::open(*ctx.frames).frames,
                                                    std::chrono::steady_clock::now() + std::chrono::hours(1)));
    auto held = rt->block_on(strangers.back()->admit(MAX_FRAME_LEN, 16 * KiB));
    ASSERT_TRUE(held && *held);
  }
  // A phone's new connection: its ping, a small frame, is read and answered; that proves the
  // connection, whose large frames then come out of the rest of the budget.
  const ConnectionShare phone_conn = ConnectionShare::open(*ctx.frames);
  auto ping = phone(req("ping"));
  ASSERT_TRUE(rt->block_on(serve(ping, phone_conn)));
  EXPECT_THAT(ping->reply_frames(), ElementsAre(R"({"result":"pong"})"));
  const std::string body(8 * KiB, 'b');
  auto send = phone(req("send", R"(,"target":"bob","from":"me","json_payload":"{}","body":")" + body + "\""));
  ASSERT_TRUE(rt->block_on(serve(send, phone_conn)));
  ASSERT_THAT(send->reply_frames(), ::testing::SizeIs(1));
  EXPECT_THAT(send->reply_frames()[0], ::testing::Not(::testing::HasSubstr("error")));

  // A large frame of another connection without a token waits, unread, until a stranger's
  // frame gives its bytes back.
  auto large = phone(framed(R"({"rpc":"ping","token":")" + std::string(4 * KiB, 'x') + "\"}"));
  auto done = start(large);
  ASSERT_TRUE(qmh::testing::wait_until([&] { return ctx.frames->usage().waiting == 1; }))
      << "the large frame never waited";
  EXPECT_THAT(large->reply_frames(), IsEmpty());
  const std::size_t read_while_waiting = large->request.pos;
  EXPECT_LT(read_while_waiting, 4 + 1024u) << "the frame was read past the budget";
  strangers.pop_back();
  ASSERT_TRUE(qmh::testing::wait_until([&] { return done->load(); })) << "the frame never went on";
  EXPECT_THAT(large->reply_frames(), ElementsAre(error_reply("unauthorized")));
  EXPECT_EQ(ctx.frames->usage().total, 32 * KiB) << "what the read held is given back";
}

TEST_F(ServeTest, AFollowOfAnOptionLikeEndpointIsRefusedAndEnds) {
  // No tool program exists under this name: a follower that started would fail differently.
  ctx.followers = FollowerRegistry::create((dir / "no-such-qel").string());
  auto side = phone(req("digest-follow", R"(,"endpoint":"--follow")"));
  EXPECT_THAT(exchange(side), ElementsAre(error_reply("invalid endpoint: must not begin with \"-\"")));
  EXPECT_EQ(side->finishes, 1);
  EXPECT_THAT(exchange(req("digest-snapshot", R"(,"endpoint":"-x")")),
              ElementsAre(error_reply("invalid endpoint: must not begin with \"-\"")));
  EXPECT_THAT(exchange(req("send", R"(,"target":"--help","from":"me","json_payload":"{}","body":"b")")),
              ElementsAre(error_reply("invalid target: must not begin with \"-\"")));
  EXPECT_THAT(calls(), IsEmpty());
}

}  // namespace
}  // namespace qmh::link
