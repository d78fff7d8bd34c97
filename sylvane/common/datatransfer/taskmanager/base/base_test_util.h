#pragma once

// Shared by the task-manager base tests only: a base on a temporary folder
// with a fake clock and a captured log, a subscriber that keeps what it
// hears and a registered callback that counts.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sylvane/common/datatransfer/dao/dao_test_util.h"
#include "sylvane/common/datatransfer/taskmanager/base/base_task_manager.h"
#include "sylvane/common/testing/wait.h"

namespace sylvane::datatransfer::taskmanager::basetest {

using model::TaskState;
using model::TransferAction;

// Reports one subscriber received, readable from the test thread.
class ReportLog {
 public:
  TaskProgressLoop::Subscriber Fn() {
    return [this](const model::Progress& p) {
      std::lock_guard lk(mu_);
      reports_.push_back(p);
    };
  }
  std::size_t Count() const {
    std::lock_guard lk(mu_);
    return reports_.size();
  }
  model::Progress Last() const {
    std::lock_guard lk(mu_);
    return reports_.back();
  }

 private:
  mutable std::mutex mu_;
  std::vector<model::Progress> reports_;
};

// Counts the events a registered callback hears.
class CountingCallback final : public callback::TransferCallback {
 public:
  void OnFileCreated(model::TransferTask&) override { ++created; }
  void OnPartCompleted(const runtime::Context&, model::TransferTask&, model::TransferPart&) override { ++parts; }
  void OnTaskBegin(model::TransferTask& t) override {
    ++begun;
    runningAtBegin = t.State == TaskState::kProcessing;
  }
  void OnTaskCanceled(model::TransferTask& t) override {
    ++canceled;
    stateAtCancel = t.State;
  }
  void OnTaskComplete(model::TransferTask&) override { ++completed; }
  std::atomic<int> created{0}, parts{0}, begun{0}, canceled{0}, completed{0};
  std::atomic<bool> runningAtBegin{false};
  std::atomic<TaskState> stateAtCancel{TaskState::kWaiting};
};

class BaseTaskManagerTest : public daotest::StoreTest {
 protected:
  std::unique_ptr<BaseTaskManager> Make(TransferAction action = TransferAction::kUpload, bool history = false) {
    BaseOptions o;
    o.DomainID = "dom";
    o.UserID = "user";
    o.HistoryEnable = history;
    o.Logger = logger_;
    o.Clock = clock_;
    o.Ctx = ctx_;
    auto tm = BaseTaskManager::New(dir_.string(), o, action);
    EXPECT_TRUE(tm.has_value());
    return tm ? std::move(*tm) : nullptr;
  }

  // A stored task as a worker holds it.
  model::TransferTaskPtr Stored(BaseTaskManager& tm, const std::string& name, std::int64_t size) {
    auto t = Upload((dir_ / name).string(), size);
    EXPECT_FALSE(tm.TaskDao().InsertTransferTask(ctx_, *t));
    return t;
  }

  // Waits until the loop has built `n` reports and delivered all of them.
  static void AwaitReports(TaskProgressLoop& loop, std::uint64_t n) {
    ASSERT_TRUE(testutil::WaitUntil([&] { return loop.ReportCount() >= n && loop.DeliveryIdle(); }));
  }
};

}  // namespace sylvane::datatransfer::taskmanager::basetest
