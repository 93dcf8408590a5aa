// fake-qel: a stand-in for the qel tool in whole-program tests. Point QEL_MOBILE_QEL_PROGRAM
// at it and FAKE_QEL_DIR at a scenario directory; every answer comes from files there, which
// a test may change while the host runs.
//
// Commands and their answer key (the arguments after the program name):
//   api --adapter mobile bind <id> ...            bind
//   api --adapter mobile poll <id> ...            poll         (queue, see below)
//   api --adapter mobile session-end <id> ...     session-end
//   api --adapter mobile seed ...                 seed
//   api --adapter mobile listen <id> ...          listen       (stream, shared position)
//   endpoint list ...                             endpoint-list (see "endpoints" below)
//   endpoint wake <id>                            endpoint-wake
//   endpoint digest <id> ...                      endpoint-digest
//   endpoint digest <id> ... --follow ...         follow       (stream, from the start)
//   endpoint run ... --id <id> ...                endpoint-run
//   send <target> ...                             send         (reads standard input)
//   anything else                                 unknown: "fake-qel: unknown command" on
//                                                 standard error, exit 64
// <id> is the command's id (the target for send); <sid> below is its file-safe form (every
// byte other than ASCII letters, digits, "-", "_" and "." becomes "_"; "_" when empty).
//
// Answer files, each optional; <key>@<sid>.<ext> is used in place of <key>.<ext> when present:
//   <key>.out     bytes written to standard output (nothing when missing)
//   <key>.err     bytes written to standard error
//   <key>.code    exit code in decimal (0 when missing)
//   <key>.flood   a decimal count N: before anything else is read or written, N spaces and
//                 a "\n" are written to standard output (for no-stall tests)
// Queued answers:
//   poll/         each poll takes the file that sorts first, prints it in place of poll.out
//                 and moves it into its call directory as "answer"; poll.out when empty
//   endpoints     used when endpoint-list.out is missing: one "<id> <status>" per line; the
//                 list is printed as {"subnets":[{"endpoints":[{"id":..,"status":..},..]}]};
//                 a successful endpoint wake sets the id's status to "Active" in this file
// Streams (listen, follow): the child copies complete lines of <key>.stream to standard
// output as they are appended, until it is told to stop or its parent has gone (for listen
// also the process named by --parent-pid):
//   listen.stream  read from the offset kept in listen.pos, which each line written advances,
//                  so a new listen child carries on where the previous one stopped
//   follow.stream  read from its start by every follow child
//   <key>.stop     when it appears the child claims it (removes it), writes the complete lines
//                  still unread, and exits with <key>.code
//   <key>.linger   when present the child does not stop when its parent has gone (so a test
//                  sees whether something else, such as a death signal, ends it)
//
// The log of every invocation:
//   log           one line per call, appended when it starts: the call number, then the
//                 arguments, each preceded by one space, "\n" in an argument shown as "\n"
//   calls/<n>/    per call, n = 000001, 000002, ... in order of start:
//     argv        every argument followed by a NUL byte (exact, whatever it holds)
//     stdin       what send read from standard input (send only; complete once present)
//     streams     "stdin=<k> stdout=<k> stderr=<k>", k one of null, pipe, file, tty,
//                 socket, closed, other
//     pid         "<pid> <parent pid>"
//     answer      the queued poll answer it used
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "platform/win32.h"
#include <tlhelp32.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/os_text.h"
#include "platform/standard_streams.h"

namespace fs = std::filesystem;

namespace {

fs::path g_dir;

// What differs between the systems: process ids, whether a process lives, what a standard
// stream is connected to, writing a descriptor, replacing a file.
#ifdef _WIN32
long process_id() { return static_cast<long>(::GetCurrentProcessId()); }

long parent_process_id() {
  qmh::platform::UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  const DWORD self = ::GetCurrentProcessId();
  for (BOOL ok = ::Process32FirstW(snap.get(), &e); ok; ok = ::Process32NextW(snap.get(), &e))
    if (e.th32ProcessID == self) return static_cast<long>(e.th32ParentProcessID);
  return 0;
}

// A process to watch: alive while its handle is not signalled.
class Watched {
 public:
  explicit Watched(long pid)
      : h_(pid > 0 ? ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)) : nullptr),
        wanted_(pid > 0) {}
  bool gone() const {
    if (!wanted_) return false;
    return !h_ || ::WaitForSingleObject(h_.get(), 0) == WAIT_OBJECT_0;
  }

 private:
  qmh::platform::UniqueHandle h_;
  bool wanted_;
};

std::string stream_kind(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "closed";
  switch (::GetFileType(h)) {
    case FILE_TYPE_PIPE:
      return "pipe";
    case FILE_TYPE_DISK:
      return "file";
    case FILE_TYPE_CHAR: {
      DWORD mode = 0;
      return ::GetConsoleMode(h, &mode) ? "tty" : "null";
    }
    default:
      return "other";
  }
}

int write_some(int fd, const char* p, std::size_t n) {
  return ::_write(fd, p, static_cast<unsigned>(std::min<std::size_t>(n, 1 << 20)));
}

// A reader that has the file open makes the replacement fail for a moment: try again.
void replace_file(const fs::path& from, const fs::path& to) {
  for (int i = 0; i < 100; ++i) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
#else
long process_id() { return static_cast<long>(::getpid()); }
long parent_process_id() { return static_cast<long>(::getppid()); }

class Watched {
 public:
  explicit Watched(long pid) : pid_(static_cast<pid_t>(pid)) {}
  bool gone() const { return pid_ > 0 && ::kill(pid_, 0) != 0 && errno == ESRCH; }

 private:
  pid_t pid_;
};

std::string stream_kind(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return "closed";
  if (S_ISFIFO(st.st_mode)) return "pipe";
  if (S_ISREG(st.st_mode)) return "file";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISCHR(st.st_mode)) {
    if (major(st.st_rdev) == 1 && minor(st.st_rdev) == 3) return "null";
    return ::isatty(fd) ? "tty" : "other";
  }
  return "other";
}

int write_some(int fd, const char* p, std::size_t n) {
  return static_cast<int>(::write(fd, p, n));
}

void replace_file(const fs::path& from, const fs::path& to) { ::rename(from.c_str(), to.c_str()); }
#endif

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0)
    out.append(buf, static_cast<std::size_t>(in.gcount()));
  return out;
}

bool write_fd(int fd, std::string_view s) {
  while (!s.empty()) {
    int n = write_some(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_BINARY
#define O_BINARY 0
#endif

int open_for_writing(const fs::path& p, int flags) {
#ifdef _WIN32
  return ::_wopen(p.c_str(), flags | O_BINARY | _O_NOINHERIT, 0644);
#else
  return ::open(p.c_str(), flags | O_CLOEXEC, 0644);
#endif
}

void close_fd(int fd) {
#ifdef _WIN32
  ::_close(fd);
#else
  ::close(fd);
#endif
}

// Writes through a temporary file and a rename, so readers see the old or the new content.
void write_file(const fs::path& p, std::string_view s) {
  fs::path tmp = p;
  tmp += ".tmp" + std::to_string(process_id());
  int fd = open_for_writing(tmp, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return;
  write_fd(fd, s);
  close_fd(fd);
  replace_file(tmp, p);
}

void append_file(const fs::path& p, std::string_view s) {
  int fd = open_for_writing(p, O_WRONLY | O_CREAT | O_APPEND);
  if (fd < 0) return;
  write_fd(fd, s);  // one write: concurrent calls do not interleave their lines
  close_fd(fd);
}

std::string safe_name(std::string_view s) {
  if (s.empty()) return "_";
  std::string out(s);
  for (char& c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) c = '_';
  }
  return out;
}

struct Command {
  std::string key;  // empty: unknown
  std::string id;
};

std::string arg_after(const std::vector<std::string>& a, std::string_view name) {
  for (std::size_t i = 0; i + 1 < a.size(); ++i)
    if (a[i] == name) return a[i + 1];
  return {};
}

Command classify(const std::vector<std::string>& a) {
  auto at = [&](std::size_t i) -> std::string { return i < a.size() ? a[i] : std::string(); };
  if (at(0) == "api" && at(1) == "--adapter" && at(2) == "mobile") {
    std::string sub = at(3);
    if (sub == "bind" || sub == "poll" || sub == "session-end" || sub == "listen")
      return {sub, at(4)};
    if (sub == "seed") return {sub, {}};
    return {};
  }
  if (at(0) == "endpoint") {
    std::string sub = at(1);
    if (sub == "list") return {"endpoint-list", {}};
    if (sub == "wake") return {"endpoint-wake", at(2)};
    if (sub == "digest") {
      bool follow = std::find(a.begin(), a.end(), "--follow") != a.end();
      return {follow ? "follow" : "endpoint-digest", at(2)};
    }
    if (sub == "run") return {"endpoint-run", arg_after(a, "--id")};
    return {};
  }
  if (at(0) == "send") return {"send", at(1)};
  return {};
}

// Whether a file is there; a name the system refuses (too long, say) names none.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The answer file <key>@<sid>.<ext> when present, else <key>.<ext>.
fs::path answer_path(const Command& c, std::string_view ext) {
  fs::path specific = g_dir / (c.key + "@" + safe_name(c.id) + "." + std::string(ext));
  if (!c.id.empty() && present(specific)) return specific;
  return g_dir / (c.key + "." + std::string(ext));
}

std::optional<std::string> answer(const Command& c, std::string_view ext) {
  return read_file(answer_path(c, ext));
}

int exit_code(const Command& c) {
  auto s = answer(c, "code");
  return s ? std::atoi(s->c_str()) : 0;
}

fs::path start_call(const std::vector<std::string>& a) {
  fs::path calls = g_dir / "calls";
  fs::create_directories(calls);
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(calls)) ++n;
  fs::path dir;
  while (true) {
    char name[32];
    std::snprintf(name, sizeof name, "%06zu", ++n);
    dir = calls / name;
    std::error_code ec;
    if (fs::create_directory(dir, ec)) break;
    if (ec) std::exit(70);
  }
  std::string argv_bytes, line = dir.filename().string();
  for (const auto& s : a) {
    argv_bytes += s;
    argv_bytes.push_back('\0');
    line.push_back(' ');
    for (char ch : s) {
      if (ch == '\n') line += "\\n";
      else line.push_back(ch);
    }
  }
  write_file(dir / "argv", argv_bytes);
  write_file(dir / "streams", "stdin=" + stream_kind(0) + " stdout=" + stream_kind(1) +
                                  " stderr=" + stream_kind(2) + "\n");
  write_file(dir / "pid",
             std::to_string(process_id()) + " " + std::to_string(parent_process_id()) + "\n");
  append_file(g_dir / "log", line + "\n");
  return dir;
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(ch));
    } else if (ch < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", ch);
      out += buf;
    } else {
      out.push_back(static_cast<char>(ch));
    }
  }
  return out + "\"";
}

struct EndpointLine {
  std::string id, status;
};

std::vector<EndpointLine> read_endpoints() {
  std::vector<EndpointLine> out;
  auto text = read_file(g_dir / "endpoints");
  if (!text) return out;
  std::size_t pos = 0;
  while (pos < text->size()) {
    std::size_t nl = text->find('\n', pos);
    std::string line = text->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text->size() : nl + 1;
    if (line.empty()) continue;
    std::size_t sp = line.find(' ');
    out.push_back({line.substr(0, sp), sp == std::string::npos ? "" : line.substr(sp + 1)});
  }
  return out;
}

std::string endpoint_list_json() {
  std::string out = "{\"subnets\":[{\"endpoints\":[";
  bool first = true;
  for (const auto& e : read_endpoints()) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"id\":" + json_string(e.id) + ",\"status\":" + json_string(e.status) + "}";
  }
  return out + "]}]}\n";
}

void mark_awake(const std::string& id) {
  auto list = read_endpoints();
  if (list.empty()) return;
  std::string text;
  for (auto& e : list) {
    if (e.id == id) e.status = "Active";
    text += e.id + " " + e.status + "\n";
  }
  write_file(g_dir / "endpoints", text);
}

std::optional<std::string> take_queued_poll(const fs::path& call_dir) {
  fs::path queue = g_dir / "poll";
  std::error_code ec;
  if (!fs::is_directory(queue, ec)) return std::nullopt;
  while (true) {
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(queue, ec))
      if (e.is_regular_file()) names.push_back(e.path());
    if (names.empty()) return std::nullopt;
    std::sort(names.begin(), names.end());
    fs::path taken = call_dir / "answer";
    std::error_code moved;
    fs::rename(names.front(), taken, moved);
    if (!moved) return read_file(taken);
  }
}

// Copies complete lines of the stream file to standard output until the stop file is
// claimed or the parent has gone. With `pos_file`, the offset is shared between children.
int stream(const Command& c, const std::optional<fs::path>& pos_file, long watched_pid) {
#ifdef _WIN32
  const Watched parent(parent_process_id());
#else
  const pid_t parent_pid = ::getppid();
#endif
  const Watched watched(watched_pid);
  auto parent_gone = [&] {
#ifdef _WIN32
    if (parent.gone()) return true;
#else
    if (::getppid() != parent_pid || ::getppid() == 1) return true;
#endif
    return watched.gone();
  };
  const bool linger = present(answer_path(c, "linger"));
  std::size_t pos = 0;
  if (pos_file)
    if (auto p = read_file(*pos_file)) pos = std::strtoull(p->c_str(), nullptr, 10);
  while (true) {
    std::error_code ec;
    bool stopping = fs::remove(answer_path(c, "stop"), ec);
    if (auto text = read_file(answer_path(c, "stream")); text && text->size() > pos) {
      std::size_t end = text->rfind('\n');
      if (end != std::string::npos && end >= pos) {
        if (!write_fd(1, std::string_view(*text).substr(pos, end + 1 - pos))) return 0;
        pos = end + 1;
        if (pos_file) write_file(*pos_file, std::to_string(pos));
      }
    }
    if (stopping) return exit_code(c);
    if (!linger && parent_gone()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main(int argc, char** argv) {
  qmh::platform::set_up_standard_streams();
  auto dir = qmh::platform::env_text("FAKE_QEL_DIR");
  if (!dir || dir->empty()) {
    write_fd(2, "fake-qel: FAKE_QEL_DIR is not set\n");
    return 70;
  }
  g_dir = qmh::platform::path_from_text(*dir);
#ifdef _WIN32
  // From the UTF-16 command line: argv is in the ANSI code page there.
  std::vector<std::string> args = qmh::platform::program_arguments(argc, argv);
#else
  std::vector<std::string> args(argv + 1, argv + argc);  // the bytes exactly as received
#endif
  fs::path call = start_call(args);
  Command c = classify(args);
  if (c.key.empty()) {
    write_fd(2, "fake-qel: unknown command\n");
    return 64;
  }

  if (auto flood = answer(c, "flood")) {
    std::size_t n = std::strtoull(flood->c_str(), nullptr, 10);
    if (!write_fd(1, std::string(n, ' ') + "\n")) return 0;
  }
  if (c.key == "listen") {
    return stream(c, g_dir / "listen.pos", std::atol(arg_after(args, "--parent-pid").c_str()));
  }
  if (c.key == "follow") return stream(c, std::nullopt, 0);

  if (c.key == "send") {
    std::string body;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) body.append(buf, n);
    write_file(call / "stdin", body);
  }

  std::optional<std::string> out;
  if (c.key == "poll") out = take_queued_poll(call);
  if (!out) out = answer(c, "out");
  if (!out && c.key == "endpoint-list" && present(g_dir / "endpoints"))
    out = endpoint_list_json();
  int code = exit_code(c);
  if (c.key == "endpoint-wake" && code == 0) mark_awake(c.id);

  if (out) write_fd(1, *out);
  if (auto err = answer(c, "err")) write_fd(2, *err);
  return code;
}
