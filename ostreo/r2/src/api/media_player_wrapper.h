#pragma once

// The player wrapper of one public player: creates the core player at
// prepare, forwards the public controls to it (refusing them once stopping or
// without a core), is the core's observer, platform delegate (it hands out
// the real audio and video consumers, placeholders to a second player) and
// statistics provider, and goes to deferred destruction at release, to be
// deleted once stopped and released. Subclasses implement the callOn
// operations (notifications) and make the consumers.
//
// Threads: operations come from the public player's calls (one host thread
// at a time); observer entries and the delegate's questions from the core's
// threads; the internal stop and the audio-consumer replacement run on the
// wrapper's own loop "velora_MPI". _playerLock is taken before
// _consumerLock, never the other way round.
//
//   wrapper->prepare(url, headers, true);  // onPrepareEnd -> callOnPrepared
//   wrapper->start(); wrapper->play();
//   wrapper->stop();                       // internal stop on "velora_MPI"
//   wrapper->release();                    // deleted later by the helper

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/player/defer_destruct_helper.h"
#include "ostreo/r2/src/player/media_player_observer.h"
#include "ostreo/r2/src/player/player_delegates.h"
#include "ostreo/r2/src/player/velora_meta_data.h"
#include "ostreo/turbo/clock.h"
#include "ostreo/turbo/refcount_ptr.h"
#include "ostreo/turbo/task_queue.h"

namespace velora {
class AudioConsumer;
class VideoConsumer;
class VeloraSettings;
class VeloraStat;
}  // namespace velora

namespace r2 {

class MediaPlayer;
class SwitchMediaPlayerObserver;

class MediaPlayerWrapper : public velora::MediaPlayerObserver,
                           public DeferDestructObject,
                           public velora::PlatformDelegate,
                           public velora::StatisticsProvider {
public:
    using StringMap = std::map<std::string, std::string>;

    // The interrupted result of the library and FFmpeg's exit result.
    static constexpr int kResultInterrupted = velora::status::kErrorInterrupted;
    static constexpr int kResultFFmpegExit = -1414092869;
    // Creating the core player failed.
    static constexpr int kResultNoPlayer = velora::status::kErrorPrepareTask;
    // Scale mode handed to the video consumer after prepare.
    static constexpr int32_t kScaleMode = 6;
    // Prepare states.
    static constexpr int32_t kPrepareNone = 0;
    static constexpr int32_t kPreparing = 1;
    static constexpr int32_t kPrepared = 2;
    static constexpr int32_t kPrepareFailed = 3;

    MediaPlayerWrapper();
    // Drops the core player and the consumers; pending tasks of the
    // wrapper's loop never run.
    ~MediaPlayerWrapper() override;
    MediaPlayerWrapper(const MediaPlayerWrapper&) = delete;
    MediaPlayerWrapper& operator=(const MediaPlayerWrapper&) = delete;

    // Instance options and commands; see media_player_wrapper_settings.cpp.
    virtual int setVeloraSetting(const std::string& key, const std::string& value);
    virtual std::string getVeloraSetting(const std::string& key, const std::string& param);
    static int setVeloraGlobalSetting(const std::string& key, const std::string& value);
    // "rw.global.has_filter" answers whether a filter of that name exists.
    static std::string getVeloraGlobalSetting(const std::string& key, const std::string& param);

    virtual void setInitPlaybackTimeUs(int64_t us);
    // Creates and prepares the core player; false when refused.
    virtual bool prepare(const std::string& uri, const StringMap& headers, bool async);
    virtual bool start();
    // True whenever a core player was there, even when it refused to play.
    virtual bool play();
    virtual bool pause(bool fromUser);
    // Interrupts the core and runs the internal stop on the wrapper's loop;
    // false when a stop began already.
    virtual bool stop();
    virtual bool isPlaying();
    virtual bool seekTo(int64_t us);
    // These answer only once prepared, else 0 (or empty).
    virtual int64_t getCurrentPositionUs();
    virtual int64_t getDurationUs();
    virtual int64_t getPlayableDurationUs();
    virtual std::shared_ptr<VeloraMetaData> getVeloraMetaData();
    // 0 while unknown: no video track, or no size in its metadata.
    virtual int32_t getVideoWidth();
    virtual int32_t getVideoHeight();
    // Before prepare the values wait in the instance settings.
    virtual bool setVolume(float left, float right);
    virtual bool smoothSwitchVideo(const std::string& uri, const StringMap& headers, const StringMap& options);
    // Stops, then hands the wrapper to deferred destruction.
    virtual void release();

    // Smooth switching (media_player_wrapper_switch.cpp). The time-out task id.
    static const int32_t ID_SWITCH_CHECK_TIME_OUT;
    static constexpr int64_t kDefaultSwitchMaxDurationUs = 8000000;
    // Current core reached its target time: the switch point may be there.
    void onPlayTargetBuffer(MediaPlayer* player, int64_t bufferTimeUs) override;
    // The second player's observer reports.
    void onSwitchPrepareEnd(MediaPlayer* player, int result);
    void onSwitchPlayerReady(MediaPlayer* player);
    // The switch check; also the time-out task.
    void doSwitchIfNeeded();
    // Moves the outputs to a prepared second player; false without one.
    bool doSwitchPlayer(bool perfect, int64_t targetPositionUs);
    // Ends a switch: statistics, pending options, the notification.
    void onSwitchEnd(const std::string& url, int errorCode, int extra, bool perfect);
    int32_t switchPrepareState();
    std::shared_ptr<MediaPlayer> switchPlayer();
    int64_t switchMaxDurationUs();
    std::string switchErrorCodes();

    // True for the interrupted results, or once a stop began.
    bool isInterrupted(int result) const;
    bool isStopped() const { return _stopped.load(); }
    int32_t prepareState() const { return _prepareState.load(); }
    const std::shared_ptr<velora::VeloraSettings>& settings() const { return _settings; }
    // The current core player (tests and the subclass).
    std::shared_ptr<MediaPlayer> mediaPlayer();
    turbo::refcount_ptr<velora::VideoConsumer> videoConsumer();
    turbo::refcount_ptr<velora::AudioConsumer> audioConsumer();
    int64_t userPlayBeginTimeUs();

    // Notifications and platform answers, implemented by the instance.
    virtual void callOnSwitchVideoDoneOld(int result) = 0;
    virtual void callOnSmoothSwitchVideoEnd(const std::string& uri, int result, int extra) = 0;
    virtual void callOnPrepared() = 0;
    virtual std::string getStringExtValue(const std::string& key) = 0;
    virtual bool callUploadStat(velora::VeloraStat* stat) = 0;
    virtual void callOnErrorOfStream(int what, int extra) = 0;
    virtual void callOnEndOfStream() = 0;
    virtual void callOnBufferingStateUpdate(bool buffering) = 0;
    virtual bool requestNewSurfaceForSwitchingVideoConsumer(bool flag) = 0;
    virtual turbo::refcount_ptr<velora::AudioConsumer> callCreateAudioConsumer() = 0;
    virtual turbo::refcount_ptr<velora::VideoConsumer> callCreateVideoConsumer(bool nativeRender) = 0;

    // The wrapper's own observer entries.
    void onEndOfStream(MediaPlayer* player) override;
    void onErrorOfStream(MediaPlayer* player, int what, int extra) override;
    void onPrepareEnd(MediaPlayer* player, bool isAsync, int result) override;
    void onBufferingStateUpdate(MediaPlayer* player, bool start) override;
    void onDowngradedToSwDecoder(MediaPlayer* player) override;

    // Deferred destruction.
    bool readyForDestroy() override;
    std::string getDescribeInfo() override;

    // Statistics of a finished play: the wrapper's figures, then the host.
    virtual void upload(velora::VeloraStat* stat);
    void upload(const std::shared_ptr<velora::VeloraStat>& stat) override;

    // Platform delegate: the current core player gets the real consumers
    // (made once), any other player placeholders or consumers of its own.
    turbo::refcount_ptr<velora::VideoConsumer> createAndSetVideoConsumer(MediaPlayer* player,
                                                                         bool nativeRender) override;
    turbo::refcount_ptr<velora::AudioConsumer> createAndSetAudioConsumer(MediaPlayer* player) override;
    // Replaces the audio consumer on the wrapper's loop; whether it was posted.
    bool recreateAndSetAudioConsumerAsyncPosted(bool startIfPlaying);
    void recreateAndSetAudioConsumerAsync(bool startIfPlaying) override;
    // The platform's hardware decoder for a track that the hardware-decoding
    // options sent to it; empty while stopping or without a track.
    std::shared_ptr<velora::MediaDecoder> createVideoHardwareDecoder(
        const std::shared_ptr<velora::MediaDecoderAssistant>& assistant, AVCodecContext* ctx,
        const AVCodec* codec) override;

protected:
    // Called once by release; hands the wrapper to deferred destruction.
    virtual void handOffForDestruction();
    // Makes a core player for a source: the current one at prepare and the
    // second one of a switch. Empty when it cannot be made.
    virtual std::shared_ptr<MediaPlayer> createCorePlayer(const std::string& url);
    // The internal stop; false when it ran already.
    bool stopInternal();
    // The replacement of the audio consumer, on the wrapper's loop.
    void recreateAndSetAudioConsumerSync(bool startIfPlaying);

private:
    // The quick refusal without the lock: a stop began; logs it.
    bool isStopping() const;
    // _playerLock held: logs why and answers true when no core may be touched.
    bool isPlayerInvalid() const;
    // The configuration strings go into the settings.
    void initConfig();
    int initMediaPlayer(const StringMap& headers);
    // _playerLock held.
    int initMediaPlayerBaseLocked(const std::shared_ptr<MediaPlayer>& player, const StringMap& headers);
    void onPrepareSuccess(MediaPlayer* player, bool notify);
    // The gate of the getters: valid and prepared; the core under the lock.
    template <class Fn>
    auto whenPrepared(Fn&& fn, decltype(fn(std::declval<MediaPlayer&>())) neutral);
    int32_t videoSizeEntry(int32_t key);
    // _playerLock held.
    int initSwitchMediaPlayerLocked(const std::string& url, const StringMap& headers);
    void retireSwitchObserverLocked();
    // Detaches and interrupts a core, then stops it on a pool worker.
    static void releasePlayer(std::shared_ptr<MediaPlayer> player);
    int64_t nowUs() const { return _clock->nowUs(); }

    const std::shared_ptr<const turbo::Clock> _clock;
    std::shared_ptr<velora::VeloraSettings> _settings;

    std::mutex _consumerLock;
    turbo::refcount_ptr<velora::VideoConsumer> _videoConsumer;  // under _consumerLock and _playerLock
    turbo::refcount_ptr<velora::AudioConsumer> _audioConsumer;  // under _consumerLock and _playerLock
    // Every filter command in order (key, value), under _consumerLock: a
    // consumer made later (the first, or one that takes over) gets them all.
    std::vector<std::pair<std::string, std::string>> _filterCommands;
    // Hands the filter commands to `consumer` when it has a filter chain.
    void applyFilterCommandsLocked(velora::VideoConsumer* consumer);

    std::mutex _playerLock;
    std::shared_ptr<MediaPlayer> _mediaPlayer;  // under _playerLock
    std::atomic<int32_t> _prepareState{kPrepareNone};
    std::string _url;    // set by prepare before the core exists
    StringMap _headers;  // idem
    std::atomic<int64_t> _initPlaybackTimeUs{0};
    int64_t _instanceBornTimeUs = 0;
    int64_t _userPlayBeginTimeUs = -1;  // under _playerLock

    std::atomic<bool> _isBuffering{false};
    std::atomic<bool> _interrupted{false};  // written under _playerLock
    std::atomic<bool> _stopped{false};
    std::atomic<bool> _isReleased{false};
    std::atomic<int64_t> _stopTimeUs{-1};
    bool _preparedAsync = true;  // under _playerLock

    // Smooth switch; under _playerLock unless atomic.
    std::shared_ptr<MediaPlayer> _switchPlayer;
    std::string _switchUrl;
    std::unique_ptr<SwitchMediaPlayerObserver> _switchObserver;
    // A second player may still be reporting to an observer that went out
    // of use: they stay until the wrapper goes.
    std::vector<std::unique_ptr<SwitchMediaPlayerObserver>> _retiredSwitchObservers;
    // A consumer made for the second player itself (not a placeholder).
    turbo::refcount_ptr<velora::VideoConsumer> _switchOwnVideoConsumer;
    turbo::refcount_ptr<velora::AudioConsumer> _switchOwnAudioConsumer;
    std::atomic<int32_t> _switchPrepareState{0};
    std::atomic<int64_t> _switchStartTimeUs{0};
    int64_t _switchMaxDurationUs = kDefaultSwitchMaxDurationUs;
    std::atomic<bool> _targetBufferReached{false};
    bool _switchPlayerReady = false;
    std::map<std::string, std::string> _pendingSwitchSettings;
    std::atomic<bool> _oldSwitchApi{false};
    // The switch figures are read by upload, which the core calls while
    // stop holds _playerLock: they have a lock of their own.
    std::mutex _switchStatLock;
    std::string _switchErrorCodes;  // under _switchStatLock
    std::atomic<int32_t> _switchCount{0};
    std::atomic<int32_t> _switchInterruptCount{0};
    std::atomic<int32_t> _switchSuccessCount{0};
    std::atomic<int32_t> _switchSuccessPerfectCount{0};
    std::atomic<int32_t> _switchInBufferingCount{0};

    // Configuration strings; set from the host's thread only.
    std::string _extInfo;
    std::string _veloraArgv;
    std::once_flag _argsAppliedForGet;

    // Last: its tasks capture this.
    turbo::TaskQueue _taskQueue;
};

}  // namespace r2
