#include "platform/process.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <io.h>

#include "platform/command_line.h"
#include "platform/files.h"
#include "platform/wide_text.h"
#include "platform/win32.h"

namespace qmh::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = fd;
}

namespace {

namespace fs = std::filesystem;

// Tells the pipes of run_captured apart; only ever incremented.
std::atomic<std::uint64_t> g_pipe_serial{0};

constexpr DWORD kPipeBuffer = 65536;

std::string os_error_text(DWORD code) { return os_error(static_cast<int>(code)).text; }
std::string last_error() { return os_error_text(::GetLastError()); }

bool is_plain_file(const fs::path& p) {
  DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool is_batch_file(const fs::path& p) {
  std::wstring ext = p.extension().native();
  for (auto& c : ext)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return ext == L".bat" || ext == L".cmd";
}

std::wstring system_dir(UINT(WINAPI* get)(LPWSTR, UINT)) {
  wchar_t buf[MAX_PATH];
  UINT n = get(buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

// The directories a bare program name is looked for in: those of PATH in order; the system
// and Windows directories when PATH is not set.
std::vector<fs::path> search_dirs() {
  std::vector<fs::path> dirs;
  DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n == 0) {
    for (auto get : {&::GetSystemDirectoryW, &::GetWindowsDirectoryW})
      if (auto d = system_dir(get); !d.empty()) dirs.emplace_back(d);
    return dirs;
  }
  std::wstring path(n, L'\0');
  n = ::GetEnvironmentVariableW(L"PATH", path.data(), n);
  path.resize(n < path.size() ? n : 0);
  std::wstring_view rest = path;
  while (!rest.empty()) {
    auto semi = rest.find(L';');
    std::wstring_view dir = rest.substr(0, semi);
    rest = semi == std::wstring_view::npos ? std::wstring_view() : rest.substr(semi + 1);
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"')
      dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) dirs.emplace_back(dir);
  }
  return dirs;
}

// The file to start for a program name (see spawn in the header).
std::expected<fs::path, std::string> resolve_program(std::string_view program) {
  auto wide = to_wide(program);
  if (!wide) return std::unexpected(os_error_text(ERROR_NO_UNICODE_TRANSLATION));
  std::wstring file = *wide;
  if (!fs::path(file).filename().has_extension()) file += L".exe";
  std::vector<fs::path> candidates;
  if (wide->find_first_of(L"\\/:") != std::wstring::npos) {
    candidates.emplace_back(file);
  } else {
    for (auto& dir : search_dirs()) candidates.push_back(dir / file);
  }
  for (auto& c : candidates) {
    if (!is_plain_file(c)) continue;
    if (is_batch_file(c))
      return std::unexpected(
          std::string("batch files are not started: cmd would read their arguments"));
    return c;
  }
  return std::unexpected(os_error_text(ERROR_FILE_NOT_FOUND));
}

// What CreateProcessW needs for argv, prepared before any handle is made.
struct Launch {
  fs::path program;
  std::wstring command_line;
};

std::expected<Launch, std::string> plan_launch(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(os_error_text(ERROR_FILE_NOT_FOUND));
  auto line = windows_command_line(argv);
  if (!line) return std::unexpected(line.error());
  auto wide = to_wide(*line);
  if (!wide) return std::unexpected(os_error_text(ERROR_NO_UNICODE_TRANSLATION));
  auto program = resolve_program(argv[0]);
  if (!program) return std::unexpected(program.error());
  return Launch{std::move(*program), std::move(*wide)};
}

SECURITY_ATTRIBUTES inheritable() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return sa;
}

std::expected<UniqueHandle, std::string> open_null() {
  SECURITY_ATTRIBUTES sa = inheritable();
  UniqueHandle h(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!h) return std::unexpected(last_error());
  return h;
}

// An inheritable duplicate of the host's own standard stream; none when the host has none.
std::expected<UniqueHandle, std::string> inherit_std(DWORD which) {
  HANDLE own = ::GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return UniqueHandle();
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &dup, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
    return std::unexpected(last_error());
  return UniqueHandle(dup);
}

// A pipe whose host end, in `host`, is overlapped and not inheritable, and whose other end,
// in `child`, is an inheritable synchronous handle for the child: it reads from it when
// `child_reads`, else writes to it.
std::expected<void, std::string> make_overlapped_pipe(bool child_reads, UniqueHandle& host,
                                                      UniqueHandle& child) {
  const DWORD direction = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
  for (int attempt = 0;; ++attempt) {
    std::wstring name = L"\\\\.\\pipe\\qel-mobile-host-" +
                        std::to_wstring(::GetCurrentProcessId()) + L"-" +
                        std::to_wstring(g_pipe_serial.fetch_add(1));
    // One instance, made here first: when the open below succeeds, the child's end is the
    // only client this pipe can ever have.
    UniqueHandle server(::CreateNamedPipeW(
        name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        kPipeBuffer, kPipeBuffer, 0, nullptr));
    if (!server) {
      // Someone else holds the name: take the next one.
      if (::GetLastError() == ERROR_ACCESS_DENIED && attempt < 8) continue;
      return std::unexpected(last_error());
    }
    SECURITY_ATTRIBUTES sa = inheritable();
    UniqueHandle client(::CreateFileW(
        name.c_str(), child_reads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE, 0, &sa,
        OPEN_EXISTING, 0, nullptr));
    if (!client) return std::unexpected(last_error());
    host = std::move(server);
    child = std::move(client);
    return {};
  }
}

// A synchronous pipe for spawn: the child's end inheritable, the host's end a C runtime
// descriptor (not inheritable) in `host_end`; overlapped when `overlapped`.
std::expected<UniqueHandle, std::string> make_spawn_pipe(bool child_reads, bool overlapped,
                                                         UniqueFd& host_end) {
  UniqueHandle child, host;
  if (overlapped) {
    if (auto r = make_overlapped_pipe(child_reads, host, child); !r)
      return std::unexpected(r.error());
  } else {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, nullptr, kPipeBuffer))
      return std::unexpected(last_error());
    UniqueHandle r(read_end), w(write_end);
    child = std::move(child_reads ? r : w);
    host = std::move(child_reads ? w : r);
    if (!::SetHandleInformation(child.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
      return std::unexpected(last_error());
  }
  int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(host.get()),
                             (child_reads ? _O_WRONLY : _O_RDONLY) | _O_BINARY);
  if (fd < 0) return std::unexpected(os_error_text(ERROR_TOO_MANY_OPEN_FILES));
  host.release();  // the descriptor owns it now
  host_end.reset(fd);
  return child;
}

std::expected<UniqueHandle, std::string> child_end(Stdio mode, DWORD which, bool overlapped,
                                                   UniqueFd& host_end) {
  switch (mode) {
    case Stdio::inherit:
      return inherit_std(which);
    case Stdio::null:
      return open_null();
    case Stdio::pipe:
      return make_spawn_pipe(which == STD_INPUT_HANDLE, overlapped, host_end);
  }
  return UniqueHandle();
}

// A process-and-thread attribute list, deleted with its owner.
class AttributeList {
 public:
  AttributeList() = default;
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (ready_) ::DeleteProcThreadAttributeList(get());
  }
  bool init(DWORD count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);  // fails, giving the size
    storage_ = std::make_unique<char[]>(size);
    ready_ = ::InitializeProcThreadAttributeList(get(), count, 0, &size) != 0;
    return ready_;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
  }

 private:
  std::unique_ptr<char[]> storage_;
  bool ready_ = false;
};

// Starts the process with the three given handles as its standard streams; only these are
// inherited, whatever other inheritable handles the host holds at that moment.
std::expected<PROCESS_INFORMATION, std::string> create_process(const Launch& launch,
                                                               const HANDLE (&stdio)[3],
                                                               DWORD flags) {
  std::vector<HANDLE> inherit;
  for (HANDLE h : stdio)
    if (h != nullptr && std::find(inherit.begin(), inherit.end(), h) == inherit.end())
      inherit.push_back(h);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si.StartupInfo;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = stdio[0];
  si.StartupInfo.hStdOutput = stdio[1];
  si.StartupInfo.hStdError = stdio[2];

  AttributeList attrs;
  if (!inherit.empty()) {
    if (!attrs.init(1)) return std::unexpected(last_error());
    if (!::UpdateProcThreadAttribute(attrs.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     inherit.data(), inherit.size() * sizeof(HANDLE), nullptr,
                                     nullptr))
      return std::unexpected(last_error());
    si.StartupInfo.cb = sizeof si;
    si.lpAttributeList = attrs.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  std::wstring command_line = launch.command_line;  // CreateProcessW may write into it
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(launch.program.c_str(), command_line.data(), nullptr, nullptr,
                        inherit.empty() ? FALSE : TRUE, flags, nullptr, nullptr, &si.StartupInfo,
                        &pi))
    return std::unexpected(last_error());
  ::CloseHandle(pi.hThread);
  pi.hThread = nullptr;
  return pi;
}

std::expected<ExitStatus, std::string> exit_status_of(HANDLE process) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return std::unexpected(last_error());
  ExitStatus s;
  s.code = static_cast<int>(code);
  return s;
}

std::expected<ExitStatus, std::string> wait_for(HANDLE process) {
  if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0)
    return std::unexpected(last_error());
  return exit_status_of(process);
}

}  // namespace

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(o.reaped_),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      process_(std::exchange(o.process_, nullptr)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    reap_in_background();
    pid_ = std::exchange(o.pid_, -1);
    reaped_ = o.reaped_;
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    process_ = std::exchange(o.process_, nullptr);
  }
  return *this;
}

Child::~Child() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  reap_in_background();
}

// A Windows process leaves nothing to reap: letting go of its handle is all.
void Child::reap_in_background() {
  if (process_ != nullptr) ::CloseHandle(static_cast<HANDLE>(process_));
  process_ = nullptr;
  reaped_ = true;
}

std::expected<ExitStatus, std::string> Child::wait() {
  stdin_.reset();
  if (process_ == nullptr) return std::unexpected(os_error_text(ERROR_INVALID_HANDLE));
  auto status = wait_for(static_cast<HANDLE>(process_));
  if (status) reaped_ = true;
  return status;
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
  if (process_ == nullptr) return std::unexpected(os_error_text(ERROR_INVALID_HANDLE));
  switch (::WaitForSingleObject(static_cast<HANDLE>(process_), 0)) {
    case WAIT_TIMEOUT:
      return std::optional<ExitStatus>();
    case WAIT_OBJECT_0: {
      auto status = exit_status_of(static_cast<HANDLE>(process_));
      if (!status) return std::unexpected(status.error());
      reaped_ = true;
      return std::optional<ExitStatus>(*status);
    }
    default:
      return std::unexpected(last_error());
  }
}

std::expected<void, std::string> Child::kill() {
  if (reaped_ || process_ == nullptr) return {};
  auto process = static_cast<HANDLE>(process_);
  if (::TerminateProcess(process, 1)) return {};
  DWORD code = ::GetLastError();
  // A process that has already ended refuses to be terminated; that is no failure.
  if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return {};
  return std::unexpected(os_error_text(code));
}

std::expected<UniqueFd, std::string> Child::open_pidfd() const {
  return std::unexpected(os_error_text(ERROR_NOT_SUPPORTED));
}

int Child::release() {
  int pid = pid_;
  reap_in_background();
  return pid;
}

std::expected<Child, std::string> spawn(const std::vector<std::string>& argv,
                                        const SpawnOptions& options) {
  auto launch = plan_launch(argv);
  if (!launch) return std::unexpected(launch.error());

  Child child;
  auto in = child_end(options.stdin_mode, STD_INPUT_HANDLE,
                      options.overlapped_pipes, child.stdin_);
  if (!in) return std::unexpected(in.error());
  auto out = child_end(options.stdout_mode, STD_OUTPUT_HANDLE,
                      options.overlapped_pipes, child.stdout_);
  if (!out) return std::unexpected(out.error());
  auto err = child_end(options.stderr_mode, STD_ERROR_HANDLE,
                      options.overlapped_pipes, child.stderr_);
  if (!err) return std::unexpected(err.error());

  // Children land in the host's job object by themselves once the job guard is entered.
  const HANDLE stdio[3] = {in->get(), out->get(), err->get()};
  auto pi = create_process(*launch, stdio, options.no_window ? CREATE_NO_WINDOW : 0);
  if (!pi) return std::unexpected(pi.error());
  child.pid_ = static_cast<int>(pi->dwProcessId);
  child.process_ = pi->hProcess;
  return child;
}

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                std::chrono::milliseconds delay) {
  // Without fork there is no process of our own to wait in; the relaunch on Windows has
  // WMI start a command that waits instead.
  if (delay.count() > 0) return std::unexpected(os_error_text(ERROR_NOT_SUPPORTED));
  auto launch = plan_launch(argv);
  if (!launch) return std::unexpected(launch.error());
  auto null = open_null();
  if (!null) return std::unexpected(null.error());
  const HANDLE stdio[3] = {null->get(), null->get(), null->get()};
  auto pi = create_process(*launch, stdio,
                           DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB);
  if (!pi) return std::unexpected(pi.error());
  ::CloseHandle(pi->hProcess);
  return {};
}

namespace {

// The host's end of one pipe of run_captured: overlapped, so that one thread can wait on the
// body's write and both outputs' reads at once. While open it always has one operation in
// flight, whose event is signalled when it completes; closing cancels it and waits for it,
// since the system writes into the OVERLAPPED and the buffer until then.
class OverlappedPipe {
 public:
  OverlappedPipe() = default;
  OverlappedPipe(const OverlappedPipe&) = delete;
  OverlappedPipe& operator=(const OverlappedPipe&) = delete;
  ~OverlappedPipe() { close(); }

  // Makes a pipe whose other end, returned in `child`, is an inheritable synchronous handle
  // for the child: it reads from it when `child_reads`, else writes to it.
  std::expected<void, std::string> open(bool child_reads, UniqueHandle& child) {
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return std::unexpected(last_error());
    if (auto r = make_overlapped_pipe(child_reads, handle_, child); !r) return r;
    event_ = std::move(event);
    return {};
  }

  bool is_open() const { return handle_.valid(); }
  HANDLE event() const { return event_.get(); }
  const char* data() const { return buf_.get(); }

  // Start a read into the buffer or a write of the front of `bytes`; false, with
  // GetLastError() telling why, when it cannot start (ERROR_BROKEN_PIPE: the other end is
  // closed).
  bool start_read() {
    if (!buf_) buf_ = std::make_unique<char[]>(kPipeBuffer);
    return started(::ReadFile(handle_.get(), buf_.get(), kPipeBuffer, nullptr, reset_overlapped()));
  }
  bool start_write(std::string_view bytes) {
    const auto n = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kPipeBuffer));
    return started(::WriteFile(handle_.get(), bytes.data(), n, nullptr, reset_overlapped()));
  }

  // After the event is signalled: the bytes the operation moved, or none with GetLastError().
  std::optional<DWORD> finish() {
    pending_ = false;
    DWORD n = 0;
    if (!::GetOverlappedResult(handle_.get(), &ov_, &n, FALSE)) return std::nullopt;
    return n;
  }

  void close() {
    if (pending_) {
      ::CancelIoEx(handle_.get(), &ov_);
      DWORD n = 0;
      ::GetOverlappedResult(handle_.get(), &ov_, &n, TRUE);
      pending_ = false;
    }
    handle_.reset();
  }

 private:
  OVERLAPPED* reset_overlapped() {
    ov_ = OVERLAPPED{};
    ov_.hEvent = event_.get();
    return &ov_;
  }
  // Done at once or in flight, the completion is collected the same way: through the event.
  bool started(BOOL done) {
    if (!done && ::GetLastError() != ERROR_IO_PENDING) return false;
    pending_ = true;
    return true;
  }

  UniqueHandle handle_;
  UniqueHandle event_;
  OVERLAPPED ov_{};
  bool pending_ = false;
  std::unique_ptr<char[]> buf_;
};

using Stage = RunError::Stage;

std::unexpected<RunError> fail(Stage stage, std::string text) {
  return std::unexpected(RunError{stage, std::move(text)});
}
std::unexpected<RunError> fail_last(Stage stage) { return fail(stage, last_error()); }

// Makes the pipes (0 and 1 for the outputs, 2 for the body when there is one) and starts
// the child on their other ends; returns the child's process handle.
std::expected<UniqueHandle, std::string> start_captured(const Launch& launch, bool has_body,
                                                        bool no_window,
                                                        OverlappedPipe (&pipes)[3]) {
  UniqueHandle child_in, child_out, child_err;
  if (auto r = pipes[0].open(false, child_out); !r) return std::unexpected(r.error());
  if (auto r = pipes[1].open(false, child_err); !r) return std::unexpected(r.error());
  if (has_body) {
    if (auto r = pipes[2].open(true, child_in); !r) return std::unexpected(r.error());
  } else {
    auto null = open_null();
    if (!null) return std::unexpected(null.error());
    child_in = std::move(*null);
  }
  const HANDLE stdio[3] = {child_in.get(), child_out.get(), child_err.get()};
  auto pi = create_process(launch, stdio, no_window ? CREATE_NO_WINDOW : 0);
  if (!pi) return std::unexpected(pi.error());
  // The child's ends close here, so each pipe ends when the child (and whatever it passed
  // the ends on to) is done with it.
  return UniqueHandle(pi->hProcess);
}

// Writes the body while reading both outputs until they end. The outputs come first in the
// wait: WaitForMultipleObjects reports the lowest index first, so reading is never held up
// behind writing.
std::expected<void, RunError> exchange(OverlappedPipe (&pipes)[3], std::string_view body,
                                       std::string* const (&sinks)[2]) {
  OverlappedPipe& in = pipes[2];
  if (in.is_open()) {
    if (body.empty()) in.close();
    else if (!in.start_write(body)) return fail_last(Stage::write_stdin);
  }
  for (int i = 0; i < 2; ++i) {
    if (pipes[i].start_read()) continue;
    if (::GetLastError() != ERROR_BROKEN_PIPE) return fail_last(Stage::wait);
    pipes[i].close();
  }
  for (;;) {
    HANDLE events[3];
    int which[3];
    DWORD n = 0;
    for (int i = 0; i < 3; ++i) {
      if (!pipes[i].is_open()) continue;
      events[n] = pipes[i].event();
      which[n++] = i;
    }
    if (n == 0) return {};
    DWORD r = ::WaitForMultipleObjects(n, events, FALSE, INFINITE);
    if (r >= WAIT_OBJECT_0 + n) return fail_last(Stage::wait);
    const int i = which[r - WAIT_OBJECT_0];
    auto moved = pipes[i].finish();
    if (i == 2) {
      if (!moved) return fail_last(Stage::write_stdin);
      body.remove_prefix(*moved);
      if (body.empty()) in.close();  // the child sees the end of its input
      else if (!in.start_write(body)) return fail_last(Stage::write_stdin);
      continue;
    }
    if (moved) {
      sinks[i]->append(pipes[i].data(), *moved);
      if (pipes[i].start_read()) continue;
    }
    if (::GetLastError() != ERROR_BROKEN_PIPE) return fail_last(Stage::wait);
    pipes[i].close();  // the child's end is closed: that output is complete
  }
}

}  // namespace

std::expected<Captured, RunError> run_captured(const std::vector<std::string>& argv,
                                               std::optional<std::string_view> stdin_body,
                                               bool no_window) {
  auto launch = plan_launch(argv);
  if (!launch) return fail(Stage::spawn, launch.error());
  OverlappedPipe pipes[3];
  auto process = start_captured(*launch, stdin_body.has_value(), no_window, pipes);
  if (!process) return fail(Stage::spawn, process.error());

  Captured result;
  std::string* const sinks[2] = {&result.out, &result.err};
  // On a failed write the child is left running; the pipes cancel their reads as they go.
  if (auto r = exchange(pipes, stdin_body.value_or(std::string_view()), sinks); !r)
    return std::unexpected(r.error());
  auto status = wait_for(process->get());
  if (!status) return fail(Stage::wait, status.error());
  result.status = *status;
  return result;
}

std::expected<std::size_t, std::string> read_pipe(int fd, std::span<char> buf) {
  const auto want = static_cast<unsigned>(std::min<std::size_t>(buf.size(), 1u << 30));
  int n = ::_read(fd, buf.data(), want);
  if (n >= 0) return static_cast<std::size_t>(n);  // the C runtime reads a broken pipe as 0
  return std::unexpected(last_error());
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

}  // namespace qmh::platform
