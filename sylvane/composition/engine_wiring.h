#pragma once

// Makes a sync engine run with its real neighbours: fills an engine record's
// hooks so that the mode's components build, per engine, the user's transfer
// task manager (its stores under the engine's directory), the mode's
// operation handlers over it (two-way: download and upload handlers; backup:
// the backup variants) and the drive facade's change feed. Called by the
// engine's owner on its own thread before the engine is made; the hooks it
// installs are then called by the engine's components.
//
//   EngineWiringOptions o;
//   o.facade = user's facade;
//   if (auto err = WireEngineRecord(rec, o)) ...;
//   auto engine = syncengine::NewFullSyncEngine(ctx, engineDir, root, driveID, rec);

#include <cstdint>
#include <memory>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/domain/repo/recycle_bin.h"
#include "sylvane/domain/syncengine/components/option.h"
#include "sylvane/domain/syncengine/sync_engine.h"
#include "sylvane/domain/syncoperationhandler/neighbours.h"

namespace sylvane::vesk::v2 {
class Vesk;
}  // namespace sylvane::vesk::v2

namespace sylvane::datatransfer::connpool {
class HttpConn;
}  // namespace sylvane::datatransfer::connpool

namespace sylvane::composition {

SYLVANE_ERROR_CODE(ErrNoDriveFacade);

struct EngineWiringOptions {
  // The signed-in user's drive facade: transfers, handlers' drive calls and
  // the change feed go through it. Required.
  std::shared_ptr<vesk::v2::Vesk> facade;
  // The task manager's clock (URL expiry, retries, rate limits).
  std::shared_ptr<runtime::Clock> clock = runtime::SystemClock();
  // The uploads' per-user meta and tags (the shell hands in its
  // configuration's); empty: none.
  syncoperationhandler::UserSettingsPtr userSettings;
  // Empty: the user's Trash.
  std::shared_ptr<repo::RecycleBin> recycleBin;
  // The transfers' HTTP connections; empty: the task manager's standard ones.
  std::shared_ptr<datatransfer::connpool::HttpConn> conn;
  // Workers per direction until the engine's configuration changes them.
  std::int32_t uploadWorkers = 5;
  std::int32_t downloadWorkers = 5;
};

// Fills the hooks of `rec` (newTaskManager, newOperationHandlers,
// newDeltaNotify) so the engine runs with the real task manager, handlers
// and change feed; also its drive listing (vesk), repoFactory, domainID and
// userID where still empty. The engine's configStore is the caller's to set. ErrNoDriveFacade without a facade.
clienterror::Error WireEngineRecord(syncengine::EngineRecord& rec, const EngineWiringOptions& o);

// The hooks one by one (WireEngineRecord installs all three).
components::NewTaskManagerFunc NewEngineTaskManagerFunc(const EngineWiringOptions& o);
components::NewOperationHandlersFunc NewEngineOperationHandlersFunc(const EngineWiringOptions& o);
components::NewDeltaNotifyFunc NewEngineDeltaNotifyFunc(const EngineWiringOptions& o);

}  // namespace sylvane::composition
