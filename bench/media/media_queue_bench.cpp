#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "ostreo/r2/src/buffer/media_buffer_queue.h"

namespace {

using velora::MediaBuffer;
using velora::MediaBufferQueue;
using BufferRef = turbo::refcount_ptr<MediaBuffer>;

constexpr int kBatch = 20000;

BufferRef benchPacket() {
  return MediaBuffer::createAudioBuffer(
      velora::AudioFormat(velora::AudioFormat::SAMPLE_FMT_S16, velora::AudioFormat::CHANNEL_LAYOUT_STEREO, 44100), 1024,
      0, 23219);
}

// One thread puts and takes the same buffer: the uncontended cost of a pair.
void BM_QueuePutGetSameThread(benchmark::State& state) {
  MediaBufferQueue queue(64, 0, 0);
  BufferRef buffer = benchPacket();
  for (auto _ : state) {
    queue.put(buffer);
    benchmark::DoNotOptimize(queue.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuePutGetSameThread);

// range(0) producers share kBatch puts into a queue bounded at 64 buffers;
// one consumer takes them all with blocking gets.
void BM_QueueProducersOneConsumer(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  BufferRef buffer = benchPacket();
  for (auto _ : state) {
    MediaBufferQueue queue(64, 0, 0);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&queue, &buffer, producers] {
        for (int i = 0; i < kBatch / producers; ++i) queue.put(buffer);
      });
    }
    int taken = 0;
    while (taken < (kBatch / producers) * producers) {
      benchmark::DoNotOptimize(queue.get());
      ++taken;
    }
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * (kBatch / producers) * producers);
}
BENCHMARK(BM_QueueProducersOneConsumer)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
