// The player core on a local 720p H.264/AAC file made by ffmpeg at the first
// run: the time from prepare to the first rendered picture (through the
// real data source, decoders and track players to the CPU test consumer),
// next to the wall time of `ffmpeg -i f -frames:v 1 -f null -` on the same
// file, and the delay of relays on the main queue shared by 1, 4 and 8
// players.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#include <cstdlib>
#include <memory>
#include <string>

#include "ostreo/r2/src/settings/velora_settings.h"
#include "tests/player/player_test_support.h"

namespace {

const std::string& Clip() {
  static const std::string path = [] {
    const std::string file = "/tmp/player_bench_720p.mp4";
    (void)std::system(("[ -s " + file +
                       " ] || ffmpeg -nostdin -v error -y -f lavfi -i "
                       "testsrc2=size=1280x720:rate=30:duration=10 -f lavfi -i sine=duration=10 -c:v libx264 "
                       "-preset veryfast -g 60 -pix_fmt yuv420p -c:a aac '" +
                       file + "'")
                          .c_str());
    return file;
  }();
  return path;
}

double SecondsOf(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  (void)std::system(command.c_str());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PrepareToFirstRender(benchmark::State& state) {
  const std::string& clip = Clip();
  for (auto _ : state) {
    playertest::TestPlatformDelegate delegate;
    playertest::RecordingStatsProvider stats;
    playertest::RecordingObserver observer;
    auto settings = std::make_shared<velora::VeloraSettings>();
    const auto start = std::chrono::steady_clock::now();
    auto player = std::make_shared<r2::MediaPlayer>(clip, &delegate, &stats, settings);
    player->setObserver(&observer);
    player->setPlayerBornTimeUs(player->nowUs());
    if (player->prepare(true, 0) != 0 || observer.waitForPrefix("prepareEnd") != "prepareEnd async 0") {
      state.SkipWithError("preparation failed");
      break;
    }
    player->notifyOnPrepared(player->nowUs());
    player->startMediaTrackAndDataSource();
    player->start();
    player->play();
    if (!observer.waitFor("renderStarting 0")) {
      state.SkipWithError("no first render");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    player->stop(true);
  }
}
BENCHMARK(BM_PrepareToFirstRender)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_FfmpegFirstFrame(benchmark::State& state) {
  const std::string& clip = Clip();
  for (auto _ : state) {
    state.SetIterationTime(SecondsOf("ffmpeg -nostdin -v error -i '" + clip + "' -frames:v 1 -f null -"));
  }
}
BENCHMARK(BM_FfmpegFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Carries the send time in the relay's value and keeps the delays.
class LatencyObserver : public velora::MediaPlayerObserver {
 public:
  void onDownloadedBytesUpdate(r2::MediaPlayer*, int64_t sentUs) override {
    const int64_t delay = turbo::monotonicNowUs() - sentUs;
    std::lock_guard lock(mutex_);
    totalUs_ += delay;
    ++count_;
    changed_.notify_all();
  }
  void waitFor(int64_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ >= n; });
  }
  double meanUs() {
    std::lock_guard lock(mutex_);
    return count_ > 0 ? static_cast<double>(totalUs_) / static_cast<double>(count_) : 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t totalUs_ = 0;
  int64_t count_ = 0;
};

// Relays from one thread per player, all handled on the shared main queue:
// the mean time from a relay call to its observer call.
void BM_RelayLatency(benchmark::State& state) {
  const int players = static_cast<int>(state.range(0));
  constexpr int kRelaysPerPlayer = 2000;
  playertest::TestPlatformDelegate delegate;
  playertest::RecordingStatsProvider stats;
  LatencyObserver observer;
  auto settings = std::make_shared<velora::VeloraSettings>();
  std::vector<std::shared_ptr<r2::MediaPlayer>> all;
  for (int i = 0; i < players; ++i) {
    all.push_back(std::make_shared<r2::MediaPlayer>(Clip(), &delegate, &stats, settings));
    all.back()->setObserver(&observer);
  }
  int64_t expected = 0;
  for (auto _ : state) {
    std::vector<std::thread> senders;
    for (auto& player : all) {
      senders.emplace_back([&player] {
        for (int i = 0; i < kRelaysPerPlayer; ++i) player->onDownloadedBytesUpdate(turbo::monotonicNowUs());
      });
    }
    for (auto& sender : senders) sender.join();
    expected += static_cast<int64_t>(players) * kRelaysPerPlayer;
    observer.waitFor(expected);
  }
  state.counters["mean_latency_us"] = observer.meanUs();
  for (auto& player : all) player->stop(true);
}
BENCHMARK(BM_RelayLatency)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(5);

// Delivers each record the way the wrapper does: one copy of every value.
class CopyingStatsProvider : public velora::StatisticsProvider {
 public:
  void upload(const std::shared_ptr<velora::VeloraStat>& stat) override {
    velora::StatMap map;
    stat->getStat(map);
    keys = map.size();
  }
  size_t keys = 0;
};

// One statistics record of a started player with 40 instance options set
// (a manual collection: the same full pass as the final one, repeatable).
void BM_SetStatResultAndUpload(benchmark::State& state) {
  playertest::TestPlatformDelegate delegate;
  CopyingStatsProvider stats;
  playertest::RecordingObserver observer;
  auto settings = std::make_shared<velora::VeloraSettings>();
  for (int i = 0; i < 40; ++i) {
    settings->set("rw.instance.bench_option_" + std::to_string(i),
                  i % 4 == 0 ? "https://cdn.example/v/" + std::to_string(i) + ".m3u8?sig=abc" : std::to_string(i));
  }
  auto player = std::make_shared<r2::MediaPlayer>(Clip(), &delegate, &stats, settings);
  player->setObserver(&observer);
  player->setPlayerBornTimeUs(player->nowUs());
  if (player->prepare(false, 0) != 0 || player->start() != 0) {
    state.SkipWithError("preparation failed");
    return;
  }
  player->play();
  for (auto _ : state) player->setStatResultAndUpload(0, "manual");
  state.counters["keys"] = static_cast<double>(stats.keys);
  player->stop(true);
}
BENCHMARK(BM_SetStatResultAndUpload)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
