// Throughput of one turn's planning (the pass folding events into change
// trees, merge, conflict resolution, operation planning) for 100,000
// events, and the CPU an idle engine uses while its loop waits for events.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sylvane/common/idgenerator/id_generator.h"
#include "sylvane/common/runtime/uuid.h"
#include "sylvane/composition/repo_factory.h"
#include "sylvane/domain/changedtree/change_tree.h"
#include "sylvane/domain/changedtree/merged_change_tree.h"
#include "sylvane/domain/confilictresolver/conflict_resolver.h"
#include "sylvane/domain/syncengine/fake_components_test_util.h"
#include "sylvane/domain/syncengine/sync_engine.h"
#include "sylvane/domain/testdoubles/engine_neighbours_test_util.h"
#include "sylvane/domain/testdoubles/vesk_test_util.h"

namespace {

using namespace sylvane;
using fsevent::EventAction;
using fsevent::EventFileType;
using fsevent::EventPtr;

// Prefix of the path of each event made here, and the root handed to both change trees, the merge
// and the planner. These have to agree, so change it only in this one place.
const std::string kBenchRoot = "/bench-root";

// Builds one create event for a path relative to the bench root. The caller gives each event its
// own seq, which feeds both the ID and the hash, so two events for one path never carry equal
// hashes.
EventPtr BenchEvent(const std::string& rel, bool dir, bool local, std::uint64_t seq) {
  auto e = std::make_shared<fsevent::Event>();
  e->ID = idgenerator::SequenceID{1, seq};
  e->Path = kBenchRoot + "/" + rel;
  // A top-level folder such as "dir3" has no slash: rfind gives npos, adding 1 wraps to 0, and the
  // whole string becomes the name. "dir3/file7" gives "file7".
  e->Name = rel.substr(rel.rfind('/') + 1);
  e->Action = EventAction::Create;
  e->Type = dir ? EventFileType::Dir : EventFileType::File;
  e->Size = dir ? 0 : 100;
  e->Hash = "H" + std::to_string(seq);
  e->EventSource = local ? fsevent::EventSource::Local : fsevent::EventSource::Cloud;
  // The prefix keeps the two sides' IDs apart when both report the same path.
  e->FileID = (local ? "L:" : "R:") + rel;
  return e;
}

// 100 folders of 999 files on the local side, split 90/10 with a cloud side
// that holds other folders, and 1% of paths changed on both sides.
void MakeBenchEvents(std::vector<EventPtr>& local, std::vector<EventPtr>& remote) {
  // One counter runs over both sides, so IDs rise in the order the events are made, and a folder's
  // event comes before those of its files.
  std::uint64_t seq = 0;
  for (int d = 0; d < 100; ++d) {
    // Folders 0, 10, ... 90 go to the cloud side, the other 90 to the local side.
    const bool onLocal = d % 10 != 0;
    const std::string dir = "dir" + std::to_string(d);
    (onLocal ? local : remote).push_back(BenchEvent(dir, true, onLocal, ++seq));
    for (int f = 0; f < 999; ++f) {
      const std::string rel = dir + "/file" + std::to_string(f);
      (onLocal ? local : remote).push_back(BenchEvent(rel, false, onLocal, ++seq));
      // Files 0, 100, ... 900 of a local folder, ten in each, are also created on the cloud side,
      // with no cloud event for the folder itself. dir1/file0 is local event 1002 with hash H1002
      // and cloud event 1003 with hash H1003, so the contents differ. Totals: 90,000 local and
      // 10,000 + 900 cloud events, 100,900 in all.
      if (onLocal && f % 100 == 0) remote.push_back(BenchEvent(rel, false, false, ++seq));
    }
  }
}

// The events and the resolver are made once, outside the timed loop. Each iteration folds the same
// event objects into new trees, so tree building counts towards the measured time.
void BM_TurnPlanning100k(benchmark::State& state) {
  std::vector<EventPtr> local, remote;
  MakeBenchEvents(local, remote);
  const auto ctx = runtime::Context::Background();
  auto resolver = confilictresolver::NewFullSyncConflictResolver(log::Logger());
  std::size_t ops = 0;
  for (auto _ : state) {
    auto lt = changedtree::NewLocalChangeTree(kBenchRoot, "lroot", log::Logger());
    auto rt = changedtree::NewRemoteChangeTree(kBenchRoot, "rroot", log::Logger());
    for (auto& e : local) lt->AddNodeByEvent(ctx, e);
    for (auto& e : remote) rt->AddNodeByEvent(ctx, e);
    auto merged = changedtree::NewMergeChangeTree(kBenchRoot, log::Logger());
    (void)merged->Merge(ctx, kBenchRoot, lt, rt);
    resolver->ResolveConflict(ctx, *merged);
    // Reset for each iteration, so the counter reports the operations of one plan and not the sum
    // of three.
    ops = 0;
    auto plan = syncengine::PlanOperations(ctx, *merged, kBenchRoot, 0, log::Logger(),
                                           [&](const syncoperation::SyncOperationPtr&, bool) { ++ops; });
    benchmark::DoNotOptimize(plan);
  }
  const double events = static_cast<double>(local.size() + remote.size());
  state.counters["events"] = events;
  state.counters["operations"] = static_cast<double>(ops);
  // The library multiplies this by the iterations and divides by the measured time, the benchmark
  // thread's CPU time by default: three iterations in 1.5 s would give 100,900 * 3 / 1.5 = 201,800
  // events per second.
  state.counters["events_per_s"] = benchmark::Counter(events, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TurnPlanning100k)->Unit(benchmark::kMillisecond)->Iterations(3);

// User plus system time of all threads in the process. The idle benchmarks need this because their
// own thread sleeps while the engine works on others.
double BenchProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// An engine whose loop waits in its pass with nothing arriving: the CPU
// share of the whole process over a few seconds of wall time.
void BM_IdleEngineCpu(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("engine-bench-" + runtime::NewUuidString());
  std::filesystem::create_directories(dir / "root");
  syncengine::EngineRecord rec;
  rec.syncRootID = "cloud-root";
  rec.newComponents = [](const components::OptionPtr& opt) -> clienterror::Result<components::ComponentsPtr> {
    SYLVANE_TRY(auto c, enginetest::FakeComponents::New(opt, confilictresolver::NewFullSyncConflictResolver({})));
    return c;
  };
  auto engine = syncengine::NewFullSyncEngine(runtime::Context::Background(), (dir / "data").string(),
                                              (dir / "root").string(), "drive", rec);
  (void)engine->Init();
  (void)engine->Base().Start();
  double cpuShare = 0;
  for (auto _ : state) {
    // The CPU clock is read just outside the wall clock at both ends. Wall time is measured
    // because a sleep can overrun. 0.006 CPU seconds over 3 s is a share of 0.002, reported as 0.2
    // percent; several busy threads could exceed 100.
    const double cpu0 = BenchProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpuShare = (BenchProcessCpuSeconds() - cpu0) / wall;
  }
  state.counters["idle_cpu_percent"] = cpuShare * 100.0;
  // The order matters: stop the loop, destroy the engine, and only then delete the folder that
  // holds its root and data.
  engine->Base().Stop();
  engine.reset();
  std::filesystem::remove_all(dir);
}
// Fixed at one iteration: each pass overwrites cpuShare, so more would only lengthen the run. The
// result is the counter, not the reported time, which is mostly sleep.
BENCHMARK(BM_IdleEngineCpu)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same with the engine's own components: watcher, queues and their
// pumps, processors, progress ticks; neighbours as doubles.
void BM_IdleEngineCpuRealComponents(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("engine-bench-" + runtime::NewUuidString());
  std::filesystem::create_directories(dir / "root");
  auto tm = std::make_shared<testdoubles::FakeTaskManager>();
  syncengine::EngineRecord rec;
  rec.syncRootID = "cloud-root";
  rec.vesk = std::make_shared<testdoubles::FakeVesk>();
  rec.idGenerator = std::make_shared<idgenerator::IDGeneratorImpl>("bench", 1);
  rec.repoFactory = composition::NewRepoFactory();
  // The lambda holds its own reference to the task manager and returns that same one on each call.
  rec.newTaskManager = [tm](const components::Option&, bool) -> clienterror::Result<components::TaskManagerPtr> {
    return tm;
  };
  rec.newOperationHandlers = [](const components::Option& opt, const components::SnapshotSet&,
                                const components::HistoryRepoSet&, const components::EventQueueSet&,
                                const components::TaskManagerPtr&,
                                const std::shared_ptr<components::ProgressProcessor>&)
      -> clienterror::Result<components::OperationHandlerPair> {
    auto up = std::make_shared<testdoubles::FakeOperationHandler>("bench-up");
    auto down = std::make_shared<testdoubles::FakeOperationHandler>("bench-down");
    // Both doubles get the engine's abnormal callback from the options, as each starts without it
    // here.
    up->SetAbnormalFunc(opt.abnormalFunc);
    down->SetAbnormalFunc(opt.abnormalFunc);
    return components::OperationHandlerPair{up, down};
  };
  auto engine = syncengine::NewFullSyncEngine(runtime::Context::Background(), (dir / "data").string(),
                                              (dir / "root").string(), "drive", rec);
  // On a failed Init the benchmark is reported with the error text, and the measuring loop runs no
  // iterations.
  if (auto err = engine->Init()) state.SkipWithError(err.Text().c_str());
  (void)engine->Base().Start();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the first scan and its turns
  double cpuShare = 0;
  for (auto _ : state) {
    const double cpu0 = BenchProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpuShare = (BenchProcessCpuSeconds() - cpu0) / wall;
  }
  state.counters["idle_cpu_percent"] = cpuShare * 100.0;
  // Read once after the window with no earlier reading subtracted, so it is not a count for the
  // five measured seconds alone.
  state.counters["turns"] = static_cast<double>(engine->Base().SyncByTurnCount());
  engine->Base().Stop();
  engine.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IdleEngineCpuRealComponents)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// Runs the registered benchmarks; --benchmark_filter selects some, which helps as the idle ones
// sleep for 3 and 7 seconds.
BENCHMARK_MAIN();
