/*
 * Builds Windows command-line strings from argument vectors so the child's runtime splits them
 * back into the same arguments. windows_command_line quotes the program name without escapes, then
 * joins every further argument with single spaces through append_quoted_argument. That function
 * applies the backslash-and-quote escaping.
 */
#include "platform/command_line.h"

namespace qmh::platform {

namespace {

bool needs_quotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

}  // namespace

void append_quoted_argument(std::string& line, std::string_view arg, bool always_quote) {
  if (!always_quote && !needs_quotes(arg)) {
    line += arg;
    return;
  }
  // Backslashes are literal except before a quote, where each pair stands for one and an odd
  // one escapes the quote.
  line += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // The pending run of backslashes is written once it is known what follows it. For a\"b the
    // single backslash before the quote becomes three, giving "a\\\"b".
    line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

std::expected<std::string, std::string> windows_command_line(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(std::string("empty program name"));
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos)
      return std::unexpected(std::string("argument holds a NUL byte"));
  const std::string& program = argv[0];
  if (program.find('"') != std::string::npos)
    return std::unexpected(std::string("program name holds a quote"));

  std::string line;
  // The program name is never escaped, because the splitter reads it up to the next quote. That is
  // why a quote in it was refused above.
  if (needs_quotes(program)) {
    line += '"';
    line += program;
    line += '"';
  } else {
    line += program;
  }
  for (std::size_t i = 1; i < argv.size(); ++i) {
    line += ' ';
    append_quoted_argument(line, argv[i]);
  }
  return line;
}

}  // namespace qmh::platform
