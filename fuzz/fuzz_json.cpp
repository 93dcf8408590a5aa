// The JSON reader on any bytes: generic parsing, and the pull reader skipping whatever it is
// given. Nothing may crash, hang or recurse without bound; a text that parses must parse
// again after being written back, and strict skipping agrees with parsing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json.h"

namespace {

using namespace qmh::json;

void write_value(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String: w.string(*v.as_string()); break;
    case Value::Kind::Unsigned: w.u64(*v.as_unsigned()); break;
    case Value::Kind::Bool: w.boolean(*v.as_bool()); break;
    case Value::Kind::Array:
      w.begin_array();
      for (const Value& e : *v.as_array()) write_value(w, e);
      w.end_array();
      break;
    case Value::Kind::Object:
      w.begin_object();
      for (const Member& m : *v.as_object()) {
        w.key(m.key);
        write_value(w, m.value);
      }
      w.end_object();
      break;
    default: w.raw().append("null"); break;  // null, signed and float: no writer call
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = parse(in);
  if (v) {
    std::string out;
    Writer w(out);
    write_value(w, *v);
    if (!parse(out)) __builtin_trap();
  }
  Reader lenient(in);
  if (lenient.skip_value()) (void)lenient.finish();
  Reader strict(in, {.max_depth = NESTING_LIMIT, .strict_skip = true});
  bool skipped = strict.skip_value() && strict.finish();
  // A text that parses is skipped by a strict reader of the same depth limit, and back.
  if (skipped != v.has_value()) __builtin_trap();
  return 0;
}
