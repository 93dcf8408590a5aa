#include "record_helpers.h"

#include "json.h"
#include "text.h"

namespace qmh {
namespace {

bool is_safe_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// One "_" per character other than a safe one; `s` is valid UTF-8, so every non-ASCII
// character is one lead byte followed by continuation bytes.
std::string map_chars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;
    out.push_back(is_safe_char(c) ? static_cast<char>(c) : '_');
  }
  return out;
}

}  // namespace

std::string sanitize_name_chars(std::string_view name) {
  // A name that is not UTF-8 is read as its lossy decoding: one "_" per invalid sequence.
  if (!text::is_utf8(name)) return map_chars(text::from_utf8_lossy(name));
  return map_chars(name);
}

std::string safe_name(std::string_view name) {
  std::string out = sanitize_name_chars(name);
  if (out.empty()) out.push_back('_');
  return out;
}

std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  if (since < decltype(since)::zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t now_ms() { return ms_since_epoch(std::chrono::system_clock::now()); }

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
