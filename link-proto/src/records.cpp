/*
 * Serializes the two records with json::Writer and reads them back through one template per form,
 * each driven by a table of six named field readers per record type. read_record peeks at the
 * first value to choose the object or array form. It fills a default-constructed entry field by
 * field and accepts it only when the form's rules hold and finish() succeeds. Both forms match the
 * tables by position: the object form's bit masks and the array form's element order rely on the
 * same six-entry order.
 */
#include "records.h"

#include <cstddef>

#include "json_reader.h"
#include "json_writer.h"

namespace qmh {
namespace {

// Field readers: each reads the next value of the reader into one field, false when the
// value is not of the field's kind.

bool read_u64(json::Reader& r, std::uint64_t& out) {
  auto n = r.read_number();
  if (!n || n->kind != json::Number::Kind::Unsigned) return false;
  out = n->u;
  return true;
}

bool read_text(json::Reader& r, std::string& out) {
  auto s = r.read_string();
  if (!s) return false;
  out.assign(*s);
  return true;
}

// A string, or null for absent.
bool read_optional_text(json::Reader& r, std::optional<std::string>& out) {
  auto type = r.peek();
  if (!type) return false;
  if (*type == json::Type::Null) {
    // Null clears the field, so an explicit null reads the same as an absent member.
    out.reset();
    return r.read_null();
  }
  auto s = r.read_string();
  if (!s) return false;
  out.emplace(*s);
  return true;
}

template <class Entry>
struct Field {
  std::string_view name;
  bool (*read)(json::Reader&, Entry&);
};

// Declaration order; the first and last fields are the optional ones.
const Field<SpoolEntry> spool_fields[] = {
    {"msg_id", [](json::Reader& r, SpoolEntry& e) { return read_optional_text(r, e.msg_id); }},
    {"ts_ms", [](json::Reader& r, SpoolEntry& e) { return read_u64(r, e.ts_ms); }},
    {"from", [](json::Reader& r, SpoolEntry& e) { return read_text(r, e.from); }},
    {"kind", [](json::Reader& r, SpoolEntry& e) { return read_text(r, e.kind); }},
    {"body", [](json::Reader& r, SpoolEntry& e) { return read_text(r, e.body); }},
    {"json", [](json::Reader& r, SpoolEntry& e) { return read_optional_text(r, e.json); }},
};

const Field<HistoryEntry> history_fields[] = {
    {"msg_id", [](json::Reader& r, HistoryEntry& e) { return read_optional_text(r, e.msg_id); }},
    {"ts_ms", [](json::Reader& r, HistoryEntry& e) { return read_u64(r, e.ts_ms); }},
    {"dir",
     [](json::Reader& r, HistoryEntry& e) {
       auto d = Dir::deserialize(r);
       if (d) e.dir = *d;
       return d.has_value();
     }},
    {"from", [](json::Reader& r, HistoryEntry& e) { return read_text(r, e.from); }},
    {"body", [](json::Reader& r, HistoryEntry& e) { return read_text(r, e.body); }},
    {"json", [](json::Reader& r, HistoryEntry& e) { return read_optional_text(r, e.json); }},
};

// Both tables hold six entries, and the readers' parameter types require exactly that size.
constexpr std::size_t kFields = 6;
constexpr unsigned kAllFields = (1u << kFields) - 1;
// Bits 0 and 5 mark msg_id and json. With six fields, kAllFields is 0b111111 and this mask is
// 0b100001.
constexpr unsigned kOptionalFields = 1u | (1u << (kFields - 1));

// Members in any order, each field at most once, every required field present; members of
// other names are skipped whatever their depth.
template <class Entry>
bool read_object_form(json::Reader& r, const Field<Entry> (&fields)[kFields], Entry& e) {
  if (!r.begin_object()) return false;
  unsigned seen = 0;
  std::string_view key;
  while (r.next_member(key)) {
    std::size_t i = 0;
    while (i < kFields && fields[i].name != key) ++i;
    if (i == kFields) {
      if (!r.skip_value()) return false;
      continue;
    }
    // A repeated known name fails the whole record, even when both values are valid.
    if (seen & (1u << i)) return false;
    seen |= 1u << i;
    if (!fields[i].read(r, e)) return false;
  }
  // Example: seeing only ts_ms, from, kind and body gives 0b011110, which with the optional bits
  // becomes 0b111111 and passes. If body is missing, bit 4 stays clear and the record fails.
  return !r.failed() && (seen | kOptionalFields) == kAllFields;
}

// The fields by position; the last one may be left off.
template <class Entry>
bool read_array_form(json::Reader& r, const Field<Entry> (&fields)[kFields], Entry& e) {
  if (!r.begin_array()) return false;
  for (std::size_t i = 0; i < kFields; ++i) {
    // Running out of elements succeeds only at the last position: five elements leave json absent,
    // and four or fewer fail. msg_id has no default here and must be given, as null or a string.
    if (!r.next_element()) return !r.failed() && i == kFields - 1;
    if (!fields[i].read(r, e)) return false;
  }
  // A seventh element fails the record.
  return !r.next_element() && !r.failed();
}

template <class Entry>
std::optional<Entry> read_record(std::string_view text, const Field<Entry> (&fields)[kFields]) {
  json::Reader r(text);
  auto type = r.peek();
  if (!type) return std::nullopt;
  Entry e;
  // Any other first value is a scalar, which is not a record.
  bool ok = *type == json::Type::Object ? read_object_form(r, fields, e)
            : *type == json::Type::Array ? read_array_form(r, fields, e)
                                         : false;
  if (!ok || !r.finish()) return std::nullopt;
  return e;
}

}  // namespace

void Dir::serialize(Dir dir, std::string& out) { json::write_string(out, dir.wire_name()); }

std::optional<Dir> Dir::deserialize(json::Reader& r) {
  auto type = r.peek();
  if (!type) return std::nullopt;
  auto from_name = [](std::string_view name) -> std::optional<Dir> {
    if (name == "in") return Dir::In;
    if (name == "out") return Dir::Out;
    return std::nullopt;
  };
  if (*type == json::Type::String) {
    auto s = r.read_string();
    return s ? from_name(*s) : std::nullopt;
  }
  if (*type != json::Type::Object || !r.begin_object()) return std::nullopt;
  // Exactly one member, "in" or "out", holding null.
  std::string_view key;
  // An empty object fails here, since one member is required.
  if (!r.next_member(key)) return std::nullopt;
  auto dir = from_name(key);
  if (!dir || !r.read_null()) return std::nullopt;
  // A second member, or a read error while looking for one, fails the direction.
  if (r.next_member(key) || r.failed()) return std::nullopt;
  return dir;
}

void SpoolEntry::serialize(const SpoolEntry& e, std::string& out) {
  json::Writer w(out);
  w.begin_object();
  if (e.msg_id) w.key("msg_id").string(*e.msg_id);
  w.key("ts_ms").u64(e.ts_ms);
  w.key("from").string(e.from);
  w.key("kind").string(e.kind);
  w.key("body").string(e.body);
  if (e.json) w.key("json").string(*e.json);
  w.end_object();
}

void HistoryEntry::serialize(const HistoryEntry& e, std::string& out) {
  json::Writer w(out);
  w.begin_object();
  if (e.msg_id) w.key("msg_id").string(*e.msg_id);
  w.key("ts_ms").u64(e.ts_ms);
  // key() clears the comma flag, so raw() adds no separator before the direction, then sets the
  // flag so a comma comes before from.
  w.key("dir");
  Dir::serialize(e.dir, w.raw());
  w.key("from").string(e.from);
  w.key("body").string(e.body);
  if (e.json) w.key("json").string(*e.json);
  w.end_object();
}

std::optional<SpoolEntry> SpoolEntry::deserialize(std::string_view text) {
  return read_record(text, spool_fields);
}

std::optional<HistoryEntry> HistoryEntry::deserialize(std::string_view text) {
  return read_record(text, history_fields);
}

}  // namespace qmh
