// The compact JSON writer. `Writer` appends compact JSON to a std::string: members in the
// order the caller writes them, no white space, strings escaped by the table below and
// otherwise raw UTF-8, unsigned integers in plain decimal, booleans as true/false. It never
// writes null.
//
//   "  -> \"     \  -> \\     0x08 -> \b   0x09 -> \t   0x0A -> \n   0x0C -> \f   0x0D -> \r
//   other bytes 0x00-0x1F -> \u00XX (lowercase hex); every other byte unchanged ("/", DEL and
//   non-ASCII bytes included).
//
//   std::string out;
//   json::Writer w(out);
//   w.begin_object().key("result").string("pong").end_object();   // {"result":"pong"}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qmh::json {

// Appends `s` as a JSON string (quotation marks included), escaped by the table above.
void write_string(std::string& out, std::string_view s);
// Appends the decimal digits of `v`.
void write_u64(std::string& out, std::uint64_t v);

// Appends one compact JSON value to a string, member by member. Commas are placed by the
// writer: call key() before each member value inside an object, nothing between array
// elements. The caller keeps the calls balanced; the writer does not check the structure.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);   // member name and colon
  Writer& string(std::string_view s);
  Writer& u64(std::uint64_t v);
  Writer& boolean(bool b);
  // Writes the separator due before a value and returns the buffer, to which the caller then
  // appends exactly one complete JSON value itself (e.g. a record's own serializer).
  std::string& raw();

  std::string& out() { return out_; }

 private:
  void separate();
  std::string& out_;
  bool need_comma_ = false;
};

}  // namespace qmh::json
