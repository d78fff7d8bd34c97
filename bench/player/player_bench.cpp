// The player core on a local 720p H.264/AAC file made by ffmpeg at the first
// run: the time from prepare to the first rendered picture (through the
// real data source, decoders and track players to the CPU test consumer),
// next to the wall time of `ffmpeg -i f -frames:v 1 -f null -` on the same
// file.

#include <benchmark/benchmark.h>

#include <chrono>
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

}  // namespace

BENCHMARK_MAIN();
