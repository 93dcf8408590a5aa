/*
 * Collects the host's interface addresses on Windows through GetAdaptersAddresses, without
 * anycast, multicast and DNS-server entries. It keeps the unicast IPv4 and, when asked, IPv6
 * addresses of adapters that are operationally up, each with the caller's port. The result is
 * sorted and deduplicated as in the POSIX version.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "p2p/interfaces.h"

namespace qmh::p2p {

std::vector<IpAddr> interface_addrs(bool with_v6, std::uint16_t port) {
  std::vector<IpAddr> out;
  constexpr ULONG kFlags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list may grow between the call that gives its size and the next: a few tries.
  std::vector<std::uint64_t> buf(16384 / sizeof(std::uint64_t));
  // Starting at overflow makes the loop run at least once. It stops on success, on any other
  // error, or after four tries.
  ULONG r = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && r == ERROR_BUFFER_OVERFLOW; ++attempt) {
    // The buffer is a vector of uint64_t so the adapter structures placed in it are 8-byte
    // aligned; its size is passed in bytes.
    auto size = static_cast<ULONG>(buf.size() * sizeof(std::uint64_t));
    r = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                             reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    // On overflow, size holds the bytes needed. Adding one element covers a count that is not a
    // multiple of 8: 20001 bytes gives 2501 elements, that is 20008 bytes.
    if (r == ERROR_BUFFER_OVERFLOW) buf.resize(size / sizeof(std::uint64_t) + 1);
  }
  // Still overflowing after four tries, or any other failure, yields an empty list.
  if (r != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      IpAddr ip;
      ip.port = port;
      if (sa->sa_family == AF_INET) {
        std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
      } else if (with_v6 && sa->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
        ip.v6 = true;
        std::memcpy(ip.bytes.data(), &sin6->sin6_addr, 16);
        ip.scope_id = sin6->sin6_scope_id;
      } else {
        continue;
      }
      out.push_back(ip);
    }
  }
  auto key = [](const IpAddr& a) { return std::tie(a.v6, a.bytes, a.scope_id, a.port); };
  std::ranges::sort(out, [&](const IpAddr& x, const IpAddr& y) { return key(x) < key(y); });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace qmh::p2p
