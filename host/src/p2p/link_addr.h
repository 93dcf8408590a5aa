// The link address: a snapshot of where an endpoint can be reached (its node id and its
// relay, direct IP and custom-transport addresses), and its JSON form.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <string>
#include <variant>
#include <vector>

#include "p2p/node_key.h"

namespace qmh::p2p {

struct RelayAddr {
  std::string url;
  friend bool operator==(const RelayAddr&, const RelayAddr&) = default;
};

// A UDP socket address. IPv4 addresses are the 4 bytes in network order; `scope_id` is
// meaningful for IPv6 only.
struct IpAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  std::uint32_t scope_id = 0;
  std::uint16_t port = 0;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

// Custom-transport data of up to kInlineCustomBytes bytes is held inline, longer data on the
// heap; the JSON form says which.
inline constexpr std::size_t kInlineCustomBytes = 30;

struct CustomAddr {
  std::uint64_t id = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const CustomAddr&, const CustomAddr&) = default;
};

using TransportAddr = std::variant<RelayAddr, IpAddr, CustomAddr>;

struct LinkAddr {
  NodeId id{};
  std::vector<TransportAddr> addrs;
};

bool has_direct_ip(const LinkAddr& addr);

// "a.b.c.d:port", or "[v6]:port" with the address in RFC 5952 form and "%scope" when the
// scope id is not 0.
std::string ip_addr_text(const IpAddr& a);

// Reads "a.b.c.d:port" or "[v6]:port" ("%scope" allowed, in decimal). Nothing otherwise.
std::optional<IpAddr> parse_ip_addr(std::string_view text);

}  // namespace qmh::p2p
