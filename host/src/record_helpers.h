// Helpers shared by the stores and by the code that fills their records: file-safe names,
// the millisecond clock and the message id carried in a JSON payload.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmh {

// Each character outside ASCII letters, digits, "-", "_" and "." becomes one "_" (one per
// character, however many bytes it takes). May return the empty text.
std::string sanitize_name_chars(std::string_view name);

// The stem of the file that holds a device's spool or a partner's history: never empty and
// made of the safe characters only, so it names a file directly inside the store directory.
// safe_name(safe_name(x)) == safe_name(x).
std::string safe_name(std::string_view name);

// Milliseconds since the Unix epoch, truncated; 0 for a time before the epoch.
std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t);
std::uint64_t now_ms();

// The string member "msg-id" at the top level of a JSON object text, or none for anything
// else (not JSON, not an object, no such member, a member that is not a string).
std::optional<std::string> msg_id_of(std::string_view json_payload);

}  // namespace qmh
