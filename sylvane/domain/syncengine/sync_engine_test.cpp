#include "sylvane/common/testing/wait.h"
#include "sylvane/domain/syncengine/sync_engine.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <condition_variable>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/idgenerator/sequence_id.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/common/runtime/uuid.h"
#include "sylvane/common/sqlite/database_file.h"
#include "sylvane/domain/syncengine/components/errors.h"
#include "sylvane/domain/syncengine/fake_components_test_util.h"
#include "sylvane/domain/testdoubles/vesk_test_util.h"

namespace sylvane::syncengine {
namespace {

using enginetest::FakeComponents;
using enginetest::PassBatch;
using fsevent::Event;
using fsevent::EventAction;
using fsevent::EventFileType;
using fsevent::EventPtr;
using fsevent::EventSource;
using syncoperation::OperationAction;
using syncoperation::SyncOperationPtr;
using S = SyncEngineState;

std::string RunShell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 512> buf{};
  while (fgets(buf.data(), static_cast<int>(buf.size()), p) != nullptr) out += buf.data();
  pclose(p);
  return out;
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = std::filesystem::temp_directory_path() / ("engine-" + runtime::NewUuidString());
    root_ = (base_ / "root").string();
    data_ = (base_ / "data").string();
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(data_);
    threadsBefore_ = ::sylvane::testutil::ThreadIds();
  }
  void TearDown() override {
    engine_.reset();
    std::filesystem::remove_all(base_);
  }

  void Make(bool backup = false) {
    EngineRecord rec;
    rec.syncRootID = "cloud-root";
    rec.domainID = "d";
    rec.userID = "u";
    rec.vesk = vesk_;
    rec.newComponents = [this](const components::OptionPtr& opt) -> clienterror::Result<components::ComponentsPtr> {
      opt->localRootID = "local-root";
      auto resolver = opt->syncMode == "backup" ? confilictresolver::NewBackupConflictResolver(opt->logger)
                                                : confilictresolver::NewFullSyncConflictResolver(opt->logger);
      SYLVANE_TRY(auto c, FakeComponents::New(opt, resolver));
      if (setup_) setup_(*c);
      comps_ = c;
      return c;
    };
    const auto ctx = clock_ ? runtime::Context::Background(clock_) : runtime::Context::Background();
    engine_ = backup ? NewBackupSyncEngine(ctx, data_, root_, "drive", rec)
                     : NewFullSyncEngine(ctx, data_, root_, "drive", rec);
    base().RegisterSyncStateChangeCallback([this](S, S cur, const clienterror::Error& reason) {
      std::lock_guard l(mu_);
      log_.push_back("state " + std::string(String(cur)));
      states_.push_back(cur);
      reasons_.push_back(reason);
      cv_.notify_all();
    });
    base().SetSyncByTurnCallback([this](const runtime::Context&, runtime::Duration, std::int64_t up, std::int64_t down,
                                        const clienterror::Error& err) {
      if (afterTurn_) afterTurn_();
      std::lock_guard l(mu_);
      log_.push_back("turn up " + std::to_string(up));
      turns_.push_back({up, down, err});
      cv_.notify_all();
    });
  }
  BaseSyncEngine& base() { return engine_->Base(); }

  void StartOK() {
    ASSERT_FALSE(engine_->Init());
    ASSERT_FALSE(base().Start());
  }
  template <class Pred>
  void WaitUntil(Pred pred) {
    std::unique_lock l(mu_);
    cv_.wait(l, pred);
  }
  void WaitTurns(std::size_t n) {
    WaitUntil([&] { return turns_.size() >= n; });
  }
  void WaitState(S s) {
    WaitUntil([&] { return !states_.empty() && states_.back() == s; });
  }

  // Records the file at `name` under the root as synced on both sides, as
  // its upload or download would.
  void RecordSynced(const std::string& name, const std::string& cloudID, const std::string& driveID = "") {
    const auto ctx = runtime::Context::Background();
    const std::string path = runtime::JoinPath(root_, name);
    auto info = fs::Lstat(path);
    auto sha = fs::GetSha1(path);
    ASSERT_TRUE(info && sha);
    auto le = std::make_shared<entity::LocalSnapshotEntry>();
    le->ID = std::to_string(info->Inode);
    le->Name = name;
    le->Size = info->Size;
    le->Hash = *sha;
    le->LocalModify = info->ModTime.UnixNano();
    le->State = entity::EntryState::Synced;
    ASSERT_FALSE(comps_->GetSnapshotSet().LocalSnapshot->AddFileParentPath(ctx, root_, le));
    auto re = std::make_shared<entity::RemoteSnapshotEntry>();
    re->ID = cloudID;
    re->Name = name;
    re->DriveID = driveID;
    re->Size = info->Size;
    re->Hash = *sha;
    re->State = entity::EntryState::Synced;
    ASSERT_FALSE(comps_->GetSnapshotSet().RemoteSnapshot->AddFileParentPath(ctx, root_, re));
  }

  EventPtr Local(EventAction a, EventFileType t, const std::string& rel) {
    auto e = std::make_shared<Event>();
    e->EventSource = EventSource::Local;
    e->Action = a;
    e->Type = t;
    e->Path = runtime::JoinPath(root_, rel);
    e->Name = runtime::BaseName(e->Path);
    e->FileID = "ino-" + rel;
    e->ID = idgenerator::SequenceID{1, ++seq_};
    return e;
  }
  EventPtr Remote(EventAction a, EventFileType t, const std::string& rel, std::string cursor = "") {
    auto e = Local(a, t, rel);
    e->EventSource = EventSource::Cloud;
    e->FileID = "cid-" + rel;
    e->ParentFileID = "cloud-root";
    e->DriveID = "drive";
    e->DeltaCursor = std::move(cursor);
    return e;
  }

  struct Turn {
    std::int64_t up, down;
    clienterror::Error err;
  };

  std::filesystem::path base_;
  std::string root_, data_;
  std::set<long> threadsBefore_;
  std::uint64_t seq_ = 0;
  std::unique_ptr<SyncEngine> engine_;
  std::shared_ptr<FakeComponents> comps_;
  std::function<void(FakeComponents&)> setup_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<S> states_;
  std::vector<clienterror::Error> reasons_;
  std::vector<Turn> turns_;
  // States and turns in the order they came ("state Sync", "turn up 1"),
  // and what a test adds to them; guarded by mu_.
  std::vector<std::string> log_;
  std::function<void()> afterTurn_;            // on the loop thread, after each turn
  std::shared_ptr<vesk::Vesk> vesk_;           // the engine's drive, if any
  std::shared_ptr<runtime::FakeClock> clock_;  // the engine's clock, if not the system's
};

std::vector<std::string> OpSummary(const std::vector<SyncOperationPtr>& ops, const std::string& root) {
  std::vector<std::string> out;
  for (const auto& op : ops) {
    if (op->Action == OperationAction::NoOp) continue;
    out.push_back(std::string(syncoperation::String(op->Action)) + " " + op->LocalPath.substr(root.size()));
  }
  return out;
}

TEST_F(EngineFixture, ATurnHandsOperationsOverInOrderAndStores) {
  Make();
  StartOK();
  comps_->processor()->PushBatch(PassBatch{
      {Local(EventAction::Create, EventFileType::Dir, "a"), Local(EventAction::Create, EventFileType::File, "a/f"),
       Local(EventAction::Delete, EventFileType::File, "z.txt"), Local(EventAction::Delete, EventFileType::Dir, "y")},
      {Remote(EventAction::Create, EventFileType::File, "r.bin", "cursor-7")}});
  WaitTurns(1);
  {
    std::lock_guard l(mu_);
    EXPECT_FALSE(turns_[0].err);
    EXPECT_EQ(turns_[0].up, 4);
    EXPECT_EQ(turns_[0].down, 1);
  }
  auto up = OpSummary(comps_->up()->Ops(), root_);
  ASSERT_EQ(up.size(), 4u);
  EXPECT_EQ(up[0], "Create /a");
  EXPECT_EQ(up[1], "Create /a/f");
  // Deletes last, in the reverse of the order the walk met them.
  EXPECT_EQ(up[2], "Delete /y");
  EXPECT_EQ(up[3], "Delete /z.txt");
  EXPECT_EQ(OpSummary(comps_->down()->Ops(), root_), (std::vector<std::string>{"Create /r.bin"}));
  EXPECT_EQ(comps_->up()->EndMarkers(), 1);
  EXPECT_EQ(comps_->down()->EndMarkers(), 1);
  EXPECT_EQ(comps_->up()->Ops()[0]->ID.rfind("op-0-", 0), 0u) << "first turn is turn 0";
  base().Stop();
  EXPECT_EQ(base().GetState(), S::Stopped);
  EXPECT_FALSE(base().GetStopReason());
  // The cursor of the complete turn is in the cursor database.
  const auto rows = RunShell("sqlite3 '" + data_ + "/cursor' \"select * from sqlite_master where type='table';\"");
  ASSERT_NE(rows.find("CREATE TABLE"), std::string::npos) << rows;
  const auto dump = RunShell("sqlite3 '" + data_ + "/cursor' .dump");
  EXPECT_NE(dump.find("cursor-7"), std::string::npos) << dump;
  EXPECT_NE(dump.find("cloud-root"), std::string::npos) << dump;
}

TEST_F(EngineFixture, SnapshotsAreStoredAfterEachCompleteTurn) {
  Make();
  StartOK();
  auto entry = std::make_shared<entity::LocalSnapshotEntry>();
  entry->ID = "4242";
  entry->Name = "kept.txt";
  entry->State = entity::EntryState::Synced;
  ASSERT_FALSE(comps_->GetSnapshotSet().LocalSnapshot->AddFileParentPath(runtime::Context::Background(), root_, entry));
  auto pending = std::make_shared<entity::LocalSnapshotEntry>();
  pending->ID = "4243";
  pending->Name = "pending.txt";
  pending->State = entity::EntryState::Uploading;
  ASSERT_FALSE(
      comps_->GetSnapshotSet().LocalSnapshot->AddFileParentPath(runtime::Context::Background(), root_, pending));
  auto rentry = std::make_shared<entity::RemoteSnapshotEntry>();
  rentry->ID = "cid-9";
  rentry->Name = "cloud.txt";
  rentry->State = entity::EntryState::Synced;
  ASSERT_FALSE(
      comps_->GetSnapshotSet().RemoteSnapshot->AddFileParentPath(runtime::Context::Background(), root_, rentry));
  comps_->processor()->PushBatch(PassBatch{{Local(EventAction::Create, EventFileType::File, "kept.txt")}, {}});
  WaitTurns(1);
  base().Stop();
  const auto local = RunShell("sqlite3 '" + data_ + "/lsnp' .dump");
  EXPECT_NE(local.find("kept.txt"), std::string::npos) << local;
  EXPECT_EQ(local.find("pending.txt"), std::string::npos) << "only synced entries are stored";
  const auto remote = RunShell("sqlite3 '" + data_ + "/rsnp' .dump");
  EXPECT_NE(remote.find("cloud.txt"), std::string::npos) << remote;
}

// Each direction counts its own history; a direction without a repository,
// or an engine whose components are not made yet, counts 0.
TEST_F(EngineFixture, HistoryCountIsTheDirectionsOwn) {
  auto repos = composition::NewRepoFactory();
  std::map<std::string, std::shared_ptr<repo::HistoryRepo>> made;
  std::vector<sqlite::DatabaseFile> dbs;
  for (const std::string direction : {"upload", "download"}) {
    auto db = sqlite::OpenDatabaseFile(data_, "history-" + direction);
    ASSERT_TRUE(db) << db.error().Text();
    auto history = repos->NewHistoryRepo(*db, log::GetDefaultLogger());
    ASSERT_TRUE(history) << history.error().Text();
    dbs.push_back(*db);
    made[direction] = *history;
  }
  const runtime::Context ctx = runtime::Context::Background();
  for (int i = 0; i < 3; ++i) {
    entity::HistoryEntry e;
    e.LocalPath = root_ + "/f" + std::to_string(i);
    e.Direction = "upload";
    ASSERT_TRUE(made["upload"]->InsertHistory(ctx, e));
  }
  entity::HistoryEntry down;
  down.LocalPath = root_ + "/g";
  down.Direction = "download";
  ASSERT_TRUE(made["download"]->InsertHistory(ctx, down));
  setup_ = [&made](FakeComponents& c) {
    for (const auto& [direction, history] : made) c.histories.emplace(direction, history);
  };
  Make();
  EXPECT_EQ(base().GetHistoryCnt(ctx, "upload"), 0) << "no components before Init";
  StartOK();
  EXPECT_EQ(base().GetHistoryCnt(ctx, "upload"), 3);
  EXPECT_EQ(base().GetHistoryCnt(ctx, "download"), 1);
  EXPECT_EQ(base().GetHistoryCnt(ctx, "sideways"), 0);
  base().Stop();
}

TEST_F(EngineFixture, StartTwiceIsRefused) {
  Make();
  StartOK();
  auto err = base().Start();
  EXPECT_TRUE(err.Is(components::ErrSyncEngineAlreadyStarted)) << err.Text();
  EXPECT_EQ(base().GetState(), S::Starting);
  base().Stop();
  EXPECT_EQ(base().GetState(), S::Stopped);
}

TEST_F(EngineFixture, StopOfAPausedEngineEndsStopped) {
  Make();
  StartOK();
  base().Pause();
  EXPECT_EQ(base().GetState(), S::Paused);
  base().Pause();  // a second pause changes nothing
  EXPECT_EQ(comps_->pauses.load(), 1);
  base().Stop();
  EXPECT_EQ(comps_->resumes.load(), 1);
  EXPECT_EQ(base().GetState(), S::Stopped);
  EXPECT_FALSE(base().GetStopReason());
}

TEST_F(EngineFixture, PausedLoopWaitsThenResumesTurning) {
  Make();
  StartOK();
  base().Pause();
  ASSERT_FALSE(base().Resume());
  EXPECT_EQ(base().GetState(), S::Starting);
  comps_->processor()->PushBatch(PassBatch{{Local(EventAction::Create, EventFileType::File, "after.txt")}, {}});
  WaitUntil([&] { return !OpSummary(comps_->up()->Ops(), root_).empty(); });
  EXPECT_EQ(OpSummary(comps_->up()->Ops(), root_), (std::vector<std::string>{"Create /after.txt"}));
  EXPECT_TRUE(base().Resume().Is(components::ErrCurrentStateNotInFromState));
  base().Stop();
}

// A handler that crashes calls the abnormal stop on its own thread while the
// turn waits for its end marker; nothing may wait for the other.
TEST_F(EngineFixture, AbnormalStopFromAHandlerThreadCompletes) {
  setup_ = [](FakeComponents& c) {
    c.up()->SetCrashHook([](const SyncOperationPtr& op) { return op->Name == "boom"; });
  };
  Make();
  StartOK();
  comps_->processor()->PushBatch(PassBatch{{Local(EventAction::Create, EventFileType::File, "boom")}, {}});
  WaitState(S::Abnormal);
  EXPECT_TRUE(base().GetStopReason().Is(testdoubles::ErrOperationHandlerCrashed));
  base().Stop();  // returns at once: already ended
  EXPECT_EQ(base().GetState(), S::Abnormal);
  ASSERT_FALSE(comps_->StopReasons().empty());
  EXPECT_TRUE(comps_->StopReasons()[0].Is(testdoubles::ErrOperationHandlerCrashed));
}

// The root removed and made again (a restore, rm -rf and mkdir) after the
// engine began, with a turn before that changed nothing in the cloud: the
// next turn finds a folder at the path, but not the one synced, and its
// changes (deletes of what was there, creates of what the restore brought)
// are the root's removal. None is handed over, and the engine stops for its
// root.
TEST_F(EngineFixture, RootReplacedBeforeATurnHandsNothingOverAndStops) {
  Make();
  StartOK();
  comps_->processor()->PushBatch(PassBatch{{Local(EventAction::Create, EventFileType::File, "kept.txt")}, {}});
  WaitTurns(1);
  std::filesystem::remove_all(root_);
  std::filesystem::create_directories(root_);
  comps_->processor()->PushBatch(PassBatch{
      {Local(EventAction::Create, EventFileType::File, "restored.txt"),
       Local(EventAction::Delete, EventFileType::File, "z.txt"), Local(EventAction::Delete, EventFileType::Dir, "y")},
      {}});
  WaitTurns(2);
  EXPECT_EQ(OpSummary(comps_->up()->Ops(), root_), (std::vector<std::string>{"Create /kept.txt"}));
  ASSERT_TRUE(base().GetStopReason().Is(components::ErrLocalRootPathRemoved)) << base().GetStopReason().Text();
  WaitState(S::Abnormal);
}

// A watcher's reader asks for the stop while the loop waits in its pass;
// the components' Stop then joins that reader.
TEST_F(EngineFixture, AbnormalStopFromAWatcherThreadCompletes) {
  Make();
  StartOK();
  auto opt = base().GetOption();
  comps_->SetWatcherThread(
      runtime::Thread("fake-watcher", [opt] { opt->abnormalFunc(components::ErrLocalRootPathRemoved); }));
  WaitState(S::Abnormal);
  EXPECT_TRUE(base().GetStopReason().Is(components::ErrLocalRootPathRemoved));
  std::lock_guard l(mu_);
  ASSERT_GE(states_.size(), 2u);
  EXPECT_EQ(states_[states_.size() - 2], S::Stopping);
}

// The public AbnormalStop called on a watcher's reader, which the
// components' Stop joins: the call returns and the engine ends abnormal.
TEST_F(EngineFixture, PublicAbnormalStopFromAWatcherThreadEnds) {
  Make();
  StartOK();
  std::atomic<bool> returned{false};
  comps_->SetWatcherThread(runtime::Thread("fake-watcher", [this, &returned] {
    base().AbnormalStop(components::ErrLocalRootPathRemoved);
    returned = true;
  }));
  WaitState(S::Abnormal);
  EXPECT_TRUE(base().GetStopReason().Is(components::ErrLocalRootPathRemoved));
  base().Stop();
  EXPECT_TRUE(returned.load());
}

// The same from an operation handler's thread while the turn waits for it.
TEST_F(EngineFixture, PublicAbnormalStopFromAHandlerThreadEnds) {
  setup_ = [this](FakeComponents& c) {
    c.up()->SetCrashHook([this](const SyncOperationPtr& op) {
      if (op->Name == "stop") base().AbnormalStop(components::ErrLocalRootPathRemoved);
      return false;
    });
  };
  Make();
  StartOK();
  comps_->processor()->PushBatch(PassBatch{{Local(EventAction::Create, EventFileType::File, "stop")}, {}});
  WaitState(S::Abnormal);
  EXPECT_TRUE(base().GetStopReason().Is(components::ErrLocalRootPathRemoved));
  base().Stop();
  EXPECT_EQ(base().GetState(), S::Abnormal);
}

// A paused engine dropped without Stop: the loop leaves its gate and the
// components are stopped.
TEST_F(EngineFixture, PausedEngineIsDestroyedWithoutStop) {
  Make();
  StartOK();
  base().Pause();
  ASSERT_EQ(base().GetState(), S::Paused);
  auto comps = comps_;
  engine_.reset();
  EXPECT_EQ(comps->StopReasons().size(), 1u);
  EXPECT_TRUE(
      ::sylvane::testutil::WaitUntil([&] { return ::sylvane::testutil::ThreadsStartedSince(threadsBefore_) == 0; }));
}

// AbnormalStop of a paused engine ends it with that reason.
TEST_F(EngineFixture, AbnormalStopOfAPausedEngineEnds) {
  Make();
  StartOK();
  base().Pause();
  base().AbnormalStop(components::ErrSyncRootPathRemoved);
  WaitState(S::Abnormal);
  EXPECT_TRUE(base().GetStopReason().Is(components::ErrSyncRootPathRemoved));
}

// The owner stops a paused engine right after its abnormal stop (as a
// removed root does): the resume that stop begins with must not put its own
// failure over the reason.
TEST_F(EngineFixture, OwnersStopAfterAnAbnormalStopWhilePausedKeepsTheReason) {
  Make();
  StartOK();
  base().Pause();
  base().AbnormalStop(components::ErrSyncRootPathRemoved);
  EXPECT_TRUE(base().Resume().Is(ErrSyncEngineEnded));
  base().Stop();
  WaitState(S::Abnormal);
  EXPECT_TRUE(base().GetStopReason().Is(components::ErrSyncRootPathRemoved)) << base().GetStopReason().Text();
}

// An engine runs once: Start after Stop and a new Init answers an error
// instead of reporting a start that never turns.
TEST_F(EngineFixture, StartAfterStopAnswersAnError) {
  Make();
  StartOK();
  base().Stop();
  ASSERT_EQ(base().GetState(), S::Stopped);
  (void)engine_->Init();
  auto err = base().Start();
  EXPECT_TRUE(err.Is(ErrSyncEngineEnded)) << err.Text();
  EXPECT_EQ(base().GetState(), S::Stopped);
  engine_.reset();
}

TEST_F(EngineFixture, FailedStoreStopsWithSyncByTurnPanic) {
  setup_ = [](FakeComponents& c) { c.remoteSnap_->failStore = true; };
  Make();
  StartOK();
  comps_->processor()->PushBatch(PassBatch{{Local(EventAction::Create, EventFileType::File, "x")},
                                           {Remote(EventAction::Create, EventFileType::File, "c", "cur-1")}});
  WaitState(S::Abnormal);
  EXPECT_EQ(base().GetStopReason().Text(), "SyncByTurnPanic");
  EXPECT_TRUE(base().GetStopReason() == ErrSyncByTurnPanic);
  {
    std::lock_guard l(mu_);
    ASSERT_EQ(turns_.size(), 1u);
    EXPECT_TRUE(turns_[0].err.Is(enginetest::ErrFakeStoreFailed));
  }
  ASSERT_FALSE(comps_->StopReasons().empty());
  EXPECT_TRUE(comps_->StopReasons()[0].Is(enginetest::ErrFakeStoreFailed)) << "components see the turn's own error";
  base().Stop();
  const auto dump = RunShell("sqlite3 '" + data_ + "/cursor' .dump");
  EXPECT_EQ(dump.find("cur-1"), std::string::npos) << "no cursor after a failed store";
}

// A full disk under a store stops the engine with that as its reason (which
// its owner retries), not as a crash.
TEST_F(EngineFixture, FullDiskUnderAStoreStopsWithNoSpace) {
  setup_ = [](FakeComponents& c) { c.remoteSnap_->storeFull = true; };
  Make();
  StartOK();
  comps_->processor()->PushBatch(PassBatch{{Local(EventAction::Create, EventFileType::File, "x")},
                                           {Remote(EventAction::Create, EventFileType::File, "c", "cur-1")}});
  WaitState(S::Abnormal);
  EXPECT_EQ(base().GetStopReason().Text(), "ErrNoSpace");
  base().Stop();
}

// While a stopped engine waits to start again, the host still reads its
// stopped task manager (why its tasks failed); the components themselves go.
TEST_F(EngineFixture, AStoppedEngineStillReachesItsTaskManager) {
  setup_ = [](FakeComponents& c) { c.remoteSnap_->storeFull = true; };
  Make();
  StartOK();
  const auto running = base().TaskManager();
  ASSERT_NE(running, nullptr);
  comps_->processor()->PushBatch(PassBatch{{Local(EventAction::Create, EventFileType::File, "x")},
                                           {Remote(EventAction::Create, EventFileType::File, "c", "cur-1")}});
  WaitState(S::Abnormal);
  EXPECT_EQ(base().TaskManager(), running);
  base().Stop();
}

// A failed resume leaves the machine abnormal; the loop, which waited at the
// closed gate, must end and clean up.
TEST_F(EngineFixture, FailedResumeEndsTheLoop) {
  Make();
  StartOK();
  base().Pause();
  comps_->resumeErr = clienterror::Plain("resume refused");
  auto err = base().Resume();
  EXPECT_EQ(err.Text(), "resume refused");
  EXPECT_EQ(base().GetState(), S::Abnormal);
  base().Stop();  // returns: the loop has ended or ends now
  engine_.reset();
  EXPECT_TRUE(
      ::sylvane::testutil::WaitUntil([&] { return ::sylvane::testutil::ThreadsStartedSince(threadsBefore_) == 0; }));
}

// Done only after a turn that found nothing left to do on either side:
// never right after a turn that handed operations over (their own echoes,
// and what they left, come in the next pass), nor while a scan still has
// items to bring.
TEST_F(EngineFixture, CompletedOnlyAfterATurnThatFoundNothingToDo) {
  setup_ = [](FakeComponents& c) {
    c.progressProcessor()->completed = true;
    c.processor()->scanPending = true;
  };
  Make();
  StartOK();
  comps_->processor()->PushBatch(PassBatch{{Local(EventAction::Create, EventFileType::File, "a")}, {}});
  WaitTurns(1);
  const S afterBusyTurn = base().GetState();
  if (base().SyncByTurnCount() == 1) {
    EXPECT_NE(afterBusyTurn, S::Completed);
  }
  // The next pass ends once quiet with nothing to take; its turn finds
  // nothing, yet the scan is not through.
  WaitTurns(2);
  comps_->processor()->PushBatch(PassBatch{});
  WaitTurns(3);
  EXPECT_NE(base().GetState(), S::Completed);
  comps_->processor()->scanPending = false;
  comps_->processor()->PushBatch(PassBatch{});
  WaitState(S::Completed);
  // Work arriving while complete moves to Sync.
  base().GetOption()->uncompletedCallback();
  EXPECT_EQ(base().GetState(), S::Sync);
  base().Stop();
  EXPECT_EQ(base().GetState(), S::Stopped);
}

// "Completed" is a checked claim: a file on disk that neither snapshot
// holds keeps the mapping from it, the local side is read again, and the
// difference that outlives two checks is the pending reason, by path. Once
// the sides agree the mapping completes and the reason is gone.
TEST_F(EngineFixture, CompletedOnlyOnceTheSidesAgree) {
  setup_ = [](FakeComponents& c) { c.progressProcessor()->completed = true; };
  { std::ofstream(runtime::JoinPath(root_, "stray.txt")) << "behind the watcher's back"; }
  Make();
  StartOK();
  comps_->processor()->PushBatch(PassBatch{});
  WaitUntil([&] { return !base().PendingReason().empty() && turns_.size() >= 3; });
  EXPECT_NE(base().PendingReason().find("/stray.txt (LocalEntryMissing)"), std::string::npos) << base().PendingReason();
  EXPECT_GE(comps_->rechecks.load(), 1);
  {
    std::lock_guard l(mu_);
    EXPECT_EQ(std::count(states_.begin(), states_.end(), S::Completed), 0);
  }
  EXPECT_NE(base().GetState(), S::Completed);

  // The engine records the file (as its upload would): the sides agree.
  ASSERT_NO_FATAL_FAILURE(RecordSynced("stray.txt", "cid-stray"));
  comps_->processor()->PushBatch(PassBatch{});
  WaitState(S::Completed);
  EXPECT_EQ(base().PendingReason(), "");
  base().Stop();
}

// A file whose cloud record went (a turn brought it down while its delete
// went up) has no report left on either side: found so on two checks in a
// row, the local side read again in between, its local record is let go,
// once, so the next read finds it new. It counts by path: a difference of
// another kind, there before it and still there, neither hides it nor lets
// anything else go.
TEST_F(EngineFixture, FileWithoutItsCloudRecordLosesItsLocalRecordOnce) {
  setup_ = [](FakeComponents& c) { c.progressProcessor()->completed = true; };
  { std::ofstream(runtime::JoinPath(root_, "stray.txt")) << "behind the watcher's back"; }
  Make();
  StartOK();
  comps_->processor()->PushBatch(PassBatch{});
  WaitUntil([&] { return !base().PendingReason().empty() && turns_.size() >= 3; });
  EXPECT_TRUE(comps_->Forgotten().empty());

  { std::ofstream(runtime::JoinPath(root_, "orphan.txt")) << "came down as its delete went up"; }
  ASSERT_NO_FATAL_FAILURE(RecordSynced("orphan.txt", "cid-orphan"));
  const auto ctx = runtime::Context::Background();
  auto dropped = comps_->GetSnapshotSet().RemoteSnapshot->DeleteFileByPath(ctx, runtime::JoinPath(root_, "orphan.txt"));
  ASSERT_TRUE(dropped && *dropped);
  comps_->processor()->PushBatch(PassBatch{});
  WaitUntil([&] { return !comps_->Forgotten().empty(); });
  EXPECT_NE(base().PendingReason().find("/orphan.txt (ErrCloudFileNotExist)"), std::string::npos)
      << base().PendingReason();
  const auto forgotten = comps_->Forgotten();
  ASSERT_EQ(forgotten.size(), 1u);
  EXPECT_EQ(forgotten[0], std::vector<std::string>{runtime::JoinPath(root_, "orphan.txt")});
  EXPECT_NE(base().GetState(), S::Completed);
  base().Stop();
}

// A local record left behind with neither its file nor a cloud record (its
// folder went with a delete while a report of it came in), or a folder's
// (a rescan's stale report of a folder the cloud's delete had just taken):
// no change on either side will settle it. Found so on two checks, it is
// let go, and without it the sides agree.
TEST_F(EngineFixture, RecordWithNoFileAndNoCloudRecordIsLetGo) {
  setup_ = [](FakeComponents& c) { c.progressProcessor()->completed = true; };
  Make();
  StartOK();
  const auto ctx = runtime::Context::Background();
  const std::string path = runtime::JoinPath(root_, "left.txt");
  auto le = std::make_shared<entity::LocalSnapshotEntry>();
  le->ID = "ino-left";
  le->Name = "left.txt";
  le->Size = 4;
  le->State = entity::EntryState::Synced;
  ASSERT_FALSE(comps_->GetSnapshotSet().LocalSnapshot->AddFileParentPath(ctx, root_, le));
  const std::string folder = runtime::JoinPath(root_, "gone");
  auto dir = std::make_shared<entity::LocalSnapshotEntry>();
  dir->ID = "ino-gone";
  dir->Name = "gone";
  dir->Type = entity::EntryType::Dir;
  dir->State = entity::EntryState::WaitToUpload;
  ASSERT_FALSE(comps_->GetSnapshotSet().LocalSnapshot->AddFileParentPath(ctx, root_, dir));
  comps_->processor()->PushBatch(PassBatch{});
  WaitUntil([&] { return !comps_->Forgotten().empty(); });
  EXPECT_NE(base().PendingReason().find("/left.txt (LocalFileGone)"), std::string::npos) << base().PendingReason();
  const auto forgotten = comps_->Forgotten();
  ASSERT_EQ(forgotten.size(), 1u);
  EXPECT_EQ(forgotten[0], (std::vector<std::string>{folder, path}));
  {
    std::lock_guard l(mu_);
    EXPECT_EQ(std::count(states_.begin(), states_.end(), S::Completed), 0);
  }

  // As the components let them go: the sides agree.
  ASSERT_TRUE(comps_->GetSnapshotSet().LocalSnapshot->DeleteFileByPath(ctx, path));
  ASSERT_TRUE(comps_->GetSnapshotSet().LocalSnapshot->DeleteFileByPath(ctx, folder));
  comps_->processor()->PushBatch(PassBatch{});
  WaitState(S::Completed);
  EXPECT_EQ(base().PendingReason(), "");
  base().Stop();
}

// A settled cloud record of a file with neither the file nor a local record
// here (a rename that met another device's file at its new name, the
// cloud's edit landing over it): nothing reports it again. Found so on two
// checks, it goes to the cloud side to come down, once; so does one still
// marked to come down with no work in flight (a rename of it aimed at a
// conflict name that settled no record), and a cloud revision whose
// download was lost over a file here unchanged since it was synced. Until
// then, and while they are still apart, the mapping is not completed.
TEST_F(EngineFixture, CloudRecordWithNothingHereComesDown) {
  setup_ = [](FakeComponents& c) { c.progressProcessor()->completed = true; };
  Make();
  StartOK();
  const auto ctx = runtime::Context::Background();
  const std::string path = runtime::JoinPath(root_, "lost.txt");
  auto re = std::make_shared<entity::RemoteSnapshotEntry>();
  re->ID = "cid-lost";
  re->Name = "lost.txt";
  re->Size = 4;
  re->State = entity::EntryState::Synced;
  ASSERT_FALSE(comps_->GetSnapshotSet().RemoteSnapshot->AddFileParentPath(ctx, root_, re));
  const std::string coming = runtime::JoinPath(root_, "coming.txt");
  auto left = std::make_shared<entity::RemoteSnapshotEntry>(*re);
  left->ID = "cid-coming";
  left->Name = "coming.txt";
  left->State = entity::EntryState::Downloading;
  ASSERT_FALSE(comps_->GetSnapshotSet().RemoteSnapshot->AddFileParentPath(ctx, root_, left));
  const std::string edited = runtime::JoinPath(root_, "edit.txt");
  { std::ofstream(edited) << "old"; }
  auto st = fs::Lstat(edited);
  ASSERT_TRUE(st);
  auto le = std::make_shared<entity::LocalSnapshotEntry>();
  le->ID = std::to_string(st->Inode);
  le->Name = "edit.txt";
  le->Size = st->Size;
  le->LocalModify = st->ModTime.UnixNano();
  le->RemoteFileID = "cid-edit";
  le->RemoteRevisionID = "rev-1";
  le->State = entity::EntryState::Synced;
  ASSERT_FALSE(comps_->GetSnapshotSet().LocalSnapshot->AddFileParentPath(ctx, root_, le));
  auto edit = std::make_shared<entity::RemoteSnapshotEntry>();
  edit->ID = "cid-edit";
  edit->Name = "edit.txt";
  edit->Size = 9;
  edit->RevisionID = "rev-2";
  edit->State = entity::EntryState::Downloading;
  ASSERT_FALSE(comps_->GetSnapshotSet().RemoteSnapshot->AddFileParentPath(ctx, root_, edit));
  comps_->processor()->PushBatch(PassBatch{});
  WaitUntil([&] { return !comps_->BroughtDown().empty(); });
  EXPECT_NE(base().PendingReason().find("/lost.txt (ErrLocalFileNotExist)"), std::string::npos)
      << base().PendingReason();
  const auto due = comps_->BroughtDown();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0], (std::vector<std::string>{coming, path, edited}));
  EXPECT_TRUE(comps_->Forgotten().empty());
  {
    std::lock_guard l(mu_);
    EXPECT_EQ(std::count(states_.begin(), states_.end(), S::Completed), 0);
  }
  base().Stop();
}

// A cloud file that no report brought to the records (both snapshots and
// the disk agree it is not there): the local side read again cannot mend
// it. The loop keeps turning while the feed's report may still come; once
// the difference is overdue the cloud side is asked to read the listed
// item, once. Once the records hold it the mapping completes.
TEST_F(EngineFixture, CloudItemNoReportBroughtIsReadAgainOnce) {
  // The bytes the cloud holds, written outside the mapping for their hash.
  const std::string aside = (base_ / "fresh-bytes").string();
  { std::ofstream(aside) << "fresh"; }
  auto bytes = fs::GetSha1(aside);
  ASSERT_TRUE(bytes);
  auto vesk = std::make_shared<testdoubles::FakeVesk>();
  vesk::FileInfo fresh;
  fresh.DriveID = "drive";
  fresh.FileID = "cid-fresh";
  fresh.Name = "fresh.txt";
  fresh.Type = "file";
  fresh.Size = 5;
  fresh.ContentHash = *bytes;
  fresh.RevisionID = "rev-1";
  vesk->AddChild("cloud-root", fresh);
  vesk_ = vesk;
  clock_ = std::make_shared<runtime::FakeClock>();
  setup_ = [](FakeComponents& c) { c.progressProcessor()->completed = true; };
  Make();
  StartOK();
  // Each pass ends a second after its last feed, on the engine's clock; an
  // engine at rest (no timer) ends the wait.
  const auto turnUntil = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done() && clock_->WaitForPending(1); ++i)
      clock_->Advance(std::chrono::milliseconds(500));
    return done();
  };
  const auto rereads = [&] { return comps_->CloudRereads().size(); };
  // A turn that touches the root: its check lists the cloud folder.
  comps_->processor()->PushBatch(PassBatch{{Local(EventAction::Create, EventFileType::File, "gone.txt")}, {}});
  const auto firstSeen = clock_->SteadyNow();
  ASSERT_TRUE(turnUntil([&] { return !base().PendingReason().empty(); }));
  EXPECT_NE(base().PendingReason().find("/fresh.txt (CloudErrLocalFileNotExist)"), std::string::npos)
      << base().PendingReason();
  ASSERT_TRUE(turnUntil([&] { return rereads() > 0; })) << "the loop turns on until the difference is overdue";
  EXPECT_GE(clock_->SteadyNow() - firstSeen, kCloudRereadAfter);
  const auto got = comps_->CloudRereads();
  ASSERT_EQ(got[0].size(), 1u);
  EXPECT_EQ(got[0][0].path, runtime::JoinPath(root_, "fresh.txt"));
  ASSERT_TRUE(got[0][0].listed);
  EXPECT_EQ(got[0][0].listed->FileID, "cid-fresh");
  EXPECT_EQ(got[0][0].listed->ParentFileID, "cloud-root");
  // Read once: the turns after it ask no more, and the loop comes to rest.
  for (int i = 0; i < 60 && clock_->WaitForPending(1, std::chrono::seconds(2)); ++i)
    clock_->Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(rereads(), 1u);
  EXPECT_NE(base().GetState(), S::Completed);

  // The reading brings the file down (as its download would record it).
  { std::ofstream(runtime::JoinPath(root_, "fresh.txt")) << "fresh"; }
  ASSERT_NO_FATAL_FAILURE(RecordSynced("fresh.txt", "cid-fresh", "drive"));
  comps_->processor()->PushBatch(PassBatch{});
  ASSERT_TRUE(turnUntil([&] {
    std::lock_guard l(mu_);
    return !states_.empty() && states_.back() == S::Completed;
  }));
  EXPECT_EQ(base().PendingReason(), "");
  EXPECT_EQ(rereads(), 1u);
  base().Stop();
}

// A change that arrives while the check reads a long cloud listing takes
// its turn before the listing goes on; "Completed" comes only once the
// whole listing has been set beside the sides.
TEST_F(EngineFixture, WaitingChangeTakesItsTurnBeforeALongListingEnds) {
  auto vesk = std::make_shared<testdoubles::FakeVesk>();
  vesk->SetPageSize(2);  // A lists in three pages
  vesk_ = vesk;
  std::atomic<bool> waiting{false};
  setup_ = [&](FakeComponents& c) {
    c.progressProcessor()->completed = true;
    c.workWaiting = [&] { return waiting.load(); };
    const auto ctx = runtime::Context::Background();
    const auto& snaps = c.GetSnapshotSet();
    auto record = [&](const std::string& rel, bool dir) {
      const std::string path = runtime::JoinPath(root_, rel);
      if (dir) {
        std::filesystem::create_directories(path);
      } else {
        std::ofstream(path) << rel;
      }
      auto info = fs::Lstat(path);
      auto sha = dir ? clienterror::Result<std::string>(std::string()) : fs::GetSha1(path);
      ASSERT_TRUE(info && sha);
      auto le = std::make_shared<entity::LocalSnapshotEntry>();
      le->ID = std::to_string(info->Inode);
      le->Name = runtime::BaseName(path);
      le->Type = dir ? entity::EntryType::Dir : entity::EntryType::File;
      le->Size = dir ? 0 : info->Size;
      le->Hash = *sha;
      le->LocalModify = info->ModTime.UnixNano();
      le->State = entity::EntryState::Synced;
      ASSERT_FALSE(snaps.LocalSnapshot->AddFileParentPath(ctx, runtime::DirPath(path), le));
      auto re = std::make_shared<entity::RemoteSnapshotEntry>();
      re->ID = "cid-" + rel;
      re->Name = le->Name;
      re->DriveID = "drive";
      re->Type = le->Type;
      re->Size = le->Size;
      re->Hash = *sha;
      re->State = entity::EntryState::Synced;
      ASSERT_FALSE(snaps.RemoteSnapshot->AddFileParentPath(ctx, runtime::DirPath(path), re));
      vesk::FileInfo f;
      f.DriveID = "drive";
      f.FileID = re->ID;
      f.Name = le->Name;
      f.Type = dir ? "folder" : "file";
      f.Size = le->Size;
      f.ContentHash = *sha;
      const auto slash = rel.rfind('/');
      vesk->AddChild(slash == std::string::npos ? "cloud-root" : "cid-" + rel.substr(0, slash), f);
    };
    record("A", true);
    for (int i = 0; i < 5; ++i) record("A/f" + std::to_string(i), false);
  };
  bool renamed = false;
  vesk->SetCallHook([&](const testdoubles::FakeVesk::Call& call) {
    if (call.parentFileID != "cid-A") return;
    std::lock_guard l(mu_);
    log_.push_back("page " + call.marker);
    // The watcher reports a change while the first page is read.
    if (renamed) return;
    renamed = true;
    waiting = true;
    comps_->processor()->PushBatch(PassBatch{{Local(EventAction::Create, EventFileType::File, "moved.txt")}, {}});
  });
  afterTurn_ = [&] { waiting = false; };
  Make();
  StartOK();
  WaitState(S::Completed);
  // A turn touches A: the next check lists it whole.
  base().GetOption()->uncompletedCallback();
  {
    std::lock_guard l(mu_);
    log_.clear();
  }
  comps_->processor()->PushBatch(PassBatch{{Local(EventAction::Create, EventFileType::File, "A/new")}, {}});
  WaitUntil([&] { return !log_.empty() && log_.back() == "state Completed"; });
  std::vector<std::string> log;
  {
    std::lock_guard l(mu_);
    log = log_;
  }
  const auto at = [&](const std::string& what) { return std::find(log.begin(), log.end(), what) - log.begin(); };
  const auto firstPage = at("page ");
  ASSERT_LT(firstPage, std::ssize(log)) << ::testing::PrintToString(log);
  ASSERT_LT(firstPage + 1, std::ssize(log));
  EXPECT_EQ(log[firstPage + 1], "turn up 1") << "the change's turn comes next: " << ::testing::PrintToString(log);
  EXPECT_LT(firstPage + 1, at("page 2")) << ::testing::PrintToString(log);
  EXPECT_LT(at("page 2"), at("page 4"));
  EXPECT_EQ(std::count(log.begin(), log.end(), "page "), 1) << "the pages read are kept";
  EXPECT_EQ(std::count(log.begin(), log.end(), "state Completed"), 1) << ::testing::PrintToString(log);
  EXPECT_LT(at("page 4"), at("state Completed"));
  base().Stop();
}

// Paused from "Completed", a resumed engine is not done: what changed
// during the pause has not been looked at yet.
TEST_F(EngineFixture, ResumeFromCompletedReadsSync) {
  setup_ = [](FakeComponents& c) { c.progressProcessor()->completed = true; };
  Make();
  StartOK();
  comps_->processor()->PushBatch(PassBatch{});
  comps_->processor()->PushBatch(PassBatch{});
  WaitState(S::Completed);
  base().Pause();
  ASSERT_FALSE(base().Resume());
  EXPECT_EQ(base().GetState(), S::Sync);
  {
    std::lock_guard l(mu_);
    ASSERT_GE(states_.size(), 2u);
    EXPECT_EQ(states_[states_.size() - 2], S::Paused);
    EXPECT_EQ(states_.back(), S::Sync) << "never Completed between the pause and the next check";
  }
  comps_->processor()->PushBatch(PassBatch{});
  WaitState(S::Completed);
  base().Stop();
}

// What changed while the engine was stopped or paused comes from the
// local scan of its start or resume, which may take longer than a quiet
// pass on a loaded machine: the mapping is not done while it runs, even
// after a turn that found nothing and with every queue empty.
TEST_F(EngineFixture, NotCompletedWhileTheLocalScanOfAStartRuns) {
  setup_ = [](FakeComponents& c) {
    c.progressProcessor()->completed = true;
    c.scanPending = true;
  };
  Make();
  StartOK();
  comps_->processor()->PushBatch(PassBatch{});
  WaitTurns(1);
  comps_->processor()->PushBatch(PassBatch{});
  WaitTurns(2);
  comps_->processor()->PushBatch(PassBatch{});
  WaitTurns(3);
  EXPECT_NE(base().GetState(), S::Completed);
  comps_->scanPending = false;
  comps_->processor()->PushBatch(PassBatch{});
  WaitState(S::Completed);
  base().Stop();
}

// A scan that could not read a folder keeps the cursor unsaved, while the
// snapshots of the turn are stored.
TEST_F(EngineFixture, IncompleteScanKeepsTheCursorUnsaved) {
  setup_ = [](FakeComponents& c) { c.scanIncomplete = true; };
  Make();
  StartOK();
  comps_->processor()->PushBatch(PassBatch{{}, {Remote(EventAction::Create, EventFileType::File, "c", "cur-9")}});
  WaitTurns(1);
  base().Stop();
  const auto dump = RunShell("sqlite3 '" + data_ + "/cursor' .dump");
  EXPECT_EQ(dump.find("cur-9"), std::string::npos) << dump;
}

TEST_F(EngineFixture, StopRacingTheLoopsOwnEndCompletes) {
  for (int round = 0; round < 20; ++round) {
    setup_ = [](FakeComponents& c) { c.remoteSnap_->failStore = true; };
    Make();
    StartOK();
    comps_->processor()->PushBatch(PassBatch{{Local(EventAction::Create, EventFileType::File, "x")}, {}});
    base().Stop();  // before, during or after the failing turn's end
    const S s = base().GetState();
    EXPECT_TRUE(s == S::Stopped || s == S::Abnormal) << static_cast<int>(s);
    engine_.reset();
    std::lock_guard l(mu_);
    states_.clear();
    turns_.clear();
  }
  EXPECT_TRUE(
      ::sylvane::testutil::WaitUntil([&] { return ::sylvane::testutil::ThreadsStartedSince(threadsBefore_) == 0; }));
}

TEST_F(EngineFixture, NoThreadIsLeftAfterStop) {
  Make();
  StartOK();
  comps_->processor()->PushBatch(PassBatch{{Local(EventAction::Create, EventFileType::File, "a")}, {}});
  WaitTurns(1);
  base().Stop();
  engine_.reset();
  EXPECT_TRUE(
      ::sylvane::testutil::WaitUntil([&] { return ::sylvane::testutil::ThreadsStartedSince(threadsBefore_) == 0; }));
}

TEST_F(EngineFixture, StopBeforeStartAndInitFailure) {
  Make();
  base().Stop();  // never started: refused and returns
  EXPECT_EQ(base().GetState(), S::Stopped);
  engine_.reset();
  EngineRecord rec;
  rec.newComponents = [](const components::OptionPtr&) -> clienterror::Result<components::ComponentsPtr> {
    return std::unexpected(clienterror::New(components::ErrSyncRootPathRemoved, "gone"));
  };
  auto e = NewFullSyncEngine(runtime::Context::Background(), data_, root_, "drive", rec);
  auto err = e->Init();
  EXPECT_EQ(err.Text(), "ErrSyncRootIDRemoved");
  EXPECT_EQ(e->Base().GetState(), S::Abnormal);
  EXPECT_EQ(e->Base().GetStopReason().Text(), "ErrSyncRootIDRemoved");
}

TEST_F(EngineFixture, ApplyConfigSettingsAndModes) {
  for (bool backup : {true, false}) {
    Make(backup);
    StartOK();
    SyncEngineConfig cfg;
    cfg.MaxDownloadRoutineCnt = 0;
    cfg.MaxUploadSpeed = 100;
    cfg.SyncFileMinSize = 10;
    cfg.SyncFileMaxSize = 5;
    cfg.ExcludeExtMap = ignorematcher::StringSet{"tmp"};
    cfg.EnableDelete = true;
    engine_->ApplyConfig(&cfg);
    const auto calls = comps_->tm_->Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "SetRoutineDownload:5"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "SetMaxSpeedUpload:100"), calls.end());
    auto policy = base().GetOption()->filterPolicy;
    EXPECT_EQ(policy->ExcludeExtMap(), ignorematcher::StringSet{"tmp"});
    EXPECT_NE(policy->MaxSize(), 5u) << "a bad size range is not applied";
    EXPECT_EQ(comps_->up()->EnableDelete(), backup);
    base().Stop();
    engine_.reset();
  }
}

TEST_F(EngineFixture, InitCancelsFailedTransferTasks) {
  setup_ = [](FakeComponents& c) {
    c.tm_->AddFailedTask(components::TransferAction::Upload, "t1");
    c.tm_->AddFailedTask(components::TransferAction::Download, "t2");
  };
  Make();
  ASSERT_FALSE(engine_->Init());
  const auto calls = comps_->tm_->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "CancelUpload:t1"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "CancelDownload:t2"), calls.end());
  engine_.reset();
}

}  // namespace
}  // namespace sylvane::syncengine
