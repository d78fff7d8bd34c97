// The delay from CreateTransferTask of a download to the start of the file
// worker that runs it: the store insert, the scheduler's wake-up signal, its
// listing and the hand-over to a worker. One task at a time, so no task
// queues behind another; the worker stands in for the transfer and only
// notes the time and removes the row.
//
//   taskmanager_start_latency_bench [tasks]     (default 500)

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "sylvane/common/datatransfer/taskmanager/direction/direction_manager.h"
#include "sylvane/common/datatransfer/worker/worker.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/testing/temp_dir.h"

namespace {

namespace dt = sylvane::datatransfer;
using SteadyClock = std::chrono::steady_clock;

int g_tasks = 500;

// Start times of the tasks the workers were handed, by task id.
class Starts {
 public:
  void Mark(const std::string& id) {
    const auto now = SteadyClock::now();
    std::lock_guard l(mu_);
    at_.emplace(id, now);
    cv_.notify_all();
  }
  bool Wait(const std::string& id, SteadyClock::time_point& at) {
    std::unique_lock l(mu_);
    // A hang guard only: a start takes milliseconds.
    if (!cv_.wait_for(l, std::chrono::seconds(30), [&] { return at_.contains(id); })) return false;
    at = at_[id];
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, SteadyClock::time_point> at_;
};

class StartLatencyBench : public sylvane::testutil::TempDirTest {
 protected:
  StartLatencyBench() : TempDirTest("tm_start_bench", true) {}
};

TEST_F(StartLatencyBench, CreateDownloadToWorkerStart) {
  auto starts = std::make_shared<Starts>();
  dt::taskmanager::DirectionOptions o;
  o.Base.DomainID = "dom";
  o.Base.UserID = "user-1";
  o.TransferDir = (dir_ / "db").string();
  o.Action = dt::model::TransferAction::kDownload;
  o.FileWorkers = 5;
  o.NewFileWorker = [starts](const sylvane::runtime::Context& poolCtx, dt::worker::HandOffQueuePtr queue,
                             dt::taskmanager::DirectionTaskManager& tm) -> dt::worker::WorkerPtr {
    auto* store = &tm.Base().TaskDao();
    auto process = [starts, store](const sylvane::runtime::Context& ctx, const dt::worker::TaskPtr& item) {
      starts->Mark(item->GetTaskID());
      auto* t = dynamic_cast<dt::worker::TransferTaskItem*>(item.get());
      if (t) (void)store->DeleteTransferTask(ctx, *t->Get());
    };
    return std::make_shared<dt::worker::BaseWorker>(poolCtx, std::move(queue), std::move(process), nullptr,
                                                    "downloadFileTask", sylvane::log::Logger());
  };
  auto tm = dt::taskmanager::DirectionTaskManager::New(std::move(o));
  ASSERT_TRUE(tm.has_value());
  (*tm)->StartProcessTask();

  const auto ctx = sylvane::runtime::Context::Background();
  std::vector<double> ms;      // create to worker start
  std::vector<double> stored;  // create to its return (the store's insert)
  ms.reserve(static_cast<std::size_t>(g_tasks));
  stored.reserve(static_cast<std::size_t>(g_tasks));
  for (int i = 0; i < g_tasks; ++i) {
    auto t = std::make_shared<dt::model::TransferTask>();
    t->TaskID = "d-" + std::to_string(i);
    t->LocalPath = (dir_ / ("f" + std::to_string(i))).string();
    t->CloudDriveID = "1";
    t->CloudFileID = "file-" + std::to_string(i);
    t->CloudFileName = "f" + std::to_string(i);
    t->Size = 1;
    t->DomainID = "dom";
    t->UserID = "user-1";
    const auto t0 = SteadyClock::now();
    ASSERT_FALSE((*tm)->CreateTransferTask(ctx, t));
    stored.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
    SteadyClock::time_point at;
    ASSERT_TRUE(starts->Wait(t->TaskID, at)) << "task " << t->TaskID << " never started";
    ms.push_back(std::chrono::duration<double, std::milli>(at - t0).count());
  }
  const auto report = [](const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto pct = [&](double p) {
      return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
    };
    std::fprintf(stderr, "%-36s p50 %7.3f  p90 %7.3f  p99 %7.3f  max %7.3f ms\n", what, pct(0.50), pct(0.90), pct(0.99),
                 v.back());
  };
  std::fprintf(stderr, "%d downloads, one at a time\n", g_tasks);
  report("CreateTransferTask returns", stored);
  report("CreateTransferTask to worker start", ms);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  sylvane::log::SetDefaultLogger(sylvane::log::GetLogger("bench", {sylvane::log::LogLevel("warn")}));
  if (argc > 1) g_tasks = std::max(1, std::atoi(argv[1]));
  return RUN_ALL_TESTS();
}
