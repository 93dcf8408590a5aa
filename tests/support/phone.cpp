// phone --addr IP:PORT --node HEX [--raw] [--alpn TEXT] < request
//
// A test client of the device link: opens one connection pinning the node id, sends standard
// input as one request frame on a new bidirectional stream (--raw: the bytes unframed),
// finishes its side and prints every reply frame's JSON on its own line. Exits 0 when the
// host finishes the stream, 3 when the host does not prove the node id, 4 when the
// connection fails, 2 on bad arguments.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "frame.h"
#include "p2p/endpoint.h"
#include "platform/standard_streams.h"

namespace {

using namespace qmh;
using namespace qmh::p2p;

struct Options {
  IpAddr addr;
  NodeId node;
  bool raw = false;
  std::vector<std::string> alpns{"qel-mobile/link/0"};
};

std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  bool have_addr = false, have_node = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--raw") {
      o.raw = true;
    } else if (arg == "--addr") {
      auto v = value();
      auto a = v ? parse_ip_addr(*v) : std::nullopt;
      if (!a) return std::nullopt;
      o.addr = *a;
      have_addr = true;
    } else if (arg == "--node") {
      auto v = value();
      auto n = v ? parse_node_id(*v) : std::nullopt;
      if (!n) return std::nullopt;
      o.node = *n;
      have_node = true;
    } else if (arg == "--alpn") {
      auto v = value();
      if (!v) return std::nullopt;
      o.alpns.clear();
      if (!v->empty()) o.alpns.push_back(*v);
    } else {
      return std::nullopt;
    }
  }
  if (!have_addr || !have_node) return std::nullopt;
  return o;
}

int fail(int code, const std::string& text) {
  std::cerr << "phone: " << text << "\n";
  return code;
}

asio::awaitable<int> run(Options o, std::string request) {
  auto builder = Endpoint::builder();
  auto ep = co_await builder.bind();
  if (!ep) co_return fail(4, ep.error().text);
  auto conn = co_await ep->connect(o.addr, o.node, o.alpns);
  if (!conn) co_return fail(conn.error().kind == ErrorKind::node_id_mismatch ? 3 : 4,
                            conn.error().text);
  auto s = co_await conn->open_bi();
  if (!s) co_return fail(4, s.error().text);
  std::expected<void, IoError> sent;
  if (o.raw) {
    sent = co_await write_all(s->send, std::as_bytes(std::span(request)));
  } else {
    sent = co_await write_frame_payload(s->send, request);
  }
  if (!sent) co_return fail(4, sent.error().text);
  auto finished = co_await s->send.finish();
  if (!finished) co_return fail(4, finished.error().text);

  for (;;) {
    // The end of the stream at a frame boundary is the host finishing it.
    std::array<std::byte, 4> prefix{};
    std::size_t got = 0;
    while (got < prefix.size()) {
      auto n = co_await s->recv.read_some(std::span(prefix).subspan(got));
      if (!n) co_return fail(4, n.error().text);
      if (*n == 0) break;
      got += *n;
    }
    if (got == 0) break;
    if (got < prefix.size()) co_return fail(4, "early eof");
    std::uint32_t len = (std::to_integer<std::uint32_t>(prefix[0]) << 24) |
                        (std::to_integer<std::uint32_t>(prefix[1]) << 16) |
                        (std::to_integer<std::uint32_t>(prefix[2]) << 8) |
                        std::to_integer<std::uint32_t>(prefix[3]);
    if (len > MAX_FRAME_LEN) co_return fail(4, "frame too large");
    std::string payload(len, '\0');
    auto body = co_await read_exact(s->recv, std::as_writable_bytes(std::span(payload)));
    if (!body) co_return fail(4, body.error().text);
    std::cout << payload << "\n" << std::flush;
  }
  conn->close();
  ep->close();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qmh::platform::set_up_standard_streams();
  auto options = parse_args(argc, argv);
  if (!options) {
    std::cerr << "usage: phone --addr IP:PORT --node HEX [--raw] [--alpn TEXT] < request\n";
    return 2;
  }
  std::string request(std::istreambuf_iterator<char>(std::cin), {});
  asio::io_context ioc;
  int code = 4;
  asio::co_spawn(ioc, run(std::move(*options), std::move(request)), [&](std::exception_ptr e, int rc) {
    code = e ? 4 : rc;
  });
  ioc.run();
  return code;
}
