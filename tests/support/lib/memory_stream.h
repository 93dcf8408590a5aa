// In-memory stream halves for the frame and serve tests and the fuzz target: a reader that hands out a
// script of bytes in pieces of a chosen size and then ends (or fails), and a writer that
// keeps what it accepts, a chosen number of bytes at a time, and can be told to stall or fail.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "stream.h"

namespace qmh::testing {

struct MemoryReader {
  std::string data{};
  std::size_t piece = 1;                 // bytes per read at most
  std::optional<IoError> fail_at_end{};  // instead of signalling the end
  std::size_t pos = 0;
  std::size_t reads = 0;

  asio::awaitable<std::expected<std::size_t, IoError>> read_some(std::span<std::byte> buf) {
    ++reads;
    if (pos == data.size()) {
      if (fail_at_end) co_return std::unexpected(*fail_at_end);
      co_return std::size_t{0};
    }
    std::size_t n = std::min({piece, buf.size(), data.size() - pos});
    std::copy_n(reinterpret_cast<const std::byte*>(data.data() + pos), n, buf.data());
    pos += n;
    co_return n;
  }
};

struct MemoryWriter {
  std::string data{};
  std::size_t piece = 1;                  // bytes accepted per write at most
  std::size_t accept_total = SIZE_MAX;    // after this many bytes, writes accept none
  std::optional<IoError> fail_after{};    // with accept_total: fail instead of accepting none
  std::size_t writes = 0;

  asio::awaitable<std::expected<std::size_t, IoError>> write_some(
      std::span<const std::byte> buf) {
    co_return accept(buf);
  }

  // What write_some does, without a coroutine: for a caller that holds a lock around it.
  std::expected<std::size_t, IoError> accept(std::span<const std::byte> buf) {
    ++writes;
    std::size_t room = accept_total - std::min(accept_total, data.size());
    if (room == 0 && fail_after) return std::unexpected(*fail_after);
    std::size_t n = std::min({piece, buf.size(), room});
    data.append(reinterpret_cast<const char*>(buf.data()), n);
    return n;
  }
};

// Runs one operation to completion on a fresh io_context.
template <class T>
T run_to_completion(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(op)); },
      asio::detached);
  io.run();
  return std::move(*result);
}

}  // namespace qmh::testing
