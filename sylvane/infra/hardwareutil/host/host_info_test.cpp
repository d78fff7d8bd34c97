#include "sylvane/infra/hardwareutil/host/host_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <nlohmann/json.hpp>

#include "sylvane/common/testing/temp_dir.h"

namespace sylvane::hardwareutil::host {
namespace {

class HostInfoTest : public testutil::TempDirTest {
 protected:
  HostInfoTest() : TempDirTest("hostinfo", true) {}
};

TEST_F(HostInfoTest, FillsIdNameSystemAndVersionOnly) {
  std::ofstream(dir_ / "machine-id") << "0123456789abcdef0123456789abcdef\n";
  std::ofstream(dir_ / "os-release") << "NAME=\"Some OS\"\nVERSION_ID=\"12\"\nID=some\n";
  HostSources from;
  from.machineIDFile = (dir_ / "machine-id").string();
  from.osReleaseFile = (dir_ / "os-release").string();
  auto got = GetLocalHostInfo(runtime::Context::Background(), from);
  ASSERT_TRUE(got);
  char name[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(name, sizeof(name) - 1), 0);
  EXPECT_EQ(got->Hostname, name);
  EXPECT_EQ(got->HostID, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(got->OS, "linux");
  EXPECT_EQ(got->PlatformVersion, "12");
  EXPECT_EQ(got->Uptime, 0u);
  EXPECT_TRUE(got->KernelVersion.empty());
  const auto j = nlohmann::json::parse(got->ToJSON());
  EXPECT_EQ(j["hostId"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(j["platformVersion"], "12");
  EXPECT_EQ(j.size(), 11u);
}

TEST_F(HostInfoTest, MissingFilesLeaveTheirFieldsEmpty) {
  HostSources from;
  from.machineIDFile = (dir_ / "none").string();
  from.osReleaseFile = (dir_ / "none").string();
  from.fallbackOsReleaseFile = (dir_ / "none").string();
  auto got = GetLocalHostInfo(runtime::Context::Background(), from);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->HostID.empty());
  EXPECT_TRUE(got->PlatformVersion.empty());
  EXPECT_FALSE(got->Hostname.empty());
}

TEST(HostStartCopy, ReadAtStartKeepsACopy) {
  ReadAtStart(runtime::Context::Background());
  auto copy = StartCopy();
  ASSERT_TRUE(copy.has_value());
  EXPECT_FALSE(copy->Hostname.empty());
}

}  // namespace
}  // namespace sylvane::hardwareutil::host
