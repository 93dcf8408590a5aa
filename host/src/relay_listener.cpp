#include "relay_listener.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "diagnostic.h"
#include "event.h"
#include "inbound.h"
#include "part_assembler.h"
#include "platform/process.h"
#include "text.h"
#include "tool.h"

namespace qmh {

namespace {

// Lines of a pipe, read through a buffer of 8192 bytes.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line; false at the end of the output (after its last line) or at a read error.
  bool next(std::string& line) {
    line.clear();
    bool in_line = false;    // bytes of the current line seen
    bool skipping = false;   // the current line outgrew kMaxListenLine
    for (;;) {
      if (pos_ == len_) {
        Fill f = fill();
        if (f == Fill::error) return false;
        if (f == Fill::end) return in_line && !skipping;
      }
      const char* start = buf_ + pos_;
      const std::size_t avail = len_ - pos_;
      const auto* nl = static_cast<const char*>(std::memchr(start, '\n', avail));
      const std::size_t take = nl ? static_cast<std::size_t>(nl - start) : avail;
      in_line = true;
      if (!skipping) {
        if (line.size() + take > kMaxListenLine) {
          skipping = true;
          std::string().swap(line);
        } else {
          line.append(start, take);
        }
      }
      pos_ += take;
      if (!nl) continue;
      ++pos_;
      if (skipping) {
        skipping = false;
        in_line = false;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
  }

 private:
  enum class Fill { data, end, error };

  Fill fill() {
    for (;;) {
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fill::error;
      if (n == 0) return Fill::end;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return Fill::data;
    }
  }

  int fd_;
  char buf_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

void run_seed(const std::string& program, std::uint32_t pid, const std::string& session) {
  ToolArgs argv{program};
  for (auto& a : qel_seed_args(pid, session)) argv.push_back(std::move(a));
  platform::SpawnOptions options;  // all three streams inherited
  options.no_window = true;
  if (auto child = platform::spawn(argv, options)) (void)child->wait();
}

void listen_once(const std::string& program, std::uint32_t pid, const RelayListenerArgs& args) {
  ToolArgs argv{program};
  for (auto& a : qel_listen_args(args.endpoint_id, pid)) argv.push_back(std::move(a));
  auto child = platform::spawn(argv, platform::output_only_options());
  if (!child) {
    write_diagnostic("relay listener spawn failed: " + child.error() + "\n");
    return;
  }
  file_listen_output(child->stdout_pipe().get(), *args.history, *args.spool);
  child->stdout_pipe().reset();
  (void)child->wait();
  write_diagnostic("relay listener exited; re-listening\n");
}

}  // namespace

void file_listen_output(int fd, History& history, Spool& spool) {
  event::PartAssembler assembler;
  LineReader reader(fd);
  std::string line;
  while (reader.next(line)) {
    if (!text::is_utf8(line)) return;
    for (const auto& whole : assembler.push_line(line))
      if (auto ev = event::parse_event(whole)) on_inbound(history, spool, *ev);
  }
}

void relay_listener(RelayListenerArgs args) {
  const std::string program = qel_program();
  const auto pid = static_cast<std::uint32_t>(::getpid());
  for (bool first = true;; first = false) {
    if (!first) std::this_thread::sleep_for(RELISTEN_DELAY);
    run_seed(program, pid, args.session_id);
    listen_once(program, pid, args);
    ProcessRunner runner;  // reads the program anew
    auto status = qel_endpoint_status(runner, args.endpoint_id);
    if (status && *status && **status == "Suspended") {
      write_diagnostic("endpoint " + args.endpoint_id +
                       " suspended \xE2\x80\x94 relay listener not rebinding\n");
      return;
    }
  }
}

}  // namespace qmh
