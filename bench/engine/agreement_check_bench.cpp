// What the check of the sides adds to a quiet turn: a mapping of 10,000 or
// 100,000 synced files (on disk and in both snapshots), one turn with an
// empty pass (merge, plan, the handlers' end markers, the snapshot store)
// with and without the rolling agreement check (which earns its share of
// CPU from the turn, as in the turn loop), in process CPU per turn, and the
// folders the slice got through; and, for scale, one full check of the
// whole tree, which is what a full check each quiet turn would add.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/common/runtime/uuid.h"
#include "sylvane/domain/syncengine/agreement_check.h"
#include "sylvane/domain/syncengine/fake_components_test_util.h"
#include "sylvane/domain/syncengine/sync_engine.h"

namespace {

using namespace sylvane;

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// An engine over a tree of `files` synced files in folders of 1,000.
struct QuietMapping {
  std::filesystem::path dir;
  std::string root;
  std::unique_ptr<syncengine::SyncEngine> engine;
  std::shared_ptr<enginetest::FakeComponents> comps;

  explicit QuietMapping(int files) {
    dir = std::filesystem::temp_directory_path() / ("agree-bench-" + runtime::NewUuidString());
    root = (dir / "root").string();
    std::filesystem::create_directories(root);
    syncengine::EngineRecord rec;
    rec.syncRootID = "cloud-root";
    rec.newComponents = [this](const components::OptionPtr& opt) -> clienterror::Result<components::ComponentsPtr> {
      opt->localRootID = "local-root";
      SYLVANE_TRY(auto c,
                  enginetest::FakeComponents::New(opt, confilictresolver::NewFullSyncConflictResolver(opt->logger)));
      comps = c;
      return c;
    };
    engine = syncengine::NewFullSyncEngine(runtime::Context::Background(), (dir / "data").string(), root, "drive", rec);
    (void)engine->Init();
    (void)comps->Start();
    const auto ctx = runtime::Context::Background();
    const auto& snaps = comps->GetSnapshotSet();
    for (int d = 0; d * 1000 < files; ++d) {
      const std::string folder = runtime::JoinPath(root, "d" + std::to_string(d));
      std::filesystem::create_directories(folder);
      AddBoth(ctx, snaps, root, "d" + std::to_string(d), true, 0, 0);
      for (int f = 0; f < 1000 && d * 1000 + f < files; ++f) {
        const std::string name = "f" + std::to_string(f);
        const std::string path = runtime::JoinPath(folder, name);
        std::ofstream(path) << name;
        auto info = fs::Lstat(path);
        AddBoth(ctx, snaps, folder, name, false, info->Size, info->ModTime.UnixNano());
      }
    }
    (void)snaps.Store(ctx);
  }
  ~QuietMapping() {
    engine.reset();
    std::filesystem::remove_all(dir);
  }
  static void AddBoth(const runtime::Context& ctx, const components::SnapshotSet& snaps, const std::string& parent,
                      const std::string& name, bool folder, std::int64_t size, std::int64_t mtime) {
    static std::uint64_t next = 1;
    auto le = std::make_shared<entity::LocalSnapshotEntry>();
    le->ID = std::to_string(next++);
    le->Name = name;
    le->Type = folder ? entity::EntryType::Dir : entity::EntryType::File;
    le->Size = size;
    le->LocalModify = mtime;
    le->Hash = folder ? "" : "H" + name;
    le->State = entity::EntryState::Synced;
    (void)snaps.LocalSnapshot->AddFileParentPath(ctx, parent, le);
    auto re = std::make_shared<entity::RemoteSnapshotEntry>();
    re->ID = "c" + le->ID;
    re->Name = name;
    re->Type = le->Type;
    re->Size = size;
    re->Hash = le->Hash;
    re->State = entity::EntryState::Synced;
    (void)snaps.RemoteSnapshot->AddFileParentPath(ctx, parent, re);
  }
  syncengine::AgreementSides Sides() const {
    syncengine::AgreementSides s;
    s.rootPath = root;
    s.driveID = "drive";
    s.syncRootID = "cloud-root";
    s.localSnapshot = comps->GetSnapshotSet().LocalSnapshot;
    s.remoteSnapshot = comps->GetSnapshotSet().RemoteSnapshot;
    return s;
  }
  double QuietTurnCpu() {
    comps->processor()->PushBatch(enginetest::PassBatch{});
    const double cpu0 = ProcessCpuSeconds();
    (void)engine->Base().syncByTurn(comps);
    return ProcessCpuSeconds() - cpu0;
  }
};

void BM_QuietTurnCpu(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const bool withCheck = state.range(1) != 0;
  QuietMapping m(files);
  syncengine::AgreementCheck check(m.Sides());
  const auto ctx = runtime::Context::Background();
  double cpu = 0, checkCpu = 0;
  std::int64_t turns = 0;
  std::size_t diffs = 0;
  for (auto _ : state) {
    const double turnCpu = m.QuietTurnCpu();
    cpu += turnCpu;
    if (withCheck) {
      const double cpu0 = ProcessCpuSeconds();
      // As the turn loop does: the check earns its share from the turn.
      diffs += check.Check(ctx, std::chrono::nanoseconds(static_cast<std::int64_t>(turnCpu * 1e9))).size();
      checkCpu += ProcessCpuSeconds() - cpu0;
    }
    ++turns;
  }
  state.counters["files"] = files;
  state.counters["cpu_ms_per_quiet_turn"] = (cpu + checkCpu) * 1e3 / static_cast<double>(turns);
  // The check's CPU beside the turns' of the same run (the clock reads
  // around it included): less noisy than two runs set side by side.
  if (withCheck) state.counters["check_share_pct"] = 100 * checkCpu / cpu;
  state.counters["differences"] = static_cast<double>(diffs);
}
BENCHMARK(BM_QuietTurnCpu)
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->ArgNames({"files", "check"})
    ->Iterations(2000)
    ->Unit(benchmark::kMillisecond);

// The fixed part a quiet turn pays once the slice's account is spent (no
// touched folder, no folder to look at), beside the clock reads the turn
// loop and this bench make per turn.
void BM_SpentCheckCpu(benchmark::State& state) {
  QuietMapping m(1000);
  syncengine::AgreementCheck check(m.Sides());
  const auto ctx = runtime::Context::Background();
  // A folder of 1,000 files costs far more than one turn earns.
  (void)check.Check(ctx, std::chrono::microseconds(100));
  for (auto _ : state) benchmark::DoNotOptimize(check.Check(ctx, std::chrono::nanoseconds(1)));
}
BENCHMARK(BM_SpentCheckCpu);

void BM_ThreadCpuRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(syncengine::ThreadCpuNow());
}
BENCHMARK(BM_ThreadCpuRead);

void BM_ProcessCpuRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ProcessCpuSeconds());
}
BENCHMARK(BM_ProcessCpuRead);

// One check of every folder: what a full check each quiet turn would cost.
void BM_FullCheckCpu(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  QuietMapping m(files);
  syncengine::AgreementCheck check(m.Sides(), static_cast<std::size_t>(files) * 2);
  const auto ctx = runtime::Context::Background();
  double cpu = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    const double cpu0 = ProcessCpuSeconds();
    benchmark::DoNotOptimize(check.Check(ctx));
    cpu += ProcessCpuSeconds() - cpu0;
    ++n;
  }
  state.counters["files"] = files;
  state.counters["cpu_ms_per_full_check"] = cpu * 1e3 / static_cast<double>(n);
}
BENCHMARK(BM_FullCheckCpu)->Arg(10'000)->Arg(100'000)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
