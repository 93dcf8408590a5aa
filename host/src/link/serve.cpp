/*
 * Builds a spool drain's reply and reports its outcome, keeps the proof state that the streams of
 * one connection share, and runs the connection task that starts one stream task per accepted
 * stream. The drain path is peek_drain_reply, then report_dropped once the reply has been
 * acknowledged; hold_drain waits for a spool file that another drain holds. answer_on_pool moves a
 * request onto the blocking pool. Every diagnostic is built as one whole line before
 * write_diagnostic is called.
 */
#include "link/serve.h"

#include "diagnostic.h"
#include "json.h"

namespace qmh::link {

void report_commit_failure(std::string_view device, std::string_view text) {
  std::string line = "spool commit failed for ";
  line.append(device).append(": ").append(text).append("\n");
  write_diagnostic(line);
}

platform::FileResult<DrainReply> peek_drain_reply(Spool& spool, std::string_view device,
                                                  SpoolCut from) {
  // The writer never grows the payload past MAX_FRAME_LEN.
  DrainedWriter writer(MAX_FRAME_LEN);
  DrainReply reply;
  bool full = false;
  SpoolCut reached = from;  // through the last entry delivered or passed over
  auto read = spool.peek_each(device, from, [&](SpoolEntry&& entry, SpoolCut through) {
    const auto added = writer.add(entry);
    // Returning false ends peek_each, so the entry that did not fit and every entry after it stay
    // in the spool, and `reached` keeps the cut of the entry before it.
    if (added == DrainedWriter::Added::Full) {
      full = true;
      return false;
    }
    // An entry that fits no frame is not written, but `reached` still moves past it, so the commit
    // cuts it.
    if (added == DrainedWriter::Added::NeverFits) reply.passed_over.push_back(std::move(entry.msg_id));
    reached = through;
    return true;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  // Example: entries A, B and C where C is Full gives the cut through B; with no Full, the cut
  // returned by peek_each covers every line read.
  reply.commit = full ? reached : *read;
  reply.payload = std::move(writer).finish();
  return reply;
}

void report_dropped(std::string_view device, const DrainReply& reply) {
  for (const auto& id : reply.passed_over) {
    std::string line = "spool entry dropped for ";
    line.append(device).append(": too large for one frame");
    // An entry without a msg_id gets a line with no parenthesis.
    if (id) {
      line.append(" (msg_id ");
      json::Writer(line).string(*id);
      line.append(")");
    }
    line.append("\n");
    write_diagnostic(line);
  }
}

asio::awaitable<std::optional<Spool::Drain>> hold_drain(Spool& spool, std::string_view device,
                                                       runtime::Event wake) {
  // The wait is registered before the coroutine suspends, so a hand-off that comes at once still
  // sets `wake`.
  Spool::DrainWait wait = spool.wait_drain(device, [wake] { wake.set(); });
  co_await wake.wait();
  co_return wait.try_take();  // none: the wait leaves the line, or hands the file on
}

asio::awaitable<void> set_when_ended(asio::awaitable<std::expected<void, IoError>> end,
                                     runtime::Event gone) {
  (void)co_await std::move(end);
  gone.set();
}

asio::awaitable<Response> answer_on_pool(runtime::Runtime& rt, const LinkContext& ctx,
                                         Request request) {
  // ctx and the request are captured by value, so the closure owns them on the pool thread while
  // this coroutine is suspended.
  auto handler = [ctx, request = std::move(request)] { return handle_request(ctx, request); };
  auto reply = co_await rt.run_blocking(std::move(handler));
  // A failure of run_blocking itself still yields an answer for the stream, carrying the pool's
  // error text.
  if (!reply) co_return Response{Response::Error{"handler died: " + reply.error()}};
  co_return std::move(*reply);
}

ConnectionShare ConnectionShare::open(FrameBudget& budget, std::function<void()> on_proved,
                                      std::shared_ptr<ConnAdmission> place) {
  // The flag is shared through a shared_ptr by every copy of the share, and the account's callback
  // reads it, so the budget sees the proof as soon as prove sets it.
  auto proved = std::make_shared<std::atomic<bool>>(false);
  auto frames = budget.account([proved] { return proved->load(std::memory_order_relaxed); });
  return ConnectionShare{std::move(proved), std::move(frames), std::move(on_proved),
                         std::move(place)};
}

void ConnectionShare::refuse() const {
  if (place) place->refuse();
}

void ConnectionShare::prove() const {
  // The admission place is updated on every proving request, not only the first.
  if (place) place->prove(AdmissionClock::now());
  // exchange returns the old value, so only the first prove goes on to reconsider the budget and
  // run on_proved; the window is widened once.
  if (proved->exchange(true)) return;
  frames->budget()->reconsider();
  if (on_proved) on_proved();
}

asio::awaitable<void> serve_connection(p2p::Incoming incoming, LinkContext ctx,
                                       runtime::Runtime& rt, std::shared_ptr<ConnAdmission> place) {
  auto conn = co_await incoming.handshake();
  if (!conn) co_return;
  // The handshake time is recorded before any stream is accepted.
  place->handshake_done(AdmissionClock::now());
  const ConnectionShare share = ConnectionShare::open(
      *ctx.frames, [c = *conn]() mutable { c.widen_receive_window(PROVED_RECEIVE_WINDOW); },
      place);
  for (;;) {
    auto stream = co_await conn->accept_bi();
    // A failed accept ends only this loop; stream tasks already spawned keep their own halves and
    // share.
    if (!stream) co_return;
    // Stream tasks are not awaited, so the streams of one connection are served at the same time,
    // each with a copy of the share.
    rt.spawn(serve_stream(std::move(stream->send), std::move(stream->recv), ctx, rt, share));
  }
}

}  // namespace qmh::link
