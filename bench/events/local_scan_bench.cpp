// Local full scan against find on generated trees of 100,000 entries (flat:
// 100 folders of 1000 files; nested: up to 8 levels, names of 8 to 40
// bytes), with 1, 10 and 50 workers, and the cost of one filter decision.
// Each tree's rows end in one table: the scan (project), `find -printf`
// (anchor) and a bare walk in this process (floor: open, read and one
// fstatat per entry, no output), in CPU time, wall time and peak memory.
// LOCAL_SCAN_BENCH_TREES (comma-separated folders, kept) scans existing
// trees instead, e.g. a million entries made once.

#include <dirent.h>
#include <malloc.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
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

// A line of /proc/self/status in kB ("VmRSS", "VmHWM").
double StatusMb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0 && line.size() > std::strlen(key) && line[std::strlen(key)] == ':')
      return std::strtod(line.c_str() + std::strlen(key) + 1, nullptr) / 1024.0;
  }
  return 0;
}

// Peak resident memory from here on: the high-water mark restarts at the
// current size, with the heap freed so far given back first (else a later
// run would reuse it unseen).
double ResetPeak() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return StatusMb("VmRSS");
}

// One row's cost per run, for the table at the end.
struct Cost {
  double cpuMs = 0, wallMs = 0, peakMb = 0;
};
std::map<std::string, std::map<std::string, Cost>>& Costs() {
  static auto* c = new std::map<std::string, std::map<std::string, Cost>>;
  return *c;
}
void Note(benchmark::State& state, const std::string& tree, const std::string& row, double cpuMs, double wallMs,
          double peakMb) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = cpuMs / n;
  state.counters["peak_mb"] = peakMb;
  Costs()[tree][row] = {cpuMs / n, wallMs / n, peakMb};
}
double WallMs(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::int64_t CountEntries(const std::string& root);
// Before each row, one untimed walk: every row then finds the tree's
// entries in the kernel's caches, whatever ran before it.
void Warm(const std::string& root) { (void)CountEntries(root); }

void ScanTree(benchmark::State& state, const std::string& tree, const std::string& root, std::int64_t items) {
  auto policy = sylvane::ignorematcher::NewFilterPolicy("d", "u");
  auto gen = std::make_shared<sylvane::watcher::StatIDGeneratorImpl>(
      std::make_shared<sylvane::idgenerator::IDGeneratorImpl>("bench", 1));
  sylvane::scanner::LocalFileScanner scanner(
      sylvane::runtime::Context::Background(), nullptr, static_cast<std::int32_t>(state.range(0)),
      sylvane::ignorematcher::NewFilterMatcherImpl(policy), gen, sylvane::log::Logger());
  Warm(root);
  // The work of all threads: on a busy machine more workers can win wall
  // time from other processes while costing more in all.
  const double cpu0 = CpuMs(RUSAGE_SELF);
  const auto t0 = std::chrono::steady_clock::now();
  double peak = 0;
  for (auto _ : state) {
    const double base = ResetPeak();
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
    peak = std::max(peak, StatusMb("VmHWM") - base);
    if (events.load() != items) state.SkipWithError("wrong event count");
  }
  Note(state, tree, "scan, " + std::to_string(state.range(0)) + " workers (project)", CpuMs(RUSAGE_SELF) - cpu0,
       WallMs(t0), peak);
  state.SetItemsProcessed(state.iterations() * items);
}

void FindTree(benchmark::State& state, const std::string& tree, const std::string& root, std::int64_t items) {
  const std::string cmd = "find '" + root + "' -printf '%i %s %T@ %p\\n'";
  Warm(root);
  const double cpu0 = CpuMs(RUSAGE_CHILDREN) + CpuMs(RUSAGE_SELF);
  const auto t0 = std::chrono::steady_clock::now();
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
  Note(state, tree, "find -printf (anchor)", CpuMs(RUSAGE_CHILDREN) + CpuMs(RUSAGE_SELF) - cpu0, WallMs(t0), 0);
  state.SetItemsProcessed(state.iterations() * items);
}

// The least any scan does: each folder opened and read, each entry's status
// read once through its folder. The root counts as an entry, as in a scan.
std::int64_t BareWalk(int dirFd) {
  std::int64_t n = 0;
  const int fd = ::dup(dirFd);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return 0;
  }
  while (dirent* d = ::readdir(dir)) {
    if (d->d_name[0] == '.' && (d->d_name[1] == 0 || (d->d_name[1] == '.' && d->d_name[2] == 0))) continue;
    struct stat st {};
    if (::fstatat(dirFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++n;
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(dirFd, d->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (sub >= 0) {
        n += BareWalk(sub);
        ::close(sub);
      }
    }
  }
  ::closedir(dir);
  return n;
}
std::int64_t CountEntries(const std::string& root) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  const std::int64_t n = 1 + BareWalk(fd);
  ::close(fd);
  return n;
}

void FloorTree(benchmark::State& state, const std::string& tree, const std::string& root, std::int64_t items) {
  Warm(root);
  const double cpu0 = CpuMs(RUSAGE_SELF);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (CountEntries(root) != items) state.SkipWithError("the walk counted another number");
  }
  Note(state, tree, "bare walk (floor)", CpuMs(RUSAGE_SELF) - cpu0, WallMs(t0), 0);
  state.SetItemsProcessed(state.iterations() * items);
}

// Scan rows with 1, 10 and 50 workers, then find and the floor on the same
// tree, so that each tree's rows are measured back to back.
void RegisterTree(const std::string& tree, const std::function<const std::string&()>& root,
                  std::function<std::int64_t()> items) {
  benchmark::RegisterBenchmark(("BM_LocalFullScan/" + tree).c_str(),
                               [=](benchmark::State& s) { ScanTree(s, tree, root(), items()); })
      ->Arg(1)
      ->Arg(10)
      ->Arg(50)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(("BM_FindPrintf/" + tree).c_str(),
                               [=](benchmark::State& s) { FindTree(s, tree, root(), items()); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(("BM_BareWalk/" + tree).c_str(),
                               [=](benchmark::State& s) { FloorTree(s, tree, root(), items()); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

void PrintTable() {
  for (const auto& [tree, rows] : Costs()) {
    const auto anchor = rows.find("find -printf (anchor)");
    const auto floor = rows.find("bare walk (floor)");
    std::printf("\n== %s\n%-32s %10s %10s %9s %9s %9s\n", tree.c_str(), "", "cpu ms", "wall ms", "peak MB", "cpu/anch",
                "cpu/floor");
    for (const auto& [row, c] : rows) {
      const double a = anchor != rows.end() && anchor->second.cpuMs > 0 ? c.cpuMs / anchor->second.cpuMs : 0;
      const double f = floor != rows.end() && floor->second.cpuMs > 0 ? c.cpuMs / floor->second.cpuMs : 0;
      std::printf("%-32s %10.0f %10.0f %9.1f %9.2f %9.2f\n", row.c_str(), c.cpuMs, c.wallMs, c.peakMb, a, f);
    }
  }
}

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

}  // namespace

int main(int argc, char** argv) {
  if (const char* env = std::getenv("LOCAL_SCAN_BENCH_TREES")) {
    std::stringstream in(env);
    for (std::string part; std::getline(in, part, ',');) {
      if (part.empty()) continue;
      const std::string root = stdfs::absolute(part).lexically_normal().string();
      const std::int64_t items = CountEntries(root);
      std::fprintf(stderr, "%s: %lld entries\n", root.c_str(), static_cast<long long>(items));
      // The tree's name is its folder's.
      RegisterTree(
          stdfs::path(root).filename().string() + "-" + std::to_string(items),
          [root]() -> const std::string& { return root; }, [items] { return items; });
    }
  } else {
    RegisterTree("flat-100k", BenchTree, [] { return kItems; });
    RegisterTree("nested-100k", NestedTree, [] { return 1 + kNestedEntries; });
    benchmark::RegisterBenchmark("BM_ShouldIgnore", BM_ShouldIgnore)->Arg(1)->Arg(0);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintTable();
  return 0;
}
