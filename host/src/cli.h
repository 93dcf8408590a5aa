// The command line: the option rule, the arguments shared with `run`, and the one-shot
// subcommands `list`, `digest`, `send` and `pair-code`. Each subcommand returns the process's
// exit code: 0 success, 1 failure, 2 usage error. Results go to standard output, diagnostics
// to standard error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool.h"

namespace qmh {

// The arguments after the program name; index 0 is the subcommand.
using CliArgs = std::vector<std::string>;

inline constexpr std::string_view kUsageLine =
    "usage: qel-mobile-host <run|pair-code|send|list|digest> \xE2\x80\xA6\n";

// The arguments after the program name, each decoded from UTF-8 with U+FFFD in place of
// every ill-formed sequence.
CliArgs collect_args(int argc, const char* const* argv);

// The option rule: the argument after the first one equal to `name` (scanning from index 0);
// none when there is no such argument or it is the last.
std::optional<std::string> option_value(const CliArgs& args, std::string_view name);
// True when any argument equals `name`.
bool has_flag(const CliArgs& args, std::string_view name);

// `--id`, else QEL_ENDPOINT_ID when it is set and valid UTF-8 (even when empty).
std::optional<std::string> endpoint_id_arg(const CliArgs& args);
// `--state-dir`, else "state" beside the running executable, else the relative "state".
std::filesystem::path state_dir_arg(const CliArgs& args);
// An optional "+" and one or more ASCII digits whose value fits in 64 bits.
std::optional<std::uint64_t> parse_after(std::string_view value);

// A tool command's output on standard output unchanged (0), or its error and "\n" on
// standard error (1).
int print_cli_result(const ToolResult& result);

int cmd_list(const CliArgs& args, const QelRunner& runner);
int cmd_digest(const CliArgs& args, const QelRunner& runner);
// The message body is all of `body_in`.
int cmd_send(const CliArgs& args, const QelRunner& runner, std::FILE* body_in);
int cmd_pair_code(const CliArgs& args);

// The `run` subcommand as dispatch calls it.
using RunCommand = int (*)(const CliArgs& args, const ProcessRunner& runner);

// Picks the subcommand by the first argument (exact, case-sensitive); the usage line on
// standard error and 2 for none or any other.
int dispatch(const CliArgs& args, const ProcessRunner& runner, RunCommand run);

}  // namespace qmh
