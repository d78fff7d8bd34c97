// Tree cache figures: warm path look-up against a plain hash map, memory
// per node, and the write-back of many dirty entries into SQLite.

#include <malloc.h>

#include <filesystem>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "sylvane/domain/entity/snapshot_entry.h"
#include "sylvane/infra/persistence/db/sync_engine_db.h"
#include "sylvane/infra/persistence/repoimpl/snapshot_repo.h"
#include "sylvane/infra/treecache/base_tree.h"

namespace sqlite = sylvane::sqlite;

namespace {

using sylvane::entity::LocalSnapshotEntry;
using Entry = std::shared_ptr<LocalSnapshotEntry>;
using Tree = sylvane::treecache::BaseTreeImpl<LocalSnapshotEntry>;
const sylvane::runtime::Context ctx;
const std::string kRoot = "/bench/root";

Entry Make(std::string id, std::string name, bool dir) {
  auto e = std::make_shared<LocalSnapshotEntry>();
  e->ID = std::move(id);
  e->Name = std::move(name);
  e->Type = dir ? sylvane::entity::EntryType::Dir : sylvane::entity::EntryType::File;
  e->State = sylvane::entity::EntryState::Synced;
  e->Hash = "d41d8cd98f00b204e9800998ecf8427e";
  return e;
}

// n entries: 100 files per folder, folders 100 to a parent, paths 3-4 deep.
std::vector<std::string> Fill(Tree& tree, int n) {
  std::vector<std::string> paths;
  std::vector<std::string> dirs = {kRoot};
  int made = 0;
  for (std::size_t d = 0; made < n; ++d) {
    const std::string parent = dirs[d];
    for (int i = 0; i < 100 && made < n; ++i, ++made) {
      const bool dir = i < 3;
      const std::string name = (dir ? "dir" : "file") + std::to_string(i) + ".dat";
      (void)tree.AddEntryByParentPath(ctx, parent, Make("id" + std::to_string(made), name, dir));
      paths.push_back(parent + "/" + name);
      if (dir) dirs.push_back(paths.back());
    }
  }
  return paths;
}

std::size_t HeapInUse() { return mallinfo2().uordblks; }

void BM_TreeWarmPathLookup(benchmark::State& state) {
  Tree tree(Make("root", kRoot, true), nullptr, nullptr, {});
  auto paths = Fill(tree, 100000);
  std::size_t i = 0;
  for (auto _ : state) {
    auto e = tree.LoadEntryByPath(ctx, paths[i++ % paths.size()], nullptr);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_TreeWarmPathLookup);

void BM_HashMapPathLookup(benchmark::State& state) {
  std::unordered_map<std::string, Entry> map;
  std::vector<std::string> paths;
  for (int k = 0; k < 100000; ++k) {
    paths.push_back(kRoot + "/d" + std::to_string(k % 300) + "/file" + std::to_string(k) + ".dat");
    map[paths.back()] = Make("id" + std::to_string(k), "f", false);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto it = map.find(paths[i++ % paths.size()]);
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_HashMapPathLookup);

void BM_MemoryPerNode(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double perNode = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const std::size_t before = HeapInUse();
    {
      Tree tree(Make("root", kRoot, true), nullptr, nullptr, {});
      Fill(tree, n);
      const std::size_t withEntries = HeapInUse() - before;
      perNode = static_cast<double>(withEntries) / n;
    }
  }
  // Includes the entry itself (~300 B of fields and strings) and all maps.
  state.counters["bytes_per_node"] = perNode;
}
BENCHMARK(BM_MemoryPerNode)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Store100kDirty(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "treecache-bench";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto db = sylvane::sqlite::OpenDatabaseFile(dir.string(), "lsnp");
    auto repo = *sylvane::repoimpl::NewSnapshotRepo<LocalSnapshotEntry>(*db, {}, nullptr);
    Tree tree(Make("root", kRoot, true), repo, nullptr, {});
    Fill(tree, 100000);
    state.ResumeTiming();
    auto err = tree.Store(ctx);
    if (err) state.SkipWithError(err.Text().c_str());
  }
  state.counters["rows_per_s"] = benchmark::Counter(100000.0 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Store100kDirty)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
