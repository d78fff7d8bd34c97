// The GL consumer's presentation timing: how late each frame reaches the
// host's sink after its due time on a master clock that runs in real time,
// at 24, 30 and 60 fps. The render loop waits on a condition variable, never
// spinning; the figures are p50, p99 and the maximum in milliseconds.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "ostreo/d2/gl/gl_video_consumer.h"
#include "ostreo/r2/src/consumer/media_player.h"

namespace {

int64_t steadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Media time runs from the moment the player starts.
class RealTimePlayer : public velora::MediaPlayer {
 public:
  void notifyFirstRender(int64_t) override {}
  void notifyFirstPreRender(int64_t) override {}
  void firstRenderAfterSurfaceChanged() override {}
  // Before start there is no clock, and frames are shown at once.
  int64_t getMasterTimeUs() override {
    const int64_t start = _startUs.load();
    return start < 0 ? -1 : steadyUs() - start;
  }
  void start() { _startUs.store(steadyUs()); }

 private:
  std::atomic<int64_t> _startUs{-1};
};

class LatenessSink : public d2::PresentedFrameSink {
 public:
  explicit LatenessSink(RealTimePlayer& player) : _player(player) {}
  void onFramePresented(d2::PixelBuffer*, int64_t timeUs) override {
    const int64_t late = _player.getMasterTimeUs() - timeUs;
    {
      std::lock_guard lock(_mutex);
      _lateUs.push_back(late);
    }
    _changed.notify_all();
  }
  std::vector<int64_t> waitFor(size_t n) {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [&] { return _lateUs.size() >= n; });
    return _lateUs;
  }

 private:
  RealTimePlayer& _player;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<int64_t> _lateUs;
};

turbo::refcount_ptr<velora::MediaBuffer> grayFrame(int64_t timeUs, int64_t durationUs) {
  auto* frame = new velora::FFmpegVideoBuffer(AV_PIX_FMT_RGBA, 320, 180, timeUs, durationUs);
  std::memset(frame->_planes[0], 128, static_cast<size_t>(frame->_lineSizes[0]) * 180);
  return turbo::refcount_ptr<velora::MediaBuffer>(frame);
}

void BM_PresentLateness(benchmark::State& state) {
  const int fps = static_cast<int>(state.range(0));
  const int64_t periodUs = 1000000 / fps;
  const size_t frames = static_cast<size_t>(fps) * 2;
  std::vector<int64_t> late;
  for (auto _ : state) {
    RealTimePlayer player;
    auto sink = std::make_shared<LatenessSink>(player);
    d2::GLVideoConsumerOptions options;
    options.dropDisabled = true;
    turbo::refcount_ptr<d2::GLVideoConsumer> consumer(new d2::GLVideoConsumer(sink, options));
    consumer->setMediaPlayer(&player);
    consumer->init();
    consumer->start();
    // Context and renderer are made by a first frame, outside the figures.
    auto warmUp = grayFrame(0, periodUs);
    consumer->setMediaBuffer(warmUp);
    sink->waitFor(1);
    player.start();
    for (size_t i = 0; i < frames; ++i) {
      auto frame = grayFrame(static_cast<int64_t>(i) * periodUs, periodUs);
      consumer->setMediaBuffer(frame);
    }
    late = sink->waitFor(frames + 1);
    late.erase(late.begin());
    consumer->stop(true);
  }
  std::sort(late.begin(), late.end());
  auto ms = [&](double q) { return static_cast<double>(late[static_cast<size_t>(q * (late.size() - 1))]) / 1000.0; };
  state.counters["p50_ms"] = ms(0.5);
  state.counters["p99_ms"] = ms(0.99);
  state.counters["max_ms"] = ms(1.0);
  state.counters["frames"] = static_cast<double>(late.size());
}

BENCHMARK(BM_PresentLateness)->Arg(24)->Arg(30)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
