// The qel tool driver: the host reaches the tool only by running it, one child per command.
// `QelRunner` runs one command and returns its output; the qel_* operations build each
// command line of the tool's catalogue and turn what it prints into values; the backends are
// how the device link reaches the tool.
//
// Nothing here prints, retries or stops the process. Every error is a text for the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmh {

// The output text of a tool command, or its error text.
using ToolResult = std::expected<std::string, std::string>;
using ToolArgs = std::vector<std::string>;

// Runs one tool command: `args` go to the child in order, one argument each (no shell); the
// body, when given, is its standard input. Blocks until the child has exited.
class QelRunner {
 public:
  virtual ~QelRunner() = default;
  virtual ToolResult run(const ToolArgs& args, std::optional<std::string_view> body) const = 0;
};

// The program to run: QEL_MOBILE_QEL_PROGRAM when it is set and valid UTF-8 (even when
// empty), else "qel". Reads the environment at every call.
std::string qel_program();

// Runs the tool as a child process without a console window, standard output and standard
// error piped, standard input piped from the body or from the null device.
//   exit 0: standard output when it is not blank, else standard error (both lossily decoded
//           from UTF-8, unchanged otherwise);
//   other exit: the error standard output + standard error, trimmed;
//   "spawn qel: {}", "write stdin: {}", "wait qel: {}" when starting, feeding or collecting
//   the child fails.
class ProcessRunner final : public QelRunner {
 public:
  // The program from qel_program(), read now.
  ProcessRunner();
  explicit ProcessRunner(std::string program) : program_(std::move(program)) {}

  const std::string& program() const { return program_; }
  ToolResult run(const ToolArgs& args, std::optional<std::string_view> body) const override;

 private:
  std::string program_;
};

// What became of one message handed to the tool. Every kind but NoPerch and Other is a
// success; Other carries the tool's status line, trimmed.
struct SendOutcome {
  enum class Kind { Sent, SentWan, Queued, QueuedIdleOnly, Deferred, Accepted, NoPerch, Other };
  Kind kind = Kind::Other;
  std::string text;  // Other only

  static SendOutcome of(Kind k) { return SendOutcome{k, {}}; }
  static SendOutcome other(std::string text) { return SendOutcome{Kind::Other, std::move(text)}; }

  bool is_success() const { return kind != Kind::NoPerch && kind != Kind::Other; }
  // The name ("SentWan", ...); for Other, Other("<text>") with the text escaped by
  // debug_quote.
  std::string debug_text() const;

  bool operator==(const SendOutcome&) const = default;
};

// --- output parsers -------------------------------------------------------------------------

// The outcome of one line of send output: the trimmed line's prefix, tested in the order
// "SENT(WAN):", "SENT", "QUEUED(idle-only)", "QUEUED", "DEFERRED", "NO_PERCH"; else Other.
SendOutcome parse_outcome(std::string_view line);

// The token of the first "BOUND:" line of bind output: the rest of its first word beginning
// with "token="; none when that line has no such word or there is no such line.
std::optional<std::string> parse_bound_token(std::string_view output);

// The status of endpoint `id` in the endpoint list: the first endpoint object of any subnet
// whose "id" equals `id` and whose "status" is a string. None when the text is not one JSON
// value (nesting limited to 128 levels) of the expected shape.
std::optional<std::string> find_endpoint_status(std::string_view list, std::string_view id);

// --- the catalogue: arguments after the program name ------------------------------------------

ToolArgs qel_poll_args(std::string_view id, std::string_view session);
ToolArgs qel_bind_args(std::string_view id, std::string_view session);
ToolArgs qel_session_end_args(std::string_view id, std::string_view session);
ToolArgs qel_seed_args(std::uint32_t pid, std::string_view session);
ToolArgs qel_listen_args(std::string_view id, std::uint32_t parent_pid);
ToolArgs qel_endpoint_list_args();
ToolArgs qel_endpoint_wake_args(std::string_view id);
// "--json" when `json`, then "--after" and the number when given, after the id.
ToolArgs qel_endpoint_digest_args(std::string_view id, bool json, std::optional<std::uint64_t> after);
ToolArgs qel_digest_follow_args(std::string_view id);
ToolArgs qel_send_args(std::string_view target, std::string_view from, std::string_view json_payload);

// --- operations: one tool command each through the runner -----------------------------------

std::expected<void, std::string> qel_session_end(const QelRunner& runner, std::string_view id,
                                                 std::string_view session);
// Success carries parse_bound_token of the output.
std::expected<std::optional<std::string>, std::string> qel_bind(const QelRunner& runner,
                                                                std::string_view id,
                                                                std::string_view session);
ToolResult qel_endpoint_list(const QelRunner& runner);
// Never fails: the first non-blank output line decides (Accepted when there is none); a
// failure's first line, blank or not, decides.
SendOutcome qel_send(const QelRunner& runner, std::string_view target, std::string_view from,
                     std::string_view json_payload, std::string_view body);
std::expected<void, std::string> qel_endpoint_wake(const QelRunner& runner, std::string_view id);
ToolResult qel_endpoint_digest(const QelRunner& runner, std::string_view id, bool json,
                               std::optional<std::uint64_t> after);
// Success carries find_endpoint_status of the list for `id`.
std::expected<std::optional<std::string>, std::string> qel_endpoint_status(const QelRunner& runner,
                                                                           std::string_view id);
// True only when the status query succeeds with exactly "Suspended"; an error, no status or
// any other text (another case included) is false.
bool qel_endpoint_suspended(const QelRunner& runner, std::string_view id);

// --- backends: how the device link reaches the tool, safe to call from any thread ------------

using ListBackend = std::function<ToolResult()>;
using SendBackend = std::function<SendOutcome(std::string_view target, std::string_view from,
                                              std::string_view json_payload,
                                              std::string_view body)>;
using DigestBackend =
    std::function<ToolResult(std::string_view endpoint, std::optional<std::uint64_t> after)>;

// Each makes a fresh ProcessRunner, so a change of QEL_MOBILE_QEL_PROGRAM reaches it.
ToolResult list_backend();
SendOutcome send_backend(std::string_view target, std::string_view from,
                         std::string_view json_payload, std::string_view body);
// Always with "--json".
ToolResult digest_backend(std::string_view endpoint, std::optional<std::uint64_t> after);

}  // namespace qmh
