// p2p-echo [--alpn TEXT]: a device-link stand-in for the endpoint tests. Binds the endpoint
// with a fresh key and the protocol "qel-mobile/link/0" (or TEXT), prints "node HEX" and
// "port N" on standard output, and answers every frame on every stream with the same frame,
// finishing each stream after the peer finishes it. Runs until standard input closes.
#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "p2p/endpoint.h"
#include "p2p_echo_server.h"
#include "platform/standard_streams.h"

namespace {

using namespace qmh;
using namespace qmh::p2p;

using echo::accept_loop;

// Closes the endpoint once standard input reaches its end. The read blocks on a thread of
// its own, the same way on every system; the caller joins it before the io_context goes,
// and it holds the endpoint only weakly, so nothing it touches can be freed under it.
std::thread close_at_eof(asio::any_io_executor ex, std::weak_ptr<Endpoint> ep) {
  return std::thread([ex = std::move(ex), ep = std::move(ep)] {
    char buf[256];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    asio::post(ex, [ep] {
      if (auto live = ep.lock()) live->close();
    });
  });
}

asio::awaitable<int> run(std::string alpn, std::thread& reader) {
  SecretKey key{};
  randombytes_buf(key.data(), key.size());
  auto builder = Endpoint::builder();
  std::vector<std::string> alpns{alpn};
  builder.secret_key(key).alpns(alpns);
  sodium_memzero(key.data(), key.size());
  auto bound = co_await builder.bind();
  if (!bound) {
    std::cerr << "p2p-echo: " << bound.error().text << "\n";
    co_return 1;
  }
  auto ep = std::make_shared<Endpoint>(std::move(*bound));
  std::cout << "node " << node_id_hex(ep->node_id()) << "\nport " << ep->port() << "\n"
            << std::flush;
  auto ex = co_await asio::this_coro::executor;
  reader = close_at_eof(ex, ep);
  co_await accept_loop(ep);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qmh::platform::set_up_standard_streams();
  std::string alpn = "qel-mobile/link/0";
  if (argc == 3 && std::string(argv[1]) == "--alpn") {
    alpn = argv[2];
  } else if (argc != 1) {
    std::cerr << "usage: p2p-echo [--alpn TEXT]\n";
    return 2;
  }
  if (sodium_init() < 0) return 1;
  asio::io_context ioc;
  int code = 1;
  std::thread reader;  // set once the endpoint is bound
  asio::co_spawn(ioc, run(alpn, reader), [&](std::exception_ptr e, int rc) { code = e ? 1 : rc; });
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) workers.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : workers) t.join();
  // Returns at the end of standard input: the endpoint closes only then, unless it failed.
  if (reader.joinable()) reader.join();
  return code;
}
