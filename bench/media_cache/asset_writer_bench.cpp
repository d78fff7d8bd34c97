// Sequential throughput of the cache writer into the disk cache: blocks go in
// as the range tasks hand them over (held back while the memory budget is
// full, as the flow control does), write passes put them in the cache file,
// and a reader takes the whole resource back through the blocking read.
// Size: ASSET_WRITER_BENCH_MB (default 1024). Compare with dd on the same file.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/r2/src/config/player_config.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/cache/dl_asset_writer.h"
#include "ostreo/r2/src/download/dl_task_message.h"
#include "ostreo/turbo/log.h"

using velora::DLMediaType;
using velora::kDLMediaTypeFile;

namespace {

// Each iteration takes one writer through a full life: a head message gives the resource size,
// data messages hand over the blocks, a poll waits until the writer reports the full size, and
// readBuffer takes everything back. The listener and provider give the writer fixed answers, apart
// from the memory budget, which comes from the benchmark argument. BenchTree sets the storage
// paths before initCacheDirs runs. The two phases are timed by hand and reported as counters.
constexpr int64_t kBenchBlock = 65536;
const std::string kBenchKey = "fedcba9876543210fedcba9876543210";

// The global object's constructor runs before main, so the log level is set before any benchmark
// starts.
struct BenchQuiet {
  BenchQuiet() { turbo::setRuntimeLogLevel(7); }
} gBenchQuiet;

// The variable counts MiB: 16 gives 16777216 bytes. A whole number of MiB is also a whole number
// of 64 KiB blocks, so the last block is full.
int64_t benchSizeBytes() {
  const char* mb = std::getenv("ASSET_WRITER_BENCH_MB");
  return (mb != nullptr ? std::atoll(mb) : 1024) * 1024 * 1024;
}

class BenchListener final : public DLAssetWriterListener {
 public:
  void onCacheMayDowngrade() override {}
  void onInfo(DLInfoMsgType, int64_t, int64_t, const std::string&) override {}
  DLMediaType parserM3u8File(const std::string&, const std::string&) override { return kDLMediaTypeFile; }
  void onCacheNoErased(int32_t) override {}
  bool isRunning() override { return true; }
  bool isHlsParsing() override { return false; }
  bool isDataDownloadPaused() override { return false; }
};

class BenchProvider final : public DownloadUserInfoProvider {
 public:
  std::map<std::string, std::string> options;
  std::string getSettingOption(const std::string& key) override {
    auto it = options.find(key);
    return it == options.end() ? "" : it->second;
  }
  // Asks for a, b and c in that order; an option set to an empty string counts as missing, so the
  // next key or the fallback is used.
  std::string getSettingOption(const std::string& a, const std::string& b, const std::string& c,
                               const std::string& fallback) override {
    for (const auto* k : {&a, &b, &c}) {
      if (auto v = getSettingOption(*k); !v.empty()) return v;
    }
    return fallback;
  }
  bool isEnablePerformanceOptimize() override { return true; }
  bool isFromPreload() override { return false; }
  bool isInterruptedBySeek() override { return false; }
  bool isReadInterrupted() override { return false; }
  int64_t getMaxVideoAudioPositionDelta() override { return -1; }
};

struct BenchTree {
  std::string root;
  BenchTree() {
    const char* base = std::getenv("ASSET_WRITER_BENCH_DIR");
    root = std::string(base != nullptr ? base : "/tmp") + "/asset_writer_bench." + std::to_string(::getpid());
    PlayerConfig::initStoragePath(root + "/storage");
    PlayerConfig::setConfigCacheDir(root + "/veloraCache/media/");
  }
  ~BenchTree() { std::filesystem::remove_all(root); }
};

void BM_WriteThenBlockingRead(benchmark::State& state) {
  const int64_t size = benchSizeBytes();
  for (auto _ : state) {
    // Declared first and so destroyed last: the folder is removed after the local references to
    // the writer and its helpers are gone.
    BenchTree tree;
    auto utils = std::make_shared<CacheUtils>();
    utils->setAgent(CacheUtils::kAgentPlayer);
    utils->initCacheDirs();
    auto listener = std::make_shared<BenchListener>();
    auto provider = std::make_shared<BenchProvider>();
    // The argument is in MiB: 1 becomes 1048576 bytes, the size of 16 blocks, and 16 becomes
    // 16777216, the size of 256.
    provider->options["vl_cache_max_mem"] = std::to_string(state.range(0) << 20);
    auto writer = std::make_shared<DLAssetWriter>(kBenchKey, utils, provider, listener, "", "");
    writer->start();
    DLTaskMessage head;
    head._type = kDLTaskMessageHead;
    head._urlIndex = kBenchKey;
    // In the head message this field carries the total size; in a data message it is the block's
    // offset.
    head._position = size;
    writer->handleDLTaskMessage(head, false);

    auto begin = std::chrono::steady_clock::now();
    for (int64_t pos = 0; pos < size; pos += kBenchBlock) {
      while (!writer->queryMemoryForLoadData(kBenchKey, -1, pos, kBenchBlock)) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      DLTaskMessage data;
      data._type = kDLTaskMessageData;
      data._urlIndex = kBenchKey;
      data._position = pos;
      data._length = kBenchBlock;
      data._data = static_cast<uint8_t*>(std::malloc(kBenchBlock));
      // pos >> 16 is the block number, and memset keeps its low byte: block 3 is filled with 3,
      // block 257 with 1. The read loop checks byte counts, not this pattern.
      std::memset(data._data, static_cast<int>(pos >> 16), kBenchBlock);
      writer->handleDLTaskMessage(data, false);
    }
    // The write clock runs on until the full size is reported, so work still pending after the
    // last handover is counted too.
    while (writer->getDownloadFileSize(kBenchKey) < size) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    double writeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    std::vector<uint8_t> buffer(1 << 20);
    begin = std::chrono::steady_clock::now();
    int64_t pos = 0;
    while (pos < size) {
      // A read may return less than the buffer holds, so the position moves by the count returned,
      // not by the buffer size.
      int32_t n = writer->readBuffer(kBenchKey, pos, buffer.data(), static_cast<int32_t>(buffer.size()));
      if (n <= 0) {
        state.SkipWithError("read failed");
        break;
      }
      pos += n;
    }
    double readSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    writer->stop();
    state.counters["write_MBps"] = static_cast<double>(size) / 1048576.0 / writeSeconds;
    state.counters["read_MBps"] = static_cast<double>(size) / 1048576.0 / readSeconds;
    state.counters["write_s"] = writeSeconds;
    state.counters["read_s"] = readSeconds;
  }
}
// The benchmark's own time also includes setup and cleanup; the counters separate the two phases.
BENCHMARK(BM_WriteThenBlockingRead)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
