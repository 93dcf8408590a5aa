// The JSON reader. `Reader` is a pull reader over one text: the caller asks for the next
// token (peek, begin_object/next_member, begin_array/next_element, read_string, read_number,
// ...).
// The first error is kept (it is "sticky"): every later call returns false/nullopt and
// `error()` holds the message with the line and column of the point where reading stopped.
// The messages and positions are those of the wire's request decoder, so a request decoder, a
// stored-record reader and a generic value parser all share one grammar:
//   - white space is space, tab, line feed and carriage return only;
//   - strings decode every JSON escape, join surrogate pairs, refuse lone surrogates, raw
//     control characters and bytes that are not UTF-8;
//   - numbers keep their kind: Unsigned (no sign, fraction or exponent, <= 2^64-1), Signed
//     (negative integer >= -2^63; -0 is the Float -0.0), Float otherwise (correctly rounded
//     double; a value too large for a double is "number out of range");
//   - Options::max_depth bounds nesting: with max_depth N, opening level N+1 (the outermost
//     value being level 1) fails with "recursion limit exceeded".
//
// Errors carry a position: line = 1 + line feeds before the point, column = bytes since the
// start of that line (a carriage return is an ordinary byte; a multi-byte character counts
// its bytes). The point is just past an offending byte, the end of the text where more was
// needed, just past a value read whole and then refused.
//
// A typical record reader:
//
//   json::Reader r(line);
//   if (!r.begin_object()) return std::nullopt;          // fails unless an object comes next
//   std::string_view key;
//   while (r.next_member(key)) {                          // false at "}" or on error
//     if (key == "ts_ms") { auto n = r.read_number(); ... }
//     else if (key == "from") { auto s = r.read_string(); ... }
//     else if (!r.skip_value()) break;                    // any depth, no recursion
//   }
//   if (r.failed() || !r.finish()) return std::nullopt;   // finish(): only white space left
//
// Arrays read alike: `begin_array()`, then `while (r.next_element()) { read one value }`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json_value.h"

namespace qmh::json {

// A reading error: the message, and the line and column of the point (both 0: no position).
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // The message alone when line is 0, else "{message} at line {line} column {column}".
  std::string text() const;
  bool operator==(const Error&) const = default;
};

// Deepest nesting the wire's requests and the tool's endpoint list accept: the 128th level
// is refused.
inline constexpr std::size_t NESTING_LIMIT = 127;

// A number as written, by kind (see above); only the member of its kind is meaningful.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// The kind of value that starts at the reader's position.
enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };

class Reader {
 public:
  struct Options {
    // Deepest nesting accepted (see above); 0 means no limit (skip_value then nests as deep
    // as the text does; read_value still stops at NESTING_LIMIT).
    std::size_t max_depth = 0;
    // When false (the default), values passed over by skip_value (and member names passed
    // over with them) are checked for well-formed JSON only: strings for their escapes (a
    // letter, or four hex digits) and raw control characters, numbers for their grammar.
    // When true they are checked exactly as the read_ calls check them: strings for UTF-8
    // and paired surrogates, numbers for "number out of range".
    bool strict_skip = false;
  };

  // The reader keeps a view of `text`, which must outlive it.
  explicit Reader(std::string_view text) : Reader(text, Options{}) {}
  Reader(std::string_view text, Options options) : text_(text), options_(options) {}

  // --- state
  bool failed() const { return error_.has_value(); }
  // The first error; only meaningful when failed().
  const Error& error() const { return *error_; }
  // Byte offset of the reader in the text.
  std::size_t offset() const { return pos_; }
  // Containers opened and not yet closed.
  std::size_t depth() const { return stack_.size(); }

  // --- values
  // Skips white space and tells which kind of value starts next, consuming nothing more. At
  // the end of the text fails with "EOF while parsing a value", at a byte that starts no
  // value with "expected value".
  std::optional<Type> peek();
  // Each reads one value of its kind, after white space. When a value of another kind comes
  // next they fail with "expected <kind>" (a text of this reader's own) at that value.
  // The view is the decoded text; it stays valid until the next read_string call.
  std::optional<std::string_view> read_string();
  std::optional<Number> read_number();
  std::optional<bool> read_bool();
  bool read_null();
  // Passes over one value of any kind and depth without recursing (nesting is tracked on the
  // reader's own stack, bounded only by max_depth).
  bool skip_value();
  // Reads one value of any kind as a generic Value (nesting bounded by max_depth, and by
  // NESTING_LIMIT when max_depth is 0).
  std::optional<Value> read_value();

  // --- objects: begin_object(), then next_member() until it returns false; next_key,
  // colon and next_member belong to the innermost open container being an object
  bool begin_object();
  // Reads the next member's name and its colon. Returns false at the closing brace (which it
  // consumes) or on error. The view is the decoded name; valid until the next call.
  bool next_member(std::string_view& key);
  // The two halves of next_member, for callers that judge a name before its colon.
  bool next_key(std::string_view& key);
  bool colon();

  // --- arrays: begin_array(), then while (next_element()) read one value; next_element
  // belongs to the innermost open container being an array
  bool begin_array();
  // True when another element follows (the caller then reads it); false at the closing
  // bracket (which it consumes) or on error.
  bool next_element();

  // --- end of text
  // Skips white space; fails with "trailing characters" unless the text ends there.
  bool finish();
  void skip_whitespace();

  // --- errors of the caller's own (e.g. a value of the wrong type), positioned like the
  // reader's: fail_at(message, offset) puts the point at `offset`. Ignored if already failed.
  void fail_at(std::string message, std::size_t offset);
  // The position of `offset` as an Error, without failing the reader.
  Error error_at(std::string message, std::size_t offset) const;

 private:
  bool fail(const char* message, std::size_t offset);
  bool fail_type(const char* expected);
  bool at_end() const { return pos_ >= text_.size(); }
  bool open(char bracket, std::size_t limit);
  void close();
  bool next_key_impl(std::string_view* key);
  bool advance_within(std::size_t base);
  bool read_ident(std::string_view rest);
  bool scan_string(bool decode, bool strict, std::string& scratch, std::string_view& out);
  bool scan_escape(bool decode, bool strict, std::string& scratch);
  bool scan_hex4(std::uint16_t& out);
  bool scan_number(Number& out, bool evaluate);
  bool scalar_value(Type type, Value& out);

  std::string_view text_;
  Options options_;
  std::size_t pos_ = 0;
  std::string stack_;       // '{' or '[' per open container
  bool first_ = false;      // no member/element read yet in the innermost container
  std::string key_scratch_;
  std::string string_scratch_;
  std::optional<Error> error_;
};

// Reads the whole text as one generic value with white space around it, nesting bounded by
// `max_depth` (the wire's limit unless given).
std::expected<Value, Error> parse(std::string_view text, std::size_t max_depth = NESTING_LIMIT);

}  // namespace qmh::json
