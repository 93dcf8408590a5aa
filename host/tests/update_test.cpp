#include "update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "child_process.h"
#include "platform/executable.h"
#include "platform/files.h"
#include "platform/update_os.h"
#include "windows_args.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace qmh;

namespace {

// A reading of a command line as cmd /c reads it: %NAME% of a defined variable expands,
// outside quotes a caret escapes the next character and &, |, <, > are operators; a quote
// toggles the quoted span and is kept. Returns the commands between operators, each with the
// flag telling whether it held a redirection.
struct CmdCommand {
  std::string text;
  bool redirected = false;
};

std::vector<CmdCommand> cmd_read(std::string_view line) {
  // No environment defines a name holding a caret.
  static const std::set<std::string> defined = {"PATH", "CD", "COMSPEC", "X"};
  // Variable expansion comes first and ignores quotes and carets.
  std::string expanded;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == '%') {
      auto end = line.find('%', i + 1);
      if (end != std::string_view::npos) {
        std::string name(line.substr(i + 1, end - i - 1));
        if (defined.contains(name)) {
          expanded += "<EXPANDED>";
          i = end + 1;
          continue;
        }
      }
    }
    expanded += line[i++];
  }
  std::vector<CmdCommand> out(1);
  bool quoted = false;
  for (std::size_t i = 0; i < expanded.size(); ++i) {
    char c = expanded[i];
    if (c == '"') {
      quoted = !quoted;
      out.back().text += c;
    } else if (quoted) {
      out.back().text += c;
    } else if (c == '^' && i + 1 < expanded.size()) {
      out.back().text += expanded[++i];
    } else if (c == '&' || c == '|') {
      out.push_back({});
    } else if (c == '<' || c == '>') {
      out.back().redirected = true;
      out.back().text += c;
    } else {
      out.back().text += c;
    }
  }
  return out;
}

}  // namespace

TEST(Update, PowershellQuoteDoublesEverySingleQuote) {
  EXPECT_EQ(powershell_quote("C:\\data\\today's"), "C:\\data\\today''s");
  EXPECT_EQ(powershell_quote("no quotes \"here\""), "no quotes \"here\"");
  EXPECT_EQ(powershell_quote("''"), "''''");
  EXPECT_EQ(powershell_quote(""), "");
  // PowerShell also closes a single-quoted string at U+2018..U+201B.
  EXPECT_EQ(powershell_quote("a\u2019b\u2018c\u201a\u201bd"),
            "a\u2019\u2019b\u2018\u2018c\u201a\u201a\u201b\u201bd");
  EXPECT_EQ(powershell_quote("\u201c\u2026"), "\u201c\u2026");
}

TEST(Update, RelaunchCommandLineAndScript) {
  auto line = relaunch_command_line("C:\\Program Files\\qel\\qel.exe", "alice-01");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "cmd /c ping -n 4 127.0.0.1 > nul & \"C:\\Program Files\\qel\\qel.exe\" endpoint "
            "run --adapter mobile --id alice-01 --start");
  // PowerShell's exit code carries the Create method's return value: a Create that WMI
  // refuses (a return value other than 0) is a failed relaunch, not a success.
  EXPECT_EQ(relaunch_script(*line, "C:\\data\\today's"),
            "$r = Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments "
            "@{CommandLine='cmd /c ping -n 4 127.0.0.1 > nul & \"C:\\Program "
            "Files\\qel\\qel.exe\" endpoint run --adapter mobile --id alice-01 --start'; "
            "CurrentDirectory='C:\\data\\today''s'}; if ($null -eq $r) { exit 1 }; "
            "exit [int]$r.ReturnValue");
  EXPECT_EQ(relaunch_script("x", ""),
            "$r = Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments "
            "@{CommandLine='x'; CurrentDirectory=''}; if ($null -eq $r) { exit 1 }; "
            "exit [int]$r.ReturnValue");
}

TEST(Update, HostileIdsStayOneArgumentOfOneCommand) {
  const std::string ids[] = {
      "a & calc",          "x|y",           "a > out.txt",     "<in",
      "\"",                "\" & calc & \"", "a\\\" & calc",    "a\\",
      "a\\\\",             "%PATH%",        "%CD%x%X%",        "%%",
      "^",                 "^& calc",       "(a)",             "!X!",
      "a b\tc",            "",              "it's \u2019 too", "\"\"\"",
      "trail\\\\\"",       "--start",       "\u00e9t\u00e9 & x", "a^\"&calc&^\"",
  };
  for (const auto& id : ids) {
    auto line = relaunch_command_line("C:\\qel\\qel.exe", id);
    ASSERT_TRUE(line) << id;
    auto commands = cmd_read(*line);
    ASSERT_EQ(commands.size(), 2u) << *line;
    EXPECT_TRUE(commands[0].redirected);
    EXPECT_FALSE(commands[1].redirected) << *line;
    std::vector<std::string> expected = {"C:\\qel\\qel.exe"};
    for (auto& a : relaunch_args(id)) expected.push_back(a);
    EXPECT_EQ(qmh::testing::split_windows_args(commands[1].text), expected) << *line;
  }
}

TEST(Update, IdsCmdCannotCarryAreRefused) {
  for (const std::string& id : {std::string("a\nb"), std::string("a\r"), std::string("a\0b", 3)})
    EXPECT_FALSE(relaunch_command_line("qel", id)) << id;
}

TEST(Update, ExitStatusText) {
  EXPECT_EQ(exit_status_text(1), "exit code: 1");
  EXPECT_EQ(exit_status_text(0x7fffffff), "exit code: 2147483647");
  EXPECT_EQ(exit_status_text(0xc0000005), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text(0x80000000), "exit code: 0x80000000");
}

TEST(Update, PreviousCopyName) {
  struct Case {
    const char* exe;
    std::optional<std::string> prev;
  };
  const Case cases[] = {
      {"/opt/q/qel-mobile-host.exe", "qel-mobile-host-prev.exe"},
      {"/opt/q/qel-mobile-host", "qel-mobile-host-prev"},
      {"/opt/q/a.b.c", "a.b-prev.c"},
      {"/opt/q/host.", "host-prev."},
      {"/opt/q/.hidden", ".hidden-prev"},
      {"/opt/q/qel-mobile-host-prev.exe", std::nullopt},
      {"/opt/q/qel-mobile-host-prev", std::nullopt},
      {"/opt/q/x-PREV", "x-PREV-prev"},
      {"/opt/q/", std::nullopt},
#ifndef _WIN32  // names that are not UTF-8, which Windows cannot hold
      {"/opt/q/bad\xff.exe", std::nullopt},
      {"/opt/q/host.\xff", "host-prev"},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(previous_copy_name(c.exe), c.prev) << c.exe;
}

class RenameDance : public ::testing::Test {
 protected:
  static void write(const fs::path& p, std::string_view body) {
    qmh::testing::put(p, std::string(body));
  }
  static std::string read(const fs::path& p) { return qmh::testing::slurp(p); }
  qmh::testing::TempDir tmp;
  const fs::path dir_ = tmp.path();
};

TEST_F(RenameDance, LeavesCopyInPlaceAndWatchesIt) {
  fs::path exe = dir_ / "qel-mobile-host.exe";
  write(exe, "image v1");
  fs::permissions(exe, fs::perms::owner_all);
  write(dir_ / "qel-mobile-host-prev.exe", "leftover of an earlier run");

  auto watch = exe_rename_dance(exe);
  ASSERT_TRUE(watch);
  EXPECT_EQ(watch->exe, exe);
  EXPECT_EQ(read(exe), "image v1");
  EXPECT_EQ(read(dir_ / "qel-mobile-host-prev.exe"), "image v1");
  EXPECT_TRUE((fs::status(exe).permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(platform::last_write_time(exe), watch->modified);
  EXPECT_FALSE(exe_changed(*watch));

  // Another program rewrites the file; only the time is compared.
  fs::last_write_time(exe, fs::last_write_time(exe) + std::chrono::seconds(5));
  EXPECT_TRUE(exe_changed(*watch));
  fs::last_write_time(exe, fs::last_write_time(exe) - std::chrono::seconds(10));
  EXPECT_TRUE(exe_changed(*watch));
  fs::remove(exe);
  EXPECT_FALSE(exe_changed(*watch));
}

TEST_F(RenameDance, AnotherHostOnTheSameExecutableDoesNotDance) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows itself refuses to move a running image, and this file is not one";
#endif
  // Two hosts started from one executable: the second dance would move the copy that the
  // first watches and put a new one in its place, which the first takes for an update.
  fs::path exe = dir_ / "host";
  write(exe, "image v1");
  auto first = exe_rename_dance(exe);
  ASSERT_TRUE(first);
  const auto prev_time = platform::last_write_time(dir_ / "host-prev");

  EXPECT_FALSE(exe_rename_dance(exe));
  EXPECT_FALSE(exe_changed(*first));
  EXPECT_EQ(read(exe), "image v1");
  EXPECT_EQ(platform::last_write_time(dir_ / "host-prev"), prev_time);

  // Once the first host is gone, the next start dances again.
  first.reset();
  EXPECT_TRUE(exe_rename_dance(exe));
}

TEST_F(RenameDance, PreviousCopyAndUnusableNamesDoNothing) {
  fs::path prev = dir_ / "host-prev";
  write(prev, "x");
  EXPECT_FALSE(exe_rename_dance(prev));
  EXPECT_EQ(read(prev), "x");
  EXPECT_FALSE(fs::exists(dir_ / "host-prev-prev"));
  EXPECT_FALSE(exe_rename_dance(dir_ / "missing"));
  EXPECT_FALSE(fs::exists(dir_ / "missing-prev"));
}

TEST_F(RenameDance, FailedCopyRenamesTheFileBack) {
  // A directory can be renamed but not copied as a file.
  fs::path exe = dir_ / "host";
  fs::create_directory(exe);
  write(exe / "inside", "x");
  EXPECT_FALSE(exe_rename_dance(exe));
  EXPECT_EQ(read(exe / "inside"), "x");
  EXPECT_FALSE(fs::exists(dir_ / "host-prev"));
}

// A copy that cannot be made whole never reaches the program's path.
TEST_F(RenameDance, ACopyThatCannotBeWrittenLeavesTheOriginal) {
  QMH_SKIP_WITHOUT_FORK();
  fs::path exe = dir_ / "host";
  const std::string image(1 << 20, 'i');
  write(exe, image);
  fs::permissions(exe, fs::perms::owner_all);
  // Writes past 64 KiB fail with EFBIG (SIGXFSZ ignored), as a full disk fails them.
  const int rc = qmh::testing::run_in_child([&] {
    qmh::testing::limit_file_size(64 * 1024);
    return exe_rename_dance(exe) ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read(exe), image);
  EXPECT_TRUE((fs::status(exe).permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_FALSE(fs::exists(dir_ / "host-prev"));
  EXPECT_FALSE(fs::exists(platform::temp_path_for(exe)));

  // With room again, the same start dances.
  EXPECT_TRUE(exe_rename_dance(exe));
  EXPECT_EQ(read(exe), image);
  EXPECT_EQ(read(dir_ / "host-prev"), image);
}

TEST_F(RenameDance, TheTemporaryCopyServesOneStartAtATime) {
  fs::path exe = dir_ / "host";
  write(exe, "image v1");
  const fs::path tmp = platform::temp_path_for(exe);

  // A copy left half-written by a killed start is written afresh.
  write(tmp, std::string(100000, 'z'));
  ASSERT_TRUE(platform::swap_in_copy(exe, dir_ / "host-prev"));
  EXPECT_EQ(read(exe), "image v1");
  EXPECT_EQ(read(dir_ / "host-prev"), "image v1");
  EXPECT_FALSE(fs::exists(tmp));

#ifndef _WIN32
  // Another process writing its copy: nothing is touched.
  write(tmp, "partial");
  const int fd = ::open(tmp.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto refused = platform::swap_in_copy(exe, dir_ / "other-prev");
  ::close(fd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "lock temporary copy: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(read(exe), "image v1");
  EXPECT_EQ(read(tmp), "partial");
  EXPECT_FALSE(fs::exists(dir_ / "other-prev"));
#endif
}

TEST_F(RenameDance, APreviousCopyThatCannotBeReplacedLeavesTheOriginal) {
  fs::path exe = dir_ / "host";
  write(exe, "image v1");
  fs::create_directory(dir_ / "host-prev");
  write(dir_ / "host-prev" / "inside", "x");
  EXPECT_FALSE(exe_rename_dance(exe));
  EXPECT_EQ(read(exe), "image v1");
  EXPECT_EQ(read(dir_ / "host-prev" / "inside"), "x");
  EXPECT_FALSE(fs::exists(platform::temp_path_for(exe)));
  EXPECT_FALSE(fs::exists(platform::temp_path_for(dir_ / "host-prev")));
}

TEST(Update, RelaunchThatCannotStartSaysSo) {
#ifdef _WIN32
  GTEST_SKIP() << "on Windows the relauncher is PowerShell, run by the whole-program tests";
#endif
  auto r = relaunch("", "alice");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "spawn relauncher: No such file or directory (os error 2)");
}
