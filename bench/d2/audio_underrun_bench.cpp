// Plays a long stretch of audio through the real audio consumer on the paced
// null unit, in real time, and reports the underruns and the time of each
// render callback (p50, p99, max). A producer thread stands in for the audio
// track player: it makes 1152-frame buffers ahead of playback into a short
// bounded queue, as a decoder would.
//
//   audio_underrun_bench [--seconds=600] [--period=1024] [--wake=0]
//
// --wake=1 has every pull wake the producer instead of its timer.

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/d2/common/audio_unit_playback_consumer.h"
#include "ostreo/d2/platform/null_output_unit.h"

namespace {

using velora::AudioFormat;
using velora::MediaBuffer;
using BufferRef = turbo::refcount_ptr<MediaBuffer>;
using SteadyClock = std::chrono::steady_clock;

const AudioFormat kFormat(AudioFormat::SAMPLE_FMT_S16, AudioFormat::CHANNEL_LAYOUT_STEREO, 48000);
constexpr uint32_t kBufferFrames = 1152;
constexpr size_t kQueueBuffers = 8;  // about 190 ms ahead of the device
constexpr std::chrono::milliseconds kTopUpInterval(48);

// Buffers of a 440 Hz tone, made ahead into a bounded queue on its own thread.
class ProducedSource final : public velora::MediaBufferSource {
 public:
  // wakeOnPull: each pull wakes the producer, instead of its timer.
  ProducedSource(uint64_t totalFrames, bool wakeOnPull) : _totalFrames(totalFrames), _wakeOnPull(wakeOnPull) {}
  ~ProducedSource() override { stop(); }

  void start() {
    _thread = std::thread([this] { run(); });
  }
  void stop() {
    {
      std::lock_guard lock(_mutex);
      _stopping = true;
    }
    _changed.notify_all();
    if (_thread.joinable()) _thread.join();
  }

  BufferRef getMediaBuffer() override {
    std::unique_lock lock(_mutex);
    if (_queue.empty()) {
      if (_producedFrames < _totalFrames) return MediaBuffer::createFlagedMediaBuffer(MediaBuffer::FLAG_NO_BUFFER, 0);
      _ended = true;
      lock.unlock();
      _changed.notify_all();
      return MediaBuffer::createFlagedMediaBuffer(MediaBuffer::FLAG_END_OF_STREAM, 0);
    }
    // Waking the producer from the audio thread lets it take the audio
    // thread's processor on a busy machine; the timer avoids that.
    BufferRef next = std::move(_queue.front());
    _queue.pop_front();
    if (_wakeOnPull) {
      lock.unlock();
      _changed.notify_all();
    }
    return next;
  }

  // Waits until the end of stream was handed out; false at the guard.
  bool waitForEnd(std::chrono::seconds guard) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, guard, [this] { return _ended; });
  }
  bool prefilled() {
    std::lock_guard lock(_mutex);
    return _queue.size() >= kQueueBuffers || _producedFrames >= _totalFrames;
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "velora_bench_dec");
    try {
      uint64_t frame = 0;
      for (;;) {
        {
          // Tops the queue up on a timer of its own, a quarter of its depth.
          std::unique_lock lock(_mutex);
          if (_queue.size() >= kQueueBuffers) {
            if (_wakeOnPull) {
              _changed.wait(lock, [this] { return _stopping || _queue.size() < kQueueBuffers; });
            } else {
              _changed.wait_for(lock, kTopUpInterval, [this] { return _stopping; });
            }
          }
          if (_stopping || _producedFrames >= _totalFrames) return;
          if (_queue.size() >= kQueueBuffers) continue;
        }
        const auto frames = static_cast<uint32_t>(std::min<uint64_t>(kBufferFrames, _totalFrames - frame));
        const int64_t timeUs = static_cast<int64_t>(frame * 1000000 / kFormat._sampleRate);
        BufferRef buffer =
            MediaBuffer::createAudioBuffer(kFormat, frames, timeUs, int64_t{frames} * 1000000 / kFormat._sampleRate);
        auto* samples = reinterpret_cast<int16_t*>(static_cast<velora::AudioBuffer*>(buffer.get())->_planes[0]);
        for (uint32_t i = 0; i < frames; ++i) {
          const double t = static_cast<double>(frame + i) / kFormat._sampleRate;
          const auto value = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * t));
          samples[2 * i] = value;
          samples[2 * i + 1] = value;
        }
        frame += frames;
        std::lock_guard lock(_mutex);
        _queue.push_back(std::move(buffer));
        _producedFrames = frame;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "producer failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "producer failed\n");
    }
  }

  const uint64_t _totalFrames;
  const bool _wakeOnPull;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::deque<BufferRef> _queue;
  uint64_t _producedFrames = 0;
  bool _ended = false;
  bool _stopping = false;
  std::thread _thread;  // last: runs over the members above
};

// Callback durations in microseconds, wall time and the audio thread's own
// CPU time (which leaves out time the thread spent preempted); written by the
// unit's thread alone and read after the unit has stopped.
struct CallbackTimes {
  std::vector<double> micros;
  std::vector<double> cpuMicros;
};

double threadCpuMicros() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Forwards to a null unit and times each render callback it makes.
class TimedNullUnit final : public d2::AudioOutputUnit {
 public:
  TimedNullUnit(d2::NullOutputUnitOptions options, std::shared_ptr<CallbackTimes> times)
      : _unit(std::move(options)), _times(std::move(times)) {}

  int32_t setStreamFormat(const AudioFormat& format) override { return _unit.setStreamFormat(format); }
  int32_t setChannelLayoutTag(uint32_t tag) override { return _unit.setChannelLayoutTag(tag); }
  int32_t setRenderCallback(RenderCallback callback) override {
    return _unit.setRenderCallback(
        [times = _times, inner = std::move(callback)](uint32_t frames, d2::AudioOutputBufferList& output) {
          const auto begin = SteadyClock::now();
          const double cpuBegin = threadCpuMicros();
          const int32_t status = inner(frames, output);
          times->cpuMicros.push_back(threadCpuMicros() - cpuBegin);
          times->micros.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - begin).count());
          return status;
        });
  }
  int32_t initialize() override { return _unit.initialize(); }
  int32_t start() override { return _unit.start(); }
  int32_t stop() override { return _unit.stop(); }
  int32_t uninitialize() override { return _unit.uninitialize(); }
  int32_t setVolume(float volume) override { return _unit.setVolume(volume); }

  const d2::NullOutputUnit& unit() const { return _unit; }

 private:
  d2::NullOutputUnit _unit;
  std::shared_ptr<CallbackTimes> _times;
};

class TimedNullUnits final : public d2::AudioOutputUnitFactory {
 public:
  TimedNullUnits(d2::NullOutputUnitOptions options, std::shared_ptr<CallbackTimes> times)
      : _options(std::move(options)), _times(std::move(times)) {}
  bool hasComponent(uint32_t) override { return true; }
  int32_t newInstance(uint32_t, std::unique_ptr<d2::AudioOutputUnit>* unit) override {
    auto made = std::make_unique<TimedNullUnit>(_options, _times);
    last = made.get();
    *unit = std::move(made);
    return 0;
  }
  TimedNullUnit* last = nullptr;  // owned by the consumer

 private:
  d2::NullOutputUnitOptions _options;
  std::shared_ptr<CallbackTimes> _times;
};

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  const auto index = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

long argValue(int argc, char** argv, const char* name, long fallback) {
  const size_t length = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, length) == 0 && argv[i][length] == '=') return std::atol(argv[i] + length + 1);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const long seconds = std::max(1L, argValue(argc, argv, "--seconds", 600));
  const auto period = static_cast<uint32_t>(std::max(64L, argValue(argc, argv, "--period", 1024)));
  const uint64_t totalFrames = static_cast<uint64_t>(seconds) * kFormat._sampleRate;

  auto times = std::make_shared<CallbackTimes>();
  times->micros.reserve(static_cast<size_t>(totalFrames / period + 1024));
  times->cpuMicros.reserve(times->micros.capacity());
  const bool wakeOnPull = argValue(argc, argv, "--wake", 0) != 0;
  ProducedSource source(totalFrames, wakeOnPull);
  source.start();
  while (!source.prefilled()) std::this_thread::yield();

  auto units = std::make_shared<TimedNullUnits>(d2::NullOutputUnitOptions{nullptr, period, ""}, times);
  d2::LinuxAudioUnitPlaybackConsumer consumer(d2::AudioUnitConsumerOptions{units, nullptr, nullptr});
  consumer._sourceFormat = kFormat;
  consumer.setBufferSource(&source);
  if (consumer.init() != 0 || !consumer.start()) {
    std::fprintf(stderr, "the consumer did not start\n");
    return 1;
  }
  const auto begin = SteadyClock::now();
  const bool ended = source.waitForEnd(std::chrono::seconds(seconds * 2 + 30));
  const double playedS = std::chrono::duration<double>(SteadyClock::now() - begin).count();
  const uint64_t underruns = consumer.underrunCount();
  const uint64_t sinkUnderruns = units->last != nullptr ? units->last->unit().underruns() : 0;
  consumer.stop(true);  // the unit has stopped when this returns
  source.stop();

  std::vector<double> sorted = times->micros;
  std::sort(sorted.begin(), sorted.end());
  std::vector<double> cpuSorted = times->cpuMicros;
  std::sort(cpuSorted.begin(), cpuSorted.end());
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = -1;
  std::printf("audio_underrun_bench: %ld s of 48 kHz stereo s16, period %u frames (%.2f ms), producer %s\n", seconds,
              period, period * 1000.0 / kFormat._sampleRate, wakeOnPull ? "woken by each pull" : "on its timer");
  std::printf("  played to the end: %s in %.1f s\n", ended ? "yes" : "NO", playedS);
  std::printf("  callbacks: %zu, underruns: %llu (the null unit counted %llu)\n", sorted.size(),
              static_cast<unsigned long long>(underruns), static_cast<unsigned long long>(sinkUnderruns));
  std::printf("  callback wall time: p50 %.1f us, p99 %.1f us, p99.9 %.1f us, max %.1f us\n", percentile(sorted, 0.50),
              percentile(sorted, 0.99), percentile(sorted, 0.999), sorted.empty() ? 0.0 : sorted.back());
  std::printf("  callback CPU time: p50 %.1f us, p99 %.1f us, p99.9 %.1f us, max %.1f us\n",
              percentile(cpuSorted, 0.50), percentile(cpuSorted, 0.99), percentile(cpuSorted, 0.999),
              cpuSorted.empty() ? 0.0 : cpuSorted.back());
  std::printf("  load average at the end: %.2f %.2f %.2f (%u processors)\n", load[0], load[1], load[2],
              std::thread::hardware_concurrency());
  return ended ? 0 : 1;
}
