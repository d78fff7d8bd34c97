// The player's network request against local nginx: a 1 GiB download next
// to `curl -o /dev/null` on the same URL, and small range requests per second
// on kept-alive pooled connections and on connections the server closes.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/net/ffmpeg/ffmpeg_net_request.h"
#include "tests/support/net_peers.h"

namespace {

using net::qo::FFmpegNetRequest;
using net::qo::IRequest;
using net::qo::IResponse;

// Compares the player's request class with the curl tool on throughput and CPU time, then measures
// the rate of small ranges. FetchThroughRequest turns the callback interface into a blocking call:
// it starts a request with a CountingDelegate, whose callbacks keep asking for data, and sleeps
// until one of them reports the end. The benchmarks share one BenchPeers server and fetch it
// before their timed loops, so creating the files is not measured. A run whose exit status or byte
// count is wrong is reported as an error, not as a fast result.
constexpr int64_t kBenchBigSize = int64_t{1} << 30;

// One nginx for the whole run: /big.bin (1 GiB), /small.bin, and a second
// server that closes every connection after its response.
class BenchPeers {
 public:
  // The server is built on the first call and then reused, also when the library calls a benchmark
  // function again to settle its iteration count.
  static BenchPeers& get() {
    static BenchPeers peers;
    return peers;
  }
  std::string url(const std::string& path) const { return nginx->url(path); }
  std::string closingUrl(const std::string& path) const { return nginx->url("/close" + path); }
  std::unique_ptr<netpeer::NginxPeer> nginx;

 private:
  BenchPeers() {
    nginx = std::make_unique<netpeer::NginxPeer>(std::vector<std::pair<std::string, std::string>>{
        {"small.bin", netpeer::PatternBytes(1 << 20, 3)}, {"close/small.bin", netpeer::PatternBytes(1 << 20, 3)}});
    // The big file is written here, not held in memory.
    const std::string block = netpeer::PatternBytes(1 << 20, 5);
    // The folder is known once the peer exists, so the file is added afterwards, in 1024 writes of
    // 1 MiB. The stream closes when the constructor returns, before a caller can ask for a URL.
    std::ofstream out(nginx->wwwPath() + "/big.bin", std::ios::binary);
    for (int64_t written = 0; written < kBenchBigSize; written += static_cast<int64_t>(block.size())) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
};

// Counts bytes and asks for more until the end, like a range task.
class CountingDelegate final : public IRequest::IEventDelegate {
 public:
  // A redirect counts as a failure: the URLs here are meant to answer directly.
  void OnRedirectReceived(IRequest&, const IResponse&, const std::string&, int32_t) override { finish(false); }
  void OnResponseStarted(IRequest& request, const IResponse&) override { request.ReadData(); }
  void OnDataReceived(IRequest& request, const char*, int32_t size) override {
    bytes += size;
    request.ReadData();
  }
  void OnError(int32_t, const std::string&, int64_t) override { finish(false); }
  void OnSucceeded(int64_t) override { finish(true); }
  void OnCanceled() override { finish(false); }

  // The predicate covers a request that finishes before the wait begins. There is no timeout, so a
  // request must end in one of the finishing callbacks.
  bool wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
    return ok_;
  }
  int64_t bytes = 0;  // written on the request's loop only, read after wait()

 private:
  // Taking the mutex here also publishes the final value of bytes to the thread that returns from
  // wait(). Notifying under the lock keeps that thread from going on before the notification is
  // done.
  void finish(bool ok) {
    std::lock_guard lock(mutex_);
    ok_ = ok;
    done_ = true;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  bool ok_ = false;
};

// Adds user and system time: 1.2 s and 0.3 s give 1.5.
double CpuSecondsOf(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// A negative start or last leaves that bound out, so -1 and -1 fetch the whole file. Both bounds
// are inclusive: 0 and 4095 ask for 4096 bytes. The byte count is stored on failure as well, and
// bytes may be null.
bool FetchThroughRequest(const std::string& url, const std::string& headers, int64_t start, int64_t last,
                         int64_t* bytes) {
  auto request = FFmpegNetRequest::CreateRequest(url);
  if (!headers.empty()) request->AddHeaders(headers);
  if (start >= 0) request->SetRequestParams(net::qo::RequestParamsType::kRangeStart, start);
  if (last >= 0) request->SetRequestParams(net::qo::RequestParamsType::kRangeEnd, last);
  auto delegate = std::make_shared<CountingDelegate>();
  request->Start(delegate);
  const bool ok = delegate->wait();
  request->DestroyRequest();
  if (bytes != nullptr) *bytes = delegate->bytes;
  return ok;
}

void BM_Download1GiBThroughRequest(benchmark::State& state) {
  const std::string url = BenchPeers::get().url("/big.bin");
  double cpu = 0;
  for (auto _ : state) {
    rusage before{}, after{};
    // RUSAGE_SELF sums the threads of this process, so work done on the request's loop is counted
    // although this thread sleeps in wait().
    getrusage(RUSAGE_SELF, &before);
    int64_t bytes = 0;
    if (!FetchThroughRequest(url, "", -1, -1, &bytes) || bytes != kBenchBigSize) {
      state.SkipWithError("download failed");
      return;
    }
    getrusage(RUSAGE_SELF, &after);
    cpu += CpuSecondsOf(after) - CpuSecondsOf(before);
  }
  state.SetBytesProcessed(state.iterations() * kBenchBigSize);
  state.counters["cpu_s_per_GiB"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Download1GiBThroughRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Download1GiBWithCurlTool(benchmark::State& state) {
  const std::string url = BenchPeers::get().url("/big.bin");
  double cpu = 0;
  for (auto _ : state) {
    const pid_t child = fork();
    if (child == 0) {
      execlp("curl", "curl", "-s", "-o", "/dev/null", url.c_str(), static_cast<char*>(nullptr));
      // Reached when curl could not be started. _exit skips the exit handlers and static
      // destructors, so the child does not tear down its copy of the shared server object.
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, which includes curl's own process start.
    wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    cpu += CpuSecondsOf(usage);
  }
  state.SetBytesProcessed(state.iterations() * kBenchBigSize);
  state.counters["cpu_s_per_GiB"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Download1GiBWithCurlTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// 4 KiB ranges at changing offsets; arg 1: kept-alive and pooled, 0: the
// server closes each connection, so each request connects anew.
void BM_SmallRangeRequests(benchmark::State& state) {
  const bool pooled = state.range(0) == 1;
  const std::string url = pooled ? BenchPeers::get().url("/small.bin") : BenchPeers::get().closingUrl("/small.bin");
  int64_t offset = 0;
  for (auto _ : state) {
    int64_t bytes = 0;
    // The exact count also rejects a server that ignores the range and sends the full 1048576
    // bytes.
    if (!FetchThroughRequest(url, "X-Bench: 1\r\n", offset, offset + 4095, &bytes) || bytes != 4096) {
      state.SkipWithError("range request failed");
      return;
    }
    // Steps by 28672 and wraps at 1044480: 1032192 is followed by 16384. The largest possible
    // offset, 1044479, still ends inside the file, at byte 1048574.
    offset = (offset + 4096 * 7) % ((1 << 20) - 4096);
  }
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SmallRangeRequests)->Arg(1)->Arg(0)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
