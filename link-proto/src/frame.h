// The length-prefixed frame of the device-link streams: a 4-byte big-endian payload length N
// followed by N bytes of compact JSON, N at most MAX_FRAME_LEN. Nothing else: no magic,
// version, checksum or terminator.
//
// The operations run on any stream half that meets the concepts of stream.h: the QUIC stream
// halves of the device link and in-memory streams in tests alike. Neither operation closes, resets or finishes the
// stream, and neither has a time limit of its own; bytes consumed or sent before a failure
// stay consumed or sent. Failures are InvalidData with "frame too large" or the request
// decoder's text, or the stream's own.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "request.h"
#include "stream.h"

namespace qmh {

// Largest payload read or written: 1 MiB. A payload of exactly this length is accepted.
inline constexpr std::size_t MAX_FRAME_LEN = 1'048'576;

namespace frame_detail {
IoError frame_too_large();
std::array<std::byte, 4> encode_length(std::size_t n);
std::uint32_t decode_length(const std::array<std::byte, 4>& prefix);
// Payloads up to this size are copied behind their length and leave in one write.
inline constexpr std::size_t ONE_WRITE_MAX = 16 * 1024;
}  // namespace frame_detail

// Writes one frame holding `payload`: the length and the payload, in one complete write for
// a payload of up to ONE_WRITE_MAX bytes, else as two. A payload above MAX_FRAME_LEN fails
// with "frame too large" before anything is written. `payload` must stay alive until the
// operation completes.
template <AsyncWriteStream S>
asio::awaitable<std::expected<void, IoError>> write_frame_payload(S& stream,
                                                                  std::string_view payload) {
  if (payload.size() > MAX_FRAME_LEN) co_return std::unexpected(frame_detail::frame_too_large());
  const auto prefix = frame_detail::encode_length(payload.size());
  if (payload.size() <= frame_detail::ONE_WRITE_MAX) {
    std::string framed;
    framed.reserve(prefix.size() + payload.size());
    framed.append(reinterpret_cast<const char*>(prefix.data()), prefix.size());
    framed.append(payload);
    co_return co_await write_all(stream, std::as_bytes(std::span(framed.data(), framed.size())));
  }
  if (auto r = co_await write_all(stream, std::span<const std::byte>(prefix)); !r) co_return r;
  co_return co_await write_all(stream, std::as_bytes(std::span(payload.data(), payload.size())));
}

// Encodes `message` with M::to_json(message, out), which appends its compact JSON, and
// writes it as one frame, in one write: the JSON is written behind room for its length.
template <AsyncWriteStream S, class M>
  requires requires(const M& m, std::string& out) { M::to_json(m, out); }
asio::awaitable<std::expected<void, IoError>> write_frame(S& stream, const M& message) {
  constexpr std::size_t kPrefix = 4;
  std::string framed(kPrefix, '\0');
  framed.reserve(128);
  M::to_json(message, framed);
  const std::size_t len = framed.size() - kPrefix;
  if (len > MAX_FRAME_LEN) co_return std::unexpected(frame_detail::frame_too_large());
  const auto prefix = frame_detail::encode_length(len);
  std::copy(prefix.begin(), prefix.end(), reinterpret_cast<std::byte*>(framed.data()));
  co_return co_await write_all(stream, std::as_bytes(std::span(framed.data(), framed.size())));
}

// The payload buffer of read_frame_payload starts at this size and at most doubles with each
// part that has arrived, so a peer that announces a large frame and sends little of it makes
// the host hold little memory: thousands of such streams cost a few bytes beyond what they
// sent.
inline constexpr std::size_t FRAME_READ_STEP = 512;

// What a reader asks before each growth of a payload buffer: admit(len, more) for `more`
// bytes more of a frame of `len`; a failure ends the read with it. It may wait, reading
// nothing meanwhile.
template <class A>
concept FrameAdmission = requires(A& a, std::uint32_t len, std::size_t more) {
  { a.admit(len, more) } -> std::same_as<asio::awaitable<std::expected<void, IoError>>>;
};

// Admits every growth at once.
struct AdmitEvery {
  asio::awaitable<std::expected<void, IoError>> admit(std::uint32_t, std::size_t) { co_return std::expected<void, IoError>{}; }
};

// Reads one frame and returns its payload bytes. A length above MAX_FRAME_LEN fails with
// "frame too large" before any payload byte is read or any buffer allocated. Consumes exactly
// 4 + N bytes; what follows stays unread. `admission` is asked before each growth.
template <AsyncReadStream S, FrameAdmission A = AdmitEvery>
asio::awaitable<std::expected<std::string, IoError>> read_frame_payload(S& stream, A&& admission = {}) {
  std::array<std::byte, 4> prefix{};
  if (auto r = co_await read_exact(stream, std::span<std::byte>(prefix)); !r)
    co_return std::unexpected(std::move(r.error()));
  const std::uint32_t len = frame_detail::decode_length(prefix);
  if (len > MAX_FRAME_LEN) co_return std::unexpected(frame_detail::frame_too_large());
  std::string payload;
  while (payload.size() < len) {
    const std::size_t have = payload.size();
    const std::size_t more = std::min<std::size_t>(len - have, std::max(have, FRAME_READ_STEP));
    if constexpr (!std::is_same_v<std::remove_cvref_t<A>, AdmitEvery>) {
      if (auto admitted = co_await admission.admit(len, more); !admitted)
        co_return std::unexpected(std::move(admitted.error()));
    }
    payload.resize(have + more);
    auto part = std::as_writable_bytes(std::span(payload)).subspan(have);
    if (auto r = co_await read_exact(stream, part); !r)
      co_return std::unexpected(std::move(r.error()));
  }
  co_return payload;
}

// Reads one frame and decodes it as a Request; a payload that is not one fails with
// InvalidData and the decoder's text (e.g. "missing field `token`").
template <AsyncReadStream S, FrameAdmission A = AdmitEvery>
asio::awaitable<std::expected<Request, IoError>> read_frame(S& stream, A&& admission = {}) {
  auto payload = co_await read_frame_payload(stream, admission);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto request = Request::from_json(*payload);
  if (!request) co_return std::unexpected(IoError{IoError::Kind::InvalidData, request.error().text()});
  co_return std::move(*request);
}

}  // namespace qmh
