// One QUIC connection over ngtcp2: the TLS session, the streams with their buffers and flow
// control, the write loop, timers and closing. It sees datagrams and timestamps, not sockets:
// the endpoint (ConnHost) feeds it packets, writes out what it produces and drives its timer.
// Every member runs on the endpoint's strand.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "io_error.h"
#include "p2p/error.h"
#include "p2p/node_key.h"
#include "p2p/tls_gnutls.h"
#include "p2p/udp_socket.h"

namespace qmh::p2p {

// A parked operation's continuation; calling it resumes the waiting task on its own executor.
template <class T>
using Completion = std::move_only_function<void(T)>;

using VoidResult = std::expected<void, Error>;
// Stream halves report as the frame codec expects.
using SizeResult = std::expected<std::size_t, IoError>;
using FinishResult = std::expected<void, IoError>;
IoError io_error(const Error& e);

class QuicConn;

// One bidirectional stream. Received bytes wait in `rx` until read; written bytes stay in
// `tx` until the peer acknowledges them, as ngtcp2 keeps pointers into them until then.
// Debug builds check the fields' relations below after every change (quic_conn.cpp).
struct Stream {
  explicit Stream(std::int64_t stream_id) : id(stream_id) {}

  std::int64_t id;
  bool ng_closed = false;  // ngtcp2 has forgotten the stream

  // Receiving side.
  std::deque<std::vector<std::uint8_t>> rx;
  std::size_t rx_front = 0;  // bytes of rx.front() already read
  bool rx_fin = false;       // the peer finished; everything it sent is in rx
  bool rx_released = false;  // the application dropped its receiving half
  std::optional<Error> rx_error;
  std::uint64_t rx_deadline = 0;  // numbers the armed read deadline; older ones are stale
  std::weak_ptr<asio::steady_timer> rx_timer;  // the armed read deadline's timer
  bool rx_stopped_here = false;  // the read ran past its deadline and the host stopped it
  std::span<std::uint8_t> read_buf;
  std::size_t read_filled = 0;
  Completion<SizeResult> read_done;  // a parked read_some
  bool read_ready = false;           // queued for completion after the current batch

  // Sending side.
  std::deque<std::vector<std::uint8_t>> tx;
  std::size_t tx_acked = 0;  // bytes of tx.front() acknowledged
  std::size_t tx_held = 0;   // bytes in tx not yet acknowledged
  std::size_t tx_chunk = 0;  // next byte to hand to ngtcp2: chunk index and offset
  std::size_t tx_off = 0;
  std::size_t tx_unsent = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  bool queued = false;   // in the connection's send queue
  bool blocked = false;  // waiting for flow-control credit
  std::optional<Error> tx_error;
  std::span<const std::uint8_t> write_buf;
  Completion<SizeResult> write_done;  // a parked write_some
  Completion<FinishResult> acked_done;  // a parked acknowledged
  Completion<FinishResult> ended_done;  // a parked ended
  std::uint64_t tx_deadline = 0;  // numbers the armed write deadline; older ones are stale
  std::weak_ptr<asio::steady_timer> tx_timer;  // the armed write deadline's timer
};

using StreamPtr = std::shared_ptr<Stream>;

// What a connection needs from its endpoint.
class ConnHost {
 public:
  virtual void add_cid(const ngtcp2_cid& cid, QuicConn& conn) = 0;
  virtual void remove_cid(const ngtcp2_cid& cid) = 0;
  virtual void reset_token(std::uint8_t* token, const ngtcp2_cid& cid) = 0;
  // Random bytes for connection ids and path challenges; never for secrets.
  virtual void random_bytes(std::span<std::uint8_t> out) = 0;
  virtual void want_flush(QuicConn& conn) = 0;  // the connection has something to write
  virtual void conn_gone(QuicConn& conn) = 0;   // the connection is dead; drop it

 protected:
  ~ConnHost() = default;
};

// The one clock of every ngtcp2 timestamp: steady time in nanoseconds.
ngtcp2_tstamp steady_now();

struct ConnSettings {
  std::uint64_t idle_timeout_ns;
};

class QuicConn : public std::enable_shared_from_this<QuicConn> {
 public:
  enum class State { handshaking, open, closing, draining, dead };

  // A server connection for the client Initial in `d`, whose header is `hd`. After a Retry,
  // `retried_odcid` is the connection id of the client's first Initial, from its token.
  static std::expected<std::shared_ptr<QuicConn>, std::string> accept(
      ConnHost& host, const tls::Context& tls, const std::vector<std::string>& alpns,
      const ConnSettings& settings, const Datagram& d, const ngtcp2_pkt_hd& hd,
      const ngtcp2_cid* retried_odcid, asio::any_io_executor ex, ngtcp2_tstamp ts);

  // A client connection to `remote` that requires the server to prove `pinned`.
  static std::expected<std::shared_ptr<QuicConn>, std::string> connect(
      ConnHost& host, const tls::Context& tls, std::vector<std::string> alpns, NodeId pinned,
      const ConnSettings& settings, const SockAddr& local, const SockAddr& remote,
      asio::any_io_executor ex, ngtcp2_tstamp ts);

  ~QuicConn();
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;

  // -- Engine side, driven by the endpoint.
  void on_datagram(const Datagram& d, ngtcp2_tstamp ts);
  // Writes one burst of packets end to end into `buf` and their lengths into `lens`.
  void write_packets(std::span<std::uint8_t> buf, std::vector<std::size_t>& lens,
                     ngtcp2_tstamp ts);
  // Handles a due expiry; the caller writes afterwards.
  void on_expiry(ngtcp2_tstamp ts);
  ngtcp2_tstamp expiry() const;
  // Resumes the reads, accepts and opens that the last batch of packets made ready; true if
  // it resumed any.
  bool complete_ready();
  // Forgets the connection at once (after close(), when the endpoint itself closes).
  void terminate(Error why) { shutdown(std::move(why)); }

  State state() const { return state_; }
  bool is_server() const { return server_; }
  const SockAddr& local() const { return local_; }
  const SockAddr& remote() const { return remote_; }

  // -- Application side (through the handles in endpoint.h).
  void wait_established(Completion<VoidResult> done);
  void accept_bi(Completion<std::expected<StreamPtr, Error>> done);
  void open_bi(Completion<std::expected<StreamPtr, Error>> done);
  void read(const StreamPtr& s, std::span<std::uint8_t> buf, Completion<SizeResult> done);
  void write(const StreamPtr& s, std::span<const std::uint8_t> data, Completion<SizeResult> done);
  void finish(const StreamPtr& s, Completion<FinishResult> done);
  // Completes once every byte written to the stream has been acknowledged by the peer, or
  // with the stream's error.
  void acknowledged(const StreamPtr& s, Completion<FinishResult> done);
  void release_rx(const StreamPtr& s);  // the receiving half was dropped
  // See RecvStream::set_read_deadline and clear_read_deadline.
  void arm_read_deadline(const StreamPtr& s, std::chrono::steady_clock::time_point at);
  void disarm_read_deadline(Stream& s);
  // Completes once the sending side is done for: with success once the stream is closed
  // with everything through, else with the error that ended it.
  void ended(const StreamPtr& s, Completion<FinishResult> done);
  // See SendStream::set_write_deadline.
  void arm_write_deadline(const StreamPtr& s, std::chrono::steady_clock::time_point at);
  void release_tx(const StreamPtr& s);  // the sending half was dropped
  // See Connection::widen_receive_window.
  void widen_receive_window(std::uint64_t window);
  void close(std::uint64_t app_code, ngtcp2_tstamp ts);
  // Every handle is gone: close once the data written has been acknowledged.
  void abandon(ngtcp2_tstamp ts);

  asio::steady_timer timer;
  ngtcp2_tstamp timer_at = UINT64_MAX;  // when the armed timer fires
  std::uint64_t timer_gen = 0;          // tells the armed wait from superseded ones
  bool flush_queued = false;            // in the endpoint's flush list

 private:
  QuicConn(ConnHost& host, bool server, asio::any_io_executor ex);

  static ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref);
  static void fill_callbacks(ngtcp2_callbacks& cb, bool server);
  static void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p,
                            const ConnSettings& cs, bool server, ngtcp2_tstamp ts);

  // ngtcp2 callbacks.
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                 std::uint64_t offset, const std::uint8_t* data,
                                 std::size_t len, void* user, void* stream_user);
  static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                             std::uint64_t app_code, void* user, void* stream_user);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size,
                             std::uint64_t app_code, void* user, void* stream_user);
  static int on_stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t app_code,
                                    void* user, void* stream_user);
  static int on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                  std::uint64_t len, void* user, void* stream_user);
  static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t max,
                                       void* user, void* stream_user);
  static int on_extend_max_local_bidi(ngtcp2_conn*, std::uint64_t max, void* user);
  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);
  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                        void* user);
  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);

  void write_streams(std::span<std::uint8_t> buf, std::vector<std::size_t>& lens,
                     ngtcp2_tstamp ts);
  std::expected<void, std::string> attach_tls(const tls::Context& tls);
  void register_cid(const ngtcp2_cid& cid);

  void handle_read_error(int rv, ngtcp2_tstamp ts);
  void start_closing(const ngtcp2_connection_close_error& ccerr, Error why, ngtcp2_tstamp ts);
  void start_draining(Error why, ngtcp2_tstamp ts);
  void fail_all(const Error& why);
  void shutdown(Error why);  // forgets the ngtcp2 state and tells the host
  // Frees the ngtcp2 and TLS state and the streams' buffers once closing or draining: until
  // the deadline only the ids, the close packet and the deadline are needed.
  void release_engine();
  Error handshake_error(int rv) const;

  void expire_read(Stream& s, std::uint64_t deadline);
  void expire_write(Stream& s, std::uint64_t deadline);
  void queue_send(Stream& s);
  void wake_reader(Stream& s);
  bool finish_read(Stream& s);
  void take_writes(Stream& s);
  void give_credit(Stream& s, std::size_t n);
  bool try_opens();
  bool all_acked() const;

  ConnHost& host_;
  bool server_;
  State state_ = State::handshaking;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  tls::SessionLink link_;
  std::vector<std::string> alpns_;
  SockAddr local_, remote_;
  std::vector<ngtcp2_cid> cids_;
  std::optional<Error> failure_;
  bool alpn_refused_ = false;
  bool abandoned_ = false;
  std::vector<std::uint8_t> close_pkt_;
  bool close_pending_ = false;
  ngtcp2_tstamp close_deadline_ = UINT64_MAX;

  std::unordered_map<std::int64_t, StreamPtr> streams_;
  std::deque<Stream*> sendq_;
  std::vector<StreamPtr> ready_;  // streams whose parked reads can complete
  std::deque<StreamPtr> incoming_;
  std::deque<Completion<std::expected<StreamPtr, Error>>> accept_waiters_;
  std::deque<Completion<std::expected<StreamPtr, Error>>> open_waiters_;
  std::deque<Completion<VoidResult>> established_waiters_;
  std::uint64_t rx_window_ = 0;  // the connection's flow-control window, as granted
  std::uint64_t closed_remote_bidi_ = 0;  // peer streams closed since credit was last given
  bool opens_ready_ = false;
  bool established_ready_ = false;
};

}  // namespace qmh::p2p
