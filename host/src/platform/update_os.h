// What the in-place update asks of the operating system beyond processes and file times:
// the current directory, and the start-up copy of the running executable.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace qmh::platform {

// The current directory as UTF-8 text (on Windows an unpaired surrogate becomes U+FFFD);
// empty when it cannot be found.
std::string current_dir_text();

// Leaves the file now at `exe` under the name `prev` (same directory) and a complete copy of
// it, with the same permission bits and a last-write time of its own, at `exe`. The copy is
// written to temp_path_for(exe) and flushed to disk before it is moved into place, so a
// process killed at any moment, or a write that fails (a full disk, a file-size limit with
// SIGXFSZ ignored), leaves the original at `exe`.
//
// POSIX: `prev` becomes a second name of the original (replaced when it exists) before the
// copy is renamed over `exe`, so `exe` holds the original or the copy at every instant. Two
// processes copying one executable at once do not mix their copies: the temporary file is
// locked while it is written, and the second one fails. A temporary file left by a killed
// process is reused by the next call.
// Windows: the original is moved to `prev` and the copy then moved to `exe` (a running
// image cannot be replaced, only moved), both moves written through; when the second fails
// the original is moved back.
//
// On failure the original is at `exe`, no temporary file is left, and the error says which
// step failed.
std::expected<void, std::string> swap_in_copy(const std::filesystem::path& exe,
                                              const std::filesystem::path& prev);

}  // namespace qmh::platform
