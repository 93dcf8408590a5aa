// The `run` subcommand: attaches the host to one endpoint as its mobile gateway and keeps it
// there until the operator suspends the endpoint or the host's executable is replaced.
//
// In order: endpoint id, session id, job guard, in-place update, wake when suspended, bind,
// link identity and pair code, the two stores, the device link and the relay listener on
// threads of their own, then the poll loop on the main thread. Every message goes to
// standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cli.h"
#include "history.h"
#include "inbound.h"
#include "spool.h"
#include "tool.h"
#include "update.h"

namespace qmh {

// The pause before every poll cycle but the first.
inline constexpr std::chrono::milliseconds POLL_PERIOD{250};
// Housekeeping runs in the cycles whose count, after the increment, is divisible by this.
inline constexpr std::uint32_t HOUSEKEEPING_EVERY = 20;
// How long the exit waits for a fan-out in progress on the relay listener's thread (a disk
// that hangs must not keep the process for ever).
inline constexpr std::chrono::milliseconds EXIT_WAIT{3000};

// Returns 2 (no endpoint id) or 1 (bind, identity or stores failed) before any thread has
// started; once polling, it ends the process itself with 0 when housekeeping says so.
int cmd_run(const CliArgs& args, const ProcessRunner& runner);

// What the poll loop works with; a test may put others in place of `pause` and `relaunch`.
struct PollLoop {
  const QelRunner& runner;
  std::string endpoint_id;
  std::string session_id;
  History& history;
  Spool& spool;
  FanOut& fan_out;
  std::optional<ExeWatch> watch;
  std::function<void(std::chrono::milliseconds)> pause = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  std::function<std::expected<void, std::string>(std::string_view program, std::string_view id)>
      relaunch = qmh::relaunch;
};

// Polls until housekeeping sees the endpoint "Suspended" or a relaunch succeeds; in both
// cases it ends the tool session and returns 0. Writes:
//   "endpoint <id> suspended by operator — shutting the gateway down"
//   "adapter binary updated — restarting into the new version"
//   "relauncher failed (<error>) — staying on the old binary"
int run_poll_loop(PollLoop& loop);

}  // namespace qmh
