/*
 * Reads datagrams from the UDP socket in batches, routes each by its destination connection ID to
 * a known QuicConn, or else to a new server connection (after a Retry when many handshakes are
 * under way), and answers unknown versions with Version Negotiation. Outgoing packets are written
 * per connection from a flush queue, in bursts into one shared buffer; when the socket's buffer
 * fills, the leftovers are stashed and all writing waits until the socket is writable. Each
 * connection's timer handles its expiries and then flushes. Everything here runs on the strand;
 * close sends each peer a CONNECTION_CLOSE before terminating the connections and the socket.
 */
#include "p2p/endpoint_core.h"

#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <asio/bind_executor.hpp>
#include <cstring>

namespace qmh::p2p {
namespace {

// Length of the connection IDs this endpoint issues; short-header packets carry no ID length, so
// decoding them needs it.
constexpr std::size_t kCidLen = 18;
// route ignores new clients while this many accepted connections wait unclaimed in incoming_.
constexpr std::size_t kMaxPendingIncoming = 64;
constexpr std::size_t kReadRounds = 8;  // recvmmsg batches per wake before writing again
// After this many full bursts, write_out requeues the connection so that the other queued
// connections get their turn.
constexpr std::size_t kBurstsPerFlush = 8;
// Server handshakes under way past which a new client is sent a Retry first; a household's
// phones never open this many at once.
constexpr std::size_t kRetryPastHandshakes = 8;
// How long a Retry token is good for: a round trip, with room for a slow network.
constexpr ngtcp2_duration kRetryTokenLife = 10 * NGTCP2_SECONDS;

// Only the ID bytes form the key, so IDs of different lengths never share an entry.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// The port goes to network byte order; the scope id is kept only for IPv6, where link-local
// addresses need it.
SockAddr sock_addr_of(const IpAddr& a) {
  SockAddr out;
  if (a.v6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&out.storage);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.port);
    std::memcpy(&s->sin6_addr, a.bytes.data(), 16);
    s->sin6_scope_id = a.scope_id;
    out.len = sizeof(sockaddr_in6);
  } else {
    auto* s = reinterpret_cast<sockaddr_in*>(&out.storage);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port);
    std::memcpy(&s->sin_addr, a.bytes.data(), 4);
    out.len = sizeof(sockaddr_in);
  }
  return out;
}

Error endpoint_closed() { return Error{ErrorKind::closed, "endpoint closed"}; }

}  // namespace

// Without a key the node id is a default NodeId. txbuf_ holds one burst of 64 packets of 1500
// bytes.
EndpointCore::EndpointCore(asio::any_io_executor ex, UdpSocket socket, tls::Context tls,
                           std::optional<NodeId> node, std::vector<std::string> alpns,
                           ConnSettings settings)
    : strand(asio::make_strand(ex)),
      node_id(node.value_or(NodeId{})),
      port(socket.port()),
      dual_stack(socket.dual_stack()),
      socket_(std::move(socket)),
      tls_(std::move(tls)),
      alpns_(std::move(alpns)),
      settings_(settings),
      txbuf_(kBurstBytes) {
  // Fresh secrets for each endpoint: reset and Retry tokens made by an earlier endpoint do not
  // verify here.
  randombytes_buf(reset_secret_.data(), reset_secret_.size());
  randombytes_buf(retry_secret_.data(), retry_secret_.size());
}

// Waiters are served first come, first served by route; after close, incoming_ is empty and every
// call gets nullptr.
void EndpointCore::accept(Completion<std::shared_ptr<QuicConn>> done) {
  if (!incoming_.empty()) {
    auto c = std::move(incoming_.front());
    incoming_.pop_front();
    return done(std::move(c));
  }
  if (closed_) return done(nullptr);
  accept_waiters_.push_back(std::move(done));
}

void EndpointCore::connect(const IpAddr& addr, NodeId node, std::vector<std::string> alpns,
                           Completion<std::expected<std::shared_ptr<QuicConn>, Error>> done) {
  if (closed_) return done(std::unexpected(endpoint_closed()));
  if (addr.v6 && !dual_stack) {
    return done(std::unexpected(Error{ErrorKind::closed, "no IPv6 on this endpoint"}));
  }
  // Maps the address to the socket's own family, for instance IPv4 to IPv4-mapped IPv6 on a
  // dual-stack socket.
  SockAddr remote = socket_.to_socket_family(sock_addr_of(addr));
  auto c = QuicConn::connect(*this, tls_, std::move(alpns), node, settings_, socket_.bound(),
                             remote, strand, steady_now());
  if (!c) return done(std::unexpected(Error{ErrorKind::handshake, c.error()}));
  // conns_ owns the connection; the Completion only receives a shared handle.
  conns_.emplace(c->get(), *c);
  done(*c);
}

// Flushing first lets packets already due, acknowledgements above all, leave ahead of the close.
void EndpointCore::close_conn(const std::shared_ptr<QuicConn>& c, std::uint64_t code) {
  queue_flush(*c);
  flush();
  c->close(code, steady_now());
}

// Terminated right after the flush that carries its CONNECTION_CLOSE, so no closing period keeps
// it.
void EndpointCore::discard_conn(const std::shared_ptr<QuicConn>& c, std::uint64_t code) {
  c->close(code, steady_now());
  queue_flush(*c);
  flush();
  c->terminate(Error{ErrorKind::closed, "connection closed"});
}

void EndpointCore::close() {
  if (closed_) return;
  closed_ = true;
  for (auto& [p, c] : conns_) queue_flush(*c);
  flush();
  auto now = steady_now();
  // Copied, so the loops still reach every connection if conn_gone erases entries from conns_
  // meanwhile.
  auto all = conns_;
  for (auto& [p, c] : all) c->close(0, now);
  flush();
  for (auto& [p, c] : all) c->terminate(endpoint_closed());
  for (auto& done : accept_waiters_) done(nullptr);
  accept_waiters_.clear();
  incoming_.clear();
  flushq_.clear();
  socket_.close();
}

void EndpointCore::add_cid(const ngtcp2_cid& cid, QuicConn& conn) {
  by_cid_[cid_key(cid.data, cid.datalen)] = &conn;
}

void EndpointCore::remove_cid(const ngtcp2_cid& cid) {
  by_cid_.erase(cid_key(cid.data, cid.datalen));
}

// Derived from reset_secret_ and the ID alone, so the same ID always gives the same token while
// this endpoint lives.
void EndpointCore::reset_token(std::uint8_t* token, const ngtcp2_cid& cid) {
  ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(),
                                               reset_secret_.size(), &cid);
}

// During a read, on_readable flushes after routing; during an application operation, run_app_op or
// the last task resumption flushes; otherwise a single posted flush serves every request made
// until it runs.
void EndpointCore::want_flush(QuicConn& conn) {
  queue_flush(conn);
  if (reading_ || flush_posted_) return;
  if (in_app_op_) {
    flush_deferred_.store(true);
    return;
  }
  flush_posted_ = true;
  post([this] {
    flush_posted_ = false;
    flush();
  });
}

void EndpointCore::when_socket(asio::socket_base::wait_type wait, void (EndpointCore::*then)()) {
  socket_.socket().async_wait(
      wait, asio::bind_executor(strand, [self = shared_from_this(), then](std::error_code ec) {
        // Errors, such as a cancelled wait once the socket closes, end the wait silently.
        if (ec || self->closed_) return;
        ((*self).*then)();
      }));
}

void EndpointCore::wait_readable() {
  if (closed_) return;
  when_socket(asio::socket_base::wait_read, &EndpointCore::on_readable);
}

// Stops after a short batch, when the socket is drained, or after kReadRounds full batches, then
// waits again so other handlers on the strand can run. reading_ keeps want_flush from posting
// while the batch is routed.
void EndpointCore::on_readable() {
  for (std::size_t round = 0; round < kReadRounds && !closed_; ++round) {
    reading_ = true;
    int n = socket_.receive(rx_);
    auto now = steady_now();
    for (const Datagram& d : rx_) route(d, now);
    reading_ = false;
    flush(true);
    if (n < static_cast<int>(UdpSocket::kRecvBatch)) break;
  }
  wait_readable();
}

// Order: version negotiation, dropping unparsable packets, known IDs, then new connections only
// while the endpoint is open, TLS can serve and the incoming queue has room.
void EndpointCore::route(const Datagram& d, ngtcp2_tstamp now) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, d.data.data(), d.data.size(), kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    send_version_negotiation(vc, d);
    return;
  }
  if (rv != 0) return;
  if (auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid_.end()) {
    auto c = it->second->shared_from_this();
    c->on_datagram(d, now);
    return;
  }
  if (closed_ || !tls_.can_serve() || incoming_.size() >= kMaxPendingIncoming) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, d.data.data(), d.data.size()) != 0) return;
  ngtcp2_cid odcid;
  bool retried = false;
  // The first token byte marks a token this endpoint issued in a Retry; verifying it recovers the
  // client's original destination ID into odcid.
  if (hd.type == NGTCP2_PKT_INITIAL && hd.token.len > 0 &&
      hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    // A token of ours that does not hold (forged, stale or for another address): dropped.
    if (ngtcp2_crypto_verify_retry_token(
            &odcid, hd.token.base, hd.token.len, retry_secret_.data(), retry_secret_.size(),
            hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(d.remote.get()),
            static_cast<ngtcp2_socklen>(d.remote.len), &hd.dcid, kRetryTokenLife, now) != 0) {
      return;
    }
    retried = true;
  }
  // A client that already proved its address is never sent a second Retry.
  if (!retried && hd.type == NGTCP2_PKT_INITIAL && validating_addresses()) {
    send_retry(hd, d, now);
    return;
  }
  // odcid lets the connection report the client's original destination ID, which QUIC requires
  // after a Retry.
  auto c = QuicConn::accept(*this, tls_, alpns_, settings_, d, hd, retried ? &odcid : nullptr,
                            strand, now);
  if (!c) return;
  std::shared_ptr<QuicConn> conn = *c;
  conns_.emplace(conn.get(), conn);
  // The first datagram is fed in before the connection is handed out, so its handshake is already
  // under way.
  conn->on_datagram(d, now);
  if (!accept_waiters_.empty()) {
    auto done = std::move(accept_waiters_.front());
    accept_waiters_.pop_front();
    done(std::move(conn));
  } else {
    incoming_.push_back(std::move(conn));
  }
}

// Counts server connections still handshaking and returns true at the eighth: with seven under way
// the next client is accepted, making eight, and the one after gets a Retry.
bool EndpointCore::validating_addresses() const {
  std::size_t handshakes = 0;
  for (const auto& [p, c] : conns_) {
    if (c->is_server() && c->state() == QuicConn::State::handshaking &&
        ++handshakes >= kRetryPastHandshakes) {
      return true;
    }
  }
  return false;
}

// The random scid becomes the ID the client must address next; the token binds it to the client's
// address, its first destination ID and the time. On any failure the Initial is simply dropped.
void EndpointCore::send_retry(const ngtcp2_pkt_hd& hd, const Datagram& d, ngtcp2_tstamp now) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_.fill({scid.data, kCidLen});
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(
      token.data(), retry_secret_.data(), retry_secret_.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(d.remote.get()),
      static_cast<ngtcp2_socklen>(d.remote.len), &scid, &hd.dcid, now);
  if (tokenlen < 0) return;
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
  const ngtcp2_ssize n =
      ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                token.data(), static_cast<std::size_t>(tokenlen));
  if (n <= 0) return;
  std::size_t len = static_cast<std::size_t>(n);
  socket_.send(d.local, d.remote, buf.data(), {&len, 1});
}

// Offers only QUIC v1; the random byte fills the header's unused bits, and the reply is addressed
// to the client's source ID.
void EndpointCore::send_version_negotiation(const ngtcp2_version_cid& vc, const Datagram& d) {
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
  std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused = 0;
  randombytes_buf(&unused, 1);
  auto n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid,
                                                vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
  if (n <= 0) return;
  std::size_t len = static_cast<std::size_t>(n);
  socket_.send(d.local, d.remote, buf.data(), {&len, 1});
}

// Loops because writing can queue connections again. After a read, held connections are requeued
// and flagged as deferred; if no application work is on its way, their flush is posted now.
void EndpointCore::flush(bool after_read) {
  flush_deferred_.store(false);
  deferred_ops_ = 0;
  std::vector<std::shared_ptr<QuicConn>> held;
  while (!flushq_.empty() && !send_blocked_) {
    // Swapped out so that queue_flush calls made while writing land in a fresh queue, taken by the
    // next pass.
    auto queue = std::move(flushq_);
    flushq_.clear();
    for (std::size_t i = 0; i < queue.size(); ++i) {
      auto& c = queue[i];
      if (send_blocked_) {
        // Wait for the socket; keep the rest queued.
        queue_flush(*c);
        continue;
      }
      // Cleared before writing, so a want_flush during write_out queues the connection again.
      c->flush_queued = false;
      if (c->complete_ready() && after_read) {
        held.push_back(std::move(c));
        continue;
      }
      write_out(*c);
      update_timer(c);
    }
  }
  if (held.empty()) return;
  for (auto& c : held) queue_flush(*c);
  flush_deferred_.store(true);
  // The woken tasks may have moved on already, on other threads, before the flag was up.
  if (app_busy_.load() == 0) flush_deferred();
}

// Ends when nothing is written, when the socket takes only part (stashed), or when a burst holds
// fewer than 64 packets; 64 full bursts with pacing already due make kBurstsPerFlush rounds, and
// then the connection is requeued.
void EndpointCore::write_out(QuicConn& c) {
  for (std::size_t burst = 0; burst < kBurstsPerFlush; ++burst) {
    auto now = steady_now();
    c.write_packets(txbuf_, lens_, now);
    if (lens_.empty()) return;
    std::size_t taken = socket_.send(c.local(), c.remote(), txbuf_.data(), lens_);
    if (taken < lens_.size()) {
      stash(c, taken);
      return;
    }
    // More only when the burst was cut short by its size and pacing lets it go on.
    if (lens_.size() < 64 || c.expiry() > steady_now()) return;
  }
  want_flush(c);
}

// With lens_ {1200, 1200, 900} and taken 1, offset is 1200 and bytes 2100: the last two packets
// are copied. send_blocked_ keeps flush from writing more, so there is only ever one stash.
void EndpointCore::stash(QuicConn& c, std::size_t taken) {
  std::size_t offset = 0;
  for (std::size_t i = 0; i < taken; ++i) offset += lens_[i];
  std::size_t bytes = 0;
  for (std::size_t i = taken; i < lens_.size(); ++i) bytes += lens_[i];
  stashed_.local = c.local();
  stashed_.remote = c.remote();
  stashed_.bytes.assign(txbuf_.begin() + static_cast<std::ptrdiff_t>(offset),
                        txbuf_.begin() + static_cast<std::ptrdiff_t>(offset + bytes));
  stashed_.lens.assign(lens_.begin() + static_cast<std::ptrdiff_t>(taken), lens_.end());
  send_blocked_ = true;
  when_socket(asio::socket_base::wait_write, &EndpointCore::on_writable);
}

// Drops what the socket took and waits again; once the stash is empty, writing resumes with
// everything queued meanwhile.
void EndpointCore::on_writable() {
  auto& s = stashed_;
  std::size_t taken = socket_.send(s.local, s.remote, s.bytes.data(), s.lens);
  if (taken < s.lens.size()) {
    std::size_t offset = 0;
    for (std::size_t i = 0; i < taken; ++i) offset += s.lens[i];
    s.bytes.erase(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    s.lens.erase(s.lens.begin(), s.lens.begin() + static_cast<std::ptrdiff_t>(taken));
    when_socket(asio::socket_base::wait_write, &EndpointCore::on_writable);
    return;
  }
  send_blocked_ = false;
  flush();
}

// Up to kDueRounds expiries already due are handled in place, each followed by a write; while the
// socket is blocked the timer is armed instead, since nothing can be written.
void EndpointCore::update_timer(const std::shared_ptr<QuicConn>& c) {
  for (std::size_t round = 0;; ++round) {
    if (c->state() == QuicConn::State::dead) return;
    ngtcp2_tstamp at = c->expiry();
    ngtcp2_tstamp now = steady_now();
    if (at > now || round == kDueRounds || send_blocked_) return arm_timer(c, at, now);
    c->on_expiry(now);
    if (c->state() == QuicConn::State::dead) return;
    write_out(*c);
  }
}

// Timestamps are nanoseconds, so kRearmWindow is 2 ms: with a wait at now+10 ms and a new expiry
// at now+20 ms the wait stays and re-arms when it fires; with one at now+1 ms it is moved. An
// earlier expiry always re-arms.
void EndpointCore::arm_timer(const std::shared_ptr<QuicConn>& c, ngtcp2_tstamp at, ngtcp2_tstamp now) {
  if (at == c->timer_at) return;
  if (at > c->timer_at && c->timer_at > now + kRearmWindow) return;
  // Raising the generation makes the handler of a replaced or cancelled wait return unused.
  ++c->timer_gen;
  c->timer_at = at;
  if (at == UINT64_MAX) {
    c->timer.cancel();
    return;
  }
  c->timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
  c->timer.async_wait(asio::bind_executor(
      strand, [self = shared_from_this(), weak = std::weak_ptr<QuicConn>(c),
               gen = c->timer_gen](std::error_code ec) {
        auto conn = weak.lock();
        if (ec || !conn || conn->timer_gen != gen) return;
        // Reset so that the next arm_timer always arms; on_expiry runs only if the expiry has not
        // moved later since the wait was armed.
        conn->timer_at = UINT64_MAX;
        auto now = steady_now();
        if (now >= conn->expiry()) conn->on_expiry(now);
        if (conn->state() == QuicConn::State::dead) return;
        self->queue_flush(*conn);
        self->flush();
      }));
}

}  // namespace qmh::p2p
