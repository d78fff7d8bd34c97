// The player's whole download stack (read-through callbacks, wrapper, real
// manager, schedulers, range tasks, cache writer, request layer) against
// local nginx: a 1 GiB download read through DLRead with 1, 2, 4 and 8 tasks
// and through libavformat's I/O context over the bridge, next to
// `curl -o /dev/null` and curl storing to a file, a sequential read of the
// fully cached resource next to `cat` of its cache file and `dd` of it in
// 32 KiB blocks, and the time from DLOpen to the first byte.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ostreo/r2/src/config/player_config.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/demux/testing/demux_test_doubles.h"
#include "ostreo/r2/src/download/demux/dl_data_source_bridge.h"
#include "ostreo/r2/src/download/demux/read_through_input.h"
#include "ostreo/r2/src/download/cache/dl_cache_ops.h"
#include "ostreo/r2/src/download/dl_read_codes.h"
#include "ostreo/r2/src/download/manager/dl_manager_factory.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/log.h"
#include "tests/support/net_peers.h"

namespace {

using velora::DLDataSourceBridge;

constexpr int64_t kStackBigSize = int64_t{1} << 30;
constexpr int kStackReadChunk = 32768;
constexpr size_t kTsPacket = 188;
// What a demuxer asks of its I/O context at a time: well under the context's
// buffer, so reads go through it as they do under libavformat.
constexpr int kBridgeReadChunk = 4096;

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
    // Debug lines per read would be measured along with the stack; STACK_LOG
    // set turns them on to see what the schedulers decide.
    turbo::setRuntimeLogLevel(std::getenv("STACK_LOG") != nullptr ? turbo::kLogDebug : turbo::kLogWarn);
    nginx = std::make_unique<netpeer::NginxPeer>(
        std::vector<std::pair<std::string, std::string>>{{"small.bin", netpeer::PatternBytes(1 << 20, 3)}});
    const std::string block = netpeer::PatternBytes(1 << 20, 5);
    std::ofstream out(nginx->wwwPath() + "/big.bin", std::ios::binary);
    for (int64_t written = 0; written < kStackBigSize; written += static_cast<int64_t>(block.size())) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // The same size as transport stream packets (null PID, patterned
    // payload): libavformat opens it as a stream with no programs, so the
    // bridge can be read the way a demuxer reads.
    std::string packets;
    for (int i = 0; packets.size() + kTsPacket <= block.size(); ++i) {
      std::string packet = block.substr(packets.size(), kTsPacket);
      packet[0] = 0x47;
      packet[1] = 0x1f;
      packet[2] = static_cast<char>(0xff);
      packet[3] = static_cast<char>(0x10 | (i & 0x0f));
      packets += packet;
    }
    std::ofstream ts(nginx->wwwPath() + "/big.ts", std::ios::binary);
    for (int64_t written = 0; written < kStackBigSize;) {
      const int64_t n = std::min<int64_t>(static_cast<int64_t>(packets.size()), kStackBigSize - written);
      ts.write(packets.data(), static_cast<std::streamsize>(n));
      written += n;
    }
    char tmpl[] = "/tmp/dl_stack_bench.XXXXXX";
    root = ::mkdtemp(tmpl) != nullptr ? tmpl : "/tmp/dl_stack_bench";
    PlayerConfig::initStoragePath(root + "/storage");
    PlayerConfig::setConfigCacheDir(cacheDir());
    PlayerConfig::setConfigDownloadDir(root + "/downloads/");
    CacheUtils::setAllowingPlayingDownload(true);
    dl::registerDLManagerFactory();
  }
  ~StackPeers() { std::filesystem::remove_all(root); }
};

// The stream as a demuxer presents it: a constant-bitrate medium whose play
// position follows what has been read, with the byte <-> time mapping and the
// duration the schedulers divide the work by. Told to the download user as
// "stream info parsed" once the reader is past the header.
class StackStream final : public r2::FFmpegMediaStream {
 public:
  // 8 Mbit/s: a 1 GiB file plays for about 18 minutes.
  static constexpr int64_t kBytesPerMs = 1000;
  static constexpr int64_t kMaxBufferMs = 30000;

  std::shared_ptr<velora::demuxtest::FakeDataSource> source = std::make_shared<velora::demuxtest::FakeDataSource>();
  std::shared_ptr<velora::demuxtest::FakeStreamListener> listener =
      std::make_shared<velora::demuxtest::FakeStreamListener>();
  std::atomic<int64_t> size{-1};
  std::atomic<int64_t> readBytes{0};

  std::shared_ptr<r2::FFmpegMediaStreamInfoProvider> getFFmpegMediaStreamInfoProvider() override { return source; }
  std::shared_ptr<r2::IFFmpegMediaStreamListener> getFFmpegMediaStreamListener() override { return listener; }
  void setMediaDataSourceObserver(const std::shared_ptr<r2::MediaDataSourceObserver>& o) override {
    std::lock_guard guard(mutex_);
    observer_ = o;
  }
  std::shared_ptr<r2::MediaDataSourceObserver> observer() {
    std::lock_guard guard(mutex_);
    return observer_.lock();
  }
  // The player's buffer goal: how far ahead of the play position it wants data.
  int64_t getCurrentMaxBufferTimeMs() override { return kMaxBufferMs; }
  int64_t getBitRate() override { return kBytesPerMs * 8000; }
  int64_t getDurationMs() override { return size > 0 ? size / kBytesPerMs : -1; }
  int64_t getCurrentPositionUs() override { return readBytes * 1000 / kBytesPerMs; }
  int64_t findMatchBytePosition(int64_t timeMs, int64_t, r2::PositionType) override {
    const int64_t position = std::max<int64_t>(timeMs, 0) * kBytesPerMs;
    return size > 0 ? std::min(position, size.load()) : position;
  }
  int64_t findMatchPosition(int64_t bytePosition, bool, int64_t) override {
    return std::max<int64_t>(bytePosition, 0) / kBytesPerMs;
  }

 private:
  std::mutex mutex_;
  std::weak_ptr<r2::MediaDataSourceObserver> observer_;
};

// An opened input with settings of its own (the task count), closed on
// destruction. With a known size the reader tells the stream info as a
// demuxer would once the first bytes are in.
class StackInput {
 public:
  // cacheMemory > 0: the bytes the cache may hold in memory ahead of its writes.
  StackInput(const std::string& url, int tasks, int64_t size = -1, int64_t cacheMemory = 0) {
    stream_ = std::make_shared<StackStream>();
    stream_->size = size;
    stream_->source->settings = std::make_shared<velora::VeloraSettings>();
    if (cacheMemory > 0) stream_->source->settings->set("rw.instance.cache_max_mem", std::to_string(cacheMemory));
    if (tasks > 0) stream_->source->settings->set("rw.instance.playdl_multi_segment_strategy", std::to_string(tasks));
    // Several tasks from the first request on: otherwise a fast first
    // connection is left to fetch the whole file alone.
    if (tasks > 1) stream_->source->settings->set("rw.instance.start_multi_segment_at_the_beginning", "1");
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
  // chunk: the bytes asked of each DLRead.
  int64_t readAll(int chunk = kStackReadChunk) {
    std::vector<uint8_t> buffer(static_cast<size_t>(chunk));
    int64_t total = 0;
    bool told = stream_->size <= 0;
    for (;;) {
      const int n = DLDataSourceBridge::DLRead(&slot_, buffer.data(), chunk);
      if (n > 0) {
        total += n;
        stream_->readBytes = total;
        if (!told) {
          told = true;
          if (auto observer = stream_->observer()) {
            observer->onPlayMessage(r2::kMediaPlayMessageStreamInfoParsed, 0, 0, "");
          }
        }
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
  std::shared_ptr<StackStream> stream_;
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

// Requests nginx logged for `uri`, the connections they came on and the body
// bytes it sent for them.
void CountRequests(const std::string& uri, int64_t& requests, int64_t& connections, int64_t* sent = nullptr) {
  std::set<std::string> seen;
  for (const auto& line : StackPeers::get().nginx->accessLog()) {
    std::istringstream fields(line);
    std::string connection, perConnection, path, status, range, run;
    int64_t bytes = 0;
    fields >> connection >> perConnection >> path >> status >> range >> run >> bytes;
    if (path != uri) continue;
    ++requests;
    seen.insert(connection);
    if (sent != nullptr) *sent += bytes;
  }
  connections += static_cast<int64_t>(seen.size());
}

// Arg: the number of range tasks. Each iteration downloads anew (a URL of its
// own) and reads every byte through DLRead, telling the stream info as a
// demuxer would, so that the scheduler divides the file among the tasks.
void BM_Download1GiBThroughStack(benchmark::State& state) {
  auto& peers = StackPeers::get();
  double cpu = 0;
  int64_t requests = 0, connections = 0, sent = 0;
  for (auto _ : state) {
    const std::string uri = "/big.bin?run=" + std::to_string(gStackRun++);
    const std::string url = peers.url(uri);
    const double before = StackSelfCpu();
    int64_t bytes = -1;
    {
      StackInput input(url, static_cast<int>(state.range(0)), kStackBigSize);
      if (input.opened()) bytes = input.readAll();
    }
    cpu += StackSelfCpu() - before;
    state.PauseTiming();
    RemoveEntry(url);
    CountRequests(uri, requests, connections, &sent);
    state.ResumeTiming();
    if (bytes != kStackBigSize) {
      state.SkipWithError("download failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kStackBigSize);
  state.counters["cpu_s_per_GiB"] = cpu / static_cast<double>(state.iterations());
  // What nginx saw per download: range requests and the connections they used.
  state.counters["requests"] = static_cast<double>(requests) / static_cast<double>(state.iterations());
  state.counters["connections"] = static_cast<double>(connections) / static_cast<double>(state.iterations());
  // Bytes sent per byte of the file: above 1 when bytes were fetched twice.
  state.counters["sent_per_byte"] =
      static_cast<double>(sent) / static_cast<double>(state.iterations()) / static_cast<double>(kStackBigSize);
}
BENCHMARK(BM_Download1GiBThroughStack)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// Args: the number of range tasks, and the resource's memory limit in MiB (0:
// the default). The 1 GiB resource read the way libavformat reads it: the
// read-through input opens the format context over the bridge, then every
// byte is read through the context's own I/O (its buffer, its calls into
// DLRead). Compare with BM_Download1GiBWithCurlTool from the same run; the
// memory limit bounds how far the network may run ahead of the cache writer.
void BM_Download1GiBThroughBridge(benchmark::State& state) {
  auto& peers = StackPeers::get();
  double cpu = 0;
  for (auto _ : state) {
    const std::string url = peers.url("/big.ts?bridge=" + std::to_string(gStackRun++));
    const double before = StackSelfCpu();
    int64_t bytes = -1;
    {
      auto stream = std::make_shared<StackStream>();
      stream->size = kStackBigSize;
      stream->source->settings = std::make_shared<velora::VeloraSettings>();
      const int tasks = static_cast<int>(state.range(0));
      stream->source->settings->set("rw.instance.playdl_multi_segment_strategy", std::to_string(tasks));
      if (tasks > 1) stream->source->settings->set("rw.instance.start_multi_segment_at_the_beginning", "1");
      if (const int64_t mib = state.range(1); mib > 0) {
        stream->source->settings->set("rw.instance.cache_max_mem", std::to_string(mib << 20));
      }
      velora::ReadThroughInput input;
      r2::FFmpegMediaStream::registerInterruptCallback(input.interruptCallback(), stream);
      if (input.open(url, {}) == 0) {
        AVIOContext* pb = input.formatContext()->pb;
        if (auto observer = stream->observer()) {
          observer->onPlayMessage(r2::kMediaPlayMessageStreamInfoParsed, 0, 0, "");
        }
        std::vector<uint8_t> buffer(kBridgeReadChunk);
        if (avio_seek(pb, 0, SEEK_SET) == 0) {
          bytes = 0;
          for (;;) {
            const int n = avio_read(pb, buffer.data(), kBridgeReadChunk);
            if (n <= 0) break;
            bytes += n;
            stream->readBytes = bytes;
          }
        }
      }
      r2::FFmpegMediaStream::unregisterInterruptCallback(input.interruptCallback());
    }
    cpu += StackSelfCpu() - before;
    state.PauseTiming();
    RemoveEntry(url);
    state.ResumeTiming();
    if (bytes != kStackBigSize) {
      state.SkipWithError("download through the bridge failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kStackBigSize);
  state.counters["cpu_s_per_GiB"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Download1GiBThroughBridge)
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 16})
    ->Args({4, 16})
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

// curl downloading the 1 GiB resource into `out`, its CPU per GiB counted; a
// file is removed after each download, outside the timing.
void TimeCurl(benchmark::State& state, const std::string& out) {
  const std::string url = StackPeers::get().url("/big.bin");
  double cpu = 0;
  for (auto _ : state) {
    bool ok = false;
    cpu += ChildCpuOf({"curl", "-s", "-o", out.c_str(), url.c_str(), nullptr}, &ok);
    if (out != "/dev/null") {
      state.PauseTiming();
      std::error_code ignored;
      std::filesystem::remove(out, ignored);
      state.ResumeTiming();
    }
    if (!ok) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kStackBigSize);
  state.counters["cpu_s_per_GiB"] = cpu / static_cast<double>(state.iterations());
}

void BM_Download1GiBWithCurlTool(benchmark::State& state) { TimeCurl(state, "/dev/null"); }
BENCHMARK(BM_Download1GiBWithCurlTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// curl storing what it downloads in a new file beside the cache, as the stack
// stores every byte it downloads: what the page cache costs this machine.
void BM_Download1GiBWithCurlToFile(benchmark::State& state) { TimeCurl(state, StackPeers::get().root + "/curl.out"); }
BENCHMARK(BM_Download1GiBWithCurlToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The cached resource: downloaded once and read once, outside the timing
// (the first read after the download is several times slower than later ones).
// The download may hold more in memory than by default: on a loaded machine
// the writer falls behind and the default limit drops blocks it has not
// written, which later reads fetch again, and the read is no longer cached.
// The data file's writeback is then waited for: reads made while it ran took
// up to four times as long, and `cat`, timed later, would not meet it.
const std::string& CachedUrl() {
  static const std::string url = [] {
    const std::string u = StackPeers::get().url("/big.bin?cached=1");
    for (int pass = 0; pass < 2; ++pass) StackInput(u, 0, -1, int64_t{256} << 20).readAll();
    ::sync();
    return u;
  }();
  return url;
}

void BM_ReadCached1GiBThroughDLRead(benchmark::State& state) {
  const std::string& url = CachedUrl();
  int64_t requestsBefore = 0, requestsAfter = 0, connections = 0;
  CountRequests("/big.bin?cached=1", requestsBefore, connections);
  double cpu = 0;
  for (auto _ : state) {
    const double before = StackSelfCpu();
    StackInput input(url, 0);
    if (!input.opened() || input.readAll(static_cast<int>(state.range(0))) != kStackBigSize) {
      state.SkipWithError("cached read failed");
      return;
    }
    cpu += StackSelfCpu() - before;
  }
  state.SetBytesProcessed(state.iterations() * kStackBigSize);
  state.counters["cpu_s_per_GiB"] = cpu / static_cast<double>(state.iterations());
  // A cached read asks the server nothing.
  CountRequests("/big.bin?cached=1", requestsAfter, connections);
  state.counters["requests"] = static_cast<double>(requestsAfter - requestsBefore);
}
// Arg: the bytes asked of each DLRead: what a demuxer's 32 KiB I/O buffer
// asks, and what `cat` reads at a time.
BENCHMARK(BM_ReadCached1GiBThroughDLRead)
    ->Arg(kStackReadChunk)
    ->Arg(128 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The cached resource's data file, as the cache names it.
std::string CachedFilePath() {
  const std::string key = CacheUtils::hashUrl(CachedUrl());
  DLCacheOps ops(key);
  ops.setCacheUtils(std::make_shared<CacheUtils>());
  bool userFile = false;
  ops.loadIndex(key, userFile, false);
  return ops.getFileFullPath(key);
}

void BM_ReadCached1GiBWithCat(benchmark::State& state) {
  const std::string path = CachedFilePath();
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

// The floor of a reader asked 32 KiB at a time: `dd` reading the data file in
// blocks of that size, one read call each, as DLRead makes one per request.
void BM_ReadCached1GiBWithDd32K(benchmark::State& state) {
  const std::string input = "if=" + CachedFilePath();
  double cpu = 0;
  for (auto _ : state) {
    bool ok = false;
    cpu += ChildCpuOf({"dd", input.c_str(), "of=/dev/null", "bs=32k", "status=none", nullptr}, &ok);
    if (!ok) {
      state.SkipWithError("dd failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kStackBigSize);
  state.counters["cpu_s_per_GiB"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReadCached1GiBWithDd32K)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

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
