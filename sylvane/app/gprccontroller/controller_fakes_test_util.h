#pragma once

// Engines and task managers for the controllers' tests: an engine view
// with real progress records and a state the test sets, and a task manager
// that records calls, answers from the test's tables and lets the test run
// the progress callbacks as the progress thread would. Thread-safe.

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sylvane/app/factory/service/engine_access.h"

namespace sylvane::app::gprccontroller {

class FakeEngineView final : public factory::SyncEngineView {
 public:
  std::atomic<int> state{4};
  progress::ProgressPtr up = progress::NewProgress();
  progress::ProgressPtr down = progress::NewProgress();
  factory::TransferTaskManagerPtr tasks;

  int GetState() override { return state.load(); }
  progress::ProgressPtr Progress(std::string_view d) override { return d == "download" ? down : up; }
  factory::TransferTaskManagerPtr TaskManager() override { return tasks; }
};

class FakeTaskManager final : public factory::TransferTaskManager {
 public:
  // "pause 1 id", "resumeAll 2", ... in call order.
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  // Single-task operations on these ids fail.
  std::set<std::string> missing;
  clienterror::Error allFailure;
  std::vector<datatransfer::model::TransferTaskPtr> listed;
  datatransfer::statistics::Statistics stats;
  datatransfer::dao::ListTaskOption lastList;
  int lastListDirection = 0;

  clienterror::Error PauseTransferTask(const runtime::Context&, int d, const std::string& id) override {
    return One("pause", d, id);
  }
  clienterror::Error ResumeTransferTask(const runtime::Context&, int d, const std::string& id) override {
    return One("resume", d, id);
  }
  clienterror::Error ResolveFailedTask(const runtime::Context&, int d, const std::string& id) override {
    return One("resolve", d, id);
  }
  clienterror::Error PauseAllTransferTask(const runtime::Context&, int d) override { return All("pauseAll", d); }
  clienterror::Error ResumeAllTransferTask(const runtime::Context&, int d) override { return All("resumeAll", d); }
  clienterror::Error ResolveAllFailedTask(const runtime::Context&, int d) override { return All("resolveAll", d); }
  clienterror::Result<TaskList> ListTransferTask(const runtime::Context&, int d,
                                                 const datatransfer::dao::ListTaskOption& o) override {
    std::lock_guard l(mu_);
    lastList = o;
    lastListDirection = d;
    return TaskList{listed, stats};
  }
  datatransfer::statistics::Statistics GetStatistics(int) override {
    std::lock_guard l(mu_);
    return stats;
  }
  std::uint64_t SubscribeTaskProgress(int d, runtime::Duration interval, ProgressFunc f) override {
    std::lock_guard l(mu_);
    const auto id = next_++;
    subs_[id] = {d, interval, std::move(f)};
    return id;
  }
  void UnsubscribeTaskProgress(int, std::uint64_t id) override {
    std::lock_guard l(mu_);
    subs_.erase(id);
    ++unsubscribed_;
  }

  std::size_t Subscribers() {
    std::lock_guard l(mu_);
    return subs_.size();
  }
  int Unsubscribed() {
    std::lock_guard l(mu_);
    return unsubscribed_;
  }
  std::vector<runtime::Duration> Intervals() {
    std::lock_guard l(mu_);
    std::vector<runtime::Duration> out;
    for (auto& [_, s] : subs_) out.push_back(s.interval);
    return out;
  }
  // Runs the callbacks of one direction as the progress thread does;
  // false when none is subscribed.
  bool Publish(int direction, const datatransfer::model::Progress& p) {
    std::vector<ProgressFunc> fs;
    {
      std::lock_guard l(mu_);
      for (auto& [_, s] : subs_)
        if (s.direction == direction) fs.push_back(s.f);
    }
    for (auto& f : fs) f(p);
    return !fs.empty();
  }
  // The callbacks as they were, to run after the stream ended.
  std::vector<ProgressFunc> Callbacks() {
    std::lock_guard l(mu_);
    std::vector<ProgressFunc> fs;
    for (auto& [_, s] : subs_) fs.push_back(s.f);
    return fs;
  }

 private:
  clienterror::Error One(const char* op, int d, const std::string& id) {
    std::lock_guard l(mu_);
    calls_.push_back(std::string(op) + " " + std::to_string(d) + " " + id);
    if (missing.contains(id)) return clienterror::Plain("ErrTaskNotFound");
    return {};
  }
  clienterror::Error All(const char* op, int d) {
    std::lock_guard l(mu_);
    calls_.push_back(std::string(op) + " " + std::to_string(d));
    return allFailure;
  }
  struct Sub {
    int direction = 0;
    runtime::Duration interval{};
    ProgressFunc f;
  };
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::uint64_t, Sub> subs_;
  std::uint64_t next_ = 1;
  int unsubscribed_ = 0;
};

}  // namespace sylvane::app::gprccontroller
