/*
 * Wraps the endpoint core's QUIC connections and streams in handles for application tasks. Each
 * operation posts or runs a closure on the core's strand, and the closure captures a shared
 * ConnRef, so the connection outlives every pending operation. Stream halves release their side of
 * the stream when destroyed or move-assigned over. A connection is abandoned when its last ConnRef
 * goes. An Incoming becomes a Connection only once its handshake completes, and connect goes
 * through the same handshake. Builder checks its settings, makes the TLS context and the UDP
 * socket, and starts the core.
 */
#include "p2p/endpoint.h"

#include <sodium.h>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "p2p/endpoint_core.h"
#include "p2p/interfaces.h"
#include "p2p/quic_conn.h"
#include "p2p/tls_gnutls.h"
#include "p2p/udp_socket.h"

namespace qmh::p2p {

// One per connection handed to the application: when the last handle goes, the connection
// is abandoned (it closes once its written data is acknowledged).
struct ConnRef {
  ConnRef(std::shared_ptr<EndpointCore> e, std::shared_ptr<QuicConn> c)
      : ep(std::move(e)), conn(std::move(c)) {}
  // The closure captures its own copy of conn, because this ConnRef is gone before the strand runs
  // it.
  ~ConnRef() {
    ep->post([conn = conn] { conn->abandon(steady_now()); });
  }
  std::shared_ptr<EndpointCore> ep;
  std::shared_ptr<QuicConn> conn;
};

// ---------------------------------------------------------------------------------------
// Streams

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    // The stream held until now is released first, so reassigning a half never leaks its side of
    // the stream.
    release();
    conn_ = std::move(other.conn_);
    stream_ = std::move(other.stream_);
    // The moved-from half keeps no pending or armed deadline, so its later calls post nothing.
    deadline_ = std::exchange(other.deadline_, std::nullopt);
    deadline_armed_ = std::exchange(other.deadline_armed_, false);
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
  // An empty or moved-from half has nothing to release.
  if (!conn_ || !stream_) return;
  // Copies are captured because the members are reset right after posting.
  conn_->ep->post([ref = conn_, s = stream_] { ref->conn->release_rx(s); });
  conn_.reset();
  stream_.reset();
}

namespace {

template <class T>
asio::awaitable<std::expected<T, IoError>> no_stream() {
  // Operations on an empty handle complete with NotConnected and never reach the core.
  co_return std::unexpected(IoError{IoError::Kind::NotConnected, "no stream"});
}

}  // namespace

asio::awaitable<std::expected<std::size_t, IoError>> RecvStream::read_some(
    std::span<std::byte> buf) {
  // read_some is not a coroutine: it returns the strand awaitable directly, and the span in the
  // closure refers to the caller's buffer.
  if (!conn_) return no_stream<std::size_t>();
  std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size());
  // A deadline set before this read is taken here and armed on the strand just before the read;
  // its time was fixed when it was set.
  auto deadline = std::exchange(deadline_, std::nullopt);
  // From now on set_read_deadline and clear_read_deadline post straight to the strand instead of
  // waiting for a read.
  if (deadline) deadline_armed_ = true;
  return conn_->ep->on_strand<SizeResult>(
      [ref = conn_, s = stream_, bytes, deadline](Completion<SizeResult> done) mutable {
        if (deadline) ref->conn->arm_read_deadline(s, *deadline);
        ref->conn->read(s, bytes, std::move(done));
      });
}

void RecvStream::set_read_deadline(std::chrono::milliseconds timeout) {
  if (!conn_ || !stream_) return;
  const auto at = std::chrono::steady_clock::now() + timeout;
  // Before any read has armed a deadline, the time is only stored; for example
  // REQUEST_FRAME_TIMEOUT set before the first read_some is armed by that read.
  if (!deadline_armed_) {
    deadline_ = at;
    return;
  }
  // Once a deadline is armed, a new one replaces it on the strand, and nothing is left pending for
  // the next read.
  deadline_.reset();
  conn_->ep->post([ref = conn_, s = stream_, at] { ref->conn->arm_read_deadline(s, at); });
}

void RecvStream::clear_read_deadline() {
  deadline_.reset();
  // A stored deadline that was never armed is simply dropped by the reset above; the strand is
  // told only when one was armed.
  if (!conn_ || !stream_ || !deadline_armed_) return;
  deadline_armed_ = false;
  conn_->ep->post([ref = conn_, s = stream_] { ref->conn->disarm_read_deadline(*s); });
}

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    // As for the receiving half, the stream held until now is released before taking the other's.
    release();
    conn_ = std::move(other.conn_);
    stream_ = std::move(other.stream_);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

void SendStream::release() {
  if (!conn_ || !stream_) return;
  conn_->ep->post([ref = conn_, s = stream_] { ref->conn->release_tx(s); });
  conn_.reset();
  stream_.reset();
}

asio::awaitable<std::expected<std::size_t, IoError>> SendStream::write_some(
    std::span<const std::byte> data) {
  // An empty handle fails with NotConnected.
  if (!conn_) return no_stream<std::size_t>();
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()),
                                      data.size());
  return conn_->ep->on_strand<SizeResult>(
      [ref = conn_, s = stream_, bytes](Completion<SizeResult> done) mutable {
        ref->conn->write(s, bytes, std::move(done));
      });
}

asio::awaitable<std::expected<void, IoError>> SendStream::finish() {
  if (!conn_) return no_stream<void>();
  return conn_->ep->on_strand<FinishResult>(
      [ref = conn_, s = stream_](Completion<FinishResult> done) mutable {
        ref->conn->finish(s, std::move(done));
      });
}

asio::awaitable<std::expected<void, IoError>> SendStream::acknowledged() {
  if (!conn_) return no_stream<void>();
  return conn_->ep->on_strand<FinishResult>(
      [ref = conn_, s = stream_](Completion<FinishResult> done) mutable {
        ref->conn->acknowledged(s, std::move(done));
      });
}

asio::awaitable<std::expected<void, IoError>> SendStream::ended() {
  if (!conn_) return no_stream<void>();
  return conn_->ep->on_strand<FinishResult>(
      [ref = conn_, s = stream_](Completion<FinishResult> done) mutable {
        ref->conn->ended(s, std::move(done));
      });
}

// Unlike the read deadline, this one is armed at once, counted from this call.
void SendStream::set_write_deadline(std::chrono::milliseconds timeout) {
  if (!conn_ || !stream_) return;
  const auto at = std::chrono::steady_clock::now() + timeout;
  conn_->ep->post([ref = conn_, s = stream_, at] { ref->conn->arm_write_deadline(s, at); });
}

// ---------------------------------------------------------------------------------------
// Connections

asio::awaitable<std::expected<BiStream, Error>> Connection::take_stream(bool open) {
  // A moved-from or empty connection yields an error instead of touching the core.
  if (!ref_) co_return std::unexpected(Error{ErrorKind::invalid, "no connection"});
  using R = std::expected<StreamPtr, Error>;
  // Named, not temporaries in the co_await expression: GCC 12 destroys those twice.
  auto taken = ref_->ep->on_strand<R>([ref = ref_, open](Completion<R> done) mutable {
    if (open) {
      ref->conn->open_bi(std::move(done));
    } else {
      ref->conn->accept_bi(std::move(done));
    }
  });
  auto r = co_await std::move(taken);
  if (!r) co_return std::unexpected(std::move(r.error()));
  // Both halves share the ConnRef and the same stream, and each releases only its own side
  // (release_tx or release_rx).
  BiStream out{SendStream(ref_, *r), RecvStream(ref_, *r)};
  co_return out;
}

asio::awaitable<std::expected<BiStream, Error>> Connection::accept_bi() {
  return take_stream(false);
}

asio::awaitable<std::expected<BiStream, Error>> Connection::open_bi() { return take_stream(true); }

void Connection::close(std::uint64_t code) {
  if (!ref_) return;
  // close goes through close_conn on the strand; ConnCloser::close uses discard_conn instead.
  ref_->ep->post([ref = ref_, code] { ref->ep->close_conn(ref->conn, code); });
}

void ConnCloser::close(std::uint64_t code) const {
  // The closer holds only a weak reference, so once every ConnRef is gone closing does nothing.
  auto ref = ref_.lock();
  if (!ref) return;
  ref->ep->post([ref, code] { ref->ep->discard_conn(ref->conn, code); });
}

void Connection::widen_receive_window(std::uint64_t bytes) {
  if (!ref_) return;
  ref_->ep->post([ref = ref_, bytes] { ref->conn->widen_receive_window(bytes); });
}

asio::awaitable<std::expected<Connection, Error>> Incoming::handshake() {
  // After a successful handshake ref_ has moved into the Connection, so a second call on this
  // Incoming fails with "no connection".
  if (!ref_) co_return std::unexpected(Error{ErrorKind::invalid, "no connection"});
  auto established = ref_->ep->on_strand<VoidResult>(
      [ref = ref_](Completion<VoidResult> done) mutable {
        ref->conn->wait_established(std::move(done));
      });
  auto r = co_await std::move(established);
  // On failure ref_ is kept, and dropping the Incoming later abandons the connection.
  if (!r) co_return std::unexpected(std::move(r.error()));
  Connection conn(std::move(ref_));
  co_return conn;
}

// ---------------------------------------------------------------------------------------
// Endpoint

Endpoint::Builder Endpoint::builder() { return Builder{}; }

Endpoint& Endpoint::operator=(Endpoint&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
  }
  return *this;
}

Endpoint::~Endpoint() { close(); }

const NodeId& Endpoint::node_id() const { return core_->node_id; }

std::uint16_t Endpoint::port() const { return core_->port; }

LinkAddr Endpoint::addr() const {
  LinkAddr out;
  out.id = core_->node_id;
  // The node id comes with one address for every local interface, all at the core's bound port.
  for (const IpAddr& a : interface_addrs(core_->dual_stack, core_->port)) out.addrs.push_back(a);
  return out;
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
  using R = std::shared_ptr<QuicConn>;
  // The coroutine keeps its own copy of the core, so an accept that is waiting survives the
  // Endpoint being moved or closed.
  auto core = core_;
  auto next = core->on_strand<R>(
      [core](Completion<R> done) mutable { core->accept(std::move(done)); });
  auto c = co_await std::move(next);
  // An empty connection from the core ends accepting: the endpoint was closed.
  if (!c) co_return std::nullopt;
  // The ConnRef is made here, so dropping the Incoming unhandshaken abandons the connection.
  Incoming in(std::make_shared<ConnRef>(core, std::move(c)));
  co_return in;
}

asio::awaitable<std::expected<Connection, Error>> Endpoint::finish_connect(
    std::shared_ptr<EndpointCore> core,
    asio::awaitable<std::expected<std::shared_ptr<QuicConn>, Error>> started) {
  auto c = co_await std::move(started);
  if (!c) co_return std::unexpected(std::move(c.error()));
  // An outgoing connection is wrapped like an accepted one and completes through the same
  // handshake.
  Incoming pending(std::make_shared<ConnRef>(core, std::move(*c)));
  auto established = pending.handshake();
  auto conn = co_await std::move(established);
  co_return conn;
}

// Not a coroutine itself, so the arguments are copied before it returns.
asio::awaitable<std::expected<Connection, Error>> Endpoint::connect(
    const IpAddr& addr, NodeId node, const std::vector<std::string>& alpns) {
  using ConnectResult = std::expected<std::shared_ptr<QuicConn>, Error>;
  auto started = core_->on_strand<ConnectResult>(
      [core = core_, addr, node, alpns](Completion<ConnectResult> done) mutable {
        core->connect(addr, node, std::move(alpns), std::move(done));
      });
  return finish_connect(core_, std::move(started));
}

// Keeps the core: other tasks may still call accept or connect on this handle, and they
// then see a closed endpoint instead of a handle that is gone.
void Endpoint::close() {
  if (!core_) return;
  core_->post([core = core_] { core->close(); });
}

// The secret key is wiped with sodium_memzero when the builder is destroyed, whether or not bind
// ran.
Endpoint::Builder::~Builder() { sodium_memzero(secret_.data(), secret_.size()); }

Endpoint::Builder& Endpoint::Builder::secret_key(const SecretKey& key) {
  secret_ = key;
  has_secret_ = true;
  return *this;
}

Endpoint::Builder& Endpoint::Builder::alpns(std::vector<std::string> protocols) {
  alpns_ = std::move(protocols);
  return *this;
}

Endpoint::Builder& Endpoint::Builder::idle_timeout(std::chrono::milliseconds timeout) {
  idle_timeout_ = timeout;
  return *this;
}

asio::awaitable<std::expected<Endpoint, Error>> Endpoint::Builder::bind() {
  auto ex = co_await asio::this_coro::executor;
  // A builder with a secret key must also have at least one application protocol.
  if (has_secret_ && alpns_.empty()) {
    co_return std::unexpected(Error{ErrorKind::bind, "no application protocol set"});
  }
  // Without a secret key the TLS context gets a null key pointer, and the endpoint has no node id.
  auto tls = tls::Context::make(has_secret_ ? &secret_ : nullptr);
  if (!tls) co_return std::unexpected(Error{ErrorKind::bind, tls.error()});
  auto socket = UdpSocket::bind_all_interfaces(ex);
  if (!socket) co_return std::unexpected(Error{ErrorKind::bind, socket.error()});
  std::optional<NodeId> node;
  if (has_secret_) node = public_key_of(secret_);
  // The idle timeout reaches the connections as a count of nanoseconds.
  ConnSettings settings{static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(idle_timeout_).count())};
  auto core = std::make_shared<EndpointCore>(ex, std::move(*socket), std::move(*tls), node,
                                             alpns_, settings);
  // start runs on the core's strand, not on the calling task.
  core->post([core] { core->start(); });
  co_return Endpoint(std::move(core));
}

}  // namespace qmh::p2p

// Compile-time checks that the QUIC halves satisfy the stream concepts that frame reading and
// writing require.
static_assert(qmh::AsyncReadStream<qmh::p2p::RecvStream>);
static_assert(qmh::AsyncWriteStream<qmh::p2p::SendStream>);
