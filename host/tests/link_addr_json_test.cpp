// The JSON form of a link address snapshot.
#include <gtest/gtest.h>

#include "link/link_addr_json.h"

namespace qmh::link {
namespace {

// Sets the v6 flag and the last of the sixteen bytes to 1, which the expected JSON below prints as
// [::1] with the port.
p2p::IpAddr loopback_v6(std::uint16_t port) {
  p2p::IpAddr a;
  a.v6 = true;
  a.bytes[15] = 1;
  a.port = port;
  return a;
}

TEST(LinkAddrJson, JsonFormOfASnapshot) {
  p2p::LinkAddr addr;
  // Id bytes 0, 1, 2, … so the hex form is each index as two lowercase digits; an empty address
  // list is expected as [].
  for (std::size_t i = 0; i < addr.id.size(); ++i) addr.id[i] = static_cast<std::uint8_t>(i);
  const std::string id_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  EXPECT_EQ(link_addr_json(addr), "{\"id\":\"" + id_hex + "\",\"addrs\":[]}");

  p2p::IpAddr v4;
  v4.bytes = {127, 0, 0, 1};
  v4.port = 1;
  // The relay URL holds quotes, which must come out escaped as \"; IPv4 prints as a dotted quad
  // with its port, IPv6 in brackets.
  addr.addrs = {p2p::RelayAddr{"https://relay.example/\"x\""}, v4, loopback_v6(2),
                p2p::CustomAddr{7, {1, 2, 3}}};
  // Three data bytes are expected as Inline with size 3 and a list padded with zeros to 30
  // entries: "1,2,3" plus 27 ",0".
  std::string inline_data = "1,2,3";
  for (int i = 3; i < 30; ++i) inline_data += ",0";
  EXPECT_EQ(link_addr_json(addr),
            "{\"id\":\"" + id_hex +
                "\",\"addrs\":[{\"Relay\":\"https://relay.example/\\\"x\\\"\"},"
                "{\"Ip\":\"127.0.0.1:1\"},{\"Ip\":\"[::1]:2\"},"
                "{\"Custom\":{\"id\":7,\"data\":{\"Inline\":{\"size\":3,\"data\":[" +
                inline_data + "]}}}}]}");

  // The id at the largest uint64 prints in full, and 31 bytes are expected in the Heap form: a
  // plain list with no size field.
  addr.addrs = {p2p::CustomAddr{18446744073709551615ull, std::vector<std::uint8_t>(31, 255)}};
  std::string heap = "255";
  for (int i = 1; i < 31; ++i) heap += ",255";
  EXPECT_EQ(link_addr_json(addr), "{\"id\":\"" + id_hex +
                                      "\",\"addrs\":[{\"Custom\":{\"id\":18446744073709551615,"
                                      "\"data\":{\"Heap\":[" + heap + "]}}}]}");
}

}  // namespace
}  // namespace qmh::link
