/*
 * Runs a table-driven state machine: an event id picks a row, the row decides whether the current
 * state may take the event, and an accepted change is stored before callbacks hear of it. Both
 * public event calls end in fire, which holds the machine's lock from the check to the last
 * synchronous callback, so changes and their synchronous reports keep one order. Asynchronous
 * callbacks run afterwards on a detached thread that shares ownership of the state pair.
 */
#include "sylvane/domain/syncengine/sync_engine_fsm.h"

#include <algorithm>
#include <exception>

#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/thread.h"
#include "sylvane/domain/syncengine/components/errors.h"

namespace sylvane::syncengine {

using S = SyncEngineState;

std::string_view String(SyncEngineState s) {
  switch (s) {
    case S::Init:
      return "Init";
    case S::Starting:
      return "Starting";
    case S::FullScan:
      return "FullScan";
    case S::Sync:
      return "Sync";
    case S::Completed:
      return "Completed";
    case S::Stopped:
      return "Stopped";
    case S::Paused:
      return "Paused";
    case S::Abnormal:
      return "Abnormal";
    case S::Resuming:
      return "Resuming";
    default:
      return "";
  }
}

const std::array<SyncEngineFSMEvent, 11>& SyncEngineTransitionTable() {
  // Row position must equal the event id, because fire indexes by id and does not read EventID. A
  // new event needs its row at the matching place and a larger array size.
  static const std::array<SyncEngineFSMEvent, 11> table = {{
      {kFsmInitEvt, {}, S::Init, false},
      {kFsmStartEvt, {S::Stopped, S::Init}, S::Starting, false},
      {kFsmFullScanBeginEvt, {S::Starting}, S::FullScan, false},
      {kFsmSyncBeginEvt, {S::Starting, S::Completed, S::Sync}, S::Sync, true},
      {kFsmFullScanEndEvt, {S::FullScan, S::Starting}, S::Sync, false},
      {kFsmSyncCompletedEvt, {S::Starting, S::Sync, S::Completed}, S::Completed, true},
      {kFsmSyncStoppedEvt, {S::Stopping}, S::Stopped, true},
      {kFsmSyncPausedEvt, {S::Starting, S::FullScan, S::Sync, S::Completed}, S::Paused, false},
      {kFsmSyncResumedEvt, {S::Paused}, S::Resuming, false},
      {kFsmSyncAbnormalEvt, {}, S::Abnormal, true},
      {kFsmSyncStoppingEvt,
       {S::Init, S::Starting, S::FullScan, S::Sync, S::Completed, S::Resuming},
       S::Stopping,
       false},
  }};
  return table;
}

SyncEngineFSM::SyncEngineFSM(runtime::Context ctx) : ctx_(std::move(ctx)), states_(std::make_shared<States>()) {}

SyncEngineFSM::~SyncEngineFSM() = default;

void SyncEngineFSM::RegisterSyncCallback(StateChangeCallback cb) {
  std::lock_guard l(cbLock_);
  syncCallbacks_.push_back(std::move(cb));
}

void SyncEngineFSM::RegisterAsyncCallback(StateChangeCallback cb) {
  std::lock_guard l(cbLock_);
  asyncCallbacks_.push_back(std::move(cb));
}

clienterror::Error SyncEngineFSM::Event(SyncEngineEventID id) { return fire(id, false); }

clienterror::Error SyncEngineFSM::ResumeNotDone() { return fire(kFsmSyncResumedEvt, true); }

clienterror::Error SyncEngineFSM::fire(SyncEngineEventID id, bool resumeNotDone) {
  std::lock_guard l(lock_);
  const auto& table = SyncEngineTransitionTable();
  if (id < 0 || static_cast<std::size_t>(id) >= table.size()) return components::ErrInvalidEventID;
  const SyncEngineFSMEvent& rec = table[static_cast<std::size_t>(id)];
  const S cur = states_->current.load(std::memory_order_acquire);
  // The re-entrancy test comes first: an event whose target is the current
  // state is judged by its flag alone.
  if (cur == rec.ToState) {
    // Accepted without a change: previous stays as it was and no callback runs. For example,
    // SyncBegin while in Sync returns success here.
    if (rec.Reentrant) return {};
    return components::ErrCurrentStateNotReentrant;
  }
  if (!rec.FromStateSet.empty() &&
      std::find(rec.FromStateSet.begin(), rec.FromStateSet.end(), cur) == rec.FromStateSet.end())
    return components::ErrCurrentStateNotInFromState;
  S target = rec.ToState;
  if (target == S::Resuming) {
    // Resuming stands for the state before the pause. Sync then Paused leaves previous at Sync, so
    // the machine returns to Sync. A second pause is refused above as not re-entrant, so it cannot
    // overwrite previous with Paused.
    target = states_->previous.load(std::memory_order_acquire);
    if (resumeNotDone && target == S::Completed) target = S::Sync;
  }
  states_->previous.store(cur, std::memory_order_release);
  states_->current.store(target, std::memory_order_release);

  // Copies let a callback register another one without deadlocking on cbLock_; the newcomer is
  // first called at the next change.
  std::vector<StateChangeCallback> syncs, asyncs;
  {
    std::lock_guard cl(cbLock_);
    syncs = syncCallbacks_;
    asyncs = asyncCallbacks_;
  }
  for (const auto& cb : syncs) cb(ctx_, cur, target);
  if (!asyncs.empty()) {
    // The thread captures copies and the shared states, not this, so it may outlive the machine.
    runtime::SpawnDetached("fsm-callbacks", [ctx = ctx_, st = states_, asyncs = std::move(asyncs)] {
      try {
        for (const auto& cb : asyncs)
          cb(ctx, st->previous.load(std::memory_order_acquire), st->current.load(std::memory_order_acquire));
      } catch (const std::exception& e) {
        log::Errorf("EventStreamFailed", log::StackSkip("StackTrace", 1), log::String("Error", e.what()));
      } catch (...) {
        log::Errorf("EventStreamFailed", log::StackSkip("StackTrace", 1), log::String("Error", "unknown"));
      }
    });
  }
  return {};
}

}  // namespace sylvane::syncengine
