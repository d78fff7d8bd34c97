/*
 * Turns one set of wiring options into three factory closures and installs them in an engine
 * record, filling the record's empty fields on the way. Each closure keeps its own copies of what
 * it needs, so it can run after the caller's options are gone. The task manager closure has to run
 * first, because its result is passed to the handlers closure and cast there to the interface the
 * handlers use. That second closure builds an upload and a download handler that share one task
 * manager and one set of gates, and hooks their callbacks to the progress counters.
 */
#include "sylvane/composition/engine_wiring.h"

#include <memory>
#include <string>
#include <utility>

#include "sylvane/common/datatransfer/taskmanager/task_manager.h"
#include "sylvane/common/vesk/facade.h"
#include "sylvane/composition/engine_task_manager.h"
#include "sylvane/composition/recycle_bin_factory.h"
#include "sylvane/composition/repo_factory.h"
#include "sylvane/domain/entity/snapshot_entry.h"
#include "sylvane/domain/snapshot/store_gate.h"
#include "sylvane/domain/syncengine/components/components.h"
#include "sylvane/domain/syncengine/components/event_queue_set.h"
#include "sylvane/domain/syncengine/progress/progress.h"
#include "sylvane/domain/syncoperationhandler/backup_download_operation_handler.h"
#include "sylvane/domain/syncoperationhandler/backup_upload_operation_handler.h"
#include "sylvane/domain/syncoperationhandler/base_operation_handler.h"
#include "sylvane/domain/syncoperationhandler/download_operation_handler.h"
#include "sylvane/domain/syncoperationhandler/upload_operation_handler.h"
#include "sylvane/domain/vesk/facade_delta_notify.h"
#include "sylvane/domain/vesk/facade_vesk.h"

namespace sylvane::composition {

namespace soh = syncoperationhandler;

namespace {

// Without settings handed in, uploads carry no user meta or tags.
class NoUserSettings final : public soh::UserSettings {
 public:
  std::string GetUserMeta(const std::string&, const std::string&) override { return {}; }
  std::string GetUserTags(const std::string&, const std::string&) override { return {}; }
};

// The progress counters a handler's finished operations and its transfers
// move: one operation leaves "to handle" for "handled"; a transfer counts
// as running from its begin to its end, and as transferred once synced.
void CountOperations(soh::BaseOperationHandler& base, const progress::ProgressPtr& p) {
  // Without progress the handler's callback is left as it was; the handlers can be built with no
  // progress processor at all.
  if (!p) return;
  base.SetOperationCallback([p](const soh::SyncOperationPtr&) {
    p->AddOperationToHandle(-1);
    p->AddOperationHandled(1);
  });
}

void CountTransfers(soh::BaseOperationHandler& base, const progress::ProgressPtr& p, entity::EntryState begun) {
  if (!p) return;
  base.SetTransferCallback([p, begun](const std::string&, const std::shared_ptr<entity::SnapshotEntry>& entry, bool) {
    // The state is what decides which counter moves, so a report without an entry changes nothing.
    if (!entry) return;
    const auto s = entry->GetState();
    // The begin state is passed in per direction because the other direction's begin state must
    // not count: with Uploading as begin, a Downloading report falls through every branch.
    if (s == begun) {
      p->AddTransferringCnt(1);
    } else if (s == entity::EntryState::Synced) {
      // An end state takes back the one that the begin state added. Uploading then Synced moves
      // running from 0 to 1 and back to 0, and transferred from 0 to 1. Nothing here remembers
      // which transfers began, so the balance rests on a begin being reported before its end.
      p->AddTransferringCnt(-1);
      p->AddTransferredCnt(1);
    } else if (s == entity::EntryState::Failed || s == entity::EntryState::Canceled) {
      // A failed or canceled transfer stops running but does not count as transferred; a retry
      // adds to the running count again when it reports its own begin.
      p->AddTransferringCnt(-1);
    }
  });
}

void Equip(soh::BaseOperationHandler& base, const std::shared_ptr<repo::HistoryRepo>& history,
           const components::Option& opt) {
  base.SetHistoryRepo(history);
  base.SetAbnormalStopCallback(opt.abnormalFunc);
}

}  // namespace

components::NewTaskManagerFunc NewEngineTaskManagerFunc(const EngineWiringOptions& o) {
  // The options are captured by value, which also keeps the facade, clock and connections alive
  // for as long as the hook exists.
  return [o](const components::Option& opt, bool rapidProof) -> clienterror::Result<components::TaskManagerPtr> {
    // Checked here as well as in WireEngineRecord, since this factory is public and can be used
    // without it.
    if (!o.facade) return std::unexpected(clienterror::New(ErrNoDriveFacade, "NewTaskManager"));
    datatransfer::taskmanager::TaskManagerOption t;
    t.Ctx = opt.ctx;
    t.DomainID = opt.domainID;
    t.UserID = opt.userID;
    t.DbDir = opt.dbDirPath;
    t.Vesk = o.facade;
    t.Conn = o.conn;
    t.Logger = opt.logger;
    // The options default to the system clock, but a caller may have cleared the field, so null
    // falls back to the same default.
    t.Clock = o.clock ? o.clock : runtime::SystemClock();
    t.UploadWorkers = o.uploadWorkers;
    t.DownloadWorkers = o.downloadWorkers;
    t.UploadMaxSpeed = -1;
    t.DownloadMaxSpeed = -1;
    // The engine keeps its own history; a download over an equal local file
    // is the engine's to judge.
    t.HistoryEnable = false;
    t.DisableAlreadyDownloadCheck = true;
    t.RapidProofEnable = rapidProof;
    auto tm = EngineTaskManager::New(std::move(t));
    if (!tm) return std::unexpected(tm.error());
    // A task that cannot be stored for a passing cause stops the engine
    // with it, as a transfer failing for one does.
    (*tm)->SetTransientFailureFunc(opt.abnormalFunc);
    // The engine gets this object as a TaskManager and later hands it back to the handlers hook,
    // which needs its OperationTaskManager side too. Both must therefore stay on the one object.
    return components::TaskManagerPtr(*tm);
  };
}

components::NewOperationHandlersFunc NewEngineOperationHandlersFunc(const EngineWiringOptions& o) {
  // Resolved once, when the hook is made, so all handler pairs built by this hook share the same
  // settings object.
  soh::UserSettingsPtr settings = o.userSettings ? o.userSettings : std::make_shared<NoUserSettings>();
  auto recycleBin = o.recycleBin;
  auto facade = o.facade;
  return [settings, recycleBin, facade](const components::Option& opt, const components::SnapshotSet& snapshots,
                                        const components::HistoryRepoSet& history,
                                        const components::EventQueueSet& queues,
                                        const components::TaskManagerPtr& taskManager,
                                        const std::shared_ptr<components::ProgressProcessor>& progress)
             -> clienterror::Result<components::OperationHandlerPair> {
    // A cast across interfaces: it gives null for a task manager that does not also implement
    // OperationTaskManager, and for a null pointer, so both end in the error below.
    auto tm = std::dynamic_pointer_cast<soh::OperationTaskManager>(taskManager);
    if (!tm) return std::unexpected(clienterror::Plain("the task manager takes no operation tasks"));
    if (!facade) return std::unexpected(clienterror::New(ErrNoDriveFacade, "NewOperationHandlers"));
    // Made once per call and outside the lambda below, so the upload and the download handler of
    // one pair hold the same gate and the same landing object, while another engine's pair gets
    // its own.
    auto asideGate = std::make_shared<snapshot::StoreGate>();
    auto landing = std::make_shared<soh::LandingDownloads>();
    // Captures by reference, so it must not outlive this call. It runs once per handler; the two
    // results differ in their done and retry queues and in the drive adapter, which is new each
    // time.
    auto parts = [&](const std::shared_ptr<fseventqueue::EventQueue>& done,
                     const std::shared_ptr<fseventqueue::EventQueue>& retry) {
      soh::HandlerParts p;
      p.ctx = opt.ctx;
      p.rmtSnapshot = snapshots.RemoteSnapshot;
      p.localSnapshot = snapshots.LocalSnapshot;
      p.storeGate = snapshots.Gate;
      p.asideGate = asideGate;
      p.landing = landing;
      p.deletedCloudIDs = snapshots.Deleted;
      p.taskManager = tm;
      p.vesk = soh::NewFacadeOperationVesk(facade);
      p.doneQueue = done;
      p.retryQueue = retry;
      p.logger = opt.logger;
      p.rootPath = opt.rootPath;
      p.rootIdentity = opt.rootIdentity;
      return p;
    };
    // A missing processor becomes null progress, which the counting helpers skip.
    const auto upProgress = progress ? progress->GetUploadProgress() : nullptr;
    const auto downProgress = progress ? progress->GetDownloadProgress() : nullptr;
    components::OperationHandlerPair pair;
    // The match is exact: any other mode string, the empty one included, gets the two-way
    // handlers.
    if (opt.syncMode == "backup") {
      // Uploads retry through the local queue and downloads through the remote one, in both modes;
      // swapping them would send a retry to the other side.
      auto up = std::make_shared<soh::BackupUploadOperationHandler>(
          parts(queues.UploadDoneEvtQueue, queues.localRetryQueue), settings, queues.localNotifyEventQueue);
      auto down = std::make_shared<soh::BackupDownloadOperationHandler>(
          parts(queues.DownloadDoneEvtQueue, queues.remoteRetryQueue), queues.localNotifyEventQueue, opt.idGenerator);
      Equip(up->Base(), history.uploadHistoryRepo, opt);
      Equip(down->Base(), history.downloadHistoryRepo, opt);
      CountOperations(up->Base(), upProgress);
      CountOperations(down->Base(), downProgress);
      CountTransfers(up->Base(), upProgress, entity::EntryState::Uploading);
      // Backup downloads never move the transfer counters.
      down->Base().SetTransferCallback([](const std::string&, const std::shared_ptr<entity::SnapshotEntry>&, bool) {});
      pair.upload = std::move(up);
      pair.download = std::move(down);
    } else {
      auto up = std::make_shared<soh::UploadOperationHandler>(parts(queues.UploadDoneEvtQueue, queues.localRetryQueue),
                                                              settings);
      auto down = std::make_shared<soh::DownloadOperationHandler>(
          parts(queues.DownloadDoneEvtQueue, queues.remoteRetryQueue), recycleBin ? recycleBin : NewRecycleBin());
      // The two-way download handler gets its notify queue and ID generator through this setter,
      // where the backup one takes them in its constructor.
      down->SetLocalNotifyQueue(queues.localNotifyEventQueue, opt.idGenerator);
      Equip(up->Base(), history.uploadHistoryRepo, opt);
      Equip(down->Base(), history.downloadHistoryRepo, opt);
      CountOperations(up->Base(), upProgress);
      CountOperations(down->Base(), downProgress);
      CountTransfers(up->Base(), upProgress, entity::EntryState::Uploading);
      CountTransfers(down->Base(), downProgress, entity::EntryState::Downloading);
      pair.upload = std::move(up);
      pair.download = std::move(down);
    }
    return pair;
  };
}

components::NewDeltaNotifyFunc NewEngineDeltaNotifyFunc(const EngineWiringOptions& o) {
  auto facade = o.facade;
  return [facade](const runtime::Context& ctx, const std::shared_ptr<vesk::Vesk>&, const std::string& driveID,
                  const std::string& syncRootID, int limit, const std::string& startCursor,
                  const log::Logger& logger) -> std::shared_ptr<vesk::DeltaNotify> {
    // The return type carries no error, so a missing facade shows up as a null feed.
    if (!facade) return nullptr;
    return std::make_shared<vesk::FacadeDeltaNotify>(ctx, facade, driveID, syncRootID, limit, startCursor, logger);
  };
}

clienterror::Error WireEngineRecord(syncengine::EngineRecord& rec, const EngineWiringOptions& o) {
  // Tested before anything is written, so a failed call leaves the record unchanged.
  if (!o.facade) return clienterror::New(ErrNoDriveFacade, "WireEngineRecord");
  // The two IDs are filled independently: a record with a domain but no user keeps its domain and
  // takes just the user from the facade.
  if (rec.domainID.empty() || rec.userID.empty()) {
    const auto user = o.facade->GetUserInfo();
    if (rec.domainID.empty()) rec.domainID = user.DomainID;
    if (rec.userID.empty()) rec.userID = user.UserID;
  }
  if (!rec.vesk) rec.vesk = std::make_shared<vesk::FacadeVesk>(o.facade);
  if (!rec.repoFactory) rec.repoFactory = NewRepoFactory();
  // Unlike the fields above, the three hooks are replaced even if the record already had some.
  rec.newTaskManager = NewEngineTaskManagerFunc(o);
  rec.newOperationHandlers = NewEngineOperationHandlersFunc(o);
  rec.newDeltaNotify = NewEngineDeltaNotifyFunc(o);
  return {};
}

}  // namespace sylvane::composition
