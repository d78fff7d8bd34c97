/*
 * Turns the player core's callbacks into numbered events for the application's listener, and
 * creates the audio and video consumers the core asks for. Most callbacks only sort their values
 * into the slots of send, which drops the event after release or during an interruption and
 * otherwise delivers it through callbackEvent with _callbackLock held. Release clears the listener
 * under that same lock, which is what makes it final for events. Calls that need an answer from
 * the listener copy the pointer under the lock and make the call outside it.
 */
#include "ostreo/r2/src/api/media_player_instance.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "ostreo/d2/common/platform_object_factory.h"
#include "ostreo/r2/src/api/gl_external_renderer_consumer.h"
#include "ostreo/r2/src/download/utils/string_utils.h"
#include "ostreo/r2/src/sei/h264_sei_parser.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/r2/src/subtitle/plugin_subtitle.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/refcount_ptr.h"

namespace r2 {

namespace {

int64_t systemWallClockUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Members are initialised in the order the class declares them, so _listener has to be declared
// before _owner: owner may be empty after the move.
MediaPlayerInstance::MediaPlayerInstance(std::shared_ptr<IPlayerListener> owner)
    : _listener(owner), _owner(std::move(owner)), _wallClockUs(&systemWallClockUs) {}

MediaPlayerInstance::~MediaPlayerInstance() = default;

// Taking the lock waits for an event being delivered on another thread, and any later one fails
// the checks in send. The lock is given up before release(), so callbacks arriving during the
// teardown can get it and be dropped instead of blocking.
void MediaPlayerInstance::callRelease() {
    {
        std::lock_guard lock(_callbackLock);
        _listenerCleared.store(true);
        _listener.reset();
    }
    release();
}

bool MediaPlayerInstance::canSend() const { return !_listenerCleared.load() && !isInterrupted(0); }

// The listener runs with _callbackLock held, so events from different threads reach it one at a
// time, and a slow listener holds up both other events and callRelease.
void MediaPlayerInstance::send(int what, int ext1, int64_t ext2, int64_t ext3, const std::string& text,
                               const StringMap* map) {
    // Spares the wait for the lock when the event would be dropped anyway. The check is repeated
    // below because a release or interruption can come in during that wait.
    if (!canSend()) return;
    std::lock_guard lock(_callbackLock);
    if (!canSend() || _listener.expired()) return;
    callbackEvent(what, ext1, ext2, ext3, text, map);
}

void MediaPlayerInstance::callbackEvent(int what, int ext1, int64_t ext2, int64_t ext3, const std::string& text,
                                        const StringMap* map) {
    // Holds the listener for the length of the call, even if its last other owner lets go
    // meanwhile.
    std::shared_ptr<IPlayerListener> listener = _listener.lock();
    if (!listener) return;
    // The C string points into this local copy and map is borrowed from the caller, so a listener
    // that needs either after returning must copy it.
    const std::string copy = text;
    listener->callbackEvent(what, ext1, ext2, ext3, copy.c_str(), map);
}

int64_t MediaPlayerInstance::wallClockMs() const { return _wallClockUs() / 1000; }

void MediaPlayerInstance::callOnPrepared() { send(kNotifyPrepared, 0, 0, 0); }

void MediaPlayerInstance::callOnEndOfStream() { send(kNotifyCompleted, 0, 0, 0); }

void MediaPlayerInstance::callOnErrorOfStream(int what, int extra) { send(kNotifyError, what, extra, 0); }

// The time is taken before send waits for the lock, so ext2 tells when the state changed, not when
// the event was delivered.
void MediaPlayerInstance::callOnBufferingStateUpdate(bool buffering) {
    send(kNotifyInfo, buffering ? kInfoBufferingStart : kInfoBufferingEnd, wallClockMs(), 0);
}

void MediaPlayerInstance::callOnSmoothSwitchVideoEnd(const std::string& uri, int result, int extra) {
    send(kNotifyInfo, kInfoSmoothSwitchEnd, result, extra, uri);
}

void MediaPlayerInstance::callOnSwitchVideoDoneOld(int /*result*/) {}

// True means only that there was a stat object; the snapshot may still have been dropped by send.
bool MediaPlayerInstance::callUploadStat(velora::VeloraStat* stat) {
    if (stat == nullptr) return false;
    StringMap snapshot;
    stat->getStat(snapshot);
    send(kNotifyInfo, kInfoPlayStatistics, 0, 0, std::string(), &snapshot);
    return true;
}

void MediaPlayerInstance::onStopped(MediaPlayer* /*player*/) {
    // Sent even while interrupted, but never after release.
    std::lock_guard lock(_callbackLock);
    if (_listenerCleared.load() || _listener.expired()) return;
    callbackEvent(kNotifyStopped, 0, 0, 0, std::string(), nullptr);
}

void MediaPlayerInstance::onSeekCompleted(MediaPlayer* /*player*/) { send(kNotifySeekComplete, 0, 0, 0); }

void MediaPlayerInstance::onBufferingUpdate(MediaPlayer* /*player*/, int percent) {
    send(kNotifyBufferingPercent, percent, 0, 0);
}

void MediaPlayerInstance::onWholeFileBufferingUpdate(MediaPlayer* /*player*/, int percent) {
    send(kNotifyInfo, kInfoWholeFileBuffering, percent, 0);
}

void MediaPlayerInstance::onBufferingDownloadRateChange(MediaPlayer* /*player*/, int rate) {
    send(kNotifyInfo, kInfoBufferingDownloadRate, rate, 0);
}

void MediaPlayerInstance::onDownloadSpeed(MediaPlayer* /*player*/, int speed) {
    send(kNotifyInfo, kInfoDownloadSpeed, speed, 0);
}

// Shares kNotifyError with callOnErrorOfStream, but ext1 is 0 here and the code sits in ext2,
// where the other has its extra value.
void MediaPlayerInstance::onRenderFailed(MediaPlayer* /*player*/, int code) { send(kNotifyError, 0, code, 0); }

// Each range becomes one entry from start to end, both as decimal text: {0: 10, 50: 60} is sent as
// "0" to "10" and "50" to "60". Starts are unique in the source map, so emplace loses none.
void MediaPlayerInstance::onCachedPositionsUpdate(MediaPlayer* /*player*/, std::map<int, int>& positions, bool flag) {
    StringMap ranges;
    for (const auto& [start, end] : positions) ranges.emplace(std::to_string(start), std::to_string(end));
    send(kNotifyInfo, kInfoCachedPositions, flag ? 1 : 0, 0, std::string(), &ranges);
}

void MediaPlayerInstance::onSwitchSameSourceResult(MediaPlayer* /*player*/, int arg1, int arg2) {
    send(kNotifyInfo, kInfoSwitchSameSource, arg1, arg2);
}

void MediaPlayerInstance::onDownloadedBytesUpdate(MediaPlayer* /*player*/, int64_t bytes) {
    send(kNotifyInfo, kInfoDownloadedBytes, bytes, 0);
}

void MediaPlayerInstance::onBitRateUpdate(MediaPlayer* /*player*/, int bitRate) {
    send(kNotifyInfo, kInfoBitRate, bitRate, 0);
}

// An event of its own, so the width can use ext1; kNotifyInfo events need ext1 for their kind and
// begin their values at ext2.
void MediaPlayerInstance::onVideoSizeChanged(MediaPlayer* /*player*/, int width, int height) {
    send(kNotifyVideoSize, width, height, 0);
}

void MediaPlayerInstance::onRetry(MediaPlayer* /*player*/, int arg1, int arg2) {
    // The arguments go out in reverse, arg2 in ext2 and arg1 in ext3, unlike in
    // onSwitchSameSourceResult. Listeners read values by slot, so the order has to stay.
    send(kNotifyInfo, kInfoRetry, arg2, arg1);
}

void MediaPlayerInstance::onStatT3(MediaPlayer* /*player*/, int64_t t3Ms, int64_t startMs, int64_t endMs) {
    VLOGD("ts:%lld ms, start:%lldms, end:%lldms", static_cast<long long>(t3Ms), static_cast<long long>(startMs),
          static_cast<long long>(endMs));
    const StringMap times{{"startMs", std::to_string(startMs)}, {"endMs", std::to_string(endMs)}};
    send(kNotifyInfo, kInfoStatT3, t3Ms, 0, std::string(), &times);
}

void MediaPlayerInstance::onRenderStarting(MediaPlayer* /*player*/, int frameCount, int64_t costUs) {
    // Only a count of zero or below is reported as the first frame; later ones send nothing.
    if (frameCount > 0) return;
    // In 64 bits: milliseconds since the epoch passed 2^31 long ago.
    const int64_t nowMs = wallClockMs();
    // Division truncates toward zero, so the flag and the text can differ in sign. A cost of 1500
    // us gives 1 and "1", 0 gives -1 and "0", -500 gives -1 and "0", and -2000 gives -1 and "-1".
    const int64_t costMs = costUs / 1000;
    send(kNotifyInfo, kInfoFirstFrame, nowMs, costUs > 0 ? 1 : -1, costMs < 0 ? "-1" : std::to_string(costMs));
}

void MediaPlayerInstance::onFirstRenderAfterSurfaceChanged(MediaPlayer* /*player*/) {
    send(kNotifyInfo, kInfoFirstRenderAfterSurfaceChanged, 0, 0);
}

// Leaves the output references untouched, so the caller keeps the values it passed in.
void MediaPlayerInstance::getHttpProxyInfo(MediaPlayer* /*player*/, const std::string& /*url*/, int& /*proxy*/,
                                           std::string& /*proxyHost*/, int& /*proxyPort*/,
                                           std::string& /*proxyAuthorization*/) {}

void MediaPlayerInstance::onLoopOfStream(MediaPlayer* /*player*/) {
    VLOGD("%s", "");
    send(kNotifyInfo, kInfoLoop, 0, 0);
}

void MediaPlayerInstance::onDropFrame(MediaPlayer* /*player*/, int value) {
    VLOGD("timeMs:%d", value);
    send(kNotifyInfo, kInfoDropFrame, value, 0);
}

void MediaPlayerInstance::onVideoLatency(MediaPlayer* /*player*/, int value) {
    // Zero and negative values go out under the second kind, still with the raw value in ext2.
    send(kNotifyInfo, value > 0 ? kInfoVideoLatency : kInfoVideoLatencyNone, value, 0);
}

void MediaPlayerInstance::onSEIFramePlayed(MediaPlayer* /*player*/, const std::shared_ptr<velora::VideoSEIInfo>& sei,
                                           int64_t timeMs) {
    if (!sei) return;
    // The payload is binary and may hold zero bytes, which would end the listener's C string
    // early, so it travels as hex text.
    const std::string payload = velora::StringUtils::bytesToHexString(sei->data, sei->size);
    send(kNotifyInfo, kInfoSeiPlayed, sei->type, timeMs, payload);
}

void MediaPlayerInstance::onAddPluginSubtitleResult(MediaPlayer* /*player*/,
                                                    const std::shared_ptr<velora::PluginSubtitle>& subtitle,
                                                    int result) {
    const StringMap description = velora::PluginSubtitle::pluginSubtitleToMap(subtitle);
    send(kNotifyInfo, kInfoPluginSubtitle, result, 0, std::string(), &description);
}

void MediaPlayerInstance::onAdaptiveStreamSwitch(MediaPlayer* /*player*/, int arg1, int arg2, const std::string& info) {
    send(kNotifyInfo, kInfoAdaptiveSwitch, arg1, arg2, info);
}

void MediaPlayerInstance::onAudioNoDriver(MediaPlayer* /*player*/) { send(kNotifyInfo, kInfoAudioNoDriver, 0, 0); }

void MediaPlayerInstance::onDetectBlackMarginResult(MediaPlayer* /*player*/, const std::string& result) {
    send(kNotifyInfo, kInfoBlackMargin, 0, 0, result);
}

void MediaPlayerInstance::onPreviewTsDownloaded(MediaPlayer* /*player*/, const std::string& info) {
    send(kNotifyInfo, kInfoPreviewTs, 0, 0, info);
}

void MediaPlayerInstance::onFileDownloadFailed(MediaPlayer* /*player*/, int code, int64_t arg,
                                               const std::string& info) {
    // The kind takes ext1, so the code moves to ext2, and arg keeps its full 64 bits in ext3.
    send(kNotifyInfo, kInfoFileDownloadFailed, code, arg, info);
}

void MediaPlayerInstance::onInterceptRequest(MediaPlayer* /*player*/, const std::string& info) {
    send(kNotifyInfo, kInfoInterceptRequest, 0, 0, info);
}

void MediaPlayerInstance::onReceivedResolutionInfo(MediaPlayer* /*player*/, const std::string& info) {
    send(kNotifyInfo, kInfoResolutionInfo, 0, 0, info);
}

void MediaPlayerInstance::onDetectNoiseResult(MediaPlayer* /*player*/, float score) {
    char text[64];
    // The event slots hold integers only, so the score goes as text: 0.5 becomes "0.500000" in the
    // C locale. The largest float needs 39 digits, a point and 6 decimals, 48 characters with sign
    // and terminator, which fits in 64.
    std::snprintf(text, sizeof text, "%f", static_cast<double>(score));
    send(kNotifyInfo, kInfoNoise, 0, 0, text);
}

void MediaPlayerInstance::onSpecificDataDownloadCompleted(MediaPlayer* /*player*/, const std::string& info) {
    send(kNotifyInfo, kInfoSpecificData, 0, 0, info);
}

std::string MediaPlayerInstance::getStringExtValue(const std::string& /*key*/) {
    std::lock_guard lock(_callbackLock);
    return std::string();
}

// Still answers during an interruption, unlike send; only release makes it return null early. The
// listener is called after the lock is dropped, so it may block or cause events without holding up
// other threads, and the local pointer keeps it alive.
void* MediaPlayerInstance::getPlatformContext() {
    if (_listenerCleared.load()) return nullptr;
    std::shared_ptr<IPlayerListener> listener;
    {
        std::lock_guard lock(_callbackLock);
        listener = _listener.lock();
    }
    return listener ? listener->getPlatformContext() : nullptr;
}

// Returns null after release, during an interruption, or when the listener or its renderer is
// missing. The state is checked again under the lock, as in send, but getVideoRenderer is called
// outside it.
turbo::refcount_ptr<velora::VideoConsumer> MediaPlayerInstance::callCreateVideoConsumer(bool /*nativeRender*/) {
    if (!canSend()) return nullptr;
    std::shared_ptr<IPlayerListener> listener;
    {
        std::lock_guard lock(_callbackLock);
        if (!canSend()) return nullptr;
        listener = _listener.lock();
    }
    if (!listener) return nullptr;
    std::shared_ptr<velora::IExternalVideoRenderer> renderer = listener->getVideoRenderer();
    if (!renderer) return nullptr;
    return turbo::refcount_ptr<velora::VideoConsumer>(new GLExternalVideoRendererConsumer(
        std::move(renderer), GLExternalVideoRendererConsumer::optionsFromSettings(settings())));
}

// Neither asks the listener nor checks canSend, so an audio consumer is requested from the factory
// even during an interruption.
turbo::refcount_ptr<velora::AudioConsumer> MediaPlayerInstance::callCreateAudioConsumer() {
    return d2::PlatformObjectFactory::createAudioConsumer(settings());
}

}  // namespace r2
