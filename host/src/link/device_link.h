// The device link: the peer-to-peer endpoint at which paired phones connect. Its thread owns
// an asynchronous runtime, binds the endpoint with the link key and the one protocol
// LINK_ALPN, shows the node id and the endpoint's address on standard error, and then
// accepts connections for as long as the endpoint yields them, serving each in a task of
// its own. The rest of the host does not depend on it: when it cannot start it says so and
// its thread ends; nothing starts it again.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "link/context.h"
#include "link/identity.h"
#include "p2p/endpoint.h"
#include "runtime/runtime.h"

namespace qmh::link {

inline constexpr std::string_view LINK_ALPN = "qel-mobile/link/0";

// The wait for a direct address before the address line: at most this many tests, with
// one pause between each two.
inline constexpr int ADDR_WAIT_ROUNDS = 50;
inline constexpr std::chrono::milliseconds ADDR_WAIT_PERIOD{100};

// The whole body of the device-link thread. Writes "device link died: {}" when the link
// fails, or a runtime set-up diagnostic when its runtime cannot be built.
void device_link_thread(LinkIdentity identity, LinkContext ctx);

// Binds, writes "device link up: node {}" and, once a direct address is known or the wait
// is over, "device link addr: {}" with the address as JSON, then accepts connections until
// the endpoint yields none. Fails only when the bind fails.
asio::awaitable<std::expected<void, std::string>> run_device_link(LinkIdentity identity,
                                                                  LinkContext ctx,
                                                                  runtime::Runtime& rt);

// The endpoint keyed by the identity's secret key, offering LINK_ALPN only.
asio::awaitable<std::expected<p2p::Endpoint, std::string>> bind_endpoint(const LinkIdentity& identity);

// How many connections are served at once: far more than the phones of a household open,
// few enough that a peer opening connections by the hundred cannot make the host hold
// their streams. Past it a new connection is refused during its handshake.
inline constexpr std::size_t MAX_CONNECTIONS = 64;

// Refusals are reported on standard error, one line at most per this period.
inline constexpr std::chrono::seconds REFUSAL_REPORT_PERIOD{60};

// Counts refused connections for their report.
class RefusalReport {
 public:
  explicit RefusalReport(std::size_t limit) : limit_(limit) {}
  // Counts one refusal at `now`. Gives the line to write when the last one written is at
  // least REFUSAL_REPORT_PERIOD old (or there is none): "device link: refused {n}
  // connection(s) past the limit of {limit}\n", n counting every refusal since the line
  // before.
  std::optional<std::string> refused(std::chrono::steady_clock::time_point now);

 private:
  std::size_t limit_;
  std::uint64_t unreported_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_line_;
};

// Starts serve_connection for each incoming connection, with a context copy of its own,
// while fewer than MAX_CONNECTIONS are served; refuses the others (RefusalReport).
asio::awaitable<void> accept_loop(p2p::Endpoint endpoint, LinkContext ctx, runtime::Runtime& rt);

// accept_loop's body over an endpoint that outlives it, with a limit of `max_connections`.
// A connection is refused by closing it as soon as the endpoint hands it over (its
// handshake may have completed by then: the peer sees it closed before any stream is
// served). Ends when the endpoint yields no more connections (it was closed).
asio::awaitable<void> serve_connections(p2p::Endpoint& endpoint, LinkContext ctx,
                                        runtime::Runtime& rt, std::size_t max_connections);

}  // namespace qmh::link
