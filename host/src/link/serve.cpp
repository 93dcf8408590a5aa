#include "link/serve.h"

#include "diagnostic.h"
#include "json.h"

namespace qmh::link {

void report_commit_failure(std::string_view device, std::string_view text) {
  std::string line = "spool commit failed for ";
  line.append(device).append(": ").append(text).append("\n");
  write_diagnostic(line);
}

DrainReply build_drain_reply(const SpoolPeek& peek) {
  DrainedWriter writer(MAX_FRAME_LEN);
  DrainReply reply;
  std::size_t reached = 0;  // entries delivered or passed over, a prefix of the peek
  for (; reached < peek.entries.size(); ++reached) {
    const auto added = writer.add(peek.entries[reached]);
    if (added == DrainedWriter::Added::Full) break;
    if (added == DrainedWriter::Added::NeverFits) reply.passed_over.push_back(reached);
  }
  if (reached == peek.entries.size())
    reply.commit_lines = peek.line_count;
  else if (reached > 0)
    reply.commit_lines = peek.entry_lines[reached - 1] + 1;
  reply.payload = std::move(writer).finish();
  return reply;
}

void report_dropped(std::string_view device, const SpoolPeek& peek,
                    const std::vector<std::size_t>& passed_over) {
  for (const std::size_t i : passed_over) {
    std::string line = "spool entry dropped for ";
    line.append(device).append(": too large for one frame");
    if (const auto& id = peek.entries[i].msg_id) {
      line.append(" (msg_id ");
      json::Writer(line).string(*id);
      line.append(")");
    }
    line.append("\n");
    write_diagnostic(line);
  }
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
