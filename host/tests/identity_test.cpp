/*
 * Exercises load_or_create_identity, which keeps a 32-byte key seed in link.key and a pairing
 * token in pair.token under a state directory. It creates whichever file is missing and reuses
 * whatever exists. Each test runs in its own temporary directory, made in SetUp and removed in
 * TearDown, and reads or writes the files directly to check contents, trimming and UTF-8 errors.
 * Platform blocks check that the files and state directories end up readable by the owner alone:
 * through POSIX modes and the umask, or through DACLs on Windows. node_id and qr_payload are
 * compared with fixed texts for a known seed and key.
 */
#include "link/identity.h"

#include "test_platform.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "win32_access.h"
#else
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>

#include "history.h"
#include "spool.h"

namespace qmh::link {
namespace {

namespace fs = std::filesystem;

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the process id and the test's name, so concurrent test processes
    // and tests get distinct directories. remove_all first clears anything an interrupted earlier
    // run left behind.
    dir_ = fs::temp_directory_path() /
           ("qmh-identity-" + std::to_string(qmh::testing::current_pid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode, so the raw key bytes and any CR bytes in a token file come back unchanged.
  static std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static void write(const fs::path& p, std::string_view s) {
    std::ofstream f(p, std::ios::binary);
    f << s;
  }
#ifndef _WIN32
  static mode_t mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
    // sticky bits, so a plain private file compares as 0600.
    return st.st_mode & 07777;
  }
#endif

  fs::path dir_;
};

TEST_F(IdentityTest, MadeOnFirstUseThenStable) {
  // Two missing parent levels: load_or_create_identity must create the whole path.
  fs::path state = dir_ / "a" / "b" / "state";
  auto first = load_or_create_identity(state);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  std::string key = read(state / "link.key");
  std::string token = read(state / "pair.token");
  EXPECT_EQ(key.size(), 32u);
  ASSERT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(first->token, token);
#ifndef _WIN32  // file modes are POSIX's
  EXPECT_EQ(mode_of(state / "link.key"), 0600u);
  EXPECT_EQ(mode_of(state / "pair.token"), 0600u);
#endif
  // The key file holds the secret key's seed as raw bytes, not an encoding of it.
  auto seed = first->secret_key.seed();
  EXPECT_EQ(std::string(seed.begin(), seed.end()), key);

  // A second load reads the files instead of making new ones: same public key, same token, same QR
  // payload, and link.key unchanged.
  auto second = load_or_create_identity(state);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->secret_key.public_key(), first->secret_key.public_key());
  EXPECT_EQ(second->token, first->token);
  EXPECT_EQ(qr_payload(second->secret_key.public_key(), "E", second->token),
            qr_payload(first->secret_key.public_key(), "E", first->token));
  EXPECT_EQ(read(state / "link.key"), key);
}

#ifndef _WIN32  // POSIX file modes and the umask
TEST_F(IdentityTest, FilesOthersCouldReadAreMadePrivateOnLoad) {
  ASSERT_TRUE(load_or_create_identity(dir_));
  const std::string key = read(dir_ / "link.key");
  const std::string token = read(dir_ / "pair.token");
  ::chmod((dir_ / "link.key").c_str(), 0644);
  ::chmod((dir_ / "pair.token").c_str(), 0666);
  auto loaded = load_or_create_identity(dir_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  EXPECT_EQ(loaded->token, token);
  EXPECT_EQ(mode_of(dir_ / "link.key"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "pair.token"), 0600u);
  EXPECT_EQ(read(dir_ / "link.key"), key);
  EXPECT_EQ(read(dir_ / "pair.token"), token);
}

TEST_F(IdentityTest, StateDirectoriesAreTheOwnersAloneUnderAnOpenUmask) {
  // umask(0) lets every creation keep all the bits it asks for, so the 0700 and 0600 checked below
  // come from the code's own modes. The old mask is restored before the ASSERT, which could return
  // early and leave the process with an open umask.
  const mode_t old = ::umask(0);
  fs::path state = dir_ / "state";
  // Spool and History create their own subdirectories under state, and all three directories must
  // come out owner-only.
  const bool made = load_or_create_identity(state) && Spool::open(state) && History::open(state);
  ::umask(old);
  ASSERT_TRUE(made);
  for (const fs::path& d : {state, state / "spool", state / "history"})
    EXPECT_EQ(mode_of(d), 0700u) << d;
  EXPECT_EQ(mode_of(state / "link.key"), 0600u);
}
#endif

#ifdef _WIN32  // access as Windows keeps it: DACLs
TEST_F(IdentityTest, StateDirectoriesAndIdentityFilesAreTheUsersAlone) {
  fs::path state = dir_ / "state";
  ASSERT_TRUE(load_or_create_identity(state) && Spool::open(state) && History::open(state));
  for (const fs::path& p : {state, state / "spool", state / "history", state / "link.key",
                            state / "pair.token"}) {
    auto got = qmh::testing::access_of(p);
    ASSERT_TRUE(got.read) << p;
    if (qmh::testing::under_wine()) {
      // Wine keeps only the Unix mode that the DACL comes to (see win32_access.h): nobody
      // but the user (and the local system) gets anything.
      EXPECT_EQ(got.others_mask, 0u) << p;
      continue;
    }
    EXPECT_TRUE(got.owner_alone) << p;
    EXPECT_TRUE(got.is_protected) << p;
  }
}

TEST_F(IdentityTest, FilesOthersCouldReadAreMadePrivateOnLoad) {
  ASSERT_TRUE(load_or_create_identity(dir_));
  const std::string key = read(dir_ / "link.key");
  const std::string token = read(dir_ / "pair.token");
  auto user = qmh::testing::token_user();
  auto everyone = qmh::testing::well_known_sid(WinWorldSid);
  // link.key is opened to everyone for reading, and pair.token gets a null DACL, which on Windows
  // grants everyone full access. The ASSERTs below confirm that both files start out shared.
  qmh::testing::set_dacl(dir_ / "link.key", {{user, FILE_ALL_ACCESS}, {everyone, FILE_GENERIC_READ}});
  qmh::testing::set_dacl(dir_ / "pair.token", {}, /*null_dacl=*/true);
  ASSERT_FALSE(qmh::testing::access_of(dir_ / "link.key").owner_alone);
  ASSERT_FALSE(qmh::testing::access_of(dir_ / "pair.token").owner_alone);
  auto loaded = load_or_create_identity(dir_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  EXPECT_EQ(loaded->token, token);
  for (const char* name : {"link.key", "pair.token"}) {
    auto got = qmh::testing::access_of(dir_ / name);
    ASSERT_TRUE(got.read) << name;
    if (qmh::testing::under_wine()) {
      // A DACL set on an existing file takes only the other users' write bits away under
      // Wine (see win32_access.h): what can be read back is that nobody else may write.
      EXPECT_EQ(got.others_mask & (FILE_WRITE_DATA | FILE_APPEND_DATA), 0u) << name;
      continue;
    }
    EXPECT_TRUE(got.owner_alone) << name;
    EXPECT_TRUE(got.is_protected) << name;
  }
  EXPECT_EQ(read(dir_ / "link.key"), key);
  EXPECT_EQ(read(dir_ / "pair.token"), token);
}
#endif

// RFC 8032, test 1.
TEST_F(IdentityTest, NodeIdIsTheEd25519PublicKeyOfTheSeed) {
  const unsigned char seed[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                  0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                  0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
  // A fixed seed and a hand-written token, so node_id and qr_payload can be compared with exact
  // texts.
  write(dir_ / "link.key", std::string_view(reinterpret_cast<const char*>(seed), 32));
  write(dir_ / "pair.token", "tok");
  auto id = load_or_create_identity(dir_);
  ASSERT_TRUE(id.has_value()) << id.error().text;
  // node_id is the public key as 64 lowercase hex digits.
  const std::string node = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  EXPECT_EQ(node_id(id->secret_key.public_key()), node);
  EXPECT_EQ(qr_payload(id->secret_key.public_key(), "E1", id->token),
            "{\"v\":1,\"node\":\"" + node + "\",\"endpoint\":\"E1\",\"token\":\"tok\"}");
}

TEST_F(IdentityTest, KeyOfWrongLengthIsRefusedAndNothingElseIsTouched) {
  // Lengths on both sides of 32, plus the empty file. Each is refused with InvalidData and the key
  // stays as written. No token file appears, so the key is checked before pair.token is created.
  for (std::size_t len : {0u, 31u, 33u}) {
    std::string key(len, 'k');
    write(dir_ / "link.key", key);
    auto id = load_or_create_identity(dir_);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().kind, platform::FileErrorKind::InvalidData);
    EXPECT_EQ(id.error().text, "link.key is not 32 bytes");
    EXPECT_EQ(read(dir_ / "link.key"), key);
    EXPECT_FALSE(fs::exists(dir_ / "pair.token"));
  }
}

TEST_F(IdentityTest, EachFileIsMadeOnlyWhenItIsMissing) {
  auto first = load_or_create_identity(dir_);
  ASSERT_TRUE(first.has_value());
  // Removing only the token gives a new token but the same key. Removing only the key afterwards
  // gives a new key but keeps that new token.
  fs::remove(dir_ / "pair.token");
  auto new_token = load_or_create_identity(dir_);
  ASSERT_TRUE(new_token.has_value());
  EXPECT_EQ(new_token->secret_key.public_key(), first->secret_key.public_key());
  EXPECT_NE(new_token->token, first->token);

  fs::remove(dir_ / "link.key");
  auto new_key = load_or_create_identity(dir_);
  ASSERT_TRUE(new_key.has_value());
  EXPECT_NE(new_key->secret_key.public_key(), first->secret_key.public_key());
  EXPECT_EQ(new_key->token, new_token->token);
}

TEST_F(IdentityTest, TokenFileIsReadTrimmed) {
  struct Case {
    std::string content, token;
  };
  // Whitespace is trimmed from both ends and kept inside, as in 'a b'. The third case's three
  // leading bytes are not trimmed, while the fifth case, which ends in a multi-byte sequence,
  // still trims to empty. An empty file gives an empty token rather than a new one, since only a
  // missing file is remade, and the file is never rewritten.
  const Case cases[] = {
      {"abc\r\n", "abc"},
      {"  abc \t", "abc"},
      {"\xEF\xBB\xBF" "abc\n", "\xEF\xBB\xBF" "abc"},
      {"", ""},
      {" \n \xE3\x80\x80", ""},
      {"a b", "a b"},
  };
  for (const auto& c : cases) {
    write(dir_ / "pair.token", c.content);
    auto id = load_or_create_identity(dir_);
    ASSERT_TRUE(id.has_value()) << id.error().text;
    EXPECT_EQ(id->token, c.token);
    EXPECT_EQ(read(dir_ / "pair.token"), c.content);
  }
}

TEST_F(IdentityTest, ErrorTexts) {
  struct Case {
    std::string token;
    std::string text;
  };
  // The token must be valid UTF-8, and each text gives the length of the bad sequence and its byte
  // index. The cases are an invalid first byte at index 0, a sequence cut off by the end of the
  // file at index 2, and two bytes at index 2 followed by a byte that cannot continue them.
  const Case cases[] = {
      {"\xFF" "abc", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xC3", "incomplete utf-8 byte sequence from index 2"},
      {"ab\xE2\x82" "c", "invalid utf-8 sequence of 2 bytes from index 2"},
  };
  for (const auto& c : cases) {
    write(dir_ / "pair.token", c.token);
    auto id = load_or_create_identity(dir_);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().kind, platform::FileErrorKind::InvalidData);
    EXPECT_EQ(id.error().text, c.text);
  }

  write(dir_ / "file", "x");
  // Using an existing file as the state directory fails, and so does a path beneath it. The file
  // itself is left as written.
  auto on_file = load_or_create_identity(dir_ / "file");
  ASSERT_FALSE(on_file.has_value());
  auto under_file = load_or_create_identity(dir_ / "file" / "state");
  ASSERT_FALSE(under_file.has_value());
#ifndef _WIN32  // the texts of the system's error codes
  EXPECT_EQ(on_file.error().text, "File exists (os error 17)");
  EXPECT_EQ(under_file.error().text, "Not a directory (os error 20)");
#endif
  EXPECT_EQ(read(dir_ / "file"), "x");
}

TEST(QrPayload, CompactEscapedInMemberOrder) {
  // With only the first and last bytes set, the node is 'ab', 60 zeros and '01': two lowercase hex
  // digits per byte, in key order.
  PublicKey key{};
  key[0] = 0xAB;
  key[31] = 0x01;
  const std::string node = "ab" + std::string(60, '0') + "01";
  struct Case {
    std::string endpoint, token, json;
  };
  const Case cases[] = {
      {"", "", "{\"v\":1,\"node\":\"" + node + "\",\"endpoint\":\"\",\"token\":\"\"}"},
      {"a\"b\\c\n\x01", "t/\x7f",
       "{\"v\":1,\"node\":\"" + node + "\",\"endpoint\":\"a\\\"b\\\\c\\n\\u0001\",\"token\":\"t/\x7f\"}"},
      {"\xC3\xA9 x", "\xE6\x97\xA5",
       "{\"v\":1,\"node\":\"" + node + "\",\"endpoint\":\"\xC3\xA9 x\",\"token\":\"\xE6\x97\xA5\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(qr_payload(key, c.endpoint, c.token), c.json);
}

}  // namespace
}  // namespace qmh::link
