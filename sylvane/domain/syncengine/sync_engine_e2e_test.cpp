// End to end on a temporary folder: the real local watcher, scans, queues,
// processors, handlers of events, snapshots and turn loop, with doubles for
// the drive listing, the cloud change feed, the task manager and the
// operation handlers.

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "sylvane/common/testing/wait.h"
#include "sylvane/common/idgenerator/id_generator.h"
#include "sylvane/common/runtime/uuid.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/composition/repo_factory.h"
#include "sylvane/domain/syncengine/components/base_components.h"
#include "sylvane/domain/syncengine/components/errors.h"
#include "sylvane/domain/syncengine/sync_engine.h"
#include "sylvane/domain/testdoubles/delta_notify_test_util.h"
#include "sylvane/domain/testdoubles/engine_neighbours_test_util.h"
#include "sylvane/domain/testdoubles/vesk_test_util.h"
#include "sylvane/domain/watcher/cloud/vesk_file_watcher.h"

namespace sylvane::syncengine {
namespace {

using syncoperation::OperationAction;
using syncoperation::SyncOperationPtr;

std::string E2eShell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 512> buf{};
  while (fgets(buf.data(), static_cast<int>(buf.size()), p) != nullptr) out += buf.data();
  pclose(p);
  return out;
}

// A record of the cloud change feed for one new file in the sync root.
vesk::DeltaEventPtr NewFileRecord(const std::string& name, const std::string& id, const std::string& cursor) {
  vesk::FileInfo f;
  f.DriveID = "drive";
  f.FileID = id;
  f.Name = name;
  f.ParentFileID = "cloud-root";
  f.RevisionID = "rev1";
  f.Size = 3;
  f.Type = "file";
  f.UpdatedAt = "2026-12-01T10:00:00.000Z";
  return testdoubles::DeltaRecord("create", f, cursor);
}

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
    threadsBefore_ = ::sylvane::testutil::ThreadIds();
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
  std::set<long> threadsBefore_;
  EngineRecord MakeRecord() {
    EngineRecord rec;
    rec.syncRootID = "cloud-root";
    rec.vesk = vesk_;
    rec.idGenerator = std::make_shared<idgenerator::IDGeneratorImpl>("e2e", 3);
    rec.domainID = "d";
    rec.userID = "u";
    rec.repoFactory = composition::NewRepoFactory();
    rec.newTaskManager = [tm = tm_](const components::Option&,
                                    bool) -> clienterror::Result<components::TaskManagerPtr> { return tm; };
    rec.newDeltaNotify = [this](const runtime::Context&, const std::shared_ptr<vesk::Vesk>& client,
                                const std::string& driveID, const std::string& syncRootID, int limit,
                                const std::string& cursor, const log::Logger&) {
      std::lock_guard l(mu_);
      feedArgs_ = driveID + "|" + syncRootID + "|" + std::to_string(limit) + "|" + cursor + "|" +
                  (client == vesk_ ? "client" : "other");
      feed_ = std::make_shared<testdoubles::FakeDeltaNotify>();
      feed_->SetInitError(feedInitErr_);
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
  std::shared_ptr<testdoubles::FakeDeltaNotify> feed_;
  std::string feedArgs_;
  clienterror::Error feedInitErr_;
  std::shared_ptr<testdoubles::FakeDeltaNotify> Feed() {
    std::lock_guard l(mu_);
    return feed_;
  }
  std::shared_ptr<testdoubles::FakeVesk> vesk_ = std::make_shared<testdoubles::FakeVesk>();
  std::shared_ptr<testdoubles::FakeTaskManager> tm_ = std::make_shared<testdoubles::FakeTaskManager>();
  const char* crashOn_ = nullptr;
  // A full-sync engine over the test's folders whose state changes wake
  // WaitState.
  std::unique_ptr<SyncEngine> NewWatchedEngine(const EngineRecord& rec) {
    auto engine = NewFullSyncEngine(runtime::Context::Background(), (base_ / "data").string(), root_, "drive", rec);
    engine->Base().RegisterSyncStateChangeCallback([this](SyncEngineState, SyncEngineState, const clienterror::Error&) {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    return engine;
  }
  // Waits for the engine to reach a state through its state callback.
  void WaitState(BaseSyncEngine& e, SyncEngineState s) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return e.GetState() == s; });
  }
  bool WaitStateFor(BaseSyncEngine& e, SyncEngineState s, std::chrono::seconds guard) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, guard, [&] { return e.GetState() == s; });
  }
  // The operation of that action for the path, once the handler took it.
  SyncOperationPtr WaitOpAction(bool upload, const std::string& rel, OperationAction action) {
    std::unique_lock l(mu_);
    SyncOperationPtr found;
    cv_.wait(l, [&] {
      for (const auto& op : (upload ? up_ : down_))
        if (op->LocalPath == root_ + "/" + rel && op->Action == action) found = op;
      return found != nullptr;
    });
    return found;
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
  EXPECT_EQ(feedArgs_, "drive|cloud-root|100||client") << "the feed of the mapping, from no cursor";
  ASSERT_TRUE(Feed());
  Feed()->Feed(NewFileRecord("cloud.txt", "cid-1", "cursor-42"));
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
  EXPECT_TRUE(::sylvane::testutil::WaitUntil([&] {
    return ::sylvane::testutil::ThreadsStartedSince(threadsBefore_) == 0;
  })) << names;
}

}  // namespace
}  // namespace sylvane::syncengine

namespace sylvane::syncengine {
namespace {

// The local root goes away: the watcher's reader reports it on its own
// thread; the stop must complete although the loop waits in its pass.
TEST_F(EngineE2E, RemovedRootStopsTheEngineFromTheWatcherThread) {
  EngineRecord rec = MakeRecord();
  auto engine = NewWatchedEngine(rec);
  ASSERT_FALSE(engine->Init());
  ASSERT_FALSE(engine->Base().Start());
  WaitOp(true, "pre.txt");
  std::filesystem::remove_all(root_);
  WaitState(engine->Base(), SyncEngineState::Abnormal);
  EXPECT_TRUE(engine->Base().GetStopReason().Is(components::ErrLocalRootPathRemoved))
      << engine->Base().GetStopReason().Text();
  engine->Base().Stop();
  engine.reset();
  EXPECT_TRUE(
      ::sylvane::testutil::WaitUntil([&] { return ::sylvane::testutil::ThreadsStartedSince(threadsBefore_) == 0; }));
}

// The root emptied by a user's delete first (that delete goes to the cloud,
// with the root still there), then removed itself: nothing is left inside to
// delete, so only the watch's report of the root's removal can stop the
// engine, and nothing the engine keeps of the root may hold that report
// back.
TEST_F(EngineE2E, EmptiedRootRemovedLaterStopsTheEngine) {
  EngineRecord rec = MakeRecord();
  auto engine = NewWatchedEngine(rec);
  ASSERT_FALSE(engine->Init());
  ASSERT_FALSE(engine->Base().Start());
  WaitOp(true, "pre.txt");
  std::filesystem::remove(root_ + "/pre.txt");
  auto del = WaitOpAction(true, "pre.txt", OperationAction::Delete);
  ASSERT_TRUE(del);
  std::filesystem::remove(root_);
  // Hang guard only: ten times the quiet time of a pass.
  ASSERT_TRUE(WaitStateFor(engine->Base(), SyncEngineState::Abnormal, std::chrono::seconds(10)))
      << "no stop after the root's removal";
  EXPECT_TRUE(engine->Base().GetStopReason().Is(components::ErrLocalRootPathRemoved))
      << engine->Base().GetStopReason().Text();
  engine->Base().Stop();
}

// The root removed and made again at once (a restore, a tool rewriting the
// folder), so that no look at the path finds it missing: the deletes of its
// removal never reach the upload handler, and the engine stops for its root.
TEST_F(EngineE2E, RootRemovedAndMadeAgainStopsWithoutDeletes) {
  std::filesystem::create_directories(root_ + "/d");
  for (int i = 0; i < 5; ++i) std::ofstream(root_ + "/d/f" + std::to_string(i)) << i;
  EngineRecord rec = MakeRecord();
  auto engine = NewWatchedEngine(rec);
  ASSERT_FALSE(engine->Init());
  ASSERT_FALSE(engine->Base().Start());
  WaitOp(true, "pre.txt");
  WaitOp(true, "d/f4");
  E2eShell("rm -rf '" + root_ + "' && mkdir '" + root_ + "'");
  WaitState(engine->Base(), SyncEngineState::Abnormal);
  EXPECT_TRUE(engine->Base().GetStopReason().Is(components::ErrLocalRootPathRemoved))
      << engine->Base().GetStopReason().Text();
  engine->Base().Stop();
  std::lock_guard l(mu_);
  for (const auto& op : up_) EXPECT_NE(op->Action, OperationAction::Delete) << op->LocalPath;
}

// The upload handler crashes on its own thread while the turn waits for it.
TEST_F(EngineE2E, HandlerCrashStopsTheEngine) {
  crashOn_ = "pre.txt";
  EngineRecord rec = MakeRecord();
  auto engine = NewWatchedEngine(rec);
  ASSERT_FALSE(engine->Init());
  ASSERT_FALSE(engine->Base().Start());
  WaitState(engine->Base(), SyncEngineState::Abnormal);
  EXPECT_TRUE(engine->Base().GetStopReason().Is(testdoubles::ErrOperationHandlerCrashed));
  engine.reset();
  EXPECT_TRUE(
      ::sylvane::testutil::WaitUntil([&] { return ::sylvane::testutil::ThreadsStartedSince(threadsBefore_) == 0; }));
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
  ASSERT_TRUE(Feed());
  Feed()->Feed(NewFileRecord("c.txt", "cid-7", "cursor-9"));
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
  EXPECT_TRUE(
      ::sylvane::testutil::WaitUntil([&] { return ::sylvane::testutil::ThreadsStartedSince(threadsBefore_) == 0; }));
}

}  // namespace
}  // namespace sylvane::syncengine

namespace sylvane::syncengine {
namespace {

// The feed cannot check the sync root at Init: the engine reports the
// mapping's own error and stops abnormally.
TEST_F(EngineE2E, CloudRootProblemsAtInit) {
  struct Case {
    clienterror::Error feedErr;
    clienterror::Error want;
    std::string_view text;
  };
  const Case cases[] = {
      {clienterror::New(vesk::ErrFileNotFound, "trashed"), components::ErrSyncRootPathRemoved, "ErrSyncRootIDRemoved"},
      {clienterror::New(vesk::ErrForbiddenNoPermissionFile, "denied"), components::ErrCloudRootPathNoPermission,
       "ForbiddenNoPermission.File"},
  };
  for (const auto& c : cases) {
    feedInitErr_ = c.feedErr;
    auto engine =
        NewFullSyncEngine(runtime::Context::Background(), (base_ / "data").string(), root_, "drive", MakeRecord());
    const auto err = engine->Init();
    EXPECT_TRUE(err.Is(c.want)) << err.Text();
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(engine->Base().GetState(), SyncEngineState::Abnormal);
    engine.reset();
  }
  EXPECT_TRUE(
      ::sylvane::testutil::WaitUntil([&] { return ::sylvane::testutil::ThreadsStartedSince(threadsBefore_) == 0; }));
}

}  // namespace
}  // namespace sylvane::syncengine

namespace sylvane::syncengine {
namespace {

// The feed no longer knows its cursor: the engine stops abnormally and
// forgets the saved cursor, so the next start scans side by side.
TEST_F(EngineE2E, UnknownCursorStopsTheEngineAndForgetsTheCursor) {
  EngineRecord rec = MakeRecord();
  auto engine = NewWatchedEngine(rec);
  ASSERT_FALSE(engine->Init());
  ASSERT_FALSE(engine->Base().Start());
  WaitOp(true, "pre.txt");
  ASSERT_TRUE(Feed());
  Feed()->Feed(NewFileRecord("c.txt", "cid-5", "cursor-5"));
  WaitOp(false, "c.txt");
  { std::ofstream(root_ + "/later.txt") << "x"; }
  WaitOp(true, "later.txt");
  const std::string dump = "sqlite3 '" + (base_ / "data").string() + "/cursor' .dump";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (E2eShell(dump).find("cursor-5") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(E2eShell(dump).find("cursor-5"), std::string::npos) << "the turn saves the cursor";

  Feed()->Fail(clienterror::New(vesk::ErrNotFoundDeltaCursor, "cursor expired"));
  WaitState(engine->Base(), SyncEngineState::Abnormal);
  EXPECT_TRUE(engine->Base().GetStopReason().Is(watcher::ErrCloudDeltaCursorInvalid))
      << engine->Base().GetStopReason().Text();
  engine.reset();
  EXPECT_EQ(E2eShell(dump).find("cursor-5"), std::string::npos);
  EXPECT_TRUE(
      ::sylvane::testutil::WaitUntil([&] { return ::sylvane::testutil::ThreadsStartedSince(threadsBefore_) == 0; }));
}

}  // namespace
}  // namespace sylvane::syncengine
