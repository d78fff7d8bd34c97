#pragma once

// The per-mapping sync engine: builds its components, runs the turn loop
// that turns local and cloud changes into sync operations turn after turn,
// and answers the mapping service's Start, Pause, Resume, Stop and
// AbnormalStop. Start, Stop, Pause, Resume and ApplyConfig are called by the
// owner one at a time; AbnormalStop and the component callbacks may come
// from any thread, also from a component's own thread (those never wait
// for the turn loop: AbnormalStop returns once the stop is under way, Stop
// waits for it). Every stop path, destruction in any state included, is
// idempotent and returns; a stopped engine is not started again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/fs/fs.h"
#include "sylvane/common/idgenerator/sequence_id.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/thread.h"
#include "sylvane/domain/changedtree/merged_change_tree.h"
#include "sylvane/domain/syncengine/agreement_check.h"
#include "sylvane/domain/syncengine/components/components.h"
#include "sylvane/domain/syncengine/components/option.h"
#include "sylvane/domain/syncengine/progress/pausable.h"
#include "sylvane/domain/syncengine/sync_engine_fsm.h"

namespace sylvane::syncengine {

// The plain error that replaces the stop reason of a failed or crashed turn.
extern const clienterror::Error ErrSyncByTurnPanic;
// Init without a way to build the mode's components.
SYLVANE_ERROR_CODE(ErrNoComponentsFactory);
// Start of an engine that has been stopped: an engine runs once.
SYLVANE_ERROR_CODE(ErrSyncEngineEnded);

struct SyncEngineConfig {
  std::optional<std::int64_t> MaxDownloadSpeed;
  std::optional<std::int64_t> MaxUploadSpeed;
  std::optional<std::uint32_t> MaxDownloadRoutineCnt;
  std::optional<std::uint32_t> MaxUploadRoutineCnt;
  std::optional<ignorematcher::StringSet> IncludeExtMap;
  std::optional<ignorematcher::StringSet> IncludeCategoryMap;
  std::optional<ignorematcher::StringSet> ExcludeExtMap;
  std::optional<ignorematcher::StringSet> ExcludeCategoryMap;
  std::optional<std::uint64_t> SyncFileMinSize;
  std::optional<std::uint64_t> SyncFileMaxSize;
  std::optional<bool> EnableDelete;

  // The present filter settings onto the policy; ErrInvalidFileSizeRange
  // leaves the old size range (the sets given are applied still).
  clienterror::Error ApplyConfigToFilterPolicy(ignorematcher::FilterPolicy& policy) const;
};

struct ClearOpt {
  bool ClearLocalSnapshot = false;
  bool ClearRemoteSnapshot = false;
  bool ClearDelta = false;
};

using ComponentsFactory =
    std::function<clienterror::Result<components::ComponentsPtr>(const components::OptionPtr& opt)>;

// What the engine factory hands the mode constructors.
struct EngineRecord {
  std::string syncRootID;
  std::shared_ptr<vesk::Vesk> vesk;
  std::shared_ptr<void> evtBus;
  std::shared_ptr<idgenerator::IDGenerator> idGenerator;
  std::shared_ptr<repo::HistoryRepo> uploadHistoryRepo;
  std::shared_ptr<repo::HistoryRepo> downloadHistoryRepo;
  log::Logger logger;
  std::string domainID;  // of the signed-in user
  std::string userID;
  components::ConfigStorePtr configStore;
  // The repositories of the mode's own components (the composition root's).
  components::RepoFactoryPtr repoFactory;
  // Builds the mode's components from the option; empty: the mode's own
  // components, which build their neighbours through the three hooks below
  // (without a change feed the components run with no cloud watcher).
  ComponentsFactory newComponents;
  components::NewTaskManagerFunc newTaskManager;
  components::NewOperationHandlersFunc newOperationHandlers;
  components::NewDeltaNotifyFunc newDeltaNotify;
};

using SyncStateChangeCallback =
    std::function<void(SyncEngineState preState, SyncEngineState curState, const clienterror::Error& stopReason)>;
using SyncByTurnCallback =
    std::function<void(const runtime::Context& ctx, runtime::Duration duration, std::int64_t uploadCnt,
                       std::int64_t downloadCnt, const clienterror::Error& err)>;

class BaseSyncEngine {
 public:
  BaseSyncEngine(const runtime::Context& parent, std::string mode, std::string dbDir, std::string rootPath,
                 std::string driveID, EngineRecord record);
  ~BaseSyncEngine();
  BaseSyncEngine(const BaseSyncEngine&) = delete;
  BaseSyncEngine& operator=(const BaseSyncEngine&) = delete;

  void AbnormalStop(const clienterror::Error& err);
  // An engine its owner will not start (its root was replaced while no
  // engine ran) ends "Abnormal" with the reason, as a running one would;
  // nothing when it was started already.
  void EndUnstarted(const clienterror::Error& reason);
  void ApplyConfig(const SyncEngineConfig* cfg);
  clienterror::Error ClearData(const runtime::Context& ctx, const ClearOpt& opt);
  clienterror::Error ClearHistory(const runtime::Context& ctx, std::string_view direction,
                                  const repo::ClearOption& opt);
  clienterror::Error DeleteHistory(const runtime::Context& ctx, std::string_view direction, std::uint32_t id);
  std::int64_t GetHistoryCnt(const runtime::Context& ctx, std::string_view direction);
  clienterror::Result<std::vector<entity::HistoryEntry>> ListHistory(const runtime::Context& ctx,
                                                                     std::string_view direction,
                                                                     const repo::ListHistoryOption& opt);
  SyncEngineState GetState() const { return state_.GetState(); }
  // Why a running mapping is not "Completed" although it has nothing left
  // to do: the paths on which the sides still differ after two checks in a
  // row; empty otherwise.
  std::string PendingReason() const;
  clienterror::Error GetStopReason() const;
  clienterror::Error Init();
  void Pause();
  // Null when the engine holds no components.
  progress::ProgressPtr Progress(std::string_view direction);
  void RegisterSyncStateChangeCallback(SyncStateChangeCallback cb);
  clienterror::Error Resume();
  const std::string& RootPath() const { return opt_->rootPath; }
  void SetSyncByTurnCallback(SyncByTurnCallback cb);
  std::optional<components::SnapshotSet> SnapshotSet();
  clienterror::Error Start();
  void Stop();
  // The running components' task manager; after a stop, the stopped one
  // (destroyed, still read for why its tasks failed) while this engine waits
  // to be started again.
  components::TaskManagerPtr TaskManager();

  // Backup mode: the upload handler's delete switch.
  void SetEnableDeleteOperation(bool enable);

  const std::string& Mode() const { return opt_->syncMode; }
  std::int64_t SyncByTurnCount() const { return syncByTurnCount_.load(); }
  const components::OptionPtr& GetOption() const { return opt_; }

  // One turn: (upload count, download count, error). Public for the turn
  // tests; only the turn loop calls it in the engine.
  struct TurnResult {
    std::int64_t uploadCnt = 0;
    std::int64_t downloadCnt = 0;
    clienterror::Error err;
  };
  TurnResult syncByTurn(const components::ComponentsPtr& comps);

 private:
  components::ComponentsPtr currentComponents() const;
  void setComponents(components::ComponentsPtr comps);
  void setStopReason(const clienterror::Error& err);
  void installCallbacks();
  void onRemoteEvent(const fsevent::EventPtr& evt);
  // A stop that may come from a component's thread: it never waits.
  void requestStop(const clienterror::Error& reason, bool wait);
  void waitLoopEnd();
  void runLoop();
  void cleanUp(bool failed, const std::string& crash);
  void saveDeltaCursor(const components::ComponentsPtr& comps);
  // Whether the root path still names the folder Init found there.
  bool rootUnchanged() const;
  // The check of the sides before "Completed" (turn thread only).
  AgreementCheck* agreementFor(const components::ComponentsPtr& comps);
  bool sidesAgree(const components::ComponentsPtr& comps);

  runtime::CancelableContext life_;  // the engine's own context and its cancel
  runtime::Context& ctx_ = life_.ctx;
  runtime::CancelFunc& cancelFunc_ = life_.cancel;
  components::OptionPtr opt_;
  log::Logger logger_;
  std::shared_ptr<ignorematcher::FilterPolicy> filterPolicy_;
  SyncEngineFSM state_;
  ComponentsFactory newComponents_;

  // The components' lifecycle calls (Pause, Resume, Stop) one at a time;
  // never taken by a component thread.
  std::mutex lifecycleMu_;
  // The pointer alone, held only for a copy: component threads read it.
  mutable std::mutex componentsMu_;
  components::ComponentsPtr components_;
  components::TaskManagerPtr stoppedTaskManager_;  // under componentsMu_
  bool inited_ = false;

  // Backup mode's delete switch as last set (-1: never): a configuration
  // applied before Init reaches the components built there.
  std::atomic<int> enableDelete_{-1};
  std::atomic<std::int64_t> syncByTurnCount_{0};
  // Whether the last turn handed operations over (turn thread only): the
  // mapping is done only after a turn that found nothing left to do.
  bool lastTurnBusy_ = true;
  // The agreement check over the components it was built for (turn thread
  // only), the checks in a row that found the sides apart, and whether the
  // next pass ends once quiet so the check comes round again soon.
  std::unique_ptr<AgreementCheck> check_;
  const components::Components* checkFor_ = nullptr;
  int disagreeChecks_ = 0;
  bool recheckSoon_ = false;
  // Differences on which only the cloud's listing stood apart, with when a
  // check first found each (engine's steady clock), and those read again
  // into the cloud side since the sides last agreed (turn thread only).
  // One is read again once it outlives kCloudRereadAfter, the change feed's
  // own report then overdue, and only once, so a reading that mends
  // nothing cannot turn for ever.
  std::map<std::string, runtime::SteadyTime> cloudApart_;
  std::set<std::string> cloudReread_;
  // Files found without their cloud record, by path: how many checks in a
  // row found each so.
  std::map<std::string, int> cloudRecordGoneChecks_;
  std::map<std::string, int> localGoneChecks_;
  std::map<std::string, int> editLostChecks_;
  // The loop thread's CPU in the last timed quiet turn: what a quiet turn
  // earns the check's rolling slice.
  std::chrono::nanoseconds quietTurnCpu_{0};
  std::atomic<bool> resumedSinceTurn_{false};  // set by Resume, taken by the loop
  mutable std::mutex pendingMu_;
  std::string pendingReason_;  // under pendingMu_
  std::mutex cursorMu_;
  std::optional<entity::RemoteDeltaCursor> lastDeltaCursor_;
  mutable std::mutex reasonMu_;
  clienterror::Error stopReason_;
  progress::Pausable pauseable_;
  std::mutex turnCbMu_;
  SyncByTurnCallback syncByTurnCallback_;

  // The turn loop and the latch that tells its end to every waiting Stop.
  std::mutex loopMu_;
  std::condition_variable loopCv_;
  bool loopStarted_ = false;
  bool loopEnded_ = false;
  std::atomic<std::thread::id> loopThreadID_{};
  runtime::Thread loopThread_;  // last: its thread uses the members above
};

// The two modes differ in the components they build and in ApplyConfig.
class SyncEngine {
 public:
  virtual ~SyncEngine() = default;
  virtual BaseSyncEngine& Base() = 0;
  virtual clienterror::Error Init() = 0;
  virtual void ApplyConfig(const SyncEngineConfig* cfg) = 0;
};

class BackupSyncEngine final : public SyncEngine {
 public:
  explicit BackupSyncEngine(std::unique_ptr<BaseSyncEngine> base) : base_(std::move(base)) {}
  BaseSyncEngine& Base() override { return *base_; }
  clienterror::Error Init() override { return base_->Init(); }
  void ApplyConfig(const SyncEngineConfig* cfg) override;

 private:
  std::unique_ptr<BaseSyncEngine> base_;
};

class FullSyncEngine final : public SyncEngine {
 public:
  explicit FullSyncEngine(std::unique_ptr<BaseSyncEngine> base) : base_(std::move(base)) {}
  BaseSyncEngine& Base() override { return *base_; }
  clienterror::Error Init() override { return base_->Init(); }
  // EnableDelete is ignored in this mode.
  void ApplyConfig(const SyncEngineConfig* cfg) override;

 private:
  std::unique_ptr<BaseSyncEngine> base_;
};

std::unique_ptr<SyncEngine> NewBackupSyncEngine(const runtime::Context& parent, std::string dbDir, std::string rootPath,
                                                std::string driveID, EngineRecord record);
std::unique_ptr<SyncEngine> NewFullSyncEngine(const runtime::Context& parent, std::string dbDir, std::string rootPath,
                                              std::string driveID, EngineRecord record);

// The operations of a resolved merged tree: non-deletes handed over during
// the breadth-first walk (no-ops once, for both handlers, with upload set),
// deletes of each direction returned deepest first for after the walk.
struct OperationPlan {
  std::vector<syncoperation::SyncOperationPtr> uploadDeletes;
  std::vector<syncoperation::SyncOperationPtr> downloadDeletes;
  // Handed over after the deletes: a file made where a folder was, which
  // takes the name only once the folder's items are gone (one list for each
  // direction).
  std::vector<syncoperation::SyncOperationPtr> uploadAfterDeletes;
  std::vector<syncoperation::SyncOperationPtr> downloadAfterDeletes;
  clienterror::Error err;  // a failed walk
};
OperationPlan PlanOperations(const runtime::Context& ctx, changedtree::MergedChangeTree& merged,
                             const std::string& rootPath, std::int64_t turn, const log::Logger& logger,
                             const std::function<void(const syncoperation::SyncOperationPtr&, bool upload)>& handOver);

// Init's translation of a construction failure into the engine's errors.
clienterror::Error TranslateComponentsError(const clienterror::Error& err);

}  // namespace sylvane::syncengine
