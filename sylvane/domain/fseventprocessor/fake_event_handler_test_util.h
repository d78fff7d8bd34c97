#pragma once

// Test double of a side's event handler for processor tests: records every
// call (operation, event, tree) and answers each action with a scripted
// result, by default "applied". Thread-safe.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sylvane/domain/fseventprocessor/event_handler.h"

namespace sylvane::processortest {

class FakeEventHandler final : public fseventprocessor::EventHandler {
 public:
  struct Call {
    std::string op;  // "Pre", "Create", "Delete", "Rename", "Move", "Modify"
    fsevent::EventPtr evt;
    const changedtree::ChangeTree* tree;
  };
  using Script = std::function<fseventprocessor::HandleResult(const fsevent::EventPtr&)>;

  void On(fsevent::EventAction action, Script fn) {
    std::lock_guard l(mu_);
    scripts_[action] = std::move(fn);
  }

  // Runs inside every PreHandlerEvent, after the call is recorded.
  void OnPre(std::function<void()> fn) {
    std::lock_guard l(mu_);
    onPre_ = std::move(fn);
  }

  void PreHandlerEvent(const runtime::Context&, const fsevent::EventPtr& evt) override {
    record("Pre", evt, nullptr);
    std::function<void()> fn;
    {
      std::lock_guard l(mu_);
      fn = onPre_;
    }
    if (fn) fn();
  }
  // Answers DeleteWaitsPast (by default: no).
  void OnWaitsPast(std::function<bool(const fsevent::Event& next, const fsevent::Event& waiting)> fn) {
    std::lock_guard l(mu_);
    waitsPast_ = std::move(fn);
  }
  bool DeleteWaitsPast(const runtime::Context&, const fsevent::Event& next, const fsevent::Event& waiting) override {
    std::function<bool(const fsevent::Event&, const fsevent::Event&)> fn;
    {
      std::lock_guard l(mu_);
      fn = waitsPast_;
    }
    return fn && fn(next, waiting);
  }
  fseventprocessor::HandleResult HandleCreateEvent(const runtime::Context&, const fsevent::EventPtr& evt,
                                                   changedtree::ChangeTree& tree) override {
    return run("Create", evt, tree);
  }
  fseventprocessor::HandleResult HandleDeleteEvent(const runtime::Context&, const fsevent::EventPtr& evt,
                                                   changedtree::ChangeTree& tree) override {
    return run("Delete", evt, tree);
  }
  fseventprocessor::HandleResult HandleRenameEvent(const runtime::Context&, const fsevent::EventPtr& evt,
                                                   changedtree::ChangeTree& tree) override {
    return run("Rename", evt, tree);
  }
  fseventprocessor::HandleResult HandleMoveEvent(const runtime::Context&, const fsevent::EventPtr& evt,
                                                 changedtree::ChangeTree& tree) override {
    return run("Move", evt, tree);
  }
  fseventprocessor::HandleResult HandleModifyEvent(const runtime::Context&, const fsevent::EventPtr& evt,
                                                   changedtree::ChangeTree& tree) override {
    return run("Modify", evt, tree);
  }

  std::vector<Call> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  // "Op:path" per call, in call order.
  std::vector<std::string> Trace() const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) out.push_back(c.op + ":" + c.evt->Path);
    return out;
  }

 private:
  void record(const std::string& op, const fsevent::EventPtr& evt, const changedtree::ChangeTree* tree) {
    std::lock_guard l(mu_);
    calls_.push_back({op, evt, tree});
  }
  fseventprocessor::HandleResult run(const std::string& op, const fsevent::EventPtr& evt,
                                     changedtree::ChangeTree& tree) {
    record(op, evt, &tree);
    Script fn;
    {
      std::lock_guard l(mu_);
      if (auto it = scripts_.find(evt->Action); it != scripts_.end()) fn = it->second;
    }
    if (fn) return fn(evt);
    return fsevent::EventPtr();
  }

  mutable std::mutex mu_;
  std::map<fsevent::EventAction, Script> scripts_;
  std::function<void()> onPre_;
  std::function<bool(const fsevent::Event&, const fsevent::Event&)> waitsPast_;
  std::vector<Call> calls_;
};

}  // namespace sylvane::processortest
