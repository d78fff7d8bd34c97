// Local full scan against find on generated trees of 100,000 entries (flat:
// 100 folders of 1000 files; nested: up to 8 levels, names of 8 to 40
// bytes), with 1, 10 and 50 workers, and the cost of one filter decision.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "sylvane/domain/ignorematcher/filter.h"
#include "sylvane/domain/scanner/local_file_scanner.h"

namespace {

namespace stdfs = std::filesystem;
using sylvane::fsevent::EventPtr;

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 1000;
constexpr std::int64_t kItems = 1 + kDirs + static_cast<std::int64_t>(kDirs) * kFilesPerDir;

// 100 folders of 1000 files, made once per process and removed at exit.
const std::string& BenchTree() {
  // Never destroyed: the exit handler below still reads it.
  static const std::string& root = *new std::string([] {
    char tmpl[] = "/tmp/scan_bench_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    std::string r = tmpl;
    for (int d = 0; d < kDirs; ++d) {
      const std::string dir = r + "/dir" + std::to_string(d);
      ::mkdir(dir.c_str(), 0755);
      for (int f = 0; f < kFilesPerDir; ++f) {
        const std::string p = dir + "/file" + std::to_string(f) + ".dat";
        if (FILE* fp = std::fopen(p.c_str(), "w")) {
          std::fputs("x", fp);
          std::fclose(fp);
        }
      }
    }
    std::atexit([] { stdfs::remove_all(BenchTree()); });
    return r;
  }());
  return root;
}

constexpr std::int64_t kNestedEntries = 100000;

// 100,000 entries below the root, folders up to 8 levels deep, names of 8
// to 40 bytes; the same tree on every run (fixed seed).
const std::string& NestedTree() {
  // Never destroyed: the exit handler below still reads it.
  static const std::string& root = *new std::string([] {
    char tmpl[] = "/tmp/scan_bench_nested_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    std::string r = tmpl;
    std::mt19937 rng(20261217);
    struct Dir {
      std::string path;
      int depth;
    };
    std::vector<Dir> dirs{{r, 0}};
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789_-";
    for (std::int64_t i = 0; i < kNestedEntries; ++i) {
      const Dir parent = dirs[rng() % dirs.size()];
      // A unique tail of 6 base-36 digits keeps names apart.
      std::string tail;
      for (std::int64_t n = i, k = 0; k < 6; ++k, n /= 36) tail += kChars[n % 36];
      const std::size_t len = 8 + rng() % 33;
      std::string name;
      while (name.size() + tail.size() < len) name += kChars[rng() % (sizeof kChars - 1)];
      name += tail;
      const std::string path = parent.path + "/" + name;
      if (parent.depth < 8 && rng() % 10 == 0) {
        ::mkdir(path.c_str(), 0755);
        dirs.push_back({path, parent.depth + 1});
      } else if (FILE* fp = std::fopen(path.c_str(), "w")) {
        std::fputs("x", fp);
        std::fclose(fp);
      }
    }
    std::atexit([] { stdfs::remove_all(NestedTree()); });
    return r;
  }());
  return root;
}

// CPU time of this process (every thread), or of its waited-for children.
double CpuMs(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

void ScanTree(benchmark::State& state, const std::string& root, std::int64_t items) {
  auto policy = sylvane::ignorematcher::NewFilterPolicy("d", "u");
  auto gen = std::make_shared<sylvane::watcher::StatIDGeneratorImpl>(
      std::make_shared<sylvane::idgenerator::IDGeneratorImpl>("bench", 1));
  sylvane::scanner::LocalFileScanner scanner(
      sylvane::runtime::Context::Background(), nullptr, static_cast<std::int32_t>(state.range(0)),
      sylvane::ignorematcher::NewFilterMatcherImpl(policy), gen, sylvane::log::Logger());
  // The work of all threads: on a busy machine more workers can win wall
  // time from other processes while costing more in all.
  const double cpu0 = CpuMs(RUSAGE_SELF);
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::atomic<std::int64_t> events{0};
    sylvane::scanner::ScanDirInfo<EventPtr> req;
    req.rootPath = root;
    req.SetEventHandleFunc([&](const sylvane::runtime::Context&, const EventPtr&) { events.fetch_add(1); })
        .SetScanCompleteCallback([&](const sylvane::runtime::Context&, const sylvane::scanner::ScanJobResult&) {
          std::lock_guard l(mu);
          done = true;
          cv.notify_all();
        });
    (void)scanner.ScanAsync(req);
    std::unique_lock l(mu);
    cv.wait(l, [&] { return done; });
    if (events.load() != items) state.SkipWithError("wrong event count");
  }
  state.counters["cpu_ms"] = (CpuMs(RUSAGE_SELF) - cpu0) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * items);
}

void FindTree(benchmark::State& state, const std::string& root, std::int64_t items) {
  const std::string cmd = "find '" + root + "' -printf '%i %s %T@ %p\\n'";
  const double cpu0 = CpuMs(RUSAGE_CHILDREN) + CpuMs(RUSAGE_SELF);
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[1 << 16];
    std::int64_t lines = 0;
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
      for (std::size_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    }
    ::pclose(p);
    if (lines != items) state.SkipWithError("find listed another count");
  }
  state.counters["cpu_ms"] =
      (CpuMs(RUSAGE_CHILDREN) + CpuMs(RUSAGE_SELF) - cpu0) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * items);
}

void BM_LocalFullScan(benchmark::State& state) { ScanTree(state, BenchTree(), kItems); }
BENCHMARK(BM_LocalFullScan)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindPrintf(benchmark::State& state) { FindTree(state, BenchTree(), kItems); }
BENCHMARK(BM_FindPrintf)->Unit(benchmark::kMillisecond)->UseRealTime();

// The nested tree, each scan followed by find on the same tree, so the pair
// is measured back to back.
void BM_NestedLocalFullScan(benchmark::State& state) { ScanTree(state, NestedTree(), 1 + kNestedEntries); }
BENCHMARK(BM_NestedLocalFullScan)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NestedFindPrintf(benchmark::State& state) { FindTree(state, NestedTree(), 1 + kNestedEntries); }
BENCHMARK(BM_NestedFindPrintf)->Unit(benchmark::kMillisecond)->UseRealTime();

// One decision for an existing regular file whose status the caller read:
// the default policy (link tests: one lstat) and with link tests off.
void BM_ShouldIgnore(benchmark::State& state) {
  const std::string path = BenchTree() + "/dir7/file42.dat";
  auto policy = sylvane::ignorematcher::NewFilterPolicy("d", "u");
  if (state.range(0) == 0) {
    policy->SetSymlink(false);
    policy->SetHardlink(false);
  }
  policy->SetExcludeCategoryMap({"video"});
  policy->SetIncludeExtMap({".txt"});
  policy->SetIncludeCategoryMap({"others"});
  auto matcher = sylvane::ignorematcher::NewFilterMatcherImpl(policy);
  sylvane::fs::FileInfo info;
  info.Name = "file42.dat";
  info.Size = 1;
  for (auto _ : state) benchmark::DoNotOptimize(matcher->ShouldIgnore(path, &info));
}
BENCHMARK(BM_ShouldIgnore)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
