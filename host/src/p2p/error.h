// What a failed endpoint, connection or stream operation reports.
#pragma once

#include <string>

namespace qmh::p2p {

enum class ErrorKind {
  bind,              // the socket could not be opened or bound
  handshake,         // the TLS or QUIC handshake failed
  node_id_mismatch,  // the server did not prove the pinned key
  closed,            // the connection or endpoint was closed, by either side
  timed_out,         // the peer stopped answering (idle or handshake timeout)
  reset,             // the peer abandoned the stream (RESET_STREAM or STOP_SENDING)
  invalid,           // the operation does not fit the stream's state
};

struct Error {
  ErrorKind kind;
  std::string text;
};

}  // namespace qmh::p2p
