// The standard streams as the host's output rules need them. set_up_standard_streams is
// called first thing in main(): bytes pass unchanged (Windows would otherwise write "\n" as
// "\r\n" and read "\r\n" as "\n"), and standard error is unbuffered, so each diagnostic line
// reaches a pipe or file when it is written (the Windows C runtime buffers it fully there).
// Every text the host prints and the body `send` reads go through write_stream and
// read_stream.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace qmh::platform {

void set_up_standard_streams();

// Writes `bytes` to `out` (standard output or standard error). A pipe or a file gets the
// bytes unchanged. A Windows console gets them as text, read as UTF-8 (an ill-formed sequence
// shows as U+FFFD), through its UTF-16 call, so that it shows what was written whatever its
// code page; what `out` buffered before goes first.
void write_stream(std::FILE* out, std::string_view bytes);

// Reads `in` (standard input) to its end; none when reading fails. A pipe or a file gives its
// bytes unchanged. A Windows console gives the text typed, as UTF-8, up to a Ctrl+Z that
// begins a line (which ends the input, as a console user expects); the text is not valid
// Unicode: none.
std::optional<std::string> read_stream(std::FILE* in);

// The bytes of `in` to its end, as read_stream gives those of a pipe or a file.
std::optional<std::string> read_stream_bytes(std::FILE* in);

}  // namespace qmh::platform
