/*
 * Keeps the tasks and scripted checkers of a test in memory, so that a test can steer the code
 * that uses the repo and factory interfaces and then look at what it did. A test queues scripts
 * with Script, GetChecker turns the next one into a checker, and that checker's Start, Stop and
 * Wait meet through two one-slot channels. The checker is kept by the factory as well as handed
 * out, so Last can show its state afterwards. The repo and the factory each guard their own data
 * with one mutex, and what they return to tests is a copy or a shared pointer.
 */
#pragma once

// Test doubles of the health checks: an in-memory check-task store, and a
// checker factory whose checkers follow a script per mapping (verdict, end
// by themselves or only when stopped, fail to build). Every double is
// thread-safe; a scripted checker's Wait also ends when its context does.

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sylvane/common/runtime/channel.h"
#include "sylvane/common/runtime/select.h"
#include "sylvane/domain/healthchecker/health_checker.h"

namespace sylvane::healthchecker::testdoubles {

class MemoryCheckTaskRepo final : public repo::CheckTaskRepo {
 public:
  // The ID is written into the caller's task before the copy is stored, so both carry it. IDs
  // start at 1 and stay unique because tasks are never removed.
  clienterror::Error InsertCheckTask(const runtime::Context&, entity::CheckTask& task) override {
    std::lock_guard l(mu_);
    task.ID = static_cast<std::uint32_t>(tasks_.size() + 1);
    tasks_.push_back(task);
    ++inserts_;
    return {};
  }
  // Walks backwards so the newest task comes first: with tasks 1, 2, 3 of one mapping and a Limit
  // of 2, the result is 3, 2. An unset filter field matches everything.
  clienterror::Result<std::vector<entity::CheckTask>> ListCheckTask(const runtime::Context&,
                                                                    const repo::ListTaskOpt& opt) override {
    std::lock_guard l(mu_);
    std::vector<entity::CheckTask> out;
    for (auto it = tasks_.rbegin(); it != tasks_.rend(); ++it) {
      if (opt.SyncMappingID && it->SyncMappingID != *opt.SyncMappingID) continue;
      if (opt.Type && it->Type != *opt.Type) continue;
      out.push_back(*it);
      if (opt.Limit && static_cast<std::int64_t>(out.size()) >= *opt.Limit) break;
    }
    return out;
  }
  // Fields left unset in opt keep their stored value; an unknown ID is an error and changes
  // nothing.
  clienterror::Error UpdateCheckTask(const runtime::Context&, std::uint32_t taskID,
                                     const repo::UpdateTaskOpt& opt) override {
    std::lock_guard l(mu_);
    for (auto& t : tasks_) {
      if (t.ID != taskID) continue;
      if (opt.State) t.State = *opt.State;
      if (opt.Progress) t.Progress = *opt.Progress;
      if (opt.Result) t.Result = *opt.Result;
      if (opt.LastResult) t.LastResult = *opt.LastResult;
      return {};
    }
    return clienterror::Plain("no such task");
  }

  std::vector<entity::CheckTask> Tasks() const {
    std::lock_guard l(mu_);
    return tasks_;
  }
  // Seeds a task without counting it in inserts_, so Inserts tells only what came through
  // InsertCheckTask. An ID set by the caller is overwritten.
  void Put(entity::CheckTask t) {
    std::lock_guard l(mu_);
    t.ID = static_cast<std::uint32_t>(tasks_.size() + 1);
    tasks_.push_back(std::move(t));
  }
  int Inserts() const {
    std::lock_guard l(mu_);
    return inserts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<entity::CheckTask> tasks_;
  int inserts_ = 0;
};

// How one scripted check goes.
struct CheckScript {
  bool unhealthy = false;
  bool endsByItself = true;  // false: runs until stopped (or its context ends)
  bool buildFails = false;
};

class ScriptedChecker final : public Checker {
 public:
  ScriptedChecker(const runtime::Context& ctx, std::string id, CheckScript script)
      : ctx_(ctx), id_(std::move(id)), script_(script) {}
  std::string GetID() const override { return id_; }
  clienterror::Error Start() override {
    // The end token goes in before started_ is set, so a test that sees Started() return true
    // knows it is already there.
    if (script_.endsByItself) (void)done_.TrySend(true);
    started_.store(true);
    return {};
  }
  clienterror::Error Stop() override {
    // Counts each call, while a further token is dropped once the slot is full, so repeated stops
    // neither block nor fail.
    stops_.fetch_add(1);
    (void)stopped_.TrySend(true);
    return {};
  }
  bool Unhealthy() const override { return script_.unhealthy; }
  // True only when a value arrives on done_; a stop or an ended context leaves finished false.
  bool Wait() override {
    bool finished = false;
    runtime::Select sel;
    sel.Done(ctx_, [] {}).Receive(stopped_, nullptr).Receive(done_, [&](std::expected<bool, runtime::ChanError> r) {
      finished = r.has_value();
    });
    sel.Wait();
    return finished;
  }
  int Stops() const { return stops_.load(); }
  bool Started() const { return started_.load(); }

 private:
  runtime::Context ctx_;
  std::string id_;
  CheckScript script_;
  runtime::Channel<bool> done_{1};
  runtime::Channel<bool> stopped_{1};
  std::atomic<int> stops_{0};
  std::atomic<bool> started_{false};
};

// Scripts are taken per mapping in order; the last one repeats.
class ScriptedCheckerFactory final : public CheckerFactory {
 public:
  // Replaces whatever is left of the mapping's earlier queue.
  void Script(const std::string& mappingID, std::vector<CheckScript> scripts) {
    std::lock_guard l(mu_);
    scripts_[mappingID] = std::deque<CheckScript>(scripts.begin(), scripts.end());
  }
  clienterror::Result<std::shared_ptr<Checker>> GetChecker(const runtime::Context& ctx, entity::SyncMapping mapping,
                                                           const SnapshotSet&, const entity::TaskType& kind,
                                                           const log::Logger&) override {
    std::lock_guard l(mu_);
    const std::string id = mapping.GetID();
    // Recorded before anything can fail, so Built also lists refused attempts. Its size then
    // numbers the checkers across all mappings: a second attempt, for mapping m, gives m#2.
    built_.push_back(id);
    if (kind.String() != entity::kTaskTypeFile) return std::unexpected(clienterror::Error(ErrInvalidTaskType));
    CheckScript s;
    auto& q = scripts_[id];
    if (!q.empty()) {
      s = q.front();
      // The last script stays queued. With a failing script followed by a healthy one, the first
      // call fails and each later call builds a healthy checker. With no script at all the
      // defaults of CheckScript apply.
      if (q.size() > 1) q.pop_front();
    }
    if (s.buildFails) return std::unexpected(clienterror::Plain("cannot build"));
    auto c = std::make_shared<ScriptedChecker>(ctx, id + "#" + std::to_string(built_.size()), s);
    checkers_.push_back(c);
    return std::shared_ptr<Checker>(c);
  }
  std::vector<std::string> Built() const {
    std::lock_guard l(mu_);
    return built_;
  }
  std::shared_ptr<ScriptedChecker> Last() const {
    std::lock_guard l(mu_);
    return checkers_.empty() ? nullptr : checkers_.back();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<CheckScript>> scripts_;
  std::vector<std::string> built_;
  std::vector<std::shared_ptr<ScriptedChecker>> checkers_;
};

}  // namespace sylvane::healthchecker::testdoubles
