// What tests need from the system, the same way on every platform: environment variables,
// the test tools beside the running test, whether a process still runs.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "platform/win32.h"
#else
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

#include "platform/executable.h"
#include "platform/files.h"

// Skips a test that runs POSIX shell tools (sh, cat, printf) as its children on Windows,
// where the process layer is exercised through the Windows test tools instead.
#ifdef _WIN32
#define QMH_SKIP_WITHOUT_POSIX_SHELL() \
  GTEST_SKIP() << "runs POSIX shell tools as children, which Windows does not have"
#else
#define QMH_SKIP_WITHOUT_POSIX_SHELL() static_cast<void>(0)
#endif

// The operating system's text for the error a situation gives: the errno value on POSIX, the
// Windows error code there (Windows names most situations differently, and Wine's message
// texts differ from Windows' own, so a test names the code and takes the text from the host).
#ifdef _WIN32
#define QMH_OS_TEXT(posix_errno, windows_code) ::qmh::platform::os_error(windows_code).text
#else
#define QMH_OS_TEXT(posix_errno, windows_code) ::qmh::platform::os_error(posix_errno).text
#endif

namespace qmh::testing {

inline void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

inline void unset_env(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");  // an empty value removes the variable there
#else
  ::unsetenv(name);
#endif
}

// Sets or removes an environment variable for a scope; the old value comes back after it.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name) { set(value); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (saved_) set_env(name_, *saved_);
    else unset_env(name_);
  }
  void set(const std::string& v) { set_env(name_, v); }
  void unset() { unset_env(name_); }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// A test tool built beside the running test (fake-qel, p2p-echo, ...), by its base name.
inline std::filesystem::path test_tool(const std::string& name) {
  auto exe = platform::current_exe_path();
  std::filesystem::path dir = exe ? exe->parent_path() : std::filesystem::current_path();
#ifdef _WIN32
  return dir / (name + ".exe");
#else
  return dir / name;
#endif
}

// An anonymous pipe as two C runtime descriptors, read end first; false when it fails.
inline bool make_pipe(int (&fds)[2]) {
#ifdef _WIN32
  return ::_pipe(fds, 65536, _O_BINARY) == 0;
#else
  return ::pipe(fds) == 0;
#endif
}

inline int current_pid() {
#ifdef _WIN32
  return static_cast<int>(::GetCurrentProcessId());
#else
  return static_cast<int>(::getpid());
#endif
}

// True while the process `pid` runs (a zombie counts as gone on Windows only).
inline bool process_alive(int pid) {
#ifdef _WIN32
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  bool alive = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return alive;
#else
  return ::kill(pid, 0) == 0 || errno != ESRCH;
#endif
}

}  // namespace qmh::testing
