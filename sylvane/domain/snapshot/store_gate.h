#pragma once

// Keeps the turn's store of both snapshots apart from writers that change
// both together (the transfer callbacks, on task-manager threads): a store
// never catches such a writer half done, so a local entry is never written
// as synced while the cloud record it was synced with is not. One holder at
// a time; not re-entrant. Any thread.
//
//   auto hold = snapshot::EnterStoreGate(gate);  // a null gate holds nothing
//   ... change or store both snapshots ...

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace sylvane::snapshot {

class StoreGate {
 public:
  // Leaves the gate when destroyed; an empty hold leaves nothing.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(StoreGate* gate) : gate_(gate) {}
    Hold(Hold&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      if (gate_ != nullptr) gate_->leave();
    }

   private:
    StoreGate* gate_ = nullptr;
  };

  [[nodiscard]] Hold Enter();
  // Runs on a thread that finds the gate taken, before it waits; it must not
  // call into the gate. Set before the gate is shared.
  void SetOnWait(std::function<void()> fn) { onWait_ = std::move(fn); }

 private:
  void leave();

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::function<void()> onWait_;
};

[[nodiscard]] StoreGate::Hold EnterStoreGate(const std::shared_ptr<StoreGate>& gate);

}  // namespace sylvane::snapshot
