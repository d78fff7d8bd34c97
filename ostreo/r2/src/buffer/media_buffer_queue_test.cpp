/*
 * Checks MediaBufferQueue rule by rule: limits, markers, stop flags, drop point, duration fix-up,
 * time sorting and dropping down to a duration. Most tests run on one thread, fill the queue with
 * TestPacket buffers and compare the times that drainTimes gets back, or read the queue's public
 * counters directly. Tests of blocking add threads and use the counters or the kernel's view of
 * the thread to prove that a call really waits. Settings such as _sortByTime are written before
 * the first put, and _isFull is called with _mutex held.
 */
#include "ostreo/r2/src/buffer/media_buffer_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "ostreo/turbo/test_support.h"

namespace velora {
namespace {

using BufferRef = turbo::refcount_ptr<MediaBuffer>;

// A packet-like data buffer: size, time, duration and key mark.
class TestPacket : public MediaBuffer {
public:
    TestPacket(int64_t timeUs, int64_t durationUs, uint64_t size, bool key) : _key(key) {
        _timeUs = timeUs;
        _durationUs = durationUs;
        _size = size;
    }
    bool isKeyPacket() const override { return _key; }
    // Counts over all packets of the process, so a test that reads the counter sets it to 0 first.
    void dropFrame() override { ++dropped; }
    static inline std::atomic<int> dropped{0};

private:
    bool _key;
};

BufferRef packet(int64_t timeUs, int64_t durationUs = 40000, uint64_t size = 10, bool key = false) {
    return BufferRef(new TestPacket(timeUs, durationUs, size, key));
}

// Stops at the first FLAG_NO_BUFFER answer, which does not prove the queue empty: a sorted queue
// holds buffers back. The time of any other marker would land in the list too.
std::vector<int64_t> drainTimes(MediaBufferQueue& queue) {
    std::vector<int64_t> times;
    while (true) {
        BufferRef b = queue.getNoBlock();
        if (b->getFlags() == MediaBuffer::FLAG_NO_BUFFER) return times;
        times.push_back(b->getTimeUs());
    }
}

TEST(MediaBufferQueueTest, CountLimitBlocksWhileNoWaitPutAppends) {
    MediaBufferQueue queue(4, 0, 0);
    for (int i = 0; i < 4; ++i) queue.put(packet(i));
    {
        // _isFull expects the caller to hold the lock. The block ends before the next put, which
        // takes the same mutex and would deadlock.
        std::lock_guard<std::mutex> lock(queue._mutex);
        EXPECT_TRUE(queue._isFull());
    }
    queue.put(packet(4), true);
    EXPECT_EQ(queue.getDataBufferCount(), 5u);

    std::atomic<bool> putDone{false};
    std::thread producer([&] {
        queue.put(packet(5));
        putDone = true;
    });
    // The blocked producer is still waiting until two buffers leave (5 queued, limit 4).
    EXPECT_EQ(queue.get()->getTimeUs(), 0);
    // After one get 4 buffers remain at a limit of 4, which is still full, so the flag is false
    // whether or not the producer has started yet.
    EXPECT_FALSE(putDone.load());
    // The second get leaves 3, and this frees the producer.
    EXPECT_EQ(queue.get()->getTimeUs(), 1);
    EXPECT_TRUE(turbo::testkit::waitUntil([&] { return putDone.load(); }));
    producer.join();
    EXPECT_EQ(drainTimes(queue), (std::vector<int64_t>{2, 3, 4, 5}));
}

TEST(MediaBufferQueueTest, GetOnAnEmptyQueueWaitsForAPut) {
    MediaBufferQueue queue(0, 0, 0);
    std::atomic<int64_t> got{-1};
    std::thread consumer([&] { got = queue.get()->getTimeUs(); });
    EXPECT_EQ(queue.getNoBlock()->getFlags(), MediaBuffer::FLAG_NO_BUFFER);
    // Nothing has been put, so this holds even if the consumer thread has not run yet.
    EXPECT_EQ(got.load(), -1);
    queue.put(packet(42));
    consumer.join();
    EXPECT_EQ(got.load(), 42);
}

TEST(MediaBufferQueueTest, LimitsOfBytesAndDuration) {
    struct Case {
        const char* name;
        uint64_t maxBytes;
        int64_t maxUs;
        uint64_t size;
        int64_t duration;
        int count;
        bool full;
    };
    // The two limits treat equality differently. Four times 250000 us is exactly 1000000 and not
    // full, while 1000004 is; 99 bytes of 100 are not full, but 100 are.
    const std::vector<Case> cases = {
        {"duration exactly at the limit", 0, 1000000, 1, 250000, 4, false},
        {"duration past the limit", 0, 1000000, 1, 250001, 4, true},
        {"bytes just below", 100, 0, 33, 0, 3, false},
        {"bytes exactly at the limit", 100, 0, 25, 0, 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MediaBufferQueue queue(0, c.maxBytes, c.maxUs);
        // With noWait a limit that reports full too early fails the check below instead of hanging
        // this single thread.
        for (int i = 0; i < c.count; ++i) queue.put(packet(i, c.duration, c.size), true);
        std::lock_guard<std::mutex> lock(queue._mutex);
        EXPECT_EQ(queue._isFull(), c.full);
    }
}

TEST(MediaBufferQueueTest, MarkersTravelButDoNotCount) {
    MediaBufferQueue queue(0, 0, 0);
    queue.put(packet(0, 40000, 100, true));
    queue.put(MediaBuffer::createFlagedMediaBuffer(MediaBuffer::FLAG_SEEK, 7));
    queue.put(packet(80000, 40000, 50));
    EXPECT_EQ(queue.getDataBufferCount(), 2u);
    EXPECT_EQ(queue._totalBytes, 150u);
    // Two packets of 40000 us each; the marker between them adds neither duration nor bytes.
    EXPECT_EQ(queue._totalDurationUs, 80000);
    EXPECT_TRUE(queue.hasKeyPacketInQueueHead(1));
    EXPECT_FALSE(queue.hasKeyPacketInQueueHead(0));
    EXPECT_EQ(queue.getFirstDataBufferTimeUs(), 0);

    MediaBufferQueue::Filter refuseMarkers = [](const MediaBuffer& b) { return b.isDataBuffer(); };
    EXPECT_EQ(queue.get(refuseMarkers)->getTimeUs(), 0);
    // The refused marker stays at the head. The get answers FLAG_NO_BUFFER at once instead of
    // waiting or skipping to the packet behind it, and the unfiltered get below still finds the
    // seek marker.
    BufferRef refused = queue.get(refuseMarkers);
    EXPECT_EQ(refused->getFlags(), MediaBuffer::FLAG_NO_BUFFER);
    EXPECT_EQ(queue.get()->getFlags(), MediaBuffer::FLAG_SEEK);
    EXPECT_EQ(queue.getDataBufferCount(), 1u);
    // The 100-byte key packet took its bytes and its key count with it: 150 - 100 = 50.
    EXPECT_EQ(queue._totalBytes, 50u);
    EXPECT_EQ(queue._keyCount, 0u);

    queue.clear();
    EXPECT_EQ(queue.getDataBufferCount(), 0u);
    EXPECT_EQ(queue._totalDurationUs, 0);
}

TEST(MediaBufferQueueTest, PutStopIsOneShotAndGetStopAnswersMarkers) {
    MediaBufferQueue queue(0, 0, 0);
    // The flag is used up by one put: packet 1 is lost and the flag falls back to false, so packet
    // 2 is queued.
    queue.setPutStopped(true);
    queue.put(packet(1));
    EXPECT_EQ(queue.getDataBufferCount(), 0u);
    EXPECT_FALSE(queue._putStopped);
    queue.put(packet(2));
    EXPECT_EQ(queue.getDataBufferCount(), 1u);

    // Unlike the put stop this flag lasts over several calls until it is cleared, and the queued
    // packet survives it.
    queue.setGetStopped(true);
    EXPECT_EQ(queue.get()->getFlags(), MediaBuffer::FLAG_NO_BUFFER);
    EXPECT_EQ(queue.getNoBlock()->getFlags(), MediaBuffer::FLAG_NO_BUFFER);
    queue.setGetStopped(false);
    EXPECT_EQ(queue.get()->getTimeUs(), 2);
}

// Every thread has told its id and blocks (the kernel has it asleep).
bool allAsleep(const std::array<std::atomic<uint64_t>, 3>& tids) {
    return turbo::testkit::waitUntil([&] {
        return std::all_of(tids.begin(), tids.end(), [](const std::atomic<uint64_t>& tid) {
            // The id is 0 until the thread has stored it, so it is checked before the kernel is
            // asked.
            return tid.load() != 0 && turbo::testkit::kernelThreadAsleep(tid.load());
        });
    });
}

TEST(MediaBufferQueueTest, WorkingStopReleasesWaitersAndAnswersMarkers) {
    MediaBufferQueue queue(1, 0, 0);
    // Several getters block on the empty queue; one stop releases them all.
    std::atomic<int> released{0};
    std::vector<std::thread> getters;
    std::array<std::atomic<uint64_t>, 3> getterTids{};
    for (auto& tid : getterTids) {
        // tid is itself a reference, so the capture binds to the array element and stays valid
        // after this loop step.
        getters.emplace_back([&] {
            // The kernel's thread id, which a std::thread::id does not give.
            tid = static_cast<uint64_t>(gettid());
            if (queue.get()->getFlags() == MediaBuffer::FLAG_NO_BUFFER) ++released;
        });
    }
    // Kept in a variable and checked after the joins. Leaving the test here with joinable threads
    // would terminate the process.
    const bool gettersBlocked = allAsleep(getterTids);
    EXPECT_EQ(released.load(), 0);
    queue.setWorkingStopped(true);
    for (auto& t : getters) t.join();
    EXPECT_EQ(released.load(), 3);

    // A stopped queue that still holds buffers answers a marker instead of spinning.
    queue.setWorkingStopped(false);
    queue.put(packet(1));
    queue.setWorkingStopped(true);
    EXPECT_EQ(queue.get()->getFlags(), MediaBuffer::FLAG_NO_BUFFER);
    EXPECT_EQ(queue.getDataBufferCount(), 1u);
    // A working stop also refuses new buffers, even with noWait: the count stays at 1.
    queue.put(packet(2), true);
    EXPECT_EQ(queue.getDataBufferCount(), 1u);

    // Blocked putters on a full queue are released too.
    queue.setWorkingStopped(false);
    // Packet 1 still fills the queue at its limit of 1, so all three putters have to wait.
    std::vector<std::thread> putters;
    std::array<std::atomic<uint64_t>, 3> putterTids{};
    for (auto& tid : putterTids) {
        putters.emplace_back([&] {
            tid = static_cast<uint64_t>(gettid());
            queue.put(packet(9));
        });
    }
    const bool puttersBlocked = allAsleep(putterTids);
    queue.setWorkingStopped(true);
    for (auto& t : putters) t.join();
    // The released putters gave up their packets; only packet 1 is left.
    EXPECT_EQ(queue.getDataBufferCount(), 1u);
    EXPECT_TRUE(gettersBlocked);
    EXPECT_TRUE(puttersBlocked);
}

TEST(MediaBufferQueueTest, DropPointDiscardsEarlierData) {
    MediaBufferQueue queue(0, 0, 0);
    TestPacket::dropped = 0;
    queue._dropUntilUs = 10000000;
    // Ends at 9990000, before the drop point of 10000000, so it is discarded and dropFrame is
    // called on it.
    queue.put(packet(9950000, 40000));
    EXPECT_EQ(queue.getDataBufferCount(), 0u);
    EXPECT_EQ(TestPacket::dropped.load(), 1);
    // Starts before the drop point but ends at 10020000, so it is kept, and reaching the point
    // resets _dropUntilUs to 0.
    queue.put(packet(9980000, 40000));
    EXPECT_EQ(queue.getDataBufferCount(), 1u);
    EXPECT_EQ(queue._dropUntilUs, 0);
}

TEST(MediaBufferQueueTest, DurationFixUpFollowsTheGap) {
    struct Case {
        int64_t secondTimeUs;
        int64_t firstDurationUs;
    };
    // Only a gap shorter than the first packet's duration changes it: 33367 cuts 40000 to 33367. A
    // gap of 200000 or exactly 40000 leaves it alone.
    for (const auto& c : std::vector<Case>{{33367, 33367}, {200000, 40000}, {40000, 40000}}) {
        SCOPED_TRACE(c.secondTimeUs);
        MediaBufferQueue queue(0, 0, 0);
        queue._fixDuration = true;
        queue.put(packet(0, 40000));
        queue.put(packet(c.secondTimeUs, 40000));
        EXPECT_EQ(queue._buffers[0]->getDurationUs(), c.firstDurationUs);
        // The total has to follow the cut as well: 33367 + 40000 = 73367.
        EXPECT_EQ(queue._totalDurationUs, c.firstDurationUs + 40000);
    }
}

TEST(MediaBufferQueueTest, SortedQueueOrdersPicturesUnlessMarkersAreQueued) {
    MediaBufferQueue queue(0, 0, 0);
    queue._sortByTime = true;
    for (int64_t t : {0, 80000, 40000}) queue.put(packet(t));
    EXPECT_EQ(drainTimes(queue), (std::vector<int64_t>{0}));  // the last two are held back

    MediaBufferQueue marked(0, 0, 0);
    marked._sortByTime = true;
    marked.put(packet(80000));
    marked.put(MediaBuffer::createFlagedMediaBuffer(MediaBuffer::FLAG_END_OF_STREAM, 0));
    turbo::testkit::LogCapture log;
    // With a marker queued the packet is not sorted in: it goes to the tail, behind the marker,
    // and one log line reports it.
    marked.put(packet(40000));
    EXPECT_EQ(log.count("hasOtherBuffer"), 1u);
    EXPECT_EQ(marked._buffers[0]->getTimeUs(), 80000);
    EXPECT_EQ(marked._buffers[2]->getTimeUs(), 40000);
}

TEST(MediaBufferQueueTest, SortedQueueSwapsALostPtsHead) {
    MediaBufferQueue queue(0, 0, 0);
    queue._sortByTime = true;
    // Five packets, because a sorted queue holds back its last two and this test needs two gets.
    for (int64_t t : {0, 40000, 80000, 100000, 160000}) queue.put(packet(t));
    EXPECT_EQ(queue.getNoBlock()->getTimeUs(), 0);  // learns the 40 ms step
    queue._buffers[0]->setLostPts(true);            // 40000 derived; 80000 follows within 1.5 steps
    // Written straight into the queued buffer, so its place at the head does not change with its
    // time.
    queue._buffers[0]->_timeUs = 60000;
    EXPECT_EQ(queue.getNoBlock()->getTimeUs(), 80000);
    EXPECT_FALSE(queue._buffers[0]->isLostPts());
}

TEST(MediaBufferQueueTest, BufferTimeSpansPutAndGot) {
    MediaBufferQueue queue(0, 0, 0);
    EXPECT_EQ(queue.getBufferTimeUs(), 0);
    for (int64_t t : {1000000, 1040000, 1080000}) queue.put(packet(t));
    // Last put minus head: 1080000 - 1000000. The last packet's own duration is not counted.
    EXPECT_EQ(queue.getBufferTimeUs(), 80000);
    queue.get();
    // After a get the span starts at the time last handed out, not at the new head, which would
    // give 40000.
    EXPECT_EQ(queue.getBufferTimeUs(), 80000);  // last got 1,000,000
}

// Groups, newest first: 400 ms, 500 ms, 600 ms (each opens with a key packet).
void fillGroups(MediaBufferQueue& queue) {
    // Times run on across the groups, so these start at 0, 600000 and 1100000: 15 packets, 1500000
    // us in all.
    int64_t t = 0;
    for (int64_t group : {600000, 500000, 400000}) {
        for (int64_t used = 0; used < group; used += 100000) {
            queue.put(packet(t, 100000, 10, used == 0));
            t += 100000;
        }
    }
}

TEST(MediaBufferQueueTest, KeyAwareDropModes) {
    struct Case {
        MediaBufferQueue::Mode mode;
        uint32_t dropped;
        int64_t droppedUs;
        int64_t keptUs;
    };
    // Cuts fall only before key packets, so of 1500000 us either 900000 (6 dropped) or 400000 (11
    // dropped) can stay. AtLeast stops at the last cut not under 800000, and Below goes on until
    // it is under. Nearest compares the distances, 100000 against 400000.
    const std::vector<Case> cases = {
        {MediaBufferQueue::AtLeast, 6, 600000, 900000},
        {MediaBufferQueue::Below, 11, 1100000, 400000},
        {MediaBufferQueue::Nearest, 6, 600000, 900000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        MediaBufferQueue queue(0, 0, 0);
        fillGroups(queue);
        auto result = queue.dropBufferUntilMeetMaxDurationUs(800000, true, c.mode);
        EXPECT_EQ(result.first, c.dropped);
        EXPECT_EQ(result.second, c.droppedUs);
        EXPECT_EQ(queue._totalDurationUs, c.keptUs);
        EXPECT_TRUE(queue._buffers.front()->isKeyPacket());
        EXPECT_EQ(queue._keyCount, c.keptUs == 900000 ? 2u : 1u);
    }
    // Without a key packet there is no place to cut, so nothing is dropped although 3000000 us are
    // queued.
    MediaBufferQueue unkeyed(0, 0, 0);
    for (int i = 0; i < 30; ++i) unkeyed.put(packet(i * 100000, 100000));
    EXPECT_EQ(unkeyed.dropBufferUntilMeetMaxDurationUs(800000, true, MediaBufferQueue::AtLeast),
              (std::pair<uint32_t, int64_t>{0, 0}));
}

TEST(MediaBufferQueueTest, PlainDropRemovesTheOldest) {
    MediaBufferQueue queue(0, 0, 0);
    for (int i = 0; i < 10; ++i) queue.put(packet(i * 40000, 40000));
    // Five packets of 40000 leave exactly 200000, which meets the limit, so the same call repeated
    // below drops nothing.
    EXPECT_EQ(queue.dropBufferUntilMeetMaxDurationUs(200000, false, MediaBufferQueue::AtLeast),
              (std::pair<uint32_t, int64_t>{5, 200000}));
    EXPECT_EQ(queue.getDataBufferCount(), 5u);
    EXPECT_EQ(queue.getFirstDataBufferTimeUs(), 200000);
    EXPECT_EQ(queue.dropBufferUntilMeetMaxDurationUs(200000, false, MediaBufferQueue::AtLeast),
              (std::pair<uint32_t, int64_t>{0, 0}));
}

TEST(MediaBufferQueueTest, IterateWithRemovalKeepsTotals) {
    MediaBufferQueue queue(0, 0, 0);
    for (int i = 0; i < 6; ++i) queue.put(packet(i, 10, 10, i == 3));
    // Runs with _mutex held, so a visitor must not call queue methods that lock.
    queue.iterateWithRemoval([](const BufferRef& b) {
        if (b->isKeyPacket()) return MediaBufferQueue::VISIT_STOP;
        return b->getTimeUs() % 2 == 0 ? MediaBufferQueue::VISIT_REMOVE : MediaBufferQueue::VISIT_KEEP;
    });
    // 0 and 2 are removed; the key packet 3 stops the walk and stays itself, so 4 survives
    // although it is even.
    EXPECT_EQ(drainTimes(queue), (std::vector<int64_t>{1, 3, 4, 5}));
}

}  // namespace
}  // namespace velora
