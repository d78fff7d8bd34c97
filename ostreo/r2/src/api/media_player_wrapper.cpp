#include "ostreo/r2/src/api/media_player_wrapper.h"

#include <chrono>
#include <string>

#include "ostreo/r2/src/action/velora_action_manager.h"
#include "ostreo/r2/src/api/log_redaction.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/task_queue_helper.h"

namespace r2 {

namespace {

// Released wrappers are deleted here, one at a time, on a loop of their own.
turbo::TaskQueue& releaseQueue() {
    static turbo::TaskQueue* queue = [] {
        auto* q =
            new turbo::TaskQueue(turbo::TaskQueueHelper::getInstance().createTaskQueue("velora_Release", false, false));
        q->start();
        return q;
    }();
    return *queue;
}

}  // namespace

MediaPlayerWrapper::MediaPlayerWrapper() : _settings(std::make_shared<velora::VeloraSettings>()) {
    const int64_t bornNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    _settings->set("rw.instance.velora_instance_id", std::to_string(bornNs));
    VLOGI("this:%p, instanceBornTimeUs:%lld", static_cast<void*>(this), static_cast<long long>(bornNs / 1000));
}

MediaPlayerWrapper::~MediaPlayerWrapper() {
    VLOGI("entry, this:%p", static_cast<void*>(this));
    VeloraActionManager::getInstance().clearActions(_settings->get("rw.instance.velora_instance_id"));
}

int MediaPlayerWrapper::setVeloraSetting(const std::string& key, const std::string& value) {
    VLOGD("key:%s, value:%s", key.c_str(), redactedOptionValue(key, value).c_str());
    return _settings->set(key, value);
}

std::string MediaPlayerWrapper::getVeloraSetting(const std::string& key, const std::string& param) {
    return _settings->get(key, param);
}

int MediaPlayerWrapper::setVeloraGlobalSetting(const std::string& key, const std::string& value) {
    return velora::SettingsBase::setGlobal(key, value);
}

std::string MediaPlayerWrapper::getVeloraGlobalSetting(const std::string& key, const std::string& param) {
    // No video filter is built into this library yet.
    if (key == "rw.global.has_filter") return "0";
    return velora::SettingsBase::getGlobal(key, param);
}

bool MediaPlayerWrapper::prepare(const std::string& uri, const StringMap& headers, bool async) {
    VLOGW("this:%p no core player for %s (headers:%s, async:%d)", static_cast<void*>(this),
          redactedOptionValue("url", uri).c_str(), redactedHeaderNames(headers).c_str(), async ? 1 : 0);
    return false;
}

bool MediaPlayerWrapper::start() { return false; }
bool MediaPlayerWrapper::play() { return false; }
bool MediaPlayerWrapper::pause(bool /*fromUser*/) { return false; }

bool MediaPlayerWrapper::stop() {
    if (_interrupted.exchange(true)) {
        VLOGW("stop was already called");
        return false;
    }
    return true;
}

bool MediaPlayerWrapper::isPlaying() { return false; }
bool MediaPlayerWrapper::seekTo(int64_t /*us*/) { return false; }
int64_t MediaPlayerWrapper::getCurrentPositionUs() { return 0; }
int64_t MediaPlayerWrapper::getDurationUs() { return 0; }
int64_t MediaPlayerWrapper::getPlayableDurationUs() { return 0; }
bool MediaPlayerWrapper::setVolume(float /*left*/, float /*right*/) { return false; }
std::shared_ptr<VeloraMetaData> MediaPlayerWrapper::getVeloraMetaData() { return nullptr; }
int32_t MediaPlayerWrapper::getVideoWidth() { return 0; }
int32_t MediaPlayerWrapper::getVideoHeight() { return 0; }

bool MediaPlayerWrapper::smoothSwitchVideo(const std::string& /*uri*/, const StringMap& /*headers*/,
                                           const StringMap& /*options*/) {
    return false;
}

void MediaPlayerWrapper::release() {
    if (_released.exchange(true)) return;
    stop();
    handOffForDestruction();
}

void MediaPlayerWrapper::handOffForDestruction() {
    if (!releaseQueue().post(TURBO_HERE, [this] { delete this; })) {
        VLOGE("this:%p cannot be handed off, kept", static_cast<void*>(this));
    }
}

bool MediaPlayerWrapper::isInterrupted(int result) const {
    return result == kResultInterrupted || result == kResultFFmpegExit || _interrupted.load();
}

void MediaPlayerWrapper::onEndOfStream(MediaPlayer* /*player*/) { callOnEndOfStream(); }

void MediaPlayerWrapper::onErrorOfStream(MediaPlayer* /*player*/, int what, int extra) {
    callOnErrorOfStream(what, extra);
}

void MediaPlayerWrapper::onPrepareEnd(MediaPlayer* /*player*/, bool isAsync, int result) {
    if (!isAsync) return;  // the synchronous caller has its answer
    if (_interrupted.load()) return;
    if (result == 0) {
        callOnPrepared();
        return;
    }
    if (isInterrupted(result)) {
        VLOGE("assert failed");
        return;
    }
    callOnErrorOfStream(0, result);
}

void MediaPlayerWrapper::onBufferingStateUpdate(MediaPlayer* /*player*/, bool start) {
    VLOGD("_isBuffering:%d, start buffer:%d", _isBuffering.load() ? 1 : 0, start ? 1 : 0);
    _isBuffering.store(start);
    callOnBufferingStateUpdate(start);
}

void MediaPlayerWrapper::upload(velora::VeloraStat* stat) {
    if (!callUploadStat(stat)) VLOGW("callUploadStat returns fail");
}

}  // namespace r2
