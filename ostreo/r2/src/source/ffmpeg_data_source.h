#pragma once

// The media data source of one played URI: opens the main input and, when
// configured, a separate audio input, makes one track per usable elementary
// stream, routes every packet the inputs read into its track's raw queue
// (one read in flight per input), and adds plug-in subtitle inputs while
// playing. Owned by the player core through a shared reference; inputs hold
// it weakly. It is its tracks' TrackSource: tracks call it from their decode
// queues and the track players' threads. init runs on the player's
// preparation thread; start, stop and the queries on the player's threads;
// routing on the inputs' threads. Stop it before its tracks go: a track that
// outlives the data source must not be used.
//
//   auto source = std::make_shared<FFmpegDataSource>(uri, settings, decodingTrackFactory());
//   if (source->init() == 0 && source->start()) { ... }
//   source->stop();

#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/source/ffmpeg_media_stream.h"
#include "ostreo/r2/src/source/ffmpeg_media_track.h"
#include "ostreo/r2/src/buffer/ffmpeg_packet_buffer.h"
#include "ostreo/r2/src/live/live_control_param.h"
#include "ostreo/r2/src/source/suggest_switch_same_source_manager.h"
#include "ostreo/r2/src/settings/velora_control_cmd.h"
#include "ostreo/r2/src/source/stream_auto_adapter.h"
#include "ostreo/r2/src/source/track_source.h"
#include "ostreo/turbo/clock.h"
#include "ostreo/turbo/task_queue.h"

struct AVCodecParameters;

namespace velora {

class PluginSubtitle;

// What the data source tells and asks of the player that owns it; called on
// the data source's threads, implementations only post.
class DataSourcePlayer {
public:
    virtual ~DataSourcePlayer() = default;
    virtual void seekFinished() = 0;
    // 0 without a duration.
    virtual int64_t getVideoDurationUs() = 0;
    // A numbered data-source message (retries 1007, download speed 1009, ...).
    virtual void onDataSourceMessage(int32_t /*code*/, int64_t /*ext1*/, int64_t /*ext2*/,
                                     const std::string& /*text*/) {}
    virtual void bufferingStateUpdate(bool /*start*/, int64_t /*reason*/) {}
    // The start-up buffering ended: its length, begin and end (ms).
    virtual void onT3(int64_t /*t3Ms*/, int64_t /*beginMs*/, int64_t /*endMs*/) {}
    virtual void bufferingUpdate(int32_t /*percent*/) {}
    // True only while playing at normal speed.
    virtual bool isAllowFastBufferEnd() { return true; }
    virtual void onAdaptiveStreamSwitch(int /*kind*/, int /*steps*/, const std::string& /*variantId*/) {}
    virtual bool isPlaying() { return false; }
    // The first frame of this player has been played; buffering before it
    // is start-up, not a stall.
    virtual bool isFirstPlayHappened() { return false; }
    virtual void setPlaybackSpeed(float /*speed*/, bool /*forceForLive*/) {}

    // What the tracks ask of the player through the data source.
    // The playing position (µs).
    virtual int64_t getCurrentPositionUs() { return 0; }
    // The platform's hardware video decoder; empty when there is none.
    virtual std::shared_ptr<MediaDecoder> createVideoHardwareDecoder(
        const std::shared_ptr<MediaDecoderAssistant>& /*assistant*/, AVCodecContext* /*ctx*/,
        const AVCodec* /*codec*/) {
        return nullptr;
    }
    // The renderer's frame pacing for an all-intra stream; may be empty.
    virtual std::shared_ptr<RenderFpsCalculator> createRenderFpsCalculator() { return nullptr; }
    virtual void notifyDetectNoiseResult(float /*result*/) {}
    // The player's own seek (a track going back to a usable key packet).
    virtual bool seekToInner(int64_t /*timeUs*/) { return false; }
    // The seek of one media type (FFmpeg codec type) has reached its output.
    virtual void seekCompleted(int /*codecType*/) {}
    virtual void notifyFirstDecodedFrameTimeUs(int64_t /*timeUs*/, bool /*isVideo*/) {}
    // A suggestion to switch to another address of the same source.
    virtual void onSuggestSwitchSameSource(int /*type*/, int /*reason*/, const std::string& /*detail*/) {}
    // The application's buffer-control command now in force; may be empty.
    virtual std::shared_ptr<VeloraControlCmd> getCurrentBufferControlCmd() { return nullptr; }
    // The opaque platform context of the player's host; may be null.
    virtual void* getPlatformContext() { return nullptr; }
    // Cached ranges of the whole source (ms, start to end) and whether the
    // download is complete.
    virtual void onCachedPositionsUpdate(std::shared_ptr<std::map<int, int>> /*positions*/, bool /*complete*/) {}
    virtual void onDownloadedBytesUpdate(int64_t /*bytes*/) {}
    // The play's statistics object; may be empty.
    virtual std::shared_ptr<VeloraStat> getVeloraStat() { return nullptr; }
    // When the player was made (µs, the data source's clock); 0 or less when unknown.
    virtual int64_t getPlayerBornTimeUs() { return 0; }
    // When the running seek started (µs); 0 or less when none.
    virtual int64_t getSeekStartTimeUs() { return 0; }
    virtual void onBitRateUpdate(int /*bitRate*/) {}
    // The application's proxy for `url` (type 1: HTTP); what it does not
    // answer keeps its value. Synchronous: a download waits for it.
    virtual int getProxyInfo(const std::string& /*url*/, int& /*type*/, std::string& /*host*/, int& /*port*/,
                             std::string& /*auth*/) {
        return 0;
    }
};

class FFmpegDataSource final : public IMediaStreamInfoProvider,
                               public IFFmpegMediaStreamListener,
                               public StreamAutoAdapter::AdaptiveStreamHandler,
                               public TrackSource,
                               public r2::SuggestSwitchSameSourceHandler,
                               public std::enable_shared_from_this<FFmpegDataSource> {
public:
    static constexpr int kErrorInterrupted = velora::status::kErrorInterrupted;
    static constexpr int kErrorQueueNotStarted = velora::status::kErrorQueueNotStarted;

    FFmpegDataSource(std::string uri, std::shared_ptr<VeloraSettings> settings, FFmpegMediaTrackFactory trackFactory,
                     std::shared_ptr<const turbo::Clock> clock = turbo::steadyClock());
    ~FFmpegDataSource() override;

    // Not owned; null detaches.
    void setMediaPlayer(DataSourcePlayer* player) { _mediaPlayer = player; }
    int init();
    bool start();
    void stop();
    void interruptBlockingCalls();
    // Playing started or stopped. For live catch-up: a pause ends a
    // speed-up; a start schedules the thresholds' recovery, or on the
    // player's first play their decrease.
    void notifyRealPlayState(bool playing, bool firstPlay = false);
    // Hands a play message (1 first frame shown, 7 stop begins, ...) to every
    // input and so to its download side.
    void onPlayMessage(int32_t message, int64_t value1, int64_t value2, const std::string& text);

    size_t getTrackCount();
    // Null past the end.
    std::shared_ptr<FFmpegMediaTrack> getTrack(size_t index);
    std::shared_ptr<FFmpegMediaTrack> getSelectedTrack(int32_t type) override;
    std::vector<std::shared_ptr<FFmpegMediaStream>> getStreams();
    int64_t getDurationUs() const { return _durationUs; }
    bool isLiveSource() const { return _isLive; }
    bool isLiveCatchUpFrameEnabled() const { return _liveCatchUpEnabled; }
    // The player is prepared: a live source with a selected audio track
    // leaves video out of the buffering check unless
    // "vl_enable_lb_ignore_video" / "rw.instance.enable_lb_ignore_video" is
    // other than "1".
    void notifyOnPrepared();
    bool isIgnoreVideoForBuffering() const { return _ignoreVideoForBuffering; }
    // The player started: a player preload ends (every input's preload size
    // drops to 0) and the inputs hear of the start.
    void notifyPlayerStart();
    // With "rw.instance.enable_player_preload" at "1", init starts a player
    // preload that lasts until the player starts.
    bool isPlayerPreloading() const { return _isPlayerPreloading; }
    // How long the player preload ran (µs); 0 before it ended.
    int64_t getPreloadDurationUs() const { return _preloadDurationUs; }
    // Null unless live catch-up is on.
    const LiveControlParam* getLiveControlParam() const { return _liveControlParam.get(); }
    // A copy taken under the live lock; empty unless live catch-up is on.
    std::optional<LiveControlParam> liveControlParamSnapshot();
    // One step of each live threshold chain; each posts its next step after
    // the decrease interval while it may go on. Recovery lowers raised
    // thresholds towards their first values while the buffer holds more
    // than the recovery threshold; decrease lowers untouched ones while the
    // play never stalled and its buffer stayed above the decrease threshold.
    void recoverLiveBufferThreshold();
    void decreaseLiveBufferThreshold();
    bool isLiveRecoverPending() const;
    bool isLiveDecreasePending() const;
    struct LiveThresholdCounts {
        int32_t increases = 0, decreases = 0, recovers = 0;
        bool hitMax = false, hitMin = false;
    };
    LiveThresholdCounts getLiveThresholdCounts();
    void addHTTPHeader(const char* name, const char* value);

    // Seeks every input to `seekTimeUs`, led by the input of the track.
    bool seekTrackTo(size_t trackIndex, int64_t seekTimeUs, bool wait, bool forcePreciseSeek) override;
    // Reading resumes once every selected track flushed.
    void setTrackFlushed(size_t trackIndex, int codecType) override;
    void setTrackStopped(size_t trackIndex) override;
    bool isSeekFlushing() override { return _flushedTrackCount.load() == 0; }
    // From a seek until the buffering it starts ends.
    bool isSeeking() const override { return _seeking; }
    bool isPreciseSeekEnabled();
    int64_t getLastSeekTimeUs() const { return _lastSeekTime; }
    int32_t getSeekNo() const { return _seekNo; }

    // The buffering decision; runs on the data source's queue (every 200 ms
    // once started) and after read results.
    void checkBufferingState();
    bool isBuffering() override { return _isBuffering; }
    bool isFirstBufferEnd() const { return _firstBufferEnded; }
    int64_t getCurrentMaxBufferTimeMs() override { return _currentMaxBufferTimeUs / 1000; }
    int64_t getCurrentMaxBufferTimeUs() const { return _currentMaxBufferTimeUs; }
    void adjustMaxBufferTimeIfNeed(int32_t message, float ratio);
    void startTimer();
    void stopTimer() { _bufferCheckTimerOn = false; }
    // 0..100 as far as the wait allowed for this buffering has come; -1 when
    // no wait applies. It stands still while no bytes arrive.
    int32_t checkBufferWaitPercent();
    // The wait of the buffering now starting: start of play, seek or rebuffer.
    void determineCurrentBufferWaitTimeMs();
    int64_t getBufferWaitTimeMs() const { return _bufferWaitTimeMs; }
    int32_t getBufferWaitType() const { return _bufferWaitType; }
    // When the user asked to play; the start-of-play wait counts from it.
    void setUserPlayBeginTimeUs(int64_t timeUs) { _userPlayBeginTimeUs = timeUs; }
    // Buffering start and end for the player; a start may be held back
    // "rw.global.bufmsgque_waittime" ms, and an end within that time
    // cancels both.
    void sendBufferStateUpdateMsgIfNeeded(bool start, int64_t reason);
    // Raises each track's raw-queue duration limit (doubling, up to the
    // configured cap); true when one was raised.
    bool onBufferTimeUnableIncrease();
    void resetRawQueueMaxBufferTimeUs(int64_t us);
    int64_t getBufferDurationUs();
    int64_t getTrackBufferDurationUs(int32_t type);
    // -1 when not buffering.
    int64_t getCurrentBufferingTimeMs();

    // Cached ranges (ms) of the inputs, merged when there are several.
    void notifyCachedPositionsUpdate(bool force);
    // Of two inputs of durations `shorterMs` and more: the ranges cached in
    // both, and beyond the shorter input's end those of the longer.
    static std::shared_ptr<std::map<int, int>> mergeCachedDurationMap(
        int shorterMs, const std::shared_ptr<std::map<int, int>>& longer,
        const std::shared_ptr<std::map<int, int>>& shorter);
    // The end (µs) of the cached range holding the playing position, 0 when none.
    int64_t getPlayableTimeUsByCacheMap();
    // The cached time left after the playing position (ms).
    int64_t getPlayableDurMsAfterCurPos();
    // The cache map's answer, else the newest packet time read.
    int64_t getPlayableTimeUs();
    bool isFileCacheCompleted();
    // Bytes of the whole source: totals and downloaded bytes summed over the
    // inputs (an input's negative answer counts nothing), header bytes of the
    // first input. Without inputs the outputs stay as they are.
    void getDataSourceSize(int64_t& total, int64_t& downloaded, int64_t& headerWrote);
    // Preview samples of the first input that knows any.
    void getPreviewInfos(DownloadUserInfoProvider::PreviewInfoSet& infos);

    // Adaptive switching of a single-stream FLV live source.
    bool switchStream(int kind, int steps, StreamAutoAdapter::StreamInfo target) override;
    std::string getAdaptiveVideoCodecName() override;
    std::string getAdaptiveSourceUri() override { return _datasourceName; }
    int64_t getAdaptiveRecentSpeed(int64_t windowMs) override { return getRecentDownloadAvgSpeed(windowMs); }
    void initStreamAdapterIfNeed();
    bool hasStreamAdapter();
    // Turns adaptive switching on or off. Without an adapter, turning it on
    // after the player's first frame sets one up (when the options allow).
    void enableAdaptiveStream(bool enabled);

    // Live catch-up pass of the buffering check; true when media was dropped.
    bool liveCatchUpFrameIfNeeded(const std::shared_ptr<FFmpegMediaTrack>& audio,
                                  const std::shared_ptr<FFmpegMediaTrack>& video, bool force);
    // The live start-up buffering while a player preload runs: a full buffer
    // keeps buffering until the player starts (drops meanwhile keep it near
    // the live edge); once started, when a drop during the preload cut media
    // the video had already taken in, one forced drop realigns the tracks
    // first. True when the check ends here; `level` is its buffering level.
    bool liveTakeOverBufferingIfNeeded(int64_t level);
    bool isCatchUpDoneInPreload() const { return _catchUpDoneInPreload; }
    void stopLiveSpeedupPlayIfNeeded();
    bool isSpeedingUp() const { return _isSpeedingUp.load(); }
    int32_t getCatchUpCount() const { return _catchUpCount; }

    // Metadata by key: "ro.metadata.bitrate", "ro.metadata.fps",
    // "ro.metadata.format" ("merge" over several inputs), "ro.metadata.is_hdr";
    // other keys are the last input's answer.
    std::string getMetaData(const std::string& key);
    int64_t getBitRate();
    float getVideoFps();

    // A changed configuration string: the buffer limits it names are read again.
    void onVeloraStrUpdated(const std::string& text);
    // Relays a message to the player.
    void notifyDataSourceMsg(int32_t code, int64_t ext1, int64_t ext2, const std::string& text);

    // Network figures reported while inputs download.
    void onNetworkSpeed(int bytes, int64_t timeValue) override;
    void onNetWorkTsTime(int64_t tsTime, int64_t m3u8Time) override;
    void onNotifyMediaMsg(int what, int64_t arg1, int64_t arg2, const std::string& text) override;
    int64_t getDownloadNetworkBytes();
    struct SegmentTimeFigures {
        int64_t minTs = 0, maxTs = 0, aveTs = 0, tsTotal = 0, tsCount = 0;
        int64_t maxM3u8 = 0, aveM3u8 = 0, m3u8Total = 0, m3u8Count = 0;
    };
    SegmentTimeFigures getSegmentTimeFigures();
    int64_t getAverageSpeed();
    bool isNetworkSpeedTimerOn() const { return _networkSpeedTimerOn; }

    // The build's report hooks: each finds its input's data source from the
    // input's interrupt-callback record and does nothing when it is gone.
    static void MesureNetworkSpeed(int bytes, int64_t timeValue, const AVIOInterruptCB* callback);
    static void MesureNetworkTsTime(int64_t tsTime, int64_t m3u8Time, const AVIOInterruptCB* callback);
    static void ReceiveStringOption(const char* key, const char* value, const AVIOInterruptCB* callback);
    static void OnMovInfo(const char* type, const char* info, const AVIOInterruptCB* callback);
    static void ReceiveResponseHeader(unsigned char* header, const AVIOInterruptCB* callback);
    // The proxy question of a download about to connect: the input's data
    // source answers; a text longer than 1,024 characters is not copied.
    static void GetProxyInfo(const char* url, int* type, char* ipOut, int* port, char* authOut,
                             const AVIOInterruptCB* callback);
    // Free flow on: the player's proxy (answered by its application), asked
    // again at every connection; off, every output keeps its value. Always 0.
    int32_t getProxyInfo(const std::string& url, int32_t* type, std::string& host, int32_t* port,
                         std::string& auth) override;
    bool isFreeFlowEnabled() const { return _freeFlowEnabled; }
    // Bytes of an HTTPS source received through the free-flow proxy.
    int64_t getFreeFlowBytes();
    // Fills the process-wide hook table once: the report hooks above and the
    // read-through bridge's hooks.
    static void InstallBuildHooks();

    // Sum over the inputs; inputs that measured nothing (-1) are left out.
    int64_t getRecentDownloadAvgSpeed(int64_t windowMs);

    // The track index for a packet of `avStreamIndex` read by `stream`, -1 when none.
    int findTrackIndex(const std::shared_ptr<FFmpegMediaStream>& stream, int avStreamIndex);
    // Breaks a full raw queue's hold on the demuxer while the other track runs dry.
    void onRawBufferQueueFull(const std::shared_ptr<FFmpegMediaTrack>& fullTrack);

    // Adds a subtitle input while playing; true when its track was added.
    bool addPluginSubtitle(const std::shared_ptr<PluginSubtitle>& subtitle);
    // MIME name of a local file's character set; empty for UTF-8, UTF-16,
    // binary and unknown text (left to the subtitle decoder).
    static std::string detectCharacterEncoding(const std::string& path);

    int64_t getBufferTimeUs() const { return _firstBufferTimeUs; }
    int64_t getFirstBufferTimeUsConfig() const { return _firstBufferTimeUs; }
    int64_t getSeekBufferTimeUs() const { return _seekBufferTimeUs; }
    int64_t getNextBufferTimeUs() const { return _configNextBufUs; }
    int64_t getMaxBufferTimeUs() const { return _maxBufferTimeUs; }
    int64_t getMinBufferTimeUs() const { return _minBufferTimeUs; }

    // Download-buffer limit ("rw.instance.dl_buffer_limit_open"): a
    // download running more than the maximum ahead of what the selected
    // video track handed out pauses until the player catches up.
    bool isDLBufferLimitOpen() override { return _dlBufferLimitOpen; }
    int64_t getDLBufferLimitMinUs() const { return _dlBufferLimitMinUs; }

    // The same-source switch suggestions of this play, made by init when
    // "rw.instance.suggest_switch_same_source_config" is set; else empty.
    std::shared_ptr<r2::SuggestSwitchSameSourceManager> suggestSwitchManager();

    // Adds the data source's part to the play's statistics: stalls, exit
    // waits, network and drop figures, live catch-up, every track's figures,
    // then the switch suggestions'. `isExit` marks the final commit.
    void statCommit(bool isExit, const std::shared_ptr<VeloraStat>& stat);
    // Start-up time (ms) from the play's begin to the first buffering end; -1 before it.
    int64_t getT3Ms() const { return _t3Ms; }
    // "cid:stcmd&stw:" and the start-of-play wait: "-1" when it never
    // started, "<ms>_1" once measured, "<ms so far>_0" while it runs; empty
    // without a configured wait.
    std::string getStartPlayWaitStatStr();
    // The open stall is cut short (the play leaves); its time so far counts apart.
    void interruptBuffering();
    std::shared_ptr<SuggestSwitchSameSourceManager> getSuggestSwitchSameSourceManager() override;
    // r2::SuggestSwitchSameSourceHandler: passed on to the player.
    void onSuggestSwitchSameSource(int type, int reason, const std::string& detail) override;

    // IMediaStreamInfoProvider and TrackSource
    std::shared_ptr<VeloraSettings> getVeloraSettings() override { return _settings; }
    bool isInterrupted() override { return _interruptBlockingCalls; }
    bool getPrepareStatus() override { return _firstPacketRead; }
    // The player's first-play mark; false without a player.
    bool isFirstPlayHappened() override { return _mediaPlayer != nullptr && _mediaPlayer->isFirstPlayHappened(); }
    // The player's position; 0 without a player.
    int64_t getCurrentPositionUs() override;

    // TrackSource
    int64_t sourceId() const override { return static_cast<int64_t>(reinterpret_cast<intptr_t>(this)); }
    int64_t formatDurationUs(FFmpegMediaStream* stream) override;
    std::string inputFormatName(FFmpegMediaStream* stream) override;
    std::string getFFmpegOptionValue(FFmpegMediaStream* stream, const std::string& key) override;
    int64_t findMatchPositionMs(FFmpegMediaStream* stream, int64_t bytePosition) override;
    bool hasPlayer() const override { return _mediaPlayer != nullptr; }
    std::shared_ptr<MediaDecoder> createVideoHardwareDecoder(const std::shared_ptr<MediaDecoderAssistant>& assistant,
                                                             AVCodecContext* ctx, const AVCodec* codec) override;
    std::shared_ptr<RenderFpsCalculator> createRenderFpsCalculator() override;
    void notifyDetectNoiseResult(float result) override;
    bool seekToInner(int64_t timeUs) override;
    void* getPlatformContext() override {
        return _mediaPlayer != nullptr ? _mediaPlayer->getPlatformContext() : nullptr;
    }
    void onTrackDropPacketsInRawBuffer(int32_t count, int64_t durationUs) override;
    // Once every selected audio and video track finished dropping up to a
    // precise seek's target, their decoded queues open to readers again.
    void onAVTrackDroppingFinished() override;
    void notifyFirstDecodedFrameTimeUs(int64_t timeUs, bool isVideo) override;
    int64_t getDLBufferLimitMaxUs() override { return _dlBufferLimitMaxUs; }
    // Lifts a download paused by the limit (the player took up to `timeUs`).
    void onCheckDLBufferLimitResume(int64_t timeUs, bool force) override;

    // IFFmpegMediaStreamListener
    void onCachedPositionsUpdate(const std::shared_ptr<FFmpegMediaStream>& stream, bool force) override;
    void onDataBytesUpdate(int64_t downloaded, int64_t cached, int64_t total) override;
    void onReadCompleted(const std::shared_ptr<FFmpegMediaStream>& stream, int result, AVPacket* packet,
                         bool firstAfterError) override;
    void waitForTrackRawQueueNotFullIfNeed(const std::shared_ptr<FFmpegMediaStream>& stream,
                                           int avStreamIndex) override;
    void onStreamSeekCompleted(const std::shared_ptr<FFmpegMediaStream>& stream, int32_t seekNo,
                               int64_t seekTimeUs) override;
    void onMainStreamRealSeekTimeFetched(const std::shared_ptr<FFmpegMediaStream>& stream, int32_t seekNo,
                                         int64_t seekTimeUs, int64_t realSeekTimeUs) override;
    // 1 (pause) when the selected video track of `stream` runs too far ahead.
    int onCheckDLBufferLimitPause(const std::shared_ptr<FFmpegMediaStream>& stream, int64_t bytePosition) override;

private:
    std::shared_ptr<FFmpegMediaStream::MediaStreamInitParams> getExtraAudioInitParams(
        const FFmpegMediaStream::MediaStreamInitParams& main);
    void addMediaTrack(const std::shared_ptr<FFmpegMediaTrack>& track);
    void enableMultiAudioTrackSmoothSwitchIfAllowed();
    void initStreamStartTimeForAllTracks();
    void initStreamStartTimeForTracksList(const std::vector<std::shared_ptr<FFmpegMediaTrack>>& tracks);
    void readPacketFromAllStreamAsync();
    bool onReadCompletedInternal(const std::shared_ptr<FFmpegMediaStream>& stream, int result, AVPacket* packet,
                                 bool firstAfterError);
    void queueBufferToTracksIfNeeded(const std::shared_ptr<FFmpegMediaStream>& stream,
                                     const turbo::refcount_ptr<MediaBuffer>& buffer);
    void queueBufferToAllSelectedTracks(const turbo::refcount_ptr<MediaBuffer>& buffer);
    bool isAVStreamError();
    // The caller holds _streamsMutex or passes a count it read under it.
    int findTrackIndexLocked(const std::shared_ptr<FFmpegMediaStream>& stream, int avStreamIndex, size_t streamCount);
    std::vector<std::shared_ptr<FFmpegMediaTrack>> tracksSnapshot();
    std::shared_ptr<StreamAutoAdapter> currentAdapter();
    void onStreamSeekCompletedInternal(const std::shared_ptr<FFmpegMediaStream>& stream, int32_t seekNo,
                                       int64_t seekTimeUs);
    void startPreciseSeekIfNeeded();
    void resetTrackCounts();
    void clearAllDataBuffersInAllTracks();
    void initDLBufferLimit();
    // Free flow is on: "vl_disable_free_flow" is not 1 and the instance key,
    // else the global one, is exactly "1".
    static bool readFreeFlowOption(const std::shared_ptr<VeloraSettings>& settings);
    void sendBufferStateUpdateMsg(bool start, int64_t reason);
    // The buffering messages' bookkeeping: stalls, start-up time, events.
    void onBufferingStart(int64_t reason);
    void onBufferingEnd(int64_t reason);
    void writeExitDurations(bool isExit, VeloraStat& stat);
    void writeLiveStats(VeloraStat& stat);
    // The codec of one elementary stream, appended under its media type's key.
    static void statCodecInfo(VeloraStat& stat, const AVCodecParameters* params);
    void cancelLiveThresholdTasks();
    // An input's download reached its preload size: before prepared each
    // such input preloads twice as much; after it the inputs hear that the
    // preload completed.
    void increasePreloadSizeIfNeeded();
    void notifyPlayerPreloadCompletedIfNeeded();
    void stopPlayerPreload();
    void postLiveThresholdTask(bool recover, int64_t delayUs);
    bool allStreamsOpened();
    void initSuggestSwitchManager();
    void stopSuggestSwitchManager();

    const std::string _datasourceName;
    const std::shared_ptr<VeloraSettings> _settings;
    const FFmpegMediaTrackFactory _trackFactory;
    const std::shared_ptr<const turbo::Clock> _clock;

    // The network figures, under one small lock: the build's threads and the
    // speed timer both report.
    std::mutex _networkMutex;
    int64_t _speedWindowStartUs = -1;
    int64_t _speedWindowBytes = 0;
    int64_t _totalDownloadBytes = 0;
    int64_t _aveSpeed = 0;
    SegmentTimeFigures _segmentTimes;
    int64_t _freeFlowBytes = 0;
    // Free flow: from the options at construction and init, again at every proxy question.
    std::atomic<bool> _freeFlowEnabled{false};
    // Set at init; without the cache nothing else tells the player the bytes downloaded.
    std::atomic<bool> _configEnableCache{true};
    int32_t _disableHttpsProxy = 0;
    std::atomic<bool> _networkSpeedTimerOn{false};

    // Buffering state: changed by the buffering messages, which the check
    // sends from the data source's queue.
    std::atomic<bool> _isBuffering{false};
    std::atomic<bool> _firstBufferEnded{false};
    std::atomic<int64_t> _currentMaxBufferTimeUs{0};
    int64_t _currentBufferedUs = 0;
    int64_t _minBufferedUs = INT64_MAX;
    int32_t _lastBufferingPercent = 0;
    int64_t _waitStartTimeUs = -1;
    int64_t _lastRateReportUs = 0;
    int32_t _bufferingDownloadBytes = 0;
    bool _isInfiniteBuffering = false;
    int32_t _infiniteBufferCount = 0;
    bool _ratioApplied = false;
    bool _fastBufferEnabled = true;
    bool _performanceOptimizeEnabled = true;
    float _fastBufferRatio = 1.5f;
    std::atomic<bool> _bufferCheckTimerOn{false};
    // The wait allowed for the current buffering (data source queue only).
    int64_t _configStartPlayWaitTimeMs = -1;
    int64_t _bufferWaitTimeMs = -1;
    int32_t _bufferWaitType = 0;
    std::shared_ptr<VeloraControlCmd> _bufferControlCmd;
    int64_t _lastWaitDownloadBytes = 0;
    int32_t _lastWaitPercent = -1;
    std::atomic<int64_t> _userPlayBeginTimeUs{0};
    int64_t _firstWaitStartMs = -1;
    int64_t _startWaitMs = -1;
    int32_t _bufferStateMsgWaitMs = 0;
    bool _bufferStateMsgPending = false;
    int64_t _rawQueueMaxBufferTimeUs = 30000000;
    bool _infiniteBufOpt = false;
    int32_t _queueDropMode = 0;
    std::mutex _cacheLock;
    std::shared_ptr<std::map<int, int>> _cachedPositions;  // under _cacheLock
    int64_t _lastCacheMergeMs = 0;                         // under _cacheLock
    std::mutex _adapterMutex;
    std::shared_ptr<StreamAutoAdapter> _streamAutoAdapter;

    // Written by configuration updates on the settings writer's thread.
    std::atomic<int64_t> _firstBufferTimeUs{2000000};
    std::atomic<int64_t> _configNextBufUs{5000000};
    std::atomic<int64_t> _maxBufferTimeUs{10000000};
    std::atomic<int64_t> _minBufferTimeUs{500000};
    std::atomic<int64_t> _seekBufferTimeUs{5000000};
    int64_t _fixedBufferTimeUs = 0;
    int32_t _loopFilter = 0;
    bool _trackSmoothSwitchEnabled = true;
    int64_t _durationUs = 0;
    bool _isLive = false;
    std::atomic<bool> _prepared{false};
    std::atomic<bool> _playerStarted{false};
    std::atomic<bool> _isPlayerPreloading{false};
    bool _playerPreloadEnabled = false;
    int64_t _preloadStartUs = 0;
    std::atomic<int64_t> _preloadDurationUs{0};
    std::atomic<bool> _ignoreVideoForBuffering{false};
    bool _liveCatchUpEnabled = false;
    std::unique_ptr<LiveControlParam> _liveControlParam;
    // The live thresholds, the speed-up and the threshold counts: the
    // player's thread and the data source's queue both change them.
    std::mutex _liveMutex;
    std::atomic<bool> _isSpeedingUp{false};
    int64_t _speedupStartUs = 0;
    int64_t _totalSpeedupUs = 0;
    int64_t _lastCatchUpUs = 0;
    int32_t _catchUpCount = 0;
    int32_t _feelinglessCatchUpCount = 0;
    int32_t _speedupCount = 0;
    int64_t _droppedCatchUpUs = 0;
    // A drop during the player preload cut media the video held.
    std::atomic<bool> _catchUpDoneInPreload{false};
    int32_t _liveIncreaseCount = 0;
    int32_t _liveDecreaseCount = 0;
    int32_t _liveRecoverCount = 0;
    bool _liveHitMax = false;
    bool _liveHitMin = false;
    int64_t _openStartTimeUs = 0;
    int64_t _readStartTimeUs = 0;
    DataSourcePlayer* _mediaPlayer = nullptr;
    std::atomic<int32_t> _seekNo{0};
    std::atomic<bool> _seeking{false};
    std::atomic<bool> _forcePreciseSeek{false};
    int32_t _lastCompletedSeekNo = -1;
    std::atomic<int64_t> _lastSeekTime{-1};
    std::atomic<int32_t> _flushedTrackCount{-1};
    std::atomic<int32_t> _droppingFinishedCount{-1};
    // Set when a seek completes; the tracks report against them from their threads.
    std::atomic<int32_t> _trackCountToFlush{0};
    std::atomic<int32_t> _avTrackCount{0};
    int64_t _dlBufferLimitMaxUs = 5000000;
    int64_t _dlBufferLimitMinUs = 3000000;
    std::atomic<bool> _dlBufferLimitOpen{false};
    std::vector<HTTPHeaderEntry> _httpHeaders;
    std::mutex _suggestMutex;
    std::shared_ptr<r2::SuggestSwitchSameSourceManager> _suggestSwitchManager;  // under _suggestMutex

    // _streamsMutex before _trackLock. Routing holds _streamsMutex; every
    // change of the stream, track and last-packet lists holds both.
    std::mutex _streamsMutex;
    std::mutex _trackLock;
    std::vector<std::shared_ptr<FFmpegMediaStream>> _streams;
    std::atomic<size_t> _streamCount{0};  // _streams.size(), readable under no lock
    std::vector<std::shared_ptr<FFmpegMediaTrack>> _tracks;
    std::vector<turbo::refcount_ptr<FFmpegPacketBuffer>> _lastPacketBuffers;

    std::atomic<bool> _interruptBlockingCalls{false};
    std::atomic<bool> _avStreamError{false};
    std::atomic<bool> _firstPacketRead{false};
    bool _firstVideoKeyPacketReceived = false;
    int64_t _gopCount = 0;
    int64_t _gopTotalUs = 0;
    // Written on the read loop, read by statistics on the caller's thread.
    std::atomic<int64_t> _gopAvgIntervalUs{-1};
    int64_t _lastVideoKeyPacketTimeUs = -1;
    std::atomic<int32_t> _droppedRawPacketCount{0};
    std::atomic<int32_t> _rawPacketDropCount{0};
    std::atomic<int64_t> _droppedRawDurationUs{0};

    // Start-up and stall figures, kept by the buffering messages. The stall
    // counters are also read by statCommit on the player's thread: under
    // _statsMutex.
    std::atomic<bool> _initCompleted{false};
    int64_t _beginTimeUs = 0;
    std::atomic<int64_t> _t3Ms{-1};
    int64_t _firstBufferEndTimeUs = 0;
    std::mutex _statsMutex;
    int64_t _stallStartTimeUs = -1;
    int64_t _stallCount = 0;
    int64_t _posAtFirstStallMs = 0;
    int64_t _stallCompletedCount = 0;
    int64_t _stallTotalUs = 0;
    int32_t _stallShortCount = 0;
    int32_t _lastStallReason = -1;
    std::array<int32_t, 7> _stallStartByReason{};
    std::array<int32_t, 16> _stallEndByReason{};
    std::array<int32_t, 16> _seekBufferEndByReason{};
    int64_t _interruptedBufferingUs = 0;

    // Last member: tasks capture `this`.
    turbo::TaskQueue _taskQueue;
};

}  // namespace velora
