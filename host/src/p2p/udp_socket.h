// The endpoint's UDP socket: one dual-stack socket on all interfaces (IPv4 alone where the
// host has no IPv6), read and written in batches: recvmmsg in, and sendmmsg of UDP GSO
// groups out, with the local address of each datagram carried in packet-info messages.
// On Windows: one datagram per WSARecvMsg and WSASendMsg, no GSO.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace qmh::p2p {

// A socket address with its length, as ngtcp2 paths hold them.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  bool is_unspecified() const;
};

// One received datagram; `data` points into the batch's buffers.
struct Datagram {
  SockAddr remote;
  SockAddr local;  // the address the datagram was sent to
  std::span<std::uint8_t> data;
};

class UdpSocket {
 public:
  static constexpr std::size_t kRecvBatch = 64;
  static constexpr std::size_t kRecvBufSize = 65536;

  static std::expected<UdpSocket, std::string> bind_all_interfaces(asio::any_io_executor ex);

  UdpSocket(UdpSocket&&) noexcept = default;
  UdpSocket& operator=(UdpSocket&&) noexcept = default;

  asio::ip::udp::socket& socket() { return *socket_; }
  std::uint16_t port() const { return port_; }
  bool dual_stack() const { return family_ == AF_INET6; }
  // The bound address: the wildcard of the socket's family and the bound port.
  const SockAddr& bound() const { return bound_; }
  // An address in the socket's family: IPv4 becomes IPv4-mapped on a dual-stack socket.
  SockAddr to_socket_family(const SockAddr& a) const;

  // Takes the datagrams waiting, at most kRecvBatch, without blocking. Returns how many (0
  // when none waits); an error other than "would block" is returned as -errno.
  int receive(std::vector<Datagram>& out);

  // Sends packets laid end to end in `buf`, of lengths `lens`, from `local` (the wildcard
  // lets the kernel choose) to `remote`. Returns how many packets the kernel took; fewer
  // than all means the socket's buffer is full (or a hard error, also reported as taken,
  // since QUIC treats it as loss).
  std::size_t send(const SockAddr& local, const SockAddr& remote, const std::uint8_t* buf,
                   std::span<const std::size_t> lens);

  void close();

 private:
  UdpSocket() = default;
  // Opens a dual-stack IPv6 socket on an ephemeral port (IPv4 alone where there is no IPv6),
  // non-blocking. On failure, the step ("udp socket" or "udp bind") and the OS error code.
  struct OpenError {
    const char* step;
    int code;
  };
  static std::expected<UdpSocket, OpenError> open_any(asio::any_io_executor ex);
  // Reads the bound address and port back from the socket.
  std::error_code read_bound();
  // The local address of a datagram whose packet info names `addr` (and, for IPv6, the
  // interface index).
  SockAddr local_v6(const in6_addr& addr, std::uint32_t ifindex) const;
  SockAddr local_v4(const in_addr& addr) const;

  std::unique_ptr<asio::ip::udp::socket> socket_;
  int family_ = AF_INET6;
  std::uint16_t port_ = 0;
  SockAddr bound_;
  bool gso_ = false;
  std::unique_ptr<std::uint8_t[]> rx_buffers_;
#ifdef _WIN32
  void* recv_msg_ = nullptr;  // WSARecvMsg, looked up for this socket
#endif
};

}  // namespace qmh::p2p
