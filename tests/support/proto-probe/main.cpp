// proto-probe MODE: reads one hex-encoded case per input line and prints exactly one line per
// case, as the mode's function renders it.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "modes.h"
#include "platform/standard_streams.h"

namespace {

// Turns pairs of hex digits, in either letter case, into one byte each, high digit first: "4a0F"
// gives the bytes 0x4a and 0x0f. An empty line gives an empty case.
std::optional<std::string> from_hex(std::string_view line) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // An odd length is rejected before the loop, so reading line[i + 1] always stays inside the
  // line.
  if (line.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(line.size() / 2);
  for (std::size_t i = 0; i < line.size(); i += 2) {
    int hi = nibble(line[i]), lo = nibble(line[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  qmh::platform::set_up_standard_streams();
  using Mode = std::string (*)(std::string_view);
  struct Entry { std::string_view name; Mode run; };
  const Entry modes[] = {
      {"request", probe::request}, {"spool", probe::spool},   {"history", probe::history},
      {"msgid", probe::msgid},     {"events", probe::events}, {"parts", probe::parts},
  };
  Mode run = nullptr;
  if (argc == 2) {
    for (const auto& m : modes)
      if (m.name == argv[1]) run = m.run;
  }
  if (!run) {
    std::fputs("usage: proto-probe <request|spool|history|msgid|events|parts>\n", stderr);
    return 2;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    // Drops a trailing carriage return, so input with CRLF line endings decodes the same as LF
    // input.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto bytes = from_hex(line);
    // A line that does not decode still prints one line, "bad hex", so output lines stay
    // one-to-one with input cases.
    std::string out = bytes ? run(*bytes) : std::string("bad hex");
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return 0;
}
