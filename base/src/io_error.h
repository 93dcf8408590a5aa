// The failure of a stream operation: a kind for code that reacts to it and a text for people.
#pragma once

#include <cstdint>
#include <string>

namespace qmh {

// An I/O failure of a stream or of an operation built on one. Callers use the text.
struct IoError {
  enum class Kind : std::uint8_t {
    InvalidData,        // the bytes are not what the reader expects ("frame too large", ...)
    UnexpectedEof,      // "early eof"
    WriteZero,          // a write accepted no bytes
    // Kinds of the transport's own failures, passed through unchanged.
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    BrokenPipe,
    TimedOut,
    Other,
  };
  Kind kind = Kind::Other;
  std::string text;
  bool operator==(const IoError&) const = default;
};

}  // namespace qmh
