/*
 * Implements a pull JSON reader that walks one text byte by byte. Open containers are kept as '{'
 * or '[' characters in a string rather than on the call stack, so skip_value and read_value handle
 * any depth without recursion. peek recognises a value by its first byte; the read_ calls and the
 * private scanners for strings, escapes and numbers then finish it, advance pos_ and report
 * failures through fail. Only the first failure is stored, and the reading calls check it before
 * doing anything. Walking objects and arrays relies on open and close keeping first_ and the stack
 * in step.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <system_error>

#include "json_reader.h"
#include "json_scan.h"

namespace qmh::json {
namespace {

// Failure texts are kept as C strings, and fail turns one into a std::string only when no error is
// stored yet.
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedCommaBrace = "expected `,` or `}`";
constexpr const char* kExpectedCommaBracket = "expected `,` or `]`";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kOutOfRange = "number out of range";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr const char* kRecursionLimit = "recursion limit exceeded";
constexpr const char* kTrailingCharacters = "trailing characters";

// Only these four bytes are skipped; form feed and non-ASCII spaces are ordinary bytes.
bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is not a hex digit, which makes scan_hex4 refuse the escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void push_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// For a number text that std::from_chars found out of range: whether it is too large (rather
// than too small, which reads as zero). Magnitude = decimal exponent of its first significant
// digit, saturated so that exponents of any length are safe.
bool too_large_for_double(std::string_view num) {
  std::size_t i = 0;
  if (i < num.size() && num[i] == '-') ++i;
  std::size_t int_start = i;
  while (i < num.size() && is_digit(num[i])) ++i;
  std::string_view int_part = num.substr(int_start, i - int_start);
  std::string_view frac;
  if (i < num.size() && num[i] == '.') {
    std::size_t f = ++i;
    while (i < num.size() && is_digit(num[i])) ++i;
    frac = num.substr(f, i - f);
  }
  // The cap keeps exponent * 10 + digit within long long for exponents of any length.
  constexpr long long kCap = 1'000'000'000'000LL;
  long long exponent = 0;
  if (i < num.size() && (num[i] == 'e' || num[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < num.size() && (num[i] == '+' || num[i] == '-')) negative = num[i++] == '-';
    for (; i < num.size(); ++i) exponent = std::min(kCap, exponent * 10 + (num[i] - '0'));
    if (negative) exponent = -exponent;
  }
  // Example: "0.001e400" has two leading fraction zeros, so magnitude -2 plus exponent 400 gives
  // 398 > 0, which is too large. "25e-400" gives 2 - 400 < 0, which reads as zero.
  long long magnitude;
  if (int_part != "0") {
    magnitude = static_cast<long long>(std::min<std::size_t>(int_part.size(), kCap));
  } else {
    std::size_t zeros = frac.find_first_not_of('0');
    if (zeros == std::string_view::npos) return false;
    magnitude = -static_cast<long long>(std::min<std::size_t>(zeros, kCap));
  }
  return magnitude + exponent > 0;
}

}  // namespace

std::string Error::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Error Reader::error_at(std::string message, std::size_t offset) const {
  offset = std::min(offset, text_.size());
  std::string_view before = text_.substr(0, offset);
  std::size_t last_nl = before.rfind('\n');
  std::size_t line_start = last_nl == std::string_view::npos ? 0 : last_nl + 1;
  Error e;
  e.message = std::move(message);
  e.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  e.column = offset - line_start;
  return e;
}

// Keeps only the first error, which makes it sticky. Returns false so callers can write return
// fail(...).
bool Reader::fail(const char* message, std::size_t offset) {
  if (!error_) error_ = error_at(message, offset);
  return false;
}

void Reader::fail_at(std::string message, std::size_t offset) {
  if (!error_) error_ = error_at(std::move(message), offset);
}

// Points just past the first byte of the wrongly typed value, where peek left pos_.
bool Reader::fail_type(const char* expected) { return fail(expected, pos_ + 1); }

void Reader::skip_whitespace() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Judges by the first byte only, so text such as "nul" or "-x" is refused later by read_ident or
// scan_number. pos_ is left on that byte.
std::optional<Type> Reader::peek() {
  if (error_) return std::nullopt;
  skip_whitespace();
  if (at_end()) {
    fail(kEofValue, pos_);
    return std::nullopt;
  }
  switch (text_[pos_]) {
    case 'n': return Type::Null;
    case 't':
    case 'f': return Type::Bool;
    case '"': return Type::String;
    case '[': return Type::Array;
    case '{': return Type::Object;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Type::Number;
    default:
      fail(kExpectedValue, pos_ + 1);
      return std::nullopt;
  }
}

// Runs after the literal's first byte is consumed. pos_ moves past each byte before the
// comparison, so a mismatch is reported just past the wrong byte.
bool Reader::read_ident(std::string_view rest) {
  for (char want : rest) {
    if (at_end()) return fail(kEofValue, pos_);
    if (text_[pos_++] != want) return fail(kExpectedIdent, pos_);
  }
  return true;
}

bool Reader::read_null() {
  auto t = peek();
  if (!t) return false;
  if (*t != Type::Null) return fail_type("expected null");
  ++pos_;
  return read_ident("ull");
}

std::optional<bool> Reader::read_bool() {
  auto t = peek();
  if (!t) return std::nullopt;
  if (*t != Type::Bool) {
    fail_type("expected a boolean");
    return std::nullopt;
  }
  // The first byte, which peek found to be t or f, picks both the value and the letters that must
  // follow.
  bool value = text_[pos_++] == 't';
  if (!read_ident(value ? "rue" : "alse")) return std::nullopt;
  return value;
}

std::optional<std::string_view> Reader::read_string() {
  auto t = peek();
  if (!t) return std::nullopt;
  if (*t != Type::String) {
    fail_type("expected a string");
    return std::nullopt;
  }
  ++pos_;
  std::string_view out;
  // Strings decode into string_scratch_ and member names into key_scratch_, so a name's view
  // survives the reading of its string value.
  if (!scan_string(true, true, string_scratch_, out)) return std::nullopt;
  return out;
}

std::optional<Number> Reader::read_number() {
  auto t = peek();
  if (!t) return std::nullopt;
  if (*t != Type::Number) {
    fail_type("expected a number");
    return std::nullopt;
  }
  Number n;
  if (!scan_number(n, true)) return std::nullopt;
  return n;
}

// At the byte after the opening quotation mark, in one pass over the string: plain runs are
// skipped by scan::find_string_stop, escapes decoded as they come, and (when `strict`) every
// non-ASCII character checked for UTF-8 where it stands. `decode` collects the text (into
// `scratch` when it holds escapes, else as a view of the input); `strict` refuses lone
// surrogates and bytes that are not UTF-8, which plain syntax checking lets pass.
bool Reader::scan_string(bool decode, bool strict, std::string& scratch, std::string_view& out) {
  const char* p = text_.data();
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  std::size_t run = pos_;  // first byte not yet copied to scratch
  bool copied = false;
  // Bad UTF-8 is judged once the whole string is read, so that a syntax error later in the
  // string wins over it; from then on non-ASCII bytes are passed over unchecked.
  bool bad_utf8 = false;
  std::size_t i = pos_;
  for (;;) {
    i = scan::find_string_stop(p, i, n);
    // No closing quotation mark was found: the reader moves to the end and reports EOF there.
    if (i == n) {
      pos_ = n;
      return fail(kEofString, n);
    }
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"') {
      pos_ = i + 1;
      // An earlier bad UTF-8 byte is reported only now, just past the closing quotation mark.
      if (bad_utf8) return fail(kInvalidCodePoint, pos_);
      if (decode) {
        // Without escapes the result is a view of the input and scratch is untouched. Otherwise
        // the last plain run is appended and the view refers to scratch.
        if (copied) {
          scratch.append(p + run, i - run);
          out = scratch;
        } else {
          out = text_.substr(start, i - start);
        }
      }
      return true;
    }
    if (c == '\\') {
      if (decode) {
        // Scratch is cleared lazily at the first escape.
        if (!copied) {
          scratch.clear();
          copied = true;
        }
        scratch.append(p + run, i - run);
      }
      pos_ = i + 1;
      if (!scan_escape(decode, strict, scratch)) return false;
      i = run = pos_;
      continue;
    }
    if (c >= 0x80) {
      // Escapes are ASCII in the raw text and decode to whole characters, so checking the
      // raw bytes decides exactly as checking the decoded text would.
      std::size_t len = strict && !bad_utf8 ? scan::utf8_length(p, i, n) : 1;
      if (len == 0) {
        bad_utf8 = true;
        len = 1;
      }
      i += len;
      continue;
    }
    // Any other stop byte is below 0x80 and is reported as a raw control character, just past it.
    pos_ = i + 1;
    return fail(kControlCharacter, pos_);
  }
}

bool Reader::scan_hex4(std::uint16_t& out) {
  // With fewer than four bytes left, the error is EOF at the end rather than an invalid escape.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail(kEofString, pos_);
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(text_[pos_ + k]);
    if (h < 0) ok = false;
    v = (v << 4) | (h & 0xF);
  }
  pos_ += 4;
  if (!ok) return fail(kInvalidEscape, pos_);
  out = static_cast<std::uint16_t>(v);
  return true;
}

// At the byte after a backslash.
bool Reader::scan_escape(bool decode, bool strict, std::string& scratch) {
  if (at_end()) return fail(kEofString, pos_);
  char decoded;
  // The byte after the backslash is consumed first, so "\q" fails just past the q.
  switch (text_[pos_++]) {
    case '"': decoded = '"'; break;
    case '\\': decoded = '\\'; break;
    case '/': decoded = '/'; break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    case 'u': {
      std::uint16_t first;
      if (!scan_hex4(first)) return false;
      // Without strict the digits are only checked to be hex and nothing is appended; every call
      // here that decodes also passes strict.
      if (!strict) return true;
      // A trailing surrogate with no leading one before it is refused just past its four digits.
      if (first >= 0xDC00 && first <= 0xDFFF) return fail(kLoneSurrogate, pos_);
      if (first < 0xD800 || first > 0xDBFF) {
        if (decode) push_utf8(scratch, first);
        return true;
      }
      // A leading surrogate: a second \u escape with a trailing one must follow. A byte
      // other than that backslash or "u" is the one that may not stand there, so the error
      // points just past it.
      if (at_end()) return fail(kEofString, pos_);
      if (text_[pos_] != '\\') return fail(kUnexpectedEndOfHex, pos_ + 1);
      ++pos_;
      if (at_end()) return fail(kEofString, pos_);
      if (text_[pos_] != 'u') return fail(kUnexpectedEndOfHex, pos_ + 1);
      ++pos_;
      std::uint16_t second;
      if (!scan_hex4(second)) return false;
      // Any value other than a trailing surrogate leaves the first escape lone.
      if (second < 0xDC00 || second > 0xDFFF) return fail(kLoneSurrogate, pos_);
      if (decode) {
        // Example: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10 | 0x200) = 0x1F600.
        push_utf8(scratch, 0x10000 + ((static_cast<char32_t>(first - 0xD800) << 10) |
                                      static_cast<char32_t>(second - 0xDC00)));
      }
      return true;
    }
    default: return fail(kInvalidEscape, pos_);
  }
  if (decode) scratch.push_back(decoded);
  return true;
}

// At a minus sign or digit. With `evaluate` false only the grammar is checked (no range).
bool Reader::scan_number(Number& out, bool evaluate) {
  const char* p = text_.data();
  const std::size_t start = pos_;
  // start keeps the offset of the sign or first digit, so the whole text can be passed to
  // from_chars.
  const bool negative = p[pos_] == '-';
  if (negative) ++pos_;
  if (at_end()) return fail(kEofValue, pos_);
  char c = p[pos_++];
  std::uint64_t significand = 0;
  bool too_long = false;  // more than fits in 64 bits
  bool is_float = false;
  if (c == '0') {
    // A leading zero may not be followed by a digit: "01" fails just past the 1.
    if (!at_end() && is_digit(p[pos_])) return fail(kInvalidNumber, pos_ + 1);
  } else if (is_digit(c)) {
    significand = static_cast<std::uint64_t>(c - '0');
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (!at_end() && is_digit(p[pos_])) {
      auto d = static_cast<std::uint64_t>(p[pos_] - '0');
      // significand * 10 + d exceeds 2^64-1 exactly when significand > (2^64-1 - d) / 10. Example:
      // 18446744073709551615 fits, while 18446744073709551616 sets too_long and ends up as a
      // Float.
      if (!too_long && significand > (kMax - d) / 10) too_long = true;
      if (!too_long) significand = significand * 10 + d;
      ++pos_;
    }
  } else {
    return fail(kInvalidNumber, pos_);
  }
  if (!at_end() && p[pos_] == '.') {
    ++pos_;
    is_float = true;
    if (at_end()) return fail(kEofValue, pos_);
    // A fraction needs a digit: "1." at the end is EOF, and "1.e5" fails just past the e.
    if (!is_digit(p[pos_])) return fail(kInvalidNumber, pos_ + 1);
    while (!at_end() && is_digit(p[pos_])) ++pos_;
  }
  if (!at_end() && (p[pos_] == 'e' || p[pos_] == 'E')) {
    ++pos_;
    is_float = true;
    if (!at_end() && (p[pos_] == '+' || p[pos_] == '-')) ++pos_;
    if (at_end()) return fail(kEofValue, pos_);
    // pos_ moves past the checked byte, so "1e+x" fails just past the x.
    if (!is_digit(p[pos_++])) return fail(kInvalidNumber, pos_);
    while (!at_end() && is_digit(p[pos_])) ++pos_;
  }
  // Grammar only, so a non-strict skip passes "1e999" without its range being computed.
  if (!evaluate) return true;

  if (!is_float && !too_long) {
    if (!negative) {
      out.kind = Number::Kind::Unsigned;
      out.u = significand;
      return true;
    }
    // The magnitude 2^63 negates, by two's complement in 64 bits, to the smallest int64_t. -0 has
    // magnitude 0 and falls through.
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      out.kind = Number::Kind::Signed;
      out.i = static_cast<std::int64_t>(~significand + 1);  // two's complement of the magnitude
      return true;
    }
    // -0 and integers below -2^63 are floating-point.
  }
  // Floats, -0 and integers outside both 64-bit ranges are parsed from their exact text.
  // too_large_for_double turns an out-of-range result into either an error or a signed zero.
  std::string_view num = text_.substr(start, pos_ - start);
  double value = 0;
  auto r = std::from_chars(num.data(), num.data() + num.size(), value);
  if (r.ec == std::errc::result_out_of_range) {
    if (too_large_for_double(num)) return fail(kOutOfRange, pos_);
    // Underflow keeps the sign of the text: "-1e-400" reads as -0.0.
    value = negative ? -0.0 : 0.0;
  }
  out.kind = Number::Kind::Float;
  out.f = value;
  return true;
}

// With limit 1 the outermost container opens and any nested one fails; limit 0 means no bound. The
// error points just past the bracket.
bool Reader::open(char bracket, std::size_t limit) {
  auto t = peek();
  if (!t) return false;
  if (*t != (bracket == '{' ? Type::Object : Type::Array))
    return fail_type(bracket == '{' ? "expected an object" : "expected an array");
  if (limit != 0 && stack_.size() >= limit) return fail(kRecursionLimit, pos_ + 1);
  ++pos_;
  stack_.push_back(bracket);
  // No comma is expected before the first entry.
  first_ = true;
  return true;
}

// Consumes the closing byte at pos_. first_ turns false because the parent now has a finished
// entry, so a comma or its own close comes next.
void Reader::close() {
  ++pos_;
  stack_.pop_back();
  first_ = false;
}

bool Reader::begin_object() { return open('{', options_.max_depth); }
bool Reader::begin_array() { return open('[', options_.max_depth); }

// With key null, as skip_value calls it, the name is only scanned, and checked strictly only under
// strict_skip.
bool Reader::next_key_impl(std::string_view* key) {
  if (error_) return false;
  skip_whitespace();
  if (at_end()) return fail(kEofObject, pos_);
  char c = text_[pos_];
  // An empty object, or the end after a member: the brace is consumed, and false means no more
  // members.
  if (c == '}') {
    close();
    return false;
  }
  if (!first_) {
    if (c != ',') return fail(kExpectedCommaBrace, pos_ + 1);
    ++pos_;
    skip_whitespace();
    if (at_end()) return fail(kEofValue, pos_);
    c = text_[pos_];
    // Example: {"a":1,} fails just past the closing brace.
    if (c == '}') return fail(kTrailingComma, pos_ + 1);
  }
  if (c != '"') return fail(kKeyMustBeString, pos_ + 1);
  first_ = false;
  ++pos_;
  std::string_view k;
  const bool decode = key != nullptr;
  if (!scan_string(decode, decode || options_.strict_skip, key_scratch_, k)) return false;
  if (key) *key = k;
  return true;
}

bool Reader::next_key(std::string_view& key) { return next_key_impl(&key); }

bool Reader::colon() {
  if (error_) return false;
  skip_whitespace();
  if (at_end()) return fail(kEofObject, pos_);
  if (text_[pos_] != ':') return fail(kExpectedColon, pos_ + 1);
  ++pos_;
  return true;
}

// The colon is read only after a name; at the brace or on error it is not attempted.
bool Reader::next_member(std::string_view& key) { return next_key_impl(&key) && colon(); }

bool Reader::next_element() {
  if (error_) return false;
  skip_whitespace();
  if (at_end()) return fail(kEofList, pos_);
  char c = text_[pos_];
  if (c == ']') {
    close();
    return false;
  }
  if (first_) {
    first_ = false;
    return true;
  }
  if (c != ',') return fail(kExpectedCommaBracket, pos_ + 1);
  ++pos_;
  skip_whitespace();
  if (at_end()) return fail(kEofValue, pos_);
  if (text_[pos_] == ']') return fail(kTrailingComma, pos_ + 1);
  return true;
}

// Moves on to the next value inside the containers opened above `base`, closing those that
// end. False when none is left (the containers are all closed) or on error.
bool Reader::advance_within(std::size_t base) {
  // Each pass either finds the next entry of the innermost container, with pos_ at its value, or
  // consumes that container's close and moves on to the parent.
  while (stack_.size() > base) {
    if (stack_.back() == '[') {
      if (next_element()) return true;
    } else if (next_key_impl(nullptr)) {
      return colon();
    }
    // A false return means either a close or an error; only an error stops the walk early.
    if (error_) return false;
  }
  return false;
}

bool Reader::skip_value() {
  if (error_) return false;
  // base is the depth before this value, so only the containers opened here are walked to their
  // end.
  const std::size_t base = stack_.size();
  const bool strict = options_.strict_skip;
  // A scalar is consumed whole and a container only opened; advance_within finds each next value
  // until the opened containers close. A scalar ends after one pass.
  do {
    auto t = peek();
    if (!t) return false;
    switch (*t) {
      case Type::Null:
        ++pos_;
        if (!read_ident("ull")) return false;
        break;
      case Type::Bool: {
        bool value = text_[pos_++] == 't';
        if (!read_ident(value ? "rue" : "alse")) return false;
        break;
      }
      case Type::Number: {
        Number ignored;
        if (!scan_number(ignored, strict)) return false;
        break;
      }
      case Type::String: {
        ++pos_;
        std::string_view ignored;
        if (!scan_string(false, strict, string_scratch_, ignored)) return false;
        break;
      }
      case Type::Array:
        if (!open('[', options_.max_depth)) return false;
        break;
      case Type::Object:
        if (!open('{', options_.max_depth)) return false;
        break;
    }
  } while (advance_within(base));
  return !error_;
}

// Reads one scalar whose kind peek found at pos_; Null leaves out as it is.
bool Reader::scalar_value(Type type, Value& out) {
  switch (type) {
    case Type::Null:
      ++pos_;
      return read_ident("ull");
    case Type::Bool: {
      bool value = text_[pos_++] == 't';
      if (!read_ident(value ? "rue" : "alse")) return false;
      out.data = value;
      return true;
    }
    case Type::Number: {
      Number n;
      if (!scan_number(n, true)) return false;
      // Each number kind has its own alternative, so Unsigned 5 and Float 5.0 stay different
      // values.
      if (n.kind == Number::Kind::Unsigned) out.data = n.u;
      else if (n.kind == Number::Kind::Signed) out.data = n.i;
      else out.data = n.f;
      return true;
    }
    case Type::String: {
      ++pos_;
      std::string_view s;
      if (!scan_string(true, true, string_scratch_, s)) return false;
      out.data = std::string(s);
      return true;
    }
    default: return false;
  }
}

std::optional<Value> Reader::read_value() {
  if (error_) return std::nullopt;
  // read_value always has a depth bound, even where skip_value has none.
  const std::size_t limit = options_.max_depth != 0 ? options_.max_depth : NESTING_LIMIT;
  const std::size_t base = stack_.size();
  Value root;
  Value* slot = &root;
  std::vector<Value*> filling;  // the containers open above `base`, innermost last
  for (;;) {
    auto t = peek();
    if (!t) return std::nullopt;
    // A container is only opened and given an empty Array or Object; the loop below fills its
    // entries.
    if (*t == Type::Array || *t == Type::Object) {
      if (!open(*t == Type::Array ? '[' : '{', limit)) return std::nullopt;
      if (*t == Type::Array) slot->data = Array{};
      else slot->data = Object{};
      filling.push_back(slot);
    } else if (!scalar_value(*t, *slot)) {
      return std::nullopt;
    }
    // Find the slot of the next value; parents are not touched while a child is open, so
    // the pointers in `filling` stay valid.
    for (;;) {
      // Back at the starting depth, the outermost value is complete, including a lone scalar.
      if (stack_.size() == base) return root;
      Value* container = filling.back();
      if (stack_.back() == '[') {
        if (next_element()) {
          // emplace_back may move this container's earlier elements, but they are all complete by
          // then.
          slot = &std::get<Array>(container->data).emplace_back();
          break;
        }
      } else {
        std::string_view key;
        if (next_member(key)) {
          Member& m = std::get<Object>(container->data).emplace_back();
          m.key = key;
          slot = &m.value;
          break;
        }
      }
      if (error_) return std::nullopt;
      // The innermost container has closed, and its parent is asked for its next entry.
      filling.pop_back();
    }
  }
}

// Example: "1 2" fails just past the 2.
bool Reader::finish() {
  if (error_) return false;
  skip_whitespace();
  if (!at_end()) return fail(kTrailingCharacters, pos_ + 1);
  return true;
}

// Either failure returns the reader's first error with its position.
std::expected<Value, Error> parse(std::string_view text, std::size_t max_depth) {
  Reader reader(text, Reader::Options{.max_depth = max_depth, .strict_skip = true});
  auto value = reader.read_value();
  if (!value || !reader.finish()) return std::unexpected(reader.error());
  return std::move(*value);
}

// A linear search: with duplicate names the first member wins, and a non-object gives null.
const Value* Value::find(std::string_view key) const {
  const Object* o = as_object();
  if (!o) return nullptr;
  for (const Member& m : *o)
    if (m.key == key) return &m.value;
  return nullptr;
}

// Values holding different alternatives, including different number kinds, are never equal.
bool Value::operator==(const Value& other) const { return data == other.data; }

}  // namespace qmh::json
