#pragma once

// A stand-in for the user's engine factory in mapping-service tests: engines
// by mapping id with their state numbers, every call recorded, and state
// changes reported through the registered callback as the factory does.
// Single-threaded: call it from the test's thread only.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sylvane/domain/service/sync_engine_starter.h"
#include "sylvane/domain/syncengine/components/errors.h"

namespace sylvane::service::mappingtest {

using entity::SyncMapping;

// Engines by mapping id; reports state changes as the engine factory does.
class FakeEngines final : public SyncEngineStarter {
 public:
  clienterror::Error StartSyncEngine(const runtime::Context&, const SyncMapping& m) override {
    std::lock_guard l(mu);
    calls.push_back("start " + m.ID);
    if (auto it = startErrors.find(m.ID); it != startErrors.end() && !it->second.empty()) {
      auto err = it->second.front();
      it->second.erase(it->second.begin());
      return err;
    }
    if (states.contains(m.ID)) return components::ErrSyncEngineAlreadyStarted;
    states[m.ID] = 2;
    return {};
  }
  clienterror::Error StopSyncEngine(const runtime::Context&, const std::string& id) override {
    calls.push_back("stop " + id);
    states.erase(id);
    return {};
  }
  clienterror::Error PauseSyncEngine(const runtime::Context&, const std::string& id) override {
    calls.push_back("pause " + id);
    if (states.contains(id)) states[id] = 7;
    return {};
  }
  clienterror::Error ResumeSyncEngine(const runtime::Context&, const SyncMapping& m) override {
    calls.push_back("resume " + m.ID);
    states[m.ID] = 4;
    return {};
  }
  clienterror::Error AbnormalStopSyncEngine(const runtime::Context&, const std::string& id,
                                            const clienterror::Error& reason) override {
    calls.push_back("abnormal " + id);
    auto it = states.find(id);
    if (it == states.end()) return {};
    const int from = it->second;
    states.erase(it);
    onState(id, from, 8, reason.Text());
    return {};
  }
  clienterror::Result<int> GetSyncEngineState(const std::string& id) override {
    std::lock_guard l(mu);
    auto it = states.find(id);
    if (it == states.end()) return std::unexpected(clienterror::Error(ErrSyncEngineStopped));
    return it->second;
  }
  clienterror::Error ApplyConfig(const runtime::Context&, const std::string& id, const entity::SyncConfig&) override {
    calls.push_back("apply " + id);
    return states.contains(id) ? clienterror::Error() : clienterror::Error(ErrSyncEngineStopped);
  }
  void RegisterCallbacks(EngineStateCallback s, RootInodeCallback r) override {
    onState = std::move(s);
    onRootInode = std::move(r);
  }
  int StartsOf(const std::string& id) const {
    std::lock_guard l(mu);
    return static_cast<int>(std::ranges::count(calls, "start " + id));
  }

  // What the next starts of a mapping answer, in order; then the usual.
  std::map<std::string, std::vector<clienterror::Error>> startErrors;
  // Starts may come from the mapping service's retry thread.
  mutable std::mutex mu;

  std::map<std::string, int> states;
  std::vector<std::string> calls;
  EngineStateCallback onState;
  RootInodeCallback onRootInode;
};

// The options' file-system type of a folder for tests whose partitions are
// made up: every folder on ext4, wherever the test's folder really is.
inline std::function<clienterror::Result<std::int64_t>(const std::string&)> FoldersOnExt4() {
  return [](const std::string&) { return clienterror::Result<std::int64_t>(0xEF53); };
}

}  // namespace sylvane::service::mappingtest
