// End to end on a temporary folder: the real local watcher, scans, queues,
// processors, handlers of events, snapshots and turn loop, with doubles for
// the drive listing, the cloud change feed, the task manager and the
// operation handlers.

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "sylvane/common/idgenerator/id_generator.h"
#include "sylvane/common/runtime/uuid.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/domain/syncengine/components/base_components.h"
#include "sylvane/domain/syncengine/components/errors.h"
#include "sylvane/domain/syncengine/sync_engine.h"
#include "sylvane/domain/testdoubles/engine_neighbours_test_util.h"
#include "sylvane/domain/testdoubles/vesk_test_util.h"

namespace sylvane::syncengine {
namespace {

using syncoperation::OperationAction;
using syncoperation::SyncOperationPtr;

std::size_t E2eThreads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::string E2eShell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 512> buf{};
  while (fgets(buf.data(), static_cast<int>(buf.size()), p) != nullptr) out += buf.data();
  pclose(p);
  return out;
}

// The cloud change feed as the engine sees it: a watcher whose records the
// test delivers on a thread of the test's own.
class FeedWatcher final : public watcher::Watcher {
 public:
  explicit FeedWatcher(watcher::EventHandleFunc h) : handler_(std::move(h)) {}
  std::string GetID() const override { return "cloud"; }
  clienterror::Error Init() override { return {}; }
  void RegisterEventHandler(watcher::EventHandleFunc h) override { handler_ = std::move(h); }
  clienterror::Error Start() override { return {}; }
  clienterror::Error Stop() override { return {}; }
  void Deliver(const fsevent::EventPtr& e) { handler_(runtime::Context::Background(), e); }

 private:
  watcher::EventHandleFunc handler_;
};

class EngineE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = std::filesystem::temp_directory_path() / ("engine-e2e-" + runtime::NewUuidString());
    root_ = (base_ / "root").string();
    std::filesystem::create_directories(root_);
    { std::ofstream(root_ + "/pre.txt") << "already here"; }
    // The process clock's timer thread is shared by the whole process and
    // outlives every engine: start it before counting.
    auto clock = runtime::SystemClock();
    (void)clock->Cancel(clock->ScheduleAt(clock->SteadyNow() + std::chrono::hours(1), [] {}));
    threadsBefore_ = E2eThreads();
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  // Waits until the handler of the direction has taken an operation for the
  // path (relative to the root).
  SyncOperationPtr WaitOp(bool upload, const std::string& rel) {
    std::unique_lock l(mu_);
    SyncOperationPtr found;
    cv_.wait(l, [&] {
      for (const auto& op : (upload ? up_ : down_))
        if (op->LocalPath == root_ + "/" + rel) found = op;
      return found != nullptr;
    });
    return found;
  }

  std::filesystem::path base_;
  std::string root_;
  std::size_t threadsBefore_ = 0;
  EngineRecord MakeRecord() {
    EngineRecord rec;
    rec.syncRootID = "cloud-root";
    rec.vesk = vesk_;
    rec.idGenerator = std::make_shared<idgenerator::IDGeneratorImpl>("e2e", 3);
    rec.domainID = "d";
    rec.userID = "u";
    rec.newTaskManager = [tm = tm_](const components::Option&,
                                    bool) -> clienterror::Result<components::TaskManagerPtr> { return tm; };
    rec.newCloudWatcher = [this](const components::Option&, watcher::EventHandleFunc h, watcher::AbnormalStopCallback) {
      std::lock_guard l(mu_);
      feed_ = std::make_shared<FeedWatcher>(std::move(h));
      return feed_;
    };
    rec.newOperationHandlers = [this](const components::Option& opt, const components::SnapshotSet& snaps,
                                      const components::HistoryRepoSet&, const components::EventQueueSet&,
                                      const components::TaskManagerPtr&,
                                      const std::shared_ptr<components::ProgressProcessor>&)
        -> clienterror::Result<components::OperationHandlerPair> {
      auto up = std::make_shared<testdoubles::FakeOperationHandler>("e2e-up");
      if (crashOn_) up->SetCrashHook([name = crashOn_](const SyncOperationPtr& op) { return op->Name == name; });
      auto down = std::make_shared<testdoubles::FakeOperationHandler>("e2e-down");
      up->SetAbnormalFunc(opt.abnormalFunc);
      down->SetAbnormalFunc(opt.abnormalFunc);
      auto local = snaps.LocalSnapshot;
      up->SetOperationHook([this, local](const SyncOperationPtr& op) {
        // As a finished upload would: the local entry becomes Synced.
        if (auto e = local->GetFileByPath(runtime::Context::Background(), op->LocalPath)) {
          (*e)->State = entity::EntryState::Synced;
          (void)local->UpdateEntryByPath(runtime::Context::Background(), op->LocalPath, *e);
        }
        std::lock_guard l(mu_);
        up_.push_back(op);
        if (op->Action != OperationAction::NoOp)
          upOrder_.push_back(std::string(syncoperation::String(op->Action)) + " " + op->LocalPath.substr(root_.size()));
        cv_.notify_all();
      });
      down->SetOperationHook([this](const SyncOperationPtr& op) {
        std::lock_guard l(mu_);
        down_.push_back(op);
        cv_.notify_all();
      });
      return components::OperationHandlerPair{up, down};
    };
    return rec;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SyncOperationPtr> up_, down_;
  std::vector<std::string> upOrder_;
  std::shared_ptr<FeedWatcher> feed_;
  std::shared_ptr<testdoubles::FakeVesk> vesk_ = std::make_shared<testdoubles::FakeVesk>();
  std::shared_ptr<testdoubles::FakeTaskManager> tm_ = std::make_shared<testdoubles::FakeTaskManager>();
  const char* crashOn_ = nullptr;
  // Waits for the engine to reach a state through its state callback.
  void WaitState(BaseSyncEngine& e, SyncEngineState s) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return e.GetState() == s; });
  }
};

TEST_F(EngineE2E, LocalAndCloudChangesReachTheirHandlers) {
  auto tm = tm_;
  EngineRecord rec = MakeRecord();
  auto engine = NewFullSyncEngine(runtime::Context::Background(), (base_ / "data").string(), root_, "drive", rec);
  ASSERT_FALSE(engine->Init()) << "init";
  EXPECT_TRUE(engine->Base().GetOption()->combineScan) << "first start: no cursor, side-by-side scan";
  ASSERT_FALSE(engine->Base().Start());

  // The first scan finds the file that was there before the start.
  EXPECT_EQ(WaitOp(true, "pre.txt")->Action, OperationAction::Create);

  // Local changes through the watcher.
  std::filesystem::create_directories(root_ + "/dir1");
  { std::ofstream(root_ + "/dir1/f.txt") << "new content"; }
  auto folder = WaitOp(true, "dir1");
  auto file = WaitOp(true, "dir1/f.txt");
  EXPECT_EQ(folder->Action, OperationAction::Create);
  EXPECT_EQ(folder->Type, 1);
  EXPECT_EQ(file->Type, 0);
  {
    std::lock_guard l(mu_);
    auto pos = [&](const std::string& s) { return std::find(upOrder_.begin(), upOrder_.end(), s) - upOrder_.begin(); };
    EXPECT_LT(pos("Create /dir1"), pos("Create /dir1/f.txt")) << "the folder before its content";
  }

  // A record of the cloud feed reaches the download handler.
  auto cloudEvt = fsevent::NewCloudNotifyEvent("cloud.txt", "cid-1", "cloud-root", fsevent::EventAction::Create, false);
  cloudEvt->DriveID = "drive";
  cloudEvt->Size = 3;
  cloudEvt->RevisionID = "rev1";
  cloudEvt->DeltaCursor = "cursor-42";
  cloudEvt->ID = rec.idGenerator->GenSequenceID();
  cloudEvt->CloudModifyTime = runtime::Time::Now(*runtime::SystemClock());
  {
    std::shared_ptr<FeedWatcher> feed;
    {
      std::lock_guard l(mu_);
      feed = feed_;
    }
    ASSERT_TRUE(feed);
    runtime::Thread feeder("cloud-feed", [feed, cloudEvt] { feed->Deliver(cloudEvt); });
  }
  auto dl = WaitOp(false, "cloud.txt");
  EXPECT_EQ(dl->Action, OperationAction::Create);
  EXPECT_EQ(dl->FileID, "cid-1");

  // One more local change makes one more turn, which stores what the
  // earlier turns left in the snapshots and the cursor.
  { std::ofstream(root_ + "/last.txt") << "x"; }
  WaitOp(true, "last.txt");
  engine->Base().Stop();
  EXPECT_EQ(engine->Base().GetState(), SyncEngineState::Stopped);
  const std::string data = (base_ / "data").string();
  const auto cursor = E2eShell("sqlite3 '" + data + "/cursor' .dump");
  EXPECT_NE(cursor.find("cursor-42"), std::string::npos) << cursor;
  const auto lsnp = E2eShell("sqlite3 '" + data + "/lsnp' .dump");
  EXPECT_NE(lsnp.find("pre.txt"), std::string::npos) << lsnp;
  EXPECT_TRUE(std::filesystem::exists(data + "/evt/evt"));
  EXPECT_TRUE(std::filesystem::exists(data + "/dlhst")) << "no history repositories handed in: own files";
  const auto calls = tm->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Destroy"), calls.end()) << "the task manager goes with Stop";
  engine.reset();
  std::string names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string n;
    std::getline(comm, n);
    names += n + " ";
  }
  EXPECT_EQ(E2eThreads(), threadsBefore_) << names;
}

}  // namespace
}  // namespace sylvane::syncengine

namespace sylvane::syncengine {
namespace {

// The local root goes away: the watcher's reader reports it on its own
// thread; the stop must complete although the loop waits in its pass.
TEST_F(EngineE2E, RemovedRootStopsTheEngineFromTheWatcherThread) {
  EngineRecord rec = MakeRecord();
  auto engine = NewFullSyncEngine(runtime::Context::Background(), (base_ / "data").string(), root_, "drive", rec);
  engine->Base().RegisterSyncStateChangeCallback([this](SyncEngineState, SyncEngineState, const clienterror::Error&) {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  ASSERT_FALSE(engine->Init());
  ASSERT_FALSE(engine->Base().Start());
  WaitOp(true, "pre.txt");
  std::filesystem::remove_all(root_);
  WaitState(engine->Base(), SyncEngineState::Abnormal);
  EXPECT_TRUE(engine->Base().GetStopReason().Is(components::ErrLocalRootPathRemoved))
      << engine->Base().GetStopReason().Text();
  engine->Base().Stop();
  engine.reset();
  EXPECT_EQ(E2eThreads(), threadsBefore_);
}

// The upload handler crashes on its own thread while the turn waits for it.
TEST_F(EngineE2E, HandlerCrashStopsTheEngine) {
  crashOn_ = "pre.txt";
  EngineRecord rec = MakeRecord();
  auto engine = NewFullSyncEngine(runtime::Context::Background(), (base_ / "data").string(), root_, "drive", rec);
  engine->Base().RegisterSyncStateChangeCallback([this](SyncEngineState, SyncEngineState, const clienterror::Error&) {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  ASSERT_FALSE(engine->Init());
  ASSERT_FALSE(engine->Base().Start());
  WaitState(engine->Base(), SyncEngineState::Abnormal);
  EXPECT_TRUE(engine->Base().GetStopReason().Is(testdoubles::ErrOperationHandlerCrashed));
  engine.reset();
  EXPECT_EQ(E2eThreads(), threadsBefore_);
}

}  // namespace
}  // namespace sylvane::syncengine

namespace sylvane::syncengine {
namespace {

// The side-by-side scan cannot list the cloud folder: the scan is not
// complete, so no cursor is saved and the next start scans again.
TEST_F(EngineE2E, FailedCloudListingKeepsTheScanPending) {
  vesk_->SetFailHook([](const testdoubles::FakeVesk::Call&, int) { return clienterror::Plain("listing refused"); });
  EngineRecord rec = MakeRecord();
  auto sink = std::make_shared<::sylvane::testutil::CaptureSink>();
  log::CoreOptions logOpts;
  logOpts.sink = sink;
  rec.logger = log::Logger(logOpts);
  auto engine = NewFullSyncEngine(runtime::Context::Background(), (base_ / "data").string(), root_, "drive", rec);
  ASSERT_FALSE(engine->Init());
  ASSERT_FALSE(engine->Base().Start());
  auto cloudEvt = fsevent::NewCloudNotifyEvent("c.txt", "cid-7", "cloud-root", fsevent::EventAction::Create, false);
  cloudEvt->DeltaCursor = "cursor-9";
  cloudEvt->ID = rec.idGenerator->GenSequenceID();
  {
    std::shared_ptr<FeedWatcher> feed;
    {
      std::lock_guard l(mu_);
      feed = feed_;
    }
    runtime::Thread feeder("cloud-feed", [feed, cloudEvt] { feed->Deliver(cloudEvt); });
  }
  WaitOp(false, "c.txt");
  { std::ofstream(root_ + "/after.txt") << "x"; }
  WaitOp(true, "after.txt");  // a later complete turn
  engine->Base().Stop();
  const auto cursor = E2eShell("sqlite3 '" + (base_ / "data").string() + "/cursor' .dump");
  EXPECT_EQ(cursor.find("cursor-9"), std::string::npos) << cursor;
  const auto messages = sink->Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "CombineScanIncomplete"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "SaveDeltaSkippedScanIncomplete"), messages.end());
  engine.reset();
  EXPECT_EQ(E2eThreads(), threadsBefore_);
}

}  // namespace
}  // namespace sylvane::syncengine
