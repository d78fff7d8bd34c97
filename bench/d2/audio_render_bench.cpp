/*
 * Measures what one render callback of the playback consumer costs, without an audio device. The
 * output unit accepts every call and does nothing, and the source hands out the same decoded
 * buffer each time. After the consumer has started, the benchmark calls its render method
 * directly, so audio goes from the source through the consumer into plain memory. Each call is
 * also timed on its own, because the benchmark's average would hide rare slow callbacks.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "ostreo/d2/common/audio_unit_playback_consumer.h"

namespace {

using velora::AudioFormat;
using velora::MediaBuffer;
using BufferRef = turbo::refcount_ptr<MediaBuffer>;

const AudioFormat kBenchFormat(AudioFormat::SAMPLE_FMT_S16, AudioFormat::CHANNEL_LAYOUT_STEREO, 48000);

// A unit that never calls back: the benchmark drives the callback itself.
class InertUnit final : public d2::AudioOutputUnit {
 public:
  int32_t setStreamFormat(const AudioFormat&) override { return 0; }
  int32_t setChannelLayoutTag(uint32_t) override { return 0; }
  int32_t setRenderCallback(RenderCallback) override { return 0; }
  int32_t initialize() override { return 0; }
  int32_t start() override { return 0; }
  int32_t stop() override { return 0; }
  int32_t uninitialize() override { return 0; }
  int32_t setVolume(float) override { return 0; }
};

class InertUnits final : public d2::AudioOutputUnitFactory {
 public:
  bool hasComponent(uint32_t) override { return true; }
  int32_t newInstance(uint32_t, std::unique_ptr<d2::AudioOutputUnit>* unit) override {
    *unit = std::make_unique<InertUnit>();
    return 0;
  }
};

// Decoded buffers of 1152 frames, as an MP3 or AAC track delivers them.
class RepeatingSource final : public velora::MediaBufferSource {
 public:
  // 1152 frames at 48000 Hz last 24000 microseconds. Returning one shared buffer keeps decoding
  // and allocation out of the measurement, and the stream never ends.
  RepeatingSource() : _buffer(MediaBuffer::createAudioBuffer(kBenchFormat, 1152, 0, 24000)) {}
  BufferRef getMediaBuffer() override { return _buffer; }

 private:
  BufferRef _buffer;
};

// range(0) frames per callback; reports the 99th percentile of one callback.
void BM_AudioRenderCallback(benchmark::State& state) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  // Declared before the consumer, which is given a pointer to it, so it is destroyed after the
  // consumer.
  RepeatingSource source;
  d2::LinuxAudioUnitPlaybackConsumer consumer(
      d2::AudioUnitConsumerOptions{std::make_shared<InertUnits>(), nullptr, nullptr});
  consumer._sourceFormat = kBenchFormat;
  consumer.setBufferSource(&source);
  if (consumer.init() != 0 || !consumer.start()) {
    state.SkipWithError("consumer did not start");
    return;
  }
  // Stereo 16-bit audio takes 4 bytes per frame, so 1024 frames need 4096 bytes in a single
  // interleaved buffer.
  std::vector<uint8_t> memory(frames * 4);
  d2::AudioOutputBufferList output;
  output.count = 1;
  output.buffers[0] = d2::AudioOutputBuffer{memory.data(), static_cast<uint32_t>(memory.size())};
  std::vector<double> micros;
  // Room for 1048576 samples up front, so that growing the vector does not disturb the loop before
  // that many callbacks.
  micros.reserve(1 << 20);
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(consumer.renderAudioData(frames, output));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
  }
  consumer.stop(true);
  std::sort(micros.begin(), micros.end());
  // With 1000 samples this reads index 990 of the sorted times. The check covers a run that
  // recorded none.
  if (!micros.empty()) state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.SetItemsProcessed(state.iterations() * frames);
}
// At 48 kHz these last about 5.3, 21.3 and 85.3 ms. The first two are shorter than one source
// buffer, while 4096 frames need more than three, so that case also covers moving between buffers
// within a callback.
BENCHMARK(BM_AudioRenderCallback)->Arg(256)->Arg(1024)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
