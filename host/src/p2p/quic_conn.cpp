/*
 * Runs one QUIC connection over ngtcp2 and a GnuTLS session, as either the dialing or the
 * accepting side, and turns its bidirectional streams into completion-based read, write, finish
 * and accept calls. The host endpoint feeds datagrams in through on_datagram, pulls packets with
 * write_packets and drives timers through expiry and on_expiry. ngtcp2 calls back into the static
 * on_* handlers, which update Stream buffers and record wakeups that complete_ready later delivers
 * outside the callbacks. Once a failure occurs, closing, draining or shutdown fail every waiter
 * once with the stored failure.
 */
#include "p2p/quic_conn.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>

namespace qmh::p2p {
namespace {

// Length of the connection ids created by connect and accept; ids ngtcp2 asks for later take the
// length it passes to on_new_cid.
constexpr std::size_t kCidLen = 18;
// Credit granted before the reader has consumed anything; ngtcp2 widens the windows up to
// the maxima as the reader keeps pace.
constexpr std::uint64_t kStreamWindow = 256 * 1024;
constexpr std::uint64_t kMaxStreamWindow = 8 * 1024 * 1024;
constexpr std::uint64_t kConnWindow = 4 * 1024 * 1024;
constexpr std::uint64_t kMaxConnWindow = 32 * 1024 * 1024;
// A server's connection is granted less and never widens it by itself, however fast its
// reader: this is what a peer can make the host hold unread until the application trusts it
// and widens the window (widen_receive_window).
constexpr std::uint64_t kServerConnWindow = 512 * 1024;
// Bidirectional streams the peer may have open at once; unidirectional ones are not allowed at all
// (see fill_settings).
constexpr std::uint64_t kMaxStreamsBidi = 128;
// Closed peer streams whose credit is returned at once: a quarter of the limit, so the peer
// keeps at least three quarters of it.
constexpr std::uint64_t kStreamCreditBatch = kMaxStreamsBidi / 4;
// Written bytes a stream holds until they are acknowledged; a writer waits beyond this.
constexpr std::size_t kSendLimit = 1024 * 1024;
// Smallest capacity of a new send chunk. A larger write gets one chunk sized to it, up to
// kSendLimit.
constexpr std::size_t kChunkSize = 64 * 1024;
// Received bytes that wait for their reader are appended to the last chunk while it has
// room; a new chunk has room for twice the last one, up to this, or for what arrived. A peer
// that sends a byte at a time then costs about as much as its bytes, not a chunk each.
constexpr std::size_t kRxChunkMax = 16 * 1024;
// kMaxBurst caps the packets written per write_packets call; kMaxVecs caps the send chunks offered
// to one packet write.
constexpr std::size_t kMaxBurst = 64;
constexpr std::size_t kMaxVecs = 16;

std::string code_text(std::uint64_t code) { return "error " + std::to_string(code); }

// The path only points into the two SockAddrs, so they must outlive every use of it.
ngtcp2_path path_of(const SockAddr& local, const SockAddr& remote) {
  ngtcp2_path p{};
  p.local.addr = const_cast<sockaddr*>(local.get());
  p.local.addrlen = local.len;
  p.remote.addr = const_cast<sockaddr*>(remote.get());
  p.remote.addrlen = remote.len;
  return p;
}

// Leaves `to` unchanged when ngtcp2 reports no address (length 0) or one longer than the storage.
void copy_addr(SockAddr& to, const ngtcp2_addr& from) {
  if (from.addrlen == 0 || static_cast<std::size_t>(from.addrlen) > sizeof to.storage) return;
  std::memcpy(&to.storage, from.addr, from.addrlen);
  to.len = from.addrlen;
}

// These recover the Stream and QuicConn from the user-data pointers registered with ngtcp2.
Stream& stream_of(void* stream_user) { return *static_cast<Stream*>(stream_user); }
QuicConn& conn_of_user(void* user) { return *static_cast<QuicConn*>(user); }

// The receiving side's bookkeeping as Stream's comments describe it; debug builds check it
// after every change. The chunks waiting to be read are never empty and the read position
// lies inside the first; a parked read's bytes fit its buffer.
[[maybe_unused]] bool rx_consistent(const Stream& s) {
  if (s.read_filled > s.read_buf.size()) return false;
  if (s.rx.empty()) return s.rx_front == 0;
  return s.rx_front < s.rx.front().size() &&
         std::ranges::none_of(s.rx, [](const auto& c) { return c.empty(); });
}

// The sending side's: the chunks are never empty and hold every byte not yet acknowledged
// (tx_held), the acknowledged part of the first and the send position (tx_chunk, tx_off) lie
// inside them, tx_unsent counts the bytes from that position on, what is unsent is a part of
// what is held, and no more than kSendLimit bytes are held.
[[maybe_unused]] bool tx_consistent(const Stream& s) {
  if (s.tx.empty()) {
    return s.tx_acked == 0 && s.tx_chunk == 0 && s.tx_off == 0 && s.tx_held == 0 &&
           s.tx_unsent == 0;
  }
  std::size_t total = 0, from_chunk = 0;
  for (std::size_t i = 0; i < s.tx.size(); ++i) {
    if (s.tx[i].empty()) return false;
    total += s.tx[i].size();
    if (i >= s.tx_chunk) from_chunk += s.tx[i].size();
  }
  return s.tx_acked < s.tx.front().size() && s.tx_chunk < s.tx.size() &&
         s.tx_off <= s.tx[s.tx_chunk].size() && s.tx_held == total - s.tx_acked &&
         s.tx_unsent == from_chunk - s.tx_off && s.tx_unsent <= s.tx_held &&
         s.tx_held <= kSendLimit;
}

// Unsent bytes of a stream as ngtcp2 vectors, from the send position on.
std::size_t unsent_vecs(const Stream& s, ngtcp2_vec* v, std::size_t max) {
  std::size_t n = 0;
  std::size_t off = s.tx_off;
  // off applies only inside the first unsent chunk; later chunks start at 0. A chunk already sent
  // to its end adds no vector.
  for (std::size_t ci = s.tx_chunk; ci < s.tx.size() && n < max; ++ci, off = 0) {
    const auto& c = s.tx[ci];
    if (off < c.size()) v[n++] = {const_cast<std::uint8_t*>(c.data()) + off, c.size() - off};
  }
  return n;
}

// Moves the send position k bytes forward. It steps over a chunk sent to its end unless that is
// the last chunk, where the position rests at the end until more is appended. Chunks of 10 and 5
// bytes at (0, 8) with k = 4 end at (1, 2).
void advance_sent(Stream& s, std::size_t k) {
  assert(k <= s.tx_unsent);
  s.tx_unsent -= k;
  while (true) {
    if (s.tx_chunk >= s.tx.size()) return;
    if (s.tx_off == s.tx[s.tx_chunk].size() && s.tx_chunk + 1 < s.tx.size()) {
      ++s.tx_chunk;
      s.tx_off = 0;
      continue;
    }
    if (k == 0) return;
    std::size_t take = std::min(k, s.tx[s.tx_chunk].size() - s.tx_off);
    s.tx_off += take;
    k -= take;
  }
}

// Completes a parked acknowledged() or ended() once its outcome is known.
void settle_acked(Stream& s) {
  // acknowledged() waits until no byte is held unacknowledged, ended() until ngtcp2 has closed the
  // stream; a send error settles both at once.
  if (s.acked_done) {
    if (s.tx_error) {
      std::exchange(s.acked_done, nullptr)(std::unexpected(io_error(*s.tx_error)));
    } else if (s.tx_held == 0) {
      std::exchange(s.acked_done, nullptr)(FinishResult{});
    }
  }
  if (s.ended_done) {
    if (s.tx_error) {
      std::exchange(s.ended_done, nullptr)(std::unexpected(io_error(*s.tx_error)));
    } else if (s.ng_closed) {
      std::exchange(s.ended_done, nullptr)(FinishResult{});
    }
  }
}

// Renumbering tx_deadline makes a timer that already fired and is queued find a stale number in
// expire_write; cancel stops one still waiting.
void cancel_write_deadline(Stream& s) {
  ++s.tx_deadline;
  if (auto t = s.tx_timer.lock()) t->cancel();
  s.tx_timer.reset();
}

void drop_acked(Stream& s, std::size_t k) {
  // Acknowledged means sent.
  assert(k <= s.tx_held - s.tx_unsent);
  // tx_acked counts the acknowledged part of the first chunk, which is freed once fully
  // acknowledged. With chunks of 10 and 5 bytes, tx_acked 6 and k = 7, the first chunk goes and
  // tx_acked becomes 3 in the new front.
  while (k > 0 && !s.tx.empty()) {
    auto& front = s.tx.front();
    std::size_t take = std::min(k, front.size() - s.tx_acked);
    s.tx_acked += take;
    s.tx_held -= take;
    k -= take;
    if (s.tx_acked < front.size()) break;
    // Acknowledged means sent: the send position is at the end of this chunk or beyond.
    s.tx.pop_front();
    s.tx_acked = 0;
    // Popping shifts the indexes down by one, so the send chunk index follows. If the popped chunk
    // was itself the send chunk, the position restarts at the new front.
    if (s.tx_chunk > 0) {
      --s.tx_chunk;
    } else {
      s.tx_off = 0;
    }
  }
  assert(tx_consistent(s));
}

// Copies `data` behind the stream's bytes without moving what ngtcp2 may still point at.
void append_tx(Stream& s, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    // A chunk is full when its size reaches its reserved capacity, and only then is a new one
    // made, so insert never reallocates.
    if (s.tx.empty() || s.tx.back().size() == s.tx.back().capacity()) {
      s.tx.emplace_back();
      // The reserve is at least kChunkSize: a 200 KiB write into an empty stream gets one 200 KiB
      // chunk, while a 1 KiB write gets a 64 KiB one.
      s.tx.back().reserve(std::max(kChunkSize, std::min(data.size(), kSendLimit)));
    }
    auto& back = s.tx.back();
    std::size_t take = std::min(data.size(), back.capacity() - back.size());
    back.insert(back.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    s.tx_held += take;
    s.tx_unsent += take;
  }
  assert(tx_consistent(s));
}

// With a last chunk of capacity 100 holding 90 bytes, 30 bytes arriving fill it with 10. A new
// chunk then reserves max(20, min(16384, 200)) = 200 for the other 20.
void buffer_rx(Stream& s, const std::uint8_t* data, std::size_t len) {
  if (len == 0) return;
  if (!s.rx.empty()) {
    auto& back = s.rx.back();
    const std::size_t take = std::min(len, back.capacity() - back.size());
    back.insert(back.end(), data, data + take);
    data += take;
    len -= take;
    if (len == 0) return;
  }
  const std::size_t room = s.rx.empty() ? 0 : std::min(kRxChunkMax, 2 * s.rx.back().capacity());
  s.rx.emplace_back();
  s.rx.back().reserve(std::max(len, room));
  s.rx.back().assign(data, data + len);
}

// The unread bytes: all chunk sizes minus what was already read from the front chunk. These are
// the bytes whose credit has not yet gone back to the peer.
std::size_t rx_buffered(const Stream& s) {
  std::size_t n = 0;
  for (const auto& c : s.rx) n += c.size();
  return n - s.rx_front;
}

}  // namespace

// Maps a connection or stream Error to the IoError a reader or writer receives; kinds other than
// reset, closed and timed_out become Other.
IoError io_error(const Error& e) {
  IoError::Kind kind = IoError::Kind::Other;
  switch (e.kind) {
    case ErrorKind::reset:
      kind = IoError::Kind::ConnectionReset;
      break;
    case ErrorKind::closed:
      kind = IoError::Kind::ConnectionAborted;
      break;
    case ErrorKind::timed_out:
      kind = IoError::Kind::TimedOut;
      break;
    default:
      break;
  }
  return IoError{kind, e.text};
}

// Nanoseconds on the steady clock, the unit of ngtcp2 timestamps.
ngtcp2_tstamp steady_now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

QuicConn::QuicConn(ConnHost& host, bool server, asio::any_io_executor ex)
    : timer(ex), host_(host), server_(server) {}

// Frees the ngtcp2 and GnuTLS state only if release_engine has not already freed and cleared it.
QuicConn::~QuicConn() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

// The TLS layer reaches ngtcp2 through this conn_ref, whose user_data attach_tls sets to this
// QuicConn.
ngtcp2_conn* QuicConn::conn_of(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicConn*>(ref->user_data)->conn_;
}

// Server and client differ only in the Initial handlers, and the client also handles Retry. The
// crypto callbacks come from ngtcp2's crypto helper library; the stream and connection-id
// callbacks are this class's.
void QuicConn::fill_callbacks(ngtcp2_callbacks& cb, bool server) {
  cb = {};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = on_handshake_completed;
  cb.recv_stream_data = on_recv_stream_data;
  cb.stream_open = on_stream_open;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.stream_stop_sending = on_stream_stop_sending;
  cb.acked_stream_data_offset = on_acked_stream_data;
  cb.extend_max_stream_data = on_extend_max_stream_data;
  cb.extend_max_local_streams_bidi = on_extend_max_local_bidi;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_cid;
  cb.remove_connection_id = on_remove_cid;
}

void QuicConn::fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p,
                             const ConnSettings& cs, bool server, ngtcp2_tstamp ts) {
  ngtcp2_settings_default(&s);
  s.initial_ts = ts;
  // Every ack-eliciting packet is acknowledged with the next packet out. The write path
  // holds that packet back until the woken task has answered, so the acknowledgement rides
  // with the reply instead of leaving alone when a short ack-delay timer fires.
  s.ack_thresh = 1;
  s.max_stream_window = kMaxStreamWindow;
  // Server connections stay at kServerConnWindow connection-wide unless widen_receive_window
  // raises it. Clients start at kConnWindow, and ngtcp2 may widen that up to kMaxConnWindow.
  s.max_window = server ? kServerConnWindow : kMaxConnWindow;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = kStreamWindow;
  p.initial_max_stream_data_bidi_remote = kStreamWindow;
  // Unidirectional streams are refused: the peer gets no credit for them and a stream limit of
  // zero (see below).
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = server ? kServerConnWindow : kConnWindow;
  p.initial_max_streams_bidi = kMaxStreamsBidi;
  p.initial_max_streams_uni = 0;
  // The idle timeout comes from the caller's settings, in nanoseconds.
  p.max_idle_timeout = cs.idle_timeout_ns;
  // One spare id each way, enough to move to a new path (each one used is replaced): every
  // id issued is made when the handshake ends, in the way of the first request.
  p.active_connection_id_limit = 2;
}

// Creates the server side from a client's first Initial: hd is that packet's header and d its
// datagram. retried_odcid is set when the packet answered a Retry.
std::expected<std::shared_ptr<QuicConn>, std::string> QuicConn::accept(
    ConnHost& host, const tls::Context& tls, const std::vector<std::string>& alpns,
    const ConnSettings& settings, const Datagram& d, const ngtcp2_pkt_hd& hd,
    const ngtcp2_cid* retried_odcid, asio::any_io_executor ex, ngtcp2_tstamp ts) {
  std::shared_ptr<QuicConn> c(new QuicConn(host, true, std::move(ex)));
  c->alpns_ = alpns;
  c->rx_window_ = kServerConnWindow;
  c->local_ = d.local;
  c->remote_ = d.remote;

  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  // The server's own id is random. The client's chosen destination id (hd.dcid) is registered as
  // well, so later packets that still carry it reach this connection.
  host.random_bytes({scid.data, kCidLen});
  ngtcp2_callbacks cb;
  fill_callbacks(cb, true);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fill_settings(s, p, settings, true, ts);
  s.rand_ctx.native_handle = &host;
  if (retried_odcid != nullptr) {
    // The address is proved; the first Initial's id is the original one, this one the
    // Retry's, and the token goes with the settings as ngtcp2 asks.
    p.original_dcid = *retried_odcid;
    p.retry_scid = hd.dcid;
    p.retry_scid_present = 1;
    s.token = hd.token;
  } else {
    p.original_dcid = hd.dcid;
  }
  p.stateless_reset_token_present = 1;
  // The host fills the stateless reset token that goes with scid.
  host.reset_token(p.stateless_reset_token, scid);

  ngtcp2_path path = path_of(c->local_, c->remote_);
  int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &path, hd.version, &cb, &s, &p,
                                  nullptr, c.get());
  // The conn's user pointer is this QuicConn, which the on_* callbacks recover through
  // conn_of_user.
  if (rv != 0) return std::unexpected(std::string("quic: ") + ngtcp2_strerror(rv));
  if (auto r = c->attach_tls(tls); !r) return std::unexpected(r.error());
  // Ids are registered only after TLS attaches, so a failed accept leaves no id in the host's
  // table pointing at a dropped connection.
  c->register_cid(hd.dcid);
  c->register_cid(scid);
  return c;
}

// Creates the client side: random ids both ways, the server's key pinned in link_ for the TLS
// layer to check, and an immediate flush request so the first Initial goes out.
std::expected<std::shared_ptr<QuicConn>, std::string> QuicConn::connect(
    ConnHost& host, const tls::Context& tls, std::vector<std::string> alpns, NodeId pinned,
    const ConnSettings& settings, const SockAddr& local, const SockAddr& remote,
    asio::any_io_executor ex, ngtcp2_tstamp ts) {
  std::shared_ptr<QuicConn> c(new QuicConn(host, false, std::move(ex)));
  c->alpns_ = std::move(alpns);
  c->rx_window_ = kConnWindow;
  c->link_.pinned = pinned;
  c->local_ = local;
  c->remote_ = remote;

  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  host.random_bytes({dcid.data, kCidLen});
  host.random_bytes({scid.data, kCidLen});
  ngtcp2_callbacks cb;
  fill_callbacks(cb, false);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fill_settings(s, p, settings, false, ts);
  s.rand_ctx.native_handle = &host;

  ngtcp2_path path = path_of(c->local_, c->remote_);
  int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s,
                                  &p, nullptr, c.get());
  if (rv != 0) return std::unexpected(std::string("quic: ") + ngtcp2_strerror(rv));
  if (auto r = c->attach_tls(tls); !r) return std::unexpected(r.error());
  // Only scid is registered, since incoming packets carry this side's id; the random dcid names
  // the server's side.
  c->register_cid(scid);
  host.want_flush(*c);
  return c;
}

// conn_ref lets the TLS layer find conn_ and alpns points at alpns_, so both must live as long as
// the session.
std::expected<void, std::string> QuicConn::attach_tls(const tls::Context& tls) {
  link_.conn_ref.get_conn = conn_of;
  link_.conn_ref.user_data = this;
  link_.alpns = &alpns_;
  auto session = server_ ? tls.server_session(link_) : tls.client_session(link_);
  if (!session) return std::unexpected(session.error());
  session_ = *session;
  // ngtcp2's crypto helpers take the GnuTLS session from here.
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return {};
}

// cids_ lists every id routed to this connection, so shutdown can remove them all from the host.
void QuicConn::register_cid(const ngtcp2_cid& cid) {
  cids_.push_back(cid);
  host_.add_cid(cid, *this);
}

// ---------------------------------------------------------------------------------------
// Callbacks

int QuicConn::on_handshake_completed(ngtcp2_conn*, void* user) {
  // A negotiated ALPN that tls::negotiated_alpn_ok rejects fails the connection. alpn_refused_
  // lets handle_read_error send the no-application-protocol alert and lets handshake_error name
  // the cause.
  QuicConn& c = conn_of_user(user);
  if (!tls::negotiated_alpn_ok(c.session_)) {
    c.alpn_refused_ = true;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c.state_ = State::open;
  // The waiters are not called inside the ngtcp2 callback; established_ready_ leaves that to
  // complete_ready.
  c.established_ready_ = true;
  return 0;
}

int QuicConn::on_stream_open(ngtcp2_conn* conn, std::int64_t id, void* user) {
  QuicConn& c = conn_of_user(user);
  // Streams the peer opens arrive here. Unidirectional ones are ignored; each bidirectional one
  // goes into streams_ and into incoming_ for accept_bi.
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto s = std::make_shared<Stream>(id);
  ngtcp2_conn_set_stream_user_data(conn, id, s.get());
  c.streams_.emplace(id, s);
  c.incoming_.push_back(std::move(s));
  return 0;
}

int QuicConn::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t,
                                  std::uint64_t, const std::uint8_t* data, std::size_t len,
                                  void* user, void* stream_user) {
  // Null user data means a stream this class never took, such as a unidirectional one.
  if (stream_user == nullptr) return 0;
  QuicConn& c = conn_of_user(user);
  Stream& s = stream_of(stream_user);
  // Once the reader has released the stream or it has failed, arriving bytes are discarded and
  // their credit returned at once, so the peer is not stalled.
  if (s.rx_released || s.rx_error) {
    c.give_credit(s, len);
    return 0;
  }
  std::size_t used = 0;
  // A parked read takes bytes straight into its buffer, and they are credited now. The rest wait
  // in rx and are credited when read() copies them out.
  if (len > 0 && s.read_done && s.read_filled < s.read_buf.size()) {
    // A read parks only with nothing buffered, and bytes never overtake the buffered ones.
    assert(s.rx.empty());
    used = std::min(len, s.read_buf.size() - s.read_filled);
    std::memcpy(s.read_buf.data() + s.read_filled, data, used);
    s.read_filled += used;
  }
  buffer_rx(s, data + used, len - used);
  if (used > 0) c.give_credit(s, used);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.rx_fin = true;
  assert(rx_consistent(s));
  // This only queues the wakeup; the read completes later in complete_ready, outside this
  // callback.
  c.wake_reader(s);
  return 0;
}

int QuicConn::on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                              std::uint64_t app_code, void* user, void* stream_user) {
  QuicConn& c = conn_of_user(user);
  auto it = c.streams_.find(id);
  // Streams missing from streams_ (already released) are ignored.
  if (it == c.streams_.end() || stream_user == nullptr) return 0;
  StreamPtr s = it->second;  // keeps the stream alive past the erase
  s->ng_closed = true;
  std::string why = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                        ? "stream closed (" + code_text(app_code) + ")"
                        : std::string("stream closed");
  // A close before the peer's FIN reached this side means the receiving half ended abnormally, and
  // a reader sees a reset.
  if (!s->rx_fin && !s->rx_error) {
    s->rx_error = Error{ErrorKind::reset, why};
    c.wake_reader(*s);
  }
  // Writes fail unless the FIN went out and every byte was acknowledged; a parked write fails at
  // once.
  if (!s->fin_sent || s->tx_held > 0) {
    if (!s->tx_error) s->tx_error = Error{ErrorKind::reset, why};
    if (s->write_done) std::exchange(s->write_done, nullptr)(std::unexpected(io_error(*s->tx_error)));
  }
  settle_acked(*s);
  cancel_write_deadline(*s);
  s->tx.clear();
  // The send buffers are freed and the counters zeroed, matching tx_consistent's empty case.
  s->tx_held = s->tx_unsent = s->tx_chunk = s->tx_off = s->tx_acked = 0;
  assert(tx_consistent(*s));
  // A closed stream must leave sendq_, because write_streams dereferences the pointers queued
  // there.
  if (s->queued) {
    std::erase(c.sendq_, s.get());
    s->queued = false;
  }
  c.streams_.erase(it);
  // The peer may open another stream in its place. The credit goes back in batches, so that
  // a stream per request does not cost a MAX_STREAMS packet per request.
  if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(c.conn_, id) &&
      ++c.closed_remote_bidi_ >= kStreamCreditBatch) {
    // With kMaxStreamsBidi at 128 the batch is 32: after 32 peer streams have closed, 32 more are
    // allowed in one update.
    ngtcp2_conn_extend_max_streams_bidi(c.conn_, c.closed_remote_bidi_);
    c.closed_remote_bidi_ = 0;
  }
  return 0;
}

int QuicConn::on_stream_reset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t app_code,
                              void* user, void* stream_user) {
  if (stream_user == nullptr) return 0;
  QuicConn& c = conn_of_user(user);
  Stream& s = stream_of(stream_user);
  // Runs unless every byte up to the FIN was already read. Buffered bytes are dropped with their
  // connection credit returned, and a parked read fails, losing any partial bytes.
  if (!s.rx_fin || !s.rx.empty()) {
    std::size_t buffered = rx_buffered(s);
    s.rx.clear();
    s.rx_front = 0;
    if (buffered > 0) ngtcp2_conn_extend_max_offset(c.conn_, buffered);
    s.rx_error = Error{ErrorKind::reset, "stream reset by peer (" + code_text(app_code) + ")"};
    s.read_filled = 0;
    c.wake_reader(s);
  }
  return 0;
}

int QuicConn::on_stream_stop_sending(ngtcp2_conn*, std::int64_t, std::uint64_t app_code,
                                     void*, void* stream_user) {
  if (stream_user == nullptr) return 0;
  Stream& s = stream_of(stream_user);
  // ngtcp2 also reports the host's own stop of a read that ran past its deadline; the
  // sending side stays usable then.
  if (s.rx_stopped_here) return 0;
  // A send error already set, such as a write timeout, is kept. The peer's stop still fails a
  // parked write and settles the finish waiters.
  if (!s.tx_error) {
    s.tx_error = Error{ErrorKind::reset, "stream stopped by peer (" + code_text(app_code) + ")"};
  }
  if (s.write_done) std::exchange(s.write_done, nullptr)(std::unexpected(io_error(*s.tx_error)));
  settle_acked(s);
  return 0;
}

int QuicConn::on_acked_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t,
                                   std::uint64_t len, void* user, void* stream_user) {
  if (stream_user == nullptr) return 0;
  QuicConn& c = conn_of_user(user);
  Stream& s = stream_of(stream_user);
  // len counts newly acknowledged bytes at the front of the stream's send data. Freeing them may
  // make room for a write parked at kSendLimit.
  drop_acked(s, static_cast<std::size_t>(len));
  settle_acked(s);
  if (s.write_done) c.take_writes(s);
  return 0;
}

int QuicConn::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user,
                                        void* stream_user) {
  if (stream_user == nullptr) return 0;
  QuicConn& c = conn_of_user(user);
  Stream& s = stream_of(stream_user);
  // New stream credit from the peer clears the blocked mark that write_streams set on a
  // data-blocked stream.
  s.blocked = false;
  c.queue_send(s);
  return 0;
}

int QuicConn::on_extend_max_local_bidi(ngtcp2_conn*, std::uint64_t, void* user) {
  // The peer allows more streams; complete_ready retries the parked open_bi calls.
  conn_of_user(user).opens_ready_ = true;
  return 0;
}

void QuicConn::on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx* ctx) {
  // ngtcp2's randomness comes from the host, through the rand_ctx that accept and connect set.
  static_cast<ConnHost*>(ctx->native_handle)->random_bytes({dest, len});
}

int QuicConn::on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                         void* user) {
  QuicConn& c = conn_of_user(user);
  // A new id gets the length ngtcp2 passes, random bytes and a reset token from the host, and is
  // registered for routing.
  cid->datalen = len;
  c.host_.random_bytes({cid->data, len});
  c.host_.reset_token(token, *cid);
  c.register_cid(*cid);
  return 0;
}

int QuicConn::on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  QuicConn& c = conn_of_user(user);
  c.host_.remove_cid(*cid);
  // A retired id is removed both from the host and from cids_.
  std::erase_if(c.cids_, [&](const ngtcp2_cid& x) { return ngtcp2_cid_eq(&x, cid); });
  return 0;
}

// ---------------------------------------------------------------------------------------
// Engine side

void QuicConn::on_datagram(const Datagram& d, ngtcp2_tstamp ts) {
  // release_engine has already freed conn_ in the closing, draining and dead states, so no packet
  // reaches ngtcp2 there.
  switch (state_) {
    case State::dead:
    case State::draining:
      return;
    case State::closing:
      // Every packet from a peer that has not yet seen our close gets it again.
      close_pending_ = true;
      host_.want_flush(*this);
      return;
    default:
      break;
  }
  // A server uses the local address the datagram arrived on; a client keeps its own local_.
  ngtcp2_path path = path_of(server_ ? d.local : local_, d.remote);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, d.data.data(), d.data.size(), ts);
  if (rv != 0) {
    handle_read_error(rv, ts);
    return;
  }
  // Any packet taken may call for acknowledgements or answers, so the host is asked to call
  // write_packets.
  host_.want_flush(*this);
}

void QuicConn::write_packets(std::span<std::uint8_t> buf, std::vector<std::size_t>& lens,
                             ngtcp2_tstamp ts) {
  lens.clear();
  if (state_ == State::closing) {
    // While closing, only the stored close packet is written, once per close_pending_, and only if
    // buf can hold it.
    if (close_pending_ && close_pkt_.size() <= buf.size()) {
      std::memcpy(buf.data(), close_pkt_.data(), close_pkt_.size());
      lens.push_back(close_pkt_.size());
      close_pending_ = false;
    }
    return;
  }
  if (state_ == State::dead || state_ == State::draining) return;
  write_streams(buf, lens, ts);
  // Every handle is gone and the peer has what was written: close, once what was still due
  // (the acknowledgement of the peer's last packets above all) has left.
  if (abandoned_ && state_ == State::open && all_acked()) {
    // Packets just written go out first and the close is retried on a later call. Closing now
    // would drop them, since the recursive write_packets clears lens.
    if (!lens.empty()) {
      host_.want_flush(*this);
      return;
    }
    close(0, ts);
    // The recursive call, now in the closing state, places the close packet into buf.
    write_packets(buf, lens, ts);
  }
}

void QuicConn::write_streams(std::span<std::uint8_t> buf, std::vector<std::size_t>& lens,
                             ngtcp2_tstamp ts) {
  const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const std::size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // Burst size is the send quantum divided by the path's packet size, at least 1 and at most
  // kMaxBurst or what buf fits. A quantum of 12000 with 1200-byte packets gives 10.
  std::size_t max_pkts = ngtcp2_conn_get_send_quantum(conn_) / path_max;
  max_pkts = std::clamp<std::size_t>(max_pkts, 1, std::min(kMaxBurst, buf.size() / max_udp));

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t off = 0;
  std::array<ngtcp2_vec, kMaxVecs> vecs;
  // Each pass fills at most one packet at off; when ngtcp2 asks for more stream data, the next
  // pass keeps filling the same slot.
  while (lens.size() < max_pkts && off + max_udp <= buf.size()) {
    Stream* s = nullptr;
    std::int64_t sid = -1;
    std::size_t nvec = 0;
    // The MORE flag lets ngtcp2 return WRITE_MORE when the packet still has room, so the next
    // stream in sendq_ can join it.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (!sendq_.empty()) {
      Stream* front = sendq_.front();
      nvec = unsent_vecs(*front, vecs.data(), vecs.size());
      // With no connection credit left, the stream's data is not offered, and the call still
      // writes acknowledgements and control frames. A stream with only a FIN to send (nvec 0) is
      // offered anyway.
      if (nvec == 0 || ngtcp2_conn_get_max_data_left(conn_) > 0) {
        s = front;
        sid = s->id;
        std::size_t in_vecs = 0;
        for (std::size_t i = 0; i < nvec; ++i) in_vecs += vecs[i].len;
        // The FIN is offered only when every unsent byte fits in the vectors; with more than
        // kMaxVecs chunks pending, it waits for a later pass.
        if (s->fin_wanted && in_vecs == s->tx_unsent) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      } else {
        nvec = 0;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize nwrite =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data() + off, max_udp, &ndatalen,
                                  flags, sid, vecs.data(), nvec, ts);
    // ndatalen is the number of stream bytes taken into the packet. The stream then goes to the
    // back of sendq_ if anything remains, or else leaves the queue.
    auto account = [&] {
      advance_sent(*s, static_cast<std::size_t>(ndatalen));
      // The FIN counts as sent only if ngtcp2 took every remaining byte along with it.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_unsent == 0) s->fin_sent = true;
      assert(tx_consistent(*s) && (!s->fin_sent || s->fin_wanted));
      sendq_.pop_front();
      if (s->tx_unsent > 0 || (s->fin_wanted && !s->fin_sent)) {
        sendq_.push_back(s);  // round robin among the streams with data
      } else {
        s->queued = false;
      }
    };
    if (nwrite < 0) {
      switch (nwrite) {
        // A data-blocked stream leaves the queue until on_extend_max_stream_data requeues it; a
        // stream shut for writing just leaves.
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          s->blocked = true;
          [[fallthrough]];
        case NGTCP2_ERR_STREAM_SHUT_WR:
          sendq_.pop_front();
          s->queued = false;
          continue;
        // The packet is not finished yet: account for what was taken and keep filling the same
        // buffer slot.
        case NGTCP2_ERR_WRITE_MORE:
          account();
          continue;
        default: {
          // Any other failure discards this call's packets and starts closing; the recursive call
          // then writes the close packet into buf.
          lens.clear();
          ngtcp2_connection_close_error ccerr;
          ngtcp2_connection_close_error_set_transport_error_liberr(
              &ccerr, static_cast<int>(nwrite), nullptr, 0);
          start_closing(ccerr, Error{ErrorKind::closed, std::string("connection failed: ") +
                                                            ngtcp2_strerror(static_cast<int>(nwrite))},
                        ts);
          write_packets(buf, lens, ts);
          return;
        }
      }
    }
    if (s != nullptr && ndatalen >= 0) account();
    // Zero means ngtcp2 had nothing more to send.
    if (nwrite == 0) break;
    lens.push_back(static_cast<std::size_t>(nwrite));
    off += static_cast<std::size_t>(nwrite);
  }
  // ngtcp2 reports the path it wrote on, and copying it back follows a peer whose address changed.
  // copy_addr keeps the old address when none was reported.
  copy_addr(remote_, ps.path.remote);
  if (server_) copy_addr(local_, ps.path.local);
  // Paced only once the handshake is done: before a round trip has been measured, ngtcp2
  // paces by its default first estimate (a third of a second), which would hold the next
  // flight (the client's Finished with the first request) for some 20 ms after each 1200-byte
  // handshake datagram.
  if (state_ == State::open) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

// Closing and draining end at close_deadline_; a dead connection has no timer (UINT64_MAX).
ngtcp2_tstamp QuicConn::expiry() const {
  switch (state_) {
    case State::closing:
    case State::draining:
      return close_deadline_;
    case State::dead:
      return UINT64_MAX;
    default:
      return ngtcp2_conn_get_expiry(conn_);
  }
}

void QuicConn::on_expiry(ngtcp2_tstamp ts) {
  if (state_ == State::dead) return;
  if (state_ == State::closing || state_ == State::draining) {
    // When the close period ends, the connection shuts down with the failure that fail_all stored
    // when closing began.
    if (ts >= close_deadline_) shutdown(*failure_);
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, ts);
  // Idle and handshake timeouts end the connection without a close packet; the state chooses the
  // message.
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    shutdown(Error{ErrorKind::timed_out, state_ == State::handshaking
                                             ? "handshake timed out"
                                             : "connection lost: the peer stopped answering"});
    return;
  }
  if (rv != 0) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    start_closing(ccerr, Error{ErrorKind::closed, std::string("connection failed: ") +
                                                      ngtcp2_strerror(rv)},
                  ts);
  }
}

// Delivers, after ngtcp2 has returned, the wakeups the callbacks only recorded: parked reads,
// established waiters, accepts and opens. Returns whether any completion ran.
bool QuicConn::complete_ready() {
  bool woke = false;
  for (auto& s : ready_) {
    // read_ready is cleared first so that wake_reader can queue the stream again later.
    s->read_ready = false;
    if (s->read_done) woke |= finish_read(*s);
  }
  ready_.clear();
  if (established_ready_) {
    established_ready_ = false;
    while (!established_waiters_.empty()) {
      auto done = std::move(established_waiters_.front());
      established_waiters_.pop_front();
      done(VoidResult{});
      woke = true;
    }
  }
  // Pairs queued incoming streams with waiting accept_bi calls in order; extras on either side
  // keep waiting.
  while (!incoming_.empty() && !accept_waiters_.empty()) {
    auto done = std::move(accept_waiters_.front());
    accept_waiters_.pop_front();
    auto s = std::move(incoming_.front());
    incoming_.pop_front();
    done(std::move(s));
    woke = true;
  }
  if (opens_ready_) {
    opens_ready_ = false;
    woke |= try_opens();
  }
  return woke;
}

// ---------------------------------------------------------------------------------------
// Failure and closing

Error QuicConn::handshake_error(int rv) const {
  // A pin mismatch recorded by the TLS layer takes precedence over any alert.
  if (link_.pin_mismatch) {
    return Error{ErrorKind::node_id_mismatch,
                 "handshake failed: the server did not prove node id " +
                     node_id_hex(*link_.pinned)};
  }
  // The alert ngtcp2 holds names the TLS failure; with no alert, ngtcp2's error text is used.
  std::uint8_t alert = conn_ ? ngtcp2_conn_get_tls_alert(conn_) : 0;
  if (alpn_refused_ || alert == GNUTLS_A_NO_APPLICATION_PROTOCOL) {
    return Error{ErrorKind::handshake, "handshake failed: no application protocol in common"};
  }
  if (alert != 0) {
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    return Error{ErrorKind::handshake,
                 std::string("handshake failed: ") + (name ? name : "TLS alert")};
  }
  return Error{ErrorKind::handshake, std::string("handshake failed: ") + ngtcp2_strerror(rv)};
}

void QuicConn::handle_read_error(int rv, ngtcp2_tstamp ts) {
  switch (rv) {
    // DRAINING means the peer sent its close, so no reply follows; during the handshake this
    // counts as a refusal.
    case NGTCP2_ERR_DRAINING:
      start_draining(state_ == State::handshaking
                         ? Error{ErrorKind::handshake, "handshake failed: refused by the peer"}
                         : Error{ErrorKind::closed, "connection closed by the peer"},
                     ts);
      return;
    // A dropped connection ends at once, with no close packet.
    case NGTCP2_ERR_DROP_CONN:
      shutdown(Error{ErrorKind::closed, "connection dropped"});
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      shutdown(Error{ErrorKind::timed_out, "connection lost: the peer stopped answering"});
      return;
    default:
      break;
  }
  // Other errors close with a packet: the no-application-protocol alert after an ALPN refusal, the
  // TLS alert for crypto errors, or a transport error carrying the library code.
  ngtcp2_connection_close_error ccerr;
  if (alpn_refused_) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, GNUTLS_A_NO_APPLICATION_PROTOCOL, nullptr, 0);
  } else if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  Error why = state_ == State::handshaking
                  ? handshake_error(rv)
                  : Error{ErrorKind::closed, std::string("connection failed: ") + ngtcp2_strerror(rv)};
  start_closing(ccerr, std::move(why), ts);
}

void QuicConn::start_closing(const ngtcp2_connection_close_error& ccerr, Error why,
                             ngtcp2_tstamp ts) {
  // Runs once. Waiters fail first, then a single close packet is built and kept in close_pkt_ to
  // be resent for each packet that arrives while closing.
  if (state_ == State::closing || state_ == State::draining || state_ == State::dead) return;
  fail_all(why);
  state_ = State::closing;
  close_pkt_.resize(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, close_pkt_.data(),
                                                      close_pkt_.size(), &ccerr, ts);
  // If no close packet can be written, the connection ends at once.
  if (n <= 0) {
    shutdown(std::move(why));
    return;
  }
  close_pkt_.resize(static_cast<std::size_t>(n));
  close_pending_ = true;
  // Closing and draining last three probe timeouts: with a PTO of 100 ms, 300 ms.
  close_deadline_ = ts + 3 * ngtcp2_conn_get_pto(conn_);
  // ngtcp2 is freed once the close packet is built; only the stored packet is needed from here on.
  release_engine();
  host_.want_flush(*this);
}

void QuicConn::start_draining(Error why, ngtcp2_tstamp ts) {
  if (state_ == State::closing || state_ == State::draining || state_ == State::dead) return;
  fail_all(why);
  state_ = State::draining;
  close_deadline_ = ts + 3 * ngtcp2_conn_get_pto(conn_);
  release_engine();
  host_.want_flush(*this);  // lets the endpoint arm the drain timer
}

// Records the first failure and fails every waiter with it; later failures keep the first reason.
// Reads get the error only if no FIN came, and writes only if something is still unsent or
// unacknowledged.
void QuicConn::fail_all(const Error& why) {
  if (failure_) return;
  failure_ = why;
  auto fail = [&](auto& waiters) {
    while (!waiters.empty()) {
      auto done = std::move(waiters.front());
      waiters.pop_front();
      done(std::unexpected(why));
    }
  };
  fail(established_waiters_);
  fail(accept_waiters_);
  fail(open_waiters_);
  for (auto& [id, s] : streams_) {
    if (!s->rx_fin && !s->rx_error) s->rx_error = why;
    if (s->read_done) finish_read(*s);
    if (!s->tx_error && (!s->fin_sent || s->tx_held > 0)) s->tx_error = why;
    if (s->write_done) std::exchange(s->write_done, nullptr)(std::unexpected(io_error(why)));
    settle_acked(*s);
  }
  // Parked reads were completed directly above, so queued wakeups are dropped.
  ready_.clear();
}

void QuicConn::shutdown(Error why) {
  if (state_ == State::dead) return;
  fail_all(why);
  state_ = State::dead;
  // In the final state, the ids leave the host's routing and the host is told the connection is
  // gone.
  for (const auto& cid : cids_) host_.remove_cid(cid);
  cids_.clear();
  release_engine();
  timer.cancel();
  host_.conn_gone(*this);
}

// Frees ngtcp2 and GnuTLS and lets go of every stream. Streams still held by handles see
// ng_closed, cancelled write timers and empty send buffers, and their finish waiters settle.
void QuicConn::release_engine() {
  for (auto& [id, s] : streams_) {
    s->ng_closed = true;
    settle_acked(*s);
    cancel_write_deadline(*s);
    s->tx.clear();
    s->tx_held = s->tx_unsent = s->tx_chunk = s->tx_off = s->tx_acked = 0;
  }
  streams_.clear();
  sendq_.clear();
  incoming_.clear();
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  conn_ = nullptr;
  if (session_ != nullptr) gnutls_deinit(session_);
  session_ = nullptr;
}

// An application close: CONNECTION_CLOSE with the given code, and "connection closed" as the local
// reason.
void QuicConn::close(std::uint64_t app_code, ngtcp2_tstamp ts) {
  if (state_ == State::dead || state_ == State::closing || state_ == State::draining) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(&ccerr, app_code, nullptr, 0);
  start_closing(ccerr, Error{ErrorKind::closed, "connection closed"}, ts);
}

// Called once every handle is gone. During the handshake it closes at once; otherwise
// write_packets closes once all data is acknowledged.
void QuicConn::abandon(ngtcp2_tstamp ts) {
  abandoned_ = true;
  if (state_ == State::handshaking) {
    close(0, ts);
  } else {
    host_.want_flush(*this);  // the write path closes once everything has left
  }
}

bool QuicConn::all_acked() const {
  // A stream counts as done when it failed, or when it holds nothing unacknowledged and any FIN it
  // wanted is sent.
  return std::ranges::all_of(streams_, [](const auto& kv) {
    const Stream& s = *kv.second;
    return s.tx_error || (s.tx_held == 0 && (!s.fin_wanted || s.fin_sent));
  });
}

// ---------------------------------------------------------------------------------------
// Application side

void QuicConn::queue_send(Stream& s) {
  // Queues a stream at most once and only with unsent bytes or an unsent FIN. Blocked streams wait
  // for on_extend_max_stream_data.
  if (s.queued || s.blocked || s.ng_closed) return;
  if (s.tx_unsent == 0 && !(s.fin_wanted && !s.fin_sent)) return;
  s.queued = true;
  sendq_.push_back(&s);
  host_.want_flush(*this);
}

void QuicConn::wake_reader(Stream& s) {
  if (!s.read_done || s.read_ready) return;
  auto it = streams_.find(s.id);
  // A stream no longer in streams_ completes its read at once, since no later complete_ready would
  // name it. Otherwise the wakeup is queued once, guarded by read_ready.
  if (it == streams_.end()) {
    finish_read(s);
    return;
  }
  s.read_ready = true;
  ready_.push_back(it->second);
}

// Completes a parked read if it has bytes, the end of the stream or an error to give.
bool QuicConn::finish_read(Stream& s) {
  // Copied bytes are returned before any error or end is reported, so a reset never hides data the
  // read already took.
  if (s.read_filled > 0) {
    s.read_buf = {};
    std::exchange(s.read_done, nullptr)(std::exchange(s.read_filled, 0));
  } else if (s.rx_error) {
    s.read_buf = {};
    std::exchange(s.read_done, nullptr)(std::unexpected(io_error(*s.rx_error)));
  } else if (s.rx_fin && s.rx.empty()) {
    s.read_buf = {};
    std::exchange(s.read_done, nullptr)(std::size_t{0});
  } else {
    return false;
  }
  return true;
}

void QuicConn::give_credit(Stream& s, std::size_t n) {
  if (conn_ == nullptr || n == 0) return;
  // Returns n bytes of credit on both the stream and the connection, or on the connection alone
  // once ngtcp2 has closed the stream.
  if (!s.ng_closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  host_.want_flush(*this);
}

void QuicConn::take_writes(Stream& s) {
  if (s.tx_error) {
    s.write_buf = {};
    std::exchange(s.write_done, nullptr)(std::unexpected(io_error(*s.tx_error)));
    return;
  }
  // Takes as much of the parked write as fits below kSendLimit and completes it with that count.
  // With no room, the write stays parked until acknowledgements free space. With 900 KiB held, a
  // 300 KiB write has 124 KiB taken.
  std::size_t space = kSendLimit - std::min(kSendLimit, s.tx_held);
  if (space == 0) return;
  std::size_t n = std::min(space, s.write_buf.size());
  append_tx(s, s.write_buf.first(n));
  s.write_buf = {};
  queue_send(s);
  std::exchange(s.write_done, nullptr)(n);
}

bool QuicConn::try_opens() {
  bool opened = false;
  while (!open_waiters_.empty()) {
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    // Opens a stream for each parked open_bi until the peer's stream limit is reached; the rest
    // wait for on_extend_max_local_bidi.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return opened;
    auto done = std::move(open_waiters_.front());
    open_waiters_.pop_front();
    opened = true;
    if (rv != 0) {
      done(std::unexpected(Error{ErrorKind::closed, std::string("cannot open a stream: ") +
                                                        ngtcp2_strerror(rv)}));
      continue;
    }
    auto s = std::make_shared<Stream>(id);
    ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
    streams_.emplace(id, s);
    done(std::move(s));
  }
  return opened;
}

void QuicConn::wait_established(Completion<VoidResult> done) {
  // Fails with the stored failure, completes at once when open, or else waits for complete_ready.
  if (failure_) return done(std::unexpected(*failure_));
  if (state_ == State::open) return done(VoidResult{});
  established_waiters_.push_back(std::move(done));
}

void QuicConn::accept_bi(Completion<std::expected<StreamPtr, Error>> done) {
  // Queued streams are handed out before the failure is checked.
  if (!incoming_.empty()) {
    auto s = std::move(incoming_.front());
    incoming_.pop_front();
    return done(std::move(s));
  }
  if (failure_) return done(std::unexpected(*failure_));
  accept_waiters_.push_back(std::move(done));
}

void QuicConn::open_bi(Completion<std::expected<StreamPtr, Error>> done) {
  if (failure_) return done(std::unexpected(*failure_));
  open_waiters_.push_back(std::move(done));
  // Outside the open state, the request stays parked.
  if (state_ == State::open) try_opens();
}

void QuicConn::read(const StreamPtr& sp, std::span<std::uint8_t> buf,
                    Completion<SizeResult> done) {
  Stream& s = *sp;
  // One read at a time per stream. Buffered bytes are copied and credited first; with none, an
  // error or end is reported, or else the read parks its buffer for on_recv_stream_data to fill.
  if (s.read_done) {
    return done(std::unexpected(IoError{IoError::Kind::Other, "a read is already waiting"}));
  }
  if (buf.empty()) return done(std::size_t{0});
  std::size_t copied = 0;
  // With chunks of 5 and 10 bytes, rx_front 2 and a 6-byte buffer: 3 bytes come from the first
  // chunk, which is freed, and 3 from the second, leaving rx_front at 3.
  while (copied < buf.size() && !s.rx.empty()) {
    auto& front = s.rx.front();
    std::size_t take = std::min(buf.size() - copied, front.size() - s.rx_front);
    std::memcpy(buf.data() + copied, front.data() + s.rx_front, take);
    copied += take;
    s.rx_front += take;
    if (s.rx_front == front.size()) {
      s.rx.pop_front();
      s.rx_front = 0;
    }
  }
  assert(rx_consistent(s));
  if (copied > 0) {
    give_credit(s, copied);
    return done(copied);
  }
  // Errors and the end are reported only after every buffered byte is read.
  if (s.rx_error) return done(std::unexpected(io_error(*s.rx_error)));
  if (s.rx_fin) return done(std::size_t{0});
  s.read_buf = buf;
  s.read_filled = 0;
  s.read_done = std::move(done);
}

void QuicConn::write(const StreamPtr& sp, std::span<const std::uint8_t> data,
                     Completion<SizeResult> done) {
  Stream& s = *sp;
  // The checks run in order: stream error, write after finish, a second parked write. The caller's
  // data must stay valid until done runs, because write_buf only refers to it.
  if (s.tx_error) return done(std::unexpected(io_error(*s.tx_error)));
  if (s.fin_wanted) {
    return done(std::unexpected(IoError{IoError::Kind::BrokenPipe, "write after finish"}));
  }
  if (s.write_done) {
    return done(std::unexpected(IoError{IoError::Kind::Other, "a write is already waiting"}));
  }
  if (data.empty()) return done(std::size_t{0});
  s.write_buf = data;
  s.write_done = std::move(done);
  take_writes(s);
}

// Completes once every written byte is acknowledged, or with the send error.
void QuicConn::acknowledged(const StreamPtr& sp, Completion<FinishResult> done) {
  Stream& s = *sp;
  if (s.acked_done) {
    return done(std::unexpected(IoError{IoError::Kind::Other, "already waiting for acknowledgement"}));
  }
  s.acked_done = std::move(done);
  settle_acked(s);
}

// Completes once ngtcp2 has closed the stream, or with the send error.
void QuicConn::ended(const StreamPtr& sp, Completion<FinishResult> done) {
  Stream& s = *sp;
  if (s.ended_done) {
    return done(std::unexpected(IoError{IoError::Kind::Other, "already waiting for the end"}));
  }
  s.ended_done = std::move(done);
  settle_acked(s);
}

void QuicConn::finish(const StreamPtr& sp, Completion<FinishResult> done) {
  Stream& s = *sp;
  if (s.tx_error) return done(std::unexpected(io_error(*s.tx_error)));
  // Completes right after queueing the FIN; acknowledgement is awaited separately through
  // acknowledged() or ended(). A repeated call only completes again.
  if (!s.fin_wanted) {
    s.fin_wanted = true;
    queue_send(s);
  }
  done(FinishResult{});
}

// The reader is done. Buffered bytes are dropped with their credit returned, later arrivals are
// discarded in on_recv_stream_data, and the peer is asked to stop sending unless the receiving
// half has already ended.
void QuicConn::release_rx(const StreamPtr& sp) {
  Stream& s = *sp;
  s.rx_released = true;
  disarm_read_deadline(s);
  std::size_t buffered = rx_buffered(s);
  s.rx.clear();
  s.rx_front = 0;
  if (conn_ == nullptr) return;
  if (buffered > 0) {
    ngtcp2_conn_extend_max_offset(conn_, buffered);
    host_.want_flush(*this);
  }
  if (!s.ng_closed && !s.rx_fin && !s.rx_error) {
    ngtcp2_conn_shutdown_stream_read(conn_, s.id, 0);
    host_.want_flush(*this);
  }
}

void QuicConn::arm_read_deadline(const StreamPtr& sp, std::chrono::steady_clock::time_point at) {
  Stream& s = *sp;
  disarm_read_deadline(s);
  // Arming replaces any earlier read deadline; nothing is armed once the receiving half is over.
  if (s.rx_released || s.rx_fin || s.rx_error) return;
  const std::uint64_t deadline = s.rx_deadline;
  // The timer holds neither the connection nor the stream; a stale one finds them gone or
  // the deadline renumbered.
  auto t = std::make_shared<asio::steady_timer>(timer.get_executor(), at);
  s.rx_timer = t;
  t->async_wait([t, conn = weak_from_this(), stream = std::weak_ptr<Stream>(sp),
                 deadline](const std::error_code& ec) {
    if (ec) return;
    auto c = conn.lock();
    auto st = stream.lock();
    if (c && st) c->expire_read(*st, deadline);
  });
}

void QuicConn::disarm_read_deadline(Stream& s) {
  ++s.rx_deadline;
  if (auto t = s.rx_timer.lock()) t->cancel();
  s.rx_timer.reset();
}

void QuicConn::expire_read(Stream& s, std::uint64_t deadline) {
  // A stale deadline, or one on a receiving half already over, does nothing. Otherwise reading
  // fails with timed_out, buffered bytes are dropped and credited, and the peer is told to stop;
  // rx_stopped_here keeps that stop from failing the send side.
  if (deadline != s.rx_deadline || s.rx_released || s.rx_fin || s.rx_error) return;
  s.rx_timer.reset();
  s.rx_error = Error{ErrorKind::timed_out, "read timed out"};
  const std::size_t buffered = rx_buffered(s);
  s.rx.clear();
  s.rx_front = 0;
  if (conn_ != nullptr) {
    if (buffered > 0) ngtcp2_conn_extend_max_offset(conn_, buffered);
    s.rx_stopped_here = true;
    if (!s.ng_closed) ngtcp2_conn_shutdown_stream_read(conn_, s.id, 0);
    host_.want_flush(*this);
  }
  // A read whose wakeup is already queued is finished by complete_ready instead.
  if (s.read_done && !s.read_ready) finish_read(s);
}

void QuicConn::arm_write_deadline(const StreamPtr& sp, std::chrono::steady_clock::time_point at) {
  Stream& s = *sp;
  cancel_write_deadline(s);
  // Replaces any earlier write deadline; none is armed once the stream has closed or failed.
  if (s.ng_closed || s.tx_error) return;
  const std::uint64_t deadline = s.tx_deadline;
  // Held like the read deadline's timer: a stale one finds the stream gone or renumbered.
  auto t = std::make_shared<asio::steady_timer>(timer.get_executor(), at);
  s.tx_timer = t;
  t->async_wait([t, conn = weak_from_this(), stream = std::weak_ptr<Stream>(sp),
                 deadline](const std::error_code& ec) {
    if (ec) return;
    auto c = conn.lock();
    auto st = stream.lock();
    if (c && st) c->expire_write(*st, deadline);
  });
}

void QuicConn::expire_write(Stream& s, std::uint64_t deadline) {
  if (deadline != s.tx_deadline || s.ng_closed || s.tx_error) return;
  s.tx_timer.reset();
  if (s.fin_sent && s.tx_held == 0) return;  // everything is through
  // Otherwise the send half is reset, a parked write fails, and waiting finish calls settle with
  // the error.
  s.tx_error = Error{ErrorKind::timed_out, "write timed out"};
  if (conn_ != nullptr) {
    ngtcp2_conn_shutdown_stream_write(conn_, s.id, 0);
    host_.want_flush(*this);
  }
  if (s.write_done) {
    s.write_buf = {};
    std::exchange(s.write_done, nullptr)(std::unexpected(io_error(*s.tx_error)));
  }
  settle_acked(s);
}

void QuicConn::widen_receive_window(std::uint64_t window) {
  // Raises the connection-wide receive window by the difference; a smaller or equal value changes
  // nothing. Going from 512 KiB to 4 MiB returns 3.5 MiB of credit.
  if (conn_ == nullptr || window <= rx_window_) return;
  ngtcp2_conn_extend_max_offset(conn_, window - rx_window_);
  rx_window_ = window;
  host_.want_flush(*this);
}

void QuicConn::release_tx(const StreamPtr& sp) {
  Stream& s = *sp;
  // The writer is done: a FIN is queued unless the stream has already closed, failed or finished.
  if (conn_ == nullptr || s.ng_closed || s.tx_error || s.fin_wanted) return;
  s.fin_wanted = true;
  queue_send(s);
}

}  // namespace qmh::p2p
