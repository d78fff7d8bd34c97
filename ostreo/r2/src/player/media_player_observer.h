#pragma once

// The player core's one outward channel: everything that happens during a
// playback reaches the owner of an `r2::MediaPlayer` through this interface.
// Every operation has an empty default body, so an implementer overrides only
// what it needs. The core calls it on its main queue's thread ("velora_Main"),
// in post order; `getHttpProxyInfo` is the exception and comes synchronously
// on the data source's thread, so implementations must accept that call from
// any thread. The first argument is the reporting player, valid for the call.
//
// The operations keep a fixed slot order: the API layer maps each slot to a
// notification code, so add nothing in between and reorder nothing.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace r2 {
class MediaPlayer;
}

namespace velora {

struct VideoSEIInfo;
class PluginSubtitle;

class MediaPlayerObserver {
public:
    virtual ~MediaPlayerObserver() = default;

    // 1-5: end, error, preparation, stop, seek.
    virtual void onEndOfStream(r2::MediaPlayer* /*player*/) {}
    virtual void onErrorOfStream(r2::MediaPlayer* /*player*/, int /*error*/, int /*extra*/) {}
    virtual void onPrepareEnd(r2::MediaPlayer* /*player*/, bool /*async*/, int /*result*/) {}
    virtual void onStopped(r2::MediaPlayer* /*player*/) {}
    virtual void onSeekCompleted(r2::MediaPlayer* /*player*/) {}

    // 6-7: frames drawn ahead of their time (us).
    virtual void onFirstPreRender(r2::MediaPlayer* /*player*/, int64_t /*timeUs*/) {}
    virtual void onSeekPreRender(r2::MediaPlayer* /*player*/, int64_t /*timeUs*/) {}

    // 8-12: buffering and download progress.
    virtual void onBufferingUpdate(r2::MediaPlayer* /*player*/, int /*percent*/) {}
    virtual void onWholeFileBufferingUpdate(r2::MediaPlayer* /*player*/, int /*percent*/) {}
    virtual void onBufferingStateUpdate(r2::MediaPlayer* /*player*/, bool /*start*/) {}
    virtual void onBufferingDownloadRateChange(r2::MediaPlayer* /*player*/, int /*rate*/) {}
    virtual void onDownloadSpeed(r2::MediaPlayer* /*player*/, int /*speed*/) {}

    // 13: never sent by the core; the API layer implements it.
    virtual void onRenderFailed(r2::MediaPlayer* /*player*/, int /*code*/) {}

    // 14-17: cache ranges (start -> end), source switches, byte and bit rates.
    virtual void onCachedPositionsUpdate(r2::MediaPlayer* /*player*/, std::map<int, int>& /*positions*/,
                                         bool /*flag*/) {}
    virtual void onSwitchSameSourceResult(r2::MediaPlayer* /*player*/, int /*arg1*/, int /*arg2*/) {}
    virtual void onDownloadedBytesUpdate(r2::MediaPlayer* /*player*/, int64_t /*bytes*/) {}
    virtual void onBitRateUpdate(r2::MediaPlayer* /*player*/, int /*bitRate*/) {}

    // 18: never sent by the core; the API layer implements it.
    virtual void onHWADecodeError(r2::MediaPlayer* /*player*/, int /*code*/) {}

    // 19-21: decoder downgrade, picture size, retries.
    virtual void onDowngradedToSwDecoder(r2::MediaPlayer* /*player*/) {}
    virtual void onVideoSizeChanged(r2::MediaPlayer* /*player*/, int /*width*/, int /*height*/) {}
    virtual void onRetry(r2::MediaPlayer* /*player*/, int /*arg1*/, int /*arg2*/) {}

    // 22-25: first play (ms), first frame drawn (frame count, cost in us),
    // first frame on a new surface, automatic replay.
    virtual void onStatT3(r2::MediaPlayer* /*player*/, int64_t /*t3Ms*/, int64_t /*startMs*/, int64_t /*endMs*/) {}
    virtual void onRenderStarting(r2::MediaPlayer* /*player*/, int /*frameCount*/, int64_t /*costUs*/) {}
    virtual void onFirstRenderAfterSurfaceChanged(r2::MediaPlayer* /*player*/) {}
    virtual void onAutoReplay(r2::MediaPlayer* /*player*/) {}

    // 26: synchronous, on the data source's thread; fills the outputs it knows
    // and leaves the others as passed in.
    virtual void getHttpProxyInfo(r2::MediaPlayer* /*player*/, const std::string& /*url*/, int& /*proxy*/,
                                  std::string& /*proxyHost*/, int& /*proxyPort*/, std::string& /*proxyAuthorization*/) {
    }

    // 27-29: looping, dropped frames, output latency.
    virtual void onLoopOfStream(r2::MediaPlayer* /*player*/) {}
    virtual void onDropFrame(r2::MediaPlayer* /*player*/, int /*value*/) {}
    virtual void onVideoLatency(r2::MediaPlayer* /*player*/, int /*value*/) {}

    // 30-32: SEI of a played frame (ms), plug-in subtitle result, stream switch.
    virtual void onSEIFramePlayed(r2::MediaPlayer* /*player*/, const std::shared_ptr<VideoSEIInfo>& /*sei*/,
                                  int64_t /*timeMs*/) {}
    virtual void onAddPluginSubtitleResult(r2::MediaPlayer* /*player*/,
                                           const std::shared_ptr<PluginSubtitle>& /*subtitle*/, int /*result*/) {}
    virtual void onAdaptiveStreamSwitch(r2::MediaPlayer* /*player*/, int /*arg1*/, int /*arg2*/,
                                        const std::string& /*info*/) {}

    // 33-35: no audio output, black margin result, preview segment fetched.
    virtual void onAudioNoDriver(r2::MediaPlayer* /*player*/) {}
    virtual void onDetectBlackMarginResult(r2::MediaPlayer* /*player*/, const std::string& /*result*/) {}
    virtual void onPreviewTsDownloaded(r2::MediaPlayer* /*player*/, const std::string& /*info*/) {}

    // 36-38: download failure, intercepted request, resolution list.
    virtual void onFileDownloadFailed(r2::MediaPlayer* /*player*/, int /*code*/, int64_t /*arg*/,
                                      const std::string& /*info*/) {}
    virtual void onInterceptRequest(r2::MediaPlayer* /*player*/, const std::string& /*info*/) {}
    virtual void onReceivedResolutionInfo(r2::MediaPlayer* /*player*/, const std::string& /*info*/) {}

    // 39-42: noise result, specific data fetched, target buffer (us), a
    // suggested switch of source.
    virtual void onDetectNoiseResult(r2::MediaPlayer* /*player*/, float /*score*/) {}
    virtual void onSpecificDataDownloadCompleted(r2::MediaPlayer* /*player*/, const std::string& /*info*/) {}
    virtual void onPlayTargetBuffer(r2::MediaPlayer* /*player*/, int64_t /*bufferTimeUs*/) {}
    virtual void onSuggestSwitchSameSource(r2::MediaPlayer* /*player*/, int /*arg1*/, int /*arg2*/,
                                           const std::string& /*info*/) {}
};

}  // namespace velora
