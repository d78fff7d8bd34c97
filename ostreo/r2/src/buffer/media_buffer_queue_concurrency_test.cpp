/*
 * Runs real threads against one shared MediaBufferQueue and checks what each got once all are
 * joined. One test pushes numbered buffers through a small queue; the consumer that counts the
 * last one stops the queue, and the stop ends the consumer loops through FLAG_NO_BUFFER markers.
 * The other races a stop against putters, getters and a waiter for twenty rounds and passes when
 * every thread comes back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "ostreo/r2/src/buffer/media_buffer_queue.h"

namespace velora {
namespace {

using BufferRef = turbo::refcount_ptr<MediaBuffer>;

constexpr int kQueueProducers = 4;
constexpr int kQueueConsumers = 3;
constexpr int kPerProducer = 3000;

// Producer p puts times p * 1e9 + sequence; each consumer must see every
// producer's sequence rising, and together they see each buffer exactly once.
TEST(MediaBufferQueueConcurrencyTest, ProducersAndConsumersThroughABoundedQueue) {
    // A buffer is 100 mono 16-bit samples, 200 bytes, so the count limit of 8 (1600 bytes) is
    // reached before the 4000 bytes.
    MediaBufferQueue queue(8, 4000, 0);
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    // Sized up front with one slot per consumer, so the threads write without a lock.
    std::vector<std::map<int, int64_t>> lastSeen(kQueueConsumers);
    std::vector<int64_t> sums(kQueueConsumers, 0);
    for (int p = 0; p < kQueueProducers; ++p) {
        threads.emplace_back([&queue, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                BufferRef b = MediaBuffer::createAudioBuffer(
                    AudioFormat(AudioFormat::SAMPLE_FMT_S16, AudioFormat::CHANNEL_LAYOUT_MONO, 8000), 100,
                    int64_t{p} * 1000000000 + i, 10);
                if (i % 97 == 0) queue.put(MediaBuffer::createFlagedMediaBuffer(MediaBuffer::FLAG_SEEK, p));
                queue.put(b, i % 50 == 0);
            }
        });
    }
    for (int c = 0; c < kQueueConsumers; ++c) {
        threads.emplace_back([&, c] {
            while (true) {
                BufferRef b = queue.get();
                // Tested before isDataBuffer, since this marker is no data buffer either and the
                // loop would never end.
                if (b->getFlags() == MediaBuffer::FLAG_NO_BUFFER) return;
                if (!b->isDataBuffer()) continue;
                int producer = static_cast<int>(b->getTimeUs() / 1000000000);
                int64_t sequence = b->getTimeUs() % 1000000000;
                auto it = lastSeen[c].find(producer);
                if (it != lastSeen[c].end()) {
                    EXPECT_GT(sequence, it->second);
                }
                lastSeen[c][producer] = sequence;
                sums[c] += sequence;
                // fetch_add answers the old value, so exactly one consumer reaches 12000 and stops
                // the queue, when no data is left in it.
                if (taken.fetch_add(1) + 1 == kQueueProducers * kPerProducer) queue.setWorkingStopped(true);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(taken.load(), kQueueProducers * kPerProducer);
    int64_t total = 0;
    for (int64_t s : sums) total += s;
    // Each producer adds 0 + ... + 2999 = 4498500, four of them 17994000.
    EXPECT_EQ(total, int64_t{kQueueProducers} * kPerProducer * (kPerProducer - 1) / 2);
    EXPECT_EQ(queue.getDataBufferCount(), 0u);
}

// Stopping while getters, putters and a non-empty queue meet: nobody stays blocked.
TEST(MediaBufferQueueConcurrencyTest, WorkingStopReleasesEveryone) {
    for (int round = 0; round < 20; ++round) {
        MediaBufferQueue queue(2, 0, 0);
        std::vector<std::thread> threads;
        std::atomic<int> done{0};
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                // 200 puts meet 120 gets at a limit of 2, so without the stop putters would stay
                // blocked.
                for (int n = 0; n < 50; ++n) queue.put(MediaBuffer::createAudioBuffer(AudioFormat(), 0, n, 1));
                ++done;
            });
            threads.emplace_back([&] {
                for (int n = 0; n < 30; ++n) queue.get();
                ++done;
            });
        }
        threads.emplace_back([&] {
            queue.waitForNotFull();
            ++done;
        });
        queue.setWorkingStopped(true);
        for (auto& t : threads) t.join();
        EXPECT_EQ(done.load(), 9);
    }
}

}  // namespace
}  // namespace velora
