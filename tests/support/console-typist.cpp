// console-typist: types text into the console it runs in, then runs a program there, for
// tests of what a program reads from a console (Windows only: elsewhere it says so, exit 70).
//   console-typist TEXT PROGRAM [ARGS...]
// Each character of TEXT becomes a key press in the console's input: "\r" the Enter key,
// U+001A Ctrl+Z, anything else the key that types that character. The program runs in the
// same console, with the console's handles as its standard streams; the exit code is its own
// (70 when it cannot be started). Wine's console drops a Ctrl+Z that arrives from a terminal,
// but takes one typed as a key event like Windows.
#include <cstdio>

#ifdef _WIN32
#include <string>
#include <vector>

#include "platform/win32.h"

#include <shellapi.h>

namespace {

void press(std::vector<INPUT_RECORD>& keys, wchar_t ch) {
  INPUT_RECORD r{};
  r.EventType = KEY_EVENT;
  KEY_EVENT_RECORD& k = r.Event.KeyEvent;
  k.wRepeatCount = 1;
  k.uChar.UnicodeChar = ch;
  if (ch == L'\r') k.wVirtualKeyCode = VK_RETURN;
  if (ch == L'\x1A') {
    k.wVirtualKeyCode = 'Z';
    k.dwControlKeyState = LEFT_CTRL_PRESSED;
  }
  k.bKeyDown = TRUE;
  keys.push_back(r);
  k.bKeyDown = FALSE;
  keys.push_back(r);
}

// The rest of the command line after the first `skip` arguments, as written.
std::wstring command_line_after(std::wstring_view line, int skip) {
  std::size_t i = 0;
  for (int n = 0; n < skip; ++n) {
    while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
    bool quoted = false;
    for (; i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t')); ++i) {
      if (line[i] == L'\\' && i + 1 < line.size() && line[i + 1] == L'"') ++i;
      else if (line[i] == L'"') quoted = !quoted;
    }
  }
  while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
  return std::wstring(line.substr(i));
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 3) {
    std::fputs("usage: console-typist TEXT PROGRAM [ARGS...]\n", stderr);
    return 64;
  }
  std::vector<INPUT_RECORD> keys;
  for (wchar_t ch : std::wstring_view(argv[1])) press(keys, ch);
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD written = 0;
  if (!::WriteConsoleInputW(in, keys.data(), static_cast<DWORD>(keys.size()), &written)) {
    std::fprintf(stderr, "console-typist: no console to type into (error %lu)\n", ::GetLastError());
    return 70;
  }
  std::wstring command = command_line_after(::GetCommandLineW(), 2);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi)) {
    std::fprintf(stderr, "console-typist: cannot start the program (error %lu)\n", ::GetLastError());
    return 70;
  }
  ::CloseHandle(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 70;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

#else

int main() {
  std::fputs("console-typist: Windows only\n", stderr);
  return 70;
}

#endif
