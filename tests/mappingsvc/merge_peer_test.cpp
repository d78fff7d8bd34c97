// The mapping service's merge of its table with the cloud's list, over the
// real device and mapping clients talking to the drive-service simulator.

#include <filesystem>

#include <gtest/gtest.h>

#include "sylvane/common/runtime/timetext.h"
#include "sylvane/common/testing/temp_dir.h"
#include "sylvane/composition/mapping_stores.h"
#include "sylvane/composition/sync_root_names.h"
#include "sylvane/domain/service/fake_engines_test_util.h"
#include "sylvane/domain/service/mapping_access.h"
#include "sylvane/domain/service/sync_mapping_service.h"
#include "sylvane/domain/service/sync_mapping_watcher.h"
#include "sylvane/infra/acl/cloud_clients.h"
#include "tests/vesk/sim_fixture.h"

namespace sylvane::service {
namespace {

namespace stdfs = std::filesystem;
using vesk::simtest::Json;

class MergePeerTest : public vesk::simtest::SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    ctx_ = runtime::Context::Background(clock_);
    dir_ = stdfs::temp_directory_path() / ("mergepeer_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    root_ = stdfs::canonical(dir_).string();
    vesk_ = SignedIn();
    folder_ = *State({{"op", Json("add_folder")}, {"name", Json("Docs")}}).Find("file_id")->AsString();
    deviceClient_ = std::make_shared<acl::CloudSyncDeviceClientImpl>(vesk_, log::GetDefaultLogger());
    mappingClient_ = std::make_shared<acl::CloudSyncMappingClientImpl>(vesk_, log::GetDefaultLogger());
    auto w = LocalDeviceWatcher::New(
        ctx_, kDeviceScanPeriod, [] { return clienterror::Result<std::string>("box"); },
        [] {
          return clienterror::Result<std::vector<entity::DiskPartition>>(
              std::vector<entity::DiskPartition>{{"/dev/a", "/", "ext4", "DRIVE_FIXED", 0x1a2b, {}, ""}});
        },
        "", log::GetDefaultLogger());
    ASSERT_TRUE(w);
    ldw_ = *w;
    ASSERT_FALSE(ldw_->Start());
    auto r = composition::OpenSyncMappingRepo(root_ + "/user", log::GetDefaultLogger());
    ASSERT_TRUE(r);
    repo_ = *r;
  }
  void TearDown() override {
    svc_.reset();
    if (ldw_) ldw_->Stop();
    stdfs::remove_all(dir_);
    SimFixture::TearDown();
  }

  void Bind(const std::string& name) {
    entity::DeviceModel d;
    d.DeviceName = name;
    d.DeviceType = entity::DeviceType("mac");
    ASSERT_FALSE(deviceClient_->BindDevice(ctx_, d));
  }
  // A mapping of device "box" registered at the cloud with this local path.
  void AtCloud(const std::string& localPath) {
    entity::SyncMapping m;
    m.DriveID = "1";
    m.SyncRootID = folder_;
    m.SyncMode = entity::SyncMode("fullsync");
    m.FsID = "1a2b";
    m.LocalPath = m.LocalPathOnCloud = localPath;
    m.DeviceName = "box";
    ASSERT_FALSE(mappingClient_->CreateSyncMapping(ctx_, m));
  }
  entity::SyncMapping Stored(const std::string& path) {
    entity::SyncMapping m;
    m.DeviceName = "box";
    m.DeviceID = "dev-x";
    m.FsID = m.FsIDOnCloud = "1a2b";
    m.LocalPath = m.LocalPathOnCloud = path;
    m.SyncMode = entity::SyncMode("fullsync");
    m.SyncRootID = "gone-root";
    m.DriveID = "1";
    m.CreatedAt = runtime::FormatRFC3339Milli(runtime::Time::FromSys(clock_->Now() - std::chrono::minutes(10)).UTC());
    m.GetID();
    return m;
  }

  void Build() {
    SyncMappingServiceOptions o;
    o.PathFsType = mappingtest::FoldersOnExt4();
    o.DomainID = "dom";
    o.UserID = "user-1";
    o.DataPath = root_ + "/data";
    o.MappingRepo = repo_;
    o.Devices = std::make_shared<DeviceServiceImpl>(ldw_, deviceClient_);
    o.CloudMappings = mappingClient_;
    o.RootNames = composition::NewSyncRootNames(vesk_);
    o.Engines = engines_;
    o.OpenHistoryRepo = composition::HistoryRepoOpenerFor(log::GetDefaultLogger());
    o.Logger = log::GetDefaultLogger();
    auto s = SyncMappingServiceImpl::New(ctx_, std::move(o));
    ASSERT_TRUE(s) << s.error().Text();
    svc_ = *s;
  }

  // The watcher's pass with 150 bound devices, "box" the boxAt-th of them,
  // and the running mapping at the cloud after `mappingsAhead` others of
  // "box" (with none ahead it is only stored here): the watcher stops and
  // removes nothing.
  void WatcherWith150Devices(int boxAt, int mappingsAhead) {
    stdfs::create_directories(root_ + "/Docs");
    for (int i = 0; i < 150; ++i) Bind(i == boxAt ? "box" : "other-" + std::to_string(i));
    for (int i = 0; i < mappingsAhead; ++i) AtCloud(root_ + "/elsewhere-" + std::to_string(i));
    if (mappingsAhead > 0) {
      AtCloud(root_ + "/Docs");  // merged in from the cloud's list
    } else {
      entity::SyncMapping m = Stored(root_ + "/Docs");
      m.ID.clear();
      m.SyncRootID = folder_;
      m.GetID();
      ASSERT_FALSE(repo_->InsertSyncMapping(ctx_, m));
    }
    Build();
    auto before = repo_->ListSyncMapping(ctx_);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->size(), static_cast<std::size_t>(mappingsAhead + 1));
    std::string running;
    for (const auto& m : *before) {
      if (m.LocalPath == root_ + "/Docs") running = m.ID;
    }
    ASSERT_FALSE(running.empty());
    auto started = svc_->StartSyncMapping(ctx_, running);
    ASSERT_TRUE(started) << started.error().Text();

    // Well past the grace a new mapping has.
    clock_->Advance(std::chrono::minutes(5));
    SyncMappingWatcher w(ctx_, std::chrono::seconds(60), std::make_shared<FacadeWatcherCloud>(vesk_),
                         std::make_shared<ServiceWatchedMappings>(svc_, engines_), root_ + "/data",
                         log::GetDefaultLogger());
    EXPECT_FALSE(w.ScanAndCompare());
    for (const auto& call : engines_->calls) {
      EXPECT_FALSE(call.starts_with("abnormal") || call.starts_with("stop")) << call;
    }
    EXPECT_TRUE(engines_->states.contains(running));
    auto after = repo_->ListSyncMapping(ctx_);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), before->size());
    auto m = svc_->GetSyncMapping(ctx_, running);
    ASSERT_TRUE(m);
    EXPECT_NE(m->State, "Abnormal");
    EXPECT_NE(m->State, "Stopped");
  }

  stdfs::path dir_;
  std::string root_, folder_;
  runtime::Context ctx_;  // on the fixture's clock, set in SetUp
  std::shared_ptr<vesk::v2::Vesk> vesk_;
  std::shared_ptr<acl::CloudSyncDeviceClientImpl> deviceClient_;
  std::shared_ptr<acl::CloudSyncMappingClientImpl> mappingClient_;
  std::shared_ptr<LocalDeviceWatcher> ldw_;
  std::shared_ptr<repo::SyncMappingRepo> repo_;
  std::shared_ptr<mappingtest::FakeEngines> engines_ = std::make_shared<mappingtest::FakeEngines>();
  std::shared_ptr<SyncMappingServiceImpl> svc_;
};

// The cloud's device list is one page of 100: with this machine's device
// beyond it, nothing proves a local mapping gone.
TEST_F(MergePeerTest, ManyBoundDevicesDeleteNothing) {
  for (int i = 0; i < 150; ++i) Bind(i == 120 ? "box" : "other-" + std::to_string(i));
  stdfs::create_directories(root_ + "/Docs");
  ASSERT_FALSE(repo_->InsertSyncMapping(ctx_, Stored(root_ + "/Docs")));
  Build();
  auto rows = repo_->ListSyncMapping(ctx_);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
  EXPECT_TRUE(Requests("/v2/sync_mapping/list").empty());
}

// This machine's device is on the second page of the device list: never
// listed, so nothing proves its mapping gone.
TEST_F(MergePeerTest, WatcherWithDeviceOnSecondPageStopsNothing) { WatcherWith150Devices(120, 0); }

// The device is listed, its running mapping on the second page of its
// mapping listing: the listing is read to its end and finds it.
TEST_F(MergePeerTest, WatcherWithMappingOnSecondPageStopsNothing) { WatcherWith150Devices(0, 120); }

TEST_F(MergePeerTest, ListedDeviceAddsGoodMappingsAndKeepsBadOnesAbnormal) {
  Bind("box");
  stdfs::create_directories(root_ + "/Good");
  stdfs::create_directories(root_ + "/target");
  stdfs::create_directory_symlink(root_ + "/target", root_ + "/link");
  stdfs::create_directories(root_ + "/Old");
  ASSERT_FALSE(repo_->InsertSyncMapping(ctx_, Stored(root_ + "/Old")));
  for (const std::string& p :
       {root_ + "/Good", root_ + "/Good/../target", std::string("relative/dir"), std::string("/"), root_ + "/link"}) {
    AtCloud(p);
  }
  Build();
  auto rows = svc_->ListSyncMapping(ctx_);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 5u);  // the old local one is gone from the cloud: removed
  for (const auto& m : *rows) {
    SCOPED_TRACE(m.LocalPath);
    EXPECT_NE(m.LocalPath, root_ + "/Old");
    auto r = svc_->StartSyncMapping(ctx_, m.ID);
    if (m.LocalPath == root_ + "/Good") {
      EXPECT_EQ(m.Name, "Docs");
      EXPECT_TRUE(r) << r.error().Text();
      EXPECT_EQ(engines_->StartsOf(m.ID), 1);
    } else {
      EXPECT_EQ(m.InitialState, "Abnormal");
      EXPECT_FALSE(r);
      EXPECT_EQ(engines_->StartsOf(m.ID), 0);
    }
  }
}

}  // namespace
}  // namespace sylvane::service
