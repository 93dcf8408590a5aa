// The relaunch on Windows: PowerShell has WMI start cmd, which waits about three seconds
// (four pings of the loopback address) and then runs the tool. The process WMI starts is not
// the host's child and is outside its job, so it outlives the host.
#include "update.h"

#include "platform/process.h"
#include "platform/wide_text.h"
#include "platform/win32.h"

namespace qmh {

namespace {

// The current directory as text; empty when it cannot be found.
std::string current_dir_text() {
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return {};
  std::wstring dir(n, L'\0');
  n = ::GetCurrentDirectoryW(n, dir.data());
  if (n == 0 || n >= dir.size()) return {};
  return platform::from_wide(std::wstring_view(dir.data(), n));
}

}  // namespace

std::expected<void, std::string> relaunch(std::string_view program, std::string_view id) {
  auto command_line = relaunch_command_line(program, id);
  if (!command_line) return std::unexpected("spawn relauncher: " + command_line.error());
  std::string script = relaunch_script(*command_line, current_dir_text());

  platform::SpawnOptions options;
  options.stdin_mode = platform::Stdio::null;
  options.stdout_mode = platform::Stdio::null;
  options.stderr_mode = platform::Stdio::null;
  options.no_window = true;
  auto child = platform::spawn({"powershell", "-NoProfile", "-NonInteractive", "-Command", script},
                               options);
  if (!child) return std::unexpected("spawn relauncher: " + child.error());
  auto status = child->wait();
  if (!status) return std::unexpected("spawn relauncher: " + status.error());
  if (status->code != 0)
    return std::unexpected("relauncher WMI create exited " +
                           exit_status_text(static_cast<std::uint32_t>(status->code)));
  return {};
}

}  // namespace qmh
