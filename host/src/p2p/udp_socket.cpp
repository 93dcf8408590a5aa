// What both systems' sockets share: opening and binding, reading the bound address, the
// local address of a datagram from its packet info, addresses in the socket's own family,
// and closing.
#include "p2p/udp_socket.h"

#include <cstring>

#include <asio/ip/v6_only.hpp>

namespace qmh::p2p {

// Any family other than IPv4 or IPv6, including an empty address with len 0, counts as
// unspecified; send then leaves the source to the kernel.
bool SockAddr::is_unspecified() const {
  if (family() == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    return IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr);
  }
  if (family() == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr == INADDR_ANY;
  }
  return true;
}

std::expected<UdpSocket, UdpSocket::OpenError> UdpSocket::open_any(asio::any_io_executor ex) {
  UdpSocket s;
  s.socket_ = std::make_unique<asio::ip::udp::socket>(ex);
  std::error_code ec;
  // Opening, clearing v6_only and binding the wildcard on port 0 are done in order; a failure at
  // any step falls back to IPv4.
  s.socket_->open(asio::ip::udp::v6(), ec);
  // Set explicitly: the default differs between systems.
  if (!ec) s.socket_->set_option(asio::ip::v6_only(false), ec);
  if (!ec) s.socket_->bind({asio::ip::address_v6::any(), 0}, ec);
  if (ec) {
    // No IPv6 on this host: IPv4 alone.
    std::error_code ignored;
    s.socket_->close(ignored);
    // dual_stack and to_socket_family read family_, so it must change along with the socket.
    s.family_ = AF_INET;
    s.socket_->open(asio::ip::udp::v4(), ec);
    if (ec) return std::unexpected(OpenError{"udp socket", ec.value()});
    s.socket_->bind({asio::ip::address_v4::any(), 0}, ec);
    if (ec) return std::unexpected(OpenError{"udp bind", ec.value()});
  }
  // Non-blocking at the descriptor, so direct system calls on the native handle return at once
  // instead of waiting.
  s.socket_->native_non_blocking(true, ec);
  if (ec) return std::unexpected(OpenError{"udp socket", ec.value()});
  return s;
}

std::error_code UdpSocket::read_bound() {
  std::error_code ec;
  const auto local = socket_->local_endpoint(ec);
  if (ec) return ec;
  // Cleared first so that bytes past the endpoint's own size stay zero.
  bound_ = {};
  std::memcpy(&bound_.storage, local.data(), local.size());
  bound_.len = static_cast<socklen_t>(local.size());
  // local_v4 builds addresses from this port alone.
  port_ = local.port();
  return {};
}

SockAddr UdpSocket::local_v6(const in6_addr& addr, std::uint32_t ifindex) const {
  // Starting from bound_ keeps the family and port; the scope id is kept only for link-local
  // addresses, which need the interface index.
  SockAddr local = bound_;
  auto* l = reinterpret_cast<sockaddr_in6*>(&local.storage);
  l->sin6_addr = addr;
  l->sin6_scope_id = IN6_IS_ADDR_LINKLOCAL(&addr) ? ifindex : 0;
  return local;
}

SockAddr UdpSocket::local_v4(const in_addr& addr) const {
  SockAddr v4;
  auto* l = reinterpret_cast<sockaddr_in*>(&v4.storage);
  l->sin_family = AF_INET;
  l->sin_port = htons(port_);
  l->sin_addr = addr;
  v4.len = sizeof(sockaddr_in);
  return to_socket_family(v4);
}

SockAddr UdpSocket::to_socket_family(const SockAddr& a) const {
  // Returned unchanged on an IPv4-only socket, or when the address is not IPv4.
  if (family_ != AF_INET6 || a.family() != AF_INET) return a;
  auto* v4 = reinterpret_cast<const sockaddr_in*>(&a.storage);
  SockAddr out;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = v4->sin_port;
  // The mapped form is ten zero bytes (out starts zeroed), then 0xff 0xff, then the four IPv4
  // bytes.
  v6->sin6_addr.s6_addr[10] = 0xff;
  v6->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&v6->sin6_addr.s6_addr[12], &v4->sin_addr, 4);
  out.len = sizeof(sockaddr_in6);
  return out;
}

void UdpSocket::close() {
  // Does nothing for a moved-from object or a socket already closed.
  if (socket_ && socket_->is_open()) {
    std::error_code ec;
    socket_->close(ec);
  }
}

}  // namespace qmh::p2p
