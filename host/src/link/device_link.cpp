/*
 * Runs the device link on a runtime of its own. device_link_thread builds the runtime and blocks
 * on run_device_link, which binds the endpoint, writes its node id, waits a bounded time for a
 * direct address to write, and then hands the endpoint to the accept loop. serve_connections
 * shares one admission table and one end flag with a sweeper task it spawns: each accepted
 * connection takes a place in the table before its serving task starts, and the flag, set once
 * accept yields nothing, stops the sweeper.
 */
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
  // The first snapshot is tested before any pause, so an endpoint that already has a direct IP
  // costs no wait. With 50 rounds of 100 ms the longest wait is about 5 seconds, and the snapshot
  // taken after the last pause is returned without being tested.
  p2p::LinkAddr snapshot = endpoint.addr();
  for (int round = 0; round < ADDR_WAIT_ROUNDS; ++round) {
    if (p2p::has_direct_ip(snapshot)) break;
    co_await runtime::sleep_for(ADDR_WAIT_PERIOD);
    snapshot = endpoint.addr();
  }
  co_return snapshot;
}

// Closes the unproved connections past their deadline and reports what the table closed,
// until the accept loop has ended.
asio::awaitable<void> sweep_admission(std::shared_ptr<AdmissionTable> table,
                                      std::shared_ptr<std::atomic<bool>> ended,
                                      ReportSink sink) {
  // One report object is kept for the whole loop; each sweep hands it the entries the table closed
  // together with the sweep's time, and a line reaches the sink only when add returns one.
  ClosedReport report(table->limits());
  // The flag is read before each pause, so after the accept loop ends the sweeper still runs one
  // more sweep, up to one ADMISSION_SWEEP_PERIOD later. Its shared pointers keep the table and the
  // flag alive until then.
  while (!ended->load()) {
    co_await runtime::sleep_for(ADMISSION_SWEEP_PERIOD);
    const auto now = AdmissionClock::now();
    table->expire(now);
    if (auto line = report.add(table->take_closed(), now)) sink(*line);
  }
}

}  // namespace

void device_link_thread(LinkIdentity identity, LinkContext ctx) {
  auto rt = runtime::Runtime::build();
  if (!rt) {
    write_diagnostic("async runtime set-up failed: " + rt.error() + "\n");
    return;
  }
  // Two layers of failure: the outer expected reports that block_on failed, and the inner one
  // reports an error from run_device_link. Both are written with the same "device link died"
  // prefix.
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
  // The local seed copy is wiped as soon as it has been handed to the builder, before the bind and
  // whatever its result.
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

asio::awaitable<void> accept_loop(p2p::Endpoint endpoint, LinkContext ctx, runtime::Runtime& rt) {
  // Named, not a converted temporary: GCC 12 destroys those twice as coroutine arguments.
  ReportSink report = write_diagnostic;
  co_await serve_connections(endpoint, std::move(ctx), rt, AdmissionLimits{}, std::move(report));
}

asio::awaitable<void> serve_connections(p2p::Endpoint& endpoint, LinkContext ctx,
                                        runtime::Runtime& rt, AdmissionLimits limits,
                                        ReportSink report) {
  auto table = AdmissionTable::create(limits);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  rt.spawn(sweep_admission(table, ended, std::move(report)));
  // The loop ends when accept yields an empty result. Each connection's task gets its own copy of
  // ctx, and its place holds the connection's closer, so the table can close that connection when
  // it expires or is displaced.
  while (auto incoming = co_await endpoint.accept()) {
    auto place = table->admit(AdmissionClock::now(), [closer = incoming->closer()] { closer.close(); });
    rt.spawn(serve_connection(std::move(*incoming), ctx, rt, std::move(place)));
  }
  ended->store(true);
}

}  // namespace qmh::link
