// A generic JSON value, as json::parse and Reader::read_value build it: null, boolean, the
// three number kinds, string, array, and object with its members in text order (repeats
// included).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qmh::json {

// A generic JSON value. Objects keep their members in text order, repeats included.
struct Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

struct Value {
  // Same order as the alternatives of `data`.
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      data;

  Kind kind() const { return static_cast<Kind>(data.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  // nullptr unless the value is of that kind.
  const bool* as_bool() const { return std::get_if<bool>(&data); }
  const std::uint64_t* as_unsigned() const { return std::get_if<std::uint64_t>(&data); }
  const std::int64_t* as_signed() const { return std::get_if<std::int64_t>(&data); }
  const double* as_float() const { return std::get_if<double>(&data); }
  const std::string* as_string() const { return std::get_if<std::string>(&data); }
  const Array* as_array() const { return std::get_if<Array>(&data); }
  const Object* as_object() const { return std::get_if<Object>(&data); }
  // First member named `key`, or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const;

  bool operator==(const Value&) const;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

}  // namespace qmh::json
