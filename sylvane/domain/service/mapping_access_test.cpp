// The watcher over the real mapping service (its SQLite table, real
// folders), with fakes of the cloud and of the engines: the glue between
// them, and a mapping deleted and made again keeping its live folder.

#include "sylvane/domain/service/mapping_access.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "sylvane/common/runtime/timetext.h"
#include "sylvane/common/testing/temp_dir.h"
#include "sylvane/composition/mapping_stores.h"
#include "sylvane/domain/service/fake_engines_test_util.h"

namespace sylvane::service {
namespace {

namespace stdfs = std::filesystem;
using entity::SyncMapping;
using std::chrono::seconds;

class OneDeviceClient final : public repo::CloudSyncDeviceClient {
 public:
  clienterror::Result<std::pair<std::vector<entity::DeviceModel>, std::string>> ListBindDevice(
      const runtime::Context&, std::int32_t, const std::string&) override {
    return std::pair{bound, std::string()};
  }
  clienterror::Error BindDevice(const runtime::Context&, entity::DeviceModel& d) override {
    d.DeviceID = "dev-1";
    bound.push_back(d);
    return {};
  }
  std::vector<entity::DeviceModel> bound;
};

// The cloud's mappings: what creation registered, less what was dropped.
class ListingMappingClient final : public repo::CloudSyncMappingClient {
 public:
  explicit ListingMappingClient(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}
  clienterror::Result<std::pair<std::vector<SyncMapping>, std::string>> ListSyncMapping(
      const runtime::Context&, const entity::DeviceModel& device, std::int32_t, const std::string&) override {
    std::vector<SyncMapping> page;
    for (auto m : listed) {
      m.ID.clear();
      m.DeviceName = device.DeviceName;
      m.DeviceID = device.DeviceID;
      page.push_back(m);
    }
    return std::pair{page, std::string()};
  }
  clienterror::Error CreateSyncMapping(const runtime::Context&, SyncMapping& m) override {
    m.FsIDOnCloud = m.FsID;
    m.LocalPathOnCloud = m.LocalPath;
    m.CreatedAt = m.UpdatedAt = runtime::FormatRFC3339Milli(runtime::Time::FromSys(clock_->Now()).UTC());
    listed.push_back(m);
    return {};
  }
  clienterror::Error UpdateSyncMapping(const runtime::Context&, SyncMapping&) override { return {}; }
  clienterror::Error DeleteSyncMapping(const runtime::Context&, SyncMapping&) override {
    listed.clear();
    return {};
  }
  std::vector<SyncMapping> listed;

 private:
  std::shared_ptr<runtime::Clock> clock_;
};

class NamedRoots final : public SyncRootNameSource {
 public:
  clienterror::Result<std::string> GetFileName(const runtime::Context&, const std::string&,
                                               const std::string&) override {
    return "Root";
  }
  clienterror::Result<std::map<std::string, std::string>> BatchGetFileName(const runtime::Context&,
                                                                           const std::vector<SyncMapping>&) override {
    return std::map<std::string, std::string>{};
  }
};

class QuietCloud final : public WatcherCloud {
 public:
  std::pair<std::string, std::string> GetUserInfo() const override { return {"d1", "u1"}; }
  clienterror::Result<DrivePage> ListMyDrives(const runtime::Context&, std::int32_t, const std::string&) override {
    return DrivePage{};
  }
  clienterror::Result<std::map<std::string, SyncRootResult>> BatchGetFile(const runtime::Context&,
                                                                          const std::vector<std::string>& ids,
                                                                          const std::vector<std::string>&,
                                                                          const std::vector<std::string>&,
                                                                          const std::vector<std::string>&) override {
    std::map<std::string, SyncRootResult> out;
    for (const auto& id : ids) out[id].File = SyncRootFile{"Root", false, "p", {}};
    return out;
  }
};

class MappingAccessTest : public testutil::TempDirTest {
 protected:
  MappingAccessTest() : TempDirTest("mapaccess", true) {}

  void SetUp() override {
    TempDirTest::SetUp();
    root_ = stdfs::canonical(dir_).string();
    stdfs::create_directories(root_ + "/Docs");
    partitions_ = {{"/dev/a", "/", "ext4", "DRIVE_FIXED", 0x1a2b, {}, ""}};
    auto w = LocalDeviceWatcher::New(
        ctx_, kDeviceScanPeriod, [] { return clienterror::Result<std::string>("box"); },
        [this] { return clienterror::Result<std::vector<entity::DiskPartition>>(partitions_); }, "",
        log::GetDefaultLogger());
    ASSERT_TRUE(w);
    ldw_ = *w;
    ASSERT_FALSE(ldw_->Start());
    auto r = composition::OpenSyncMappingRepo(root_ + "/user", log::GetDefaultLogger());
    ASSERT_TRUE(r);
    SyncMappingServiceOptions o;
    o.PathFsType = mappingtest::FoldersOnExt4();
    o.DomainID = "d1";
    o.UserID = "u1";
    o.DataPath = root_ + "/data";
    o.MappingRepo = *r;
    o.Devices = std::make_shared<DeviceServiceImpl>(ldw_, devices_);
    o.CloudMappings = cloud_;
    o.RootNames = std::make_shared<NamedRoots>();
    o.Engines = engines_;
    o.OpenHistoryRepo = composition::HistoryRepoOpenerFor(log::GetDefaultLogger());
    o.Publish = [this](std::string_view topic, const SyncMapping& m) {
      published_.push_back(std::string(topic) + " " + m.StopReason);
    };
    o.Logger = log::GetDefaultLogger();
    auto s = SyncMappingServiceImpl::New(ctx_, std::move(o));
    ASSERT_TRUE(s) << s.error().Text();
    svc_ = *s;
    watcher_ = std::make_unique<SyncMappingWatcher>(ctx_, seconds(60), std::make_shared<QuietCloud>(),
                                                    std::make_shared<ServiceWatchedMappings>(svc_, engines_),
                                                    root_ + "/data", log::GetDefaultLogger());
  }
  void TearDown() override {
    watcher_.reset();
    svc_.reset();
    ldw_->Stop();
    TempDirTest::TearDown();
  }

  // Creates and starts the mapping of Docs; its engine writes its folder.
  std::string CreateAndStart(const std::string& content) {
    SyncMapping m;
    m.LocalPath = root_ + "/Docs";
    m.SyncMode = entity::SyncMode("fullsync");
    m.DriveID = "drv";
    m.SyncRootID = "r1";
    auto made = svc_->CreateSyncMapping(ctx_, m);
    EXPECT_TRUE(made) << (made ? "" : made.error().Text());
    if (!made) return "";
    const std::string id = made->GetID();
    EXPECT_TRUE(svc_->StartSyncMapping(ctx_, id));
    stdfs::create_directories(EngineDir(id));
    std::ofstream(EngineDir(id) + "/evt") << content;
    return id;
  }
  std::string EngineDir(const std::string& id) { return root_ + "/data/d1/u1/" + id; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string root_;
  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  runtime::Context ctx_ = runtime::Context::Background(clock_);
  std::vector<entity::DiskPartition> partitions_;
  std::shared_ptr<LocalDeviceWatcher> ldw_;
  std::shared_ptr<OneDeviceClient> devices_ = std::make_shared<OneDeviceClient>();
  std::shared_ptr<ListingMappingClient> cloud_ = std::make_shared<ListingMappingClient>(clock_);
  std::shared_ptr<mappingtest::FakeEngines> engines_ = std::make_shared<mappingtest::FakeEngines>();
  std::vector<std::string> published_;
  std::shared_ptr<SyncMappingServiceImpl> svc_;
  std::unique_ptr<SyncMappingWatcher> watcher_;
};

TEST_F(MappingAccessTest, RecreatedMappingKeepsItsLiveFolderThroughTheSweep) {
  const std::string id = CreateAndStart("old");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(svc_->DeleteSyncMapping(ctx_, id));
  // Made again (same folder, same cloud root: the same id) before the
  // delete's removal ran.
  ASSERT_EQ(CreateAndStart("live"), id);
  const std::string other = root_ + "/data/d1/u1/se-0123";
  stdfs::create_directories(other);

  watcher_->RemoveObsoleteDatabase();
  EXPECT_EQ(Read(EngineDir(id) + "/evt"), "live");
  EXPECT_FALSE(stdfs::exists(other));
  clock_->Advance(seconds(2));  // the delete's own removal comes late
  EXPECT_EQ(Read(EngineDir(id) + "/evt"), "live");
}

TEST_F(MappingAccessTest, MappingDroppedByTheCloudStopsAbnormallyAfterItsGrace) {
  const std::string id = CreateAndStart("x");
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(watcher_->ScanAndCompare());
  cloud_->listed.clear();
  clock_->Advance(seconds(59));
  EXPECT_FALSE(watcher_->ScanAndCompare());
  EXPECT_TRUE(published_.empty());
  clock_->Advance(seconds(1));
  EXPECT_FALSE(watcher_->ScanAndCompare());
  EXPECT_EQ(published_, (std::vector<std::string>{"EngineAbnormalStop ErrCloudSyncMappingNotExist"}));
  // Without an engine there is nothing more to stop.
  EXPECT_FALSE(watcher_->ScanAndCompare());
  EXPECT_EQ(published_.size(), 1u);
  EXPECT_EQ(std::count(engines_->calls.begin(), engines_->calls.end(), "abnormal " + id), 1);
}

}  // namespace
}  // namespace sylvane::service
