// The relay listener: the host's second road for inbound messages, on a thread of its own.
//
// Each pass runs a short seed child, then one long-lived listen child whose standard output
// carries EVENT and EVENT-PART texts, one per line; fragments are joined by a fresh
// PartAssembler per child and every event is filed through on_inbound as its line arrives.
// When the listen child ends, the tool is asked for the endpoint's state: "Suspended" ends
// the thread, anything else starts the next pass RELISTEN_DELAY later, without limit.
//
// Children are started from this thread, which waits for each before it ends, so the job
// guard's death signal (which follows the starting thread) lasts as long as they do.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "history.h"
#include "inbound.h"
#include "runtime/line_buffer.h"
#include "spool.h"

namespace qmh {

inline constexpr std::chrono::seconds RELISTEN_DELAY{3};

struct RelayListenerArgs {
  std::string endpoint_id;
  std::string session_id;
  std::shared_ptr<History> history;
  std::shared_ptr<Spool> spool;
  std::shared_ptr<FanOut> fan_out;  // the poll loop's too
};

// The thread body. Writes to standard error:
//   "relay listener spawn failed: <error>"   the listen child could not be started
//   "relay listener exited; re-listening"    its output ended and it was waited for
//   "endpoint <id> suspended — relay listener not rebinding"   then the thread ends
void relay_listener(RelayListenerArgs args);

// Reads one listen child's output from `fd` line by line until it ends, a read fails or a
// line is not UTF-8, filing every event of it. A line ends at "\n", which is removed with a
// "\r" before it; a last line without "\n" counts. A line longer than kMaxListenLine is
// skipped whole, with the line
//   "relay listener skipped a line of <n> bytes (longer than 16777216)"
// on standard error. Fragment groups still incomplete at the end are dropped.
void file_listen_output(int fd, History& history, Spool& spool, FanOut& fan_out);

inline constexpr std::size_t kMaxListenLine = 16u << 20;

// A line buffer that cuts a listen child's output as file_listen_output does; `skipped` is
// told the length of every line it skips.
runtime::LineBuffer listen_line_buffer(runtime::SkippedLine skipped = {});

}  // namespace qmh
