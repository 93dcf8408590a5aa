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
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "link/admission.h"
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

// How often the accept loop closes the unproved connections past their deadline and writes
// the report of what it closed (ClosedReport).
inline constexpr std::chrono::milliseconds ADMISSION_SWEEP_PERIOD{500};

// Starts serve_connection for each incoming connection, with a context copy of its own and a
// place in an admission table of the default limits (admission.h).
asio::awaitable<void> accept_loop(p2p::Endpoint endpoint, LinkContext ctx, runtime::Runtime& rt);

// accept_loop's body over an endpoint that outlives it, with the given limits. No connection
// is refused: one that takes a place closes the unproved one with least claim when the
// unproved are at their bound. Every ADMISSION_SWEEP_PERIOD a task of its own closes those
// past their deadline and writes the report line to `report` (standard error by default).
// Ends when the endpoint yields no more connections (it was closed).
using ReportSink = std::function<void(std::string_view line)>;
asio::awaitable<void> serve_connections(p2p::Endpoint& endpoint, LinkContext ctx,
                                        runtime::Runtime& rt, AdmissionLimits limits,
                                        ReportSink report);

}  // namespace qmh::link
