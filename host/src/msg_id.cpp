#include "msg_id.h"

#include "json_reader.h"

namespace qmh {

std::optional<std::string> msg_id_of(std::string_view json_payload) {
  // The whole text must be one well-formed value, checked as strictly as a full parse, but
  // passed over without building it and without a depth limit.
  json::Reader r(json_payload, json::Reader::Options{.max_depth = 0, .strict_skip = true});
  if (!r.begin_object()) return std::nullopt;
  std::optional<std::string> id;
  std::string_view key;
  while (r.next_member(key)) {
    if (key != "msg-id") {
      if (!r.skip_value()) return std::nullopt;
      continue;
    }
    // A repeated member replaces the earlier one, as in a map.
    auto type = r.peek();
    if (!type) return std::nullopt;
    if (*type == json::Type::String) {
      auto s = r.read_string();
      if (!s) return std::nullopt;
      id.emplace(*s);
    } else {
      id.reset();
      if (!r.skip_value()) return std::nullopt;
    }
  }
  if (r.failed() || !r.finish()) return std::nullopt;
  return id;
}

}  // namespace qmh
