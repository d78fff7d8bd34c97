#pragma once

// The core of one playback of one source: owns the data source, the video and
// audio track players and the play's statistics; prepares (on its own
// "velora_Prepare" looper or the caller's thread), starts, plays, pauses,
// seeks and stops; and relays every event to its MediaPlayerObserver on the
// main queue ("velora_Main", shared by every player of the process), in post
// order. Relays are callable from any thread and never block; once stop has
// run they are dropped. Control calls come from the owner's thread.
//
// Locks are taken in the order init, control, then timing or subtitle.
//
//   auto player = std::make_shared<r2::MediaPlayer>(url, &delegate, &stats, settings);
//   player->setObserver(&observer);
//   player->setPlayerBornTimeUs(now);
//   player->prepare(true, 0);      // onPrepareEnd(player, true, 0) follows
//   player->notifyOnPrepared(now);
//   player->startMediaTrackAndDataSource();
//   player->start();
//   player->play();
//   ...
//   player->stop(false);

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/addons/black_margin_detector.h"
#include "ostreo/r2/src/addons/preview_info_processor.h"
#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/trackplayer/default_subtitle_player.h"
#include "ostreo/r2/src/source/ffmpeg_data_source.h"
#include "ostreo/r2/src/buffer/media_meta_data.h"
#include "ostreo/r2/src/consumer/media_player.h"
#include "ostreo/r2/src/trackplayer/media_track_player.h"
#include "ostreo/r2/src/player/media_player_observer.h"
#include "ostreo/r2/src/player/player_delegates.h"
#include "ostreo/r2/src/addons/preview_image_generator.h"
#include "ostreo/r2/src/player/velora_meta_data.h"
#include "ostreo/r2/src/stat/statistics_collector.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/clock.h"
#include "ostreo/turbo/looper.h"
#include "ostreo/turbo/refcount_ptr.h"
#include "ostreo/turbo/task_queue.h"

namespace velora {
class VeloraBTypeFeature;
class VeloraControlCmd;
class VeloraSettings;
class VeloraStrUpdateListener;
}  // namespace velora

namespace r2 {

// Where a player's time, loopers, tracks and track players come from: the
// process's defaults, or in tests a hand-driven clock and test loopers.
struct MediaPlayerContext {
    using VideoPlayerFactory = std::function<turbo::refcount_ptr<velora::VideoTrackPlayer>(
        std::shared_ptr<velora::MediaTrack>, turbo::refcount_ptr<velora::VideoConsumer>)>;
    using AudioPlayerFactory = std::function<turbo::refcount_ptr<velora::AudioTrackPlayer>(
        std::shared_ptr<velora::MediaTrack>, turbo::refcount_ptr<velora::AudioConsumer>)>;

    std::shared_ptr<const turbo::Clock> clock;
    // The looper of the main queue.
    std::shared_ptr<turbo::Looper> mainLooper;
    // A queue (not started) on an unshared looper of that name.
    std::function<turbo::TaskQueue(const std::string&)> makeQueue;
    velora::FFmpegMediaTrackFactory trackFactory;
    VideoPlayerFactory makeVideoPlayer;
    AudioPlayerFactory makeAudioPlayer;
    // The thumbnail generator for an instance id; may answer empty (no
    // thumbnails).
    std::function<std::shared_ptr<PreviewImageGenerator>(const std::string&)> makePreviewImageGenerator;

    // Steady clock, "velora_Main", the looper registry, decoding tracks and
    // the default track players.
    static MediaPlayerContext defaults();
};

class MediaPlayer final : public velora::MediaTrackPlayer::Observer,
                          public velora::CommonParamGetter,
                          public velora::MediaPlayer,
                          public velora::DataSourcePlayer,
                          public velora::PreviewInfoProcessor::Player {
public:
    // Bits of the state word. They change under _controlMutex (Buffering on
    // the main queue alone) and are read without a lock.
    //
    // The four life bits move in one order:
    //   (none)                          made, or preparing; only Buffering may join
    //   Initialized                     prepared: the track players are initialised
    //   Initialized|Starting            start() is starting the track players
    //   Initialized|Started             started: paused, or not playing yet
    //   Initialized|Started|Playing     playing
    //   Initialized|Started[|Playing]|Stopping
    //                                   stop() is stopping the tracks; it then clears
    //                                   Started, Playing and Stopping at once, under
    //                                   the same lock, and the player is stopped for
    //                                   good (_isStoped)
    // Playing never stands without Started, Starting never with Started, and
    // nothing is set after stop() has returned.
    // Buffering: the data source waits for data; it may join any life state.
    // play() while buffering answers true without setting Playing.
    // The per-track bits mean something only for a track player that exists:
    //   *Ended     the track reached its end; cleared by start(), by a loop's
    //              restart and when the end of the stream is reported
    //   *SeekDone  the track finished the seek under way; all three cleared when
    //              a seek begins, and the seek completes once every existing
    //              track has its bit
    //   *Error     the track failed; never cleared: once every existing track
    //              has failed the player pauses and reports the error
    static constexpr uint32_t kStateInitialized = 0x1;
    static constexpr uint32_t kStateStarted = 0x2;
    static constexpr uint32_t kStatePlaying = 0x4;
    static constexpr uint32_t kStateStopping = 0x8;
    static constexpr uint32_t kStateBuffering = 0x10;
    static constexpr uint32_t kStateVideoEnded = 0x20;
    static constexpr uint32_t kStateAudioEnded = 0x40;
    static constexpr uint32_t kStateSubtitleEnded = 0x80;
    static constexpr uint32_t kStateEndedBits = kStateVideoEnded | kStateAudioEnded | kStateSubtitleEnded;
    static constexpr uint32_t kStateVideoSeekDone = 0x200000;
    static constexpr uint32_t kStateAudioSeekDone = 0x400000;
    static constexpr uint32_t kStateSubtitleSeekDone = 0x800000;
    static constexpr uint32_t kStateSeekDoneBits = kStateVideoSeekDone | kStateAudioSeekDone | kStateSubtitleSeekDone;
    static constexpr uint32_t kStateVideoError = 0x1000000;
    static constexpr uint32_t kStateAudioError = 0x2000000;
    static constexpr uint32_t kStateSubtitleError = 0x4000000;
    static constexpr uint32_t kStateStarting = 0x8000000;

    // Play status reported in the statistics.
    static constexpr int32_t kPlayStatusInitializing = 1;
    static constexpr int32_t kPlayStatusPrepared = 2;
    static constexpr int32_t kPlayStatusPlaying = 4;
    static constexpr int32_t kPlayStatusPaused = 5;
    static constexpr int32_t kPlayStatusBuffering = 6;
    static constexpr int32_t kPlayStatusSeeking = 7;
    static constexpr int32_t kPlayStatusCompleted = 8;

    // Result codes.
    static constexpr int kErrorPrepareTask = velora::status::kErrorPrepareTask;
    static constexpr int kErrorStoppedBeforePrepare = velora::status::kErrorInterrupted;
    static constexpr int kErrorNoTrack = velora::status::kErrorNoTrack;
    static constexpr int kErrorNoVideoConsumer = velora::status::kErrorNoVideoConsumer;
    static constexpr int kErrorStart = velora::status::kErrorStart;
    static constexpr int kErrorNoAudioConsumer = velora::status::kErrorNoAudioConsumer;
    static constexpr int kErrorNoAudioOutput = velora::status::kErrorNoAudioOutput;

    // The buffering that the data source starts for a seek.
    static constexpr int64_t kBufferingReasonSeek = 15;

    MediaPlayer(std::string datasourceName, velora::PlatformDelegate* platformDelegate,
                velora::StatisticsProvider* statProvider, std::shared_ptr<velora::VeloraSettings> settings,
                MediaPlayerContext context = MediaPlayerContext::defaults());
    ~MediaPlayer() override;
    MediaPlayer(const MediaPlayer&) = delete;
    MediaPlayer& operator=(const MediaPlayer&) = delete;

    // The observer; null detaches. Not owned.
    void setObserver(velora::MediaPlayerObserver* observer);

    // Construction and preparation.
    void setPlayerBornTimeUs(int64_t timeUs);
    int64_t getPlayerBornTimeUs() override { return _playerBornTimeUs.load(); }
    int prepare(bool async, int64_t startTimeUs);
    int init(int64_t startTimeUs);
    int initInternal(int64_t startTimeUs);
    void notifyOnPrepared(int64_t timeUs);
    // Tells the download side that the owner begins to stop.
    void notifyPlayerStopBegin();
    void startMediaTrackAndDataSource();
    int64_t getDurationUs();
    int64_t getVideoDurationUs() override;
    int64_t getPlayableDurationUs();
    std::shared_ptr<velora::MediaTrack> getDefaultVideoTrack();
    void setVideoPlayer(turbo::refcount_ptr<velora::VideoTrackPlayer> player);
    void setAudioPlayer(turbo::refcount_ptr<velora::AudioTrackPlayer> player);
    turbo::refcount_ptr<velora::SubtitleTrackPlayer> getSubtitlePlayer();
    int32_t getSubtitlePlayerIndex();
    void destroySubtitlePlayer(const turbo::refcount_ptr<velora::SubtitleTrackPlayer>& player);

    // Control.
    int32_t start();
    bool play();
    bool pause(bool fromUser);
    void stop(bool quiet);
    bool isStarted() const { return (_state.load() & kStateStarted) != 0; }
    bool isPlaying() override;
    bool isFirstPlayHappened() override { return _firstPlayHappened.load(); }
    void setVolume(float left, float right);
    void setPlaybackSpeed(float speed, bool forceForLive) override;
    bool isAllowFastBufferEnd() override;
    int64_t getPositionUs(bool flag);
    int64_t getMediaPlayerPositionUs() override { return getPositionUs(false); }
    int64_t getCurrentPositionUs() override { return getPositionUs(false); }
    std::shared_ptr<velora::VeloraStat> getVeloraStat() override { return _stat; }
    int64_t getSeekStartTimeUs() override;
    int64_t getCurrentPts();
    int64_t getMasterTimeUs(int64_t timeUs);
    int64_t getMasterTimeUs() override { return getMasterTimeUs(-1); }
    float getMediaFPS();
    float _calculateRenderFps(int64_t durationUs);
    void interruptBlockingCalls();
    bool isInterruptBlockingCalls();
    void onRealPlayStart();
    void postGifRecord(const char* path);
    bool postJpgCut(const char* path);

    // Seeking.
    bool seekTo(int64_t timeUs, bool isInner, bool precise);
    bool seekToInner(int64_t timeUs, bool precise);
    bool seekToInner(int64_t timeUs) override { return seekToInner(timeUs, false); }
    bool isSeeking() const { return _seekTargetUs.load() >= 0; }
    void seekFinished() override;
    void seekCompleted(int32_t mediaType) override;
    void onSeekPreRender(velora::MediaTrackPlayer* player, int64_t timeUs) override;
    void onSeekOver(velora::MediaTrackPlayer* player, int64_t timeUs) override;
    void seekStarted(velora::MediaTrackPlayer* player, int64_t timeUs) override;

    // Track-player callbacks.
    void endOfStream(velora::MediaTrackPlayer* player) override;
    void errorOfStream(velora::MediaTrackPlayer* player, int32_t code) override;
    void stateChanged(velora::MediaTrackPlayer* player) override;
    void stopped(velora::MediaTrackPlayer* player) override;
    void onFirstPlay(velora::MediaTrackPlayer* player, int64_t timeUs) override;
    void onDowngradedToSwDecoder(velora::MediaTrackPlayer* player) override;
    void videoSizeChanged(int32_t width, int32_t height) override;
    bool getPreferredAudioParams(int32_t& sampleFormat, int32_t& channelLayout, int32_t& sampleRate) override;

    // Relays: post to the main queue and return.
    void onCachedPositionsUpdate(std::shared_ptr<std::map<int, int>> positions, bool flag) override;
    void onPreviewTsDownloaded(const std::string& info) override;
    void onFileDownloadFailed(int code, int64_t value, const std::string& info);
    void onInterceptRequest(const std::string& info);
    void onAddPluginSubtitle(std::shared_ptr<velora::PluginSubtitle> subtitle, int result);
    void onAdaptiveStreamSwitch(int kind, int steps, const std::string& info) override;
    void onReceivedResolutionInfo(const std::string& info);
    void onSpecificDataDownloadCompleted(const std::string& info);
    void onSuggestSwitchSameSource(int type, int reason, const std::string& detail) override;
    void onSwitchSameSourceResult(int value1, int value2);
    void onDownloadedBytesUpdate(int64_t bytes) override;
    void onBitRateUpdate(int bitRate) override;
    void bufferingUpdate(int32_t percent) override;
    void wholeFileBufferPercent(int percent);
    void bufferingStateUpdate(bool start, int64_t reason) override;
    void downloadRateChange(int rate);
    void onDownloadSpeed(int speed);
    void onRetry(int value1, int value2);
    void onT3(int64_t t3Ms, int64_t startMs, int64_t endMs) override;
    void notifyFirstPreRender(int64_t timeUs) override;
    void notifyFirstRender(int64_t timeUs) override;
    void firstRenderAfterSurfaceChanged() override;
    void onSEIFramePlayed(velora::MediaTrackPlayer* player, std::shared_ptr<velora::VideoSEIInfo> info,
                          int64_t timeUs) override;
    void onPlayTargetBuffer(int64_t bufferTimeUs) override;
    void dropFrame(int32_t lagMs) override;
    void videoLatency(int latency);
    // The first frame was shown: the data source hears it once per player.
    void notifyDataSourceT3Event();
    // The data source's numbered messages, as the relays above.
    void onDataSourceMessage(int32_t code, int64_t ext1, int64_t ext2, const std::string& text) override;
    // Synchronous: asks the observer on the caller's thread; always 0.
    int getProxyInfo(const std::string& url, int& proxy, std::string& host, int& port,
                     std::string& authorization) override;
    std::map<std::string, std::shared_ptr<velora::PluginSubtitle>> getPluginSubtitleMap();
    // Synchronous: the data source's preview samples (the preview processor asks).
    void getPreviewInfos(velora::PreviewInfoProcessor::PreviewSamples& samples) override;
    // Checks again, on the main queue, whether the preview information of a
    // local copy is to be generated; the text is not used.
    void enableNotifyPreviewInfo(const std::string& text);

    // The data source's questions.
    std::shared_ptr<velora::MediaDecoder> createVideoHardwareDecoder(
        const std::shared_ptr<velora::MediaDecoderAssistant>& assistant, AVCodecContext* ctx,
        const AVCodec* codec) override;
    void notifyFirstDecodedFrameTimeUs(int64_t timeUs, bool isVideo) override;

    // Add-on features, set up from instance commands on the caller's thread.
    // Thumbnails: the generator is made on the first request and kept.
    void generatePreviewImage(const std::string& request);
    // Pauses (true) or resumes the background download.
    void stopCaching(bool stop);
    bool isUseHardwareDecoder();
    // A new black-border detector for the video output, from
    // "name=value&..." parameters; bad pieces leave the defaults.
    void initBlackMarginDetector(const std::string& parameters);
    // From the video output's render thread: reported to the observer at once.
    void notifyDetectingBlackMarginResult(velora::BlackMarginDetector::DetectBlackMarginResult result);
    void setAudioFilter(const std::string& filter);
    void setDetectNoiseArgs(const std::string& args);
    // From the audio track's thread: reported to the observer at once.
    void notifyDetectNoiseResult(float result) override;
    struct BlackMarginParams {
        int startTimeUs = 0;
        int intervalUs = 3000000;
        int detectCount = 5;
        float lineNonBlackThreshold = 0.2f;
        float pixelBlacknessThreshold = 0.9f;
        bool operator==(const BlackMarginParams&) const = default;
    };
    static BlackMarginParams parseBlackMarginParams(const std::string& text);
    static std::string blackMarginResultText(const velora::BlackMarginDetector::DetectBlackMarginResult& result);
    std::shared_ptr<PreviewImageGenerator> previewImageGenerator();
    // Whether the preview information processor has been made.
    bool hasPreviewInfoProcessor();

    // Instance commands and live queries by option key; unknown command keys
    // do nothing, unknown queries are answered by the instance settings.
    void setVeloraSetting(const std::string& key, const std::string& value);
    std::string getVeloraSetting(const std::string& key, const std::string& defaultValue);
    void setTargetTimeUs(int64_t timeUs);
    void repeatRenderLastFrame(int64_t durationUs);
    void setUserPlayBeginTimeUs(int64_t timeUs);
    void setContainerVisible(bool visible);
    void statCurrentVisibilityDuration(int64_t nowMs);
    velora::StatisticsCollector& getStatisticsCollector() { return _statisticsCollector; }
    std::shared_ptr<velora::VeloraControlCmd> getCurrentBufferControlCmd() override;
    void* getPlatformContext() override {
        return _platformDelegate != nullptr ? _platformDelegate->getPlatformContext() : nullptr;
    }
    int32_t manualStatCount() const { return _manualStatCount.load(); }
    int64_t visibleTotalMs();

    // What the player plays; empty unless prepared and not stopped.
    VeloraMetaData getVeloraMetaData();

    // Ends the record with the result and reason and hands it to the
    // statistics provider; the first "play_end" makes it final.
    void setStatResultAndUpload(int result, const std::string& reason);
    // The control-command summary of the play.
    void statControlCmdResult();
    // Appends one "type;age us;result;charset[;raw input]" line.
    void statAddPluginSubtitleResult(const std::shared_ptr<velora::PluginSubtitle>& subtitle, int result);
    // The wrapper turns the record off for a player it prepares for a switch.
    void setDisableStat(bool disable) { _disableStat = disable; }
    void setLowMemory(bool lowMemory) { _isLowMemory = lowMemory; }
    // Figures of the precise seek in progress, read when it is over.
    void setStatIsPreciseSeek(bool precise) { _preciseSeek = precise; }
    void setStatPreciseSeekActualDecodeDuration(int64_t ms) { _preciseSeekActualDecodeMs = ms; }
    void setStatPreciseSeekEstimateDecodeDuration(int64_t ms) { _preciseSeekEstimateDecodeMs = ms; }
    void setStatPreciseSeekTimeDistance(int64_t ms) { _preciseSeekTimeDistanceMs = ms; }
    int32_t preciseSeekCount() const { return _preciseSeekCount.load(); }
    // Option names left out of the record, and how option values appear in it.
    static bool isCredentialOption(const std::string& name);
    static std::string reportedOptionValue(const std::string& value);

    // Smooth switch: this player takes over the other's outputs (and the
    // other this player's). Called by the owner, never on one player twice
    // at once.
    void exchangeVideoConsumer(MediaPlayer& other);
    void exchangeAudioConsumer(MediaPlayer& other);
    // Wires a freshly made video output into the running video player.
    void setNewVideoConsumer(turbo::refcount_ptr<velora::VideoConsumer> consumer);

    // Track selection and plug-in subtitles.
    bool addSubtitle(std::shared_ptr<velora::PluginSubtitle> subtitle);
    bool postAddSubtitle(std::shared_ptr<velora::PluginSubtitle> subtitle);
    void addPluginSubtitle(const std::shared_ptr<velora::PluginSubtitle>& subtitle);
    turbo::refcount_ptr<velora::SubtitleTrackPlayer> createAndInitSubtitlePlayer();
    bool selectSubtitle(int trackIndex);
    bool selectAudioTrack(int trackIndex);
    // 100 for the same plug-in subtitle, else 75 for the title plus 25 for the
    // language.
    static int calcMatchScore(const std::shared_ptr<velora::MediaTrack>& candidate,
                              const std::shared_ptr<velora::MediaTrack>& last);
    bool selectBestMatchTrack(const std::shared_ptr<velora::MediaTrack>& last);
    void selectPluginTrackAfterPluginsAdded(const std::string& pluginId, unsigned trackType);
    void postSelectPlugin(int trackIndex);
    int32_t subtitleSelectCount() const { return _subtitleSelectCount.load(); }
    int32_t audioSelectCount() const { return _audioSelectCount.load(); }
    int32_t pluginSubtitleAddCount() const { return _pluginSubtitleAddCount.load(); }

    // Queries for owners and tests.
    uint32_t state() const { return _state.load(); }
    int32_t playStatStatus() const { return _playStatStatus.load(); }
    bool isPrepared() const { return _isPrepared.load(); }
    bool isStoped() const { return _isStoped.load(); }
    bool isLive() const { return _isLive.load(); }
    float playbackSpeed() const { return _playbackSpeed.load(); }
    int32_t loopPlayCount() const { return _loopPlayCount.load(); }
    int32_t forceLoadingCount() const { return _forceLoadingCount.load(); }
    const std::shared_ptr<velora::VeloraStat>& stat() const { return _stat; }
    const std::shared_ptr<velora::FFmpegDataSource>& dataSource() const { return _dataSource; }
    turbo::refcount_ptr<velora::VideoTrackPlayer> videoPlayer() const;
    turbo::refcount_ptr<velora::AudioTrackPlayer> audioPlayer() const;
    velora::MediaMetaData& metaData() { return _metaData; }
    int64_t nowUs() const { return _context.clock->nowUs(); }

    // Seek figures for the statistics.
    struct SeekCounters {
        int32_t startCount = 0, innerStartCount = 0, inBufferingCount = 0, preRenderCount = 0;
        int32_t overCount = 0, innerOverCount = 0, slow4sCount = 0, slow6sCount = 0;
        int64_t totalDurationUs = 0, innerTotalDurationUs = 0;
        int32_t jumpBackCount = 0, jumpForwardCount = 0;
        int64_t jumpBackTotalUs = 0, jumpForwardTotalUs = 0;
    };
    SeekCounters seekCounters();

private:
    // Main-queue handlers.
    void _onPrepareEnd(bool async, int result);
    void _onEndOfStream(velora::MediaTrackPlayer* player);
    void _onErrorOfStream(velora::MediaTrackPlayer* player, int32_t code);
    void _onSeekFinished();
    void _onSeekCompleted(int32_t mediaType);
    void _onBufferingStateUpdate(bool start, int64_t reason);
    void _onAddPluginSubtitle(std::shared_ptr<velora::PluginSubtitle> subtitle, int result);
    // With "rw.instance.enable_preview_scheduler" = 1 and a local path: the
    // processor (made once) generates the preview information once.
    void notifyPreviewInfoIfNeeded();

    // Posts fn(observer) to the main queue; with underLock the observer lock
    // is held around the call.
    void postToObserver(bool underLock, std::function<void(velora::MediaPlayerObserver&)> fn);
    bool postMain(std::function<void()> fn);
    velora::MediaPlayerObserver* observer() const { return _observer.load(); }

    int prepareTask(bool async, int64_t startTimeUs);
    // Records a preparation failure and returns it.
    int failPrepare(int code);
    void _setTimeSourceForSubtitlePlayerIfNeeded(const turbo::refcount_ptr<velora::SubtitleTrackPlayer>& player);
    void _updateMetaData();
    static int64_t durationOf(velora::MediaTrackPlayer* player);
    static int64_t lastPositionOf(velora::MediaTrackPlayer* player);
    std::shared_ptr<velora::FFmpegMediaTrack> defaultTypedTrack(int32_t type);
    int64_t streamStartTimeOf(velora::MediaTrackPlayer* player);
    // A track player's consumer seen as a video consumer, held while used.
    struct VideoConsumerHold {
        turbo::refcount_ptr<velora::MediaConsumer> holder;
        velora::VideoConsumer* consumer = nullptr;
        velora::VideoConsumer* operator->() const { return consumer; }
        explicit operator bool() const { return consumer != nullptr; }
    };
    static VideoConsumerHold videoConsumerOf(velora::MediaTrackPlayer* player);
    // _visibilityMutex held: records the period since the last change.
    void statVisibilityLocked(int64_t nowMs);
    void statSeekFigures();
    void statSlowTasks();
    // Starts the plug-in subtitle queue on first use; false when it cannot run.
    bool ensurePluginSubtitleQueue();
    void setStateBits(uint32_t bits) { _state.fetch_or(bits); }
    void clearStateBits(uint32_t bits) { _state.fetch_and(~bits); }
    bool hasState(uint32_t bits) const { return (_state.load() & bits) != 0; }

    // Live players of the process (statistics); every constructor and destructor.
    // Threads: "the host thread" calls the public methods; the main queue runs the
    // handlers and the observer; the prepare queue runs an asynchronous preparation.
    // The player owns what it holds unless a line says otherwise. Atomics are read on
    // every thread; other members are guarded by the lock their line names.
    static std::atomic<int32_t> _sInstanceCount;

    // Clock, queue makers, main looper and track factory given by the owner; fixed.
    const MediaPlayerContext _context;
    // The media URL or path this player plays; fixed.
    const std::string _datasourceName;
    // The instance's settings, shared with the data source and the host; fixed.
    const std::shared_ptr<velora::VeloraSettings> _settings;
    // The host's factory of consumers and hardware decoders; not owned, outlives the player.
    velora::PlatformDelegate* const _platformDelegate;
    // Receives the statistics upload; not owned, outlives the player.
    velora::StatisticsProvider* const _statProvider;
    // Feature switches of the settings, taken at construction.
    std::shared_ptr<velora::VeloraBTypeFeature> _btypeFeature;
    // When the host made the player, as the host said.
    std::atomic<int64_t> _playerBornTimeUs{0};

    // The play's statistics, made at construction; itself thread-safe.
    std::shared_ptr<velora::VeloraStat> _stat;
    // The data source this player owns, made at construction; stopped by stop.
    std::shared_ptr<velora::FFmpegDataSource> _dataSource;
    // Registered weakly with the settings; forwards to the data source.
    std::shared_ptr<velora::VeloraStrUpdateListener> _strListener;
    // Written by preparation and setAudioPlayer; read from callbacks as they are.
    turbo::refcount_ptr<velora::VideoTrackPlayer> _videoPlayer;
    turbo::refcount_ptr<velora::AudioTrackPlayer> _audioPlayer;
    mutable std::mutex _playersMutex;  // guards the two references while they change
    // The subtitle track player, made by selectSubtitle; under _subtitleMutex.
    turbo::refcount_ptr<velora::SubtitleTrackPlayer> _subtitlePlayer;
    // Collects the track players' figures into _stat; owned.
    velora::StatisticsCollector _statisticsCollector;
    // The track players' metadata, gathered by _updateMetaData after preparation.
    velora::MediaMetaData _metaData;
    // Guards _previewImageGenerator.
    std::mutex _previewImageMutex;
    // Makes preview images on the host's request, made on first use; under _previewImageMutex.
    std::shared_ptr<PreviewImageGenerator> _previewImageGenerator;
    // Guards _previewInfoProcessor.
    std::mutex _previewInfoMutex;
    // Builds the preview information of a local file, made once; under _previewInfoMutex.
    std::shared_ptr<velora::PreviewInfoProcessor> _previewInfoProcessor;

    // The host's event sink, not owned; set and cleared by the host under _observerMutex, called on the main queue.
    std::atomic<velora::MediaPlayerObserver*> _observer{nullptr};

    // The state word: the kState bits above.
    std::atomic<uint32_t> _state{0};
    // stop has run; set by the host thread, read everywhere.
    std::atomic<bool> _isStoped{false};
    // Play status of the statistics (initializing, prepared, playing, paused, buffering, completed).
    std::atomic<int32_t> _playStatStatus{0};
    // Preparation succeeded; set on the prepare queue.
    std::atomic<bool> _isPrepared{false};
    // The data source is a live stream; set by preparation.
    std::atomic<bool> _isLive{false};
    // The first frame (video, or audio without video) has played.
    std::atomic<bool> _firstPlayHappened{false};
    // A loop restart is under way until its buffering ends.
    std::atomic<bool> _loopProgress{false};
    // The last pause came from the user, not from the player.
    std::atomic<bool> _pausedFromUser{false};
    // Playback speed the host set, applied to the track players.
    std::atomic<float> _playbackSpeed{1.0f};
    // Volumes from the settings, applied to the audio player once it exists; -1 for none.
    std::atomic<float> _pendingLeftVolume{-1.0f};
    std::atomic<float> _pendingRightVolume{-1.0f};
    // Where preparation was asked to start.
    std::atomic<int64_t> _initialPlaybackTimeUs{0};
    // Loops played (statistics).
    std::atomic<int32_t> _loopPlayCount{0};

    // Seeking.
    // The last seek target, for the logs; -1 again after stop.
    std::atomic<int64_t> _currentPosition{-1};
    // The seek target that positions report until the seek ends, -1 when none.
    std::atomic<int64_t> _seekTargetUs{-1};
    // When the running seek began.
    int64_t _seekStartTimeUs = 0;  // under _timingMutex
    // The running seek was asked by the player itself, not the host.
    std::atomic<bool> _seekInner{false};
    // Last video position seen, reported while the video player has none.
    std::atomic<int64_t> _lastVideoPositionUs{-1};
    // Seek counts and details for the statistics.
    SeekCounters _seekCounters;  // under _timingMutex

    // Timing for the statistics.
    // When the player was made; set by the constructor, then read-only.
    int64_t _createTimeMs = 0;
    // When preparation began.
    std::atomic<int64_t> _initStartTimeMs{0};
    // From preparation to the first start, when bytes came by then.
    std::atomic<int64_t> _startToInitMs{0};
    // Network bytes downloaded by the first start.
    std::atomic<int64_t> _startNetworkBytes{0};
    // Time actually played, summed at each pause, buffering and the end.
    int64_t _realPlayDurationUs = 0;  // under _timingMutex
    // When the current stretch of playing began, -1 when not playing.
    int64_t _realPlayStartUs = -1;  // under _timingMutex
    // Guards the stuck-position check below.
    std::mutex _positionMutex;
    // Position at the last stuck-position check.
    int32_t _lastReportedPositionMs = 0;  // under _positionMutex
    // Second of that check.
    int32_t _lastPositionCheckS = 0;  // under _positionMutex
    // Times a stuck position forced a loading notice (statistics).
    std::atomic<int32_t> _forceLoadingCount{0};

    // Statistics switches.
    // The play-end statistics were taken; later takes are skipped.
    std::atomic<bool> _statPlayEnd{false};
    // The host turned statistics off.
    std::atomic<bool> _disableStat{false};
    // The host reported low memory (statistics).
    std::atomic<bool> _isLowMemory{false};
    // Precise-seek figures the host reports for the statistics (flag, decode times, distance).
    std::atomic<bool> _preciseSeek{false};
    std::atomic<int64_t> _preciseSeekActualDecodeMs{0};
    std::atomic<int64_t> _preciseSeekEstimateDecodeMs{0};
    std::atomic<int64_t> _preciseSeekTimeDistanceMs{0};
    // Precise seeks recorded, capped for the details.
    std::atomic<int32_t> _preciseSeekCount{0};

    // Track selection.
    // Host track calls counted for the statistics: plug-in subtitles added, subtitle and audio selections.
    std::atomic<int32_t> _pluginSubtitleAddCount{0};
    std::atomic<int32_t> _subtitleSelectCount{0};
    std::atomic<int32_t> _audioSelectCount{0};
    // Preparation ended, so plug-in subtitles may be added.
    std::atomic<bool> _pluginSubtitleReady{false};
    // _pluginSubtitleQueue has been started (on first use).
    std::atomic<bool> _pluginSubtitleQueueStarted{false};

    // Instance commands.
    // Statistics the host asked for by command (statistics).
    std::atomic<int32_t> _manualStatCount{0};
    // Guards _bufferControlCmds.
    std::mutex _controlCmdMutex;
    // Buffer control commands the host sent, the last one in force.
    std::vector<std::shared_ptr<velora::VeloraControlCmd>> _bufferControlCmds;
    // Guards the user play-begin time and the container's visibility periods below (host thread).
    std::mutex _visibilityMutex;
    // When the user's play began (the first one the host gives counts), -1 before.
    int64_t _userPlayBeginTimeUs = -1;  // under _visibilityMutex
    // The host's container is visible.
    bool _containerVisible = true;  // under _visibilityMutex
    // Start of the current visibility period, -1 before the play began.
    int64_t _visibilityChangeMs = -1;  // under _visibilityMutex
    // Visibility periods recorded (the first twenty go into the statistics).
    int32_t _visibilityPeriodCount = 0;  // under _visibilityMutex
    // Time the container was visible.
    int64_t _visibleTotalMs = 0;  // under _visibilityMutex

    // Relays.
    // Guards _cachedPositions.
    std::mutex _cachedPositionsMutex;
    // The cached ranges last relayed from the data source (start to end).
    std::shared_ptr<std::map<int, int>> _cachedPositions = std::make_shared<std::map<int, int>>();
    // Cost of the first pre-render, sent with the render-starting event.
    std::atomic<int64_t> _firstPreRenderCostUs{0};
    // The data source was told of the first render once; main queue only.
    bool _dataSourceT3Notified = false;
    // Plug-in subtitles that loaded or failed (statistics).
    std::atomic<int32_t> _pluginSubtitleSuccessCount{0};
    std::atomic<int32_t> _pluginSubtitleFailCount{0};
    // Guards _pluginSubtitleMap.
    std::mutex _pluginSubtitleMutex;
    // Plug-in subtitles by id, added by addPluginSubtitle and dropped when they fail.
    std::map<std::string, std::shared_ptr<velora::PluginSubtitle>> _pluginSubtitleMap;

    // Serializes preparation, the start of the track players and the data source, and stop.
    std::mutex _initMutex;
    // Serializes preparation's track set-up, their start, setAudioPlayer and start.
    std::mutex _controlMutex;
    // Guards _subtitlePlayer.
    std::mutex _subtitleMutex;
    // Held while the observer is set, cleared or called under lock.
    std::mutex _observerMutex;
    // Guards the seek and play-time figures marked with it.
    std::mutex _timingMutex;

    // Last members: their tasks capture `this`.
    // Loads plug-in subtitles; started on first use.
    turbo::TaskQueue _pluginSubtitleQueue;
    // Guards posting to and stopping _prepareQueue.
    std::mutex _prepareQueueMutex;
    // Runs an asynchronous preparation.
    turbo::TaskQueue _prepareQueue;
    // Runs the event handlers and every call to the observer.
    turbo::TaskQueue _mainQueue;
};

}  // namespace r2
