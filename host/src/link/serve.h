// Serving the phones over an accepted connection: one task per connection accepts its
// bidirectional streams, one task per stream reads one request frame, authorises it, serves
// it, writes the reply and finishes the stream. Whatever the phone sends after its request
// frame is never read.
//
// `digest-follow` and `spool-drain` are served on the stream itself; the other requests run
// handle_request on the runtime's blocking pool. A drain holds the device's spool file from
// its peek until its commit, so two drains of one device never deliver the same entries or
// remove lines that neither delivered; and it commits only once the phone's transport has
// acknowledged every byte of the reply, so a link lost after the write cuts no entry that
// the phone never received (those are delivered again by the next drain). The reply has a
// deadline, so a phone that stops reading holds the file for a bounded time; the drains
// queued behind it sleep until the file is handed to them, or their own stream ends.
//
// serve_stream is written over any pair of stream halves (the QUIC halves, or in-memory ones
// in tests): the receiving half as frame.h's AsyncReadStream, the sending half as its
// AsyncWriteStream with finish() and acknowledged().
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "follow.h"
#include "frame.h"
#include "link/admission.h"
#include "link/context.h"
#include "link/frame_budget.h"
#include "link/rpc.h"
#include "p2p/endpoint.h"
#include "runtime/event.h"
#include "runtime/runtime.h"
#include "spool.h"

namespace qmh::link {

template <class S>
concept ReplyStream = AsyncWriteStream<S> && requires(S& s) {
  // The peer reads the end of the stream after the bytes written.
  { s.finish() } -> std::same_as<asio::awaitable<std::expected<void, IoError>>>;
  // Completes once the peer has acknowledged every byte written; fails when the stream is
  // reset or the connection ends first.
  { s.acknowledged() } -> std::same_as<asio::awaitable<std::expected<void, IoError>>>;
};

// A receiving half that can put a deadline on its reads (the QUIC one does).
template <class S>
concept ReadDeadline = requires(S& s, std::chrono::milliseconds timeout) {
  s.set_read_deadline(timeout);
  s.clear_read_deadline();
};

// How long a stream's request frame may take to arrive in full, from the stream's start; a
// frame still incomplete then is a failed read ("bad frame: read timed out"). A phone sends
// its request at once, in one flight: this only bounds what a peer that drips or stalls
// holds.
inline constexpr std::chrono::seconds REQUEST_FRAME_TIMEOUT{30};

// How long a drain's reply may take to be written and acknowledged, counted from when the
// drain holds the device's spool file. Past it the stream is reset and nothing is committed:
// the hold goes to the next drain, and the entries come again. Like the request frame's,
// this bounds what a phone that stops reading holds.
inline constexpr std::chrono::seconds DRAIN_REPLY_TIMEOUT{30};

// A sending half that can put a deadline on its writes and their acknowledgement, resetting
// the stream past it (the QUIC one does).
template <class S>
concept WriteDeadline = requires(S& s, std::chrono::milliseconds timeout) {
  s.set_write_deadline(timeout);
};

// A sending half whose end can be awaited from another task: the awaitable completes once
// the stream was reset or stopped, or its connection ended (or the stream closed in the
// ordinary way), and holds what it needs to outlive the half (the QUIC one does).
template <class S>
concept AwaitableEnd = requires(S& s) {
  { s.ended() } -> std::same_as<asio::awaitable<std::expected<void, IoError>>>;
};

// "spool commit failed for {device}: {text}\n" on standard error.
void report_commit_failure(std::string_view device, std::string_view text);

// The "drained" reply of one drain and how far into the device's spool it reaches. The reply
// holds the longest run of the spooled entries, from the first, that fits in one frame; the
// spool is read only as far as that run goes. An entry that no frame can hold, even alone, is
// passed over: it can never be delivered, and keeping it would stall every later entry behind
// it (the message stays in its partner's history).
struct DrainReply {
  std::string payload;  // at most MAX_FRAME_LEN bytes
  // What to cut once the reply is acknowledged, from the file's start: every line of the
  // spool when the reply reaches its last entry, else the lines up to the last entry it
  // reaches, undecodable ones before it included.
  SpoolCut commit;
  // The msg_id of each entry passed over (none for one without), in spool order.
  std::vector<std::optional<std::string>> passed_over;
};
// The peek starts after `from`, the cut that earlier drains left to this one.
platform::FileResult<DrainReply> peek_drain_reply(Spool& spool, std::string_view device,
                                                  SpoolCut from);

// One "spool entry dropped for {device}: too large for one frame" line on standard error per
// entry passed over, with the entry's msg_id written as a JSON string when it has one.
void report_dropped(std::string_view device, const DrainReply& reply);

// Waits for the device's spool file that another drain holds, without holding a thread,
// until `wake` is set: by the hand-off of the file to this drain (which takes on the cut of
// the one before), or by the caller, when the drain is to stop waiting. The hold in the
// first case, none in the second.
asio::awaitable<std::optional<Spool::Drain>> hold_drain(Spool& spool, std::string_view device,
                                                       runtime::Event wake);

// Sets `gone` once `end` completes (a stream's ended()).
asio::awaitable<void> set_when_ended(asio::awaitable<std::expected<void, IoError>> end,
                                     runtime::Event gone);

// Streams the endpoint's digest lines as digest-delta frames until a write fails or the
// follower ends; lines a slow phone missed are skipped without notice.
template <AsyncWriteStream Send>
asio::awaitable<void> follow_digest(Send& send, const LinkContext& ctx, std::string endpoint) {
  auto lines = co_await FollowerRegistry::subscribe(ctx.followers, std::move(endpoint));
  for (;;) {
    runtime::Received got = co_await lines.recv();
    if (auto* line = std::get_if<std::string>(&got)) {
      const Response delta = Response::DigestDelta{std::move(*line)};
      if (!co_await write_frame(send, delta)) break;
    } else if (std::holds_alternative<runtime::Closed>(got)) {
      break;
    }
  }
}

// Writes the reply, finishes the stream and waits for the phone to acknowledge every byte.
template <ReplyStream Send>
asio::awaitable<bool> deliver(Send& send, const std::string& payload) {
  if (!co_await write_frame_payload(send, payload)) co_return false;
  (void)co_await send.finish();
  auto acked = co_await send.acknowledged();
  co_return acked.has_value();
}

// The drain: hold the device's file (waiting for the drains before it, unless the stream
// ends meanwhile), peek, write the "drained" reply (as much of the peek as one frame holds),
// finish the stream, and once the phone has acknowledged the reply, commit the lines it
// covers (settle; left to the next drain when one waits); what it did not reach is
// delivered by the next drain. A failed peek is answered with the store's text; a reply that
// cannot be written or is not acknowledged within `reply_timeout` commits none of its own
// entries, so they stay queued.
template <ReplyStream Send>
asio::awaitable<void> drain_spool(Send& send, const LinkContext& ctx, const std::string& device,
                                  std::chrono::milliseconds reply_timeout = DRAIN_REPLY_TIMEOUT) {
  std::optional<Spool::Drain> held = ctx.spool->try_begin_drain(device);
  if (!held) {
    runtime::Event wake;
    if constexpr (AwaitableEnd<Send>) {
      auto ex = co_await asio::this_coro::executor;
      auto end = send.ended();
      asio::co_spawn(ex, set_when_ended(std::move(end), wake), asio::detached);
    }
    held = co_await hold_drain(*ctx.spool, device, wake);
    if (!held) co_return;  // the phone went away while the drain waited
    // It may have gone just before its turn, with the news still on its way: an empty write
    // fails at once on a dead stream, and saves peeking for nobody.
    const std::span<const std::byte> nothing;
    if (!co_await send.write_some(nothing)) co_return;
  }
  Spool::Drain& hold = *held;
  if constexpr (WriteDeadline<Send>) send.set_write_deadline(reply_timeout);
  auto built = peek_drain_reply(*ctx.spool, device, hold.start());
  if (!built) {
    const Response failed = Response::Error{std::move(built.error().text)};
    (void)co_await write_frame(send, failed);
    co_return;
  }
  const DrainReply& reply = *built;
  const bool delivered = co_await deliver(send, reply.payload);
  if (auto settled = ctx.spool->settle(hold, delivered ? reply.commit : hold.start()); !settled)
    report_commit_failure(device, settled.error().text);
  else if (delivered)
    report_dropped(device, reply);
}

// The reply of a request that the stream does not serve itself, from the blocking pool.
asio::awaitable<Response> answer_on_pool(runtime::Runtime& rt, const LinkContext& ctx,
                                         Request request);

// How much a connection that has proved itself may have unread in the transport: room for a
// few requests of the largest size on their way. Until then it has the transport's narrow
// window of an accepted connection.
inline constexpr std::uint64_t PROVED_RECEIVE_WINDOW = 4 * 1024 * 1024;

// What the streams of one connection share: the account of their request frames in the
// context's budget, and whether a request on the connection has carried the pair token.
struct ConnectionShare {
  std::shared_ptr<std::atomic<bool>> proved;
  std::shared_ptr<FrameAccount> frames;
  std::function<void()> on_proved;
  // The connection's place in the admission table; none for a stream of a test.
  std::shared_ptr<ConnAdmission> place;

  static ConnectionShare open(FrameBudget& budget, std::function<void()> on_proved = {},
                              std::shared_ptr<ConnAdmission> place = nullptr);
  // A request on the connection carried the pair token: proves its place (or counts as its
  // activity), and the first time, its frames waiting for the budget are looked at again and
  // on_proved runs.
  void prove() const;
  // A request on the connection carried another token: its place is the first to make room.
  void refuse() const;
};

// Reads the stream's request frame, its buffer taken from the connection's account until the
// read ends, and the wait for it counted in the frame's time.
template <AsyncReadStream Recv>
asio::awaitable<std::expected<Request, IoError>> read_request(Recv& recv,
                                                              std::shared_ptr<FrameAccount> frames) {
  FrameHold hold(std::move(frames), std::chrono::steady_clock::now() + REQUEST_FRAME_TIMEOUT);
  co_return co_await read_frame(recv, hold);
}

// The body of one stream's task. The request's token proves the connection, or marks it as a
// stranger's.
template <ReplyStream Send, AsyncReadStream Recv>
asio::awaitable<void> serve_stream(Send send, Recv recv, LinkContext ctx, runtime::Runtime& rt,
                                   ConnectionShare conn) {
  // Operands of co_await are named, never temporaries: GCC 12 destroys those twice.
  if constexpr (ReadDeadline<Recv>) recv.set_read_deadline(REQUEST_FRAME_TIMEOUT);
  auto request = co_await read_request(recv, conn.frames);
  if constexpr (ReadDeadline<Recv>) recv.clear_read_deadline();
  const bool authorized = request && is_authorized(ctx, request->token());
  if (request) {
    if (authorized) {
      conn.prove();
    } else {
      conn.refuse();
    }
  }
  if (!request) {
    const Response bad = Response::Error{"bad frame: " + request.error().text};
    (void)co_await write_frame(send, bad);
  } else if (!authorized) {
    const Response refused = Response::Error{"unauthorized"};
    (void)co_await write_frame(send, refused);
  } else if (auto option_like = option_like_value(*request)) {
    const Response refused = Response::Error{std::move(*option_like)};
    (void)co_await write_frame(send, refused);
  } else if (auto* follow = std::get_if<Request::DigestFollow>(&request->value)) {
    co_await follow_digest(send, ctx, std::move(follow->endpoint));
  } else if (auto* drain = std::get_if<Request::SpoolDrain>(&request->value)) {
    co_await drain_spool(send, ctx, drain->device);
  } else {
    Response reply = co_await answer_on_pool(rt, ctx, std::move(*request));
    (void)co_await write_frame(send, reply);
  }
  (void)co_await send.finish();
}

// The body of one connection's task: completes the handshake, then starts a serve_stream
// task for every bidirectional stream the phone opens, until accepting fails (the phone or
// the admission table closed the connection, or it was lost), each with the connection's
// share of the context's frame budget. Silent. The connection's tasks hold its place in the
// admission table while they run.
asio::awaitable<void> serve_connection(p2p::Incoming incoming, LinkContext ctx, runtime::Runtime& rt,
                                       std::shared_ptr<ConnAdmission> place);

}  // namespace qmh::link
