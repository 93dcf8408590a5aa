#include "link/serve.h"

#include "diagnostic.h"

namespace qmh::link {

void report_commit_failure(std::string_view device, std::string_view text) {
  std::string line = "spool commit failed for ";
  line.append(device).append(": ").append(text).append("\n");
  write_diagnostic(line);
}

asio::awaitable<Spool::Drain> hold_drain(Spool& spool, std::string_view device) {
  for (;;) {
    if (auto hold = spool.try_begin_drain(device)) co_return std::move(*hold);
    co_await runtime::sleep_for(DRAIN_RETRY_PERIOD);
  }
}

asio::awaitable<Response> answer_on_pool(runtime::Runtime& rt, const LinkContext& ctx,
                                         Request request) {
  auto handler = [ctx, request = std::move(request)] { return handle_request(ctx, request); };
  auto reply = co_await rt.run_blocking(std::move(handler));
  if (!reply) co_return Response{Response::Error{"handler died: " + reply.error()}};
  co_return std::move(*reply);
}

asio::awaitable<void> serve_connection(p2p::Incoming incoming, LinkContext ctx,
                                       runtime::Runtime& rt) {
  auto conn = co_await incoming.handshake();
  if (!conn) co_return;
  for (;;) {
    auto stream = co_await conn->accept_bi();
    if (!stream) co_return;
    rt.spawn(serve_stream(std::move(stream->send), std::move(stream->recv), ctx, rt));
  }
}

}  // namespace qmh::link
