/*
 * Checks the store's line readers against text::split_lines. StoreLines reads a file from the
 * front and StoreLinesBackward from the end, while copy_lines_from copies every line from a byte
 * offset onward. forward and backward gather lines until the reader reports none, and backward
 * reverses its list so both compare with the same split. The texts are sized around 262144-byte
 * pieces so that lines and "\r\n" ends fall across the pieces the readers take. A second test
 * checks that the backward reader stops early and that read_through reports the system's error for
 * a directory.
 */
#include "store_file.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "test_files.h"
#include "test_platform.h"

namespace qmh {
namespace {

using qmh::testing::put;

// Collects every line front to back; next yields an expected optional, and either an error or an
// empty optional ends the loop.
std::vector<std::string> forward(const std::filesystem::path& path) {
  StoreLines lines(platform::ReadFile::open(path).value());
  std::vector<std::string> out;
  for (;;) {
    auto line = lines.next();
    EXPECT_TRUE(line) << line.error().text;
    if (!line || !*line) return out;
    out.emplace_back(**line);
  }
}

std::vector<std::string> backward(const std::filesystem::path& path) {
  auto lines = StoreLinesBackward::open(platform::ReadFile::open(path).value()).value();
  std::vector<std::string> out;
  for (;;) {
    auto line = lines.next();
    EXPECT_TRUE(line) << line.error().text;
    if (!line || !*line) break;
    out.emplace_back(**line);
  }
  // Once the first line of the file has come out, the backward reader must have taken in every
  // byte, so nothing is left unread.
  EXPECT_EQ(lines.unread(), 0u);
  // Lines arrive last first, so reversing restores file order for the comparison with split_lines.
  std::reverse(out.begin(), out.end());
  return out;
}

// Both readers give the lines that splitting the whole text gives, also where lines and
// their "\r\n" ends straddle the pieces the readers take.
TEST(StoreLines, ReadTheLinesOfTheWholeText) {
  // 256 << 10 is 262144 bytes, the piece size the long texts are built around.
  constexpr std::size_t piece = std::size_t{256} << 10;
  // One byte short of a piece, so the "\r" after it ends one piece and its "\n" starts the next.
  const std::string long_line(piece - 1, 'x');
  const std::string texts[] = {
      "",
      "\n",
      "\n\n",
      "a",
      "a\n",
      "a\r\n",
      "a\r",
      "\r\n",
      "a\nb",
      "a\r\nb\r\n\r\nc\r",
      std::string(3 * piece + 5, 'y'),
      long_line + "\r\n" + long_line + "\n" + long_line,
      std::string(piece - 1, 'z') + "\r\n" + "tail",
      std::string(piece, 'z') + "\n\n" + std::string(2 * piece + 1, 'w') + "\r\n",
      "\xC3\n\xA9\n\xFF",
      std::string(piece - 1, 'r') + "\r\r\nq",
      std::string(piece - 1, 's') + "\rt\n",
      std::string(piece - 1, 'u') + "\r",
      std::string(piece, 'v') + "\r",
  };
  qmh::testing::TempDir dir;
  const auto path = dir / "lines.jsonl";
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE("text " + std::to_string(i));
    put(path, texts[i]);
    std::vector<std::string> want;
    for (auto line : text::split_lines(texts[i])) want.emplace_back(line);
    EXPECT_EQ(forward(path), want);
    EXPECT_EQ(backward(path), want);
    // From each line start on, the copy holds the lines that follow, each ended by "\n".
    auto file = platform::ReadFile::open(path).value();
    StoreLines starts(platform::ReadFile::open(path).value());
    for (std::size_t skipped = 0;; ++skipped) {
      std::string expected;
      // Every remaining line is ended by "\n" whatever its end in the file, so "a\r\nb" copied
      // from offset 0 must give "a\nb\n".
      for (std::size_t k = skipped; k < want.size(); ++k) expected += want[k] + "\n";
      std::string copied;
      auto r = copy_lines_from(file, starts.offset(), [&](std::string_view bytes) {
        copied += bytes;
        return platform::FileResult<void>{};
      });
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(copied, expected) << "after " << skipped << " lines";
      auto line = starts.next();
      ASSERT_TRUE(line);
      // The loop breaks only after the copy from the end offset has been checked to be empty.
      if (!*line) break;
    }
  }
}

TEST(StoreLines, BackwardReadsOnlyAsFarAsAsked) {
  constexpr std::size_t piece = std::size_t{256} << 10;
  qmh::testing::TempDir dir;
  const auto path = dir / "lines.jsonl";
  // Two pieces of 'a' come before "\nlast\n", so taking only the last line must leave the 'a'
  // bytes unread.
  put(path, std::string(2 * piece, 'a') + "\nlast\n");
  auto lines = StoreLinesBackward::open(platform::ReadFile::open(path).value()).value();
  EXPECT_EQ(lines.next().value().value(), "last");
  EXPECT_GT(lines.unread(), 0u);
  // The bytes left unread must still read through without error.
  EXPECT_TRUE(read_through(lines.file(), lines.unread()));

  // A directory fails when it is read on POSIX, already when it is opened on Windows.
  std::filesystem::create_directory(dir / "dir.jsonl");
  auto directory = platform::ReadFile::open(dir / "dir.jsonl");
  // On Windows the open itself fails, so its error is used; elsewhere reading one byte produces
  // the failure.
  auto failed = directory ? read_through(*directory, 1)
                          : platform::FileResult<void>(std::unexpected(directory.error()));
  ASSERT_FALSE(failed);
  // QMH_OS_TEXT takes EISDIR on POSIX and ERROR_ACCESS_DENIED on Windows.
  EXPECT_EQ(failed.error().text, QMH_OS_TEXT(EISDIR, ERROR_ACCESS_DENIED));
}

}  // namespace
}  // namespace qmh
