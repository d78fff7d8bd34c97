// Notification latency: a fake core calls the wrapper's observer on its own
// queue with the send time as the value; the host's listener reads the clock
// in onNotify on the library's main thread. One notification in flight at a
// time, so the figure is latency, not queueing. Reported as p50/p99 counters.
// Also the cost of the 150-key statistics map: delivered, and copied alone.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/api/testing/api_test_support.h"
#include "ostreo/r2/src/api/cxx_media_player.h"
#include "ostreo/r2/src/api/media_player_instance.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/log.h"

namespace {

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class TimingListener : public velora::IMediaPlayerListener {
 public:
  void onNotify(const velora::IMediaPlayer*, int what, int ext1, int64_t ext2, int64_t, const char*,
                const velora::IStringMap* map) override {
    const int64_t now = nowNs();
    std::lock_guard lock(mutex);
    if (what == 200 && ext1 == 902) latencies.push_back(now - ext2);
    if (what == 200 && ext1 == 906 && map != nullptr) ++maps;
    ++received;
    cv.notify_all();
  }
  void* getAudioPostProcessor(const velora::IMediaPlayer*) override { return nullptr; }
  void* getAudioRenderer(const velora::IMediaPlayer*) override { return nullptr; }
  velora::IVideoRenderer* getVideoRenderer(const velora::IMediaPlayer*) override { return nullptr; }
  velora::ISubtitleRenderer* getSubtitleRenderer(const velora::IMediaPlayer*) override { return nullptr; }
  void* getPlatformContext(const velora::IMediaPlayer*) override { return nullptr; }

  void waitFor(int64_t count) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return received >= count; });
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int64_t> latencies;
  int64_t received = 0;
  int64_t maps = 0;
};

struct PlayerUnderTest {
  PlayerUnderTest() {
    turbo::setRuntimeLogLevel(turbo::kLogWarn);
    player = r2::CxxMediaPlayer::createMediaPlayer(&listener, [this](std::shared_ptr<r2::CxxMediaPlayer> owner) {
      instance = new r2::MediaPlayerInstance(std::move(owner));
      return instance;
    });
    core.setObserver(instance);
  }
  ~PlayerUnderTest() {
    core.setObserver(nullptr);
    core.drain();
    player->stop();
    player->release();
  }

  TimingListener listener;
  r2::apitest::FakeCorePlayer core;
  r2::MediaPlayerInstance* instance = nullptr;
  velora::IMediaPlayer* player = nullptr;
};

void BM_NotifyLatency(benchmark::State& state) {
  PlayerUnderTest p;
  int64_t sent = 0;
  for (auto _ : state) {
    const int64_t sendNs = nowNs();
    p.core.post([sendNs](velora::MediaPlayerObserver& o) { o.onDownloadedBytesUpdate(nullptr, sendNs); });
    p.listener.waitFor(++sent);
  }
  std::vector<int64_t> sorted = p.listener.latencies;
  std::sort(sorted.begin(), sorted.end());
  if (!sorted.empty()) {
    state.counters["p50_us"] = static_cast<double>(sorted[sorted.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(sorted[sorted.size() * 99 / 100]) / 1000.0;
  }
}
BENCHMARK(BM_NotifyLatency)->Iterations(5000)->UseRealTime();

// The same from the wrapper's send: the observer entry is called on this
// thread, so the figure leaves out the fake core's own queue.
void BM_NotifyLatencyFromSend(benchmark::State& state) {
  PlayerUnderTest p;
  int64_t sent = 0;
  for (auto _ : state) {
    p.instance->onDownloadedBytesUpdate(nullptr, nowNs());
    p.listener.waitFor(++sent);
  }
  std::vector<int64_t> sorted = p.listener.latencies;
  std::sort(sorted.begin(), sorted.end());
  if (!sorted.empty()) {
    state.counters["p50_us"] = static_cast<double>(sorted[sorted.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(sorted[sorted.size() * 99 / 100]) / 1000.0;
  }
}
BENCHMARK(BM_NotifyLatencyFromSend)->Iterations(5000)->UseRealTime();

// The statistics map of a finished play (about 150 keys) from the wrapper's
// upload to onNotify, copied on the way as the host would receive it.
void BM_StatisticsMapDelivery(benchmark::State& state) {
  PlayerUnderTest p;
  velora::VeloraStat stat(0);
  for (int i = 0; i < 150; ++i) stat.set("key_" + std::to_string(i), "value_" + std::to_string(i * 7919));
  int64_t sent = 0;
  for (auto _ : state) {
    p.instance->callUploadStat(&stat);
    p.listener.waitFor(++sent);
  }
  state.counters["keys"] = 150;
}
BENCHMARK(BM_StatisticsMapDelivery)->Iterations(2000)->UseRealTime();

// The copies of that map on the sender's thread alone: the snapshot read
// from the statistics object, then the copy that travels to the main thread.
void BM_StatisticsMapCopy(benchmark::State& state) {
  velora::VeloraStat stat(0);
  for (int i = 0; i < 150; ++i) stat.set("key_" + std::to_string(i), "value_" + std::to_string(i * 7919));
  for (auto _ : state) {
    std::map<std::string, std::string> snapshot;
    stat.getStat(snapshot);
    auto travelling = std::make_shared<const std::map<std::string, std::string>>(snapshot);
    benchmark::DoNotOptimize(travelling);
  }
  state.counters["keys"] = 150;
}
BENCHMARK(BM_StatisticsMapCopy)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
