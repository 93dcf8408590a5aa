// The relaunch on Windows: PowerShell has WMI start cmd, which waits about three seconds
// (four pings of the loopback address) and then runs the tool. The process WMI starts is not
// the host's child and is outside its job, so it outlives the host.
#include <windows.h>

#include "platform/process.h"
#include "text.h"
#include "update.h"

namespace qmh {

namespace {

std::string current_dir_text() {
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return {};
  std::wstring dir(n, L'\0');
  n = ::GetCurrentDirectoryW(n, dir.data());
  if (n == 0 || n >= dir.size()) return {};
  dir.resize(n);
  int bytes = ::WideCharToMultiByte(CP_UTF8, 0, dir.data(), static_cast<int>(dir.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, dir.data(), static_cast<int>(dir.size()), out.data(), bytes,
                        nullptr, nullptr);
  return out;  // unpaired surrogates come out as U+FFFD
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
