/*
 * Drives the upload and download task callbacks from several threads and checks what ends up in
 * the snapshots, the queues and the stores. The first test lets many uploads finish side by side
 * and counts their outcomes. The StoreGateTest cases stage one exact interleaving: a hook between
 * the cloud store and the local store starts a transfer's completion on another thread, and the
 * gate shared by the store and the handlers has to hold it back. Flags under one mutex tell the
 * hook when the transfer has either ended or begun to wait, so the tests need no sleeps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "sylvane/domain/snapshot/store_gate.h"
#include "sylvane/domain/syncengine/components/components.h"
#include "sylvane/domain/syncoperationhandler/download_operation_handler.h"
#include "sylvane/domain/syncoperationhandler/upload_handler_fixture_test_util.h"
#include "sylvane/domain/syncoperationhandler/upload_task_callback.h"

namespace sylvane::syncoperationhandler {
namespace {

// Many transfers end at once on their own worker threads, with their parts
// reported from several threads each: every file's outcome lands once.
class TaskCallbackConcurrencyTest : public handlertest::UploadFixture {};

// Six threads finish 40 files each, 240 in all. Every file has its own name, so the threads share
// the handler, snapshots, queue and history but never an entry.
TEST_F(TaskCallbackConcurrencyTest, UploadsEndingTogether) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 40;
  UploadOperationHandler handler(Parts(), settings_);
  handler.Base().SetHistoryRepo(history_);
  // Atomic because the part hook runs on the reporting threads, up to two for each of the six
  // workers at once.
  std::atomic<std::int64_t> parts{0};
  handler.Base().SetTransferPartCompleteCallback([&](const std::string&, std::int64_t n) { parts += n; });
  // All entries are in place before a worker starts, with the default sequence {1, 1} that the
  // reports below carry too.
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i)
      AddLocal("f" + std::to_string(t) + "-" + std::to_string(i) + ".txt", 4, entity::EntryState::WaitToUpload);
  auto cb = handler.Callback();
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        TransferReport task;
        const std::string name = "f" + std::to_string(t) + "-" + std::to_string(i) + ".txt";
        task.TaskID = "u-" + name;
        task.Action = 1;
        task.State = kTaskCompleted;
        task.LocalPath = P(name);
        task.CloudFileName = name;
        task.CloudFileID = "id-" + name;
        task.CloudRevisionID = "rev";
        task.CloudModifyAt = runtime::Time::FromUnix(1'700'000'000);
        task.Size = 4;
        task.SeqID = {1, 1};
        // Even files count as rapid uploads and skip OnFileCreated, so for half of them the cloud
        // record checked at the end has to come from OnTaskBegin or OnTaskComplete.
        task.RapidUpload = (i % 2) == 0;
        cb->OnTaskBegin(task);
        if (!task.RapidUpload) cb->OnFileCreated(task);
        // Two parts of one file are reported at the same moment. Both threads are joined before
        // OnTaskComplete, so no part arrives after its task has ended.
        std::thread p1([&] { cb->OnPartCompleted(ctx_, task, 1); });
        std::thread p2([&] { cb->OnPartCompleted(ctx_, task, 1); });
        p1.join();
        p2.join();
        cb->OnTaskComplete(task);
      }
    });
  }
  for (auto& w : workers) w.join();
  // One done event and one history row per file: 6 * 40 = 240 of each. A lost outcome gives fewer,
  // one handled twice gives more.
  EXPECT_EQ(done_->Events().size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(history_->Rows().size(), static_cast<std::size_t>(kThreads * kPerThread));
  // Each file reports two parts of size 1, so the sum is 2 * 6 * 40 = 480.
  EXPECT_EQ(parts.load(), 2 * kThreads * kPerThread);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i) {
      const std::string name = "f" + std::to_string(t) + "-" + std::to_string(i) + ".txt";
      auto r = Remote(name);
      // Stops before the entry is dereferenced; the name in the message tells which file is
      // missing.
      ASSERT_NE(r, nullptr) << name;
      EXPECT_EQ(r->State, entity::EntryState::Synced) << name;
      EXPECT_EQ(Local(name)->RemoteFileID, "id-" + name);
    }
}

// The cloud snapshot of a turn's store, with a hook that runs once right
// after it is written and before the local one is: the moment a transfer
// ending on another thread must not slip into.
class HookedRemote final : public RemoteSnapshot {
 public:
  explicit HookedRemote(std::shared_ptr<RemoteSnapshot> inner) : inner_(std::move(inner)) {}
  std::function<void()> afterStore;

  // The hook runs even when the inner store failed, and the store's own error is still what the
  // caller gets.
  clienterror::Error Store(const runtime::Context& ctx) override {
    auto err = inner_->Store(ctx);
    // The exchange empties `afterStore` before the hook runs, so a later Store, such as the second
    // one in each test, passes straight through.
    if (auto hook = std::exchange(afterStore, nullptr)) hook();
    return err;
  }
  // From here on the calls only forward to the wrapped snapshot, so reads and changes made through
  // the wrapper reach the same entries the handlers see.
  clienterror::Result<bool> StoreEntryByPath(const runtime::Context& ctx, const std::string& p) override {
    return inner_->StoreEntryByPath(ctx, p);
  }
  clienterror::Error AddFileParentPath(const runtime::Context& ctx, const std::string& parentPath,
                                       EntryPtr entry) override {
    return inner_->AddFileParentPath(ctx, parentPath, std::move(entry));
  }
  clienterror::Error Clear(const runtime::Context& ctx) override { return inner_->Clear(ctx); }
  clienterror::Result<EntryPtr> DeleteFileByPath(const runtime::Context& ctx, const std::string& path) override {
    return inner_->DeleteFileByPath(ctx, path);
  }
  clienterror::Result<std::vector<EntryPtr>> GetChildrenByParentPath(const runtime::Context& ctx,
                                                                     const std::string& parentPath,
                                                                     const std::vector<repo::OpFunc>& opts) override {
    return inner_->GetChildrenByParentPath(ctx, parentPath, opts);
  }
  clienterror::Result<EntryPtr> GetFileByID(const runtime::Context& ctx, const std::string& id) override {
    return inner_->GetFileByID(ctx, id);
  }
  clienterror::Result<EntryPtr> GetFileByPath(const runtime::Context& ctx, const std::string& path) override {
    return inner_->GetFileByPath(ctx, path);
  }
  clienterror::Result<std::string> GetFilePathByID(const runtime::Context& ctx, const std::string& id) override {
    return inner_->GetFilePathByID(ctx, id);
  }
  clienterror::Error MoveFileByPath(const runtime::Context& ctx, const std::string& path,
                                    const std::string& newParentPath) override {
    return inner_->MoveFileByPath(ctx, path, newParentPath);
  }
  clienterror::Error RenameFileByPath(const runtime::Context& ctx, const std::string& path,
                                      const std::string& newName) override {
    return inner_->RenameFileByPath(ctx, path, newName);
  }
  clienterror::Error UpdateEntryByPath(const runtime::Context& ctx, const std::string& path, EntryPtr entry,
                                       const std::vector<Condition>& conditions) override {
    return inner_->UpdateEntryByPath(ctx, path, std::move(entry), conditions);
  }
  clienterror::Error WalkPath(const runtime::Context& ctx, const std::string& path, const Visitor& visitor) override {
    return inner_->WalkPath(ctx, path, visitor);
  }

 private:
  std::shared_ptr<RemoteSnapshot> inner_;
};

// Snapshots that store only synced entries, as the engine's do, over
// in-memory stores, and the gate between the turn's store and the callbacks.
class StoreGateTest : public handlertest::UploadFixture {
 protected:
  using LocalRepo = treecache::testutil::FakeRepo<entity::LocalSnapshotEntry>;
  using RemoteRepo = treecache::testutil::FakeRepo<entity::RemoteSnapshotEntry>;

  // The base fixture builds its snapshots first; only their root entries are taken over. The
  // snapshots made here replace them in `local_` and `remote_`, so the inherited helpers such as
  // AddLocal, Remote and Parts work on the new ones. Handlers must therefore be built after this
  // has run.
  void SetUp() override {
    UploadFixture::SetUp();
    auto lroot = local_->GetFileByPath(ctx_, root_);
    auto rroot = remote_->GetFileByPath(ctx_, root_);
    ASSERT_TRUE(lroot && rroot);
    local_ = snapshot::NewSnapshot<entity::LocalSnapshotEntry>(
        *lroot, localRepo_, log::Logger(), [](const auto& e) { return e->Clone(); },
        [](const auto& e) { return e->State == entity::EntryState::Synced; });
    remote_ = snapshot::NewSnapshot<entity::RemoteSnapshotEntry>(
        *rroot, remoteRepo_, log::Logger(),
        [](const auto& e) { return std::make_shared<entity::RemoteSnapshotEntry>(*e); },
        [](const auto& e) { return e->State == entity::EntryState::Synced; });
    // Only the set's store goes through the hook. GatedParts hands out `remote_` itself, so a
    // handler's own calls never trigger it.
    hooked_ = std::make_shared<HookedRemote>(remote_);
    set_.LocalSnapshot = local_;
    set_.RemoteSnapshot = hooked_;
    // The same gate object goes into GatedParts. With two different gates the store and the
    // callbacks would not exclude each other.
    set_.Gate = gate_;
    // Reports that a thread has to wait at the gate. StoreWhileCompleting needs this signal,
    // because a transfer held back cannot end until the store is over.
    gate_->SetOnWait([this] {
      std::lock_guard l(mu_);
      held_ = true;
      cv_.notify_all();
    });
  }

  HandlerParts GatedParts() {
    HandlerParts p = Parts();
    p.storeGate = gate_;
    return p;
  }

  // Stores both snapshots while `complete` runs on a transfer thread,
  // started between the cloud store and the local one; waits there until
  // the transfer has ended or is held back.
  void StoreWhileCompleting(const std::function<void()>& complete) {
    // Declared outside the hook so that the thread outlives it: the hook returns while the
    // transfer may still be waiting at the gate.
    std::thread transfer;
    hooked_->afterStore = [&] {
      transfer = std::thread([&] {
        complete();
        std::lock_guard l(mu_);
        ended_ = true;
        cv_.notify_all();
      });
      // Joining the transfer here would deadlock if it is held at the gate, since the store that
      // must finish first is waiting in this hook. So either flag is enough to go on. Neither flag
      // is reset, which makes this helper good for one call per test.
      std::unique_lock l(mu_);
      // A hang guard only: either outcome arrives at once.
      EXPECT_TRUE(cv_.wait_for(l, std::chrono::seconds(60), [this] { return ended_ || held_; }));
    };
    // An empty error tests as false, so this expects the store to succeed.
    EXPECT_FALSE(set_.Store(ctx_));
    // By now the store has returned and a held transfer can run to its end. After the join the
    // test may read snapshots and stores without a lock. The check covers a hook that never ran
    // and so started no thread.
    if (transfer.joinable()) transfer.join();
  }

  // Looks through the rows by value, because the local entry names its cloud item only in
  // RemoteFileID. Cloud rows are found directly by their cloud ID.
  bool LocalStoredSynced(const std::string& cloudID) {
    for (const auto& [id, row] : localRepo_->rows)
      if (row.RemoteFileID == cloudID && row.State == entity::EntryState::Synced) return true;
    return false;
  }
  bool RemoteStored(const std::string& cloudID) { return remoteRepo_->rows.count(cloudID) > 0; }

  // These two stores hide the base fixture's members of the same names. Inherited helpers that
  // reopen a store, such as StoredLocal, still read the base ones, so the checks here look into
  // the rows directly.
  std::shared_ptr<LocalRepo> localRepo_ = std::make_shared<LocalRepo>();
  std::shared_ptr<RemoteRepo> remoteRepo_ = std::make_shared<RemoteRepo>();
  std::shared_ptr<HookedRemote> hooked_;
  std::shared_ptr<snapshot::StoreGate> gate_ = std::make_shared<snapshot::StoreGate>();
  components::SnapshotSet set_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  bool held_ = false;
};

// Action 1 makes an upload and the tests pass 2 for a download; the task ID follows from it. Task
// ID "d-1", sequence {3, 3}, cloud ID "F1" and revision "rev-F1" match the record that the
// download test adds beforehand.
TransferReport CompletedTask(std::int32_t action, const std::string& path) {
  TransferReport t;
  t.TaskID = action == 1 ? "u-1" : "d-1";
  t.Action = action;
  t.State = kTaskCompleted;
  t.LocalPath = path;
  t.Ino = 777;
  t.CloudFileName = "f.txt";
  t.CloudFileID = "F1";
  t.CloudDriveID = "drive";
  t.CloudRevisionID = "rev-F1";
  t.LocalModifyAt = runtime::Time::FromUnix(1'700'000'500);
  t.CloudModifyAt = runtime::Time::FromUnix(1'700'000'400);
  t.Size = 3;
  t.SeqID = {3, 3};
  return t;
}

// A download that ends between the turn's two stores would otherwise leave
// the local entry stored as synced with no cloud record behind it: after a
// restart the file looks synced, and a cloud delete or move made meanwhile
// is never applied to it.
TEST_F(StoreGateTest, DownloadEndingDuringAStoreLandsWhole) {
  AddRemote("f.txt", "F1", false, entity::EntryState::Downloading, "d-1", {3, 3});
  DownloadOperationHandler handler(GatedParts(), nullptr);
  auto cb = handler.Callback();
  StoreWhileCompleting([&] { cb->OnTaskComplete(CompletedTask(2, P("f.txt"))); });
  // Only one combination is wrong: the local row written and the cloud row absent. If the
  // completion slipped in after the cloud store, the local store would write F1 as synced while
  // the cloud store had already passed it by. Held back, it shows up in neither store, and both
  // calls return false.
  EXPECT_FALSE(LocalStoredSynced("F1") && !RemoteStored("F1")) << "local synced without its cloud record";
  // The transfer's outcome is not lost: the next store writes both.
  EXPECT_EQ(Local("f.txt")->State, entity::EntryState::Synced);
  EXPECT_FALSE(set_.Store(ctx_));
  EXPECT_TRUE(LocalStoredSynced("F1"));
  EXPECT_TRUE(RemoteStored("F1"));
}

TEST_F(StoreGateTest, UploadEndingDuringAStoreLandsWhole) {
  AddLocal("f.txt", 3, entity::EntryState::WaitToUpload, {3, 3});
  UploadOperationHandler handler(GatedParts(), settings_);
  auto cb = handler.Callback();
  TransferReport task = CompletedTask(1, P("f.txt"));
  TransferReport created = task;
  // The creation report differs from the final one in its state alone, so the cloud record exists
  // before the completion arrives.
  created.State = 0;
  cb->OnFileCreated(created);
  ASSERT_NE(Remote("f.txt"), nullptr);
  StoreWhileCompleting([&] { cb->OnTaskComplete(task); });
  EXPECT_FALSE(LocalStoredSynced("F1") && !RemoteStored("F1")) << "local synced without its cloud record";
  EXPECT_EQ(Remote("f.txt")->State, entity::EntryState::Synced);
  // The hook is used up, so this is a plain store. It must write both rows now that the completion
  // has reached both snapshots.
  EXPECT_FALSE(set_.Store(ctx_));
  EXPECT_TRUE(LocalStoredSynced("F1"));
  EXPECT_TRUE(RemoteStored("F1"));
}

}  // namespace
}  // namespace sylvane::syncoperationhandler
