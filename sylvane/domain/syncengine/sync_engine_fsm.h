#pragma once

// The state machine of one sync engine: numbered events are accepted or
// refused by one process-wide transition table, and every change is told to
// the registered callbacks. Event is serialised per machine; synchronous
// callbacks run on the firing thread under the machine's lock and must not
// fire an event at the same machine. GetState may be read from any thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/context.h"

namespace sylvane::syncengine {

enum class SyncEngineState : std::int32_t {
  None = 0,
  Init = 1,
  Starting = 2,
  FullScan = 3,
  Sync = 4,
  Completed = 5,
  Stopped = 6,
  Paused = 7,
  Abnormal = 8,
  Resuming = 9,  // marker target of the Resumed event, never entered
  Stopping = 10,
};
// "Init" .. "Resuming"; "" for Stopping and any other value.
std::string_view String(SyncEngineState s);

using SyncEngineEventID = std::int32_t;
inline constexpr SyncEngineEventID kFsmInitEvt = 0;
inline constexpr SyncEngineEventID kFsmStartEvt = 1;
inline constexpr SyncEngineEventID kFsmFullScanBeginEvt = 2;
inline constexpr SyncEngineEventID kFsmSyncBeginEvt = 3;
inline constexpr SyncEngineEventID kFsmFullScanEndEvt = 4;
inline constexpr SyncEngineEventID kFsmSyncCompletedEvt = 5;
inline constexpr SyncEngineEventID kFsmSyncStoppedEvt = 6;
inline constexpr SyncEngineEventID kFsmSyncPausedEvt = 7;
inline constexpr SyncEngineEventID kFsmSyncResumedEvt = 8;
inline constexpr SyncEngineEventID kFsmSyncAbnormalEvt = 9;
inline constexpr SyncEngineEventID kFsmSyncStoppingEvt = 10;

struct SyncEngineFSMEvent {
  SyncEngineEventID EventID = 0;
  std::vector<SyncEngineState> FromStateSet;  // empty: any state
  SyncEngineState ToState = SyncEngineState::None;
  bool Reentrant = false;
};

// The eleven shared records, indexed by event id; built once, read-only.
const std::array<SyncEngineFSMEvent, 11>& SyncEngineTransitionTable();

using StateChangeCallback =
    std::function<void(const runtime::Context& ctx, SyncEngineState preState, SyncEngineState curState)>;

class SyncEngineFSM {
 public:
  explicit SyncEngineFSM(runtime::Context ctx);
  ~SyncEngineFSM();
  SyncEngineFSM(const SyncEngineFSM&) = delete;
  SyncEngineFSM& operator=(const SyncEngineFSM&) = delete;

  // The only operation that changes the state; ErrInvalidEventID,
  // ErrCurrentStateNotReentrant or ErrCurrentStateNotInFromState on refusal.
  clienterror::Error Event(SyncEngineEventID id);
  // The Resumed event, except that a machine paused from Completed resumes
  // to Sync: what changed during the pause has not been looked at yet.
  clienterror::Error ResumeNotDone();

  SyncEngineState GetState() const { return states_->current.load(std::memory_order_acquire); }
  SyncEngineState PreState() const { return states_->previous.load(std::memory_order_acquire); }

  // Appended in order; may be called from any thread, also from a callback.
  void RegisterSyncCallback(StateChangeCallback cb);
  // Called on a thread of their own after each change.
  void RegisterAsyncCallback(StateChangeCallback cb);

 private:
  clienterror::Error fire(SyncEngineEventID id, bool resumeNotDone);
  struct States {
    std::atomic<SyncEngineState> previous{SyncEngineState::None};
    std::atomic<SyncEngineState> current{SyncEngineState::Stopped};
  };

  runtime::Context ctx_;
  std::mutex lock_;    // serialises Event, held while sync callbacks run
  std::mutex cbLock_;  // guards the two callback lists only
  std::shared_ptr<States> states_;
  std::vector<StateChangeCallback> syncCallbacks_;
  std::vector<StateChangeCallback> asyncCallbacks_;
};

}  // namespace sylvane::syncengine
