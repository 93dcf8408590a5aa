// The benchmarks' host side of the device link: the real accept loop on loopback, over stores
// in a scratch directory, with backends that answer at once; and a phone's side of it.
#pragma once

#include <stdlib.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "follow.h"
#include "history.h"
#include "link/device_link.h"
#include "link/serve.h"
#include "p2p/endpoint.h"
#include "spool.h"

namespace bench {

inline constexpr const char* kToken = "bench-token-0123456789abcdefghijklmnopqrstu";

// A host's device link on loopback.
struct LinkHost {
  std::filesystem::path dir;
  std::unique_ptr<qmh::runtime::Runtime> rt;
  qmh::p2p::NodeId node{};
  std::uint16_t port = 0;

  LinkHost() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmh-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    auto built = qmh::runtime::Runtime::build();
    if (!built) throw std::runtime_error(built.error());
    rt = std::move(*built);

    qmh::link::LinkContext ctx;
    ctx.endpoint_id = "bench";
    ctx.token = kToken;
    ctx.list = std::make_shared<const qmh::ListBackend>([] { return qmh::ToolResult("{}"); });
    ctx.send = std::make_shared<const qmh::SendBackend>(
        [](std::string_view, std::string_view, std::string_view, std::string_view) {
          return qmh::SendOutcome::of(qmh::SendOutcome::Kind::Sent);
        });
    ctx.digest = std::make_shared<const qmh::DigestBackend>(
        [](std::string_view, std::optional<std::uint64_t>) { return qmh::ToolResult("{}"); });
    ctx.history = qmh::History::open(dir).value();
    ctx.spool = qmh::Spool::open(dir).value();
    ctx.followers = qmh::FollowerRegistry::create("qel");

    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    qmh::link::LinkIdentity identity{qmh::link::SecretKey(seed), kToken};
    auto bind = [&]() -> asio::awaitable<std::optional<qmh::p2p::Endpoint>> {
      auto ep = co_await qmh::link::bind_endpoint(identity);
      if (!ep) co_return std::nullopt;
      co_return std::move(*ep);
    };
    auto ep = rt->block_on(bind());
    if (!ep || !*ep) throw std::runtime_error("bind failed");
    node = (*ep)->node_id();
    port = (*ep)->port();
    rt->spawn(qmh::link::accept_loop(std::move(**ep), ctx, *rt));
  }

  // The host's address on loopback.
  qmh::p2p::IpAddr addr() const {
    qmh::p2p::IpAddr a;
    a.bytes = {127, 0, 0, 1};
    a.port = port;
    return a;
  }

  // A phone's connection to this host from `ep`, which is bound first when it is not yet.
  asio::awaitable<std::optional<qmh::p2p::Connection>> connect(
      std::optional<qmh::p2p::Endpoint>& ep) const {
    if (!ep) {
      auto b = qmh::p2p::Endpoint::builder();
      auto bound = co_await b.bind();
      if (!bound) co_return std::nullopt;
      ep.emplace(std::move(*bound));
    }
    std::vector<std::string> alpns{std::string(qmh::link::LINK_ALPN)};
    auto conn = co_await ep->connect(addr(), node, alpns);
    if (!conn) co_return std::nullopt;
    co_return std::move(*conn);
  }

  ~LinkHost() {
    rt.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// A phone: its own endpoint on an io_context of one thread, as a phone app has.
struct PhoneIo {
  asio::io_context io;
  decltype(asio::make_work_guard(io)) work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  std::optional<qmh::p2p::Endpoint> ep;

  ~PhoneIo() { stop(); }

  // Runs `before` and closes the endpoint on the io thread, then waits for the thread to
  // end; what the io thread owns is dropped in `before`.
  void stop(const std::function<void()>& before = {}) {
    if (!thread.joinable()) return;
    asio::post(io, [this, before] {
      if (before) before();
      if (ep) ep->close();
    });
    work.reset();
    thread.join();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }
};

}  // namespace bench
