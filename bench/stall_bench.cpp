// Stalls through a running `qel-mobile-host run` (fake-qel as its tool), each measured by the
// latency of the requests that should not feel them:
//   hung       24 `send`s to a tool that does not answer for --hold seconds (fake-qel blocks
//              opening send.out, a FIFO, until the bench opens it), on one connection; on
//              another, ping, pair and history-fetch every 2 s the while. Printed: each kind's
//              median and largest latency (goal: each within 1 s), and the sends' own; the
//              host's thread count before, while the sends hang, and after.
//   followers  200 `digest-follow`s for distinct endpoints, about 10 a second, while a ping
//              goes out every 200 ms on another connection. The same is run with the 200
//              follow processes started by the bench itself, outside the host, as the
//              baseline, interleaved. Printed: the pings' median and largest latency of each
//              (goal: median within 0.3 s, largest within 1 s), and the ratio of the medians.
// Usage: stall_bench [hung|followers|all] [--hold SECONDS] [--runs N]. POSIX only.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>

#include "frame.h"
#include "host_process.h"
#include "link_host.h"
#include "p2p/endpoint.h"
#include "records.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string request(const std::string& token, const std::string& rest) {
  return R"({"rpc":")" + rest + R"(,"token":")" + token + "\"}";
}

std::string framed(const std::string& payload) {
  std::string frame;
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift & 0xff));
  return frame + payload;
}

// Latencies of one kind of request: answered ones, and how many got no answer.
struct Latencies {
  std::vector<double> answered;
  int unanswered = 0;

  double median() const {
    if (answered.empty()) return -1;
    std::vector<double> v = answered;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  double largest() const {
    return answered.empty() ? -1 : *std::max_element(answered.begin(), answered.end());
  }
  void print(const char* name) const {
    std::printf("  %-14s answered %3zu  unanswered %3d  median %7.3f s  max %7.3f s\n", name,
                answered.size(), unanswered, median(), largest());
  }
};

// The phones: their endpoint and connections on one io thread, as a phone app has.
struct Phones : bench::PhoneIo {
  std::vector<qmh::p2p::Connection> conns;
  std::vector<qmh::p2p::BiStream> held;  // streams kept open (follows)
  std::mutex mutex;                      // guards `results`
  std::map<std::string, Latencies> results;
  std::atomic<int> in_flight = 0;

  ~Phones() {
    stop([this] {
      held.clear();
      conns.clear();
    });
  }

  void connect(const bench::HostProcess& host, int n) {
    for (int i = 0; i < n; ++i) {
      auto c = run(connect_one(host));
      if (!c) throw std::runtime_error("the phone cannot connect");
      conns.push_back(std::move(*c));
    }
  }

  asio::awaitable<std::optional<qmh::p2p::Connection>> connect_one(const bench::HostProcess& host) {
    if (!ep) {
      auto bound = co_await qmh::p2p::Endpoint::builder().bind();
      if (!bound) co_return std::nullopt;
      ep.emplace(std::move(*bound));
    }
    qmh::p2p::IpAddr addr;
    addr.bytes = {127, 0, 0, 1};
    addr.port = host.port();
    std::vector<std::string> alpns{std::string(qmh::link::LINK_ALPN)};
    auto conn = co_await ep->connect(addr, host.node(), alpns);
    if (!conn) co_return std::nullopt;
    co_return std::move(*conn);
  }

  // One request on a new stream of connection `c`, its latency filed under `kind` once the
  // reply comes (or as unanswered when the stream fails).
  // Callable from any thread.
  void ask(std::size_t c, std::string kind, std::string payload) {
    ++in_flight;
    asio::post(io, [this, c, kind = std::move(kind), frame = framed(payload)]() mutable {
      asio::co_spawn(io, exchange(c, std::move(kind), std::move(frame)), asio::detached);
    });
  }

  asio::awaitable<void> exchange(std::size_t c, std::string kind, std::string frame) {
    const auto start = Clock::now();
    bool ok = false;
    if (auto s = co_await conns[c].open_bi()) {
      if (co_await qmh::write_all(s->send, std::as_bytes(std::span(frame.data(), frame.size())))) {
        (void)co_await s->send.finish();
        auto reply = co_await qmh::read_frame_payload(s->recv);
        ok = reply.has_value();
      }
    }
    const double took = seconds(Clock::now() - start);
    {
      std::lock_guard lock(mutex);
      if (ok) results[kind].answered.push_back(took);
      else ++results[kind].unanswered;
    }
    --in_flight;
  }

  // A request whose stream is kept open and never read: a follow.
  // Callable from any thread.
  void hold(std::size_t c, std::string payload) {
    asio::post(io, [this, c, frame = framed(payload)]() mutable {
      asio::co_spawn(io, open_held(c, std::move(frame)), asio::detached);
    });
  }

  asio::awaitable<void> open_held(std::size_t c, std::string frame) {
    auto s = co_await conns[c].open_bi();
    if (!s) co_return;
    (void)co_await qmh::write_all(s->send, std::as_bytes(std::span(frame.data(), frame.size())));
    held.push_back(std::move(*s));
  }

  Latencies take(const std::string& kind) {
    std::lock_guard lock(mutex);
    return results[kind];
  }
};

std::size_t count_calls(const std::filesystem::path& log, const std::string& what) {
  std::ifstream in(log);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(what) != std::string::npos) ++n;
  return n;
}

template <class Done>
bool wait_for(Done done, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void prepare_history(const std::filesystem::path& state) {
  std::filesystem::create_directories(state / "history");
  std::ofstream out(state / "history" / "bob.jsonl", std::ios::binary);
  std::string line;
  for (int i = 0; i < 50; ++i) {
    line.clear();
    qmh::HistoryEntry e;
    e.msg_id = "m-" + std::to_string(i);
    e.ts_ms = 1718000000000 + i;
    e.dir = qmh::Dir::In;
    e.from = "bob";
    e.body = "see you at 3";
    qmh::HistoryEntry::serialize(e, line);
    out << line << '\n';
  }
}

void hung_tool(int hold_seconds) {
  std::printf("hung: 24 sends to a tool that answers after %d s; ping, pair, history-fetch every 2 s\n",
              hold_seconds);
  bench::HostProcess host(prepare_history);
  const long threads_idle = bench::status_kib(host.pid(), "Threads");
  const auto qel = host.state().parent_path() / "qel";
  const auto fifo = qel / "send.out";
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  Phones phones;
  phones.connect(host, 2);
  const std::string& token = host.token();
  for (int i = 0; i < 24; ++i)
    phones.ask(0, "send",
               request(token, R"(send","target":"bob","from":"me","json_payload":"{}","body":"hello")"));
  // All 24 reach the tool unless the host's threads for them run out first.
  if (!wait_for([&] { return count_calls(qel / "log", " send bob") >= 24; }, 15s))
    std::printf("  (only %zu of the 24 sends reached the tool)\n", count_calls(qel / "log", " send bob"));
  const auto hung_at = Clock::now();
  const long threads_hung = bench::status_kib(host.pid(), "Threads");
  const auto release_at = hung_at + std::chrono::seconds(hold_seconds);
  std::vector<std::string> asks = {
      request(token, R"(ping")"),
      request(token, R"(pair","device":"probe")"),
      request(token, R"(history-fetch","endpoint":"bob","limit":20)"),
  };
  const char* kinds[] = {"ping", "pair", "history-fetch"};
  for (auto next = hung_at; next + 1s < release_at; next += 2s) {
    std::this_thread::sleep_until(next);
    for (int k = 0; k < 3; ++k) phones.ask(1, kinds[k], asks[k]);
    phones.ask(0, "keep-alive", asks[0]);  // so that the sends' connection does not idle out
  }
  std::this_thread::sleep_until(release_at);
  // Opening the FIFO's other end lets every blocked reader go on, to its end; a regular file
  // takes the FIFO's place for the sends that reach the tool only now.
  const auto plain = qel / "send.out.tmp";
  std::ofstream(plain).close();
  const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  std::filesystem::rename(plain, fifo);
  if (w >= 0) ::close(w);
  if (!wait_for([&] { return phones.in_flight == 0; }, 60s))
    std::printf("  (%d requests still unanswered a minute after the release)\n", phones.in_flight.load());
  const long threads_answered = bench::status_kib(host.pid(), "Threads");
  // The blocking threads beyond the kept ones end after 10 s without work.
  std::this_thread::sleep_for(12s);
  std::printf("  host threads: %ld before, %ld with the sends hung, %ld once answered, %ld 12 s later\n",
              threads_idle, threads_hung, threads_answered, bench::status_kib(host.pid(), "Threads"));
  for (const char* k : kinds) phones.take(k).print(k);
  phones.take("send").print("send (hung)");
  phones.take("keep-alive").print("ping (sends' connection)");
}

// One run of the follower burst; `outside`: the bench starts the follow processes itself.
Latencies follower_burst(bool outside, int followers) {
  bench::HostProcess host([](const std::filesystem::path&) {});
  const auto qel = host.state().parent_path() / "qel";
  Phones phones;
  phones.connect(host, 1 + (followers + 49) / 50);
  const std::string ping = request(host.token(), R"(ping")");
  std::vector<pid_t> started;
  const std::string fake = (bench::bin_dir() / "fake-qel").string();
  const std::string env_dir = "FAKE_QEL_DIR=" + qel.string();

  const auto begin = Clock::now();
  const auto burst = std::chrono::milliseconds(100) * followers;
  int pinged = 0, followed = 0;
  for (;;) {
    const auto now = Clock::now();
    if (now - begin >= burst + 1s) break;
    const auto next_ping = begin + std::chrono::milliseconds(200) * pinged;
    const auto next_follow = begin + std::chrono::milliseconds(100) * followed;
    if (now >= next_ping) {
      phones.ask(0, "ping", ping);
      ++pinged;
      continue;
    }
    if (followed < followers && now >= next_follow) {
      const std::string endpoint = "f" + std::to_string(followed);
      if (outside) {
        std::vector<std::string> args{fake, "endpoint", "digest", endpoint, "--follow", "--json"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text{env_dir};
        std::vector<char*> env{env_text[0].data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (::posix_spawn(&pid, fake.c_str(), &actions, nullptr, argv.data(), env.data()) == 0)
          started.push_back(pid);
        posix_spawn_file_actions_destroy(&actions);
      } else {
        const std::size_t conn = 1 + static_cast<std::size_t>(followed / 50);
        std::string follow = request(host.token(), R"(digest-follow","endpoint":")" + endpoint + "\"");
        phones.hold(conn, follow);
      }
      ++followed;
      continue;
    }
    std::this_thread::sleep_until(std::min(next_ping, followed < followers ? next_follow : next_ping));
  }
  const bool all = wait_for([&] { return count_calls(qel / "log", " --follow") >= static_cast<std::size_t>(followers); }, 30s);
  wait_for([&] { return phones.in_flight == 0; }, 30s);
  for (pid_t pid : started) ::kill(pid, SIGKILL);
  for (pid_t pid : started) ::waitpid(pid, nullptr, 0);
  if (!all) std::printf("  (not every follow process started)\n");
  return phones.take("ping");
}

void followers(int runs) {
  constexpr int kFollowers = 200;
  std::printf("followers: %d follows at 10/s, a ping every 200 ms; %d runs each, interleaved\n",
              kFollowers, runs);
  Latencies outside_all, host_all;
  std::vector<double> outside_medians, host_medians;
  for (int r = 0; r < runs; ++r) {
    for (bool outside : {true, false}) {
      Latencies l = follower_burst(outside, kFollowers);
      std::printf("  run %d, follow processes started %s:\n", r + 1, outside ? "outside" : "by the host");
      l.print("ping");
      auto& all = outside ? outside_all : host_all;
      all.answered.insert(all.answered.end(), l.answered.begin(), l.answered.end());
      all.unanswered += l.unanswered;
      (outside ? outside_medians : host_medians).push_back(l.median());
    }
  }
  std::printf("  all runs, started outside (baseline):\n");
  outside_all.print("ping");
  std::printf("  all runs, started by the host:\n");
  host_all.print("ping");
  if (outside_all.median() > 0)
    std::printf("  ping median, host / outside: %.2fx\n", host_all.median() / outside_all.median());
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = "all";
  int hold = 40, runs = 2;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--hold" && i + 1 < argc) hold = std::atoi(argv[++i]);
    else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else what = a;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    if (what == "hung" || what == "all") hung_tool(hold);
    if (what == "followers" || what == "all") followers(runs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stall_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
