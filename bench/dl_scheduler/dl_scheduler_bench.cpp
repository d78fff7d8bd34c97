// Scheduling pass costs: the progressive scheduler with 32 running tasks over
// a cache with thousands of holes, and the sample-table strategy over a table
// of 500,000 samples. The manager is the scripted double of the tests.

#include <benchmark/benchmark.h>

#include "ostreo/r2/src/download/scheduler/large_interleaved_av_dl_strategy.h"
#include "ostreo/r2/src/download/scheduler/normal_dl_scheduler.h"
#include "ostreo/r2/src/download/scheduler/testing/scheduler_test_doubles.h"
#include "ostreo/turbo/log.h"

namespace {

using velora::schedtest::FakeManager;

// The global object's constructor sets the log level before main() runs, so log output doesn't
// weigh on the timed passes.
struct QuietSchedulerLog {
  QuietSchedulerLog() { turbo::setRuntimeLogLevel(7); }
} gQuietSchedulerLog;

// Twice the stretch that fragmentedManager breaks up, so everything from 1,000,000,000 on is left
// uncached there.
constexpr int64_t kBenchLength = 2000000000;

// A cache of `holes` gaps over the first 1 GB and 32 running tasks spread
// through it.
std::shared_ptr<FakeManager> fragmentedManager(int64_t holes) {
  auto manager = std::make_shared<FakeManager>();
  manager->contentLength = kBenchLength;
  // Both limits equal the number of tasks added below, so a pass starts with no free slot.
  manager->configMaxTaskCount = 32;
  manager->detectMaxTaskCount = 32;
  // Together with needBufferMs this reaches 1000 * 1000000 = 1,000,000,000 bytes, the length of
  // the stretch with the holes.
  manager->bytesPerMs = 1000;
  manager->needBufferMs = 1000000;  // plan far ahead: every hole is in range
  manager->badConnectionAutoKill = true;
  int64_t stride = 1000000000 / holes;
  // Each stride is half hole, half cached. With 1,000 holes the stride is 1,000,000: bytes 0 to
  // 499,999 are missing and 500,000 to 999,999 are cached. More holes mean smaller ones over the
  // same stretch.
  for (int64_t i = 0; i < holes; ++i) manager->addCached(i * stride + stride / 2, (i + 1) * stride - 1);
  // Tasks start 31,250,000 bytes apart, each with a quarter of that, 7,812,500 bytes, remaining.
  int64_t taskStride = 1000000000 / 32;
  for (int64_t i = 0; i < 32; ++i) {
    auto task = manager->addTask(i * taskStride, i * taskStride + taskStride / 4);
    // All tasks get the same figures, so none stands out as slower than the others.
    task->continuousReadMs = 10000;
    task->readMs = 10000;
    task->speed = 1000000;
    task->remaining = taskStride / 4;
    task->connectMs = 100;
  }
  manager->readPosition = 0;
  return manager;
}

// The manager double serves as both of the scheduler's constructor arguments. It is built outside
// the loop, so only the handling of the seek event is timed.
void BM_ProgressivePass32Tasks(benchmark::State& state) {
  auto manager = fragmentedManager(state.range(0));
  auto scheduler = std::make_shared<velora::NormalDLScheduler>(manager, manager);
  for (auto _ : state) {
    scheduler->onDLEvent(velora::DLEventSeek, nullptr, 0);
    benchmark::DoNotOptimize(manager->tasks.size());
  }
  state.counters["holes"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ProgressivePass32Tasks)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMicrosecond);

// Times two steps of a pass on their own: matching holes with tasks, then cutting the result into
// segments. The file's holes are collected once beforehand and left out of the timing.
void BM_TaskHolesAndSegments32Tasks(benchmark::State& state) {
  auto manager = fragmentedManager(state.range(0));
  auto scheduler = std::make_shared<velora::NormalDLScheduler>(manager, manager);
  velora::DLHoleList holes;
  // The range's end is inclusive, hence the length minus one.
  manager->findFileHolesInRange(0, kBenchLength - 1, holes);
  for (auto _ : state) {
    // New lists each time, so that results don't pile up from one iteration to the next.
    velora::DLHoleList taskHoles;
    scheduler->findTaskHolesInRange(holes, taskHoles, velora::kTaskSchedulerNone);
    velora::DLSegmentList segments;
    scheduler->createSegmentsByTaskHoles(32, 1048576, taskHoles, segments);
    benchmark::DoNotOptimize(segments.size());
  }
}
BENCHMARK(BM_TaskHolesAndSegments32Tasks)->Arg(5000)->Unit(benchmark::kMicrosecond);

// Two streams, 500,000 samples in all: video every 4 ms in the first half of
// the file, audio every 16 ms in the second, so the reader jumps between them.
std::shared_ptr<FakeManager> interleavedManager() {
  // Builds the sample table the strategy reads, with both streams set at the same play time and
  // their earlier samples cached.
  auto manager = std::make_shared<FakeManager>();
  manager->contentLength = kBenchLength;
  manager->configMaxTaskCount = 8;
  // At the table's rates, 120 s ahead is 30,000 video samples (60,000,000 bytes) and 7,500 audio
  // samples (3,750,000 bytes).
  manager->needBufferMs = 120000;
  manager->largeInterleavedEnabled = true;
  manager->maxAVDelta = 1;
  manager->unexpectedSeekCount = 3;
  manager->refuseCreate = true;  // keep every pass the same
  manager->streamEntries = std::make_shared<velora::DLStreamEntryMap>();
  manager->readingEntries = std::make_shared<std::map<int32_t, velora::DLMediaDataEntryPtr>>();
  struct StreamShape {
    int32_t count;
    int64_t base;
    int32_t size;
    int64_t stepUs;
  };
  // Both streams last 1,600 s: 400,000 * 4 ms and 100,000 * 16 ms. Video fills bytes 0 to
  // 799,999,999; audio takes 50,000,000 bytes from 1,000,000,000 on.
  const StreamShape shapes[] = {{400000, 0, 2000, 4000}, {100000, 1000000000, 500, 16000}};
  for (int32_t s = 0; s < 2; ++s) {
    auto list = std::make_shared<velora::DLMediaDataEntryList>();
    list->reserve(static_cast<size_t>(shapes[s].count));
    for (int32_t i = 0; i < shapes[s].count; ++i) {
      auto e = std::make_shared<velora::DLMediaDataEntry>();
      // Samples of a stream lie back to back, so position and time both grow steadily with the
      // index.
      e->pos = shapes[s].base + int64_t{i} * shapes[s].size;
      e->size = shapes[s].size;
      e->timeUs = int64_t{i} * shapes[s].stepUs;
      e->index = i;
      list->push_back(e);
    }
    // Play at 100 s: everything before is cached.
    size_t reading = static_cast<size_t>(100000000 / shapes[s].stepUs);
    // At 100 s video is at sample 25,000, so bytes 0 to 49,999,999 are cached; audio is at sample
    // 6,250, so 1,000,000,000 to 1,003,124,999 are.
    manager->addCached(shapes[s].base, (*list)[reading]->pos - 1);
    (*manager->readingEntries)[s] = (*list)[reading];
    (*manager->streamEntries)[s] = list;
  }
  // Must name the same moment as the 100,000,000 microseconds used to pick the reading entries.
  manager->playMs = 100000;
  // The reader stands at the video sample, byte 50,000,000.
  manager->readPosition = (*manager->readingEntries)[0]->pos;
  return manager;
}

void BM_InterleavedPass500kSamples(benchmark::State& state) {
  auto manager = interleavedManager();
  auto scheduler = std::make_shared<velora::NormalDLScheduler>(manager, manager);
  // The strategy is given the scheduler by reference, so the scheduler is declared first and
  // destroyed after it.
  velora::LargeInterleavedAVDLStrategy strategy(*scheduler, manager, manager);
  if (!strategy.init()) {
    state.SkipWithError("no sample table");
    return;
  }
  for (auto _ : state) {
    strategy.adjustSegmentsIfNeeded(velora::DLEventTriggerSchedule);
    benchmark::DoNotOptimize(manager->creates.size());
    // Emptied after each pass, so that the list of recorded creations doesn't grow over the run.
    manager->creates.clear();
  }
}
BENCHMARK(BM_InterleavedPass500kSamples)->Unit(benchmark::kMicrosecond);

// Times the region search alone. The start is found once before the loop, so its cost is left out,
// and the gap to BM_InterleavedPass500kSamples shows what the rest of a pass takes.
void BM_InterleavedRegionOnly500kSamples(benchmark::State& state) {
  auto manager = interleavedManager();
  auto scheduler = std::make_shared<velora::NormalDLScheduler>(manager, manager);
  velora::LargeInterleavedAVDLStrategy strategy(*scheduler, manager, manager);
  if (!strategy.init()) {
    state.SkipWithError("no sample table");
    return;
  }
  auto start = strategy.findRangeStart(velora::DLEventTriggerSchedule);
  for (auto _ : state) {
    velora::DLHoleList regions;
    strategy.findRangeRegion(velora::DLEventTriggerSchedule, start, regions);
    benchmark::DoNotOptimize(regions.size());
  }
}
BENCHMARK(BM_InterleavedRegionOnly500kSamples)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
