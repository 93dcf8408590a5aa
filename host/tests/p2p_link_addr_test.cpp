// The text forms of the link address: IP entries and address parsing.
#include <gtest/gtest.h>

#include "p2p/link_addr.h"

namespace qmh::p2p {
namespace {

// Packs up to eight 16-bit groups high byte first into consecutive bytes, so group 0x2001 becomes
// 0x20 then 0x01; bytes after the listed groups keep their default values.
IpAddr v6(std::initializer_list<std::uint16_t> groups, std::uint16_t port, std::uint32_t scope = 0) {
  IpAddr a;
  a.v6 = true;
  std::size_t i = 0;
  for (std::uint16_t g : groups) {
    a.bytes[i++] = static_cast<std::uint8_t>(g >> 8);
    a.bytes[i++] = static_cast<std::uint8_t>(g);
  }
  a.port = port;
  // Cases built with the default scope 0 expect no percent suffix, while the fe80 case passes 2
  // and expects "%2" before the closing bracket.
  a.scope_id = scope;
  return a;
}

TEST(P2pLinkAddr, IpTextForms) {
  IpAddr v4;
  v4.bytes = {192, 0, 2, 10};
  v4.port = 4433;
  struct Case {
    IpAddr addr;
    const char* text;
  } cases[] = {
      {v4, "192.0.2.10:4433"},
      {v6({0, 0, 0, 0, 0, 0, 0, 1}, 9), "[::1]:9"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0}, 1), "[::]:1"},
      {v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, 80), "[2001:db8::1]:80"},
      // One zero group stays; the longer run is compressed; the first of equal runs wins.
      {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, 80), "[2001:db8:0:1:1:1:1:1]:80"},
      {v6({0x2001, 0, 0, 1, 0, 0, 0, 1}, 80), "[2001:0:0:1::1]:80"},
      {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, 80), "[2001:db8::1:0:0:1]:80"},
      {v6({0xfe80, 0, 0, 0, 0xfc, 0xff, 0xfe00, 1}, 5000, 2), "[fe80::fc:ff:fe00:1%2]:5000"},
      {v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x020a}, 7), "[::ffff:192.0.2.10]:7"},
      {v6({0xABCD, 0x0F00, 0, 0, 0, 0, 0, 0}, 7), "[abcd:f00::]:7"},
  };
  // Each case checks both directions: the address must print as its text, and that text must parse
  // back to an equal address.
  for (const auto& c : cases) {
    EXPECT_EQ(ip_addr_text(c.addr), c.text);
    auto back = parse_ip_addr(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.addr) << c.text;
  }
  // These are rejected: empty input, a missing or empty port, a port above 65535, v6 text without
  // brackets or without a port, an empty scope, a host name and trailing non-digits.
  for (const char* bad : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "[::1]", "::1:5",
                          "[::1%]:5", "host:80", "1.2.3.4:8x"}) {
    EXPECT_FALSE(parse_ip_addr(bad)) << bad;
  }
}

}  // namespace
}  // namespace qmh::p2p
