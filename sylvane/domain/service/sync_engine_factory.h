#pragma once

// The sync engines of one user, at most one per mapping id: builds an engine
// from a stored mapping (data folder, id generator, history store, its own
// log file, cloud client), picks the kind by the mapping's mode, applies the
// mapping's settings, clears the engine's stored data when the local root
// folder was replaced, and starts, stops, pauses and resumes it. Every state
// change of an engine reaches the registered callback and the metrics.
// Thread-safe: calls for one mapping run one at a time (the engine's own
// contract), calls for different mappings run side by side.
//
//   SYLVANE_TRY(auto engines, SyncEngineFactoryImpl::New(ctx, std::move(opt)));
//   engines->RegisterCallbacks(onState, onRootInode);
//   if (auto err = engines->StartSyncEngine(ctx, mapping)) ...

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "sylvane/common/idgenerator/id_generator.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/domain/service/sync_engine_starter.h"
#include "sylvane/domain/service/sync_history_repo_factory.h"
#include "sylvane/domain/syncengine/sync_engine.h"
#include "sylvane/domain/vesk/vesk.h"

namespace sylvane::service {

// Fills what the composition root owns in an engine's record (task manager,
// operation handlers, change feed, repositories) after the factory has set
// the mapping's own parts. An error drops the engine being built.
using CompleteEngineRecordFunc =
    std::function<clienterror::Error(const entity::SyncMapping&, syncengine::EngineRecord&)>;

struct SyncEngineFactoryOptions {
  // The signed-in user whose engines these are.
  std::string DomainID;
  std::string UserID;
  std::string DataPath;  // engine folders and "id_generator" lie in DataPath/DomainID/UserID
  std::string LogPath;   // each engine logs to LogPath/syncengine/<mapping id>.log
  std::shared_ptr<vesk::Vesk> Vesk;
  std::shared_ptr<void> EventBus;  // handed to every engine; may be empty
  std::shared_ptr<SyncHistoryRepoFactory> HistoryRepos;
  CompleteEngineRecordFunc CompleteRecord;
  std::shared_ptr<log::Factory> LogFactory;  // empty: the process's log factory
  log::Logger Logger;                        // empty: the process's default logger
};

class SyncEngineFactoryImpl final : public SyncEngineStarter {
 public:
  // Opens the user's "id_generator" database; its failure is returned.
  static clienterror::Result<std::shared_ptr<SyncEngineFactoryImpl>> New(const runtime::Context& ctx,
                                                                         SyncEngineFactoryOptions opt);
  ~SyncEngineFactoryImpl() override;
  SyncEngineFactoryImpl(const SyncEngineFactoryImpl&) = delete;
  SyncEngineFactoryImpl& operator=(const SyncEngineFactoryImpl&) = delete;

  clienterror::Error StartSyncEngine(const runtime::Context& ctx, const entity::SyncMapping& m) override;
  // Stop and abnormal stop wait for the engine's turn loop and always succeed.
  clienterror::Error StopSyncEngine(const runtime::Context& ctx, const std::string& id) override;
  clienterror::Error AbnormalStopSyncEngine(const runtime::Context& ctx, const std::string& id,
                                            const clienterror::Error& reason) override;
  clienterror::Error PauseSyncEngine(const runtime::Context& ctx, const std::string& id) override;
  clienterror::Error ResumeSyncEngine(const runtime::Context& ctx, const entity::SyncMapping& m) override;
  clienterror::Result<int> GetSyncEngineState(const std::string& id) override;
  clienterror::Error ApplyConfig(const runtime::Context& ctx, const std::string& id,
                                 const entity::SyncConfig& config) override;
  void RegisterCallbacks(EngineStateCallback onState, RootInodeCallback onRootInode) override;
  clienterror::Result<std::shared_ptr<syncengine::SyncEngine>> GetSyncEngine(const std::string& id) override;

  // The mapping's engine folder.
  std::string GetSyncEngineDbPath(const std::string& id) const;

 private:
  SyncEngineFactoryImpl(const runtime::Context& ctx, SyncEngineFactoryOptions opt);

  // The lock that keeps the calls for one mapping one at a time; taken
  // before `lock_`.
  std::mutex& mappingLock(const std::string& id);
  std::shared_ptr<syncengine::SyncEngine> lookUp(const std::string& id);
  clienterror::Result<std::shared_ptr<syncengine::SyncEngine>> newSyncEngine(entity::SyncMapping m);
  log::Logger getSyncEngineLogger(const entity::SyncMapping& m, const std::string& id);
  // The folder at the mapping's path is not the one the mapping recorded
  // (its inode) or the last start found (its kept identity).
  bool rootReplaced(syncengine::SyncEngine& engine, const entity::SyncMapping& m, const std::string& id);
  // Keeps the folder's identity for the next start to compare.
  void keepRootIdentity(syncengine::SyncEngine& engine, const entity::SyncMapping& m);
  clienterror::Error clearDataWhenRootInodeChanged(syncengine::SyncEngine& engine, const entity::SyncMapping& m,
                                                   const std::string& id);

  runtime::Context ctx_;
  SyncEngineFactoryOptions opt_;
  std::string dbPath_;
  log::Logger logger_;
  std::shared_ptr<idgenerator::IDGeneratorManager> idManager_;

  std::mutex callbackMu_;
  EngineStateCallback stateChangeCallback_;
  RootInodeCallback rootInodeChangeCallback_;

  // One entry per mapping id ever used here; never removed, so a reference
  // handed out stays valid.
  std::mutex mappingLocksMu_;
  std::map<std::string, std::unique_ptr<std::mutex>> mappingLocks_;

  // Guards engineMap_; a stop holds it exclusively until the engine ended.
  std::shared_mutex lock_;
  // Last: destroying it stops the engines, whose callbacks use no member.
  std::map<std::string, std::shared_ptr<syncengine::SyncEngine>> engineMap_;
};

// The engine settings of a mapping's configuration; every field unset
// without one. Speeds default to -1 and worker counts to 10; the four sets
// are always given, so an emptied list also clears a running engine's.
syncengine::SyncEngineConfig GenSyncEngineConfig(const entity::SyncConfig* config);

// An engine's Init failure as the mapping service reports it: a cloud or
// local root that is gone, or a local root the engine may not read.
clienterror::Error ParseEngineInitErr(const clienterror::Error& err);

}  // namespace sylvane::service
