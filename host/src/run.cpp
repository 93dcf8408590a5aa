/*
 * Carries out the run subcommand. Setup and bind failures return early; after that the device link
 * and relay listener threads start detached, and the poll loop runs on the main thread. exit_now
 * then ends the process. History and spool are shared by pointer with both threads. The FanOut
 * object is shared by the relay listener and the poll loop, and its gate lets the exit wait for
 * filing in progress.
 */
#include "run.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "diagnostic.h"
#include "event.h"
#include "follow.h"
#include "inbound.h"
#include "link/context.h"
#include "link/device_link.h"
#include "link/identity.h"
#include "platform/process.h"
#include "relay_listener.h"

namespace qmh {

namespace {

// Ends the process from the poll loop. The other threads are still running, so no static
// destructor may run under them: flush and leave at once, but not in the middle of a
// fan-out, which would leave a message in its history and in no spool.
[[noreturn]] void exit_now(int code, ExitGate& fan_outs) {
  // A false result means the wait ran out with filing still in progress; the process exits anyway
  // after the message.
  if (!fan_outs.close(EXIT_WAIT))
    write_diagnostic("inbound filing still running after " + std::to_string(EXIT_WAIT.count()) +
                     " ms \xE2\x80\x94 exiting all the same\n");
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit runs no atexit handlers or static destructors, so the standard streams are flushed by
  // hand above.
  std::_Exit(code);
}

}  // namespace

int run_poll_loop(PollLoop& loop) {
  // The poll arguments are built once and reused on every cycle.
  const ToolArgs poll = qel_poll_args(loop.endpoint_id, loop.session_id);
  std::uint32_t polls = 0;
  for (bool first = true;; first = false) {
    if (!first) loop.pause(POLL_PERIOD);
    // A failed poll run is ignored, but the cycle still counts toward housekeeping.
    if (auto out = loop.runner.run(poll, std::nullopt))
      for (const auto& ev : event::parse_events(*out))
        on_inbound(loop.history, loop.spool, loop.fan_out, ev);
    ++polls;
    // With 20 and 250 ms, housekeeping runs on polls 20, 40 and so on: about every five seconds
    // plus the time spent polling.
    if (polls % HOUSEKEEPING_EVERY != 0) continue;

    // Suspension is checked before the update, so a suspended endpoint shuts down even when a new
    // binary is waiting.
    if (qel_endpoint_suspended(loop.runner, loop.endpoint_id)) {
      write_diagnostic("endpoint " + loop.endpoint_id +
                       " suspended by operator \xE2\x80\x94 shutting the gateway down\n");
      (void)qel_session_end(loop.runner, loop.endpoint_id, loop.session_id);
      return 0;
    }
    if (loop.watch && exe_changed(*loop.watch)) {
      write_diagnostic("adapter binary updated \xE2\x80\x94 restarting into the new version\n");
      // On success the session is ended and 0 returned, so exit_now ends this process. On failure,
      // polling goes on.
      auto relaunched = loop.relaunch(qel_program(), loop.endpoint_id);
      if (relaunched) {
        (void)qel_session_end(loop.runner, loop.endpoint_id, loop.session_id);
        return 0;
      }
      write_diagnostic("relauncher failed (" + relaunched.error() +
                       ") \xE2\x80\x94 staying on the old binary\n");
    }
  }
}

int cmd_run(const CliArgs& args, const ProcessRunner& runner) {
  auto endpoint_id = endpoint_id_arg(args);
  if (!endpoint_id) {
    write_diagnostic("run: missing --id (or QEL_ENDPOINT_ID)\n");
    return 2;
  }
  const std::string& id = *endpoint_id;
  // The default session id includes the process id; pid 4242 gives "qel-mobile-host-4242".
  const std::string session_id = option_value(args, "--session-id")
                                     .value_or("qel-mobile-host-" + std::to_string(platform::current_process_id()));

  // Before any child is started, so that every one of them is under the guard.
  if (auto guard = enter_job_object(); !guard)
    write_diagnostic("job guard unavailable (" + guard.error() +
                     ") \xE2\x80\x94 orphan protection reduced\n");
  // Without a watch the poll loop skips the update check; nothing else changes.
  std::optional<ExeWatch> watch = prepare_in_place_update();
  if (!watch)
    write_diagnostic("in-place update disabled this run (exe rename dance unavailable)\n");

  // A failed wake is not fatal; the bind that follows decides whether the run goes on.
  if (qel_endpoint_suspended(runner, id)) {
    if (auto woke = qel_endpoint_wake(runner, id))
      write_diagnostic("woke suspended endpoint " + id + "\n");
    else
      write_diagnostic("wake " + id + " failed (" + woke.error() +
                       ") \xE2\x80\x94 continuing to bind\n");
  }
  // A failed bind returns 1 before any thread has started.
  if (auto bound = qel_bind(runner, id, session_id); !bound) {
    write_diagnostic("bind failed: " + bound.error() + "\n");
    return 1;
  }
  write_diagnostic("bound gateway perch " + id + "\n");

  const std::filesystem::path state_dir = state_dir_arg(args);
  auto identity = link::load_or_create_identity(state_dir);
  if (!identity) {
    write_diagnostic("device link identity: " + identity.error().text + "\n");
    return 1;
  }
  write_diagnostic("pair code (paste into the qel-mobile app):\n" +
                   link::qr_payload(identity->secret_key.public_key(), id, identity->token) +
                   "\n");

  // Both stores are opened before either is checked. When both fail, the history's error is the
  // one shown.
  auto history = History::open(state_dir);
  auto spool = Spool::open(state_dir);
  if (!history || !spool) {
    write_diagnostic("state stores: " + (!history ? history.error() : spool.error()).text + "\n");
    return 1;
  }

  // The backends are wrapped in shared const objects for the device link thread. The history and
  // spool pointers are copied, so the stores are shared.
  link::LinkContext link_context{
      .endpoint_id = id,
      .token = identity->token,
      .list = std::make_shared<const ListBackend>(list_backend),
      .send = std::make_shared<const SendBackend>(send_backend),
      .digest = std::make_shared<const DigestBackend>(digest_backend),
      .history = *history,
      .spool = *spool,
      .followers = FollowerRegistry::create(qel_program()),
  };
  try {
    // A thread that cannot be created throws std::system_error, which is turned into exit code 1.
    std::thread(link::device_link_thread, std::move(*identity), std::move(link_context)).detach();
  } catch (const std::system_error& e) {
    write_diagnostic(std::string("device link thread: ") + e.what() + "\n");
    return 1;
  }

  auto fan_out = std::make_shared<FanOut>();
  try {
    std::thread(relay_listener, RelayListenerArgs{id, session_id, *history, *spool, fan_out}).detach();
  } catch (const std::system_error& e) {
    write_diagnostic(std::string("relay listener thread: ") + e.what() + "\n");
    return 1;
  }

  // The loop holds references to the stores and the FanOut object. The shared pointers here keep
  // them alive, and since exit_now never returns, they outlive the loop.
  PollLoop loop{.runner = runner,
                .endpoint_id = id,
                .session_id = session_id,
                .history = **history,
                .spool = **spool,
                .fan_out = *fan_out,
                .watch = std::move(watch)};
  // exit_now never returns, so cmd_run returns no value on this path.
  exit_now(run_poll_loop(loop), fan_out->gate);
}

}  // namespace qmh
