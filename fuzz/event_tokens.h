// Expands the bytes 0xF5 to 0xFF (never part of UTF-8) into the tags and attribute openings
// of EVENT text, so that short fuzz runs reach well-formed elements.
#pragma once

#include <string>
#include <string_view>

inline std::string expand_event_tokens(std::string_view in) {
  static constexpr std::string_view kTokens[] = {
      "<EVENT", "</EVENT>", "<EVENT-PART", "</EVENT-PART>", " id=\"", " seq=\"",
      "\">",    "&amp;",    "&lt;",        "<br>",          "/",
  };
  std::string out;
  for (char c : in) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0xF5) out += kTokens[b - 0xF5];
    else out += c;
  }
  return out;
}
