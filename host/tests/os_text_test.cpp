/*
 * Checks the platform text conversions: paths, environment values and program arguments turned to
 * and from UTF-8 strings. Paths and environment values give nullopt for text that is not valid
 * Unicode, while arguments are repaired; on Windows the UTF-16 forms are set directly.
 */
#include "platform/os_text.h"

#include <gtest/gtest.h>

#include "test_files.h"
#include "test_platform.h"

#ifdef _WIN32
#include "platform/win32.h"
#endif

namespace qmh::platform {
namespace {

constexpr const char* kVar = "QMH_OS_TEXT_TEST";

TEST(OsText, PathsCarryEveryCharacterBothWays) {
  for (const char* text : {"plain", "caf\xc3\xa9 dir", "\xe6\x97\xa5\xe8\xa8\x98", "\xf0\x9f\x93\xb1"}) {
    SCOPED_TRACE(text);
    std::filesystem::path p = path_from_text(text);
    EXPECT_EQ(path_text(p), std::optional<std::string>(text));
    qmh::testing::TempDir dir;
    // Reading the name back from a directory listing checks that it survives the file system, not
    // just the in-memory conversion.
    std::filesystem::create_directory(dir.path() / p);
    EXPECT_EQ(path_text(std::filesystem::directory_iterator(dir.path())->path().filename()),
              std::optional<std::string>(text));
  }
#ifdef _WIN32
  // 0xD800 is a high surrogate with no low one after it, so this wide path has no UTF-8 form.
  const wchar_t lone[] = {L'a', 0xD800, L'b', 0};
  EXPECT_EQ(path_text(std::filesystem::path(lone)), std::nullopt);
#else
  // The byte 0xff never occurs in valid UTF-8.
  EXPECT_EQ(path_text(std::filesystem::path("a\xff")), std::nullopt);
#endif
}

TEST(OsText, EnvironmentValuesAreUnicodeText) {
  qmh::testing::ScopedEnv var(kVar);
  var.unset();
  EXPECT_EQ(env_text(kVar), std::nullopt);
  var.set("caf\xc3\xa9");
#ifdef _WIN32
  // The C runtime sets it in the ANSI code page; the UTF-16 form is the exact one.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"QMH_OS_TEXT_TEST", L"caf\u00e9"));
#endif
  EXPECT_EQ(env_text(kVar), std::optional<std::string>("caf\xc3\xa9"));
#ifdef _WIN32
  ASSERT_TRUE(::SetEnvironmentVariableW(L"QMH_OS_TEXT_TEST", L""));
  EXPECT_EQ(env_text(kVar), std::optional<std::string>(""));
  const wchar_t lone[] = {L'a', 0xDC00, 0};
  ASSERT_TRUE(::SetEnvironmentVariableW(L"QMH_OS_TEXT_TEST", lone));
  EXPECT_EQ(env_text(kVar), std::nullopt);
#else
  var.set("");
  EXPECT_EQ(env_text(kVar), std::optional<std::string>(""));
  var.set("a\xff");
  EXPECT_EQ(env_text(kVar), std::nullopt);
#endif
}

#ifndef _WIN32
// An invalid argument byte is replaced by U+FFFD (EF BF BD) instead of rejecting the argument, and
// argv[0] is left out of the result.
TEST(OsText, ArgumentsAreReadAsText) {
  const char* argv[] = {"prog", "one", "caf\xc3\xa9", "a\xff" "b", ""};
  EXPECT_EQ(program_arguments(5, argv),
            (std::vector<std::string>{"one", "caf\xc3\xa9", "a\xef\xbf\xbd" "b", ""}));
}
#endif

}  // namespace
}  // namespace qmh::platform
