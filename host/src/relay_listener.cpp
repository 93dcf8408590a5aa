/*
 * Runs the relay listener's passes in a loop. Each pass runs a seed child to completion, then
 * reads a listen child's output as lines, joins the parts, parses events and files them through
 * on_inbound. After each pass the endpoint's status decides whether another pass follows.
 */
#include "relay_listener.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <thread>

#include "diagnostic.h"
#include "event.h"
#include "inbound.h"
#include "part_assembler.h"
#include "platform/process.h"
#include "text.h"
#include "tool.h"

namespace qmh {

namespace {

// Neither a failed spawn nor the seed's exit status is reported; the pass goes on to listen either
// way.
void run_seed(const std::string& program, std::uint32_t pid, const std::string& session) {
  ToolArgs argv{program};
  for (auto& a : qel_seed_args(pid, session)) argv.push_back(std::move(a));
  platform::SpawnOptions options;  // all three streams inherited
  options.no_window = true;
  if (auto child = platform::spawn(argv, options)) (void)child->wait();
}

void listen_once(const std::string& program, std::uint32_t pid, const RelayListenerArgs& args) {
  ToolArgs argv{program};
  for (auto& a : qel_listen_args(args.endpoint_id, pid)) argv.push_back(std::move(a));
  auto child = platform::spawn(argv, platform::output_only_options());
  if (!child) {
    write_diagnostic("relay listener spawn failed: " + child.error() + "\n");
    return;
  }
  file_listen_output(child->stdout_pipe().get(), *args.history, *args.spool, *args.fan_out);
  // Reading can stop early on a read failure or a non-UTF-8 line. Closing the read end before
  // waiting makes the child's later writes fail instead of blocking on a full pipe.
  child->stdout_pipe().reset();
  (void)child->wait();
  write_diagnostic("relay listener exited; re-listening\n");
}

}  // namespace

runtime::LineBuffer listen_line_buffer(runtime::SkippedLine skipped) {
  return runtime::LineBuffer(kMaxListenLine, runtime::OverlongLine::skip, std::move(skipped));
}

void file_listen_output(int fd, History& history, Spool& spool, FanOut& fan_out) {
  event::PartAssembler assembler;
  runtime::LineBuffer lines = listen_line_buffer([](std::uint64_t length) {
    write_diagnostic("relay listener skipped a line of " + std::to_string(length) +
                     " bytes (longer than " + std::to_string(kMaxListenLine) + ")\n");
  });
  std::array<char, 8192> chunk;
  bool at_end = false;
  for (;;) {
    // A present outer value with an empty inner one means no complete line is buffered yet, so
    // more is read.
    auto line = lines.next(at_end);  // skipping never fails
    if (line && *line) {
      // One non-UTF-8 line ends the reading of this child's whole output.
      if (!text::is_utf8(**line)) return;
      for (const auto& whole : assembler.push_line(**line))
        if (auto ev = event::parse_event(whole)) on_inbound(history, spool, fan_out, *ev);
      continue;
    }
    if (at_end) return;
    auto n = platform::read_pipe(fd, chunk);
    if (!n) return;
    // A zero-byte read marks the end. The next call to next(true) then yields a last line that has
    // no "\n".
    if (*n == 0) at_end = true;
    lines.append(std::string_view(chunk.data(), *n));
  }
}

void relay_listener(RelayListenerArgs args) {
  const std::string program = qel_program();
  const std::uint32_t pid = platform::current_process_id();
  for (bool first = true;; first = false) {
    // The delay applies only before the second and later passes.
    if (!first) std::this_thread::sleep_for(RELISTEN_DELAY);
    run_seed(program, pid, args.session_id);
    listen_once(program, pid, args);
    ProcessRunner runner;  // reads the program anew
    auto status = qel_endpoint_status(runner, args.endpoint_id);
    // Only a status that was read successfully and equals "Suspended" stops the thread. A failed
    // query or any other state leads to another pass.
    if (status && *status && **status == "Suspended") {
      write_diagnostic("endpoint " + args.endpoint_id +
                       " suspended \xE2\x80\x94 relay listener not rebinding\n");
      return;
    }
  }
}

}  // namespace qmh
