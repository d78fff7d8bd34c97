/*
 * Forwards the engine's calls to one datatransfer task manager, converting requests, actions and
 * times on the way. A call copies the manager's shared_ptr under mu_ and then works without the
 * lock, so a Destroy running beside it cannot free the manager in its hands. Events travel the
 * other way through one Bridge per handler callback, which turns the task into a report and can be
 * closed. Destroy stops the manager, closes the bridges and parks the manager in Kept; a
 * process-wide map finds that Kept by store folder, so the next New on the folder can release it
 * before opening.
 */
#include "sylvane/composition/engine_task_manager.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "sylvane/common/datatransfer/dao/options.h"
#include "sylvane/common/datatransfer/model/records.h"
#include "sylvane/common/datatransfer/singlefiletransfer/callback/transfer_callback.h"
#include "sylvane/common/datatransfer/taskmanager/statistics/statistics.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/domain/syncengine/components/transient_stop.h"

namespace sylvane::composition {

namespace dt = datatransfer;
namespace soh = syncoperationhandler;
using dt::model::TransferTask;

namespace {

// The transfer's "unknown" time (the epoch default) is the report's zero time.
runtime::Time ReportTime(runtime::SysTime t) {
  // A task time of exactly the epoch therefore also reads as unknown.
  if (t == runtime::SysTime{}) return runtime::Time();
  return runtime::Time::FromSys(t);
}

// The reverse of ReportTime: a request without a time gives the same value as a task whose time
// was never set, so "unknown" survives the way there and back.
runtime::SysTime TaskTime(const runtime::Time& t) {
  if (t == runtime::Time()) return runtime::SysTime{};
  return t.ToSys();
}

// Relies on both sides numbering the directions alike, 1 for upload and 2 for download.
// Renumbering the enum would send calls to the wrong direction without a compile error.
int Direction(components::TransferAction a) { return static_cast<int>(a); }

// The stores each destroyed manager keeps readable, by their folder. A new
// manager of the same folder releases them before it opens its own: two
// connections writing one store would stand in each other's way.
struct KeptStores {
  // Guards the map alone. The manager inside an entry has its own Kept::mu, taken after this one
  // is released, so the two are not held together.
  std::mutex mu;
  // Weak, so the map keeps no stores open by itself: once the manager that owns a Kept is gone,
  // its entry merely expires.
  std::map<std::string, std::weak_ptr<EngineTaskManager::Kept>> byFolder;
};

// Made on first use, which the language does once even when several threads arrive together, so
// all managers share one map.
KeptStores& KeptByFolder() {
  static KeptStores* k = new KeptStores();  // never destroyed: managers may outlive static destruction
  return *k;
}

// The map key. DbDir "/data/x/../tm", DomainID "dom" and UserID "user" give "/data/tm/dom/user".
// The path is normalised as text without looking at the disk, so a link and its target count as
// two folders.
std::string StoreFolder(const dt::taskmanager::TaskManagerOption& o) {
  return (std::filesystem::path(o.DbDir) / o.DomainID / o.UserID).lexically_normal().string();
}

// Releases what a destroyed manager of `folder` kept and lets `kept` take
// its place.
void TakeOverStores(const std::string& folder, const std::shared_ptr<EngineTaskManager::Kept>& kept) {
  std::shared_ptr<EngineTaskManager::Kept> previous;
  {
    auto& k = KeptByFolder();
    std::lock_guard l(k.mu);
    // Drops the entries of managers that are gone, so the map does not grow with each folder ever
    // opened.
    std::erase_if(k.byFolder, [](const auto& kv) { return kv.second.expired(); });
    auto& slot = k.byFolder[folder];
    // For a folder not seen before, the slot is a fresh empty weak_ptr and this gives null.
    previous = slot.lock();
    // Registered before the new manager is opened. Should the opening fail, New drops its Kept and
    // this entry expires.
    slot = kept;
  }
  if (!previous) return;
  // Declared outside the lock's scope, so that the stores close after previous->mu is free and a
  // Stored() call is not held up meanwhile.
  std::shared_ptr<dt::taskmanager::TaskManager> released;
  {
    std::lock_guard l(previous->mu);
    // Filled by Destroy alone: before that it is null and nothing is released here, so the old
    // manager has to be destroyed before New is called for its folder.
    released = std::move(previous->tm);
  }
  // The stores close here, unless a listing still holds them.
  released.reset();
}

}  // namespace

soh::TransferReport ToTransferReport(TransferTask& t) {
  soh::TransferReport r;
  // Asks the method instead of reading the TaskID field, because it also gives the id of a task
  // whose field is empty.
  r.TaskID = t.GetTaskID();
  // Action and State cross as plain numbers, so the handlers' constants must have the values of
  // the transfer model's enums; a download arrives as 2.
  r.Action = static_cast<std::int32_t>(t.Action);
  r.State = static_cast<std::int32_t>(t.State);
  r.LocalPath = t.LocalPath;
  // Other actions leave TempPath empty, which tells the handler that there is no temporary file.
  if (t.Action == dt::model::TransferAction::kDownload) r.TempPath = t.GetDownloadTempPath();
  r.Ino = t.Ino;
  r.CloudFileName = t.CloudFileName;
  r.CloudFileID = t.CloudFileID;
  r.CloudParentFileID = t.CloudParentFileID;
  r.CloudDriveID = t.CloudDriveID;
  r.CloudShareID = t.CloudShareID;
  r.CloudRevisionID = t.CloudRevisionID;
  r.LocalModifyAt = ReportTime(t.LocalModifyAt);
  r.CloudModifyAt = ReportTime(t.CloudModifyAt);
  r.CompletedParentFileID = t.CompletedParentFileID;
  r.CompletedFileName = t.CompletedFileName;
  r.Size = t.Size;
  r.LocalSha1 = t.LocalSha1;
  r.CloudSha1 = t.CloudSha1;
  r.SeqID = t.SeqID;
  r.RapidUpload = t.RapidUpload;
  r.IsOverwritten = t.IsOverwritten;
  r.ExistedInCloud = t.ExistedInCloud;
  r.CustomInfo = t.CustomInfo;
  r.StartTime = ReportTime(t.StartTime);
  r.EndTime = ReportTime(t.EndTime);
  r.Error = t.Error;
  return r;
}

dt::model::TransferTaskPtr ToTransferTask(const soh::DownloadTaskRequest& req) {
  auto t = std::make_shared<TransferTask>();
  // The request's own id is stored, so the handler can cancel the task by the id it worked out
  // beforehand.
  t->TaskID = req.TaskID();
  t->Action = dt::model::TransferAction::kDownload;
  // The number is cast unchecked, so the request must hold a value of TaskState.
  t->State = static_cast<dt::model::TaskState>(req.State);
  t->LocalPath = req.LocalPath;
  t->Size = req.Size;
  t->CloudFileSize = req.CloudFileSize;
  t->CloudDriveID = req.CloudDriveID;
  t->CloudShareID = req.CloudShareID;
  t->CloudFileID = req.CloudFileID;
  t->CloudRevisionID = req.CloudRevisionID;
  t->CloudCrc64 = req.CloudCrc64;
  t->CustomInfo = req.CustomInfo;
  t->SeqID = req.SeqID;
  return t;
}

dt::model::TransferTaskPtr ToTransferTask(const soh::UploadTaskRequest& req) {
  auto t = std::make_shared<TransferTask>();
  t->TaskID = req.TaskID();
  // State is left at the task's default here, unlike for a download, whose request carries one.
  t->Action = dt::model::TransferAction::kUpload;
  t->LocalPath = req.LocalPath;
  t->CloudDriveID = req.CloudDriveID;
  t->CloudShareID = req.CloudShareID;
  t->CloudParentFileID = req.CloudParentFileID;
  t->CloudFileID = req.CloudFileID;
  t->CloudFileName = req.CloudFileName;
  t->LocalModifyAt = TaskTime(req.LocalModifyAt);
  t->Size = req.Size;
  t->SeqID = req.SeqID;
  t->Ino = req.Ino;
  t->CheckNameMode = req.CheckNameMode;
  t->LastRevisionID = req.LastRevisionID;
  t->UserMeta = req.UserMeta;
  t->UserTags = req.UserTags;
  return t;
}

// One handler callback as the task manager's callback. Unregistering closes
// it and waits for the calls under way, so a handler that has stopped is
// never called back (its callback refers to the handler itself).
class EngineTaskManager::Bridge final : public dt::callback::TransferCallback {
 public:
  // The target must not be null, since Call uses it unchecked; registerCallback turns null away
  // before it builds a bridge.
  explicit Bridge(soh::OperationTransferCallbackPtr target) : target_(std::move(target)) {}

  void OnFileCreated(TransferTask& task) override {
    // The report is made inside Call, on the thread that raised the event: a closed bridge skips
    // the conversion, and the handler gets a snapshot instead of the live task.
    Call([&](soh::OperationTransferCallback& cb) { cb.OnFileCreated(ToTransferReport(task)); });
  }
  void OnPartCompleted(const runtime::Context& ctx, TransferTask& task, dt::model::TransferPart& part) override {
    // Of the part, the handler is told just the size.
    Call([&](soh::OperationTransferCallback& cb) { cb.OnPartCompleted(ctx, ToTransferReport(task), part.Size); });
  }
  void OnTaskBegin(TransferTask& task) override {
    Call([&](soh::OperationTransferCallback& cb) { cb.OnTaskBegin(ToTransferReport(task)); });
  }
  void OnTaskCanceled(TransferTask& task) override {
    Call([&](soh::OperationTransferCallback& cb) { cb.OnTaskCanceled(ToTransferReport(task)); });
  }
  void OnTaskComplete(TransferTask& task) override {
    Call([&](soh::OperationTransferCallback& cb) { cb.OnTaskComplete(ToTransferReport(task)); });
  }
  clienterror::Error OnBeforeRename(TransferTask& task) override {
    // Stays "no error" when the bridge is closed, so a handler that has gone does not hold up the
    // rename.
    clienterror::Error err;
    Call([&](soh::OperationTransferCallback& cb) { err = cb.OnBeforeRename(ToTransferReport(task)); });
    return err;
  }
  clienterror::Error OnBeforeMakeFolder(TransferTask& task) override {
    // As with the rename, a closed bridge raises no objection.
    clienterror::Error err;
    Call([&](soh::OperationTransferCallback& cb) { err = cb.OnBeforeMakeFolder(ToTransferReport(task)); });
    return err;
  }
  void OnWorkingFileMissing(TransferTask& task) override {
    Call([&](soh::OperationTransferCallback& cb) { cb.OnWorkingFileMissing(ToTransferReport(task)); });
  }

  // No call starts after this; returns once the running ones have ended.
  // Never from within a call of this bridge.
  void Close() {
    std::unique_lock l(mu_);
    closed_ = true;
    // The wait gives up mu_, so running calls can come back and count down: with two under way,
    // active_ goes 2, 1, 0 and the second one wakes this. Called from within a callback, it would
    // wait for its own caller.
    cv_.wait(l, [&] { return active_ == 0; });
  }

 private:
  template <class F>
  void Call(F&& f) {
    {
      // The check and the count share one hold of the lock. Were they apart, Close could find
      // active_ at 0 between them and return just before the handler is called.
      std::lock_guard l(mu_);
      if (closed_) return;
      ++active_;
    }
    // Runs without mu_, so callbacks on several transfer threads can overlap and Close can mark
    // the bridge closed while they run.
    f(*target_);
    std::lock_guard l(mu_);
    // Notified with mu_ still held: Close cannot return, and the bridge cannot go away, between
    // the count reaching zero and the wake-up.
    if (--active_ == 0) cv_.notify_all();
  }

  // Set once and read without the lock. Holding the callback also keeps its address from being
  // reused while that address is a key in bridges_.
  soh::OperationTransferCallbackPtr target_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Calls now inside the handler; guarded by mu_, as is closed_, which never turns false again.
  int active_ = 0;
  bool closed_ = false;
};

clienterror::Result<std::shared_ptr<EngineTaskManager>> EngineTaskManager::New(dt::taskmanager::TaskManagerOption o) {
  // Worked out first, because the options are moved into the manager below.
  const std::string folder = StoreFolder(o);
  auto kept = std::make_shared<Kept>();
  // Happens even if the opening below fails: the earlier manager's Stored() gives null from here
  // on.
  TakeOverStores(folder, kept);
  auto tm = dt::taskmanager::TaskManager::New(std::move(o));
  if (!tm) return std::unexpected(tm.error());
  auto made = std::make_shared<EngineTaskManager>(std::move(*tm));
  // Replaces the Kept made with the object by the one in the folder map, so that what Destroy
  // parks is found by the next New. A manager built by the constructor directly keeps a Kept the
  // map does not know.
  made->kept_ = std::move(kept);
  return made;
}

EngineTaskManager::EngineTaskManager(std::unique_ptr<dt::taskmanager::TaskManager> tm) : tm_(std::move(tm)) {}

// Harmless after an explicit Destroy, which leaves nothing for a second one to do. The parked
// manager is then let go together with kept_.
EngineTaskManager::~EngineTaskManager() { Destroy(); }

std::shared_ptr<dt::taskmanager::TaskManager> EngineTaskManager::Inner() const {
  std::lock_guard l(mu_);
  return tm_;
}

// Looks first at the live manager, then at the parked one, each under its own lock. A call that
// falls between Destroy's emptying of tm_ and its filling of kept_ gets null, so callers must be
// ready for that at any time.
std::shared_ptr<dt::taskmanager::TaskManager> EngineTaskManager::Stored() const {
  if (auto tm = Inner()) return tm;
  std::lock_guard l(kept_->mu);
  return kept_->tm;
}

void EngineTaskManager::StartProcessTask() {
  if (auto tm = Inner()) tm->StartProcessTask();
}

void EngineTaskManager::StopProcessTask() {
  if (auto tm = Inner()) tm->StopProcessTask();
}

clienterror::Error EngineTaskManager::PauseAllTransferTask(const runtime::Context& ctx,
                                                           components::TransferAction action) {
  // After Destroy the answer is "no error": there are no transfers left to pause, and the engine's
  // shutdown need not treat it as a failure.
  auto tm = Inner();
  return tm ? tm->PauseAllTransferTask(ctx, Direction(action)) : clienterror::Error();
}

clienterror::Error EngineTaskManager::ResumeAllTransferTask(const runtime::Context& ctx,
                                                            components::TransferAction action) {
  auto tm = Inner();
  return tm ? tm->ResumeAllTransferTask(ctx, Direction(action)) : clienterror::Error();
}

clienterror::Result<std::vector<components::TransferTaskInfo>> EngineTaskManager::ListTransferTask(
    const runtime::Context& ctx, components::TransferAction action, const components::ListTaskOption& opt) {
  std::vector<components::TransferTaskInfo> out;
  auto tm = Inner();
  // An empty list, not an error, after Destroy.
  if (!tm) return out;
  dt::dao::ListTaskOption o;
  // The state filter is carried over by number, so both enums must agree.
  for (auto s : opt.States) o.States.push_back(static_cast<dt::model::TaskState>(s));
  auto got = tm->ListTransferTask(ctx, Direction(action), o);
  if (!got) return std::unexpected(got.error());
  // The result is a pair of tasks and statistics; the engine is given the task ids alone.
  for (const auto& t : got->first) out.push_back({t->TaskID});
  return out;
}

clienterror::Error EngineTaskManager::CancelTransferTask(const runtime::Context& ctx, components::TransferAction action,
                                                         const std::string& taskID) {
  auto tm = Inner();
  return tm ? tm->CancelTransferTask(ctx, Direction(action), taskID) : clienterror::Error();
}

void EngineTaskManager::SetMaxSpeed(std::int64_t speed, components::TransferAction action) {
  if (auto tm = Inner()) tm->SetMaxSpeed(speed, Direction(action));
}

void EngineTaskManager::SetTransferRoutineCount(std::uint32_t count, components::TransferAction action) {
  // The count becomes signed here, so it has to stay within 2147483647.
  if (auto tm = Inner()) tm->SetTransferRoutineCount(static_cast<std::int32_t>(count), Direction(action));
}

components::TaskStatistics EngineTaskManager::GetStatistics(components::TransferAction action) {
  components::TaskStatistics s;
  auto tm = Inner();
  if (!tm) return s;
  const auto got = tm->GetStatistics(Direction(action));
  s.TaskCount = got.TaskCount;
  s.FailedTaskCount = got.FailedTaskCount;
  s.TransferredSize = got.TransferredSize;
  s.TotalSize = got.TotalSize;
  return s;
}

std::int64_t EngineTaskManager::SubscribeTaskProgress(components::TransferAction action, runtime::Duration interval,
                                                      components::TaskProgressHandler handler) {
  auto tm = Inner();
  // Nothing is subscribed without a manager or a handler, and 0 is returned in place of an id.
  if (!tm || !handler) return 0;
  // The handler moves into the wrapper, which the manager holds, and learns just the total speed
  // of each progress report.
  const auto id = tm->SubscribeTaskProgress(Direction(action), interval,
                                            [handler = std::move(handler)](const dt::model::Progress& p) {
                                              handler(components::TaskProgress{p.TotalSpeed});
                                            });
  return static_cast<std::int64_t>(id);
}

void EngineTaskManager::UnsubscribeTaskProgress(components::TransferAction action, std::int64_t subscription) {
  if (auto tm = Inner())
    tm->UnsubscribeTaskProgress(Direction(action), static_cast<dt::taskmanager::SubscriptionId>(subscription));
}

void EngineTaskManager::Destroy() {
  // Both are taken out under mu_ in one step. A second Destroy then finds null and returns, and a
  // registration that comes later sees tm_ empty and gives up, so no bridge is left unclosed.
  std::shared_ptr<dt::taskmanager::TaskManager> tm;
  std::map<const soh::OperationTransferCallback*, std::shared_ptr<Bridge>> bridges;
  {
    std::lock_guard l(mu_);
    tm = std::move(tm_);
    bridges.swap(bridges_);
  }
  if (!tm) return;
  tm->StopProcessTask();
  for (auto& [key, bridge] : bridges) {
    // Unregistered first so that no new events are sent, then closed to stop those already on
    // their way and to wait for the running ones. Destroy must therefore not be called from a
    // handler's callback.
    tm->UnregisterTransferCallback(bridge.get());
    bridge->Close();
  }
  // Kept for the host to read; the stores close with the manager once it is
  // released and no caller holds it any more.
  std::lock_guard l(kept_->mu);
  kept_->tm = std::move(tm);
}

void EngineTaskManager::SetTransientFailureFunc(std::function<void(const clienterror::Error&)> fn) {
  std::lock_guard l(mu_);
  onTransient_ = std::move(fn);
}

// Passes the error through unchanged and, if it has a passing cause, also tells the engine the
// reason. A store locked by another program, for instance, reports ErrDbLocked, while the handler
// still gets the full error.
clienterror::Error EngineTaskManager::reportTransient(clienterror::Error err) {
  auto reason = components::TransientStopReason(err);
  if (!reason) return err;
  std::function<void(const clienterror::Error&)> fn;
  {
    std::lock_guard l(mu_);
    // Copied under mu_ and called without it, so the function may call back into this manager; mu_
    // is not recursive and would deadlock.
    fn = onTransient_;
  }
  if (fn) fn(reason);
  return err;
}

clienterror::Error EngineTaskManager::CreateDownloadTransferTask(const runtime::Context& ctx,
                                                                 const soh::DownloadTaskRequest& task) {
  auto tm = Inner();
  // An error here, unlike the quiet success of the other calls: the handler would otherwise take
  // the task as created and wait for its events.
  if (!tm) return clienterror::Plain("task manager destroyed");
  return reportTransient(tm->CreateDownloadTransferTask(ctx, ToTransferTask(task)));
}

clienterror::Error EngineTaskManager::CreateUploadTransferTask(const runtime::Context& ctx,
                                                               const soh::UploadTaskRequest& task) {
  auto tm = Inner();
  if (!tm) return clienterror::Plain("task manager destroyed");
  auto err = tm->CreateUploadTransferTask(ctx, ToTransferTask(task));
  // The handlers know the store's clash by their own code.
  if (err.Is(dt::dao::ErrorTaskAlreadyExisted))
    return clienterror::Wrap(soh::ErrorTaskAlreadyExisted, err, "CreateUploadTransferTask");
  return reportTransient(std::move(err));
}

// No clash is translated here, since a task of the same id is just what this call replaces.
clienterror::Error EngineTaskManager::ReplaceUploadTransferTask(const runtime::Context& ctx,
                                                                const soh::UploadTaskRequest& task) {
  auto tm = Inner();
  if (!tm) return clienterror::Plain("task manager destroyed");
  return reportTransient(tm->ReplaceUploadTransferTask(ctx, ToTransferTask(task)));
}

void EngineTaskManager::registerCallback(const soh::OperationTransferCallbackPtr& cb, bool upload) {
  if (!cb) return;
  auto bridge = std::make_shared<Bridge>(cb);
  std::shared_ptr<dt::taskmanager::TaskManager> tm;
  {
    std::lock_guard l(mu_);
    // The key is the callback's address alone, so registering one object again, even for the other
    // direction, changes nothing. A handler needs a separate callback object for each direction.
    if (!tm_ || bridges_.contains(cb.get())) return;
    bridges_[cb.get()] = bridge;
    tm = tm_;
  }
  // Done without mu_, on the copy of tm_. If Destroy comes in between, it has already taken this
  // bridge from the map and closes it, so a late registration still reaches no handler.
  if (upload) {
    tm->RegisterUploadCallback(bridge);
  } else {
    tm->RegisterDownloadCallback(bridge);
  }
}

void EngineTaskManager::unregisterCallback(const soh::OperationTransferCallbackPtr& cb) {
  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<dt::taskmanager::TaskManager> tm;
  {
    std::lock_guard l(mu_);
    auto it = bridges_.find(cb.get());
    // A callback that was never registered, or whose bridge Destroy has taken along with the map.
    if (it == bridges_.end()) return;
    bridge = std::move(it->second);
    bridges_.erase(it);
    tm = tm_;
  }
  if (tm) tm->UnregisterTransferCallback(bridge.get());
  // Waits for the handler's running calls, so a callback must not unregister itself from within
  // one of its own calls.
  bridge->Close();
}

void EngineTaskManager::RegisterUploadCallback(soh::OperationTransferCallbackPtr cb) { registerCallback(cb, true); }
// Same as for downloads: the map finds the bridge by callback, whichever direction it was
// registered for.
void EngineTaskManager::UnRegisterUploadCallback(const soh::OperationTransferCallbackPtr& cb) {
  unregisterCallback(cb);
}
void EngineTaskManager::RegisterDownloadCallback(soh::OperationTransferCallbackPtr cb) { registerCallback(cb, false); }
void EngineTaskManager::UnRegisterDownloadCallback(const soh::OperationTransferCallbackPtr& cb) {
  unregisterCallback(cb);
}

}  // namespace sylvane::composition
