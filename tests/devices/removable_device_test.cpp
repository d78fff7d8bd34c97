// A removable disk as the device watcher meets it: an ext4 image mounted
// with a loop device under a media folder, in a private mount namespace so
// the machine's own table is untouched. The test runs itself again under
// `unshare -m`; the inner run does the mounting.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "sylvane/common/testing/wait.h"
#include "sylvane/composition/device_watcher.h"
#include "sylvane/infra/hardwareutil/disk/partitions.h"
#include "tests/support/command_output.h"

namespace sylvane {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kInner = "DEVICE_TEST_INNER_IMAGE";

bool Tool(const std::string& name) { return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

TEST(RemovableDevice, AppearsWhenMountedAndIsReportedOnceWhenGone) {
  if (std::getenv(kInner) != nullptr) GTEST_SKIP() << "outer run only";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for mount namespaces";
  if (!Tool("unshare") || !Tool("mkfs.ext4")) GTEST_SKIP() << "needs unshare and mkfs.ext4";
  const stdfs::path dir = stdfs::temp_directory_path() / ("removable_dev_" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  const std::string image = (dir / "disk.img").string();
  ASSERT_EQ(std::system(("truncate -s 16M " + image + " && mkfs.ext4 -q -L Stick " + image).c_str()), 0);
  // The probe: can this machine mount a loop device in a new namespace?
  if (std::system(("unshare -m sh -c 'mount --make-rprivate / && mkdir -p " + dir.string() + "/p && mount -o loop " +
                   image + " " + dir.string() + "/p' >/dev/null 2>&1")
                      .c_str()) != 0) {
    stdfs::remove_all(dir);
    GTEST_SKIP() << "loop mounts are not available here";
  }
  const std::string self = stdfs::read_symlink("/proc/self/exe").string();
  // Without the shard settings of this run, which could leave the one
  // selected test out.
  const std::string out = testsupport::CommandOutput(
      "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u GTEST_SHARD_STATUS_FILE " + std::string(kInner) + "=" + image +
      " unshare -m " + self + " --gtest_filter=RemovableDevice.InsideAPrivateNamespace 2>&1; echo \"exit=$?\"");
  stdfs::remove_all(dir);
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
}

TEST(RemovableDevice, InsideAPrivateNamespace) {
  const char* image = std::getenv(kInner);
  // The test run filters this half out; run alone, it says why it does nothing.
  if (image == nullptr) GTEST_SKIP() << "run by the outer test in its own mount namespace";
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  const std::string media = "/media/sylvane-test-" + std::to_string(::getpid());
  stdfs::create_directories(media);

  auto clock = std::make_shared<runtime::FakeClock>();
  auto ctx = runtime::Context::Background(clock);
  auto w = composition::NewMachineDeviceWatcher(ctx, "", log::GetDefaultLogger());
  ASSERT_TRUE(w);
  auto watcher = *w;
  std::mutex mu;
  std::vector<std::string> removed;
  for (const std::string user : {"u1", "u2"})
    watcher->RegisterOnDeviceRemoveCallback(user, [&, user](const std::vector<entity::DeviceModel>& devs) {
      std::lock_guard l(mu);
      for (const auto& d : devs) removed.push_back(user + ":" + d.DeviceName);
    });

  ASSERT_EQ(std::system(("mount -o loop " + std::string(image) + " " + media).c_str()), 0);
  ASSERT_FALSE(watcher->Start());
  // stat prints the two words of the id one after the other; the id is
  // made of them by the stored rule (a negative second word fills the
  // upper half).
  std::string id = testsupport::CommandOutput("stat -f -c %i " + media);
  while (!id.empty() && id.back() == '\n') id.pop_back();
  const std::uint64_t words = std::stoull(id, nullptr, 16);
  std::string name = entity::FsIDText(hardwareutil::disk::CombineFsIDWords(
      static_cast<std::int32_t>(words >> 32), static_cast<std::int32_t>(words & 0xffffffffu)));
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto dev = watcher->GetDeviceByName(ctx, name);
  ASSERT_TRUE(dev) << "no device " << name << "; devices by path: "
                   << (watcher->GetDeviceByPath(ctx, media) ? watcher->GetDeviceByPath(ctx, media)->DeviceName : "none")
                   << "\n"
                   << testsupport::CommandOutput("cat /proc/self/mountinfo | grep media; stat -f " + media);
  EXPECT_EQ(dev->DeviceType.Value, "usb");
  ASSERT_TRUE(dev->PartitionMap.contains(media));
  EXPECT_EQ(dev->PartitionMap.at(media).DriveType, "DRIVE_REMOVABLE");
  auto byPath = watcher->GetDeviceByPath(ctx, media + "/folder");
  ASSERT_TRUE(byPath);
  EXPECT_EQ(byPath->DeviceName, name);

  ASSERT_EQ(::umount(media.c_str()), 0);
  clock->Advance(service::kDeviceScanPeriod);
  ASSERT_TRUE(testutil::WaitUntil([&] { return !watcher->IsLocalDevice(name); }));
  clock->Advance(service::kDeviceScanPeriod);
  clock->Advance(service::kDeviceScanPeriod);
  watcher->Stop();
  std::lock_guard l(mu);
  EXPECT_EQ(removed, (std::vector<std::string>{"u1:" + name, "u2:" + name}));
}

}  // namespace
}  // namespace sylvane
