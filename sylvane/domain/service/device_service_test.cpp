#include "sylvane/domain/service/device_service.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "sylvane/common/testing/log_capture.h"

namespace sylvane::service {
namespace {

// Records the calls; answers one bound device.
class RecordingDeviceClient final : public repo::CloudSyncDeviceClient {
 public:
  clienterror::Result<std::pair<std::vector<entity::DeviceModel>, std::string>> ListBindDevice(
      const runtime::Context&, std::int32_t limit, const std::string& marker) override {
    calls.push_back("list " + std::to_string(limit) + " '" + marker + "'");
    entity::DeviceModel d;
    d.DeviceName = "box";
    d.DeviceID = "dev-1";
    return std::pair{std::vector<entity::DeviceModel>{d}, std::string("next")};
  }
  clienterror::Error BindDevice(const runtime::Context&, entity::DeviceModel& device) override {
    calls.push_back("bind " + device.DeviceName);
    device.DeviceID = "dev-2";
    return {};
  }
  std::vector<std::string> calls;
};

class DeviceServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = LocalDeviceWatcher::New(
        ctx_, kDeviceScanPeriod, [] { return clienterror::Result<std::string>("box"); },
        [this] {
          std::lock_guard l(partsMu_);
          return clienterror::Result<std::vector<entity::DiskPartition>>(parts_);
        },
        "", log::GetDefaultLogger());
    ASSERT_TRUE(w);
    ldw_ = *w;
    ASSERT_FALSE(ldw_->Start());
    service_ = std::make_unique<DeviceServiceImpl>(ldw_, cloud_);
  }
  void TearDown() override { ldw_->Stop(); }

  void Mounted(std::vector<entity::DiskPartition> extra) {
    std::lock_guard l(partsMu_);
    parts_.resize(2);
    parts_.insert(parts_.end(), extra.begin(), extra.end());
  }

  // Never advanced: no periodic scan runs after the first.
  runtime::Context ctx_ = runtime::Context::Background(std::make_shared<runtime::FakeClock>());
  std::mutex partsMu_;  // guards parts_, read by the watcher's scans
  std::vector<entity::DiskPartition> parts_{{"/dev/a", "/", "ext4", "DRIVE_FIXED", 0x1a2b, {}, ""},
                                            {"/dev/b", "/data", "xfs", "DRIVE_FIXED", 0xc0ffee, {}, ""}};
  std::shared_ptr<LocalDeviceWatcher> ldw_;
  std::shared_ptr<RecordingDeviceClient> cloud_ = std::make_shared<RecordingDeviceClient>();
  std::unique_ptr<DeviceServiceImpl> service_;
};

TEST_F(DeviceServiceTest, FsIDOfAPathIsItsPartitionsAndIsLogged) {
  testutil::ScopedLogCapture logs;
  auto dev = service_->GetDeviceByName(ctx_, "box");
  ASSERT_TRUE(dev);
  auto id = service_->GetFSIDByPath(ctx_, *dev, "/data/docs");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "c0ffee");
  auto rec = logs.sink().Records();
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec.back().value("Message", ""), "GetPartitionByPath");
  EXPECT_EQ(rec.back().value("MountPoint", ""), "/data");
  EXPECT_EQ(rec.back().value("FSID", ""), "c0ffee");
  entity::DeviceModel empty;
  auto none = service_->GetFSIDByPath(ctx_, empty, "/data");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrFSIDNotFound));
}

// A mapping made on a disk mounted a moment before the engine's next scan
// must take the disk's id and device, not those of the file system below.
TEST_F(DeviceServiceTest, ADiskMountedSinceTheLastScanIsFoundByItsPath) {
  struct Case {
    const char* what;
    std::vector<entity::DiskPartition> mounted;
    std::string device, type, fsID;
  };
  const Case cases[] = {
      {"fixed disk",
       {{"/dev/loop0", "/mnt/disk", "ext4", "DRIVE_FIXED", 0x344c6c6acce0857, {}, ""}},
       "box",
       "mac",
       "344c6c6acce0857"},
      {"removable disk",
       {{"/dev/sdc1", "/mnt/disk", "ext4", "DRIVE_REMOVABLE", 0xabc0, {}, "Stick"}},
       "ABC0",
       "usb",
       "abc0"},
      {"unmounted again", {}, "box", "mac", "1a2b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mounted(c.mounted);
    auto dev = service_->GetDeviceByPath(ctx_, "/mnt/disk/local");
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->DeviceName, c.device);
    EXPECT_EQ(dev->DeviceType.Value, c.type);
    auto id = service_->GetFSIDByPath(ctx_, *dev, "/mnt/disk/local");
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, c.fsID);
  }
}

TEST_F(DeviceServiceTest, NamesAndCloudCalls) {
  auto missing = service_->GetDeviceByName(ctx_, "other");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrDeviceNotFound));
  entity::DeviceModel d;
  d.DeviceName = "box";
  EXPECT_TRUE(service_->IsLocalDevice(ctx_, d));
  d.DeviceName = "stick";
  EXPECT_FALSE(service_->IsLocalDevice(ctx_, d));
  auto bound = service_->ListBindDevice(ctx_);
  ASSERT_TRUE(bound);
  ASSERT_EQ(bound->size(), 1u);
  EXPECT_EQ((*bound)[0].DeviceID, "dev-1");
  EXPECT_FALSE(service_->BindDevice(ctx_, d));
  EXPECT_EQ(d.DeviceID, "dev-2");
  EXPECT_EQ(cloud_->calls, (std::vector<std::string>{"list 100 ''", "list 100 ''", "bind stick"}));
  EXPECT_TRUE(service_->UnbindDevice(ctx_, d).Is(ErrUnbindDeviceNotSupported));
  auto mount = service_->GetMountPointByFsID(ctx_, "box", "1a2b");
  ASSERT_TRUE(mount);
  EXPECT_EQ(*mount, "/");
}

TEST_F(DeviceServiceTest, ADeviceIsBoundOnceAndKeepsItsId) {
  // Bound at the cloud before (an earlier run): its id, no new binding.
  entity::DeviceModel box;
  box.DeviceName = "box";
  EXPECT_FALSE(service_->BindDevice(ctx_, box));
  EXPECT_EQ(box.DeviceID, "dev-1");
  // Bound here: the second and third ask neither list nor bind again.
  for (int i = 0; i < 3; ++i) {
    entity::DeviceModel stick;
    stick.DeviceName = "stick";
    EXPECT_FALSE(service_->BindDevice(ctx_, stick));
    EXPECT_EQ(stick.DeviceID, "dev-2");
  }
  entity::DeviceModel again;
  again.DeviceName = "box";
  EXPECT_FALSE(service_->BindDevice(ctx_, again));
  EXPECT_EQ(again.DeviceID, "dev-1");
  EXPECT_EQ(cloud_->calls, (std::vector<std::string>{"list 100 ''", "list 100 ''", "bind stick"}));
}

}  // namespace
}  // namespace sylvane::service
