/*
 * Decodes a Request from JSON text in two passes and words its errors in a fixed style. The first
 * pass reads the whole top-level value: either an object tagged by an rpc member anywhere in it,
 * or an array whose first element is the variant name. It keeps scalar member values in Retained
 * form, because the variant, and so the members that apply, may be known only at the end. The
 * second pass checks the kept values against that variant's VariantShape, converts them into
 * Fields, and build() moves them into the Request alternative. Only then is the rest of the text
 * checked to be white space.
 */
#include "request.h"

#include <charconv>
#include <string>
#include <utility>

#include "debug_quote.h"

namespace qmh {
namespace {

using json::Number;
using json::Reader;
using json::Type;

// Every member name any variant declares.
enum Field : std::uint8_t {
  // String fields come first, so f < kStringFields (kAfter, 7) identifies a string field, and a
  // Field indexes kFieldNames, Fields::text and Fields::set directly.
  kToken, kDevice, kTarget, kFrom, kJsonPayload, kBody, kEndpoint,  // strings
  kAfter, kLimit,
  kFieldCount,
  kNoField = kFieldCount,
};
constexpr std::string_view kFieldNames[kFieldCount] = {
    "token", "device", "target", "from", "json_payload", "body", "endpoint", "after", "limit"};
constexpr std::size_t kStringFields = kAfter;

Field field_named(std::string_view name) {
  for (std::size_t f = 0; f < kFieldCount; ++f)
    if (kFieldNames[f] == name) return static_cast<Field>(f);
  return kNoField;
}

// The members of each variant in declaration order, with the text naming its array length.
struct VariantShape {
  std::string_view expected_length;
  std::size_t count;
  // Holds up to kMostMembers fields; only the first count entries are meaningful.
  std::array<Field, 5> fields;
};
// Entries follow the order of Request::WIRE_NAMES, whose index read_variant_name returns and
// build() switches on.
constexpr VariantShape kVariantShapes[] = {
    {"struct variant Request::Pair with 2 elements", 2, {kToken, kDevice}},
    {"struct variant Request::Ping with 1 element", 1, {kToken}},
    {"struct variant Request::ListEndpoints with 1 element", 1, {kToken}},
    {"struct variant Request::Send with 5 elements", 5, {kToken, kTarget, kFrom, kJsonPayload, kBody}},
    {"struct variant Request::DigestSnapshot with 3 elements", 3, {kToken, kEndpoint, kAfter}},
    {"struct variant Request::DigestFollow with 2 elements", 2, {kToken, kEndpoint}},
    {"struct variant Request::HistoryFetch with 3 elements", 3, {kToken, kEndpoint, kLimit}},
    {"struct variant Request::HistoryFetchAll with 2 elements", 2, {kToken, kLimit}},
    {"struct variant Request::SpoolDrain with 2 elements", 2, {kToken, kDevice}},
};
constexpr std::size_t kMostMembers = 5;

constexpr std::string_view kVariantList =
    "one of `pair`, `ping`, `list-endpoints`, `send`, `digest-snapshot`, `digest-follow`, "
    "`history-fetch`, `history-fetch-all`, `spool-drain`";

// These members may be absent: after then stays empty and limit stays 0.
bool defaults_when_absent(Field f) { return f == kAfter || f == kLimit; }

bool declares(const VariantShape& shape, Field f) {
  for (std::size_t k = 0; k < shape.count; ++k)
    if (shape.fields[k] == f) return true;
  return false;
}

// A member value as the first pass keeps it: scalars in full; arrays and objects by kind alone,
// since no member accepts one and only their description is ever shown.
struct Retained {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Sequence, Map };
  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
};

// Reads one value of any kind; containers are checked to the end and not kept.
bool read_retained(Reader& r, Retained& out) {
  auto t = r.peek();
  if (!t) return false;
  switch (*t) {
    case Type::Null:
      out.kind = Retained::Kind::Null;
      return r.read_null();
    case Type::Bool: {
      auto b = r.read_bool();
      out.kind = Retained::Kind::Bool;
      out.b = b.value_or(false);
      return b.has_value();
    }
    case Type::Number: {
      auto n = r.read_number();
      if (!n) return false;
      switch (n->kind) {
        case Number::Kind::Unsigned: out.kind = Retained::Kind::Unsigned; out.u = n->u; break;
        case Number::Kind::Signed: out.kind = Retained::Kind::Signed; out.i = n->i; break;
        case Number::Kind::Float: out.kind = Retained::Kind::Float; out.f = n->f; break;
      }
      return true;
    }
    case Type::String: {
      auto s = r.read_string();
      if (!s) return false;
      out.kind = Retained::Kind::String;
      out.s.assign(*s);
      return true;
    }
    case Type::Array:
      out.kind = Retained::Kind::Sequence;
      return r.skip_value();
    case Type::Object:
      out.kind = Retained::Kind::Map;
      return r.skip_value();
  }
  return false;
}

// Shortest digits that read back as `d`, written out in plain decimal (no exponent), with
// ".0" added when no decimal point shows: 1.0, -0.0, 1.5, 100.0, 0.0001.
std::string format_float(double d) {
  char buf[32];
  // Without a precision, scientific to_chars gives the shortest digits that round-trip, e.g. 100.0
  // as 1e+02 and 1.5 as 1.5e+00.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // [-]d[.ddd]e(+|-)dd
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits(sci.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the decimal point
  int exp = 0;
  // std::from_chars accepts no leading plus sign, so it is stepped over; for 1e+02, exp becomes 2.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  // value = d.ddd * 10^exp
  if (exp < 0) {
    // Example: 0.0001 arrives as 1e-04, so exp -4 gives "0.", then three zeros and the digit 1.
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else {
    auto int_len = static_cast<std::size_t>(exp) + 1;
    // For 1e+02, digits is "1" and int_len is 3, so two zeros pad the integer part before ".0",
    // giving 100.0. -0e+00 gives 0.0 after the sign.
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      // For 1.5e+00, digits is "15" and int_len is 1, so the point goes after the first digit.
      out.append(digits, 0, int_len);
      out.push_back('.');
      out.append(digits, int_len);
    }
  }
  return out;
}

std::string describe(const Retained& v) {
  switch (v.kind) {
    case Retained::Kind::Null: return "null";
    case Retained::Kind::Bool: return v.b ? "boolean `true`" : "boolean `false`";
    case Retained::Kind::Unsigned: return "integer `" + std::to_string(v.u) + "`";
    case Retained::Kind::Signed: return "integer `" + std::to_string(v.i) + "`";
    case Retained::Kind::Float: return "floating point `" + format_float(v.f) + "`";
    case Retained::Kind::String: return "string " + debug_quote(v.s);
    case Retained::Kind::Sequence: return "sequence";
    case Retained::Kind::Map: return "map";
  }
  return {};
}

DecodeError plain(std::string message) { return DecodeError{std::move(message), 0, 0}; }

std::string invalid_type(const Retained& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::string invalid_value(const Retained& v, std::string_view expected) {
  return "invalid value: " + describe(v) + ", expected " + std::string(expected);
}

std::string quoted_name(std::string_view what, std::string_view name) {
  return std::string(what) + " `" + std::string(name) + "`";
}

// The members of the variant being built.
struct Fields {
  std::array<std::string, kStringFields> text;
  std::optional<std::uint64_t> after;
  std::uint32_t limit = 0;
  std::array<bool, kFieldCount> set{};
};

std::expected<void, DecodeError> convert(Field f, Retained& v, Fields& out) {
  using K = Retained::Kind;
  // Any non-string value for a string field, null included, is a type error.
  if (f < kStringFields) {
    if (v.kind != K::String) return std::unexpected(plain(invalid_type(v, "a string")));
    out.text[f] = std::move(v.s);
  } else if (f == kLimit) {
    // Example: limit 5000000000 is an unsigned value above the u32 range, so it is an invalid
    // value, as is any Signed integer; 2.5 or a string is an invalid type.
    if (v.kind == K::Unsigned && v.u <= 0xFFFFFFFFu) out.limit = static_cast<std::uint32_t>(v.u);
    else if (v.kind == K::Unsigned || v.kind == K::Signed)
      return std::unexpected(plain(invalid_value(v, "u32")));
    else return std::unexpected(plain(invalid_type(v, "u32")));
  } else {
    // An explicit null for after reads the same as its absence. A Signed integer is an invalid
    // value, and other kinds are invalid types.
    if (v.kind == K::Null) out.after.reset();
    else if (v.kind == K::Unsigned) out.after = v.u;
    else if (v.kind == K::Signed) return std::unexpected(plain(invalid_value(v, "u64")));
    else return std::unexpected(plain(invalid_type(v, "u64")));
  }
  // set records the member for the duplicate and missing checks in build_from_object.
  out.set[f] = true;
  return {};
}

Request build(std::size_t variant, Fields& f) {
  // Each string field is moved out once, and each path calls build() only once per Fields.
  auto take = [&](Field k) { return std::move(f.text[k]); };
  switch (variant) {
    case 0: return {Request::Pair{take(kToken), take(kDevice)}};
    case 1: return {Request::Ping{take(kToken)}};
    case 2: return {Request::ListEndpoints{take(kToken)}};
    case 3:
      return {Request::Send{take(kToken), take(kTarget), take(kFrom), take(kJsonPayload),
                            take(kBody)}};
    case 4: return {Request::DigestSnapshot{take(kToken), take(kEndpoint), f.after}};
    case 5: return {Request::DigestFollow{take(kToken), take(kEndpoint)}};
    case 6: return {Request::HistoryFetch{take(kToken), take(kEndpoint), f.limit}};
    case 7: return {Request::HistoryFetchAll{take(kToken), f.limit}};
    // Index 8 is spool-drain; kVariantShapes and WIRE_NAMES have no more entries.
    default: return {Request::SpoolDrain{take(kToken), take(kDevice)}};
  }
}

// Reads the variant name: a string naming one of the nine variants.
std::expected<std::size_t, DecodeError> read_variant_name(Reader& r) {
  auto t = r.peek();
  if (!t) return std::unexpected(r.error());
  if (*t == Type::String) {
    auto name = r.read_string();
    if (!name) return std::unexpected(r.error());
    for (std::size_t v = 0; v < Request::WIRE_NAMES.size(); ++v)
      if (Request::WIRE_NAMES[v] == *name) return v;
    return std::unexpected(r.error_at(
        quoted_name("unknown variant", *name) + ", expected " + std::string(kVariantList),
        r.offset()));
  }
  // Containers are reported by kind alone and are not read.
  if (*t == Type::Array || *t == Type::Object) {
    Retained kind;
    kind.kind = *t == Type::Array ? Retained::Kind::Sequence : Retained::Kind::Map;
    return std::unexpected(r.error_at(invalid_type(kind, "variant identifier"), r.offset()));
  }
  Retained scalar;
  // Other scalars are read first so the message can quote their value, e.g. invalid type: integer
  // `5`, expected variant identifier.
  if (!read_retained(r, scalar)) return std::unexpected(r.error());
  return std::unexpected(r.error_at(invalid_type(scalar, "variant identifier"), r.offset()));
}

// What the first pass (reading the whole text) hands to the second (building the variant).
struct FirstPass {
  std::size_t variant = 0;
  bool array_form = false;
  // Object form: members with a name some variant declares, in text order; two occurrences
  // of a name are all that can matter (the second is a duplicate), so no more are kept.
  std::vector<std::pair<Field, Retained>> members;
  // Array form: the elements after the name (the first kMostMembers kept) and their count.
  std::array<Retained, kMostMembers> elements;
  std::size_t element_count = 0;
};

std::expected<void, DecodeError> read_object_form(Reader& r, FirstPass& p) {
  r.begin_object();
  p.members.reserve(kMostMembers);  // a well-formed request needs no more: one allocation
  std::optional<std::size_t> variant;
  std::array<std::uint8_t, kFieldCount> seen{};
  std::string_view key;
  while (r.next_key(key)) {
    // rpc is handled before field_named, so it is never kept as a member. Its value goes straight
    // to read_variant_name, whose error ends the pass at once.
    if (key == "rpc") {
      if (variant) {
        r.skip_whitespace();
        return std::unexpected(r.error_at("duplicate field `rpc`", r.offset()));
      }
      // A failed colon, skip or read breaks out of the loop, and the reader's failure is reported
      // after it.
      if (!r.colon()) break;
      auto v = read_variant_name(r);
      if (!v) return std::unexpected(v.error());
      variant = *v;
      continue;
    }
    Field f = field_named(key);
    if (!r.colon()) break;
    // Names no variant declares, and third and later occurrences of a name, are only skipped.
    // Values are kept before rpc is known because members of any variant may come before it.
    if (f == kNoField || seen[f] == 2) {
      if (!r.skip_value()) break;
      continue;
    }
    if (!read_retained(r, p.members.emplace_back(f, Retained{}).second)) break;
    ++seen[f];
  }
  if (r.failed()) return std::unexpected(r.error());
  // An object with no rpc fails here, including {} and objects whose other members are well
  // formed.
  if (!variant) return std::unexpected(r.error_at("missing field `rpc`", r.offset()));
  p.variant = *variant;
  return {};
}

std::expected<void, DecodeError> read_array_form(Reader& r, FirstPass& p) {
  p.array_form = true;
  r.begin_array();
  // An empty array has no variant name.
  if (!r.next_element()) {
    if (r.failed()) return std::unexpected(r.error());
    return std::unexpected(r.error_at("missing field `rpc`", r.offset()));
  }
  auto v = read_variant_name(r);
  if (!v) return std::unexpected(v.error());
  p.variant = *v;
  while (r.next_element()) {
    // Elements past the fifth are skipped but still counted, so build_from_array can report the
    // true length.
    bool ok = p.element_count < kMostMembers ? read_retained(r, p.elements[p.element_count])
                                             : r.skip_value();
    if (!ok) break;
    ++p.element_count;
  }
  if (r.failed()) return std::unexpected(r.error());
  return {};
}

std::expected<Request, DecodeError> build_from_object(FirstPass& p) {
  const VariantShape& shape = kVariantShapes[p.variant];
  Fields fields;
  for (auto& [f, value] : p.members) {
    // Members this variant does not declare are ignored, whatever their type or number, e.g. limit
    // in a ping request.
    if (!declares(shape, f)) continue;
    // Only a second kept occurrence reaches this check, after the first has converted; a type
    // error in the first is reported instead.
    if (fields.set[f]) return std::unexpected(plain(quoted_name("duplicate field", kFieldNames[f])));
    if (auto c = convert(f, value, fields); !c) return std::unexpected(c.error());
  }
  for (std::size_t k = 0; k < shape.count; ++k) {
    Field f = shape.fields[k];
    // A missing after or limit is allowed; every other declared member must be present.
    if (!fields.set[f] && !defaults_when_absent(f))
      return std::unexpected(plain(quoted_name("missing field", kFieldNames[f])));
  }
  return build(p.variant, fields);
}

std::expected<Request, DecodeError> build_from_array(FirstPass& p) {
  const VariantShape& shape = kVariantShapes[p.variant];
  Fields fields;
  for (std::size_t k = 0; k < shape.count; ++k) {
    Field f = shape.fields[k];
    // Example: ["history-fetch","t","e"] has two elements for three fields, so limit defaults to
    // 0. ["ping"] gives invalid length 0, expected struct variant Request::Ping with 1 element.
    if (k >= p.element_count) {
      if (defaults_when_absent(f)) continue;
      return std::unexpected(plain("invalid length " + std::to_string(p.element_count) +
                                   ", expected " + std::string(shape.expected_length)));
    }
    if (auto c = convert(f, p.elements[k], fields); !c) return std::unexpected(c.error());
  }
  // This check runs after conversion, so a bad element is reported before excess length. E.g.
  // digest-follow with three elements gives invalid length 3, expected 2 elements in sequence.
  if (p.element_count > shape.count) {
    std::string expected = shape.count == 1 ? "1 element in sequence"
                                           : std::to_string(shape.count) + " elements in sequence";
    return std::unexpected(plain("invalid length " + std::to_string(p.element_count) +
                                 ", expected " + expected));
  }
  return build(p.variant, fields);
}

}  // namespace

// Index order matches kVariantShapes and the cases of build().
const std::array<std::string_view, 9> Request::WIRE_NAMES = {
    "pair",          "ping",          "list-endpoints",    "send",       "digest-snapshot",
    "digest-follow", "history-fetch", "history-fetch-all", "spool-drain"};

const std::string& Request::token() const {
  // Every alternative has a token member, so the generic lambda compiles for each one.
  return std::visit([](const auto& v) -> const std::string& { return v.token; }, value);
}

std::expected<Request, DecodeError> Request::from_json(std::string_view payload) {
  Reader r(payload, Reader::Options{.max_depth = json::NESTING_LIMIT, .strict_skip = true});
  // First pass: the whole text.
  auto t = r.peek();
  if (!t) return std::unexpected(r.error());
  FirstPass p;
  if (*t == Type::Object) {
    if (auto ok = read_object_form(r, p); !ok) return std::unexpected(ok.error());
  } else if (*t == Type::Array) {
    if (auto ok = read_array_form(r, p); !ok) return std::unexpected(ok.error());
  } else {
    // A top-level scalar is read so its value can appear in the message.
    Retained scalar;
    if (!read_retained(r, scalar)) return std::unexpected(r.error());
    return std::unexpected(
        r.error_at(invalid_type(scalar, "internally tagged enum Request"), r.offset()));
  }
  // Second pass: the variant.
  auto request = p.array_form ? build_from_array(p) : build_from_object(p);
  // A build error is returned before trailing text is checked, so it takes precedence over a
  // trailing-text error.
  if (!request) return request;
  // Last: nothing but white space after it.
  if (!r.finish()) return std::unexpected(r.error());
  return request;
}

}  // namespace qmh
