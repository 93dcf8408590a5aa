/*
 * Collects the host's interface addresses on POSIX systems through getifaddrs. Only interfaces
 * flagged up are used, IPv4 always and IPv6 only when asked, and each entry gets the caller's
 * port; the list is then sorted and deduplicated.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "p2p/interfaces.h"

namespace qmh::p2p {

std::vector<IpAddr> interface_addrs(bool with_v6, std::uint16_t port) {
  std::vector<IpAddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  // Entries of the getifaddrs list can have no address at all, so they are skipped along with
  // interfaces that are down.
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || !(i->ifa_flags & IFF_UP)) continue;
    IpAddr a;
    a.port = port;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      std::memcpy(a.bytes.data(), &sin->sin_addr, 4);
    } else if (with_v6 && i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      a.v6 = true;
      std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
      a.scope_id = sin6->sin6_scope_id;
    } else {
      continue;
    }
    out.push_back(a);
  }
  freeifaddrs(list);
  // Sorting on this key puts IPv4 before IPv6 and brings equal entries next to each other, so
  // std::unique (using IpAddr's defaulted ==) can drop the repeats.
  auto key = [](const IpAddr& a) { return std::tie(a.v6, a.bytes, a.scope_id, a.port); };
  std::ranges::sort(out, [&](const IpAddr& x, const IpAddr& y) { return key(x) < key(y); });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace qmh::p2p
