#pragma once

// A video consumer with a render thread of its own ("velora_VConsumer"): each
// frame the track player hands in becomes a render task; the derived rendering
// consumer waits for the frame's time through the synchroniser and draws it,
// then the track player is told the frame is consumed. Controls (pause,
// interrupt, wake, flush, stop) come from the player core's and the track's
// threads; rendering runs on the render thread only.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ostreo/r2/src/consumer/av_sync.h"
#include "ostreo/r2/src/consumer/media_consumer.h"
#include "ostreo/turbo/clock.h"
#include "ostreo/turbo/task_queue.h"

namespace velora {

// Task ids of the video consumers, drawn in this order at program start.
extern const int32_t TASK_IDENTITY_RENDER;
extern const int32_t TASK_IDENTITY_CONTROL;
extern const int32_t TASK_IDENTITY_TAKE_SNAPSTHOT;
extern const int32_t TASK_IDENTITY_CLEAR_SMOOTH_RENDER_EFFECT;

class ThreadedVideoConsumer : public VideoConsumer, public AVSyncBreakCondition {
public:
    static constexpr int64_t kDefaultFrameDurationUs = 40000;
    static constexpr int64_t kShortFrameDurationUs = 25000;
    static constexpr int64_t kMinFrameDurationUs = 1000;
    static constexpr int32_t kMinOutOfSyncCountForStat = 6;

    // syncClock: the clock the synchroniser waits on (the steady clock when null).
    explicit ThreadedVideoConsumer(std::shared_ptr<const turbo::Clock> syncClock = nullptr);
    ~ThreadedVideoConsumer() override;

    // Makes the synchroniser (frame duration from metadata key 39); 0.
    int32_t init() override;
    // Starts the render thread; whether the queue runs (false once detached).
    bool start() override;
    // Breaks every later wait; isFinal also detaches the queue with onStop.
    void stop(bool isFinal) override;
    void onMediaPlayerSettedLocked(MediaPlayer* player) override;
    void onCollectStat(VeloraStat* stat) override;
    // Posts the frame as a render task (dropped when the queue does not run).
    void setMediaBuffer(turbo::refcount_ptr<MediaBuffer>& buffer) override;
    // Drops the frame when a render task is already pending.
    void setMediaBufferIfNoMessageAhead(turbo::refcount_ptr<MediaBuffer>& buffer) override;
    void interruptAVSync() override;
    void clearInterruptAVSync() override;
    // The interrupt ends on the render thread, as the frame's task begins,
    // unless another interrupt came after this call.
    void setSeekLandingBuffer(turbo::refcount_ptr<MediaBuffer>& buffer) override;
    // Removes pending render tasks, forgets the last buffer, cues the source.
    void flush() override;
    void wakeSleepMessage() override;
    // Values below 0.01 are ignored.
    void setPlaybackSpeed(float speed) override;
    void notifyFirstRender(int64_t timeUs) override;
    void notifyFirstPreRender(int64_t timeUs) override;
    void notifyFirstRenderAfterSurfaceChanged() override;
    void pause() override;
    void resume() override;
    int64_t getRemainingWaitTimeForRecentRenderUs() override;
    uint32_t getRenderCompleteFrameCount() const override { return _renderCompleteCount.load(); }

    // Tells the bound source that a frame was consumed (its cue for the next).
    virtual void notifyBufferConsumed();
    bool shouldBreakAvSync() override { return _stopRequested.load(); }
    // The rendering consumer waits for, draws and presents the frame.
    virtual void onMediaBufferReady(turbo::refcount_ptr<MediaBuffer>& buffer) = 0;
    // Run once when the queue is detached; releases rendering resources.
    virtual void onStop() {}

    float playbackSpeed() const { return _playbackSpeed.load(); }
    // The current synchroniser (none before init).
    std::shared_ptr<AVSync> avSync() const;

protected:
    // A render task; cueSource tells the source the frame is consumed (its
    // cue for the next), once per played frame handed in: not for a
    // pre-render, nor for a frame presented again.
    void onRenderTask(turbo::refcount_ptr<MediaBuffer> buffer, bool cueSource);
    // A seek's landing frame: clears the interrupt when no later one came.
    void onLandingRenderTask(turbo::refcount_ptr<MediaBuffer> buffer, bool cueSource, uint64_t interrupt);
    // A derived destructor calls this first, so that no render task runs
    // while its part is destroyed.
    void detachRenderQueue();
    // On the render thread, while a frame is drawn: whether it was handed in
    // as a pre-render. The buffer's own mark may be cleared by then, when the
    // track player has already played the frame and handed it in again.
    bool handedAsPreRender() const { return _handedAsPreRender; }
    // On the render thread, while a frame is drawn: whether it is a seek's
    // landing frame.
    bool handedAsSeekLanding() const { return _handedAsSeekLanding; }

    std::atomic<uint32_t> _renderStartCount{0};
    std::atomic<uint32_t> _renderCompleteCount{0};
    mutable std::mutex _avSyncMutex;  // guards the pointer, not the synchroniser
    std::shared_ptr<AVSync> _avSync;
    std::atomic<bool> _stopRequested{false};
    // Counts the interrupts, so that a landing frame ends only its own.
    std::atomic<uint64_t> _interruptCount{0};
    std::atomic<float> _playbackSpeed{1.0f};
    std::shared_ptr<const turbo::Clock> _syncClock;
    bool _handedAsPreRender = false;    // render thread only
    bool _handedAsSeekLanding = false;  // render thread only
    // Last member: render tasks capture `this`.
    turbo::TaskQueue _taskQueue;
};

}  // namespace velora
