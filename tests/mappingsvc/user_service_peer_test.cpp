// A user's mapping service as the composition root builds it, over the
// real cloud clients talking to the drive-service simulator and real engines
// whose components are the engine's test components: a cloud mapping merged
// in starts an engine in the user's folder, and a removed device stops it
// abnormally with the notice on the user's bus.

#include <any>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "sylvane/common/eventbus/event_bus.h"
#include "sylvane/composition/mapping_stores.h"
#include "sylvane/composition/user_mapping_service.h"
#include "sylvane/domain/service/device_service.h"
#include "sylvane/domain/syncengine/fake_components_test_util.h"
#include "sylvane/infra/acl/cloud_clients.h"
#include "tests/vesk/sim_fixture.h"

namespace sylvane::composition {
namespace {

namespace stdfs = std::filesystem;
using vesk::simtest::Json;

// Takes one sync mapping from its cloud record to a running engine and then to an abnormal stop.
// SetUp signs in, creates a cloud folder, binds the device "box" and stores the mapping in the
// cloud; the test then calls Build, which opens the local repository and composes the service over
// the same cloud session, watcher and bus. The engines' component factory notes its database
// directory in dirs_, and the bus handler puts stop notices in published_, so the test can see
// both effects. mu_ guards these two vectors.
class UserServicePeerTest : public vesk::simtest::SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    ctx_ = runtime::Context::Background(clock_);
    dir_ = stdfs::temp_directory_path() / ("usersvcpeer_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_ / "Docs");
    // canonical needs an existing path, so the directories are made first; with links resolved,
    // later string comparisons against root_ work on one spelling.
    root_ = stdfs::canonical(dir_).string();
    vesk_ = SignedIn();
    folder_ = *State({{"op", Json("add_folder")}, {"name", Json("Docs")}}).Find("file_id")->AsString();
    auto w = service::LocalDeviceWatcher::New(
        ctx_, service::kDeviceScanPeriod, [] { return clienterror::Result<std::string>("box"); },
        [] {
          return clienterror::Result<std::vector<entity::DiskPartition>>(
              std::vector<entity::DiskPartition>{{"/dev/a", "/", "ext4", "DRIVE_FIXED", 0x1a2b, {}, ""}});
        },
        "", log::GetDefaultLogger());
    ASSERT_TRUE(w);
    ldw_ = *w;
    // Start returns an error value that tests true on failure, so ASSERT_FALSE means the watcher
    // started; the other ASSERT_FALSE calls on services here read the same way.
    ASSERT_FALSE(ldw_->Start());
    deviceClient_ = std::make_shared<acl::CloudSyncDeviceClientImpl>(vesk_, log::GetDefaultLogger());
    entity::DeviceModel d;
    d.DeviceName = "box";
    d.DeviceType = entity::DeviceType("mac");
    ASSERT_FALSE(deviceClient_->BindDevice(ctx_, d));
    entity::SyncMapping m;
    m.DriveID = "1";
    m.SyncRootID = folder_;
    m.SyncMode = entity::SyncMode("fullsync");
    // The hex text of 0x1a2b, the number the watcher's partition callback reports, so the mapping
    // names a volume of this machine.
    m.FsID = "1a2b";
    m.LocalPath = m.LocalPathOnCloud = root_ + "/Docs";
    m.DeviceName = "box";
    acl::CloudSyncMappingClientImpl mappings(vesk_, log::GetDefaultLogger());
    // The mapping goes straight to the cloud while the local repository does not exist yet, so the
    // service can only learn of it by merging.
    ASSERT_FALSE(mappings.CreateSyncMapping(ctx_, m));
    ASSERT_TRUE(bus_->Subscribe("EngineAbnormalStop", eventbus::MakeHandler([this](const std::any& a) {
                                  std::lock_guard l(mu_);
                                  published_.push_back(std::any_cast<entity::SyncMapping>(a));
                                })) == clienterror::Error());
  }
  void TearDown() override {
    // The service goes first, while the watcher it uses still runs and the directory with its
    // databases still exists. ldw_ is null if SetUp ended before creating it.
    svc_.reset();
    if (ldw_) ldw_->Stop();
    stdfs::remove_all(dir_);
    SimFixture::TearDown();
  }

  void Build() {
    auto r = OpenSyncMappingRepo(root_ + "/user", log::GetDefaultLogger());
    ASSERT_TRUE(r);
    UserMappingServiceArgs a;
    a.ctx = ctx_;
    a.vesk = vesk_;
    a.dbPath = root_ + "/data";
    a.logPath = root_ + "/logs";
    a.repo = *r;
    a.devices = std::make_shared<service::DeviceServiceImpl>(ldw_, deviceClient_);
    a.logger = log::GetDefaultLogger();
    a.bus = bus_;
    // Installs the factory on an engine record; the default-constructed error it returns means
    // success.
    a.completeRecord = [this](const entity::SyncMapping&, syncengine::EngineRecord& rec) {
      rec.newComponents = [this](const components::OptionPtr& opt) -> clienterror::Result<components::ComponentsPtr> {
        opt->localRootID = "local-root";
        SYLVANE_TRY(auto c,
                    enginetest::FakeComponents::New(opt, confilictresolver::NewFullSyncConflictResolver(opt->logger)));
        std::lock_guard l(mu_);
        dirs_.push_back(opt->dbDirPath);
        return c;
      };
      return clienterror::Error();
    };
    auto s = NewUserMappingService(std::move(a));
    ASSERT_TRUE(s) << s.error().Text();
    svc_ = *s;
  }

  stdfs::path dir_;
  std::string root_, folder_;
  runtime::Context ctx_;
  std::shared_ptr<vesk::v2::Vesk> vesk_;
  std::shared_ptr<acl::CloudSyncDeviceClientImpl> deviceClient_;
  std::shared_ptr<service::LocalDeviceWatcher> ldw_;
  std::shared_ptr<eventbus::EventBus> bus_ = std::make_shared<eventbus::EventBus>();
  std::shared_ptr<service::SyncMappingServiceImpl> svc_;
  std::mutex mu_;
  std::vector<entity::SyncMapping> published_;
  std::vector<std::string> dirs_;
};

TEST_F(UserServicePeerTest, MergedMappingRunsAnEngineUntilItsDeviceGoes) {
  Build();
  auto rows = svc_->ListSyncMapping(ctx_);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const std::string id = (*rows)[0].ID;
  // SetUp sets no Name. "Docs" is what both the cloud folder and the last part of the local path
  // are called.
  EXPECT_EQ((*rows)[0].Name, "Docs");

  auto started = svc_->StartSyncMapping(ctx_, id);
  ASSERT_TRUE(started) << started.error().Text();
  {
    // The lock ends with this block: the factory and the bus handler take the same non-recursive
    // mutex, so holding it across later service calls could deadlock.
    std::lock_guard l(mu_);
    ASSERT_EQ(dirs_.size(), 1u);
    EXPECT_EQ(dirs_[0], root_ + "/data/dom/user-1/" + id);
  }
  EXPECT_TRUE(stdfs::exists(root_ + "/data/dom/user-1/id_generator"));
  // The engine and the service share one history store of the mapping.
  EXPECT_TRUE(svc_->ListSyncHistory(ctx_, id, {}));
  EXPECT_TRUE(stdfs::exists(root_ + "/data/dom/user-1/" + id + "/hst"));
  auto running = svc_->GetSyncMapping(ctx_, id);
  ASSERT_TRUE(running);
  // The exact state depends on how far the engine has got, so only the two halted states are ruled
  // out.
  EXPECT_NE(running->State, "Stopped");
  EXPECT_NE(running->State, "Abnormal");

  ASSERT_FALSE(svc_->RemoveSyncMappingByDevice(ctx_, "box"));
  auto stopped = svc_->GetSyncMapping(ctx_, id);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->State, "Abnormal");
  EXPECT_EQ(stopped->StopReason, "ErrDeviceRemoved");
  std::lock_guard l(mu_);
  // Nothing waits here, so the notice must have reached the handler by now, and exactly once.
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_EQ(published_[0].ID, id);
  EXPECT_EQ(published_[0].StopReason, "ErrDeviceRemoved");
}

}  // namespace
}  // namespace sylvane::composition
