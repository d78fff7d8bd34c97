/*
 * Checks the wiring from both ends: what WireEngineRecord puts into a record, and what the
 * installed factories build when called. The fixture sets up snapshots over fake repos, in-memory
 * queues, a real task manager in a temporary directory and a progress processor, then builds
 * handler pairs per mode from them. No transfer is run; the counter tests call the handlers'
 * transfer callbacks by hand and read the progress back.
 */
#include "sylvane/composition/engine_wiring.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/runtime/uuid.h"
#include "sylvane/common/vesk/facade.h"
#include "sylvane/composition/engine_task_manager.h"
#include "sylvane/domain/snapshot/store_gate.h"
#include "sylvane/domain/syncengine/components/components.h"
#include "sylvane/domain/syncengine/components/event_queue_set.h"
#include "sylvane/domain/syncengine/components/progress_processor.h"
#include "sylvane/domain/syncoperationhandler/backup_download_operation_handler.h"
#include "sylvane/domain/syncoperationhandler/backup_upload_operation_handler.h"
#include "sylvane/domain/syncoperationhandler/download_operation_handler.h"
#include "sylvane/domain/syncoperationhandler/upload_operation_handler.h"
#include "sylvane/domain/treecache/fake_repo_test_util.h"

namespace sylvane::composition {
namespace {

namespace soh = syncoperationhandler;
using entity::EntryState;
using entity::LocalSnapshotEntry;
using entity::RemoteSnapshotEntry;

TEST(WireEngineRecord, NeedsAFacade) {
  syncengine::EngineRecord rec;
  EXPECT_TRUE(WireEngineRecord(rec, {}).Is(ErrNoDriveFacade));
  // The facade is checked before the record is touched, so no hook may be set after the error.
  EXPECT_FALSE(rec.newTaskManager);
}

// Gives constant answers; the test compares just the pointer, to see that wiring does not replace
// it.
class FixedConfigStore final : public components::ConfigStore {
 public:
  bool GetEnableRapidProof(const std::string&, const std::string&) override { return true; }
  std::int64_t GetDeltaCursorExpTime() override { return 60; }
};

TEST(WireEngineRecord, FillsTheHooksAndWhatIsMissing) {
  EngineWiringOptions o;
  o.facade = vesk::v2::NewVesk("dom", "user");
  syncengine::EngineRecord rec;
  auto store = std::make_shared<FixedConfigStore>();
  rec.configStore = store;
  // An error converts to true when it holds a failure, so false here means success.
  ASSERT_FALSE(WireEngineRecord(rec, o));
  EXPECT_TRUE(rec.newTaskManager && rec.newOperationHandlers && rec.newDeltaNotify);
  EXPECT_EQ(rec.domainID, "dom") << "the signed-in user of the facade";
  EXPECT_EQ(rec.userID, "user");
  EXPECT_TRUE(rec.vesk && rec.repoFactory);
  EXPECT_EQ(rec.configStore, store) << "a store handed in stays";
}

// The mode picks the handler pair; both run over the one task manager, and
// the transfers move the direction's progress counters.
class EngineHandlersTest : public ::testing::Test {
 protected:
  // The order matters: the directories come before the root's inode is read, and the queues and
  // task manager before the progress processor that takes them. A failed ASSERT here makes gtest
  // skip the test body but still run TearDown.
  void SetUp() override {
    // A fresh name per test keeps stores left by another run from being opened.
    dir_ = std::filesystem::temp_directory_path() / ("engine-wiring-" + runtime::NewUuidString());
    std::filesystem::create_directories(dir_ / "root");
    opt_.ctx = runtime::Context::Background();
    opt_.rootPath = (dir_ / "root").string();
    // Deliberately not created here, so a later test can see that the task manager makes it.
    opt_.dbDirPath = (dir_ / "data").string();
    opt_.domainID = "dom";
    opt_.userID = "user";
    auto lroot = std::make_shared<LocalSnapshotEntry>();
    // The local root is identified by the inode of the real directory, which is why that has to
    // exist already.
    lroot->ID = *fs::GetInodeString(opt_.rootPath);
    lroot->Name = opt_.rootPath;
    lroot->Type = entity::EntryType::Dir;
    auto rroot = std::make_shared<RemoteSnapshotEntry>();
    rroot->ID = "cloud-root";
    rroot->Name = opt_.rootPath;
    rroot->Type = entity::EntryType::Dir;
    snaps_.LocalSnapshot = snapshot::NewSnapshot<LocalSnapshotEntry>(
        lroot, std::make_shared<treecache::testutil::FakeRepo<LocalSnapshotEntry>>(), log::Logger(),
        [](const auto& e) { return e->Clone(); }, [](const auto&) { return true; });
    snaps_.RemoteSnapshot = snapshot::NewSnapshot<RemoteSnapshotEntry>(
        rroot, std::make_shared<treecache::testutil::FakeRepo<RemoteSnapshotEntry>>(), log::Logger(),
        [](const auto& e) { return std::make_shared<RemoteSnapshotEntry>(*e); }, [](const auto&) { return true; });
    queues_ = components::NewMemoryEventQueueSet(opt_.ctx, log::Logger());
    wiring_.facade = vesk::v2::NewVesk("dom", "user");
    // Calls the factory and then the hook it returns, the same two steps an engine record goes
    // through.
    auto tm = NewEngineTaskManagerFunc(wiring_)(opt_, false);
    ASSERT_TRUE(tm.has_value()) << tm.error().Text();
    tm_ = *tm;
    progress_ =
        components::NewProgressProcessor(opt_.ctx, log::Logger(), std::chrono::seconds(1), queues_, tm_, {}, {});
  }
  void TearDown() override {
    // Null if SetUp stopped before the task manager was made. Destroyed before the directory is
    // removed, because its stores lie inside it.
    if (tm_) tm_->Destroy();
    std::filesystem::remove_all(dir_);
  }
  // Each call makes a new pair over the same task manager, queues and progress, with an empty
  // history set. The snapshots are read at call time, so a test that changes them has to do so
  // before building.
  components::OperationHandlerPair Build(const std::string& mode) {
    opt_.syncMode = mode;
    auto pair = NewEngineOperationHandlersFunc(wiring_)(opt_, snaps_, {}, *queues_, tm_, progress_);
    EXPECT_TRUE(pair.has_value()) << pair.error().Text();
    // A failed build yields a pair of null handlers, after the expectation above has reported the
    // reason.
    return pair ? *pair : components::OperationHandlerPair{};
  }

  std::filesystem::path dir_;
  components::Option opt_;
  components::SnapshotSet snaps_;
  components::EventQueueSetPtr queues_;
  EngineWiringOptions wiring_;
  components::TaskManagerPtr tm_;
  std::shared_ptr<components::ProgressProcessorImpl> progress_;
};

// The cast proves that the hook's result is the engine's own task manager class, the one the
// handlers hook can also cast to its operation interface.
TEST_F(EngineHandlersTest, TaskManagerIsOneObjectForBothSides) {
  EXPECT_TRUE(std::dynamic_pointer_cast<EngineTaskManager>(tm_));
  // The path is the engine's data directory, then the domain ID, then the user ID, as set in
  // SetUp.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "data" / "dom" / "user")) << "stores under the engine directory";
}

TEST_F(EngineHandlersTest, ModesGetTheirHandlers) {
  auto full = Build("fullsync");
  EXPECT_TRUE(std::dynamic_pointer_cast<soh::UploadOperationHandler>(full.upload));
  EXPECT_TRUE(std::dynamic_pointer_cast<soh::DownloadOperationHandler>(full.download));
  auto backup = Build("backup");
  EXPECT_TRUE(std::dynamic_pointer_cast<soh::BackupUploadOperationHandler>(backup.upload));
  EXPECT_TRUE(std::dynamic_pointer_cast<soh::BackupDownloadOperationHandler>(backup.download));
}

// Without the snapshots' gate a transfer could end between the turn's two
// stores and leave a local record synced with no cloud record behind it.
TEST_F(EngineHandlersTest, HandlersHoldTheSnapshotsStoreGate) {
  // Set before Build, because the gate is copied into the handler parts while the pair is made.
  // SetUp leaves it null, which would make the comparison below prove nothing.
  snaps_.Gate = std::make_shared<snapshot::StoreGate>();
  auto full = Build("fullsync");
  EXPECT_EQ(std::dynamic_pointer_cast<soh::UploadOperationHandler>(full.upload)->Base().Parts().storeGate, snaps_.Gate);
  EXPECT_EQ(std::dynamic_pointer_cast<soh::DownloadOperationHandler>(full.download)->Base().Parts().storeGate,
            snaps_.Gate);
  auto backup = Build("backup");
  EXPECT_EQ(std::dynamic_pointer_cast<soh::BackupUploadOperationHandler>(backup.upload)->Base().Parts().storeGate,
            snaps_.Gate);
}

TEST_F(EngineHandlersTest, TransfersMoveTheirDirectionsCounters) {
  auto pair = Build("fullsync");
  auto& up = std::dynamic_pointer_cast<soh::UploadOperationHandler>(pair.upload)->Base();
  auto& down = std::dynamic_pointer_cast<soh::DownloadOperationHandler>(pair.download)->Base();
  auto entry = [](EntryState s) {
    auto e = std::make_shared<LocalSnapshotEntry>();
    e->State = s;
    return e;
  };
  const auto upP = progress_->GetUploadProgress();
  const auto downP = progress_->GetDownloadProgress();
  // The expected values are the totals after the step, not its changes, so the steps depend on
  // their order.
  struct Step {
    soh::BaseOperationHandler* handler;
    EntryState state;
    std::int64_t upRunning, upDone, downRunning, downDone;
  };
  // Each direction is also given the other's begin state, which must change nothing. For
  // downloads: Downloading gives 1 running, Uploading leaves it at 1, Failed brings it to 0 with
  // none done, and a second Downloading then Synced ends at 0 running and 1 done. The upload
  // totals stay at 0 and 1 throughout those steps.
  const Step steps[] = {
      {&up, EntryState::Uploading, 1, 0, 0, 0},     {&up, EntryState::Downloading, 1, 0, 0, 0},
      {&up, EntryState::Synced, 0, 1, 0, 0},        {&down, EntryState::Downloading, 0, 1, 1, 0},
      {&down, EntryState::Uploading, 0, 1, 1, 0},   {&down, EntryState::Failed, 0, 1, 0, 0},
      {&down, EntryState::Downloading, 0, 1, 1, 0}, {&down, EntryState::Synced, 0, 1, 0, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(entity::String(s.state)));
    // Invokes the callback the wiring installed, as a handler would on a state change.
    s.handler->GetTransferCallback()("/p", entry(s.state), false);
    EXPECT_EQ(upP->GetTransferringCnt(), s.upRunning);
    EXPECT_EQ(upP->GetTransferredCnt(), s.upDone);
    EXPECT_EQ(downP->GetTransferringCnt(), s.downRunning);
    EXPECT_EQ(downP->GetTransferredCnt(), s.downDone);
  }
}

TEST_F(EngineHandlersTest, BackupDownloadsLeaveTheCountersAlone) {
  auto pair = Build("backup");
  auto& down = std::dynamic_pointer_cast<soh::BackupDownloadOperationHandler>(pair.download)->Base();
  auto e = std::make_shared<LocalSnapshotEntry>();
  e->State = EntryState::Downloading;
  // The same report raises the running count to 1 in two-way mode; here the backup handler's
  // callback ignores it.
  down.GetTransferCallback()("/p", e, false);
  EXPECT_EQ(progress_->GetDownloadProgress()->GetTransferringCnt(), 0);
}

}  // namespace
}  // namespace sylvane::composition
