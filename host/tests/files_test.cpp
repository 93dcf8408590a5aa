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

#include <span>

#include "test_files.h"
#include "win32_access.h"

namespace qmh::platform {
namespace {

using qmh::testing::access_of;
using qmh::testing::Grant;

// The cases after #else hold POSIX error texts and file modes; on Windows the rest of the file
// layer is run by the store tests and the whole-program tests.
TEST(Files, PosixTextsAndModes) { GTEST_SKIP() << "POSIX error texts and file modes"; }

TEST(DeviceNames, WhatWindowsTakesForADevice) {
  for (const wchar_t* name :
       {L"CON", L"con", L"Prn", L"aux", L"NUL", L"COM1", L"com9", L"LPT1", L"lpt9", L"COM0",
        L"COM\u00B9", L"lpt\u00B3", L"CONIN$", L"conout$", L"con.txt", L"nul.x.y", L"AUX.jsonl",
        L"aux ", L"COM1 .log", L"nul.", L"Con.jsonl.tmp"})
    EXPECT_TRUE(is_device_name(name)) << ::testing::PrintToString(std::wstring(name));
  for (const wchar_t* name :
       {L"", L"CONS", L"CO", L"NULL", L"COM", L"COM10", L"COMA", L"LPT", L"xCON", L"con_",
        L"_con", L"a.con", L".con", L"CON-1.jsonl", L"phone.jsonl", L"COM\u00B4", L"LPT\uFF11"})
    EXPECT_FALSE(is_device_name(name)) << ::testing::PrintToString(std::wstring(name));
}

// A device name becomes the `\\?\` form of the name in its directory's full path; every other
// path stays as it is.
TEST(DeviceNames, LiteralPaths) {
  qmh::testing::TempDir dir;
  wchar_t full[MAX_PATH];
  ASSERT_GT(::GetFullPathNameW(dir.path().c_str(), MAX_PATH, full, nullptr), 0u);
  wchar_t cwd[MAX_PATH];
  ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH, cwd), 0u);
  const std::wstring here = std::wstring(L"\\\\?\\") + cwd +
                            (std::wstring_view(cwd).ends_with(L'\\') ? L"" : L"\\");
  struct Case {
    std::filesystem::path path;
    std::wstring literal;
  };
  const Case cases[] = {
      {dir.path() / "CON.jsonl", std::wstring(L"\\\\?\\") + full + L"\\CON.jsonl"},
      {dir.path() / "sub" / ".." / "nul.x.y", std::wstring(L"\\\\?\\") + full + L"\\nul.x.y"},
      {L"COM1.jsonl", here + L"COM1.jsonl"},
      {L"a/b/../lpt1", here + L"a\\lpt1"},
      {L"\\\\server\\share\\aux", L"\\\\?\\UNC\\server\\share\\aux"},
      {L"\\\\?\\C:\\x\\CON", L"\\\\?\\C:\\x\\CON"},
      {dir.path() / "phone.jsonl", (dir.path() / "phone.jsonl").native()},
      {L"CON\\x", L"CON\\x"},
  };
  for (const Case& c : cases) EXPECT_EQ(literal_path(c.path), c.literal) << c.path;
}

// Every call of the file seam takes a device name for an ordinary file of its directory.
TEST(DeviceNames, AreOrdinaryFiles) {
  qmh::testing::TempDir dir;
  const char* names[] = {"CON", "nul.x.y", "AUX.jsonl", "COM1.jsonl", "lpt9.jsonl", "Prn.txt",
                         "CONOUT$"};
  // std::filesystem::remove_all (TempDir's clean-up) opens the entries by their plain paths,
  // which take these names for devices: under Wine it never returns on "AUX.jsonl". The
  // files and directories are removed here first, by their literal paths, also when an
  // assertion ends the test early.
  struct RemoveLiterally {
    const qmh::testing::TempDir& dir;
    std::span<const char* const> names;
    ~RemoveLiterally() {
      for (const char* name : names) {
        ::DeleteFileW(literal_path(dir / name).c_str());
        ::RemoveDirectoryW(literal_path(dir / "d" / name).c_str());
      }
    }
  } remove_literally{dir, names};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::filesystem::path p = dir / name;
    EXPECT_FALSE(path_exists(p));
    ASSERT_TRUE(append_line(p, "one"));
    ASSERT_TRUE(create_if_missing(p));
    EXPECT_TRUE(path_exists(p));
    EXPECT_FALSE(is_dir(p));
    EXPECT_EQ(read_bytes(p).value(), "one\n");
    EXPECT_EQ(platform::file_size(p).value(), 4u);
    {
      auto file = ReadFile::open(p);
      ASSERT_TRUE(file);
      EXPECT_EQ(file->size().value(), 4u);
    }
    ASSERT_TRUE(replace_file(p, "two\n"));
    EXPECT_EQ(read_text(p).value(), "two\n");
    ASSERT_TRUE(remove_file(p));
    EXPECT_FALSE(path_exists(p));
    ASSERT_TRUE(create_new(p, "three"));
    EXPECT_EQ(create_new(p, "again").error().kind, FileErrorKind::AlreadyExists);
    ASSERT_TRUE(write_file(p, "four"));
    EXPECT_EQ(read_bytes(p).value(), "four");
    ASSERT_TRUE(create_dirs(dir / "d" / name));
    EXPECT_TRUE(is_dir(dir / "d" / name));
  }
  auto listed = list_dir(dir.path()).value();
  for (const char* name : names) EXPECT_THAT(listed, ::testing::Contains(name));
  EXPECT_EQ(listed.size(), std::size(names) + 1);  // and "d"
}

// The descriptor that private files and directories are made with.
TEST(OwnerOnly, TheDescriptorGrantsTheTokenUserAloneAndIsProtected) {
  const std::vector<unsigned char> user = qmh::testing::token_user();
  for (bool directory : {false, true}) {
    SCOPED_TRACE(directory ? "directory" : "file");
    auto access = owner_only_access(directory);
    ASSERT_TRUE(access);
    EXPECT_TRUE(::EqualSid(access->user_sid(), const_cast<unsigned char*>(user.data())));
    EXPECT_EQ(access->attributes.nLength, sizeof(SECURITY_ATTRIBUTES));
    EXPECT_EQ(access->attributes.lpSecurityDescriptor, &access->descriptor);
    EXPECT_FALSE(access->attributes.bInheritHandle);
    EXPECT_TRUE(::IsValidSecurityDescriptor(&access->descriptor));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(&access->descriptor, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PRESENT);
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    EXPECT_FALSE(control & SE_DACL_DEFAULTED);
    BOOL present = FALSE, defaulted = TRUE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(&access->descriptor, &present, &dacl, &defaulted));
    ASSERT_EQ(dacl, access->dacl());
    ACL_SIZE_INFORMATION info{};
    ASSERT_TRUE(::GetAclInformation(dacl, &info, sizeof info, AclSizeInformation));
    ASSERT_EQ(info.AceCount, 1u);
    void* raw = nullptr;
    ASSERT_TRUE(::GetAce(dacl, 0, &raw));
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace->Header.AceFlags, directory ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0);
    EXPECT_EQ(ace->Mask, static_cast<DWORD>(FILE_ALL_ACCESS));
    EXPECT_TRUE(::EqualSid(const_cast<DWORD*>(&ace->SidStart),
                           const_cast<unsigned char*>(user.data())));
    EXPECT_TRUE(grants_owner_alone(dacl, access->user_sid()));
  }
}

TEST(OwnerOnly, WhatGrantsTheUserAlone) {
  auto user = qmh::testing::token_user();
  auto everyone = qmh::testing::well_known_sid(WinWorldSid);
  auto users = qmh::testing::well_known_sid(WinBuiltinUsersSid);
  const DWORD rw = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
  struct Case {
    const char* what;
    std::vector<Grant> grants;
    bool alone;
  };
  const Case cases[] = {
      {"no ACE", {}, false},
      {"the user, all", {{user, FILE_ALL_ACCESS}}, true},
      {"the user, GENERIC_ALL", {{user, GENERIC_ALL}}, true},
      {"the user, read and write", {{user, rw}}, true},
      {"the user, read only", {{user, FILE_GENERIC_READ}}, false},
      {"the user and Everyone", {{user, FILE_ALL_ACCESS}, {everyone, FILE_GENERIC_READ}}, false},
      {"the user and Users", {{user, FILE_ALL_ACCESS}, {users, FILE_READ_DATA}}, false},
      {"Everyone alone", {{everyone, FILE_ALL_ACCESS}}, false},
      {"Everyone, for children only",
       {{user, FILE_ALL_ACCESS}, {everyone, FILE_ALL_ACCESS, ACCESS_ALLOWED_ACE_TYPE,
                                  OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE}}, true},
      {"a denial", {{everyone, FILE_WRITE_DATA, ACCESS_DENIED_ACE_TYPE}, {user, FILE_ALL_ACCESS}},
       false},
  };
  for (const Case& c : cases) {
    auto acl = qmh::testing::acl_of(c.grants);
    EXPECT_EQ(grants_owner_alone(reinterpret_cast<const ACL*>(acl.data()), user.data()), c.alone)
        << c.what;
  }
  EXPECT_FALSE(grants_owner_alone(nullptr, user.data())) << "a null DACL grants everyone";
}

// What the host makes private reads back private through the system's own call; a file made
// with an open mode takes what its directory passes on, and so is private inside the state.
TEST(OwnerOnly, DirectoriesAndPrivateFilesReadBackOwnerOnly) {
  qmh::testing::TempDir dir;
  const std::filesystem::path state = dir / "made" / "state";
  ASSERT_TRUE(create_dirs(state));
  ASSERT_TRUE(replace_file(state / "link.key", "k", 0600));
  ASSERT_TRUE(create_new(state / "pair.token", "t", 0600));
  ASSERT_TRUE(write_file(state / "other", "o", 0600));
  ASSERT_TRUE(append_line(state / "store.jsonl", "x"));
  for (const auto& p : {dir / "made", state, state / "link.key", state / "pair.token", state / "other"}) {
    auto got = access_of(p);
    ASSERT_TRUE(got.read) << p;
    if (qmh::testing::under_wine()) {
      // Wine keeps only the Unix mode that the DACL comes to (see win32_access.h): nobody
      // but the user (and the local system) gets anything.
      EXPECT_EQ(got.others_mask, 0u) << p;
      continue;
    }
    EXPECT_TRUE(got.owner_alone) << p;
    EXPECT_TRUE(got.is_protected) << p;
    EXPECT_EQ(got.ace_count, 1u) << p;
  }
  // Wine passes no ACE on to what is made in a directory.
  if (qmh::testing::under_wine()) return;
  auto inherited = access_of(state / "store.jsonl");
  ASSERT_TRUE(inherited.read);
  EXPECT_TRUE(inherited.owner_alone);
}

// A private file found open to others is made private again; one that is private already is
// left as it is. The content is never touched.
TEST(OwnerOnly, RestrictToOwnerSetsTheOwnerOnlyDaclAgain) {
  qmh::testing::TempDir dir;
  auto user = qmh::testing::token_user();
  auto everyone = qmh::testing::well_known_sid(WinWorldSid);
  const std::filesystem::path f = dir / "secret";
  qmh::testing::put(f, "s3cret");
  struct Case {
    const char* what;
    std::vector<Grant> grants;
    bool null_dacl;
  };
  const Case cases[] = {
      {"Everyone may read", {{user, FILE_ALL_ACCESS}, {everyone, FILE_GENERIC_READ}}, false},
      {"a null DACL", {}, true},
      {"the user may only read", {{user, FILE_GENERIC_READ}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qmh::testing::set_dacl(f, c.grants, c.null_dacl);
    EXPECT_FALSE(access_of(f).owner_alone);
    ASSERT_TRUE(restrict_to_owner(f));
    auto got = access_of(f);
    if (qmh::testing::under_wine()) {
      // A DACL set on an existing file takes only the other users' write bits away under
      // Wine (see win32_access.h): what can be read back is that nobody else may write.
      ASSERT_TRUE(got.read);
      EXPECT_EQ(got.others_mask & (FILE_WRITE_DATA | FILE_APPEND_DATA), 0u);
    } else {
      EXPECT_TRUE(got.owner_alone);
      EXPECT_TRUE(got.is_protected);
      EXPECT_EQ(got.ace_count, 1u);
    }
    EXPECT_EQ(qmh::testing::slurp(f), "s3cret");
  }
  if (qmh::testing::under_wine()) {
    // Wine reads back a DACL made from the mode, whatever DACL was set: whether one was
    // left as it is cannot be seen there.
    EXPECT_EQ(restrict_to_owner(dir / "missing").error().kind, FileErrorKind::NotFound);
    return;
  }
  const DWORD rw = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
  qmh::testing::set_dacl(f, {{user, rw}});
  ASSERT_TRUE(restrict_to_owner(f));
  EXPECT_EQ(access_of(f).first_mask, rw) << "a DACL of the user alone was replaced";
  EXPECT_EQ(restrict_to_owner(dir / "missing").error().kind, FileErrorKind::NotFound);
}

}  // namespace
}  // namespace qmh::platform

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

  EXPECT_EQ(platform::file_size(dir / "ok").value(), 7u);
  EXPECT_EQ(platform::file_size(dir / "empty").value(), 0u);
  EXPECT_EQ(platform::file_size(dir / "missing").error().kind, FileErrorKind::NotFound);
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
