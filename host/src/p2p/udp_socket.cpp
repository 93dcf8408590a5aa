// What both systems' sockets share: addresses in the socket's own family.
#include "p2p/udp_socket.h"

#include <cstring>

namespace qmh::p2p {

SockAddr UdpSocket::to_socket_family(const SockAddr& a) const {
  if (family_ != AF_INET6 || a.family() != AF_INET) return a;
  auto* v4 = reinterpret_cast<const sockaddr_in*>(&a.storage);
  SockAddr out;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = v4->sin_port;
  v6->sin6_addr.s6_addr[10] = 0xff;
  v6->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&v6->sin6_addr.s6_addr[12], &v4->sin_addr, 4);
  out.len = sizeof(sockaddr_in6);
  return out;
}

}  // namespace qmh::p2p
