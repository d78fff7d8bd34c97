// The player's whole download stack (read-through callbacks, wrapper, real
// manager, schedulers, range tasks, cache writer, request layer) against
// local nginx: a 1 GiB download read through DLRead with 1, 2, 4 and 8 tasks
// next to `curl -o /dev/null`, a sequential read of the fully cached resource
// next to `cat` of its cache file, and the time from DLOpen to the first byte.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ostreo/r2/src/config/player_config.h"
#include "ostreo/r2/src/download/cache_utils.h"
#include "ostreo/r2/src/download/demux/demux_test_doubles.h"
#include "ostreo/r2/src/download/demux/dl_data_source_bridge.h"
#include "ostreo/r2/src/download/dl_cache_ops.h"
#include "ostreo/r2/src/download/dl_read_codes.h"
#include "ostreo/r2/src/download/manager/dl_manager.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/log.h"
#include "tests/net/net_peers.h"

namespace {

using velora::DLDataSourceBridge;

constexpr int64_t kStackBigSize = int64_t{1} << 30;
constexpr int kStackReadChunk = 32768;

double StackCpuSeconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double StackSelfCpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return StackCpuSeconds(r);
}

// One nginx with /big.bin (1 GiB) and /small.bin, a cache tree, and the real
// manager behind the wrapper map, for the whole run.
class StackPeers {
 public:
  static StackPeers& get() {
    static StackPeers peers;
    return peers;
  }
  std::string url(const std::string& path) const { return nginx->url(path); }
  std::string cacheDir() const { return root + "/cache/"; }

  std::unique_ptr<netpeer::NginxPeer> nginx;
  std::string root;

 private:
  StackPeers() {
    // Debug lines per read would be measured along with the stack.
    turbo::setRuntimeLogLevel(turbo::kLogWarn);
    nginx = std::make_unique<netpeer::NginxPeer>(
        std::vector<std::pair<std::string, std::string>>{{"small.bin", netpeer::PatternBytes(1 << 20, 3)}});
    const std::string block = netpeer::PatternBytes(1 << 20, 5);
    std::ofstream out(nginx->wwwPath() + "/big.bin", std::ios::binary);
    for (int64_t written = 0; written < kStackBigSize; written += static_cast<int64_t>(block.size())) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    char tmpl[] = "/tmp/dl_stack_bench.XXXXXX";
    root = ::mkdtemp(tmpl) != nullptr ? tmpl : "/tmp/dl_stack_bench";
    PlayerConfig::initStoragePath(root + "/storage");
    PlayerConfig::setConfigCacheDir(cacheDir());
    PlayerConfig::setConfigDownloadDir(root + "/downloads/");
    CacheUtils::setAllowingPlayingDownload(true);
    dl::DLManager::registerFactory();
  }
  ~StackPeers() { std::filesystem::remove_all(root); }
};

// An opened input with settings of its own (the task count), closed on
// destruction.
class StackInput {
 public:
  StackInput(const std::string& url, int tasks) {
    stream_ = std::make_shared<velora::demuxtest::FakeStream>();
    stream_->source->settings = std::make_shared<velora::VeloraSettings>();
    if (tasks > 0) stream_->source->settings->set("rw.instance.playdl_multi_segment_strategy", std::to_string(tasks));
    interrupt_.callback = [](void*) { return 0; };
    interrupt_.opaque = nullptr;
    r2::FFmpegMediaStream::registerInterruptCallback(&interrupt_, stream_);
    AVDictionary* options = nullptr;
    opened_ = DLDataSourceBridge::DLOpen(&slot_, url.c_str(), 0, &options, &interrupt_) == 0;
  }
  ~StackInput() {
    DLDataSourceBridge::DLClose(&slot_);
    r2::FFmpegMediaStream::unregisterInterruptCallback(&interrupt_);
  }
  bool opened() const { return opened_; }
  // Reads to the end; the bytes read, or -1 on an error.
  int64_t readAll() {
    std::vector<uint8_t> buffer(kStackReadChunk);
    int64_t total = 0;
    for (;;) {
      const int n = DLDataSourceBridge::DLRead(&slot_, buffer.data(), kStackReadChunk);
      if (n > 0) {
        total += n;
      } else if (n == 0 || n == AVERROR_EOF) {
        return total;
      } else if (n != kDLReadTimeout) {
        return -1;
      }
    }
  }
  int readSome() {
    uint8_t buffer[4096];
    return DLDataSourceBridge::DLRead(&slot_, buffer, sizeof(buffer));
  }

 private:
  std::shared_ptr<velora::demuxtest::FakeStream> stream_;
  AVIOInterruptCB interrupt_{};
  void* slot_ = nullptr;
  bool opened_ = false;
};

void RemoveEntry(const std::string& url) {
  const std::string key = CacheUtils::hashUrl(url);
  DLCacheOps ops(key);
  ops.setCacheUtils(std::make_shared<CacheUtils>());
  bool userFile = false;
  if (ops.loadIndex(key, userFile, false) == 0) ops.removeFileAndIndexes();
}

std::atomic<int> gStackRun{0};

// Arg: the number of range tasks. Each iteration downloads anew (a URL of its
// own) and reads every byte through DLRead.
void BM_Download1GiBThroughStack(benchmark::State& state) {
  auto& peers = StackPeers::get();
  double cpu = 0;
  for (auto _ : state) {
    const std::string url = peers.url("/big.bin?run=" + std::to_string(gStackRun++));
    const double before = StackSelfCpu();
    int64_t bytes = -1;
    {
      StackInput input(url, static_cast<int>(state.range(0)));
      if (input.opened()) bytes = input.readAll();
    }
    cpu += StackSelfCpu() - before;
    state.PauseTiming();
    RemoveEntry(url);
    state.ResumeTiming();
    if (bytes != kStackBigSize) {
      state.SkipWithError("download failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kStackBigSize);
  state.counters["cpu_s_per_GiB"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Download1GiBThroughStack)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

double ChildCpuOf(const std::vector<const char*>& argv, bool* ok) {
  const pid_t child = fork();
  if (child == 0) {
    execvp(argv[0], const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return StackCpuSeconds(usage);
}

void BM_Download1GiBWithCurlTool(benchmark::State& state) {
  const std::string url = StackPeers::get().url("/big.bin");
  double cpu = 0;
  for (auto _ : state) {
    bool ok = false;
    cpu += ChildCpuOf({"curl", "-s", "-o", "/dev/null", url.c_str(), nullptr}, &ok);
    if (!ok) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kStackBigSize);
  state.counters["cpu_s_per_GiB"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Download1GiBWithCurlTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The cached resource: downloaded once and read once, outside the timing
// (the first read after the download is several times slower than later ones).
const std::string& CachedUrl() {
  static const std::string url = [] {
    const std::string u = StackPeers::get().url("/big.bin?cached=1");
    for (int pass = 0; pass < 2; ++pass) StackInput(u, 0).readAll();
    return u;
  }();
  return url;
}

void BM_ReadCached1GiBThroughDLRead(benchmark::State& state) {
  const std::string& url = CachedUrl();
  double cpu = 0;
  for (auto _ : state) {
    const double before = StackSelfCpu();
    StackInput input(url, 0);
    if (!input.opened() || input.readAll() != kStackBigSize) {
      state.SkipWithError("cached read failed");
      return;
    }
    cpu += StackSelfCpu() - before;
  }
  state.SetBytesProcessed(state.iterations() * kStackBigSize);
  state.counters["cpu_s_per_GiB"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReadCached1GiBThroughDLRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ReadCached1GiBWithCat(benchmark::State& state) {
  const std::string key = CacheUtils::hashUrl(CachedUrl());
  DLCacheOps ops(key);
  ops.setCacheUtils(std::make_shared<CacheUtils>());
  bool userFile = false;
  ops.loadIndex(key, userFile, false);
  const std::string path = ops.getFileFullPath(key);
  const std::string command = "cat '" + path + "' > /dev/null";
  double cpu = 0;
  for (auto _ : state) {
    bool ok = false;
    cpu += ChildCpuOf({"sh", "-c", command.c_str(), nullptr}, &ok);
    if (!ok) {
      state.SkipWithError("cat failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kStackBigSize);
  state.counters["cpu_s_per_GiB"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReadCached1GiBWithCat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A resource never seen before: open, then the first read that returns bytes.
void BM_OpenToFirstByte(benchmark::State& state) {
  auto& peers = StackPeers::get();
  for (auto _ : state) {
    const std::string url = peers.url("/small.bin?first=" + std::to_string(gStackRun++));
    {
      StackInput input(url, 0);
      int n = input.opened() ? input.readSome() : -1;
      while (n == kDLReadTimeout) n = input.readSome();
      if (n <= 0) {
        state.SkipWithError("no first byte");
        return;
      }
      state.PauseTiming();
    }
    RemoveEntry(url);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenToFirstByte)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
