// A `qel-mobile-host run` in a child process for the benchmarks that measure through it:
// fake-qel as its tool, a scratch state directory, the node id and port read from its
// standard error; p2p-echo in a child process; and a phone of our own that sends requests
// on new streams of one connection. POSIX only, like the benchmarks.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "frame.h"
#include "link/device_link.h"
#include "p2p/endpoint.h"

extern char** environ;

namespace bench {

inline std::filesystem::path bin_dir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One of the process's /proc/<pid>/status values in KiB ("VmRSS", "VmHWM"), -1 when unread.
inline long status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Sets the process's peak resident size back to its present one.
inline void reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

class HostProcess {
 public:
  // `prepare` fills the state directory before the host starts.
  template <class Prepare>
  explicit HostProcess(Prepare prepare) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmh-run-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    state_ = root_ / "state";
    std::filesystem::create_directories(root_ / "qel");
    std::filesystem::create_directories(root_ / "app");
    std::filesystem::create_directories(state_);
    std::ofstream(root_ / "qel" / "endpoints") << "E1 Active\n";
    // The host moves its executable aside at start: give it a copy of its own. QMH_BENCH_HOST
    // names another build's program to measure instead of the one beside the benchmark.
    const char* other = std::getenv("QMH_BENCH_HOST");
    const std::filesystem::path exe =
        other != nullptr && *other != '\0' ? std::filesystem::path(other) : bin_dir() / "qel-mobile-host";
    std::filesystem::copy_file(exe, root_ / "app" / "qel-mobile-host");
    prepare(state_);
    start();
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  ~HostProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  pid_t pid() const { return pid_; }
  const std::filesystem::path& state() const { return state_; }
  const qmh::p2p::NodeId& node() const { return node_; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  void start() {
    const std::string exe = (root_ / "app" / "qel-mobile-host").string();
    const std::string err = (root_ / "stderr").string();
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v = *e;
      if (v.rfind("QEL_", 0) == 0 || v.rfind("FAKE_QEL_", 0) == 0) continue;
      env_text.push_back(std::move(v));
    }
    env_text.push_back("QEL_MOBILE_QEL_PROGRAM=" + (bin_dir() / "fake-qel").string());
    env_text.push_back("FAKE_QEL_DIR=" + (root_ / "qel").string());
    std::vector<char*> env;
    for (auto& v : env_text) env.push_back(v.data());
    env.push_back(nullptr);
    std::vector<std::string> args_text{exe, "run", "--id", "E1", "--state-dir", state_.string()};
    std::vector<char*> args;
    for (auto& a : args_text) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start the host");

    // The node line, then the address line with the port; 60 s at most.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const std::string text = slurp(err);
      const auto node_at = text.find("device link up: node ");
      const auto addr_at = text.find("device link addr: ");
      if (node_at != std::string::npos && addr_at != std::string::npos &&
          text.find('\n', addr_at) != std::string::npos) {
        auto node = qmh::p2p::parse_node_id(text.substr(node_at + 21, 64));
        const auto ip = text.find("\"Ip\":\"", addr_at);
        const auto end = ip == std::string::npos ? ip : text.find('"', ip + 6);
        const auto colon = end == std::string::npos ? end : text.rfind(':', end);
        if (!node || colon == std::string::npos) throw std::runtime_error("host lines: " + text);
        node_ = *node;
        port_ = static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1, end - colon - 1)));
        break;
      }
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("the host did not bring up its link: " + text);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    token_ = slurp(state_ / "pair.token");
  }

  std::filesystem::path root_, state_;
  pid_t pid_ = -1;
  qmh::p2p::NodeId node_{};
  std::uint16_t port_ = 0;
  std::string token_;
};

// p2p-echo in a child process, until its standard input closes.
class EchoProcess {
 public:
  EchoProcess() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string exe = (bin_dir() / "p2p-echo").string();
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    const int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    control_ = in[1];
    if (rc != 0) throw std::runtime_error("cannot start p2p-echo");
    // "node HEX" and "port N", each on a line.
    std::string text;
    char buf[256];
    while (text.find("port ") == std::string::npos || text.find('\n', text.find("port ")) == std::string::npos) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) throw std::runtime_error("p2p-echo did not start");
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("p2p-echo ended");
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const auto node_at = text.find("node ");
    auto node = qmh::p2p::parse_node_id(text.substr(node_at + 5, 64));
    if (node_at == std::string::npos || !node) throw std::runtime_error("p2p-echo: " + text);
    node_ = *node;
    port_ = static_cast<std::uint16_t>(std::stoi(text.substr(text.find("port ") + 5)));
  }
  ~EchoProcess() {
    ::close(control_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  const qmh::p2p::NodeId& node() const { return node_; }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  qmh::p2p::NodeId node_{};
  std::uint16_t port_ = 0;
};

// The phone: its own endpoint, one connection to the host, each request on a new stream.
// Its io_context runs on the calling thread, as a phone's single event loop does.
class Phone {
 public:
  Phone(const qmh::p2p::NodeId& node, std::uint16_t port) {
    auto connect = [&]() -> asio::awaitable<bool> {
      auto bound = co_await qmh::p2p::Endpoint::builder().bind();
      if (!bound) co_return false;
      ep_.emplace(std::move(*bound));
      qmh::p2p::IpAddr addr;
      addr.bytes = {127, 0, 0, 1};
      addr.port = port;
      std::vector<std::string> alpns{std::string(qmh::link::LINK_ALPN)};
      auto conn = co_await ep_->connect(addr, node, alpns);
      if (!conn) co_return false;
      conn_.emplace(std::move(*conn));
      co_return true;
    };
    if (!run(connect())) throw std::runtime_error("the phone cannot connect");
  }
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;
  ~Phone() {
    if (conn_) conn_->close();
    if (ep_) ep_->close();
    io_.restart();
    io_.run_for(std::chrono::seconds(1));
  }

  // One request frame with `payload` on a new stream; the first reply frame's JSON, or none.
  std::optional<std::string> request(const std::string& payload) {
    return run(exchange(payload));
  }

 private:
  // Runs `task` to its end on this thread, for at most a minute (a drain of a large spool
  // takes a while).
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      result.emplace(std::move(value));
    });
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!result && std::chrono::steady_clock::now() < deadline) {
      if (io_.run_one_until(deadline) == 0 && io_.stopped()) io_.restart();
    }
    if (!result) throw std::runtime_error("the phone's request timed out");
    return std::move(*result);
  }

  asio::awaitable<std::optional<std::string>> exchange(std::string payload) {
    auto s = co_await conn_->open_bi();
    if (!s) co_return std::nullopt;
    std::string frame;
    const auto n = static_cast<std::uint32_t>(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift & 0xff));
    frame += payload;
    if (!co_await qmh::write_all(s->send, std::as_bytes(std::span(frame.data(), frame.size()))))
      co_return std::nullopt;
    (void)co_await s->send.finish();
    auto reply = co_await qmh::read_frame_payload(s->recv);
    if (!reply) co_return std::nullopt;
    co_return std::string(*reply);
  }

  asio::io_context io_{1};
  std::optional<qmh::p2p::Endpoint> ep_;
  std::optional<qmh::p2p::Connection> conn_;
};

}  // namespace bench
