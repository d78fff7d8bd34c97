// What the check of the sides adds to a quiet turn: a mapping of 10,000 or
// 100,000 synced files (on disk and in both snapshots), quiet turns (an
// empty pass: merge, plan, the handlers' end markers, the snapshot store)
// with and without the rolling agreement check, run as the turn loop runs
// them (the check earning its share of CPU from a sampled turn), in process
// CPU per turn; and, for scale, one full check of the whole tree, which is
// what a full check each quiet turn would add.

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
  // One quiet turn: an empty pass through merge, plan, the handlers and
  // the snapshot store.
  void QuietTurn() {
    comps->processor()->PushBatch(enginetest::PassBatch{});
    (void)engine->Base().syncByTurn(comps);
  }
};

// Quiet turns as the turn loop runs them, with or without the check before
// each: one turn in kTurnCpuSampleEvery timed on the thread's clock, that
// figure what each check earns (the loop's own sampling, paid only for the
// check). Owns the loop's count and last sample across blocks.
struct QuietLoop {
  QuietMapping& m;
  syncengine::AgreementCheck& check;
  runtime::Context ctx = runtime::Context::Background();
  std::int64_t turns = 0;
  std::chrono::nanoseconds quietTurnCpu{0};
  std::size_t diffs = 0;

  void Turns(int n, bool withCheck) {
    for (int i = 0; i < n; ++i) {
      if (!withCheck) {
        m.QuietTurn();
        continue;
      }
      diffs += check.Check(ctx, quietTurnCpu).size();
      const bool timed = turns++ % syncengine::kTurnCpuSampleEvery == 0;
      const auto cpu0 = timed ? syncengine::ThreadCpuNow() : std::chrono::nanoseconds::zero();
      m.QuietTurn();
      if (timed) quietTurnCpu = syncengine::ThreadCpuNow() - cpu0;
    }
  }
};

// Turns per block between two reads of the process clock: a read (about a
// microsecond) is then a hundredth of a percent of a block, and falls on
// both sides alike.
constexpr int kBlockTurns = 100;

// Blocks of quiet turns without the check and with it, interleaved (the
// order swapped every iteration, so a drift of the machine or of the
// mapping falls on both), each block timed by two reads of the process CPU
// clock. The check's share is what the checked turns cost beyond the
// unchecked ones. A rolling folder costs milliseconds and comes round every
// few thousand turns, so a run spans tens of thousands of turns per side.
void BM_QuietTurnCpu(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  QuietMapping m(files);
  syncengine::AgreementCheck check(m.Sides());
  QuietLoop loop{m, check};
  // Settle the mapping's caches on both sides before timing.
  loop.Turns(kBlockTurns, false);
  loop.Turns(kBlockTurns, true);
  double cpu[2] = {0, 0};  // [0] without the check, [1] with it
  std::int64_t blocks = 0;
  for (auto _ : state) {
    for (const bool withCheck : {blocks % 2 == 0, blocks % 2 != 0}) {
      const double cpu0 = ProcessCpuSeconds();
      loop.Turns(kBlockTurns, withCheck);
      cpu[withCheck] += ProcessCpuSeconds() - cpu0;
    }
    ++blocks;
  }
  const double turnsPerSide = static_cast<double>(blocks) * kBlockTurns;
  state.counters["files"] = files;
  state.counters["cpu_ms_per_quiet_turn"] = cpu[1] * 1e3 / turnsPerSide;
  state.counters["cpu_ms_per_unchecked_turn"] = cpu[0] * 1e3 / turnsPerSide;
  state.counters["check_share_pct"] = 100 * (cpu[1] - cpu[0]) / cpu[0];
  state.counters["differences"] = static_cast<double>(loop.diffs);
}
BENCHMARK(BM_QuietTurnCpu)->ArgName("files")->Arg(10'000)->Arg(100'000)->Iterations(400)->Unit(benchmark::kMillisecond);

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
