#include "link/device_link.h"

#include <sodium.h>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "diagnostic.h"
#include "link/serve.h"
#include "link/link_addr_json.h"

namespace qmh::link {
namespace {

// The address snapshot to show: the first one with a direct IP entry, else the one taken
// after the last pause.
asio::awaitable<p2p::LinkAddr> wait_for_direct_addr(const p2p::Endpoint& endpoint) {
  p2p::LinkAddr snapshot = endpoint.addr();
  for (int round = 0; round < ADDR_WAIT_ROUNDS; ++round) {
    if (p2p::has_direct_ip(snapshot)) break;
    co_await runtime::sleep_for(ADDR_WAIT_PERIOD);
    snapshot = endpoint.addr();
  }
  co_return snapshot;
}

// serve_connection, counted in `served` while it runs.
asio::awaitable<void> serve_counted(p2p::Incoming incoming, LinkContext ctx, runtime::Runtime& rt,
                                    std::shared_ptr<std::atomic<std::size_t>> served) {
  struct Release {
    std::atomic<std::size_t>& count;
    ~Release() { count.fetch_sub(1); }
  } release{*served};
  co_await serve_connection(std::move(incoming), std::move(ctx), rt);
}

}  // namespace

void device_link_thread(LinkIdentity identity, LinkContext ctx) {
  auto rt = runtime::Runtime::build();
  if (!rt) {
    write_diagnostic("async runtime set-up failed: " + rt.error() + "\n");
    return;
  }
  auto ran = (*rt)->block_on(run_device_link(std::move(identity), std::move(ctx), **rt));
  if (!ran) {
    write_diagnostic("device link died: " + ran.error() + "\n");
  } else if (!*ran) {
    write_diagnostic("device link died: " + ran->error() + "\n");
  }
}

asio::awaitable<std::expected<p2p::Endpoint, std::string>> bind_endpoint(const LinkIdentity& identity) {
  p2p::SecretKey secret = identity.secret_key.seed();
  auto builder = p2p::Endpoint::builder();
  builder.secret_key(secret).alpns(std::vector<std::string>{std::string(LINK_ALPN)});
  sodium_memzero(secret.data(), secret.size());
  auto bound = co_await builder.bind();
  if (!bound) co_return std::unexpected("bind peer-to-peer endpoint: " + bound.error().text);
  co_return std::move(*bound);
}

asio::awaitable<std::expected<void, std::string>> run_device_link(LinkIdentity identity,
                                                                  LinkContext ctx,
                                                                  runtime::Runtime& rt) {
  auto endpoint = co_await bind_endpoint(identity);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  write_diagnostic("device link up: node " + p2p::node_id_hex(endpoint->node_id()) + "\n");
  const p2p::LinkAddr addr = co_await wait_for_direct_addr(*endpoint);
  write_diagnostic("device link addr: " + link_addr_json(addr) + "\n");
  co_await accept_loop(std::move(*endpoint), std::move(ctx), rt);
  co_return std::expected<void, std::string>{};
}

std::optional<std::string> RefusalReport::refused(std::chrono::steady_clock::time_point now) {
  ++unreported_;
  if (last_line_ && now - *last_line_ < REFUSAL_REPORT_PERIOD) return std::nullopt;
  last_line_ = now;
  std::string line = "device link: refused " + std::to_string(unreported_) +
                     (unreported_ == 1 ? " connection" : " connections") +
                     " past the limit of " + std::to_string(limit_) + "\n";
  unreported_ = 0;
  return line;
}

asio::awaitable<void> accept_loop(p2p::Endpoint endpoint, LinkContext ctx, runtime::Runtime& rt) {
  co_await serve_connections(endpoint, std::move(ctx), rt, MAX_CONNECTIONS);
}

asio::awaitable<void> serve_connections(p2p::Endpoint& endpoint, LinkContext ctx,
                                        runtime::Runtime& rt, std::size_t max_connections) {
  auto served = std::make_shared<std::atomic<std::size_t>>(0);
  RefusalReport report(max_connections);
  while (auto incoming = co_await endpoint.accept()) {
    if (served->load() >= max_connections) {
      incoming.reset();  // the last handle to a connection gone before its handshake closes it
      if (auto line = report.refused(std::chrono::steady_clock::now())) write_diagnostic(*line);
      continue;
    }
    served->fetch_add(1);
    rt.spawn(serve_counted(std::move(*incoming), ctx, rt, served));
  }
}

}  // namespace qmh::link
