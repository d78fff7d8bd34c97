/*
 * Stands in for the engine's components so that a test can script each pass and choose which step
 * fails. New opens the databases and publishes a first set of workers that are not yet running;
 * Start runs the handlers, Pause stops them together with the event processor, and Resume puts a
 * new set in their place. Stop is final, as it also closes the databases. The accessors hand out
 * shared pointers under one mutex, so a turn may still hold the old workers after a Resume.
 */
#pragma once

// Test components for the engine: real snapshots and cursor repository over
// database files in a directory, the real conflict resolver of the mode, a
// scripted event processor (each pushed batch is one pass), handler and
// task-manager doubles, and switches to make Start, Resume or the remote
// snapshot's Store fail. The engine drives it from its own threads; every
// operation is thread-safe.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sylvane/common/runtime/channel.h"
#include "sylvane/common/runtime/thread.h"
#include "sylvane/composition/repo_factory.h"
#include "sylvane/domain/changedtree/change_tree.h"
#include "sylvane/domain/syncengine/components/components.h"
#include "sylvane/domain/syncengine/components/option.h"
#include "sylvane/domain/testdoubles/engine_neighbours_test_util.h"

namespace sylvane::enginetest {

// The code of every failure that StoreFailingSnapshot makes up, which tells it from an error of
// the real snapshot.
SYLVANE_ERROR_CODE(ErrFakeStoreFailed);

// The events of one pass. Either list may be empty; the pass still returns a tree for that side,
// with no event added to it.
struct PassBatch {
  std::vector<fsevent::EventPtr> local;
  std::vector<fsevent::EventPtr> remote;
};

// One pass per pushed batch; a pass with no batch waits for one or for its
// watchdog's context. Stop ends passes for good.
class ScriptedEventProcessor final : public fseventprocessor::BidirectionalEventProcessor {
 public:
  explicit ScriptedEventProcessor(components::OptionPtr opt) : opt_(std::move(opt)) {}
  // The channel has no bound, so a test can queue several passes ahead without waiting for the
  // engine. The result of the send is dropped.
  void PushBatch(PassBatch b) { (void)batches_.SendUncancellable(std::move(b)); }
  fseventprocessor::ChangeTrees Process(const fseventprocessor::ProcessCtrlPtr& ctrl) override {
    auto got = batches_.Receive(ctrl->Context());
    // No batch came before the context ended or the channel was closed: the pass returns default
    // trees rather than two built ones.
    if (!got) return {};
    // New trees for each pass, so nothing carries over from the batch before.
    auto local = changedtree::NewLocalChangeTree(opt_->rootPath, opt_->localRootID, opt_->logger);
    auto remote = changedtree::NewRemoteChangeTree(opt_->rootPath, opt_->syncRootID, opt_->logger);
    for (const auto& e : got->local) local->AddNodeByEvent(ctrl->Context(), e);
    for (const auto& e : got->remote) {
      remote->AddNodeByEvent(ctrl->Context(), e);
      // Called once the event is in the tree, and for remote events only.
      if (opt_->remoteEvtProcessCallback) opt_->remoteEvtProcessCallback(e);
    }
    return {local, remote};
  }
  void Stop() override { batches_.Close(); }
  bool ScanPending() const override { return scanPending.load(); }
  std::atomic<bool> scanPending{false};
  // The history repositories by direction; set by a test's setup only,
  // before the engine reads them.
  std::map<std::string, std::shared_ptr<repo::HistoryRepo>, std::less<>> histories;

 private:
  components::OptionPtr opt_;
  runtime::Channel<PassBatch> batches_{runtime::kUnbounded};
};

// Answers IsCompleted as told.
class FakeProgressProcessor final : public components::ProgressProcessor {
 public:
  // The same two objects for the life of this processor. Publish makes a new processor, so the
  // counters start afresh after a Resume.
  progress::ProgressPtr GetUploadProgress() override { return up_; }
  progress::ProgressPtr GetDownloadProgress() override { return down_; }
  clienterror::Error Start() override { return {}; }
  void Stop() override {}
  bool IsCompleted() override { return completed.load(); }
  void ResetProcessCnt() override {}
  std::atomic<bool> completed{false};

 private:
  progress::ProgressPtr up_ = progress::NewProgress();
  progress::ProgressPtr down_ = progress::NewProgress();
};

// Forwards to a real snapshot; Store fails while `failStore` is set.
template <class E>
class StoreFailingSnapshot final : public snapshot::Snapshot<E> {
 public:
  using typename snapshot::Snapshot<E>::EntryPtr;
  using typename snapshot::Snapshot<E>::Visitor;
  using typename snapshot::Snapshot<E>::Condition;
  explicit StoreFailingSnapshot(std::shared_ptr<snapshot::Snapshot<E>> s) : s_(std::move(s)) {}
  clienterror::Error AddFileParentPath(const runtime::Context& c, const std::string& p, EntryPtr e) override {
    return s_->AddFileParentPath(c, p, std::move(e));
  }
  clienterror::Error Clear(const runtime::Context& c) override { return s_->Clear(c); }
  clienterror::Result<EntryPtr> DeleteFileByPath(const runtime::Context& c, const std::string& p) override {
    return s_->DeleteFileByPath(c, p);
  }
  clienterror::Result<std::vector<EntryPtr>> GetChildrenByParentPath(const runtime::Context& c, const std::string& p,
                                                                     const std::vector<repo::OpFunc>& o) override {
    return s_->GetChildrenByParentPath(c, p, o);
  }
  clienterror::Result<EntryPtr> GetFileByID(const runtime::Context& c, const std::string& id) override {
    return s_->GetFileByID(c, id);
  }
  clienterror::Result<EntryPtr> GetFileByPath(const runtime::Context& c, const std::string& p) override {
    return s_->GetFileByPath(c, p);
  }
  clienterror::Result<std::string> GetFilePathByID(const runtime::Context& c, const std::string& id) override {
    return s_->GetFilePathByID(c, id);
  }
  clienterror::Error MoveFileByPath(const runtime::Context& c, const std::string& p, const std::string& np) override {
    return s_->MoveFileByPath(c, p, np);
  }
  clienterror::Error RenameFileByPath(const runtime::Context& c, const std::string& p, const std::string& n) override {
    return s_->RenameFileByPath(c, p, n);
  }
  // storeFull is looked at first and wins when both switches are set. Its cause has the text that
  // TransientStopReason takes for a full disk; the failStore error has none of those texts and so
  // counts as a lasting failure.
  clienterror::Error Store(const runtime::Context& c) override {
    if (storeFull.load())
      return clienterror::Wrap(ErrFakeStoreFailed, clienterror::Plain("database or disk is full"), "Store");
    if (failStore.load()) return clienterror::New(ErrFakeStoreFailed, "store refused");
    return s_->Store(c);
  }
  // Only failStore acts here. With storeFull alone, single entries still reach the real snapshot.
  clienterror::Result<bool> StoreEntryByPath(const runtime::Context& c, const std::string& p) override {
    if (failStore.load()) return std::unexpected(clienterror::New(ErrFakeStoreFailed, "store refused"));
    return s_->StoreEntryByPath(c, p);
  }
  clienterror::Error UpdateEntryByPath(const runtime::Context& c, const std::string& p, EntryPtr e,
                                       const std::vector<Condition>& conds) override {
    return s_->UpdateEntryByPath(c, p, std::move(e), conds);
  }
  clienterror::Error WalkPath(const runtime::Context& c, const std::string& p, const Visitor& v) override {
    return s_->WalkPath(c, p, v);
  }
  std::string PathAfterRecentMoves(const std::string& p) override { return s_->PathAfterRecentMoves(p); }
  std::atomic<bool> failStore{false};
  std::atomic<bool> storeFull{false};  // Store fails as on a full disk

 private:
  std::shared_ptr<snapshot::Snapshot<E>> s_;
};

class FakeComponents final : public components::Components {
 public:
  // Opens "lsnp", "rsnp" and "cursor" in the option's data directory.
  static clienterror::Result<std::shared_ptr<FakeComponents>> New(const components::OptionPtr& opt,
                                                                  confilictresolver::ConflictResolverPtr resolver) {
    // The constructor is private, which std::make_shared cannot reach, hence the plain new.
    auto c = std::shared_ptr<FakeComponents>(new FakeComponents(opt, std::move(resolver)));
    SYLVANE_TRY(c->lsnp_, sqlite::OpenDatabaseFile(opt->dbDirPath, "lsnp"));
    SYLVANE_TRY(c->rsnp_, sqlite::OpenDatabaseFile(opt->dbDirPath, "rsnp"));
    SYLVANE_TRY(c->cursorDB_, sqlite::OpenDatabaseFile(opt->dbDirPath, "cursor"));
    auto repos = composition::NewRepoFactory();
    SYLVANE_TRY(auto set, components::NewSnapshotSet(*repos, opt->rootPath, opt->driveID, opt->syncRootID,
                                                     opt->localRootID, c->lsnp_, c->rsnp_, opt->logger));
    // The wrapper goes back into the set before the set is copied to set_. SnapshotSet::Store
    // therefore runs through the switches that a test sets on remoteSnap_.
    c->remoteSnap_ = std::make_shared<StoreFailingSnapshot<entity::RemoteSnapshotEntry>>(set.RemoteSnapshot);
    set.RemoteSnapshot = c->remoteSnap_;
    c->set_ = set;
    SYLVANE_TRY(auto repo, repos->NewDeltaCursorRepo(c->cursorDB_, opt->logger));
    c->deltaRepo_ = repo;
    // Makes workers without starting them; that is left to Start.
    c->Rebuild();
    return c;
  }

  confilictresolver::ConflictResolverPtr CflctResolver() override { return resolver_; }
  std::shared_ptr<repo::RemoteDeltaCursorRepo> DeltaRepo() override { return deltaRepo_; }
  std::shared_ptr<fseventprocessor::BidirectionalEventProcessor> EventProcessor() override {
    std::lock_guard l(mu_);
    return processor_;
  }
  std::shared_ptr<repo::HistoryRepo> GetHistoryRepo(std::string_view direction) override {
    // Read without the mutex, which is why the map may not change once the engine runs. The
    // transparent comparator lets a string_view be looked up without building a string.
    auto it = histories.find(direction);
    return it == histories.end() ? nullptr : it->second;
  }
  components::SyncOperationHandlerPtr OperationHandler(std::string_view direction) override {
    std::lock_guard l(mu_);
    // Any direction other than "upload" gets the download handler.
    if (direction == "upload") return up_;
    return down_;
  }
  // The databases, snapshots and task manager stay open, for Resume to go on with.
  void Pause() override {
    ++pauses;
    StopWorkers();
  }
  progress::ProgressPtr Progress(std::string_view direction) override {
    std::lock_guard l(mu_);
    return components::IsDownload(direction) ? progress_->GetDownloadProgress() : progress_->GetUploadProgress();
  }
  components::ProgressProcessorPtr GetProgressProcessor() override {
    std::lock_guard l(mu_);
    return progress_;
  }
  clienterror::Error Resume() override {
    // Counted before the check, so a Resume made to fail shows up in the count too. The stopped
    // workers then stay in place.
    ++resumes;
    if (resumeErr) return resumeErr;
    return RebuildStarted();
  }
  const components::SnapshotSet& GetSnapshotSet() override { return set_; }
  clienterror::Error Start() override {
    // Fails before any handler is started.
    if (startErr) return startErr;
    return StartWorkers();
  }
  void Stop(const clienterror::Error& reason) override {
    {
      // The mutex is held in short blocks, not over the whole of Stop: StopWorkers takes it again
      // through up(), down() and processor(), and a std::mutex locked twice by one thread would
      // hang.
      std::lock_guard l(mu_);
      stopReasons.push_back(reason);
    }
    StopWorkers();
    runtime::Thread watcher;
    {
      std::lock_guard l(mu_);
      // Moved out under the mutex and joined outside it, so that a watcher thread which itself
      // calls one of the locking methods can still finish. A second Stop finds nothing to join.
      watcher = std::move(watcherThread);
    }
    // As a watcher's Stop joins its reader thread.
    if (watcher.Joinable()) watcher.Join();
    // The task manager and the databases go last, after the workers have been told to stop and the
    // watcher thread has ended.
    tm_->Destroy();
    (void)lsnp_.Close();
    (void)rsnp_.Close();
    (void)cursorDB_.Close();
  }
  components::TaskManagerPtr GetTaskManager() override { return tm_; }
  bool ScanIncomplete() override { return scanIncomplete.load(); }
  bool ScanPending() override { return scanPending.load(); }
  // Goes to the upload handler of the moment; MakeWorkers does not pass the setting on to a later
  // one.
  void SetEnableDeleteOperation(bool enable) override { up()->SetEnableDelete(enable); }
  void Recheck(const std::vector<std::string>&) override { ++rechecks; }
  void RecheckCloud(const std::vector<components::CloudReread>& items) override {
    std::lock_guard l(mu_);
    // One element for each call, so the outer size is the number of calls and a call with an empty
    // list counts as well.
    cloudRereads.push_back(items);
  }
  std::vector<std::vector<components::CloudReread>> CloudRereads() {
    std::lock_guard l(mu_);
    // Returns a copy, which a test can look through while the engine goes on adding.
    return cloudRereads;
  }
  void ForgetLocalRecords(const std::vector<std::string>& paths) override {
    std::lock_guard l(mu_);
    forgotten.push_back(paths);
  }
  std::vector<std::vector<std::string>> Forgotten() {
    std::lock_guard l(mu_);
    return forgotten;
  }
  void BringDownCloudRecords(const std::vector<std::string>& paths) override {
    std::lock_guard l(mu_);
    broughtDown.push_back(paths);
  }
  std::vector<std::vector<std::string>> BroughtDown() {
    std::lock_guard l(mu_);
    return broughtDown;
  }
  // Calling an empty std::function would throw, so an unset one answers false here.
  bool WorkWaiting() override { return workWaiting ? workWaiting() : false; }

  // Test side.
  std::shared_ptr<ScriptedEventProcessor> processor() {
    std::lock_guard l(mu_);
    return processor_;
  }
  std::shared_ptr<testdoubles::FakeOperationHandler> up() {
    std::lock_guard l(mu_);
    return up_;
  }
  std::shared_ptr<testdoubles::FakeOperationHandler> down() {
    std::lock_guard l(mu_);
    return down_;
  }
  std::shared_ptr<FakeProgressProcessor> progressProcessor() {
    std::lock_guard l(mu_);
    return progress_;
  }
  std::vector<clienterror::Error> StopReasons() {
    std::lock_guard l(mu_);
    return stopReasons;
  }
  // Gives Stop a thread to join. The thread has to end by itself, or Stop waits for it without
  // end.
  void SetWatcherThread(runtime::Thread t) {
    std::lock_guard l(mu_);
    watcherThread = std::move(t);
  }
  std::shared_ptr<StoreFailingSnapshot<entity::RemoteSnapshotEntry>> remoteSnap_;
  std::shared_ptr<testdoubles::FakeTaskManager> tm_ = std::make_shared<testdoubles::FakeTaskManager>();
  // Plain members read without the mutex: set them while no engine thread can be in Start or
  // Resume.
  clienterror::Error startErr, resumeErr;
  std::atomic<int> pauses{0}, resumes{0}, rechecks{0};
  std::vector<std::vector<components::CloudReread>> cloudRereads;  // each RecheckCloud's, under mu_
  std::vector<std::vector<std::string>> forgotten;                 // each ForgetLocalRecords's, under mu_
  std::vector<std::vector<std::string>> broughtDown;               // each BringDownCloudRecords's, under mu_
  std::atomic<bool> scanIncomplete{false};
  std::atomic<bool> scanPending{false};
  // What WorkWaiting answers (false when unset); set before the engine starts.
  std::function<bool()> workWaiting;
  // The history repositories by direction; set by a test's setup only,
  // before the engine reads them.
  std::map<std::string, std::shared_ptr<repo::HistoryRepo>, std::less<>> histories;

 private:
  FakeComponents(components::OptionPtr opt, confilictresolver::ConflictResolverPtr resolver)
      : opt_(std::move(opt)), resolver_(std::move(resolver)) {}

  // The three that a Resume replaces together. They are passed around as one value until Publish
  // puts them in place.
  struct Workers {
    std::shared_ptr<ScriptedEventProcessor> processor;
    std::shared_ptr<testdoubles::FakeOperationHandler> up, down;
  };
  Workers MakeWorkers() {
    Workers w{std::make_shared<ScriptedEventProcessor>(opt_), std::make_shared<testdoubles::FakeOperationHandler>("up"),
              std::make_shared<testdoubles::FakeOperationHandler>("down")};
    // Both handlers report through the option's callback, so a failure a test raises in one
    // reaches whoever set that callback.
    w.up->SetAbnormalFunc(opt_->abnormalFunc);
    w.down->SetAbnormalFunc(opt_->abnormalFunc);
    return w;
  }
  // All members change under one lock, so each accessor sees either the old or the new worker. Two
  // accessor calls in a row can still fall on both sides of a change.
  void Publish(Workers w) {
    std::lock_guard l(mu_);
    processor_ = std::move(w.processor);
    up_ = std::move(w.up);
    down_ = std::move(w.down);
    // The answer a test gave to IsCompleted outlives a Resume: with completed set to true before,
    // the new processor says true as well. On the first call there is no old processor and the
    // answer stays false.
    auto keep = progress_;
    progress_ = std::make_shared<FakeProgressProcessor>();
    if (keep) progress_->completed = keep->completed.load();
  }
  void Rebuild() { Publish(MakeWorkers()); }
  // A resume's new handlers start before they are handed out: a turn still
  // under way takes them as soon as they are there, and an end marker pushed
  // into a handler not yet running would be lost.
  clienterror::Error RebuildStarted() {
    auto w = MakeWorkers();
    // An error from either Start returns before Publish, so the members keep the old workers. If
    // the second one fails, the first handler has already been started and is let go with w.
    if (auto err = w.up->Start()) return err;
    if (auto err = w.down->Start()) return err;
    Publish(std::move(w));
    return {};
  }
  clienterror::Error StartWorkers() {
    // A failing upload handler leaves the download handler unstarted.
    if (auto err = up()->Start()) return err;
    return down()->Start();
  }
  void StopWorkers() {
    // Each accessor locks for itself, so the caller must not hold mu_. The handlers stop first,
    // then the processor, whose closed channel ends the passes.
    up()->Stop();
    down()->Stop();
    processor()->Stop();
  }

  components::OptionPtr opt_;
  confilictresolver::ConflictResolverPtr resolver_;
  sqlite::DatabaseFile lsnp_, rsnp_, cursorDB_;
  components::SnapshotSet set_;
  std::shared_ptr<repo::RemoteDeltaCursorRepo> deltaRepo_;
  // Guards the workers, the progress processor, the recorded lists and the watcher thread. The
  // snapshot set, cursor repository and resolver are left out, as they are set while New builds
  // the object and not changed afterwards.
  std::mutex mu_;
  std::shared_ptr<ScriptedEventProcessor> processor_;
  std::shared_ptr<testdoubles::FakeOperationHandler> up_, down_;
  std::shared_ptr<FakeProgressProcessor> progress_;
  std::vector<clienterror::Error> stopReasons;
  runtime::Thread watcherThread;
};

}  // namespace sylvane::enginetest
