#pragma once

// Test fixture base: each test owns a folder under the system's temporary
// folder, named after a prefix, the process and the test, that is removed
// before the test (a leftover of a crashed run) and after it. The folder is
// created only when asked, for tests that check who creates it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>

namespace sylvane::testutil {

class TempDirTest : public ::testing::Test {
 protected:
  explicit TempDirTest(std::string prefix, bool create = false) : prefix_(std::move(prefix)), create_(create) {}

  void SetUp() override {
    // A parameterised case's name holds a '/': one folder per case, not a
    // parent left behind when the case's own folder goes.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = std::filesystem::temp_directory_path() / (prefix_ + "_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::remove_all(dir_);
    if (create_) std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;

 private:
  std::string prefix_;
  bool create_;
};

}  // namespace sylvane::testutil
