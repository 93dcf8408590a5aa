// The text forms of the link address: IP entries, the JSON of a snapshot, address parsing.
#include <gtest/gtest.h>

#include "p2p/link_addr.h"

namespace qmh::p2p {
namespace {

IpAddr v6(std::initializer_list<std::uint16_t> groups, std::uint16_t port, std::uint32_t scope = 0) {
  IpAddr a;
  a.v6 = true;
  std::size_t i = 0;
  for (std::uint16_t g : groups) {
    a.bytes[i++] = static_cast<std::uint8_t>(g >> 8);
    a.bytes[i++] = static_cast<std::uint8_t>(g);
  }
  a.port = port;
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
  for (const auto& c : cases) {
    EXPECT_EQ(ip_addr_text(c.addr), c.text);
    auto back = parse_ip_addr(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.addr) << c.text;
  }
  for (const char* bad : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "[::1]", "::1:5",
                          "[::1%]:5", "host:80", "1.2.3.4:8x"}) {
    EXPECT_FALSE(parse_ip_addr(bad)) << bad;
  }
}

TEST(P2pLinkAddr, JsonFormOfASnapshot) {
  LinkAddr addr;
  for (std::size_t i = 0; i < addr.id.size(); ++i) addr.id[i] = static_cast<std::uint8_t>(i);
  const std::string id_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  EXPECT_EQ(link_addr_json(addr), "{\"id\":\"" + id_hex + "\",\"addrs\":[]}");

  IpAddr v4;
  v4.bytes = {127, 0, 0, 1};
  v4.port = 1;
  addr.addrs = {RelayAddr{"https://relay.example/\"x\""}, v4, v6({0, 0, 0, 0, 0, 0, 0, 1}, 2),
                CustomAddr{7, {1, 2, 3}}};
  std::string inline_data = "1,2,3";
  for (int i = 3; i < 30; ++i) inline_data += ",0";
  EXPECT_EQ(link_addr_json(addr),
            "{\"id\":\"" + id_hex +
                "\",\"addrs\":[{\"Relay\":\"https://relay.example/\\\"x\\\"\"},"
                "{\"Ip\":\"127.0.0.1:1\"},{\"Ip\":\"[::1]:2\"},"
                "{\"Custom\":{\"id\":7,\"data\":{\"Inline\":{\"size\":3,\"data\":[" +
                inline_data + "]}}}}]}");

  addr.addrs = {CustomAddr{18446744073709551615ull, std::vector<std::uint8_t>(31, 255)}};
  std::string heap = "255";
  for (int i = 1; i < 31; ++i) heap += ",255";
  EXPECT_EQ(link_addr_json(addr), "{\"id\":\"" + id_hex +
                                      "\",\"addrs\":[{\"Custom\":{\"id\":18446744073709551615,"
                                      "\"data\":{\"Heap\":[" + heap + "]}}}]}");
}

}  // namespace
}  // namespace qmh::p2p
