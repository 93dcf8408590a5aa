// The link address as the JSON line the host writes to its diagnostics when the device link
// is bound.
#pragma once

#include <string>

#include "p2p/link_addr.h"

namespace qmh::link {

// {"id":"<node id hex>","addrs":[...]} with each entry {"Relay":url}, {"Ip":"addr:port"} or
// {"Custom":{"id":n,"data":{"Heap":[bytes]}}} / {"Custom":{"id":n,"data":{"Inline":{"size":n,
// "data":[30 numbers]}}}}, compact, entries in the snapshot's order.
std::string link_addr_json(const p2p::LinkAddr& addr);

}  // namespace qmh::link
