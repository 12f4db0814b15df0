// Test fixtures: a fresh directory on the real file system for every test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "detail/stream.hpp"

#include "support/messages.hpp"

namespace kest::test {

using detail::File;

// The full-disk tests write through /dev/full. Where it is not the device (a minimal container)
// a creating open would make a regular file of it, and every later full-disk test would pass
// or fail for the wrong reason: those tests skip instead.
inline bool fullDeviceAvailable() {
  struct stat st {};
  return stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode);
}

#define KEST_SKIP_WITHOUT_DEV_FULL() \
  if (!kest::test::fullDeviceAvailable()) GTEST_SKIP() << "/dev/full is not the full device"

class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestio-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // A file holding the given bytes, reopened for reading at its start.
  File writeTemp(std::initializer_list<unsigned char> bytes, const std::string& name = "data") {
    return writeTemp(std::vector<unsigned char>(bytes), name);
  }
  File writeTemp(const std::vector<unsigned char>& bytes, const std::string& name = "data") {
    writeFile(name, std::string(bytes.begin(), bytes.end()));
    return File(std::fopen(path(name).c_str(), "rb"));
  }

  void writeFile(const std::string& name, const std::string& text) const {
    std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
    out << text;
  }

  std::string readFile(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::filesystem::path dir_;
};

}  // namespace kest::test
