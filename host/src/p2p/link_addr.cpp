/*
 * Formats and parses the text form of IpAddr: dotted IPv4 or bracketed IPv6 in its shortest
 * canonical form with an optional decimal scope, followed by a colon and the decimal port. It also
 * checks whether a link address lists a direct IP. Parsing leaves the address bytes to inet_pton.
 */
#include "p2p/link_addr.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <charconv>

namespace qmh::p2p {
namespace {

// Writes a 16-bit group in lowercase hex without leading zeros but always at least one digit:
// 0x00a0 gives "a0" and 0 gives "0".
void append_hex16(std::string& out, unsigned v) {
  static constexpr char digits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xf;
    if (d != 0 || started || shift == 0) {
      out.push_back(digits[d]);
      started = true;
    }
  }
}

void append_dotted(std::string& out, const std::uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i) out.push_back('.');
    out += std::to_string(b[i]);
  }
}

// RFC 5952: lowercase, no leading zeros, the longest run of two or more zero groups (the
// first of equal runs) as "::", and IPv4-mapped addresses with the IPv4 part dotted.
std::string ipv6_text(const std::array<std::uint8_t, 16>& b) {
  std::string out;
  // Ten zero bytes followed by two 0xff bytes mark an IPv4-mapped address, which is written with
  // its last four bytes dotted.
  bool mapped = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
                b[10] == 0xff && b[11] == 0xff;
  if (mapped) {
    out.append("::ffff:");
    append_dotted(out, b.data() + 12);
    return out;
  }
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = (b[2 * i] << 8) | b[2 * i + 1];
  // A later run replaces the best only if it is strictly longer, so the first of equal runs wins.
  // Groups 1:0:0:2:0:0:0:3 give best 4 and length 3, printed as 1:0:0:2::3.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group stays written as 0, not as ::.
  if (best_len < 2) best = -1;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (i > 0 && i != best + best_len) out.push_back(':');
    append_hex16(out, g[i]);
  }
  return out;
}

}  // namespace

bool has_direct_ip(const LinkAddr& addr) {
  return std::ranges::any_of(addr.addrs, [](const TransportAddr& a) {
    return std::holds_alternative<IpAddr>(a);
  });
}

std::string ip_addr_text(const IpAddr& a) {
  std::string out;
  if (!a.v6) {
    append_dotted(out, a.bytes.data());
  } else {
    out.push_back('[');
    out.append(ipv6_text(a.bytes));
    if (a.scope_id != 0) {
      out.push_back('%');
      out.append(std::to_string(a.scope_id));
    }
    out.push_back(']');
  }
  out.push_back(':');
  out.append(std::to_string(a.port));
  return out;
}

std::optional<IpAddr> parse_ip_addr(std::string_view text) {
  // The port follows the last colon, so the colons inside a bracketed IPv6 address stay with the
  // host part.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end check refuses trailing text such as "80x"; the range check refuses ports such as
  // 70000.
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty() ||
      port > 65535) {
    return std::nullopt;
  }
  IpAddr a;
  a.port = static_cast<std::uint16_t>(port);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (auto pct = host.find('%'); pct != std::string_view::npos) {
      std::string_view scope = host.substr(pct + 1);
      auto [e, c] = std::from_chars(scope.data(), scope.data() + scope.size(), a.scope_id);
      if (c != std::errc{} || e != scope.data() + scope.size() || scope.empty()) return std::nullopt;
      host = host.substr(0, pct);
    }
    a.v6 = true;
    std::string h(host);
    if (inet_pton(AF_INET6, h.c_str(), a.bytes.data()) != 1) return std::nullopt;
    return a;
  }
  // Unbracketed text is read as IPv4 only, so a bare IPv6 address without brackets is refused.
  std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

}  // namespace qmh::p2p
