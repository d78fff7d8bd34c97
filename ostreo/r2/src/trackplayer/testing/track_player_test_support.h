#pragma once

// Test doubles of the track players' neighbours: a scripted decoding track, a
// recording observer and action, a paced null audio sink (optionally writing a
// WAV file) and a CPU video consumer that presents frames at their time to a
// recording renderer. Test code only; every double is thread-safe.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/action/velora_action.h"
#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/r2/src/buffer/media_buffer_queue.h"
#include "ostreo/r2/src/consumer/media_consumer.h"
#include "ostreo/r2/src/buffer/media_track.h"
#include "ostreo/r2/src/trackplayer/media_track_player.h"
#include "ostreo/turbo/task_queue.h"
#include "ostreo/turbo/task_queue_helper.h"
#include "ostreo/turbo/test_support.h"

namespace velora::trackkit {

// A fake clock and loopers on it: every queue a player makes runs on
// hand-driven time; loopers asked for with the share flag are shared by name.
struct FakeTimeWorld {
    FakeTimeWorld();

    std::shared_ptr<turbo::testkit::FakeClock> clock = std::make_shared<turbo::testkit::FakeClock>();
    TrackPlayerContext context() const;
    // Loopers alive now.
    size_t looperCount() const;
    // Advances in steps, letting every looper settle after each.
    void advance(int64_t totalUs, int64_t stepUs);
    // Lets every looper settle without moving time.
    void settle() const;

private:
    struct Loopers {
        std::mutex mutex;
        std::map<std::string, std::shared_ptr<turbo::Looper>> shared;
        std::vector<std::weak_ptr<turbo::Looper>> all;
    };
    std::shared_ptr<Loopers> _loopers = std::make_shared<Loopers>();
};

// A track whose decoded queue the test fills; records the control calls.
class ScriptedTrack : public MediaTrack {
public:
    ScriptedTrack();
    ~ScriptedTrack() override;

    void push(const turbo::refcount_ptr<MediaBuffer>& buffer) { _decoded.put(buffer, true); }
    void pushMarker(uint32_t flags, int64_t timeUs, int32_t errorCode = 0);

    bool start() override;
    void stop() override;
    bool play() override;
    bool pause() override;
    turbo::refcount_ptr<MediaBuffer> readMediaBuffer(bool blocking, MediaBufferQueue::Filter filter) override;
    bool isSeekable() override { return true; }
    bool seekTo(int64_t timeUs, bool precise) override;
    void setPlaybackSpeed(float speed) override { _speed.store(speed); }
    void setDesiredTargetAudioFormat(const AudioFormat& format) override;
    float getMediaFPS() override { return 25.0f; }
    std::shared_ptr<VideoSEIInfo> getSEIInfo(const turbo::refcount_ptr<MediaBuffer>& buffer) override;
    int32_t getReadStrategyLevel() const override { return _level.load(); }
    void setReadStrategyLevel(int32_t level) override;
    void onReadStrategyChanged() override { _strategyChanges.fetch_add(1); }
    void setAudioCheckPoint(AudioCheckPoint* checkPoint) override { _audioCheckPoint.store(checkPoint); }
    void setVideoCheckPoint(VideoCheckPoint* checkPoint) override { _videoCheckPoint.store(checkPoint); }
    bool isSelected() const override { return _selected.load(); }
    void setSelected(bool selected) override { _selected.store(selected); }
    void onSelectionChanged() override {}

    // Ends a blocking read, as stop does.
    void releaseReads() { _decoded.setWorkingStopped(true); }
    // Time of the last data buffer handed out; -1 before the first.
    int64_t lastReadTimeUs() const { return _lastReadTimeUs.load(); }
    std::vector<int32_t> levelHistory() const;

    // Blocking reads waiting in the queue now.
    std::atomic<int32_t> _blockedReads{0};
    std::atomic<int32_t> _starts{0};
    std::atomic<int32_t> _stops{0};
    std::atomic<int32_t> _plays{0};
    std::atomic<int32_t> _pauses{0};
    std::atomic<int32_t> _strategyChanges{0};
    std::atomic<int64_t> _seekTarget{-1};
    std::atomic<float> _speed{1.0f};
    std::atomic<bool> _selected{true};
    std::atomic<AudioCheckPoint*> _audioCheckPoint{nullptr};
    std::atomic<VideoCheckPoint*> _videoCheckPoint{nullptr};

private:
    MediaBufferQueue _decoded{0, 0, 0};
    std::atomic<int32_t> _level{0};
    std::atomic<int64_t> _lastReadTimeUs{-1};
    mutable std::mutex _mutex;
    std::vector<int32_t> _levels;
    AudioFormat _targetFormat;
};

// Records every report as one line, e.g. "firstPlay", "seekOver",
// "target 4980000", "error -5"; waits for a line to appear.
class RecordingObserver : public MediaTrackPlayer::Observer {
public:
    void endOfStream(MediaTrackPlayer*) override { add("eos"); }
    void errorOfStream(MediaTrackPlayer*, int32_t code) override { add("error " + std::to_string(code)); }
    void stateChanged(MediaTrackPlayer*) override { add("state"); }
    void stopped(MediaTrackPlayer*) override { add("stopped"); }
    void seekStarted(MediaTrackPlayer*, int64_t timeUs) override { add("seekStarted " + std::to_string(timeUs)); }
    void seekCompleted(int32_t) override { add("seekCompleted"); }
    void onSeekOver(MediaTrackPlayer*, int64_t) override { add("seekOver"); }
    void onSeekPreRender(MediaTrackPlayer*, int64_t) override { add("seekPreRender"); }
    void onSEIFramePlayed(MediaTrackPlayer*, std::shared_ptr<VideoSEIInfo>, int64_t) override { add("sei"); }
    void onFirstPlay(MediaTrackPlayer*, int64_t) override { add("firstPlay"); }
    void onDowngradedToSwDecoder(MediaTrackPlayer*) override { add("downgraded"); }
    void videoSizeChanged(int32_t w, int32_t h) override { add("size " + std::to_string(w) + "x" + std::to_string(h)); }
    void dropFrame(int32_t lagMs) override { add("drop " + std::to_string(lagMs)); }
    bool getPreferredAudioParams(int32_t& format, int32_t& layout, int32_t& rate) override;
    void onPlayTargetBuffer(int64_t timeUs) override { add("target " + std::to_string(timeUs)); }

    std::vector<std::string> events() const;
    void clear();
    size_t count(const std::string& event) const;
    bool waitFor(const std::string& event, size_t times = 1);

    // Answered by getPreferredAudioParams; none by default.
    std::atomic<bool> _hasAudio{false};
    int32_t _format = AudioFormat::SAMPLE_FMT_S16;
    int32_t _layout = AudioFormat::CHANNEL_LAYOUT_STEREO;
    int32_t _rate = 48000;

private:
    void add(std::string event);

    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::string> _events;
};

// The application's "NOTIFY_SUBTITLE" action: records each map.
class RecordingSubtitleAction : public r2::IVeloraAction {
public:
    int execute(void* in, void* out) override;
    std::vector<std::map<std::string, std::string>> maps() const;
    bool waitForCount(size_t n);

private:
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::map<std::string, std::string>> _maps;
};

// A pull-model audio output without a device: its own looper pulls the
// player's buffers at the pace of their durations (10 ms apart while none
// comes) and can append the samples to a WAV file.
class PacedNullAudioSink : public AudioConsumer {
public:
    static constexpr int64_t kIdlePullUs = 10000;

    PacedNullAudioSink(TrackPlayerContext context, int64_t latencyUs, std::string wavPath = std::string());
    ~PacedNullAudioSink() override;

    // Plays the source format as it is.
    int32_t init() override;
    bool initialized() override { return _initialized.load(); }
    bool start() override;
    void stop(bool isFinal) override;
    int64_t getRenderLatencyTimeUs() override { return _latencyUs; }
    void flushBuffers() override { _flushes.fetch_add(1); }

    // Data buffers played, with the monotonic time of each pull and the
    // buffer's sample count (per channel).
    struct Played {
        int64_t timeUs;
        int64_t pulledAtUs;
        uint64_t samples;
    };
    std::vector<Played> played() const;
    // Before init: plays 16-bit interleaved samples in the source's layout at
    // `rate` (0: the source's), and keeps every sample played (samples()).
    void keepS16Samples(uint32_t rate = 0) {
        _keepS16 = true;
        _keepRate = rate;
    }
    std::vector<int16_t> samples() const;
    int32_t pulls() const { return _pulls.load(); }
    std::atomic<int32_t> _flushes{0};

private:
    // Pulls of an earlier start (a stale chain) end at once.
    void restart(uint64_t generation);
    void pull(uint64_t generation);
    void closeWav();

    TrackPlayerContext _context;
    const int64_t _latencyUs;
    const std::string _wavPath;
    std::FILE* _wav = nullptr;
    uint64_t _wavBytes = 0;
    std::atomic<bool> _initialized{false};
    std::atomic<bool> _running{false};
    std::atomic<int32_t> _pulls{0};
    std::atomic<uint64_t> _generation{0};
    int64_t _nextDueUs = 0;  // looper only
    mutable std::mutex _mutex;
    std::vector<Played> _played;
    bool _keepS16 = false;
    uint32_t _keepRate = 0;
    std::vector<int16_t> _samples;  // guarded by _mutex
    turbo::TaskQueue _queue;        // last: its tasks capture this
};

// What the CPU renderer saw: kind, frame time, monotonic and master time.
struct RenderedFrame {
    bool preRender;
    int64_t frameTimeUs;
    int64_t atUs;
    int64_t masterUs;
    uint32_t width;
    uint32_t height;
    std::string md5;    // of the packed picture, as ffmpeg's framemd5 prints it
    std::string extra;  // what the presentation hook answered
};

// A video consumer with a render looper of its own: a pre-render frame is
// drawn at once; a frame to play waits (as delayed tasks on the looper's
// clock) until the master clock reaches its time, is drawn, and is reported
// consumed. `immediate` draws every frame at once (lateness tests).
class CpuVideoConsumer : public VideoConsumer {
public:
    CpuVideoConsumer(TrackPlayerContext context, bool immediate);
    ~CpuVideoConsumer() override;

    int32_t getConsumerType() const override { return 99; }
    bool start() override;
    void stop(bool isFinal) override;
    void setMediaBuffer(turbo::refcount_ptr<MediaBuffer>& buffer) override;
    void flush() override;
    int64_t getRemainingWaitTimeForRecentRenderUs() override { return 0; }

    // The master clock the frames wait for (the video player's getMasterTimeUs).
    void setMasterClock(std::function<int64_t(int64_t)> master);
    // Called on the render looper with every drawn picture; its answer is
    // kept as the frame's `extra`.
    void setPresentHook(std::function<std::string(FFmpegVideoBuffer&)> hook);
    // First-frame reports go to the owning player core.
    void notifyFirstRender(int64_t timeUs) override;
    void notifyFirstPreRender(int64_t timeUs) override;
    void notifyFirstRenderAfterSurfaceChanged() override;
    std::vector<RenderedFrame> frames() const;
    bool waitForFrames(size_t n);

private:
    void render(turbo::refcount_ptr<MediaBuffer> buffer);

    TrackPlayerContext _context;
    const bool _immediate;
    std::function<int64_t(int64_t)> _master;
    std::function<std::string(FFmpegVideoBuffer&)> _presentHook;
    mutable std::mutex _framesMutex;
    std::condition_variable _framesChanged;
    std::vector<RenderedFrame> _frames;
    turbo::TaskQueue _queue;  // last: its tasks capture this
};

// A decoded picture as a buffer of the given time and duration.
turbo::refcount_ptr<MediaBuffer> makeTestPicture(int64_t timeUs, int64_t durationUs);
// A PCM buffer of S16 stereo 48 kHz samples (a quiet ramp).
turbo::refcount_ptr<MediaBuffer> makeTestAudio(int64_t timeUs, int64_t durationUs);

}  // namespace velora::trackkit
