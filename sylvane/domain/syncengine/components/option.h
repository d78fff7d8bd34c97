#pragma once

// One engine's settings, shared collaborators and callbacks. The engine
// fills it and installs the callbacks before the components are built; the
// components read it and write localRootID, combineScan and deltaCursor
// while none of their threads runs. Worker threads only read it, and the
// callbacks it holds are safe to call from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/entity/remote_delta_cursor.h"
#include "sylvane/domain/fsevent/event.h"
#include "sylvane/domain/ignorematcher/filter.h"
#include "sylvane/domain/repo/history_repo.h"
#include "sylvane/domain/syncengine/components/neighbours.h"
#include "sylvane/domain/syncengine/components/repo_factory.h"
#include "sylvane/domain/vesk/delta_notify.h"
#include "sylvane/domain/vesk/vesk.h"
#include "sylvane/domain/watcher/local/stat_id_generator.h"
#include "sylvane/domain/watcher/local/watcher.h"

namespace sylvane::components {

struct HistoryRepoSet {
  std::shared_ptr<repo::HistoryRepo> uploadHistoryRepo;
  std::shared_ptr<repo::HistoryRepo> downloadHistoryRepo;
};

using AbnormalFunc = std::function<void(const clienterror::Error&)>;
using EvtProcessCallback = std::function<void(const fsevent::EventPtr&)>;
using UnCompletedCallback = std::function<void()>;
using CompletedCallback = std::function<void(std::int64_t totalSize)>;

struct Option;
struct SnapshotSet;
struct EventQueueSet;
class ProgressProcessor;

// The two operation handlers of a mode, with the components' callbacks
// already given to them by the factory that makes them.
struct OperationHandlerPair {
  SyncOperationHandlerPtr upload;
  SyncOperationHandlerPtr download;
};

// What the components build through the neighbours' own constructors.
using NewTaskManagerFunc = std::function<clienterror::Result<TaskManagerPtr>(const Option& opt, bool rapidProof)>;
using NewOperationHandlersFunc = std::function<clienterror::Result<OperationHandlerPair>(
    const Option& opt, const SnapshotSet& snapshots, const HistoryRepoSet& history, const EventQueueSet& queues,
    const TaskManagerPtr& taskManager, const std::shared_ptr<ProgressProcessor>& progress)>;
// The cloud drive facade's change feed of a drive and sync root: context,
// cloud client, drive id, sync root id, page limit, start cursor ("" for
// none) and logger. The components build the cloud watcher over it.
using NewDeltaNotifyFunc = std::function<std::shared_ptr<vesk::DeltaNotify>(
    const runtime::Context& ctx, const std::shared_ptr<vesk::Vesk>& client, const std::string& driveID,
    const std::string& syncRootID, int limit, const std::string& startCursor, const log::Logger& logger)>;

struct Option {
  runtime::Context ctx;
  std::shared_ptr<vesk::Vesk> vesk;
  std::string rootPath;
  // The folder the root path named at Init, so that its removal, move or
  // replacement is told from a user's changes inside it; none when the path
  // named no folder then.
  std::optional<fs::DirIdentity> rootIdentity;
  std::string syncRootID;
  std::string localRootID;
  std::string driveID;
  std::string domainID;
  std::string userID;
  runtime::Duration syncByTurnDuration = std::chrono::seconds(1);
  log::Logger logger;
  std::int64_t maxProcessCnt = 500;
  std::shared_ptr<ignorematcher::FilterPolicy> filterPolicy;
  std::string dbDirPath;
  std::shared_ptr<watcher::StatIdGenerator> idGenerator;
  std::shared_ptr<void> EvtBus;  // handed through, never used here
  bool combineScan = false;
  AbnormalFunc abnormalFunc;
  EvtProcessCallback remoteEvtProcessCallback;
  EvtProcessCallback localEvtProcessCallback;
  UnCompletedCallback uncompletedCallback;
  CompletedCallback completedCallback;
  std::optional<HistoryRepoSet> historyRepoSet;
  std::optional<entity::RemoteDeltaCursor> deltaCursor;
  std::string syncMode;  // "backup" or "fullsync"
  ConfigStorePtr configStore;
  // Builds every repository over the mapping's databases; given by the
  // composition root.
  RepoFactoryPtr repoFactory;
  NewTaskManagerFunc newTaskManager;
  NewOperationHandlersFunc newOperationHandlers;
  NewDeltaNotifyFunc newDeltaNotify;

  const std::string& RootPath() const { return rootPath; }
  const std::string& SyncRootID() const { return syncRootID; }
  const std::string& LocalRootID() const { return localRootID; }
  const std::string& DriveID() const { return driveID; }
  const std::shared_ptr<ignorematcher::FilterPolicy>& FilterPolicy() const { return filterPolicy; }
  const std::string& SyncMode() const { return syncMode; }
  // The cursor text; "" without a cursor.
  std::string DeltaCursor() const { return deltaCursor ? deltaCursor->DeltaCursor : std::string(); }

  void SetDeltaCursor(std::optional<entity::RemoteDeltaCursor> c) { deltaCursor = std::move(c); }
  void SetAbnormalFunc(AbnormalFunc fn) { abnormalFunc = std::move(fn); }
  void SetRemoteEvtProcessCallback(EvtProcessCallback fn) { remoteEvtProcessCallback = std::move(fn); }
  void SetLocalEvtProcessCallback(EvtProcessCallback fn) { localEvtProcessCallback = std::move(fn); }
  void SetCompletedCallback(CompletedCallback fn) { completedCallback = std::move(fn); }
  void SetUnCompletedCallback(UnCompletedCallback fn) { uncompletedCallback = std::move(fn); }
};
using OptionPtr = std::shared_ptr<Option>;

}  // namespace sylvane::components
