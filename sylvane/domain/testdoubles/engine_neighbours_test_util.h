#pragma once

// Test doubles of the engine's neighbours: the transfer task manager, one
// sync operation handler and the configuration store, with exactly the
// calls the engine and its components make. Each records what it was asked
// and is thread-safe; the handler runs a named thread of its own like the
// real one and can be told to crash on a given operation.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sylvane/common/runtime/channel.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/thread.h"
#include "sylvane/domain/syncengine/components/neighbours.h"

namespace sylvane::testdoubles {

SYLVANE_ERROR_CODE(ErrOperationHandlerCrashed);

class FakeTaskManager final : public components::TaskManager {
 public:
  using TA = components::TransferAction;
  void StartProcessTask() override { Note("StartProcessTask"); }
  void StopProcessTask() override { Note("StopProcessTask"); }
  clienterror::Error PauseAllTransferTask(const runtime::Context&, TA a) override {
    Note("PauseAll" + Dir(a));
    return {};
  }
  clienterror::Error ResumeAllTransferTask(const runtime::Context&, TA a) override {
    Note("ResumeAll" + Dir(a));
    return {};
  }
  clienterror::Result<std::vector<components::TransferTaskInfo>> ListTransferTask(
      const runtime::Context&, TA a, const components::ListTaskOption&) override {
    std::lock_guard l(mu_);
    return failed_[a];
  }
  clienterror::Error CancelTransferTask(const runtime::Context&, TA a, const std::string& id) override {
    Note("Cancel" + Dir(a) + ":" + id);
    return {};
  }
  void SetMaxSpeed(std::int64_t speed, TA a) override { Note("SetMaxSpeed" + Dir(a) + ":" + std::to_string(speed)); }
  void SetTransferRoutineCount(std::uint32_t n, TA a) override {
    Note("SetRoutine" + Dir(a) + ":" + std::to_string(n));
  }
  components::TaskStatistics GetStatistics(TA a) override {
    std::lock_guard l(mu_);
    return stats_[a];
  }
  std::int64_t SubscribeTaskProgress(TA a, runtime::Duration, components::TaskProgressHandler h) override {
    std::lock_guard l(mu_);
    subs_[++nextSub_] = {a, std::move(h)};
    return nextSub_;
  }
  void UnsubscribeTaskProgress(TA, std::int64_t id) override {
    std::lock_guard l(mu_);
    subs_.erase(id);
  }
  void Destroy() override { Note("Destroy"); }

  // Test side.
  void SetStatistics(TA a, components::TaskStatistics s) {
    std::lock_guard l(mu_);
    stats_[a] = s;
  }
  void AddFailedTask(TA a, std::string id) {
    std::lock_guard l(mu_);
    failed_[a].push_back({std::move(id)});
  }
  // Calls every subscribed handler of the direction, as the progress thread would.
  void PublishProgress(TA a, components::TaskProgress p) {
    std::vector<components::TaskProgressHandler> hs;
    {
      std::lock_guard l(mu_);
      for (auto& [id, s] : subs_)
        if (s.first == a) hs.push_back(s.second);
    }
    for (auto& h : hs) h(p);
  }
  std::size_t Subscriptions() const {
    std::lock_guard l(mu_);
    return subs_.size();
  }
  std::vector<std::string> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  static std::string Dir(TA a) { return a == TA::Upload ? "Upload" : a == TA::Download ? "Download" : "Other"; }
  void Note(std::string c) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<TA, components::TaskStatistics> stats_;
  std::map<TA, std::vector<components::TransferTaskInfo>> failed_;
  std::map<std::int64_t, std::pair<TA, components::TaskProgressHandler>> subs_;
  std::int64_t nextSub_ = 0;
};

// One direction's handler: a thread that takes operations one at a time
// (Push waits until it has), records them, signals end markers, and calls
// `onOperation` after each. A crash hook that answers true makes the thread
// call the abnormal-stop callback on its own thread and end, as the real
// handler does.
class FakeOperationHandler final : public components::SyncOperationHandler {
 public:
  using AbnormalFunc = std::function<void(const clienterror::Error&)>;
  using OperationHook = std::function<void(const syncoperation::SyncOperationPtr&)>;
  using CrashHook = std::function<bool(const syncoperation::SyncOperationPtr&)>;

  explicit FakeOperationHandler(std::string name) : name_(std::move(name)) {}
  ~FakeOperationHandler() override { Stop(); }

  void SetAbnormalFunc(AbnormalFunc fn) { abnormal_ = std::move(fn); }
  void SetOperationHook(OperationHook fn) { onOperation_ = std::move(fn); }
  void SetCrashHook(CrashHook fn) { crash_ = std::move(fn); }

  clienterror::Error Start() override {
    std::lock_guard l(mu_);
    if (running_ || stopped_) return {};
    running_ = true;
    auto cc = runtime::WithCancel(runtime::Context::Background());
    ctx_ = cc.ctx;
    cancel_ = cc.cancel;
    thread_ = runtime::Thread("fake-op-" + name_, [this] { Run(); });
    return {};
  }
  void Stop() override {
    runtime::Thread t;
    {
      std::lock_guard l(mu_);
      stopped_ = true;
      if (cancel_) cancel_();
      t = std::move(thread_);
    }
    cv_.notify_all();
    if (t.Joinable()) t.Join();
    std::lock_guard l(mu_);
    running_ = false;
  }
  void Push(syncoperation::SyncOperationPtr op) override {
    runtime::Context ctx;
    {
      std::lock_guard l(mu_);
      if (!running_ || threadEnded_) return;
      ctx = ctx_;
    }
    (void)in_.Send(ctx, std::move(op));
  }
  void WaitEndOperationNotify() override {
    std::unique_lock l(mu_);
    if (!running_) return;
    cv_.wait(l, [this] { return endTaken_ > endSeen_ || threadEnded_ || stopped_; });
    if (endTaken_ > endSeen_) ++endSeen_;
  }
  void SetEnableDelete(bool enable) override {
    std::lock_guard l(mu_);
    enableDelete_ = enable;
  }

  std::vector<syncoperation::SyncOperationPtr> Ops() const {
    std::lock_guard l(mu_);
    return ops_;
  }
  int EndMarkers() const {
    std::lock_guard l(mu_);
    return endTaken_;
  }
  bool EnableDelete() const {
    std::lock_guard l(mu_);
    return enableDelete_;
  }
  bool Running() const {
    std::lock_guard l(mu_);
    return running_ && !threadEnded_;
  }

 private:
  void Run() {
    for (;;) {
      auto got = in_.Receive(ctx_);
      if (!got) break;
      auto op = *got;
      if (op->IsEndOperation()) {
        {
          std::lock_guard l(mu_);
          ++endTaken_;
        }
        cv_.notify_all();
        continue;
      }
      if (crash_ && crash_(op)) {
        if (abnormal_) abnormal_(ErrOperationHandlerCrashed);
        break;
      }
      {
        std::lock_guard l(mu_);
        ops_.push_back(op);
      }
      if (onOperation_) onOperation_(op);
    }
    {
      // An ended handler takes nothing more: pushes waiting on it return.
      std::lock_guard l(mu_);
      threadEnded_ = true;
      if (cancel_) cancel_();
    }
    cv_.notify_all();
  }

  std::string name_;
  AbnormalFunc abnormal_;
  OperationHook onOperation_;
  CrashHook crash_;
  runtime::Channel<syncoperation::SyncOperationPtr> in_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  bool running_ = false;
  bool stopped_ = false;
  bool threadEnded_ = false;
  bool enableDelete_ = false;
  int endTaken_ = 0;
  int endSeen_ = 0;
  std::vector<syncoperation::SyncOperationPtr> ops_;
  runtime::Thread thread_;  // last: runs Run() over the members above
};

class FakeConfigStore final : public components::ConfigStore {
 public:
  bool GetEnableRapidProof(const std::string&, const std::string&) override { return rapidProof; }
  std::int64_t GetDeltaCursorExpTime() override { return deltaCursorExpTime; }
  bool rapidProof = false;
  std::int64_t deltaCursorExpTime = 0;
};

}  // namespace sylvane::testdoubles
