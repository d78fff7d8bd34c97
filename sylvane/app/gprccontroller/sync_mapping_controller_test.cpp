#include "sylvane/app/gprccontroller/sync_mapping_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "sylvane/app/factory/service/fake_mapping_service_test_util.h"
#include "sylvane/app/gprccontroller/controller_fakes_test_util.h"
#include "sylvane/app/gprccontroller/stream_fakes_test_util.h"
#include "sylvane/app/grpcerror/grpc_error.h"
#include "sylvane/common/testing/wait.h"
#include "sylvane/domain/service/sync_engine_starter.h"
#include "sylvane/domain/service/sync_mapping_service.h"
#include "sylvane/proto/syncmapping.pb.h"

namespace sylvane::app::gprccontroller {
namespace {

using factory::CreatedSyncMapping;

entity::SyncMapping Mapping(std::string path, std::string state = "Sync") {
  entity::SyncMapping m;
  m.DomainID = "dom";
  m.UserID = "user";
  m.DeviceID = "dev-1";
  m.DeviceName = "disk";
  m.FsID = "fs1";
  m.LocalPath = std::move(path);
  m.SyncMode = entity::SyncMode("fullsync");
  m.SyncRootID = "root";
  m.Name = "name";
  m.State = std::move(state);
  return m;
}

std::vector<entity::SyncMapping> Mappings(int n) {
  std::vector<entity::SyncMapping> out;
  for (int i = 0; i < n; ++i) out.push_back(Mapping("/data/m" + std::to_string(i)));
  return out;
}

proto::CreateSyncMappingRequest CreateRequest() {
  proto::CreateSyncMappingRequest r;
  r.set_domainid("dom");
  r.set_userid("user");
  r.set_driveid("drive");
  r.set_devicename("disk");
  r.set_localpath("/data/photos/");
  r.set_fsid("fs1");
  r.set_syncrootfileid("root");
  return r;
}

class SyncMappingControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = std::make_shared<factory::FakeMappingService>();
    services_.service = svc_;
    svc_->onList = [this] { return listed_; };
    svc_->onCreate = [this](entity::SyncMapping m) {
      created_.push_back(m);
      m.DeviceID = "dev-1";
      return CreatedSyncMapping{m, madeByCall_};
    };
    svc_->onStart = [this](const std::string& id) -> clienterror::Result<entity::SyncMapping> {
      started_.push_back(id);
      if (startFailure_) return std::unexpected(startFailure_);
      auto m = created_.back();
      m.DeviceID = "dev-1";
      m.State = "Starting";
      return m;
    };
    svc_->onDelete = [this](const std::string& id) -> clienterror::Result<entity::SyncMapping> {
      deleted_.push_back(id);
      return entity::SyncMapping{};
    };
    SyncMappingControllerOptions o;
    o.services = &services_;
    o.clock = clock_;
    o.hasClient = [this](const std::string&, const std::string&) { return signedIn_; };
    ctl_ = std::make_unique<SyncMappingController>(o);
  }

  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  std::shared_ptr<factory::FakeMappingService> svc_;
  factory::FakeServiceFactory services_;
  std::unique_ptr<SyncMappingController> ctl_;
  std::vector<entity::SyncMapping> listed_;
  std::vector<entity::SyncMapping> created_;
  std::vector<std::string> started_, deleted_;
  clienterror::Error startFailure_;
  bool madeByCall_ = true;
  bool signedIn_ = true;
  runtime::Context ctx_ = runtime::Context::Background();
};

TEST_F(SyncMappingControllerTest, QuotaOfTenComesBeforeTheConfigurationCheck) {
  auto req = CreateRequest();
  req.mutable_config()->set_enabledelete(true);  // refused for fullsync, but only after the quota
  listed_ = Mappings(10);
  proto::CreateSyncMappingResponse resp;
  auto err = ctl_->CreateSyncMapping(ctx_, req, &resp);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "ErrSyncMappingExceedQuota");
  EXPECT_TRUE(created_.empty());

  listed_ = Mappings(9);
  err = ctl_->CreateSyncMapping(ctx_, req, &resp);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "ErrUnsupportedSyncConfig");

  req.clear_config();
  EXPECT_FALSE(ctl_->CreateSyncMapping(ctx_, req, &resp));
  ASSERT_EQ(created_.size(), 1u);
  EXPECT_EQ(resp.syncmapping().syncstate(), "Starting");
}

TEST_F(SyncMappingControllerTest, CreateConvertsTheRequestWithItsDefaults) {
  auto req = CreateRequest();
  auto* c = req.mutable_config();
  c->set_uploadroutinecount(3);
  c->add_includefileextlist(".TXT");
  c->set_setincludefileextlist(true);
  c->add_excludefileextlist(".ignored");  // no flag: neither checked nor applied
  c->add_excludefilecategorylist("image");
  c->set_setexcludefilecategorylist(true);
  proto::CreateSyncMappingResponse resp;
  ASSERT_FALSE(ctl_->CreateSyncMapping(ctx_, req, &resp));
  ASSERT_EQ(created_.size(), 1u);
  const auto& m = created_[0];
  EXPECT_EQ(m.SyncMode.Value, "fullsync");
  EXPECT_EQ(m.Name, "photos");
  EXPECT_EQ(m.SyncRootID, "root");
  EXPECT_EQ(m.FsID, "fs1");
  ASSERT_TRUE(m.SyncConfig);
  EXPECT_EQ(m.SyncConfig->UploadRoutineCount, 3u);
  EXPECT_FALSE(m.SyncConfig->UploadSpeedLimit);
  EXPECT_EQ(m.SyncConfig->IncludeFileExtMap, (entity::StringSet{{".txt", true}}));
  EXPECT_TRUE(m.SyncConfig->ExcludeFileExtMap.empty());
  EXPECT_EQ(m.SyncConfig->ExcludeFileCategoryMap, (entity::StringSet{{"image", true}}));
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(resp.syncmapping().syncmappingid(), started_[0]);
  EXPECT_EQ(resp.syncmapping().config().uploadspeedlimit(), -1);
  EXPECT_EQ(resp.syncmapping().config().downloadroutinecount(), 10u);
  EXPECT_EQ(resp.syncmapping().config().uploadroutinecount(), 3u);
}

TEST_F(SyncMappingControllerTest, FailedStartDeletesOnlyAMappingThisCallMade) {
  startFailure_ = service::ErrSyncEngineStopped;
  struct Case {
    bool made;
    std::size_t deletes;
  };
  for (auto c : {Case{true, 1}, Case{false, 0}}) {
    deleted_.clear();
    madeByCall_ = c.made;
    proto::CreateSyncMappingResponse resp;
    auto err = ctl_->CreateSyncMapping(ctx_, CreateRequest(), &resp);
    ASSERT_TRUE(err) << c.made;
    EXPECT_TRUE(err.Is(service::ErrSyncEngineStopped)) << c.made;
    ASSERT_EQ(deleted_.size(), c.deletes) << c.made;
    if (c.deletes) {
      EXPECT_EQ(deleted_[0], started_.back());
    }
    EXPECT_FALSE(resp.has_syncmapping());
  }
}

TEST(SyncConfigCheckTest, RefusesWhatTheHostMayNotAsk) {
  struct Case {
    const char* name;
    std::string mode;
    std::function<void(proto::UpdateSyncMappingConfigRequest&)> set;
    std::string want;  // "" passes
  };
  const std::vector<Case> cases = {
      {"fullsync delete", "fullsync", [](auto& r) { r.set_enabledelete(true); }, "ErrUnsupportedSyncConfig"},
      {"fullsync no delete", "fullsync", [](auto& r) { r.set_enabledelete(false); }, ""},
      {"backup delete", "backup", [](auto& r) { r.set_enabledelete(true); }, ""},
      {"min without max", "backup", [](auto& r) { r.set_syncfileminsize(100); }, "ErrInvalidSyncFileSize"},
      {"max equal min", "backup",
       [](auto& r) {
         r.set_syncfileminsize(100);
         r.set_syncfilemaxsize(100);
       },
       ""},
      {"no sizes", "backup", [](auto&) {}, ""},
      {"ext without dot", "backup",
       [](auto& r) {
         r.add_includefileextlist("txt");
         r.set_setincludefileextlist(true);
       },
       "ErrInvalidSyncFileExt"},
      {"ext without flag", "backup", [](auto& r) { r.add_includefileextlist("txt"); }, ""},
      {"empty exclude ext", "backup",
       [](auto& r) {
         r.add_excludefileextlist("");
         r.set_setexcludefileextlist(true);
       },
       "ErrInvalidSyncFileExt"},
      {"capital category", "backup",
       [](auto& r) {
         r.add_excludefilecategorylist("Image");
         r.set_setexcludefilecategorylist(true);
       },
       "ErrInvalidSyncFileCategory"},
      {"known categories", "backup",
       [](auto& r) {
         r.add_includefilecategorylist("image");
         r.add_includefilecategorylist("others");
         r.set_setincludefilecategorylist(true);
       },
       ""},
  };
  for (const auto& c : cases) {
    proto::UpdateSyncMappingConfigRequest r;
    c.set(r);
    auto err = ValidateSyncConfig(c.mode, &r);
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.name;
  }
  EXPECT_FALSE(ValidateSyncConfig("fullsync", nullptr));
}

TEST(SyncMappingUpdateOptionsTest, BoundsWorkersAndAppliesFlaggedLists) {
  proto::UpdateSyncMappingConfigRequest r;
  service::opt::SyncMappingUpdateOpt none;
  for (auto& f : GenUpdateOptFuncList(r)) f(none);
  EXPECT_TRUE(GenUpdateOptFuncList(r).empty());

  r.set_uploadroutinecount(50);
  r.set_downloadroutinecount(0);
  r.set_uploadspeedlimit(-1);
  r.set_setexcludefileextlist(true);
  r.add_includefileextlist(".jpg");  // no flag
  r.set_enabledelete(false);
  service::opt::SyncMappingUpdateOpt o;
  for (auto& f : GenUpdateOptFuncList(r)) f(o);
  EXPECT_EQ(o.UploadRoutineCount, 10u);
  EXPECT_EQ(o.DownloadRoutineCount, 0u);
  EXPECT_EQ(o.UploadSpeedLimit, -1);
  EXPECT_FALSE(o.DownloadSpeedLimit);
  ASSERT_TRUE(o.ExcludeFileExtList);
  EXPECT_TRUE(o.ExcludeFileExtList->empty());
  EXPECT_FALSE(o.IncludeFileExtList);
  EXPECT_EQ(o.EnableDelete, false);
}

TEST(SyncMappingProgressPeriodTest, ClampsToTheAllowedRange) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<std::int64_t, runtime::Duration>> cases = {
      {0, milliseconds(2000)},      {-5, milliseconds(2000)},    {100, milliseconds(2000)},
      {499, milliseconds(2000)},    {500, milliseconds(500)},    {1234, milliseconds(1234)},
      {60000, milliseconds(60000)}, {60001, milliseconds(2000)}, {70000, milliseconds(2000)}};
  for (auto [in, want] : cases) EXPECT_EQ(ProgressPeriod(in), want) << in;
}

TEST_F(SyncMappingControllerTest, ProgressInfoByMappingState) {
  auto engine = std::make_shared<FakeEngineView>();
  std::string missing;
  svc_->onEngine = [&](const std::string& id) -> clienterror::Result<factory::SyncEngineViewPtr> {
    if (id == missing) return std::unexpected(clienterror::Error(service::ErrSyncEngineStopped));
    return engine;
  };
  auto abnormal = Mapping("/a", "Abnormal");
  abnormal.StopReason = "ErrDeviceRemoved";
  abnormal.LastSyncTime = "2024-01-01T00:00:00.000Z";
  proto::ProgressInfo info;
  ASSERT_FALSE(SyncMappingProgressToProto(ctx_, *svc_, abnormal, &info));
  EXPECT_EQ(info.syncstate(), "Abnormal");
  EXPECT_EQ(info.stopreason(), "ErrDeviceRemoved");
  EXPECT_FALSE(info.has_localtoremoteprogress());
  EXPECT_EQ(info.lastsynctime(), "");
  EXPECT_EQ(info.summaryprogress(), 0);

  // Nothing to do in either direction: 100.
  info.Clear();
  ASSERT_FALSE(SyncMappingProgressToProto(ctx_, *svc_, Mapping("/b"), &info));
  EXPECT_EQ(info.syncstate(), "Sync");
  EXPECT_EQ(info.summaryprogress(), 100);

  engine->up->AddTotalSize(1000);
  engine->up->SetTransferredSize(250);
  engine->up->AddProcessedEventCount(7);
  engine->up->AddOperationToHandle(2);
  engine->up->SetQueueLength(1);
  engine->down->AddOperationToHandle(2);
  engine->down->SetQueueLength(1);
  engine->down->AddProcessedEventCount(7);
  engine->up->SetTaskCnt(5);
  engine->up->SetFailedTaskCnt(2);
  engine->down->SetFailedTaskCnt(1);
  info.Clear();
  ASSERT_FALSE(SyncMappingProgressToProto(ctx_, *svc_, Mapping("/b"), &info));
  EXPECT_LT(info.summaryprogress(), 100);
  EXPECT_EQ(info.localtoremoteprogress().operationtohandle(), 2 + 1 + 7);
  EXPECT_EQ(info.remotetolocalprogress().operationtohandle(), 2 + 1);
  EXPECT_EQ(info.localtoremoteprogress().transfertaskcnt(), 3);
  EXPECT_EQ(info.failedtaskcnt(), 3);

  engine->state = 5;  // Completed, whatever the counters say
  info.Clear();
  ASSERT_FALSE(SyncMappingProgressToProto(ctx_, *svc_, Mapping("/b"), &info));
  EXPECT_EQ(info.syncstate(), "Completed");
  EXPECT_EQ(info.summaryprogress(), 100);

  auto gone = Mapping("/c");
  missing = gone.GetID();
  info.Clear();
  EXPECT_TRUE(SyncMappingProgressToProto(ctx_, *svc_, gone, &info));
}

TEST_F(SyncMappingControllerTest, ProgressStreamRefusesAUserWhoIsNotSignedIn) {
  signedIn_ = false;
  FakeServerStream<proto::SyncMappingProgressResponse> stream;
  proto::SyncMappingProgressRequest req;
  req.set_domainid("dom");
  req.set_userid("user");
  auto err = ctl_->SyncMappingProgress(req, stream);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "NoCredential");
  EXPECT_EQ(stream.Writes(), 0u);
}

TEST_F(SyncMappingControllerTest, ProgressStreamSendsOncePerPeriodUntilTheCallEnds) {
  auto engine = std::make_shared<FakeEngineView>();
  svc_->onEngine = [&](const std::string&) -> clienterror::Result<factory::SyncEngineViewPtr> { return engine; };
  listed_ = {Mapping("/a"), Mapping("/b", "Stopped")};
  FakeServerStream<proto::SyncMappingProgressResponse> stream;
  proto::SyncMappingProgressRequest req;
  req.set_domainid("dom");
  req.set_userid("user");
  req.set_interval(100);  // out of range: 2000 ms
  clienterror::Error result = clienterror::Plain("not ended");
  std::thread t([&] { result = ctl_->SyncMappingProgress(req, stream); });
  ASSERT_TRUE(clock_->WaitForPending(2));  // the period and the end poll
  clock_->Advance(std::chrono::milliseconds(1999));
  ASSERT_TRUE(clock_->WaitForPending(2));
  EXPECT_EQ(stream.Writes(), 0u);  // nothing before the first period
  clock_->Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(testutil::WaitUntil([&] { return stream.Writes() == 1; }));
  auto msg = stream.Written()[0];
  EXPECT_EQ(msg.domainid(), "dom");
  ASSERT_EQ(msg.progressinfolist_size(), 2);
  EXPECT_EQ(msg.progressinfolist(1).syncstate(), "Stopped");
  stream.Cancel();
  ASSERT_TRUE(clock_->WaitForPending(2));
  clock_->Advance(std::chrono::seconds(1));
  t.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(stream.Writes(), 1u);
}

TEST_F(SyncMappingControllerTest, ListEchoesTheUserAndComputesIds) {
  proto::ListSyncMappingRequest req;
  req.set_domainid("dom");
  req.set_userid("user");
  proto::ListSyncMappingResponse resp;
  ASSERT_FALSE(ctl_->ListSyncMapping(ctx_, req, &resp));
  EXPECT_EQ(resp.domainid(), "dom");
  EXPECT_EQ(resp.userid(), "user");
  EXPECT_EQ(resp.syncmappinglist_size(), 0);

  listed_ = {Mapping("/x")};
  ASSERT_FALSE(ctl_->ListSyncMapping(ctx_, req, &resp));
  ASSERT_EQ(resp.syncmappinglist_size(), 1);
  auto fresh = Mapping("/x");
  ASSERT_FALSE(fresh.GetID().empty());
  EXPECT_EQ(resp.syncmappinglist(0).syncmappingid(), fresh.GetID());
}

TEST_F(SyncMappingControllerTest, ServiceErrorsReachTheHostAsTheirText) {
  services_.failure = clienterror::Plain("ErrCannotBuild");
  proto::GetSyncMappingRequest req;
  proto::GetSyncMappingResponse resp;
  auto err = ctl_->GetSyncMapping(ctx_, req, &resp);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "ErrCannotBuild");

  services_.failure = {};
  svc_->onGet = [](const std::string&) -> clienterror::Result<entity::SyncMapping> {
    return std::unexpected(clienterror::Error(service::ErrSyncMappingNotFound));
  };
  err = ctl_->GetSyncMapping(ctx_, req, &resp);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "ErrSyncMappingNotFound");
}

TEST_F(SyncMappingControllerTest, UpdateChecksAgainstTheStoredMode) {
  auto stored = Mapping("/x");
  svc_->onGet = [&](const std::string&) -> clienterror::Result<entity::SyncMapping> { return stored; };
  std::vector<service::opt::UpdateOptFunc> got;
  svc_->onUpdate =
      [&](const std::string&,
          const std::vector<service::opt::UpdateOptFunc>& opts) -> clienterror::Result<entity::SyncMapping> {
    got = opts;
    auto m = stored;
    m.SyncConfig = std::make_shared<entity::SyncConfig>();
    service::opt::SyncMappingUpdateOpt o;
    for (auto& f : opts) f(o);
    o.UpdateSyncMappingConfig(m.SyncConfig.get());
    return m;
  };
  proto::UpdateSyncMappingConfigRequest req;
  req.set_enabledelete(true);
  proto::UpdateSyncMappingConfigResponse resp;
  auto err = ctl_->UpdateSyncMappingConfig(ctx_, req, &resp);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "ErrUnsupportedSyncConfig");
  EXPECT_TRUE(got.empty());

  req.clear_enabledelete();
  req.set_uploadroutinecount(50);
  ASSERT_FALSE(ctl_->UpdateSyncMappingConfig(ctx_, req, &resp));
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(resp.syncmapping().config().uploadroutinecount(), 10u);
}

}  // namespace
}  // namespace sylvane::app::gprccontroller
