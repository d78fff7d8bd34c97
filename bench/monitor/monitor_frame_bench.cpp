// The monitor's added UI-thread work: a frame's begin and end events through
// the started monitor (every recorder and processor, the uploader on a
// channel that drops), with a tracked list scrolling, counted in
// allocations per frame; and the viewport search over a 10,000-item tree.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "app/lib/monitor/monitor_testkit.h"
#include "app/lib/monitor/performance.h"
#include "app/lib/monitor/recorders.h"
#include "app/lib/snelby/snelby.h"

namespace {

std::atomic<long> allocations{0};

}  // namespace

// Counts every allocation; the pairing with free is ours on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace ha = app::high_available;
using monitortest::FakeMonitorClock;
using monitortest::FakeNode;

struct DropChannel final : app::snelby::StatisticsChannel {
  void init(embedding::ValueMap, std::function<void(bool)> done) override { done(true); }
  void dorxReport(const std::string&, const app::snelby::TextMap&) override {}
};

void BM_MonitorFrame(benchmark::State& state) {
  auto clock = std::make_shared<FakeMonitorClock>();
  ha::Performance monitor(clock);
  monitor.keep(
      std::make_shared<app::snelby::Snelby>(monitor, std::make_shared<DropChannel>(), app::snelby::SnelbySettings{}));
  monitor.init(ha::PerformanceConfig{});
  auto root = FakeNode::make(FakeNode::Kind::plain, ha::LogicalSize{1000, 600});
  auto list = root->add(FakeNode::make(FakeNode::Kind::viewport, ha::LogicalSize{1000, 600}));
  monitor.pushEvent(ha::UserInputEvent({ha::PointerEvent::Kind::down, 1, 1}));
  const ha::RenderEvent begin(ha::RenderEventType::beginFrame);
  const ha::RenderEvent end(ha::RenderEventType::endFrame, root);
  long frames = 0;
  const long before = allocations.load();
  for (auto _ : state) {
    monitor.pushEvent(begin);
    clock->advanceUs(16000);
    list->position += 1;
    monitor.pushEvent(end);
    ++frames;
  }
  state.counters["allocs_per_frame"] = static_cast<double>(allocations.load() - before) / static_cast<double>(frames);
}
BENCHMARK(BM_MonitorFrame);

void BM_ViewportSearch(benchmark::State& state) {
  auto root = FakeNode::make(FakeNode::Kind::plain, ha::LogicalSize{1000, 600});
  // 100 rows of 99 leaves, one large list at the far end.
  for (int r = 0; r < 100; ++r) {
    auto row = root->add(FakeNode::make());
    for (int c = 0; c < 99; ++c) row->add(FakeNode::make());
  }
  root->add(FakeNode::make(FakeNode::Kind::viewport, ha::LogicalSize{900, 600}));
  for (auto _ : state) benchmark::DoNotOptimize(ha::getScrollRenderObject(root));
  state.counters["items"] = 100 * 100 + 2;
}
BENCHMARK(BM_ViewportSearch);

}  // namespace

BENCHMARK_MAIN();
