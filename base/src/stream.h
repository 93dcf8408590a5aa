// Stream halves with awaitable partial reads and writes, and the two loops that make whole
// reads and writes of them. The QUIC stream halves of the device link and in-memory streams
// in tests both satisfy the concepts. Neither loop closes, resets or finishes the stream, and
// neither has a time limit of its own; bytes consumed or sent before a failure stay consumed
// or sent.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <expected>
#include <span>
#include <utility>

#include <asio/awaitable.hpp>

#include "io_error.h"

namespace qmh {

// The receiving half of a stream: read_some delivers at least one byte into the buffer,
// 0 once the peer has finished its sending half, or the transport's error.
template <class S>
concept AsyncReadStream = requires(S& s, std::span<std::byte> buf) {
  { s.read_some(buf) } -> std::same_as<asio::awaitable<std::expected<std::size_t, IoError>>>;
};

// The sending half: write_some accepts some leading part of the buffer (possibly none) and
// says how much, or fails with the transport's error.
template <class S>
concept AsyncWriteStream = requires(S& s, std::span<const std::byte> buf) {
  { s.write_some(buf) } -> std::same_as<asio::awaitable<std::expected<std::size_t, IoError>>>;
};

namespace stream_detail {
IoError early_eof();
IoError write_zero();
}  // namespace stream_detail

// Reads until `buf` is full. End of stream first: "early eof".
template <AsyncReadStream S>
asio::awaitable<std::expected<void, IoError>> read_exact(S& stream, std::span<std::byte> buf) {
  while (!buf.empty()) {
    auto n = co_await stream.read_some(buf);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(stream_detail::early_eof());
    buf = buf.subspan(std::min(*n, buf.size()));
  }
  co_return std::expected<void, IoError>{};
}

// Writes all of `buf`. A write that accepts nothing fails with WriteZero.
template <AsyncWriteStream S>
asio::awaitable<std::expected<void, IoError>> write_all(S& stream,
                                                        std::span<const std::byte> buf) {
  while (!buf.empty()) {
    auto n = co_await stream.write_some(buf);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(stream_detail::write_zero());
    buf = buf.subspan(std::min(*n, buf.size()));
  }
  co_return std::expected<void, IoError>{};
}

}  // namespace qmh
