// intruder --addr IP:PORT --node HEX (--half-open N | --wrong-token N)
//
// A test peer without the pair token. --half-open sends N client Initials, each the first
// datagram of a new connection, and exits. --wrong-token opens N connections, sends on each
// one ping with a wrong token, prints "held N" once all were answered, then holds them
// until standard input ends. Exits 0 when everything was sent, 4 when a connection or a
// request failed, 2 on bad arguments.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "hostile.h"
#include "p2p/endpoint.h"
#include "platform/standard_streams.h"

namespace {

using namespace qmh;
using namespace qmh::p2p;

struct Options {
  IpAddr addr;
  NodeId node;
  int half_open = 0;
  int wrong_token = 0;
};

std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  bool have_addr = false, have_node = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i], v = argv[i + 1];
    if (arg == "--addr") {
      auto a = parse_ip_addr(v);
      if (!a) return std::nullopt;
      o.addr = *a;
      have_addr = true;
    } else if (arg == "--node") {
      auto n = parse_node_id(v);
      if (!n) return std::nullopt;
      o.node = *n;
      have_node = true;
    } else if (arg == "--half-open" || arg == "--wrong-token") {
      int n = 0;
      try {
        n = std::stoi(v);
      } catch (...) {
        return std::nullopt;
      }
      (arg == "--half-open" ? o.half_open : o.wrong_token) = n;
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || !have_addr || !have_node || (o.half_open > 0) == (o.wrong_token > 0))
    return std::nullopt;
  return o;
}

asio::awaitable<int> hold_wrong_token(Options o) {
  auto builder = Endpoint::builder();
  auto ep = co_await builder.bind();
  if (!ep) co_return 4;
  const std::vector<std::string> alpns{"qel-mobile/link/0"};
  std::vector<Connection> held;
  for (int i = 0; i < o.wrong_token; ++i) {
    auto conn = co_await ep->connect(o.addr, o.node, alpns);
    if (!conn) {
      std::cerr << "intruder: " << conn.error().text << "\n";
      co_return 4;
    }
    auto reply = co_await testing::request_on(*conn, testing::ping_json("not-the-pair-token"));
    if (!reply) {
      std::cerr << "intruder: request " << i << " failed\n";
      co_return 4;
    }
    held.push_back(std::move(*conn));
  }
  std::cout << "held " << held.size() << "\n" << std::flush;
  // Blocks this thread, and with it the endpoint's strand: nothing is answered meanwhile,
  // as a peer that only keeps its connections would.
  std::string rest(std::istreambuf_iterator<char>(std::cin), {});
  for (auto& c : held) c.close();
  ep->close();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qmh::platform::set_up_standard_streams();
  auto options = parse_args(argc, argv);
  if (!options) {
    std::cerr << "usage: intruder --addr IP:PORT --node HEX (--half-open N | --wrong-token N)\n";
    return 2;
  }
  if (options->half_open > 0) {
    qmh::testing::HalfOpen peer(options->addr.port);
    for (int i = 0; i < options->half_open; ++i)
      if (!peer.send_one()) return 4;
    return 0;
  }
  asio::io_context ioc;
  int code = 4;
  asio::co_spawn(ioc, hold_wrong_token(*options), [&](std::exception_ptr e, int rc) {
    code = e ? 4 : rc;
  });
  ioc.run();
  return code;
}
