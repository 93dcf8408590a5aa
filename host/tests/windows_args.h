// How a Windows program's C runtime splits its command line into arguments (the rules of
// CommandLineToArgvW and the 2008 and later runtimes), written apart from the code under test
// so that command lines built for Windows can be read back here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qmh::testing {

// With `program_rule`, the first argument is read as a program name: up to white space
// outside quotes, each quote only opening or closing a quoted span, backslashes taken as they
// are. Without it, the first argument is an ordinary one.
inline std::vector<std::string> split_windows_args(std::string_view s, bool program_rule = false) {
  std::vector<std::string> args;
  std::size_t i = 0;
  if (program_rule) {
    std::string program;
    bool quoted = false;
    for (; i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t')); ++i) {
      if (s[i] == '"') quoted = !quoted;
      else program += s[i];
    }
    args.push_back(program);
  }
  while (true) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == s.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) {
      std::size_t bs = 0;
      while (i < s.size() && s[i] == '\\') ++bs, ++i;
      if (i < s.size() && s[i] == '"') {
        arg.append(bs / 2, '\\');
        if (bs % 2) {
          arg += '"';
        } else if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(bs, '\\');
        if (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) arg += s[i++];
      }
    }
    args.push_back(arg);
  }
  return args;
}

}  // namespace qmh::testing
