// Throughput of the sync operation handlers: operations through the base
// handler's queue and thread (a dispatch that does nothing), folder creates
// through the download handler on a real disk with in-memory snapshots next
// to plain mkdir calls for the same folders, and moves to the Trash next to
// plain renames of the same files.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/domain/syncoperationhandler/download_operation_handler.h"
#include "sylvane/domain/syncoperationhandler/handler_fakes_test_util.h"
#include "sylvane/domain/treecache/fake_repo_test_util.h"
#include "sylvane/infra/recyclebin/recycle_bin.h"

namespace {

namespace stdfs = std::filesystem;
namespace sv = sylvane;
namespace soh = sylvane::syncoperationhandler;
using sv::entity::EntryState;
using sv::entity::EntryType;
using sv::entity::LocalSnapshotEntry;
using sv::entity::RemoteSnapshotEntry;

constexpr int kOps = 10000;
constexpr int kTrashItems = 1000;

// "d17" and the like (g++ 12 warns falsely on string concatenation at -O3).
std::string Numbered(const char* prefix, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%d", prefix, i);
  return buf;
}

stdfs::path FreshDir(const std::string& name) {
  auto d = stdfs::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
  stdfs::remove_all(d);
  stdfs::create_directories(d);
  return d;
}

void BM_BaseHandlerOperations(benchmark::State& state) {
  for (auto _ : state) {
    soh::HandlerParts parts;
    std::int64_t handled = 0;
    soh::BaseOperationHandler h(parts, [&](const soh::SyncOperationPtr&) { ++handled; });
    (void)h.Start();
    for (int i = 0; i < kOps; ++i) {
      auto op = std::make_shared<sv::syncoperation::SyncOperation>();
      op->ID = Numbered("", i);
      h.Push(std::move(op));
    }
    h.Push(sv::syncoperation::NewEndSyncOperation());
    h.WaitEndOperationNotify();
    h.Stop();
    benchmark::DoNotOptimize(handled);
  }
  state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_BaseHandlerOperations)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DownloadFolderCreates(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = FreshDir("soh_bench_create");
    const std::string root = (dir / "root").string();
    stdfs::create_directories(root);
    auto lroot = std::make_shared<LocalSnapshotEntry>();
    lroot->ID = *sv::fs::GetInodeString(root);
    lroot->Name = root;
    lroot->Type = EntryType::Dir;
    lroot->State = EntryState::Synced;
    auto rroot = std::make_shared<RemoteSnapshotEntry>();
    rroot->ID = "cloud-root";
    rroot->Name = root;
    rroot->Type = EntryType::Dir;
    soh::HandlerParts parts;
    parts.rootPath = root;
    parts.localSnapshot = sv::snapshot::NewSnapshot<LocalSnapshotEntry>(
        lroot, std::make_shared<sv::treecache::testutil::FakeRepo<LocalSnapshotEntry>>(), sv::log::Logger(),
        [](const auto& e) { return e->Clone(); }, [](const auto&) { return true; });
    parts.rmtSnapshot = sv::snapshot::NewSnapshot<RemoteSnapshotEntry>(
        rroot, std::make_shared<sv::treecache::testutil::FakeRepo<RemoteSnapshotEntry>>(), sv::log::Logger(),
        [](const auto& e) { return std::make_shared<RemoteSnapshotEntry>(*e); }, [](const auto&) { return true; });
    for (int i = 0; i < kOps; ++i) {
      auto e = std::make_shared<RemoteSnapshotEntry>();
      e->ID = Numbered("f", i);
      e->Name = Numbered("d", i);
      e->Type = EntryType::Dir;
      (void)parts.rmtSnapshot->AddFileParentPath({}, root, e);
    }
    soh::DownloadOperationHandler h(parts, nullptr);
    (void)h.Start();
    state.ResumeTiming();
    for (int i = 0; i < kOps; ++i) {
      auto op = std::make_shared<sv::syncoperation::SyncOperation>();
      op->ID = Numbered("", i);
      op->Action = sv::syncoperation::OperationAction::Create;
      op->Direction = sv::syncoperation::SyncDirection::Download;
      op->Type = 1;
      op->LocalPath = root + "/" + Numbered("d", i);
      op->FileID = Numbered("f", i);
      h.Push(std::move(op));
    }
    h.Push(sv::syncoperation::NewEndSyncOperation());
    h.WaitEndOperationNotify();
    state.PauseTiming();
    h.Stop();
    stdfs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_DownloadFolderCreates)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PlainMkdir(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = FreshDir("soh_bench_mkdir");
    state.ResumeTiming();
    for (int i = 0; i < kOps; ++i) ::mkdir((dir / (Numbered("d", i))).c_str(), 0777);
    state.PauseTiming();
    stdfs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_PlainMkdir)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Moves to the Trash (info file written and synced first) or plain renames.
void TrashOrRename(benchmark::State& state, bool trash) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = FreshDir(trash ? "soh_bench_trash" : "soh_bench_rename");
    const auto data = dir / "data";
    stdfs::create_directories(data / "aside");
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    for (int i = 0; i < kTrashItems; ++i) std::ofstream(dir / (Numbered("f", i))) << "x";
    state.ResumeTiming();
    for (int i = 0; i < kTrashItems; ++i) {
      const auto p = (dir / (Numbered("f", i))).string();
      if (trash) {
        benchmark::DoNotOptimize(sv::recyclebin::MoveToTrash(p));
      } else {
        std::rename(p.c_str(), (data / "aside" / (Numbered("f", i))).c_str());
      }
    }
    state.PauseTiming();
    stdfs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTrashItems);
}
void BM_MoveToTrash(benchmark::State& state) { TrashOrRename(state, true); }
void BM_PlainRename(benchmark::State& state) { TrashOrRename(state, false); }
BENCHMARK(BM_MoveToTrash)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlainRename)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
