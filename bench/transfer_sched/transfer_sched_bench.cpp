// Tasks per second through the pools, and signal-to-start latency.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sylvane/common/datatransfer/scheduler/task_scheduler.h"
#include "sylvane/common/datatransfer/worker/worker_pool.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/workerpool/worker_pool.h"

namespace {

namespace dt = sylvane::datatransfer;
using sylvane::runtime::Context;

// Measures two worker pools by pushing a fixed batch of small tasks through each, and a scheduler
// by timing one task at a time from store to worker. In the pool runs the workers' callback counts
// into a Done, on which the benchmark thread waits before it stops the pool. In the scheduler run
// the benchmark puts a row into a one-row store and signals; a worker's callback claims the row
// and wakes the benchmark thread.
constexpr int kTasks = 2000;

std::string Id(const char* prefix, int n) {
  std::string id(prefix);
  id.append(std::to_string(n));
  return id;
}

class IdTask final : public dt::worker::Task {
 public:
  explicit IdTask(std::string id) : id_(std::move(id)) {}
  std::string GetTaskID() const override { return id_; }
  dt::worker::TaskKind Kind() const override { return dt::worker::TaskKind::kTransfer; }

 private:
  std::string id_;
};

class QueueTask final : public sylvane::workerpool::Task {
 public:
  explicit QueueTask(std::string id) : id_(std::move(id)) {}
  std::string GetTaskID() const override { return id_; }

 private:
  std::string id_;
};

// Counts finished tasks; the bench waits for the last one.
struct Done {
  void Add() {
    // The increment is atomic, so exactly one caller sees the target, with 2000 tasks the 2000th,
    // and the others skip the lock. Taking mu before the notify closes the gap in which Wait has
    // tested the count but is not yet asleep and would miss the wake-up.
    if (++n == target) {
      std::lock_guard l(mu);
      cv.notify_all();
    }
  }
  void Wait() {
    std::unique_lock l(mu);
    // Returns at once if the last task has already finished. It can also return before the last
    // Add has locked mu, so a Done must outlive the calls to Add; the benchmarks declare it before
    // the pool for that reason.
    cv.wait(l, [&] { return n.load() >= target; });
  }
  std::atomic<int> n{0};
  int target = 0;
  std::mutex mu;
  std::condition_variable cv;
};

void BM_TransferPoolHandOff(benchmark::State& state) {
  const auto workers = static_cast<std::int32_t>(state.range(0));
  std::vector<dt::worker::TaskPtr> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.push_back(std::make_shared<IdTask>(Id("t", i)));
  for (auto _ : state) {
    Done done;
    done.target = kTasks;
    // Building and stopping the pool fall inside the timed loop, so the figure includes both,
    // spread over 2000 tasks.
    dt::worker::WorkerPool pool(
        Context::Background(),
        [&](const Context& c, dt::worker::HandOffQueuePtr q) -> dt::worker::WorkerPtr {
          return std::make_shared<dt::worker::BaseWorker>(
              c, std::move(q), [&](const Context&, const dt::worker::TaskPtr&) { done.Add(); }, nullptr, "bench",
              sylvane::log::Logger());
        },
        workers, sylvane::log::Logger());
    for (const auto& t : tasks) pool.Push(t);
    done.Wait();
    pool.Stop();
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
// Real time, because the work runs on pool threads while this thread mostly waits; its own CPU
// time would leave that work out.
BENCHMARK(BM_TransferPoolHandOff)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

void BM_QueuePoolHandOff(benchmark::State& state) {
  const auto workers = static_cast<std::int32_t>(state.range(0));
  std::vector<sylvane::workerpool::TaskPtr> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.push_back(std::make_shared<QueueTask>(Id("t", i)));
  for (auto _ : state) {
    Done done;
    done.target = kTasks;
    auto pool = sylvane::workerpool::NewWorkerPool(
        Context::Background(),
        [&](const Context& c) -> sylvane::workerpool::WorkerPtr {
          return std::make_shared<sylvane::workerpool::BaseWorker>(
              c, [&](const sylvane::workerpool::TaskPtr&) { done.Add(); }, sylvane::workerpool::WorkerType::LocalScan);
        },
        workers);
    for (const auto& t : tasks) pool->Push(t);
    done.Wait();
    pool->Stop();
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_QueuePoolHandOff)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

// One waiting task a listing; the worker claims it.
class OneRowStore final : public dt::scheduler::FileTaskSource {
 public:
  sylvane::clienterror::Result<std::vector<dt::model::TransferTaskPtr>> ListTransferTask(
      const Context&, const dt::scheduler::ListTaskOption& opt) override {
    std::lock_guard l(mu);
    // Looks at the first requested state alone. The row stays in place after a listing, so the
    // same task can be listed again until Claim removes it.
    if (!row || opt.States.empty() || opt.States[0] != dt::model::TaskState::kWaiting) {
      return std::vector<dt::model::TransferTaskPtr>{};
    }
    return std::vector<dt::model::TransferTaskPtr>{row};
  }
  sylvane::clienterror::Error SetTaskPriority(const Context&, const dt::model::TransferTask&, int) override {
    return {};
  }
  void Put(dt::model::TransferTaskPtr t) {
    std::lock_guard l(mu);
    row = std::move(t);
  }
  bool Claim() {
    // Test and removal share one lock, so of several workers handed the same task, one gets true
    // per Put.
    std::lock_guard l(mu);
    if (!row) return false;
    row.reset();
    return true;
  }
  std::mutex mu;
  dt::model::TransferTaskPtr row;
};

void BM_SignalToWorkerStart(benchmark::State& state) {
  auto store = std::make_shared<OneRowStore>();
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  auto scheduler = dt::scheduler::NewFileTaskScheduler(
      Context::Background(), store, dt::model::TransferAction::kUpload,
      [&](const Context& c, dt::worker::HandOffQueuePtr q) -> dt::worker::WorkerPtr {
        return std::make_shared<dt::worker::BaseWorker>(
            c, std::move(q),
            [&](const Context&, const dt::worker::TaskPtr&) {
              // A repeated hand-over finds no row and is not counted, so started rises at most
              // once per Put. Claim has released the store's lock before mu is taken; the two are
              // not held together.
              if (!store->Claim()) return;
              std::lock_guard l(mu);
              ++started;
              cv.notify_all();
            },
            nullptr, "bench", sylvane::log::Logger());
      },
      4, sylvane::log::Logger());
  scheduler->Start();
  int n = 0;
  for (auto _ : state) {
    auto t = std::make_shared<dt::model::TransferTask>();
    t->TaskID = Id("u-", n);
    t->State = dt::model::TaskState::kWaiting;
    // The row must be in the store before the signal, which carries no task: a listing made
    // earlier would find nothing.
    store->Put(t);
    scheduler->PushTask(nullptr);
    std::unique_lock l(mu);
    // n counts completed rounds: in the first, n is 0 and the wait ends when started reaches 1. If
    // the worker was faster than this thread, the test passes without sleeping.
    cv.wait(l, [&] { return started > n; });
    ++n;
  }
  scheduler->Stop();
}
BENCHMARK(BM_SignalToWorkerStart)->UseRealTime();

}  // namespace

// The pools log every hand-over at debug level; the figures are without it.
class DropSink final : public sylvane::log::Sink {
 public:
  void Write(std::string_view, sylvane::log::Level) override {}
  sylvane::clienterror::Error Flush() override { return {}; }
};

int main(int argc, char** argv) {
  sylvane::log::CoreOptions opts;
  opts.sink = std::make_shared<DropSink>();
  opts.level = sylvane::log::Level::kWarn;
  sylvane::log::SetDefaultLogger(sylvane::log::Logger(opts));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
