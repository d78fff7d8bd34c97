// Task loop costs against an asio io_context driven by one thread.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "ostreo/turbo/log.h"
#include "ostreo/turbo/task_queue.h"

namespace {

constexpr int kTasksPerRound = 20000;

struct Quiet {
  Quiet() { turbo::setRuntimeLogLevel(7); }
} gQuiet;

struct TurboLoop {
  std::shared_ptr<turbo::Looper> looper = turbo::Looper::create("bench", 0);
  turbo::TaskQueue queue{looper};
  TurboLoop() { queue.start(); }
  template <class F>
  void post(F&& f) {
    queue.post(TURBO_HERE, std::forward<F>(f));
  }
};

struct AsioLoop {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
  std::thread thread{[this] { context.run(); }};
  ~AsioLoop() {
    guard.reset();
    context.stop();
    thread.join();
  }
  template <class F>
  void post(F&& f) {
    boost::asio::post(context, std::forward<F>(f));
  }
};

// One task at a time: post, then spin until it has run.
template <class Loop>
void BM_PostToRunLatency(benchmark::State& state) {
  Loop loop;
  std::atomic<int> ran{0};
  int expected = 0;
  for (auto _ : state) {
    ++expected;
    loop.post([&ran] { ran.fetch_add(1, std::memory_order_release); });
    while (ran.load(std::memory_order_acquire) != expected) {
    }
  }
}
BENCHMARK_TEMPLATE(BM_PostToRunLatency, TurboLoop)->Name("latency/turbo");
BENCHMARK_TEMPLATE(BM_PostToRunLatency, AsioLoop)->Name("latency/asio");

// kTasksPerRound empty tasks from N posting threads, until all have run.
template <class Loop>
void BM_Throughput(benchmark::State& state) {
  const int posters = static_cast<int>(state.range(0));
  Loop loop;
  std::atomic<int> ran{0};
  for (auto _ : state) {
    ran.store(0);
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < kTasksPerRound / posters; ++i) {
          loop.post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
        }
      });
    }
    for (auto& t : threads) t.join();
    const int total = (kTasksPerRound / posters) * posters;
    while (ran.load(std::memory_order_acquire) != total) {
    }
  }
  state.SetItemsProcessed(state.iterations() * kTasksPerRound);
}
BENCHMARK_TEMPLATE(BM_Throughput, TurboLoop)->Name("throughput/turbo")->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Throughput, AsioLoop)->Name("throughput/asio")->Arg(1)->Arg(8)->UseRealTime();

// Inserting one delayed task among 10,000 pending ones (removed again so the
// count stays put).
void BM_DelayedInsertTurbo(benchmark::State& state) {
  const int pending = static_cast<int>(state.range(0));
  TurboLoop loop;
  std::mt19937_64 random(42);
  std::uniform_int_distribution<int64_t> delay(10'000'000'000LL, 20'000'000'000LL);
  for (int i = 0; i < pending; ++i) {
    loop.queue.postRepeatedInternal(TURBO_HERE, 1, delay(random), 0, [] {});
  }
  // Probes are removed in batches of 100 (one pass each) so the backlog
  // stays near its size without a full scan per insertion.
  const int32_t probeId = 2;
  int sinceRemoval = 0;
  for (auto _ : state) {
    loop.queue.postRepeatedInternal(TURBO_HERE, probeId, delay(random), 0, [] {});
    if (++sinceRemoval == 100) {
      state.PauseTiming();
      loop.queue.removePendingTasks(probeId);
      sinceRemoval = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_DelayedInsertTurbo)->Name("delayed_insert/turbo")->Arg(10000);

void BM_DelayedInsertAsio(benchmark::State& state) {
  const int pending = static_cast<int>(state.range(0));
  boost::asio::io_context context;
  std::mt19937_64 random(42);
  std::uniform_int_distribution<int64_t> delay(10'000'000LL, 20'000'000LL);
  std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
  for (int i = 0; i < pending; ++i) {
    timers.push_back(
        std::make_unique<boost::asio::steady_timer>(context, std::chrono::microseconds(delay(random) * 1000)));
    timers.back()->async_wait([](const boost::system::error_code&) {});
  }
  for (auto _ : state) {
    auto timer = std::make_unique<boost::asio::steady_timer>(context, std::chrono::microseconds(delay(random) * 1000));
    timer->async_wait([](const boost::system::error_code&) {});
    state.PauseTiming();
    timer.reset();
    context.poll();
    state.ResumeTiming();
  }
  for (auto& t : timers) t->cancel();
  context.poll();
}
BENCHMARK(BM_DelayedInsertAsio)->Name("delayed_insert/asio")->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
