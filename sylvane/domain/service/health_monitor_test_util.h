/*
 * Answers each call from state a test has set beforehand, and keeps what the code under test did
 * so that the test can read it afterwards. Each class guards its own state with its own mutex, and
 * answers go out as copies or shared pointers, so a test may change the script while another
 * thread is calling. Hooks and call callbacks run outside that mutex, which lets them block or
 * call back into the same double. The hooks themselves are plain members without a lock, so set
 * them before other threads start calling.
 */
#pragma once

// Test doubles of the health monitor's neighbours: the check-info row in
// memory, the user's mappings with scripted states and engines that record
// the repair steps, and drives with scripted quotas. Every double is
// thread-safe; a hook may block a call until the caller's context ends.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sylvane/domain/repo/errors.h"
#include "sylvane/domain/service/health_monitor.h"

namespace sylvane::service::testdoubles {

// Holds at most one row, and its ID is 9 whether the row came from an insert or from Put. An
// update has to name that id to succeed.
class MemoryHealthCheckInfoRepo final : public repo::HealthCheckInfoRepo {
 public:
  clienterror::Result<entity::HealthCheckInfo> GetLatestHealthCheckInfo(const runtime::Context&) override {
    std::lock_guard l(mu_);
    // A scripted read error wins over the row, so reads can fail while one is stored. Without a
    // script, an empty store answers ErrHealthCheckInfoNotFound, which a caller can tell from
    // other failures.
    if (readErr_) return std::unexpected(readErr_);
    if (!row_) return std::unexpected(clienterror::Error(repo::ErrHealthCheckInfoNotFound));
    return *row_;
  }
  clienterror::Error InsertHealthCheckInfo(const runtime::Context&, entity::HealthCheckInfo& info) override {
    std::lock_guard l(mu_);
    // The id is written into the caller's object before the copy is stored, so both carry the id
    // that a later update must pass. A second insert replaces the first row.
    info.ID = 9;
    row_ = info;
    ++inserts_;
    return {};
  }
  clienterror::Error UpdateHealthCheckInfo(const runtime::Context&, std::uint32_t id,
                                           const repo::UpdateHealthCheckInfoOpt& opt) override {
    std::lock_guard l(mu_);
    if (updateErr_) return updateErr_;
    // A failed update changes nothing, because this check comes before the first field is written.
    if (!row_ || row_->ID != id) return clienterror::Plain("no such row");
    // Only the fields present in `opt` are written. With just NextCheckTime set, for instance, the
    // unhealthy mappings and the last check time keep their values.
    if (opt.SyncMappingsChecked) row_->SyncMappingsChecked = *opt.SyncMappingsChecked;
    if (opt.UnhealthyMappings) row_->UnhealthyMappings = *opt.UnhealthyMappings;
    if (opt.NextCheckTime) row_->NextCheckTime = *opt.NextCheckTime;
    if (opt.LastCheckTime) row_->LastCheckTime = *opt.LastCheckTime;
    ++updates_;
    return {};
  }

  // Seeds a row as if it had been there before the test. It is not counted by Inserts(), so a test
  // can still prove that the code under test inserted none.
  void Put(entity::HealthCheckInfo row) {
    std::lock_guard l(mu_);
    row.ID = 9;
    row_ = std::move(row);
  }
  std::optional<entity::HealthCheckInfo> Row() const {
    std::lock_guard l(mu_);
    return row_;
  }
  int Inserts() const {
    std::lock_guard l(mu_);
    return inserts_;
  }
  // The error stays in force for later reads until it is replaced; an empty error ends the
  // failures.
  void FailReads(clienterror::Error e) {
    std::lock_guard l(mu_);
    readErr_ = std::move(e);
  }
  void FailUpdates(clienterror::Error e) {
    std::lock_guard l(mu_);
    updateErr_ = std::move(e);
  }

 private:
  mutable std::mutex mu_;
  std::optional<entity::HealthCheckInfo> row_;
  clienterror::Error readErr_, updateErr_;
  int inserts_ = 0;
  int updates_ = 0;
};

// Writes down the repair steps in the order they arrive, such as Pause, ClearData, Resume, so a
// test can compare the whole sequence. Snapshots() is a query and leaves no entry.
class RecordingEngine final : public MonitoredEngine {
 public:
  healthchecker::SnapshotSet Snapshots() override { return {}; }
  void Pause() override { record("Pause"); }
  clienterror::Error ClearData(const runtime::Context&) override {
    // The call is recorded even when it is going to fail. Since the error is read after recording,
    // an onCall handler can still set it with FailClear for this very call.
    record("ClearData");
    std::lock_guard l(mu_);
    return clearErr_;
  }
  clienterror::Error Resume() override {
    record("Resume");
    return {};
  }
  std::vector<std::string> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  void FailClear(clienterror::Error e) {
    std::lock_guard l(mu_);
    clearErr_ = std::move(e);
  }
  // Runs on each call with its name (a state callback, say).
  std::function<void(const std::string&)> onCall;

 private:
  void record(const std::string& what) {
    {
      // The lock ends before onCall runs. The mutex is not recursive, so a handler that calls
      // Calls() or FailClear() would deadlock if it were still held.
      std::lock_guard l(mu_);
      calls_.push_back(what);
    }
    if (onCall) onCall(what);
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  clienterror::Error clearErr_;
};

class ScriptedMappings final : public MonitoredMappings {
 public:
  // A mapping in `state` on drive "d-<id>" with an engine.
  void Add(const std::string& id, const std::string& state) {
    std::lock_guard l(mu_);
    entity::SyncMapping m;
    m.ID = id;
    m.DriveID = "d-" + id;
    m.SyncRootID = "root-" + id;
    m.SyncMode = entity::SyncMode("fullsync");
    m.State = state;
    // Adding an id again resets its mapping and gives it a new engine with an empty call list; a
    // pointer taken earlier from Engine() still refers to the old one.
    mappings_[id] = m;
    engines_[id] = std::make_shared<RecordingEngine>();
  }
  void SetState(const std::string& id, const std::string& state) {
    std::lock_guard l(mu_);
    mappings_[id].State = state;
  }
  // The mapping itself stays listed, so this gives a mapping whose engine lookup fails. Whoever
  // already holds the engine keeps it alive.
  void DropEngine(const std::string& id) {
    std::lock_guard l(mu_);
    engines_.erase(id);
  }
  std::shared_ptr<RecordingEngine> Engine(const std::string& id) {
    std::lock_guard l(mu_);
    auto it = engines_.find(id);
    return it == engines_.end() ? nullptr : it->second;
  }
  int Lists() const {
    std::lock_guard l(mu_);
    return lists_;
  }
  // Runs before each answer with the call's name and the caller's context.
  std::function<void(const std::string&, const runtime::Context&)> hook;

  clienterror::Result<std::vector<entity::SyncMapping>> ListSyncMapping(const runtime::Context& ctx) override {
    // The hook runs before the lock is taken, so it can block without holding up other callers,
    // and a state it sets with SetState is already part of this answer.
    if (hook) hook("ListSyncMapping", ctx);
    std::lock_guard l(mu_);
    ++lists_;
    std::vector<entity::SyncMapping> out;
    for (const auto& [_, m] : mappings_) out.push_back(m);
    return out;
  }
  clienterror::Result<entity::SyncMapping> GetSyncMapping(const runtime::Context& ctx, const std::string& id) override {
    if (hook) hook("GetSyncMapping", ctx);
    std::lock_guard l(mu_);
    auto it = mappings_.find(id);
    if (it == mappings_.end()) return std::unexpected(clienterror::Plain("ErrSyncMappingNotFound"));
    return it->second;
  }
  // There is no context to hand on here, so the hook does not run for engine lookups.
  clienterror::Result<std::shared_ptr<MonitoredEngine>> GetSyncEngine(const std::string& id) override {
    std::lock_guard l(mu_);
    auto it = engines_.find(id);
    if (it == engines_.end()) return std::unexpected(clienterror::Plain("ErrSyncEngineStopped"));
    return std::shared_ptr<MonitoredEngine>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, entity::SyncMapping> mappings_;
  std::map<std::string, std::shared_ptr<RecordingEngine>> engines_;
  int lists_ = 0;
};

class ScriptedDrives final : public DriveQuotaSource {
 public:
  void Set(const std::string& driveID, clienterror::Result<DriveQuota> q) {
    std::lock_guard l(mu_);
    // A later call for the same drive replaces the earlier answer. The stored result can also be
    // an error, which GetDrive then returns on each call.
    quotas_.insert_or_assign(driveID, std::move(q));
  }
  std::function<void(const runtime::Context&)> hook;

  clienterror::Result<DriveQuota> GetDrive(const runtime::Context& ctx, const std::string& driveID) override {
    if (hook) hook(ctx);
    std::lock_guard l(mu_);
    auto it = quotas_.find(driveID);
    // Unknown drives have no limit.
    return it == quotas_.end() ? clienterror::Result<DriveQuota>(DriveQuota{-1, 0}) : it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, clienterror::Result<DriveQuota>> quotas_;
};

}  // namespace sylvane::service::testdoubles
