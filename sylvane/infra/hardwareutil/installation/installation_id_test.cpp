#include "sylvane/infra/hardwareutil/installation/installation_id.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "sylvane/common/testing/temp_dir.h"

namespace sylvane::hardwareutil::installation {
namespace {

class InstallationIDTest : public testutil::TempDirTest {
 protected:
  InstallationIDTest() : TempDirTest("installation", true) {}

  std::string Stored() {
    std::ifstream in(dir_ / kInstallationIDFile);
    std::string line;
    std::getline(in, line);
    return line;
  }
};

TEST_F(InstallationIDTest, MadeOnceAndKeptInTheDataFolder) {
  auto first = InstallationID(dir_.string());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->size(), 36u);
  EXPECT_EQ(Stored(), *first);
  auto again = InstallationID(dir_.string());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // Another data folder is another installation.
  auto other = InstallationID((dir_ / "other").string());
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
  // Nothing left beside the id.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{kInstallationIDFile, "other"}));
}

TEST_F(InstallationIDTest, ADamagedFileIsReplacedByAnId) {
  for (const char* text : {"", "not an id\n", "0123456789ABCDEF0123456789ABCDEF0123\n"}) {
    std::ofstream(dir_ / kInstallationIDFile, std::ios::trunc) << text;
    auto got = InstallationID(dir_.string());
    ASSERT_TRUE(got) << text;
    EXPECT_NE(*got, text);
    EXPECT_EQ(Stored(), *got);
    EXPECT_EQ(*InstallationID(dir_.string()), *got);
  }
}

TEST_F(InstallationIDTest, FirstStartsAtOnceAgreeOnOneId) {
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = InstallationID(dir_.string()).value_or("failed"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 1u);
  EXPECT_EQ(got[0], Stored());
}

TEST_F(InstallationIDTest, AFolderThatCannotBeWrittenFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  const auto locked = dir_ / "locked";
  std::filesystem::create_directories(locked);
  ::chmod(locked.c_str(), 0500);
  auto got = InstallationID(locked.string());
  ::chmod(locked.c_str(), 0700);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrInstallationIDUnreadable));
}

}  // namespace
}  // namespace sylvane::hardwareutil::installation
