// File helpers for tests: a fresh directory per test, and whole-file reads and writes that
// bypass the code under test.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qmh::testing {

class TempDir {
 public:
  // A directory of a fresh random name: creating it fails when the name is taken.
  TempDir() {
    std::random_device random;
    const std::filesystem::path base(::testing::TempDir());
    for (int attempt = 0; attempt < 100; ++attempt) {
      char name[32];
      std::snprintf(name, sizeof name, "qmh-%08x%08x", random(), random());
      std::error_code ec;
      if (std::filesystem::create_directory(base / name, ec)) {
        path_ = base / name;
        return;
      }
    }
    ADD_FAILURE() << "no fresh directory could be made in " << base;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void put(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// A store opened over <fresh dir>/state for each test.
template <class Store>
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(dir.path() / "state");
    ASSERT_TRUE(opened) << opened.error().text;
    store = *opened;
  }
  std::filesystem::path root() const { return store->root(); }

  TempDir dir;
  std::shared_ptr<Store> store;
};

// The bodies of a list of records, to compare in one line.
template <class Entry>
std::vector<std::string> bodies(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.body);
  return out;
}

}  // namespace qmh::testing
