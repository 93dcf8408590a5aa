#include "p2p/endpoint.h"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "p2p/interfaces.h"
#include "p2p/quic_conn.h"
#include "p2p/tls_gnutls.h"
#include "p2p/udp_socket.h"

namespace qmh::p2p {
namespace {

constexpr std::size_t kCidLen = 18;
constexpr std::size_t kMaxPendingIncoming = 64;
constexpr std::size_t kReadRounds = 8;  // recvmmsg batches per wake before writing again
constexpr std::size_t kBurstsPerFlush = 8;

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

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

// The engine behind the handles: the socket, the connection-ID table, the read path, the
// write flush and the timers. Runs on `strand` only, apart from the immutable members.
class EndpointCore final : public ConnHost, public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(asio::any_io_executor ex, UdpSocket socket, tls::Context tls,
               std::optional<NodeId> node, std::vector<std::string> alpns, ConnSettings settings)
      : strand(asio::make_strand(ex)),
        node_id(node.value_or(NodeId{})),
        port(socket.port()),
        dual_stack(socket.dual_stack()),
        socket_(std::move(socket)),
        tls_(std::move(tls)),
        alpns_(std::move(alpns)),
        settings_(settings),
        txbuf_(kBurstBytes) {
    randombytes_buf(reset_secret_.data(), reset_secret_.size());
  }

  asio::strand<asio::any_io_executor> strand;
  const NodeId node_id;
  const std::uint16_t port;
  const bool dual_stack;

  // Runs `op(completion)` on the strand and awaits the value the completion is given. The
  // operation runs at once, on the awaiting thread, when the strand is free (the task is
  // already suspended then). What an operation leaves to send waits until the application
  // side is quiet (see run_app_op), so that a frame's length, its payload and the stream's
  // finish, and the acknowledgement of the request they answer, leave in one datagram.
  template <class T, class Op>
  auto on_strand(Op op) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [self = shared_from_this(), op = std::move(op)](auto handler) mutable {
          self->app_busy_.fetch_add(1);
          auto done = self->resume_on_owner<T>(std::move(handler));
          asio::dispatch(self->strand, [self, op = std::move(op), done = std::move(done)]() mutable {
            self->run_app_op([&] { op(std::move(done)); });
          });
        },
        asio::use_awaitable);
  }

  // Runs `op()` on the strand without waiting: queued behind the running handler, as its
  // continuation, rather than handed to another thread.
  template <class Op>
  void post(Op op) {
    asio::defer(strand, [self = shared_from_this(), op = std::move(op)]() mutable { op(); });
  }

  void start() { wait_readable(); }

  void accept(Completion<std::shared_ptr<QuicConn>> done) {
    if (!incoming_.empty()) {
      auto c = std::move(incoming_.front());
      incoming_.pop_front();
      return done(std::move(c));
    }
    if (closed_) return done(nullptr);
    accept_waiters_.push_back(std::move(done));
  }

  void connect(const IpAddr& addr, NodeId node, std::vector<std::string> alpns,
               Completion<std::expected<std::shared_ptr<QuicConn>, Error>> done) {
    if (closed_) return done(std::unexpected(endpoint_closed()));
    if (addr.v6 && !dual_stack) {
      return done(std::unexpected(Error{ErrorKind::closed, "no IPv6 on this endpoint"}));
    }
    SockAddr remote = socket_.to_socket_family(sock_addr_of(addr));
    auto c = QuicConn::connect(*this, tls_, std::move(alpns), node, settings_, socket_.bound(),
                               remote, strand, steady_now());
    if (!c) return done(std::unexpected(Error{ErrorKind::handshake, c.error()}));
    conns_.emplace(c->get(), *c);
    done(*c);
  }

  // Closes a connection once what is due on it (the acknowledgement of the peer's last
  // packets above all) has left.
  void close_conn(const std::shared_ptr<QuicConn>& c, std::uint64_t code) {
    queue_flush(*c);
    flush();
    c->close(code, steady_now());
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    for (auto& [p, c] : conns_) queue_flush(*c);
    flush();
    auto now = steady_now();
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

  // ConnHost
  void add_cid(const ngtcp2_cid& cid, QuicConn& conn) override {
    by_cid_[cid_key(cid.data, cid.datalen)] = &conn;
  }
  void remove_cid(const ngtcp2_cid& cid) override {
    by_cid_.erase(cid_key(cid.data, cid.datalen));
  }
  void reset_token(std::uint8_t* token, const ngtcp2_cid& cid) override {
    ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(),
                                                 reset_secret_.size(), &cid);
  }
  void want_flush(QuicConn& conn) override {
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
  void conn_gone(QuicConn& conn) override { conns_.erase(&conn); }

 private:
  static constexpr std::size_t kBurstBytes = 64 * 1500;
  // Expiries handled in place before one is left to the timer.
  static constexpr std::size_t kDueRounds = 4;
  // Operations that may run while packets wait for their task to move on.
  static constexpr std::size_t kMaxDeferredOps = 64;
  // An armed wait this close is moved when the expiry moves later, rather than left to fire
  // for nothing (an acknowledgement that went out with data, a paced burst that ended).
  static constexpr ngtcp2_tstamp kRearmWindow = 2'000'000;

  // Counts a task's resumption as application work until it runs (or is dropped unrun).
  class PendingResume {
   public:
    explicit PendingResume(EndpointCore& core) : core_(core.weak_from_this()) {
      core.app_busy_.fetch_add(1);
    }
    PendingResume(PendingResume&&) noexcept = default;
    PendingResume& operator=(PendingResume&&) = delete;
    ~PendingResume() { take(); }
    // Ends the count; the core, if it is still there.
    std::shared_ptr<EndpointCore> take() {
      auto core = core_.lock();
      core_.reset();
      if (core) core->app_busy_.fetch_sub(1);
      return core;
    }

   private:
    std::weak_ptr<EndpointCore> core_;
  };

  // Wraps an Asio completion handler so that calling it resumes the waiting task on the
  // task's own executor, never inline on the strand; as a continuation, so that the thread
  // that ran the strand resumes it next instead of waking another. Once the task has run on
  // to its next wait, deferred packets leave if the application side has gone quiet.
  template <class T, class Handler>
  Completion<T> resume_on_owner(Handler&& handler) {
    auto ex = asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked);
    return [core = this, h = std::forward<Handler>(handler), ex = std::move(ex)](T value) mutable {
      // Called on the strand, while the core runs.
      asio::defer(ex, [pending = PendingResume(*core), h = std::move(h),
                      v = std::move(value)]() mutable {
        auto self = pending.take();
        std::move(h)(std::move(v));
        if (self && self->app_busy_.load() == 0) self->flush_deferred();
      });
    };
  }

  // From any thread: posts the flush that deferred packets wait for.
  void flush_deferred() {
    if (flush_deferred_.exchange(false)) {
      post([this] { flush(); });
    }
  }

  // Runs an application operation. Its want_flush calls are deferred while other operations
  // or resumptions of this endpoint's tasks are on their way: the last of them flushes. A
  // task that keeps issuing operations that complete at once is flushed every so often.
  template <class F>
  void run_app_op(F&& f) {
    app_busy_.fetch_sub(1);
    in_app_op_ = true;
    std::forward<F>(f)();
    in_app_op_ = false;
    if (!flush_deferred_.load()) return;
    if (app_busy_.load() == 0 || ++deferred_ops_ >= kMaxDeferredOps) {
      flush();
    }
  }

  void queue_flush(QuicConn& conn) {
    if (conn.flush_queued) return;
    conn.flush_queued = true;
    flushq_.push_back(conn.shared_from_this());
  }

  void wait_readable() {
    if (closed_) return;
    socket_.socket().async_wait(
        asio::socket_base::wait_read,
        asio::bind_executor(strand, [self = shared_from_this()](std::error_code ec) {
          if (ec || self->closed_) return;
          self->on_readable();
        }));
  }

  void on_readable() {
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

  void route(const Datagram& d, ngtcp2_tstamp now) {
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
    auto c = QuicConn::accept(*this, tls_, alpns_, settings_, d, hd, strand, now);
    if (!c) return;
    std::shared_ptr<QuicConn> conn = *c;
    conns_.emplace(conn.get(), conn);
    conn->on_datagram(d, now);
    if (!accept_waiters_.empty()) {
      auto done = std::move(accept_waiters_.front());
      accept_waiters_.pop_front();
      done(std::move(conn));
    } else {
      incoming_.push_back(std::move(conn));
    }
  }

  void send_version_negotiation(const ngtcp2_version_cid& vc, const Datagram& d) {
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

  // Writes out what the queued connections have to send, then re-arms their timers. After
  // a read, a connection whose packets woke a task waits for that task to move on, so that
  // the acknowledgement leaves with the reply.
  void flush(bool after_read = false) {
    flush_deferred_.store(false);
    deferred_ops_ = 0;
    std::vector<std::shared_ptr<QuicConn>> held;
    while (!flushq_.empty() && !send_blocked_) {
      auto queue = std::move(flushq_);
      flushq_.clear();
      for (std::size_t i = 0; i < queue.size(); ++i) {
        auto& c = queue[i];
        if (send_blocked_) {
          // Wait for the socket; keep the rest queued.
          queue_flush(*c);
          continue;
        }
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

  void write_out(QuicConn& c) {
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

  // The socket's buffer is full: keep the packets it did not take and wait for room.
  void stash(QuicConn& c, std::size_t taken) {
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
    socket_.socket().async_wait(
        asio::socket_base::wait_write,
        asio::bind_executor(strand, [self = shared_from_this()](std::error_code ec) {
          if (ec || self->closed_) return;
          self->on_writable();
        }));
  }

  void on_writable() {
    auto& s = stashed_;
    std::size_t taken = socket_.send(s.local, s.remote, s.bytes.data(), s.lens);
    if (taken < s.lens.size()) {
      std::size_t offset = 0;
      for (std::size_t i = 0; i < taken; ++i) offset += s.lens[i];
      s.bytes.erase(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(offset));
      s.lens.erase(s.lens.begin(), s.lens.begin() + static_cast<std::ptrdiff_t>(taken));
      socket_.socket().async_wait(
          asio::socket_base::wait_write,
          asio::bind_executor(strand, [self = shared_from_this()](std::error_code ec) {
            if (ec || self->closed_) return;
            self->on_writable();
          }));
      return;
    }
    send_blocked_ = false;
    flush();
  }

  // Handles the connection's expiries that are already due (pacing gates that passed while
  // the burst went out, mostly) in place, then arms its timer for the next one.
  void update_timer(const std::shared_ptr<QuicConn>& c) {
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

  // Arms the connection's timer for `at`, unless a wait for an earlier time is armed that is
  // not about to fire: that one re-arms when it fires.
  void arm_timer(const std::shared_ptr<QuicConn>& c, ngtcp2_tstamp at, ngtcp2_tstamp now) {
    if (at == c->timer_at) return;
    if (at > c->timer_at && c->timer_at > now + kRearmWindow) return;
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
          conn->timer_at = UINT64_MAX;
          auto now = steady_now();
          if (now >= conn->expiry()) conn->on_expiry(now);
          if (conn->state() == QuicConn::State::dead) return;
          self->queue_flush(*conn);
          self->flush();
        }));
  }

  struct Stash {
    SockAddr local, remote;
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> lens;
  };

  UdpSocket socket_;
  tls::Context tls_;
  std::vector<std::string> alpns_;
  ConnSettings settings_;
  std::array<std::uint8_t, 32> reset_secret_{};

  std::unordered_map<std::string, QuicConn*> by_cid_;
  std::unordered_map<QuicConn*, std::shared_ptr<QuicConn>> conns_;
  std::deque<std::shared_ptr<QuicConn>> incoming_;
  std::deque<Completion<std::shared_ptr<QuicConn>>> accept_waiters_;
  std::vector<std::shared_ptr<QuicConn>> flushq_;
  bool flush_posted_ = false;
  bool reading_ = false;
  bool in_app_op_ = false;  // running an application operation
  std::size_t deferred_ops_ = 0;
  std::atomic<bool> flush_deferred_{false};   // queued packets wait for a task to move on
  // Application operations queued for the strand plus task resumptions queued for their
  // executors: while any is on its way, deferred packets wait for it.
  std::atomic<std::size_t> app_busy_{0};
  bool closed_ = false;
  bool send_blocked_ = false;
  Stash stashed_;
  std::vector<Datagram> rx_;
  std::vector<std::uint8_t> txbuf_;
  std::vector<std::size_t> lens_;
};

// One per connection handed to the application: when the last handle goes, the connection
// is abandoned (it closes once its written data is acknowledged).
struct ConnRef {
  ConnRef(std::shared_ptr<EndpointCore> e, std::shared_ptr<QuicConn> c)
      : ep(std::move(e)), conn(std::move(c)) {}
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
    release();
    conn_ = std::move(other.conn_);
    stream_ = std::move(other.stream_);
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
  if (!conn_ || !stream_) return;
  conn_->ep->post([ref = conn_, s = stream_] { ref->conn->release_rx(s); });
  conn_.reset();
  stream_.reset();
}

namespace {

template <class T>
asio::awaitable<std::expected<T, IoError>> no_stream() {
  co_return std::unexpected(IoError{IoError::Kind::NotConnected, "no stream"});
}

}  // namespace

asio::awaitable<std::expected<std::size_t, IoError>> RecvStream::read_some(
    std::span<std::byte> buf) {
  if (!conn_) return no_stream<std::size_t>();
  std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size());
  return conn_->ep->on_strand<SizeResult>(
      [ref = conn_, s = stream_, bytes](Completion<SizeResult> done) mutable {
        ref->conn->read(s, bytes, std::move(done));
      });
}

void RecvStream::set_read_deadline(std::chrono::milliseconds timeout) {
  if (!conn_ || !stream_) return;
  conn_->ep->post([ref = conn_, s = stream_, timeout] { ref->conn->arm_read_deadline(s, timeout); });
}

void RecvStream::clear_read_deadline() {
  if (!conn_ || !stream_) return;
  conn_->ep->post([ref = conn_, s = stream_] { ref->conn->disarm_read_deadline(*s); });
}

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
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

// ---------------------------------------------------------------------------------------
// Connections

asio::awaitable<std::expected<BiStream, Error>> Connection::take_stream(bool open) {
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
  BiStream out{SendStream(ref_, *r), RecvStream(ref_, *r)};
  co_return out;
}

asio::awaitable<std::expected<BiStream, Error>> Connection::accept_bi() {
  return take_stream(false);
}

asio::awaitable<std::expected<BiStream, Error>> Connection::open_bi() { return take_stream(true); }

void Connection::close(std::uint64_t code) {
  if (!ref_) return;
  ref_->ep->post([ref = ref_, code] { ref->ep->close_conn(ref->conn, code); });
}

asio::awaitable<std::expected<Connection, Error>> Incoming::handshake() {
  if (!ref_) co_return std::unexpected(Error{ErrorKind::invalid, "no connection"});
  auto established = ref_->ep->on_strand<VoidResult>(
      [ref = ref_](Completion<VoidResult> done) mutable {
        ref->conn->wait_established(std::move(done));
      });
  auto r = co_await std::move(established);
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
  for (const IpAddr& a : interface_addrs(core_->dual_stack, core_->port)) out.addrs.push_back(a);
  return out;
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
  using R = std::shared_ptr<QuicConn>;
  auto core = core_;
  auto next = core->on_strand<R>(
      [core](Completion<R> done) mutable { core->accept(std::move(done)); });
  auto c = co_await std::move(next);
  if (!c) co_return std::nullopt;
  Incoming in(std::make_shared<ConnRef>(core, std::move(c)));
  co_return in;
}

asio::awaitable<std::expected<Connection, Error>> Endpoint::finish_connect(
    std::shared_ptr<EndpointCore> core,
    asio::awaitable<std::expected<std::shared_ptr<QuicConn>, Error>> started) {
  auto c = co_await std::move(started);
  if (!c) co_return std::unexpected(std::move(c.error()));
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
  if (has_secret_ && alpns_.empty()) {
    co_return std::unexpected(Error{ErrorKind::bind, "no application protocol set"});
  }
  auto tls = tls::Context::make(has_secret_ ? &secret_ : nullptr);
  if (!tls) co_return std::unexpected(Error{ErrorKind::bind, tls.error()});
  auto socket = UdpSocket::bind_all_interfaces(ex);
  if (!socket) co_return std::unexpected(Error{ErrorKind::bind, socket.error()});
  std::optional<NodeId> node;
  if (has_secret_) node = public_key_of(secret_);
  ConnSettings settings{static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(idle_timeout_).count())};
  auto core = std::make_shared<EndpointCore>(ex, std::move(*socket), std::move(*tls), node,
                                             alpns_, settings);
  core->post([core] { core->start(); });
  co_return Endpoint(std::move(core));
}

}  // namespace qmh::p2p

static_assert(qmh::AsyncReadStream<qmh::p2p::RecvStream>);
static_assert(qmh::AsyncWriteStream<qmh::p2p::SendStream>);
