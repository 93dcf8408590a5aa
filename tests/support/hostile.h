// Peers that hold neither the pair token nor a paired phone, for the tests and benchmarks of
// the device link's admission: half-open handshakes (a client's first datagram and nothing
// after it), and connections that complete their handshake and send a request with a wrong
// token.
#pragma once

#include <sodium.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame.h"
#include "p2p/endpoint.h"
#include "p2p/quic_conn.h"
#include "p2p/tls_gnutls.h"

namespace qmh::testing {

// Sends client Initials, each the first datagram of a new connection (a fresh connection id
// and TLS ClientHello), from one UDP socket of its own, and reads nothing.
class HalfOpen final : p2p::ConnHost {
 public:
  HalfOpen(std::uint16_t port, std::string alpn = "qel-mobile/link/0")
      : socket_(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        host_(asio::ip::address_v4::loopback(), port),
        tls_(p2p::tls::Context::make(nullptr)),
        alpns_{std::move(alpn)} {
    std::memcpy(&local_.storage, socket_.local_endpoint().data(), socket_.local_endpoint().size());
    local_.len = static_cast<socklen_t>(socket_.local_endpoint().size());
    std::memcpy(&remote_.storage, host_.data(), host_.size());
    remote_.len = static_cast<socklen_t>(host_.size());
  }

  // Sends one Initial; false when none could be made or sent.
  bool send_one() {
    if (!tls_) return false;
    p2p::NodeId any{};
    auto c = p2p::QuicConn::connect(*this, *tls_, alpns_, any, {30'000'000'000ULL}, local_,
                                    remote_, io_.get_executor(), p2p::steady_now());
    if (!c) return false;
    buf_.resize(64 * 1500);
    (*c)->write_packets(buf_, lens_, p2p::steady_now());
    if (lens_.empty()) return false;
    std::error_code ec;
    socket_.send_to(asio::buffer(buf_.data(), lens_.front()), host_, 0, ec);
    (*c)->terminate(p2p::Error{p2p::ErrorKind::closed, "half-open"});
    return !ec;
  }

 private:
  void add_cid(const ngtcp2_cid&, p2p::QuicConn&) override {}
  void remove_cid(const ngtcp2_cid&) override {}
  void reset_token(std::uint8_t* token, const ngtcp2_cid&) override {
    std::memset(token, 0, NGTCP2_STATELESS_RESET_TOKENLEN);
  }
  void random_bytes(std::span<std::uint8_t> out) override { randombytes_buf(out.data(), out.size()); }
  void want_flush(p2p::QuicConn&) override {}
  void conn_gone(p2p::QuicConn&) override {}

  asio::io_context io_;
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint host_;
  std::expected<p2p::tls::Context, std::string> tls_;
  std::vector<std::string> alpns_;
  p2p::SockAddr local_, remote_;
  std::vector<std::uint8_t> buf_;
  std::vector<std::size_t> lens_;
};

// One request frame with `payload` on a new stream of `conn`; the first reply's JSON, or none.
inline asio::awaitable<std::optional<std::string>> request_on(p2p::Connection& conn,
                                                              std::string payload) {
  auto s = co_await conn.open_bi();
  if (!s) co_return std::nullopt;
  if (!co_await write_frame_payload(s->send, payload)) co_return std::nullopt;
  (void)co_await s->send.finish();
  auto reply = co_await read_frame_payload(s->recv);
  if (!reply) co_return std::nullopt;
  co_return std::string(*reply);
}

inline std::string ping_json(std::string_view token) {
  return R"({"rpc":"ping","token":")" + std::string(token) + "\"}";
}

inline constexpr std::string_view kPong = R"({"result":"pong"})";

}  // namespace qmh::testing
