// The peer-to-peer QUIC endpoint: a UDP socket on all interfaces, keyed by an Ed25519 secret,
// offering exactly the application protocols it is given. As a server it hands out incoming
// connections whose handshake then completes; as a client it connects to an address and
// pins the node id it expects. Connections carry bidirectional streams whose halves read
// and write as awaitables, with flow-control credit returned only as the reader consumes.
//
// Every handle may be used from any thread; all ngtcp2 state lives on the endpoint's strand.
// A connection closes once every handle to it is gone and what was written has been
// acknowledged; dropping a receiving half stops the peer's sending, dropping a sending half
// finishes it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stream.h"
#include "p2p/error.h"
#include "p2p/link_addr.h"
#include "p2p/node_key.h"

namespace qmh::p2p {

class EndpointCore;
class RecvStream;
class SendStream;
class QuicConn;
struct Stream;
struct ConnRef;

class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&& other) noexcept;
  ~RecvStream();

  // At least one byte, or 0 at the end of the stream (or for an empty buffer).
  asio::awaitable<std::expected<std::size_t, IoError>> read_some(std::span<std::byte> buf);

  // Once `timeout` has passed, a read still waiting and every later one fail with TimedOut
  // ("read timed out"), what is buffered is dropped and the peer is asked to stop sending;
  // unless the peer has finished its side by then, or clear_read_deadline (or another
  // deadline) came first. The deadline is counted from this call and put in place with the
  // next read, so that setting it costs the stream no operation of its own.
  void set_read_deadline(std::chrono::milliseconds timeout);
  void clear_read_deadline();

 private:
  friend class Connection;
  RecvStream(std::shared_ptr<ConnRef> conn, std::shared_ptr<Stream> stream)
      : conn_(std::move(conn)), stream_(std::move(stream)) {}
  void release();
  std::shared_ptr<ConnRef> conn_;
  std::shared_ptr<Stream> stream_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // set, not yet in place
  bool deadline_armed_ = false;  // a deadline is in place on the stream
};

class SendStream {
 public:
  SendStream() = default;
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&& other) noexcept;
  ~SendStream();

  // Takes a leading part of `data` (all of it unless the stream's buffer is full), waiting
  // while nothing fits; 0 only for an empty `data`.
  asio::awaitable<std::expected<std::size_t, IoError>> write_some(std::span<const std::byte> data);
  // The peer reads the end of the stream after the bytes written.
  asio::awaitable<std::expected<void, IoError>> finish();
  // Completes once the peer has acknowledged every byte written so far; fails when the
  // stream is reset or stopped, or the connection closes, first.
  asio::awaitable<std::expected<void, IoError>> acknowledged();
  // Completes once the sending side is done for: the stream closed with everything written
  // acknowledged (success), or it was reset or stopped, or the connection ended (the error).
  // The awaitable holds what it needs: it may be awaited from another task, and outlive
  // this half.
  asio::awaitable<std::expected<void, IoError>> ended();
  // Once `timeout` has passed, unless every byte and the end have been sent and the bytes
  // acknowledged by then, the stream is reset: a write or acknowledged() still waiting and
  // every later one fail with TimedOut ("write timed out"). Counted from this call; a later
  // call replaces it.
  void set_write_deadline(std::chrono::milliseconds timeout);

 private:
  friend class Connection;
  SendStream(std::shared_ptr<ConnRef> conn, std::shared_ptr<Stream> stream)
      : conn_(std::move(conn)), stream_(std::move(stream)) {}
  void release();
  std::shared_ptr<ConnRef> conn_;
  std::shared_ptr<Stream> stream_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

// Closes a connection from any thread without holding it open: once the connection is gone,
// closing does nothing. Whatever waits on the connection (its handshake, an accept) fails.
// Unlike Connection::close, the connection is forgotten as soon as its CONNECTION_CLOSE has
// left, without waiting for what was written to be acknowledged: for peers turned away.
class ConnCloser {
 public:
  ConnCloser() = default;
  void close(std::uint64_t code = 0) const;

 private:
  friend class Connection;
  friend class Incoming;
  explicit ConnCloser(std::weak_ptr<ConnRef> ref) : ref_(std::move(ref)) {}
  std::weak_ptr<ConnRef> ref_;
};

class Connection {
 public:
  Connection() = default;

  // The next stream the peer opened; an error once the connection is closed or lost.
  asio::awaitable<std::expected<BiStream, Error>> accept_bi();
  asio::awaitable<std::expected<BiStream, Error>> open_bi();
  // Closes at once with an application error code; pending operations fail.
  void close(std::uint64_t code = 0);
  ConnCloser closer() const { return ConnCloser(ref_); }
  // Lets the peer send up to `bytes` on the connection beyond what has been read (never
  // less than before). An accepted connection starts with a narrow window, so that a peer
  // the host does not know can make it hold little unread; a client's starts wide.
  void widen_receive_window(std::uint64_t bytes);

 private:
  friend class Endpoint;
  friend class Incoming;
  explicit Connection(std::shared_ptr<ConnRef> ref) : ref_(std::move(ref)) {}
  asio::awaitable<std::expected<BiStream, Error>> take_stream(bool open);
  std::shared_ptr<ConnRef> ref_;
};

// A connection a client started, its handshake under way.
class Incoming {
 public:
  asio::awaitable<std::expected<Connection, Error>> handshake();
  // Closes this connection, and the Connection its handshake gives, from elsewhere.
  ConnCloser closer() const { return ConnCloser(ref_); }

 private:
  friend class Endpoint;
  explicit Incoming(std::shared_ptr<ConnRef> ref) : ref_(std::move(ref)) {}
  std::shared_ptr<ConnRef> ref_;
};

class Endpoint {
 public:
  class Builder;
  // Preset with the defaults: no key (connect only), no protocol, a 30 s idle timeout.
  static Builder builder();

  Endpoint(Endpoint&&) noexcept = default;
  Endpoint& operator=(Endpoint&& other) noexcept;
  ~Endpoint();  // closes

  const NodeId& node_id() const;
  std::uint16_t port() const;
  // The node id and one direct IP entry per interface address, with the bound port.
  LinkAddr addr() const;

  // The next incoming connection; nothing once the endpoint is closed.
  asio::awaitable<std::optional<Incoming>> accept();
  // Connects and completes the handshake; fails unless the server proves `node`.
  asio::awaitable<std::expected<Connection, Error>> connect(const IpAddr& addr, NodeId node,
                                                            const std::vector<std::string>& alpns);
  // Closes every connection (each peer is sent a CONNECTION_CLOSE) and the socket.
  void close();

 private:
  friend class Builder;
  explicit Endpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}
  static asio::awaitable<std::expected<Connection, Error>> finish_connect(
      std::shared_ptr<EndpointCore> core,
      asio::awaitable<std::expected<std::shared_ptr<QuicConn>, Error>> started);
  std::shared_ptr<EndpointCore> core_;
};

// Holds a copy of the secret key until it is destroyed, and wipes it then.
class Endpoint::Builder {
 public:
  Builder() = default;
  Builder(const Builder&) = default;
  Builder& operator=(const Builder&) = default;
  ~Builder();

  Builder& secret_key(const SecretKey& key);
  Builder& alpns(std::vector<std::string> protocols);
  Builder& idle_timeout(std::chrono::milliseconds timeout);
  // Binds UDP on all interfaces, on a port the system chooses, served by the calling
  // coroutine's executor.
  asio::awaitable<std::expected<Endpoint, Error>> bind();

 private:
  SecretKey secret_{};
  bool has_secret_ = false;
  std::vector<std::string> alpns_;
  std::chrono::milliseconds idle_timeout_{30000};
};

}  // namespace qmh::p2p
