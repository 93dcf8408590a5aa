/*
 * Runs the qel tool as one child process per command and turns what it prints into values.
 * ProcessRunner puts the program name before the arguments, runs the child with its output
 * captured, and picks the result text by exit status. The catalogue functions build each command's
 * argument list, and the operations pass one list through a QelRunner and parse the text that
 * comes back. The backends build a new ProcessRunner on every call, so the program is looked up
 * again each time.
 */
#include "tool.h"

#include <cstdlib>

#include "platform/os_text.h"
#include "platform/process.h"
#include "text.h"

namespace qmh {

std::string qel_program() {
  // The environment is read on every call, so a change to the variable shows up in the next runner
  // built.
  return platform::env_text("QEL_MOBILE_QEL_PROGRAM").value_or("qel");
}

// The program is fixed here, once; later changes to the environment do not reach this runner.
ProcessRunner::ProcessRunner() : program_(qel_program()) {}

ToolResult ProcessRunner::run(const ToolArgs& args, std::optional<std::string_view> body) const {
  ToolArgs argv;
  argv.reserve(args.size() + 1);
  // The program name becomes argv[0], and the caller's arguments follow it unchanged.
  argv.push_back(program_);
  argv.insert(argv.end(), args.begin(), args.end());
  auto done = platform::run_captured(argv, body, /*no_window=*/true);
  if (!done) {
    using Stage = platform::RunError::Stage;
    // Any stage other than spawn and write_stdin is reported with the "wait qel: " prefix.
    const char* prefix = done.error().stage == Stage::spawn         ? "spawn qel: "
                         : done.error().stage == Stage::write_stdin ? "write stdin: "
                                                                    : "wait qel: ";
    return std::unexpected(prefix + done.error().text);
  }
  std::string out = text::from_utf8_lossy(done->out);
  std::string err = text::from_utf8_lossy(done->err);
  // On success, standard error is returned only when standard output is blank, for example a tool
  // that prints its answer only on standard error.
  if (done->status.success()) return text::is_blank(out) ? err : out;
  // On failure the two streams are joined with no separator, then trimmed as one text, so only the
  // outer whitespace goes.
  out += err;
  return std::unexpected(std::string(text::trim(out)));
}

// --- the catalogue ----------------------------------------------------------------------------

namespace {

// Adds the fixed prefix "api --adapter mobile"; for example qel_poll_args("a", "s") gives api
// --adapter mobile poll a --session-id s.
ToolArgs mobile_api(std::initializer_list<std::string_view> rest) {
  ToolArgs a = {"api", "--adapter", "mobile"};
  for (auto s : rest) a.emplace_back(s);
  return a;
}

}  // namespace

ToolArgs qel_poll_args(std::string_view id, std::string_view session) {
  return mobile_api({"poll", id, "--session-id", session});
}

ToolArgs qel_bind_args(std::string_view id, std::string_view session) {
  return mobile_api({"bind", id, "--set-session-id", session, "--type", "gateway"});
}

ToolArgs qel_session_end_args(std::string_view id, std::string_view session) {
  return mobile_api({"session-end", id, "--session-id", session});
}

ToolArgs qel_seed_args(std::uint32_t pid, std::string_view session) {
  // The pid is passed as decimal text.
  return mobile_api({"seed", "--pid", std::to_string(pid), "--session-id", session});
}

ToolArgs qel_listen_args(std::string_view id, std::uint32_t parent_pid) {
  return mobile_api({"listen", id, "--parent-pid", std::to_string(parent_pid)});
}

ToolArgs qel_endpoint_list_args() { return {"endpoint", "list", "--json", "--show-all"}; }

ToolArgs qel_endpoint_wake_args(std::string_view id) {
  return {"endpoint", "wake", std::string(id)};
}

ToolArgs qel_endpoint_digest_args(std::string_view id, bool json,
                                  std::optional<std::uint64_t> after) {
  ToolArgs a = {"endpoint", "digest", std::string(id)};
  if (json) a.emplace_back("--json");
  // An engaged value of 0 still adds "--after 0"; only an empty optional leaves the flag out.
  if (after) {
    a.emplace_back("--after");
    a.push_back(std::to_string(*after));
  }
  return a;
}

ToolArgs qel_digest_follow_args(std::string_view id) {
  return {"endpoint", "digest", std::string(id), "--follow", "--json"};
}

ToolArgs qel_send_args(std::string_view target, std::string_view from,
                       std::string_view json_payload) {
  // The message itself goes to the child's standard input (qel_send passes it as the body), not in
  // these arguments.
  return {"send",        std::string(target),    "--from", std::string(from), "--user-msg",
          "--json-payload", std::string(json_payload)};
}

// --- operations -------------------------------------------------------------------------------

std::expected<void, std::string> qel_session_end(const QelRunner& runner, std::string_view id,
                                                 std::string_view session) {
  auto r = runner.run(qel_session_end_args(id, session), std::nullopt);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<std::optional<std::string>, std::string> qel_bind(const QelRunner& runner,
                                                                std::string_view id,
                                                                std::string_view session) {
  auto r = runner.run(qel_bind_args(id, session), std::nullopt);
  if (!r) return std::unexpected(std::move(r.error()));
  return parse_bound_token(*r);
}

ToolResult qel_endpoint_list(const QelRunner& runner) {
  return runner.run(qel_endpoint_list_args(), std::nullopt);
}

SendOutcome qel_send(const QelRunner& runner, std::string_view target, std::string_view from,
                     std::string_view json_payload, std::string_view body) {
  auto r = runner.run(qel_send_args(target, from, json_payload), body);
  if (!r) {
    // An empty error text gives an empty view, which matches none of the prefixes and so yields
    // Other.
    auto lines = text::split_lines(r.error());
    return parse_outcome(lines.empty() ? std::string_view() : lines.front());
  }
  // Leading blank lines are skipped, and only the first non-blank line decides; later lines are
  // ignored.
  for (auto line : text::split_lines(*r))
    if (!text::is_blank(line)) return parse_outcome(line);
  return SendOutcome::of(SendOutcome::Kind::Accepted);
}

std::expected<void, std::string> qel_endpoint_wake(const QelRunner& runner, std::string_view id) {
  auto r = runner.run(qel_endpoint_wake_args(id), std::nullopt);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

ToolResult qel_endpoint_digest(const QelRunner& runner, std::string_view id, bool json,
                               std::optional<std::uint64_t> after) {
  return runner.run(qel_endpoint_digest_args(id, json, after), std::nullopt);
}

std::expected<std::optional<std::string>, std::string> qel_endpoint_status(const QelRunner& runner,
                                                                           std::string_view id) {
  auto r = qel_endpoint_list(runner);
  if (!r) return std::unexpected(std::move(r.error()));
  return find_endpoint_status(*r, id);
}

bool qel_endpoint_suspended(const QelRunner& runner, std::string_view id) {
  auto status = qel_endpoint_status(runner, id);
  // A failed query, a missing endpoint or a status that is not a string all count as not
  // suspended.
  return status && *status && **status == "Suspended";
}

// --- backends ---------------------------------------------------------------------------------

ToolResult list_backend() { return qel_endpoint_list(ProcessRunner()); }

SendOutcome send_backend(std::string_view target, std::string_view from,
                         std::string_view json_payload, std::string_view body) {
  // A new runner per call picks up the current QEL_MOBILE_QEL_PROGRAM.
  return qel_send(ProcessRunner(), target, from, json_payload, body);
}

ToolResult digest_backend(std::string_view endpoint, std::optional<std::uint64_t> after) {
  return qel_endpoint_digest(ProcessRunner(), endpoint, true, after);
}

}  // namespace qmh
