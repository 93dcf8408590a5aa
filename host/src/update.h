// The run's two safeguards: the job guard, which makes every child of the host die with it,
// and the in-place update, which lets the host's executable be replaced while it runs.
//
// At start-up the running file is moved aside to its previous-copy name and a copy is put in
// its place; the copy's last-write time is then watched, and once it changes the tool is asked
// (from a process outside the job guard, after a delay) to start the gateway again.
//
// The Windows relaunch goes through PowerShell and cmd; its command line and script are built
// by the pure functions below so that they can be checked on every platform.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/executable.h"

namespace qmh {

// The running executable as reported at start-up (after the dance: the copy), and the copy's
// last-write time as the platform's 64-bit count. `image` marks the previous-copy file, which
// the process now runs from, for as long as the watch lives: another host started from the
// same executable must not dance then, since its dance would replace the watched copy.
struct ExeWatch {
  std::filesystem::path exe;
  std::uint64_t modified = 0;
  platform::RunningImage image;
};

// Puts the host under the job guard; every child started afterwards dies with the host.
// The error is one of the fixed texts of the platform's guard.
std::expected<void, std::string> enter_job_object();

// exe_rename_dance of the running executable; none when its path cannot be found.
std::optional<ExeWatch> prepare_in_place_update();

// Moves `exe` aside to its previous-copy name and puts a copy in its place
// (platform::swap_in_copy: at every instant `exe` holds the original or a complete copy);
// none when a step that matters fails (a failed copy leaves the original at `exe`), and,
// with no file touched, when the previous-copy file is the running image of another host.
std::optional<ExeWatch> exe_rename_dance(const std::filesystem::path& exe);

// True when the last-write time of the watched file differs from the one recorded; false when
// equal or unreadable.
bool exe_changed(const ExeWatch& watch);

// Starts, outside the job guard, a process that waits about 3 s and then runs
// `<program> endpoint run --adapter mobile --id <id> --start`.
std::expected<void, std::string> relaunch(std::string_view program, std::string_view id);

// --- pure builders -------------------------------------------------------------------------

// The previous-copy file name for an executable file name: stem + "-prev" + extension, or
// stem + "-prev" when the extension is missing or not UTF-8. None when there is no file name,
// the stem is not UTF-8, or the stem already ends with "-prev".
std::optional<std::string> previous_copy_name(const std::filesystem::path& exe);

// The arguments after the program name of the tool command that starts the gateway again.
std::vector<std::string> relaunch_args(std::string_view id);

// The text inside a PowerShell single-quoted string: every single-quote character that
// PowerShell recognises (U+0027 and U+2018 to U+201B) doubled, nothing else changed.
std::string powershell_quote(std::string_view text);

// The text of `arg` as one argument on a Windows command line that cmd reads before the
// program does: bare when it holds only characters neither cmd nor the argument splitter
// treats specially, else quoted for the splitter with every cmd metacharacter (quotes
// included) escaped by a caret, so cmd never enters a quoted span and no character of `arg`
// can end the command, redirect it or expand a variable. A line break or NUL cannot be
// carried through cmd and is refused.
std::expected<std::string, std::string> cmd_quote_argument(std::string_view arg);

// "cmd /c ping -n 4 127.0.0.1 > nul & \"<program>\" endpoint run --adapter mobile --id <id>
// --start" with the id passed through cmd_quote_argument.
std::expected<std::string, std::string> relaunch_command_line(std::string_view program,
                                                              std::string_view id);

// The PowerShell script that has WMI start `command_line` in `current_dir`; both are quoted
// here with powershell_quote. PowerShell exits with the Create method's return value (0 when
// the process was started), or 1 when the method gave no result, so that a refused Create is
// not taken for a relaunch.
std::string relaunch_script(std::string_view command_line, std::string_view current_dir);

// A Windows exit code as the relaunch error shows it: "exit code: 1", or in lowercase
// hexadecimal with 0x when the top bit is set ("exit code: 0xc0000005").
std::string exit_status_text(std::uint32_t code);

}  // namespace qmh
