/*
 * Runs a consumer under load from two sides: a feeder thread hands in a frame for each cue it
 * sees, while the test thread cycles through the controls. When enough frames were posted, the
 * feeder is joined, the interrupt and pause are lifted, and one more frame has to come through.
 * The final stop then ends rendering, after which the renderer's log is checked for order and for
 * events that come too late.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/r2/src/consumer/external_video_renderer_consumer.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/r2/src/consumer/testing/video_consumer_test_support.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace velora {
namespace {

using consumer_doubles::CpuDrawingContext;
using consumer_doubles::makeFrame;
using consumer_doubles::RecordingPlayer;
using consumer_doubles::RecordingRenderer;

// The track player's side: each consumed-frame cue lets the feeding thread
// hand in the next frame, as the video track player does.
class CueSource : public MediaBufferSource {
public:
    turbo::refcount_ptr<MediaBuffer> getMediaBuffer() override {
        {
            std::lock_guard lock(_mutex);
            ++_cues;
        }
        // Notified after the mutex is released, so the woken feeder does not run straight into it.
        _changed.notify_all();
        return nullptr;
    }
    // Waits for a cue beyond `seen`; false once `stop` is set.
    bool waitForCue(int64_t& seen, const std::atomic<bool>& stop) {
        std::unique_lock lock(_mutex);
        // Cues are counted rather than flagged, and several fold into one: with seen at 3 and
        // _cues at 5 the call returns at once and sets seen to 5, letting in one frame.
        while (_cues <= seen) {
            if (stop.load()) return false;
            // Setting stop does not notify this condition, so the wait is cut into slices of 2 ms
            // to notice it.
            _changed.wait_for(lock, std::chrono::milliseconds(2));
        }
        seen = _cues;
        return true;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    int64_t _cues = 0;
};

TEST(VideoConsumerConcurrencyTest, FramesFlowWhileControlsAndStopComeFromOtherThreads) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto renderer = std::make_shared<RecordingRenderer>(_videoformat_t{0, 0, -1});
        RecordingPlayer player(turbo::steadyClock(), turbo::monotonicNowUs());
        // A second player lets the controls swap the bound one while frames are waiting on its
        // clock.
        RecordingPlayer otherPlayer(turbo::steadyClock(), turbo::monotonicNowUs());
        CueSource source;
        // Declared after the players and the source, which it holds by plain pointer, so that an
        // early return from a failed assertion destroys it before them.
        auto consumer = std::make_unique<ExternalVideoRendererConsumer>(renderer);
        consumer->setGLContext(std::make_shared<CpuDrawingContext>(AV_PIX_FMT_BGRA));
        consumer->setBufferSource(&source);
        consumer->setMediaPlayer(&player);
        consumer->_metaData.setInt32(MediaMetaData::KEY_CODED_WIDTH, 4);
        consumer->_metaData.setInt32(MediaMetaData::KEY_CODED_HEIGHT, 2);
        consumer->_metaData.setInt32(MediaMetaData::KEY_PIXEL_FORMAT, AV_PIX_FMT_YUV420P);
        ASSERT_EQ(consumer->init(), 0);
        ASSERT_TRUE(consumer->start());

        std::atomic<bool> stopFeeding{false};
        std::atomic<int64_t> posted{0};
        // Joined before the next assertion that could return early, as destroying a joinable
        // thread ends the program.
        std::thread feeder([&] {
            int64_t seen = 0;
            // 1 ms apart: some frames wait, most are due at once.
            for (int64_t t = 0;; t += 1000) {
                auto frame = makeFrame(AV_PIX_FMT_YUV420P, t);
                // Every third frame (0, 3000, 6000) takes the path that drops it when a render
                // task is pending; the pending task's cue then keeps the feeder going.
                if (t % 3000 == 0) {
                    consumer->setMediaBufferIfNoMessageAhead(frame);
                } else {
                    consumer->setMediaBuffer(frame);
                }
                // Counts frames handed in, including those dropped on entry or flushed later, so
                // it is an upper bound for the renders.
                posted.fetch_add(1);
                if (!source.waitForCue(seen, stopFeeding)) return;
            }
        });

        // Controls keep coming until enough frames went through (bounded in real time).
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int i = 0; posted.load() < 150 && std::chrono::steady_clock::now() < guard; ++i) {
            switch (i % 9) {
                case 0:
                    consumer->pause();
                    break;
                case 1:
                    consumer->resume();
                    break;
                case 2:
                    consumer->interruptAVSync();
                    break;
                case 3:
                    consumer->clearInterruptAVSync();
                    break;
                case 4:
                    consumer->wakeSleepMessage();
                    break;
                case 5:
                    consumer->flush();
                    break;
                case 6:
                    // Case 6 comes at i = 6, 15, 24, alternately even and odd, so the two players
                    // take turns.
                    consumer->setMediaPlayer(i % 2 == 0 ? &player : &otherPlayer);
                    break;
                case 7: {
                    VeloraStat stat(0xFFFF);
                    consumer->onCollectStat(&stat);
                    consumer->getRemainingWaitTimeForRecentRenderUs();
                    consumer->lastBuffer();
                    break;
                }
                default:
                    // True at i = 8, 98, 188: one in ten passes through this branch.
                    if (i % 90 == 8) consumer->init();  // a new synchroniser while frames wait on the old
                    consumer->setPlaybackSpeed(1.0f + static_cast<float>(i % 3));
                    break;
            }
            std::this_thread::yield();
        }
        stopFeeding = true;
        feeder.join();
        // Once the controls stop, frames go through again: one just after
        // the last fed (the storm itself may have flushed or held every one).
        consumer->clearInterruptAVSync();
        consumer->resume();
        // With 150 frames posted the last one fed was 149000, so this gives 149001: later than
        // every other frame, and a name that occurs once in the log.
        const int64_t after = (posted.load() - 1) * 1000 + 1;
        auto afterFrame = makeFrame(AV_PIX_FMT_YUV420P, after);
        consumer->setMediaBuffer(afterFrame);
        posted.fetch_add(1);
        EXPECT_TRUE(renderer->log.waitForEvent("render " + std::to_string(after), std::chrono::seconds(10)))
            << "no frame went through after the controls";
        consumer->stop(true);

        const std::vector<std::string> events = renderer->log.events();
        // Init, start and stop alone make three events.
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.back(), "stop");
        int64_t lastRendered = -1;
        size_t renders = 0;
        for (const std::string& e : events) {
            // Matches at position 0, so the "preRender" entries are passed over.
            if (e.rfind("render ", 0) != 0) continue;
            ++renders;
            const int64_t t = std::stoll(e.substr(7));
            // Gaps are allowed, since frames may be dropped; a repeat or a step back is not.
            EXPECT_GT(t, lastRendered) << "frames out of order";
            lastRendered = t;
        }
        EXPECT_LE(renders, static_cast<size_t>(posted.load()));
        EXPECT_GE(renders, 1u);
        EXPECT_GE(posted.load(), 150) << "the cue-driven flow stalled";
        // The final stop has waited for the render thread, so the log must not grow any more,
        // neither from the late frame nor from the destructor.
        const size_t settled = renderer->log.size();
        auto late = makeFrame(AV_PIX_FMT_YUV420P, 1);
        consumer->setMediaBuffer(late);
        consumer.reset();
        EXPECT_EQ(renderer->log.size(), settled);
    }
}

}  // namespace
}  // namespace velora
