#include "platform/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/dir_listing.h"

// The temporary file of a replacement is named so that it fits wherever its target fits,
// and a store file's temporary is never taken for a store file.
TEST(TempPathFor, ReplacesTheExtension) {
  struct Case {
    const char* target;
    const char* tmp;
  };
  const Case cases[] = {
      {"d.jsonl", "d.tmp"},
      {"my.device-01.jsonl", "my.device-01.tmp"},
      {"..jsonl", "..tmp"},
      {".jsonl", ".tmp"},
      {"x.tmp.jsonl", "x.tmp.tmp"},
      {"link.key", "link.tmp"},
      {"pair.token", "pair.tmp"},
      {"qel-mobile-host.exe", "qel-mobile-host.tmp"},
      {"host-prev", "host-prev.tmp"},  // no extension: added
      {"a.tmp", "a.tmp.tmp"},          // never the target itself
  };
  const std::filesystem::path dir = std::filesystem::path("state") / "spool";
  for (const auto& c : cases) {
    EXPECT_EQ(qmh::platform::temp_path_for(dir / c.target), dir / c.tmp) << c.target;
    EXPECT_EQ(qmh::platform::temp_path_for(c.target), std::filesystem::path(c.tmp)) << c.target;
  }
}

// What each rule makes of a listing in which entries fail or have names that are not
// Unicode, the system's part played by a script.
TEST(CollectListing, FailingOrSkippingWhatCannotBeRead) {
  using qmh::platform::FileError;
  using qmh::platform::FileResult;
  using qmh::platform::ListedName;
  using qmh::platform::UnreadableEntry;
  struct Step {
    const char* name;  // nullptr: the listing fails here
    bool unicode = true;
  };
  const auto list = [](std::vector<Step> steps, bool fails_for_ever, UnreadableEntry rule) {
    std::size_t at = 0, calls = 0;
    auto listed = qmh::platform::collect_listing(
        [&]() -> FileResult<std::optional<ListedName>> {
          ++calls;
          if (at == steps.size()) {
            if (fails_for_ever && calls < 1000) return std::unexpected(FileError{{}, "stuck"});
            return std::nullopt;
          }
          const Step step = steps[at++];
          if (step.name == nullptr) return std::unexpected(FileError{{}, "one entry"});
          return ListedName{step.name, step.unicode};
        },
        rule);
    std::string out = listed ? "" : "error " + listed.error().text;
    if (listed)
      for (const auto& n : *listed) out += n + ";";
    return out + " after " + std::to_string(calls);
  };
  const std::vector<Step> steps = {{"a"}, {nullptr}, {"b"}, {"\xEF\xBF\xBD", false}, {"c"}};
  EXPECT_EQ(list(steps, false, UnreadableEntry::fail), "error one entry after 2");
  EXPECT_EQ(list(steps, false, UnreadableEntry::skip), "a;b;c; after 6");
  EXPECT_EQ(list({{"a"}, {"\xEF\xBF\xBD", false}}, false, UnreadableEntry::fail),
            "a;\xEF\xBF\xBD; after 3");
  // A system that keeps failing at one place is asked a bounded number of times.
  EXPECT_EQ(list({{"a"}}, true, UnreadableEntry::skip),
            "a; after " + std::to_string(1 + qmh::platform::kMaxFailedEntries));
}

#ifdef _WIN32

// The cases below hold POSIX error texts and file modes; on Windows the file layer is run by
// the store tests and the whole-program tests.
TEST(Files, PosixTextsAndModes) { GTEST_SKIP() << "POSIX error texts and file modes"; }

#else

#include <cerrno>
#include <sys/stat.h>

#include "child_process.h"
#include "test_files.h"

namespace qmh::platform {
namespace {

using ::testing::UnorderedElementsAre;
using qmh::testing::put;
using qmh::testing::slurp;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(OsError, TextAndKind) {
  struct Case {
    int code;
    FileErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {ENOENT, FileErrorKind::NotFound, "No such file or directory (os error 2)"},
      {EACCES, FileErrorKind::PermissionDenied, "Permission denied (os error 13)"},
      {EPERM, FileErrorKind::PermissionDenied, "Operation not permitted (os error 1)"},
      {EEXIST, FileErrorKind::AlreadyExists, "File exists (os error 17)"},
      {ENOSPC, FileErrorKind::Other, "No space left on device (os error 28)"},
      {EISDIR, FileErrorKind::Other, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    FileError e = os_error(c.code);
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.text, c.text);
  }
  EXPECT_THAT(os_error(99999).text, ::testing::EndsWith(" (os error 99999)"));
}

TEST(Read, TextBytesAndFailures) {
  qmh::testing::TempDir dir;
  put(dir / "ok", "h\xC3\xA9llo\n");
  put(dir / "bad", "ok\n\xFF\n");
  std::filesystem::create_directory(dir / "sub");

  EXPECT_EQ(read_text(dir / "ok").value(), "h\xC3\xA9llo\n");
  EXPECT_EQ(read_bytes(dir / "bad").value(), "ok\n\xFF\n");
  put(dir / "empty", "");
  EXPECT_EQ(read_text(dir / "empty").value(), "");

  auto bad = read_text(dir / "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, FileErrorKind::InvalidData);
  EXPECT_EQ(bad.error().text, "stream did not contain valid UTF-8");

  auto missing = read_text(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FileErrorKind::NotFound);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");

  auto directory = read_bytes(dir / "sub");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text, "Is a directory (os error 21)");
}

TEST(Read, LargeFileWhole) {
  qmh::testing::TempDir dir;
  std::string big(3 * 1024 * 1024 + 7, 'x');
  put(dir / "big", big);
  EXPECT_EQ(read_bytes(dir / "big").value(), big);
}

TEST(AppendLine, CreatesAppendsNeverTruncates) {
  qmh::testing::TempDir dir;
  auto f = dir / "log.jsonl";
  ASSERT_TRUE(append_line(f, "one"));
  ASSERT_TRUE(append_line(f, ""));
  ASSERT_TRUE(append_line(f, "three"));
  EXPECT_EQ(slurp(f), "one\n\nthree\n");

  ASSERT_TRUE(create_if_missing(f));
  EXPECT_EQ(slurp(f), "one\n\nthree\n");
  ASSERT_TRUE(create_if_missing(dir / "new"));
  EXPECT_EQ(slurp(dir / "new"), "");

  auto err = append_line(dir / "no-such-dir" / "x", "a");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, FileErrorKind::NotFound);
}

TEST(AppendLine, TornLastLineStaysItsOwnLine) {
  // A writer killed mid-append leaves a fragment without "\n"; the next line must not be
  // glued onto it.
  qmh::testing::TempDir dir;
  auto f = dir / "log.jsonl";
  ASSERT_TRUE(write_file(f, "whole\n{\"torn", 0644));
  ASSERT_TRUE(append_line(f, "next"));
  ASSERT_TRUE(append_line(f, "last"));
  EXPECT_EQ(slurp(f), "whole\n{\"torn\nnext\nlast\n");
}

TEST(AppendLine, FailedWriteLeavesNoPartialLine) {
  QMH_SKIP_WITHOUT_FORK();
  qmh::testing::TempDir dir;
  auto f = dir / "log.jsonl";
  const std::string first(99, 'a');
  ASSERT_TRUE(append_line(f, first));
  int rc = qmh::testing::run_in_child([&] {
    qmh::testing::limit_file_size(150);
    auto r = append_line(f, std::string(100, 'b'));
    if (r || r.error().text != "File too large (os error 27)") return 1;
    // Replacing through the temporary file fails the same way and keeps the old content.
    auto big = replace_file(f, std::string(200, 'c'));
    if (big || path_exists(temp_path_for(f))) return 2;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(slurp(f), first + "\n");
}

TEST(Write, CreateNewWriteFileAndModes) {
  qmh::testing::TempDir dir;
  auto key = dir / "secret";
  ASSERT_TRUE(create_new(key, "k1", 0600));
  EXPECT_EQ(slurp(key), "k1");
  EXPECT_EQ(mode_of(key), 0600u);

  auto again = create_new(key, "k2", 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, FileErrorKind::AlreadyExists);
  EXPECT_EQ(slurp(key), "k1");

  ASSERT_TRUE(write_file(key, "longer content"));
  ASSERT_TRUE(write_file(key, "short"));
  EXPECT_EQ(slurp(key), "short");
  EXPECT_EQ(mode_of(key), 0600u);

  ASSERT_TRUE(write_file(dir / "fresh", "x", 0600));
  EXPECT_EQ(mode_of(dir / "fresh"), 0600u);
}

TEST(ReplaceFile, ReplacesAtomicallyAndCleansUp) {
  qmh::testing::TempDir dir;
  auto f = dir / "d.jsonl";
  put(f, "old\n");
  put(temp_path_for(f), "stale bytes from a crash");

  ASSERT_TRUE(replace_file(f, "new\n", 0600));
  EXPECT_EQ(slurp(f), "new\n");
  EXPECT_EQ(mode_of(f), 0600u);
  EXPECT_FALSE(path_exists(temp_path_for(f)));

  ASSERT_TRUE(replace_file(dir / "created", ""));
  EXPECT_TRUE(path_exists(dir / "created"));

  auto err = replace_file(dir / "no-such-dir" / "x", "a");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, FileErrorKind::NotFound);

  // Renaming over a directory fails and leaves no temporary file.
  std::filesystem::create_directory(dir / "isdir");
  auto over_dir = replace_file(dir / "isdir", "a");
  ASSERT_FALSE(over_dir);
  EXPECT_EQ(over_dir.error().text, "Is a directory (os error 21)");
  EXPECT_FALSE(path_exists(temp_path_for(dir / "isdir")));
}

// Sets the process umask for as long as it lives.
struct Umask {
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

TEST(Directories, MadeForTheOwnerAloneWhateverTheUmask) {
  qmh::testing::TempDir dir;
  Umask open_umask(0);
  ASSERT_TRUE(create_dirs(dir / "a" / "b"));
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);

  // A directory that exists keeps its bits.
  std::filesystem::create_directory(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0755);
  ASSERT_TRUE(create_dirs(dir / "shared"));
  EXPECT_EQ(mode_of(dir / "shared"), 0755u);
}

TEST(RestrictToOwner, MakesTheFile0600) {
  qmh::testing::TempDir dir;
  for (mode_t mode : {0644u, 0666u, 0640u, 0604u, 0700u, 0400u, 0600u}) {
    put(dir / "f", "secret");
    ::chmod((dir / "f").c_str(), mode);
    ASSERT_TRUE(restrict_to_owner(dir / "f")) << mode;
    EXPECT_EQ(mode_of(dir / "f"), 0600u) << mode;
    EXPECT_EQ(slurp(dir / "f"), "secret");
  }
  auto missing = restrict_to_owner(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FileErrorKind::NotFound);
}

TEST(Directories, CreateListRemove) {
  qmh::testing::TempDir dir;
  auto deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(create_dirs(deep));
  EXPECT_TRUE(is_dir(deep));
  ASSERT_TRUE(create_dirs(deep));  // existing is fine
  ASSERT_TRUE(create_dirs(dir / "a" / "b" / "c2/"));

  put(dir / "file", "x");
  auto on_file = create_dirs(dir / "file");
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error().text, "File exists (os error 17)");
  auto under_file = create_dirs(dir / "file" / "sub");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().text, "Not a directory (os error 20)");

  put(dir / "a" / "x.jsonl", "");
  put(dir / "a" / "bad\xFFname", "");
  EXPECT_THAT(list_dir(dir / "a").value(), UnorderedElementsAre("b", "x.jsonl", "bad\xFFname"));
  auto missing = list_dir(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FileErrorKind::NotFound);

  EXPECT_TRUE(path_exists(dir / "file"));
  EXPECT_FALSE(is_dir(dir / "file"));
  ASSERT_TRUE(remove_file(dir / "file"));
  EXPECT_FALSE(path_exists(dir / "file"));
  auto again = remove_file(dir / "file");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, FileErrorKind::NotFound);
}

}  // namespace
}  // namespace qmh::platform

#endif
