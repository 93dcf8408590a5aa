// The inbound fan-out: files one message the tool reported, as an EVENT, into its sender's
// history and into the spool of every paired device.
//
// Both roads (the poll loop and the relay listener) call on_inbound, possibly at the same
// time, with one FanOut. A message that both roads report carries the same message id: the
// history keeps it once, and the spools get it once, from the call that spooled it first.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "event.h"
#include "exit_gate.h"
#include "history.h"
#include "recent_ids.h"
#include "spool.h"

namespace qmh {

// How many of the messages it spooled the fan-out remembers, and the bytes of their senders
// and ids: enough for the seconds by which the two roads' reports of one message lie apart,
// in bounded memory.
inline constexpr std::size_t kSpooledIdsKept = 8192;
inline constexpr std::size_t kSpooledIdBytes = std::size_t{1} << 20;

// What the fan-out keeps for the life of the process, shared by both roads.
class FanOut {
 public:
  // Every fan-out runs inside a pass of this gate; the exit closes it, so that it never
  // falls between a message's history and its spools.
  ExitGate gate;

  // For tests: runs in every fan-out between the history append and the spools.
  std::function<void()> between_stores;

 private:
  friend void on_inbound(History&, Spool&, FanOut&, const event::Event&);

  std::mutex spool_lock_;  // over the check, the spool appends and the record of spooled ids
  // The sender and payload id of each message spooled successfully.
  RecentIds spooled_{kSpooledIdsKept, kSpooledIdBytes};
};

// Files the event; every outcome is a line on standard error:
//   "history append failed for <from>: <error>"   (the spool is written all the same)
//   "spool append failed: <error>"
//   "inbound from=<from> spooled to <n> device(s)"
// The spools are written whatever the history append gave (the history drops an id it
// holds already, an "out" one included), except when this FanOut has spooled a message of
// this sender with this payload id already: then nothing is spooled and nothing written.
// Once the gate is closed nothing is filed at all.
void on_inbound(History& history, Spool& spool, FanOut& fan_out, const event::Event& event);

// A random UUID version 4 in lowercase 8-4-4-4-12 form, from the calling thread's generator
// (a ChaCha20 stream keyed from the operating system's random source).
std::string new_msg_id();

}  // namespace qmh
