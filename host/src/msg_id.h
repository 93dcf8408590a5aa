// The message id carried in a message's JSON payload.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qmh {

// The string member "msg-id" at the top level of a JSON object text, or none for anything
// else (not JSON, not an object, no such member, a member that is not a string).
std::optional<std::string> msg_id_of(std::string_view json_payload);

}  // namespace qmh
