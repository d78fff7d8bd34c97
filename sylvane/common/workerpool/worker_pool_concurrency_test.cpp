#include "sylvane/common/testing/wait.h"
#include "sylvane/common/workerpool/worker_pool.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sylvane::workerpool {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool PoolWaitUntil(Pred pred, std::chrono::seconds guard = 10s) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

class PoolTask final : public Task {
 public:
  explicit PoolTask(std::string id) : id_(std::move(id)) {}
  std::string GetTaskID() const override { return id_; }

 private:
  std::string id_;
};

// Records what ran, in order; tasks whose id starts with "block" wait
// for the gate, "throw" escapes the worker.
class PoolRecorder {
 public:
  void Run(const TaskPtr& t) {
    const std::string id = t->GetTaskID();
    {
      std::lock_guard l(mu_);
      started_.push_back(id);
      running_.insert(id);
    }
    cv_.notify_all();
    if (id.starts_with("block")) {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return open_; });
    }
    {
      std::lock_guard l(mu_);
      running_.erase(id);
      done_.push_back(id);
    }
    cv_.notify_all();
    if (id.starts_with("throw")) throw std::runtime_error("task failed");
  }
  void Open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  std::size_t Running() {
    std::lock_guard l(mu_);
    return running_.size();
  }
  std::vector<std::string> Done() {
    std::lock_guard l(mu_);
    return done_;
  }
  std::vector<std::string> Started() {
    std::lock_guard l(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<std::string> started_, done_;
  std::set<std::string> running_;
};

class WorkerPoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<WorkerPool> MakePool(std::int32_t max) {
    return NewWorkerPool(
        runtime::Context::Background(),
        [this](const runtime::Context& ctx) -> WorkerPtr {
          auto w = std::make_shared<BaseWorker>(
              ctx, [this](const TaskPtr& t) { rec_.Run(t); }, WorkerType::LocalScan);
          std::lock_guard l(idsMu_);
          ids_.insert(w->GetID());
          workers_.push_back(w);
          return w;
        },
        max);
  }
  void Push(WorkerPool& p, const std::string& id) { p.Push(std::make_shared<PoolTask>(id)); }
  std::size_t WorkersMade() {
    std::lock_guard l(idsMu_);
    return ids_.size();
  }
  std::shared_ptr<BaseWorker> FirstWorker() {
    std::lock_guard l(idsMu_);
    return workers_.empty() ? nullptr : workers_.front();
  }

  PoolRecorder rec_;
  std::mutex idsMu_;
  std::set<std::string> ids_;
  std::vector<std::shared_ptr<BaseWorker>> workers_;
};

TEST_F(WorkerPoolTest, RunsMinOfTasksAndMaximum) {
  std::thread([] {}).join();  // a sanitizer's own helper thread starts with the first thread
  const auto before = ::sylvane::testutil::ThreadIds();
  {
    auto pool = MakePool(3);
    for (int i = 0; i < 5; ++i) Push(*pool, "block" + std::to_string(i));
    ASSERT_TRUE(PoolWaitUntil([&] { return rec_.Running() == 3; }));
    EXPECT_EQ(pool->WorkerCount(), 3);
    EXPECT_EQ(pool->QueueLen(), 2);
    rec_.Open();
    ASSERT_TRUE(PoolWaitUntil([&] { return rec_.Done().size() == 5; }));
    pool->Stop();
  }
  EXPECT_TRUE(::sylvane::testutil::WaitUntil([&] { return ::sylvane::testutil::ThreadsStartedSince(before) == 0; }))
      << "no worker thread outlives Stop";
  EXPECT_EQ(WorkersMade(), 3u);
  for (const auto& id : ids_) EXPECT_TRUE(id.starts_with("LocalScan#") && id.size() == 10 + 36) << id;
}

TEST_F(WorkerPoolTest, ZeroMaximumQueuesOnly) {
  auto pool = MakePool(0);
  Push(*pool, "a");
  Push(*pool, "b");
  EXPECT_EQ(pool->WorkerCount(), 0);
  EXPECT_EQ(pool->QueueLen(), 2);
  pool->SetMaxWorkerCount(1);  // one worker at once, which drains the queue
  ASSERT_TRUE(PoolWaitUntil([&] { return rec_.Done().size() == 2; }));
  EXPECT_EQ(rec_.Done(), (std::vector<std::string>{"a", "b"})) << "first in, first out";
  pool->Stop();
}

TEST_F(WorkerPoolTest, RunningIdRefusedUntilComplete) {
  auto pool = MakePool(2);
  Push(*pool, "block-x");
  ASSERT_TRUE(PoolWaitUntil([&] { return rec_.Running() == 1; }));
  Push(*pool, "block-x");
  EXPECT_EQ(pool->QueueLen(), 0) << "refused while running";
  rec_.Open();
  ASSERT_TRUE(PoolWaitUntil([&] { return rec_.Done().size() == 1; }));
  ASSERT_TRUE(PoolWaitUntil([&] { return rec_.Running() == 0; }));
  // Completion has removed the id once the worker is idle again.
  ASSERT_TRUE(PoolWaitUntil([&] {
    Push(*pool, "block-x");
    return rec_.Done().size() >= 2;
  }));
  pool->Stop();
}

TEST_F(WorkerPoolTest, StopDropsPushesAndStartsNothing) {
  auto pool = MakePool(4);
  pool->Stop();
  Push(*pool, "a");
  EXPECT_EQ(pool->WorkerCount(), 0);
  EXPECT_EQ(pool->QueueLen(), 0);
}

TEST_F(WorkerPoolTest, StopAllReturnsRunningIdsThenRecovers) {
  auto pool = MakePool(2);
  Push(*pool, "block1");
  Push(*pool, "block2");
  ASSERT_TRUE(PoolWaitUntil([&] { return rec_.Running() == 2; }));
  auto ids = pool->StopAllWorker();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"block1", "block2"}));
  rec_.Open();
  ASSERT_TRUE(PoolWaitUntil([&] { return pool->WorkerCount() == 0; }));
  Push(*pool, "after");
  ASSERT_TRUE(PoolWaitUntil([&] { return rec_.Done().size() == 3; }));
  EXPECT_EQ(WorkersMade(), 3u) << "a new worker for the new push";
  pool->Stop();
}

TEST_F(WorkerPoolTest, ResizeStartsAndStopsWorkers) {
  auto pool = MakePool(1);
  Push(*pool, "block1");
  ASSERT_TRUE(PoolWaitUntil([&] { return rec_.Running() == 1; }));
  pool->SetMaxWorkerCount(3);
  EXPECT_EQ(pool->WorkerCount(), 2) << "raising starts one worker now";
  pool->SetMaxWorkerCount(1);
  // The idle one stops at once; the busy one is above the maximum only
  // until it is idle.
  ASSERT_TRUE(PoolWaitUntil([&] { return pool->WorkerCount() == 1; }));
  rec_.Open();
  pool->Stop();
}

TEST_F(WorkerPoolTest, FailedWorkerIsReplaced) {
  auto pool = MakePool(1);
  Push(*pool, "throw1");
  ASSERT_TRUE(PoolWaitUntil([&] { return WorkersMade() == 2; })) << "replacement after the failure";
  Push(*pool, "next");
  ASSERT_TRUE(PoolWaitUntil([&] { return rec_.Done().size() == 2; }));
  EXPECT_EQ(pool->WorkerCount(), 1);
  pool->Stop();
}

// A worker stopped while it holds a taken task puts it back: whatever the
// interleaving of push, take and stop, the task either ran or is still
// queued for another worker.
TEST_F(WorkerPoolTest, StoppedWorkerNeverLosesATask) {
  for (int round = 0; round < 300; ++round) {
    auto q = std::make_shared<TaskQueue>();
    std::atomic<int> ran{0};
    auto worker = std::make_shared<BaseWorker>(
        runtime::Context::Background(), [&](const TaskPtr&) { ran.fetch_add(1); }, WorkerType::LocalScan);
    worker->SetTaskQueue(q);
    worker->Start();
    std::thread pusher([&] { q->Push(std::make_shared<PoolTask>("t")); });
    std::thread stopper([&] { worker->Stop(); });
    pusher.join();
    stopper.join();
    worker->Join();
    ASSERT_EQ(ran.load() + q->Len(), 1) << "round " << round;
  }
}

// A folder's tasks pushed together: each is admitted as a lone push would
// be, and the admitted ones keep their order.
TEST_F(WorkerPoolTest, PushAllAdmitsEachAndKeepsOrder) {
  TaskQueue q;
  q.RegisterPrePushCallback([](const TaskPtr& t) { return t->GetTaskID() != "b"; });
  std::vector<std::string> posted;
  q.RegisterPostPushCallback([&](const TaskPtr& t) { posted.push_back(t->GetTaskID()); });
  std::vector<TaskPtr> batch;
  for (const char* id : {"a", "b", "c", "d"}) batch.push_back(std::make_shared<PoolTask>(id));
  q.PushAll(std::move(batch));
  EXPECT_EQ(q.Len(), 3);
  EXPECT_EQ(posted, (std::vector<std::string>{"a", "c", "d"}));
  std::vector<std::string> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(q.Channel().Take(runtime::Context::Background())->GetTaskID());
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "c", "d"}));
  q.Close();
  q.PushAll({std::make_shared<PoolTask>("late")});
  EXPECT_EQ(q.Len(), 0) << "a closed queue drops the batch";
  EXPECT_EQ(posted.size(), 3u);
}

TEST_F(WorkerPoolTest, ManyProducersNothingLost) {
  auto pool = MakePool(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 250; ++i) Push(*pool, std::to_string(p) + "-" + std::to_string(i));
    });
  }
  for (auto& t : producers) t.join();
  // Shrink and grow while the queue drains.
  pool->SetMaxWorkerCount(2);
  pool->SetMaxWorkerCount(8);
  ASSERT_TRUE(PoolWaitUntil([&] { return rec_.Done().size() == 1000; }));
  pool->Stop();
}

// One batch into a queue whose workers all sleep: each taker that leaves
// tasks behind wakes the next, so every task finds a worker. The tasks only
// finish once all four run at the same time.
TEST_F(WorkerPoolTest, BatchReachesEverySleepingWorker) {
  auto q = std::make_shared<TaskQueue>();
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0;
  std::vector<std::shared_ptr<BaseWorker>> workers;
  for (int i = 0; i < 4; ++i) {
    auto w = std::make_shared<BaseWorker>(
        runtime::Context::Background(),
        [&](const TaskPtr&) {
          std::unique_lock l(mu);
          most = std::max(most, ++inside);
          cv.notify_all();
          cv.wait_for(l, 10s, [&] { return most == 4; });  // hang guard only
        },
        WorkerType::LocalScan);
    w->SetTaskQueue(q);
    w->Start();
    workers.push_back(w);
  }
  std::vector<TaskPtr> batch;
  for (int i = 0; i < 4; ++i) batch.push_back(std::make_shared<PoolTask>("t" + std::to_string(i)));
  q->PushAll(std::move(batch));
  {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return inside == 4; })) << "workers reached: " << inside;
    EXPECT_EQ(most, 4);
  }
  for (auto& w : workers) w->Stop();
  for (auto& w : workers) w->Join();
  EXPECT_EQ(q->Len(), 0);
}

// A busy worker that finds its next task queued reports both in one step:
// the pool's books stay exact, so every id can run again afterwards and
// nothing is left marked running.
TEST_F(WorkerPoolTest, BusyWorkerLeavesNoIdMarkedRunning) {
  auto pool = MakePool(1);
  std::size_t expected = 0;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 200; ++i) Push(*pool, "t" + std::to_string(i));
    // One worker, first in first out: once the probe has run, every task
    // before it has been reported complete.
    Push(*pool, "probe" + std::to_string(round));
    expected += 201;
    ASSERT_TRUE(PoolWaitUntil([&] { return rec_.Done().size() == expected; })) << "round " << round;
  }
  EXPECT_EQ(WorkersMade(), 1u);
  pool->Stop();
}

// Lowering the maximum while workers are busy and tasks wait: the worker
// stopped between two tasks hands the next one back, and every task runs.
TEST_F(WorkerPoolTest, ShrinkBetweenQueuedTasksLosesNone) {
  auto pool = MakePool(2);
  Push(*pool, "block1");
  Push(*pool, "block2");
  ASSERT_TRUE(PoolWaitUntil([&] { return rec_.Running() == 2; }));
  for (int i = 0; i < 50; ++i) Push(*pool, "t" + std::to_string(i));
  pool->SetMaxWorkerCount(1);
  rec_.Open();
  ASSERT_TRUE(PoolWaitUntil([&] { return rec_.Done().size() == 52; }));
  ASSERT_TRUE(PoolWaitUntil([&] { return pool->WorkerCount() == 1; }));
  auto done = rec_.Done();
  EXPECT_EQ(std::set<std::string>(done.begin(), done.end()).size(), 52u) << "each task once";
  pool->Stop();
}

// A batch pushed by a worker is admitted under one hold of the pool's lock
// with the same rule as single pushes: a running id is refused, the rest go.
TEST_F(WorkerPoolTest, WorkerBatchRefusesARunningId) {
  auto pool = MakePool(2);
  Push(*pool, "block-x");
  ASSERT_TRUE(PoolWaitUntil([&] { return rec_.Running() == 1; }));
  auto worker = FirstWorker();
  ASSERT_TRUE(worker);
  worker->PushTasks(
      {std::make_shared<PoolTask>("block-x"), std::make_shared<PoolTask>("y"), std::make_shared<PoolTask>("z")});
  ASSERT_TRUE(PoolWaitUntil([&] { return rec_.Done().size() == 2; }));
  rec_.Open();
  ASSERT_TRUE(PoolWaitUntil([&] { return rec_.Done().size() == 3; }));
  auto done = rec_.Done();
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<std::string>{"block-x", "y", "z"}));
  EXPECT_EQ(pool->QueueLen(), 0);
  pool->Stop();
}

}  // namespace
}  // namespace sylvane::workerpool
