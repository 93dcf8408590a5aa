// The engine behind the endpoint's handles (endpoint.h): the UDP socket, the connection-ID
// table, the read path, the write flush and the connections' timers. It runs on `strand`
// only, apart from the immutable members; the handles reach it through on_strand, which
// awaits an operation, and post, which does not.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/socket_base.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/error.h"
#include "p2p/link_addr.h"
#include "p2p/node_key.h"
#include "p2p/quic_conn.h"
#include "p2p/random_pool.h"
#include "p2p/tls_gnutls.h"
#include "p2p/udp_socket.h"

namespace qmh::p2p {

class EndpointCore final : public ConnHost, public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(asio::any_io_executor ex, UdpSocket socket, tls::Context tls,
               std::optional<NodeId> node, std::vector<std::string> alpns, ConnSettings settings);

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

  void accept(Completion<std::shared_ptr<QuicConn>> done);
  void connect(const IpAddr& addr, NodeId node, std::vector<std::string> alpns,
               Completion<std::expected<std::shared_ptr<QuicConn>, Error>> done);

  // Closes a connection once what is due on it (the acknowledgement of the peer's last
  // packets above all) has left.
  void close_conn(const std::shared_ptr<QuicConn>& c, std::uint64_t code);
  // Closes a connection and forgets it as soon as its CONNECTION_CLOSE has left, without the
  // closing period (a late packet of the peer's finds no connection): for peers that the
  // application turns away, whose closing connections would otherwise pile up.
  void discard_conn(const std::shared_ptr<QuicConn>& c, std::uint64_t code);
  void close();

  // ConnHost
  void add_cid(const ngtcp2_cid& cid, QuicConn& conn) override;
  void remove_cid(const ngtcp2_cid& cid) override;
  void reset_token(std::uint8_t* token, const ngtcp2_cid& cid) override;
  void random_bytes(std::span<std::uint8_t> out) override { random_.fill(out); }
  void want_flush(QuicConn& conn) override;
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
  // to its next wait, deferred packets leave, from this thread when the strand is free, if
  // the application side has gone quiet.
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
        if (self && self->app_busy_.load() == 0) self->flush_deferred_here();
      });
    };
  }

  // From any thread: posts the flush that deferred packets wait for.
  void flush_deferred() {
    if (flush_deferred_.exchange(false)) {
      post([this] { flush(); });
    }
  }

  // The same from a thread of the strand's executor, off the strand: the flush runs at once
  // when the strand is free, ahead of what the task has posted on its way (the releases of
  // its stream handles above all), else behind what runs there.
  void flush_deferred_here() {
    if (flush_deferred_.exchange(false)) {
      asio::dispatch(strand, [self = shared_from_this()] { self->flush(); });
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

  // Runs `then` on the strand once the socket is ready for `wait`, unless the core closed.
  void when_socket(asio::socket_base::wait_type wait, void (EndpointCore::*then)());
  void wait_readable();
  void on_readable();
  void route(const Datagram& d, ngtcp2_tstamp now);
  // Whether so many handshakes are under way that a new client must first prove its address
  // with a Retry round trip: a peer that floods Initials, its source address forged or its
  // answers never sent, then costs a Retry packet each and no connection.
  bool validating_addresses() const;
  // Answers a client Initial with a Retry whose token carries its address and connection id.
  void send_retry(const ngtcp2_pkt_hd& hd, const Datagram& d, ngtcp2_tstamp now);
  void send_version_negotiation(const ngtcp2_version_cid& vc, const Datagram& d);

  // Writes out what the queued connections have to send, then re-arms their timers. After
  // a read, a connection whose packets woke a task waits for that task to move on, so that
  // the acknowledgement leaves with the reply.
  void flush(bool after_read = false);
  void write_out(QuicConn& c);

  // The socket's buffer is full: keep the packets it did not take and wait for room.
  void stash(QuicConn& c, std::size_t taken);
  void on_writable();

  // Handles the connection's expiries that are already due (pacing gates that passed while
  // the burst went out, mostly) in place, then arms its timer for the next one.
  void update_timer(const std::shared_ptr<QuicConn>& c);

  // Arms the connection's timer for `at`, unless a wait for an earlier time is armed that is
  // not about to fire: that one re-arms when it fires.
  void arm_timer(const std::shared_ptr<QuicConn>& c, ngtcp2_tstamp at, ngtcp2_tstamp now);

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
  std::array<std::uint8_t, 32> retry_secret_{};
  RandomPool random_;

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

}  // namespace qmh::p2p
