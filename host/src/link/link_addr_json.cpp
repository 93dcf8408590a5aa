/*
 * Writes a link address as one compact JSON object. Each entry, in snapshot order, becomes an
 * object with a single key named after its variant.
 */
#include "link/link_addr_json.h"

#include "json.h"

namespace qmh::link {

std::string link_addr_json(const p2p::LinkAddr& addr) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("id").string(p2p::node_id_hex(addr.id)).key("addrs").begin_array();
  for (const p2p::TransportAddr& entry : addr.addrs) {
    w.begin_object();
    if (const auto* relay = std::get_if<p2p::RelayAddr>(&entry)) {
      w.key("Relay").string(relay->url);
    } else if (const auto* ip = std::get_if<p2p::IpAddr>(&entry)) {
      w.key("Ip").string(p2p::ip_addr_text(*ip));
    } else if (const auto* custom = std::get_if<p2p::CustomAddr>(&entry)) {
      w.key("Custom").begin_object().key("id").u64(custom->id).key("data").begin_object();
      // Data of up to kInlineCustomBytes bytes is written as Inline: the real size, then exactly
      // kInlineCustomBytes numbers padded with zeros. For example, 3 bytes give size 3, then those
      // 3 bytes, then zeros. Longer data is written as Heap, with exactly its bytes.
      if (custom->data.size() <= p2p::kInlineCustomBytes) {
        w.key("Inline").begin_object().key("size").u64(custom->data.size()).key("data");
        w.begin_array();
        for (std::size_t i = 0; i < p2p::kInlineCustomBytes; ++i) {
          w.u64(i < custom->data.size() ? custom->data[i] : 0);
        }
        w.end_array().end_object();
      } else {
        w.key("Heap").begin_array();
        for (std::uint8_t b : custom->data) w.u64(b);
        w.end_array();
      }
      w.end_object().end_object();
    }
    w.end_object();
  }
  w.end_array().end_object();
  return out;
}

}  // namespace qmh::link
