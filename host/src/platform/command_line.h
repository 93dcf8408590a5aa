// Windows command lines: a child process gets one string, which its C runtime (or
// CommandLineToArgvW) splits into arguments again. These build that string from an argument
// vector so that the child sees exactly the vector; they are pure, so every platform tests
// them.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qmh::platform {

// Appends `arg` as one argument of a command line: bare when it is not empty and holds no
// space, tab, line feed, vertical tab or quote (and `always_quote` is false); otherwise
// between quotes, each quote in it escaped by a backslash and every run of backslashes that
// precedes a quote (its own or the closing one) doubled. Other backslashes stay single.
void append_quoted_argument(std::string& line, std::string_view arg, bool always_quote = false);

// The command line for argv: argv[0] by the program-name rule (a program name is read up to
// the next quote when it starts with one, else up to white space, with no escapes; so it is
// quoted when it holds white space and cannot hold a quote), then each further argument by
// append_quoted_argument, separated by single spaces. Fails on an empty vector or program
// name, a NUL byte anywhere, or a quote in the program name.
std::expected<std::string, std::string> windows_command_line(const std::vector<std::string>& argv);

}  // namespace qmh::platform
