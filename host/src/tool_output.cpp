// The readers of tool output: send status lines, the bind line and the endpoint list.
#include <array>
#include <utility>

#include "debug_quote.h"
#include "json.h"
#include "text.h"
#include "tool.h"

namespace qmh {

namespace {
// Depth bound handed to json::parse by find_endpoint_status.
constexpr std::size_t kEndpointListNesting = 128;
}

// Known kinds print their bare name; only Other falls through the switch, to show the line text it
// kept.
std::string SendOutcome::debug_text() const {
  switch (kind) {
    case Kind::Sent: return "Sent";
    case Kind::SentWan: return "SentWan";
    case Kind::Queued: return "Queued";
    case Kind::QueuedIdleOnly: return "QueuedIdleOnly";
    case Kind::Deferred: return "Deferred";
    case Kind::Accepted: return "Accepted";
    case Kind::NoPerch: return "NoPerch";
    case Kind::Other: break;
  }
  return "Other(" + debug_quote(text) + ")";
}

// Matching is by prefix of the trimmed line, so "  QUEUED(idle-only) 3" trims, fails "SENT(WAN):"
// and "SENT", then matches "QUEUED(idle-only)" and gives QueuedIdleOnly. Nothing in the table maps
// to Accepted.
SendOutcome parse_outcome(std::string_view line) {
  using K = SendOutcome::Kind;
  // Longer prefixes before the shorter ones they begin with.
  static constexpr std::array<std::pair<std::string_view, K>, 6> kPrefixes = {{
      {"SENT(WAN):", K::SentWan},
      {"SENT", K::Sent},
      {"QUEUED(idle-only)", K::QueuedIdleOnly},
      {"QUEUED", K::Queued},
      {"DEFERRED", K::Deferred},
      {"NO_PERCH", K::NoPerch},
  }};
  std::string_view t = text::trim(line);
  for (const auto& [prefix, kind] : kPrefixes)
    if (t.starts_with(prefix)) return SendOutcome::of(kind);
  // An unmatched line keeps its trimmed text. An empty or all-blank line becomes Other with empty
  // text.
  return SendOutcome::other(std::string(t));
}

std::optional<std::string> parse_bound_token(std::string_view output) {
  for (auto line : text::split_lines(output)) {
    // The line itself is not trimmed, so "BOUND:" must open it.
    if (!line.starts_with("BOUND:")) continue;
    for (auto word : text::split_white_space(line))
      if (word.starts_with("token=")) return std::string(word.substr(6));
    // The first BOUND: line decides: without a token= word, later BOUND: lines are not searched.
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> find_endpoint_status(std::string_view list, std::string_view id) {
  // The list may nest 128 levels; a 129th is refused.
  auto root = json::parse(list, kEndpointListNesting);
  // Text that fails to parse, or nests too deep, yields none.
  if (!root) return std::nullopt;
  const json::Value* subnets = root->find("subnets");
  if (subnets == nullptr || subnets->as_array() == nullptr) return std::nullopt;
  for (const auto& subnet : *subnets->as_array()) {
    const json::Value* endpoints = subnet.find("endpoints");
    // A subnet with no endpoints array is skipped; the search goes on with the next subnet.
    if (endpoints == nullptr || endpoints->as_array() == nullptr) continue;
    for (const auto& ep : *endpoints->as_array()) {
      const json::Value* ep_id = ep.find("id");
      const json::Value* status = ep.find("status");
      if (ep_id == nullptr || ep_id->as_string() == nullptr || *ep_id->as_string() != id) continue;
      // An endpoint with this id but no string status does not end the search, so a later entry
      // with the same id can still supply one.
      if (status != nullptr && status->as_string() != nullptr) return *status->as_string();
    }
  }
  return std::nullopt;
}

}  // namespace qmh
