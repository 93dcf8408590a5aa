// The host's interface addresses, as direct IP entries with a given port.
#pragma once

#include <cstdint>
#include <vector>

#include "p2p/link_addr.h"

namespace qmh::p2p {

// Every address of every interface that is up, IPv4 and, when `with_v6`, IPv6 (link-local
// ones with their interface as scope id); sorted, without duplicates.
std::vector<IpAddr> interface_addrs(bool with_v6, std::uint16_t port);

}  // namespace qmh::p2p
