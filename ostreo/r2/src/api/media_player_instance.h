#pragma once

// The player wrapper of one public player: turns the core's observer calls
// and the wrapper's own events into notifications (what, ext1, ext2, ext3,
// text, optional map) and hands each to the public player's callbackEvent.
// Codes: 1 prepared, 2 completed, 3 buffering percent, 4 seek complete,
// 5 video size, 8 stopped, 100 error, 200 info with the sub-code in ext1.
//
// Threads: callbacks come from the core's queues and render threads; the
// callback lock (recursive) serialises them with callRelease, after which
// nothing is sent. The instance owns its public player object.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ostreo/r2/src/api/media_player_wrapper.h"
#include "ostreo/r2/src/api/player_listener.h"
#include "ostreo/r2/src/common/velora_status.h"

namespace velora {
class AudioConsumer;
class VideoConsumer;
}  // namespace velora

namespace r2 {

class MediaPlayerInstance : public MediaPlayerWrapper {
public:
    // Info sub-codes (ext1 of code 200).
    enum InfoCode : int {
        kInfoFirstFrame = 3,
        kInfoRetry = 601,
        kInfoStatT3 = 602,
        kInfoWholeFileBuffering = 607,
        kInfoLoop = 609,
        kInfoDropFrame = 611,
        kInfoVideoLatency = 612,
        kInfoVideoLatencyNone = 613,
        kInfoDownloadSpeed = 621,
        kInfoSwitchSameSource = 622,
        kInfoBlackMargin = 623,
        kInfoPreviewTs = 624,
        kInfoFileDownloadFailed = 625,
        kInfoFirstRenderAfterSurfaceChanged = 626,
        kInfoSeiPlayed = 627,
        kInfoInterceptRequest = 628,
        kInfoAdaptiveSwitch = 629,
        kInfoPluginSubtitle = 630,
        kInfoResolutionInfo = 631,
        kInfoSpecificData = 632,
        kInfoNoise = 633,
        kInfoSmoothSwitchEnd = 635,
        kInfoBufferingStart = 701,
        kInfoBufferingEnd = 702,
        kInfoBufferingDownloadRate = velora::status::kInfoBufferingDownloadRate,
        kInfoDownloadedBytes = velora::status::kInfoDownloadedBytes,
        kInfoBitRate = velora::status::kInfoBitRate,
        kInfoCachedPositions = velora::status::kInfoCachedPositions,
        kInfoPlayStatistics = velora::status::kInfoPlayStatistics,
        kInfoAudioNoDriver = velora::status::kInfoAudioNoDriver,
    };
    static constexpr int kNotifyPrepared = 1;
    static constexpr int kNotifyCompleted = 2;
    static constexpr int kNotifyBufferingPercent = 3;
    static constexpr int kNotifySeekComplete = 4;
    static constexpr int kNotifyVideoSize = 5;
    static constexpr int kNotifyStopped = 8;
    static constexpr int kNotifyError = 100;
    static constexpr int kNotifyInfo = 200;
    // Flag of the demuxer that keeps side data in packets.
    static constexpr int kAvfmtFlags = 0x40000;

    // Keeps `owner` alive for its whole life and notifies it through a weak
    // reference, which callRelease drops.
    explicit MediaPlayerInstance(std::shared_ptr<IPlayerListener> owner);
    ~MediaPlayerInstance() override;

    // Wall-clock time in microseconds since the epoch (tests pin it).
    void setWallClock(std::function<int64_t()> wallClockUs) { _wallClockUs = std::move(wallClockUs); }

    // Drops the listener reference, then releases the wrapper.
    void callRelease();

    // callOn operations.
    void callOnPrepared() override;
    void callOnEndOfStream() override;
    void callOnErrorOfStream(int what, int extra) override;
    void callOnBufferingStateUpdate(bool buffering) override;
    void callOnSmoothSwitchVideoEnd(const std::string& uri, int result, int extra) override;
    void callOnSwitchVideoDoneOld(int result) override;
    bool callUploadStat(velora::VeloraStat* stat) override;

    // Observer callbacks that become notifications.
    void onStopped(MediaPlayer* player) override;
    void onSeekCompleted(MediaPlayer* player) override;
    void onBufferingUpdate(MediaPlayer* player, int percent) override;
    void onWholeFileBufferingUpdate(MediaPlayer* player, int percent) override;
    void onBufferingDownloadRateChange(MediaPlayer* player, int rate) override;
    void onDownloadSpeed(MediaPlayer* player, int speed) override;
    void onRenderFailed(MediaPlayer* player, int code) override;
    void onCachedPositionsUpdate(MediaPlayer* player, std::map<int, int>& positions, bool flag) override;
    void onSwitchSameSourceResult(MediaPlayer* player, int arg1, int arg2) override;
    void onDownloadedBytesUpdate(MediaPlayer* player, int64_t bytes) override;
    void onBitRateUpdate(MediaPlayer* player, int bitRate) override;
    void onVideoSizeChanged(MediaPlayer* player, int width, int height) override;
    void onRetry(MediaPlayer* player, int arg1, int arg2) override;
    void onStatT3(MediaPlayer* player, int64_t t3Ms, int64_t startMs, int64_t endMs) override;
    void onRenderStarting(MediaPlayer* player, int frameCount, int64_t costUs) override;
    void onFirstRenderAfterSurfaceChanged(MediaPlayer* player) override;
    void getHttpProxyInfo(MediaPlayer* player, const std::string& url, int& proxy, std::string& proxyHost,
                          int& proxyPort, std::string& proxyAuthorization) override;
    void onLoopOfStream(MediaPlayer* player) override;
    void onDropFrame(MediaPlayer* player, int value) override;
    void onVideoLatency(MediaPlayer* player, int value) override;
    void onSEIFramePlayed(MediaPlayer* player, const std::shared_ptr<velora::VideoSEIInfo>& sei,
                          int64_t timeMs) override;
    void onAddPluginSubtitleResult(MediaPlayer* player, const std::shared_ptr<velora::PluginSubtitle>& subtitle,
                                   int result) override;
    void onAdaptiveStreamSwitch(MediaPlayer* player, int arg1, int arg2, const std::string& info) override;
    void onAudioNoDriver(MediaPlayer* player) override;
    void onDetectBlackMarginResult(MediaPlayer* player, const std::string& result) override;
    void onPreviewTsDownloaded(MediaPlayer* player, const std::string& info) override;
    void onFileDownloadFailed(MediaPlayer* player, int code, int64_t arg, const std::string& info) override;
    void onInterceptRequest(MediaPlayer* player, const std::string& info) override;
    void onReceivedResolutionInfo(MediaPlayer* player, const std::string& info) override;
    void onDetectNoiseResult(MediaPlayer* player, float score) override;
    void onSpecificDataDownloadCompleted(MediaPlayer* player, const std::string& info) override;

    // Platform answers.
    std::string getStringExtValue(const std::string& key) override;
    bool requestNewSurfaceForSwitchingVideoConsumer(bool /*flag*/) override { return false; }
    bool isMultiChannelAudioOutputSupported() override { return false; }
    int getAvfmtFlags() const { return kAvfmtFlags; }
    void* getPlatformContext() override;
    // The GL consumer that hands its pictures to the host's renderer, with
    // this wrapper's options; empty without a renderer or after release.
    turbo::refcount_ptr<velora::VideoConsumer> callCreateVideoConsumer(bool nativeRender) override;
    // The platform's audio consumer over this wrapper's settings.
    turbo::refcount_ptr<velora::AudioConsumer> callCreateAudioConsumer() override;

private:
    // The send guard and the single exit; nothing after callRelease or once
    // the wrapper is interrupted.
    void send(int what, int ext1, int64_t ext2, int64_t ext3, const std::string& text = std::string(),
              const StringMap* map = nullptr);
    bool canSend() const;
    void callbackEvent(int what, int ext1, int64_t ext2, int64_t ext3, const std::string& text, const StringMap* map);
    int64_t wallClockMs() const;

    std::recursive_mutex _callbackLock;
    // Read without the lock by the guard's first check; set under it.
    std::atomic<bool> _listenerCleared{false};
    std::weak_ptr<IPlayerListener> _listener;  // under _callbackLock
    std::shared_ptr<IPlayerListener> _owner;
    std::function<int64_t()> _wallClockUs;
};

}  // namespace r2
