// The inbound fan-out: files one message the tool reported, as an EVENT, into its sender's
// history and into the spool of every paired device.
//
// Both roads (the poll loop and the relay listener) call on_inbound, possibly at the same
// time; it takes no lock of its own and relies on the stores' locks. A message that both
// roads report carries the same message id: the history keeps it once, and it is spooled
// only by the call whose history append wrote it, so each device receives it once.
#pragma once

#include <string>

#include "event.h"
#include "history.h"
#include "spool.h"

namespace qmh {

// Files the event; every outcome is a line on standard error:
//   "history append failed for <from>: <error>"   (the spool is written all the same)
//   "spool append failed: <error>"
//   "inbound from=<from> spooled to <n> device(s)"
// Nothing is written, and nothing spooled, when the history already held the message id.
void on_inbound(History& history, Spool& spool, const event::Event& event);

// A random UUID version 4 in lowercase 8-4-4-4-12 form, from the calling thread's generator
// (a ChaCha20 stream keyed from the operating system's random source).
std::string new_msg_id();

}  // namespace qmh
