/*
 * Checks that safe_name turns each character outside its kept set, or each invalid UTF-8 sequence,
 * into one underscore, maps the empty name to "_", and gives a result that a second pass leaves
 * unchanged.
 */
#include "safe_name.h"

#include <gtest/gtest.h>

namespace qmh {
namespace {

TEST(SafeName, MapsEachUnsafeCharacterToOneLowLine) {
  struct Case { std::string_view name; std::string_view safe; };
  const Case cases[] = {
      {"", "_"},
      {"_", "_"},
      {"Alice Smith", "Alice_Smith"},
      {"Zo\xC3\xAB", "Zo_"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", "__"},
      {"\xF0\x9F\x98\x80!", "__"},
      {"my.device-01", "my.device-01"},
      {"a b", "a_b"},
      {"a/b", "a_b"},
      {"a_b", "a_b"},
      {"C:\\x/y", "C__x_y"},
      {"tab\there\nnul\x01", "tab_here_nul_"},
      {".", "."},
      {"..", ".."},
      {"\xEF\xBC\xA1\xD9\xA3", "__"},       // fullwidth A, Arabic-Indic three
      {"a\xFF\x80z", "a__z"},               // not UTF-8: one "_" per invalid sequence
      {"\x80", "_"},
  };
  for (const auto& c : cases) {
    std::string safe = safe_name(c.name);
    EXPECT_EQ(safe, c.safe) << c.name;
    // A second pass must change nothing, so a name already made safe stays as it is.
    EXPECT_EQ(safe_name(safe), safe);
  }
  // Unlike safe_name, sanitize_name_chars keeps an empty input empty.
  EXPECT_EQ(sanitize_name_chars(""), "");
  EXPECT_EQ(sanitize_name_chars("a b"), "a_b");
}

}  // namespace
}  // namespace qmh
