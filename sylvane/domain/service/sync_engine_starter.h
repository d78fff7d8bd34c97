#pragma once

// What the mapping service needs of the user's engines: start, stop, pause,
// resume and abnormal stop of one mapping's engine, its state and its
// configuration. The engine factory implements it; the service registers its
// state and root-inode callbacks on it. Implementations must be thread-safe.

#include <functional>
#include <memory>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/entity/sync_mapping.h"

namespace sylvane::syncengine {
class SyncEngine;
}

namespace sylvane::service {

// No engine runs for the mapping.
SYLVANE_ERROR_CODE(ErrSyncEngineStopped);

// (mapping id, from state, to state, stop reason); states by number.
using EngineStateCallback = std::function<void(const std::string&, int, int, const std::string&)>;
// (mapping, the folder's current inode as decimal text).
using RootInodeCallback = std::function<void(const entity::SyncMapping&, const std::string&)>;

class SyncEngineStarter {
 public:
  virtual ~SyncEngineStarter() = default;
  // Starts the mapping's engine, building one when none exists; an engine
  // that already runs gives the engine's "already started" error.
  virtual clienterror::Error StartSyncEngine(const runtime::Context& ctx, const entity::SyncMapping& m) = 0;
  // Stops the engine and forgets it.
  virtual clienterror::Error StopSyncEngine(const runtime::Context& ctx, const std::string& id) = 0;
  virtual clienterror::Error PauseSyncEngine(const runtime::Context& ctx, const std::string& id) = 0;
  virtual clienterror::Error ResumeSyncEngine(const runtime::Context& ctx, const entity::SyncMapping& m) = 0;
  virtual clienterror::Error AbnormalStopSyncEngine(const runtime::Context& ctx, const std::string& id,
                                                    const clienterror::Error& reason) = 0;
  // The running engine's state number, or ErrSyncEngineStopped.
  virtual clienterror::Result<int> GetSyncEngineState(const std::string& id) = 0;
  // Applies the configuration to the running engine, or ErrSyncEngineStopped.
  virtual clienterror::Error ApplyConfig(const runtime::Context& ctx, const std::string& id,
                                         const entity::SyncConfig& config) = 0;
  virtual void RegisterCallbacks(EngineStateCallback onState, RootInodeCallback onRootInode) = 0;
  // The mapping's engine (its progress, tasks and snapshots), or
  // ErrSyncEngineStopped; a starter without real engines has none.
  virtual clienterror::Result<std::shared_ptr<syncengine::SyncEngine>> GetSyncEngine(const std::string& id) {
    (void)id;
    return std::unexpected(clienterror::Error(ErrSyncEngineStopped));
  }
};

// The name of an engine state number; empty outside 1..9.
std::string SyncEngineStateName(int state);

}  // namespace sylvane::service
