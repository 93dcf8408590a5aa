/*
 * Turns the argument list into a subcommand and an exit code. dispatch matches the first argument
 * and hands the list to a cmd_ function, which reads options through option_value and has_flag,
 * runs the tool through the runner and prints through print_cli_result or write_out. Usage errors
 * give 2 and tool failures 1; `run` comes from the caller as a function pointer.
 */
#include "cli.h"

#include <charconv>
#include <cstdlib>

#include "link/identity.h"
#include "platform/executable.h"
#include "platform/os_text.h"
#include "platform/standard_streams.h"
#include "text.h"

namespace qmh {
namespace {

void write_out(std::FILE* f, std::string_view s) { platform::write_stream(f, s); }

int usage_error(std::string_view line) {
  write_out(stderr, line);
  return 2;
}

// The positional argument at index 1; none when missing or when it begins with "--" (a
// single "-" is a value).
std::optional<std::string> positional(const CliArgs& args) {
  // Index 0 is the subcommand, so the target or ID sits at index 1; an option there means it is
  // missing, so `digest --json` reports a missing ID.
  if (args.size() < 2 || args[1].starts_with("--")) return std::nullopt;
  return args[1];
}

}  // namespace

CliArgs collect_args(int argc, const char* const* argv) {
  return platform::program_arguments(argc, argv);
}

std::optional<std::string> option_value(const CliArgs& args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != name) continue;
    // Only the first match counts: with `--from a --from b` the value is "a", and a value may
    // itself begin with "--".
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

bool has_flag(const CliArgs& args, std::string_view name) {
  for (const auto& a : args)
    if (a == name) return true;
  return false;
}

std::optional<std::string> endpoint_id_arg(const CliArgs& args) {
  if (auto id = option_value(args, "--id")) return id;
  return platform::env_text("QEL_ENDPOINT_ID");
}

std::filesystem::path state_dir_arg(const CliArgs& args) {
  if (auto dir = option_value(args, "--state-dir")) return platform::path_from_text(*dir);
  auto exe = platform::current_exe_path();
  // An unknown executable path, or one with no parent part, falls back to the relative directory.
  if (exe && exe->has_parent_path()) return exe->parent_path() / "state";
  return "state";
}

std::optional<std::uint64_t> parse_after(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  // The digit check rejects a second "+", a "-", spaces and any other character; from_chars then
  // reports overflow, so "18446744073709551616" gives none.
  for (char c : value)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto r = std::from_chars(value.data(), value.data() + value.size(), n);
  if (r.ec != std::errc() || r.ptr != value.data() + value.size()) return std::nullopt;
  return n;
}

int print_cli_result(const ToolResult& result) {
  if (result) {
    write_out(stdout, *result);
    return 0;
  }
  write_out(stderr, result.error() + "\n");
  return 1;
}

int cmd_list(const CliArgs&, const QelRunner& runner) {
  return print_cli_result(qel_endpoint_list(runner));
}

int cmd_digest(const CliArgs& args, const QelRunner& runner) {
  auto id = positional(args);
  if (!id) return usage_error("digest: missing <ID>\n");
  bool json = has_flag(args, "--json");
  std::optional<std::uint64_t> after;
  // An --after value that does not parse is dropped without notice, so the digest runs as if no
  // --after had been given.
  if (auto v = option_value(args, "--after")) after = parse_after(*v);
  return print_cli_result(qel_endpoint_digest(runner, *id, json, after));
}

int cmd_send(const CliArgs& args, const QelRunner& runner, std::FILE* body_in) {
  auto target = positional(args);
  if (!target) return usage_error("send: missing <TARGET>\n");
  std::string from = option_value(args, "--from").value_or("mobile-gw");
  std::string json_payload = option_value(args, "--json-payload").value_or("{}");
  auto body = platform::read_stream(body_in);
  // A body that cannot be read, is not UTF-8 or is blank is a usage error (2), not a tool failure.
  if (!body || !text::is_utf8(*body) || text::is_blank(*body))
    return usage_error("send: empty body on stdin\n");
  SendOutcome outcome = qel_send(runner, *target, from, json_payload, *body);
  write_out(stdout, outcome.debug_text() + "\n");
  return outcome.is_success() ? 0 : 1;
}

int cmd_pair_code(const CliArgs& args) {
  auto id = endpoint_id_arg(args);
  if (!id) return usage_error("pair-code: missing --id (or QEL_ENDPOINT_ID)\n");
  auto identity = link::load_or_create_identity(state_dir_arg(args));
  if (!identity) {
    write_out(stderr, "pair-code: " + identity.error().text + "\n");
    return 1;
  }
  write_out(stdout, link::qr_payload(identity->secret_key.public_key(), *id, identity->token) + "\n");
  return 0;
}

int dispatch(const CliArgs& args, const ProcessRunner& runner, RunCommand run) {
  // No arguments give an empty subcommand, which matches no name and falls through to the usage
  // line.
  std::string_view sub = args.empty() ? std::string_view() : std::string_view(args[0]);
  if (sub == "run") return run(args, runner);
  if (sub == "pair-code") return cmd_pair_code(args);
  if (sub == "send") return cmd_send(args, runner, stdin);
  if (sub == "list") return cmd_list(args, runner);
  if (sub == "digest") return cmd_digest(args, runner);
  return usage_error(kUsageLine);
}

}  // namespace qmh
