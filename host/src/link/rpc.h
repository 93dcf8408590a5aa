// The RPC handler: answers the requests that are not served on the stream itself (pair,
// ping, list-endpoints, send, digest-snapshot, history-fetch, history-fetch-all) by calling
// a tool backend or a store. It blocks until that call has finished, so the device link runs
// it on its blocking pool. Every failure is answered, never returned: as an error reply, or
// for a send as a "send-result" with success false.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "link/context.h"
#include "request.h"
#include "response.h"
#include "tool.h"

namespace qmh::link {

// The version told to every phone that pairs.
inline constexpr std::string_view HOST_VERSION = "1.1.1";

// The wire text of a send outcome: "sent", "sent-wan", "queued", "queued-idle-only",
// "deferred", "accepted", "no-perch", or "error: " and the tool's text for Other.
std::string outcome_text(const SendOutcome& outcome);

// A phone's value that the tool would read as an option: the refusal's text when the
// request's `target` (send) or `endpoint` (digest-snapshot, digest-follow) begins with "-",
// for example `invalid target: must not begin with "-"`; none for every other request.
std::optional<std::string> option_like_value(const Request& request);

// Authorises the request (an unauthorised one is answered "unauthorized" and nothing is
// called), then serves it. A successful send is appended to the target's history as an
// outgoing entry; "paired device {}" and "history append failed for {}: {}" go to standard
// error. A request that option_like_value refuses is answered with its text, and no tool
// command runs.
Response handle_request(const LinkContext& ctx, const Request& request);

}  // namespace qmh::link
