/*
 * Puts a state machine in front of a player instance: host calls test _state, act on _instance and
 * report through callbackEvent, which queues a task that ends in deliver. The prepared, completed
 * and error states are set in deliver, so they take effect when the event is delivered and not
 * when the call fails or succeeds. Renderer wrappers are made on first need by asking the
 * listener, and stop and release cut them off before they clear the listener. Where both locks are
 * needed, _listenerLock is taken before _rendererLock; the reverse order could deadlock with a
 * listener that calls stop from onNotify.
 */
#include "ostreo/r2/src/api/cxx_media_player.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "ostreo/d2/platform/platform_file_utils.h"
#include "ostreo/d2/platform/platform_task_queue.h"
#include "ostreo/r2/src/action/velora_action_manager.h"
#include "ostreo/r2/src/action/velora_log_action.h"
#include "ostreo/r2/src/api/log_redaction.h"
#include "ostreo/r2/src/api/media_player_instance.h"
#include "ostreo/r2/src/api/renderer_wrappers.h"
#include "ostreo/r2/src/api/string_objects.h"
#include "ostreo/r2/src/config/player_config.h"
#include "ostreo/r2/src/download/manager/dl_manager_factory.h"
#include "ostreo/r2/src/download/cache/media_cache_settings.h"
#include "ostreo/r2/src/download/net/front/network_keys.h"
#include "ostreo/turbo/log.h"

namespace r2 {

namespace {

std::atomic<int> gPlayerCount{0};

constexpr char kLoopingKey[] = "rw.instance.set_looping";
constexpr char kPlayTimeKey[] = "rw.instance.play_time_ms";
// Its value names the player's own group in the action registry.
constexpr char kInstanceIdKey[] = "rw.instance.velora_instance_id";
constexpr char kLogListenerKey[] = "rw.global.enable_vllog_listener";

// The leading decimal number of a text; 0 when it starts otherwise.
int64_t leadingNumber(const std::string& text) {
    // "1500ms" gives 1500, while "" and "-5" give 0.
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        // Stops while value * 10 + 9 still fits in 64 bits, so an overlong run of digits is cut
        // short and does not overflow.
        if (value > (INT64_MAX - 9) / 10) break;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Wires the global keys of the network layer and the media cache to the
// units that act on them, once per process, before any entry point reads or
// writes an option: until then such keys are kept as plain text.
void registerActingGlobalKeys() {
    // call_once also makes a second thread wait until the first has finished registering, so no
    // caller goes on with half of the keys wired.
    static std::once_flag registered;
    std::call_once(registered, [] {
        net::qo::registerDefaultNetworkKeys();
        registerMediaCacheSettings();
    });
}

}  // namespace

// The result is that of renderSubtitle, which for a player says whether the task was posted and
// not whether the subtitle was drawn.
int SubtitleVeloraAction::execute(void* in, void* /*out*/) {
    if (in == nullptr) return 0;
    return renderSubtitle(*static_cast<const std::map<std::string, std::string>*>(in));
}

CxxMediaPlayer::CxxMediaPlayer() : _taskQueue(std::make_unique<d2::PlatformTaskQueue>()) {
    // fetch_add returns the value from before the addition, so the first player logs a count of 1.
    const int count = gPlayerCount.fetch_add(1) + 1;
    VLOGI("track_life %p, count:%d", static_cast<void*>(this), count);
}

CxxMediaPlayer::~CxxMediaPlayer() {
    // First: waits for a delivery in progress on the main thread.
    _taskQueue.reset();
    // These checks only log. A stop that the instance refused still counts as called, because the
    // flag is set before the instance is asked.
    if (!_stopCalled.load()) VLOGE("instance:%p stop is not called before destruction", static_cast<void*>(this));
    if (!_released.load()) VLOGE("instance:%p release is not called before destruction", static_cast<void*>(this));
    const int count = gPlayerCount.fetch_sub(1) - 1;
    VLOGI("instance:%p player count:%d", static_cast<void*>(this), count);
}

int CxxMediaPlayer::playerCount() { return gPlayerCount.load(); }

// Fills in what is missing and leaves the rest, so directories set before the first player are
// kept. The exception is a cache directory recognised as an old path, which is replaced by the
// platform's default.
void CxxMediaPlayer::initStoragePath() {
    if (!PlayerConfig::isStoragePathInitialized()) {
        PlayerConfig::initStoragePath(d2::PlatformFileUtils::getDefaultStoragePath());
    }
    const std::string cacheDir = PlayerConfig::getConfigCacheDir();
    if (cacheDir.empty()) {
        PlayerConfig::setConfigCacheDir(PlayerConfig::getCacheFileDir());
    } else if (d2::PlatformFileUtils::isOldCachePath(cacheDir)) {
        PlayerConfig::setConfigCacheDir(d2::PlatformFileUtils::getDefaultCachePath());
    }
    if (PlayerConfig::getConfigDownloadDir().empty()) {
        PlayerConfig::setConfigDownloadDir(PlayerConfig::getDownloadFileDir());
    }
}

velora::IMediaPlayer* CxxMediaPlayer::createMediaPlayer(velora::IMediaPlayerListener* listener,
                                                        const InstanceFactory& factory) {
    registerActingGlobalKeys();
    static std::once_flag processSetUp;
    // Players created at the same moment on other threads wait here until the set-up is complete.
    std::call_once(processSetUp, [] {
        d2::PlatformFileUtils::removeOldCache();
        initStoragePath();
        // Network sources play through the library's own download stack.
        dl::registerDLManagerFactory();
    });
    // The constructor is private, so make_shared cannot be used. The object has to be held by a
    // shared_ptr from the start, because start later calls shared_from_this.
    std::shared_ptr<CxxMediaPlayer> player(new CxxMediaPlayer());
    // An empty factory selects the standard instance. Either kind must keep a copy of the shared
    // pointer; otherwise the player would be destroyed when the local one goes out of scope, and
    // the returned pointer would dangle.
    MediaPlayerInstance* instance = factory ? factory(player) : new MediaPlayerInstance(player);
    player->_instance = instance;
    player->_listener = listener;
    // The instance holds the only strong reference from here on.
    return player.get();
}

// Returns a copy, because deliver can replace the string on the main thread as soon as the lock is
// released.
std::string CxxMediaPlayer::uri() const {
    std::lock_guard lock(_uriMutex);
    return _uri;
}

// Not tied to a state: a new source leads back to kInitialized from wherever the player is, which
// is what makes prepare possible again after an error.
int CxxMediaPlayer::setDataSource(const velora::IDataSource& source) {
    VLOGI("instance:%p", static_cast<void*>(this));
    StringImpl uri;
    source.getUri(uri);
    {
        std::lock_guard lock(_uriMutex);
        _uri = uri.text();
    }
    _state.store(kInitialized);
    StringMapImpl options;
    source.getOptions(options);
    for (const auto& [key, value] : options.entries()) {
        VLOGD("set data source key:%s, value:%s", key.c_str(), redactedOptionValue(key, value).c_str());
        _instance->setVeloraSetting(key, value);
    }
    StringMapImpl headers;
    source.getHeaders(headers);
    // Kept until doPrepare passes them on. The whole map is replaced, so headers of an earlier
    // source do not leak into this one.
    _headers = headers.entries();
    return 0;
}

int CxxMediaPlayer::setStreamSource(velora::IStreamSource* /*source*/) { return -1; }

int CxxMediaPlayer::prepare() { return doPrepare(false); }

int CxxMediaPlayer::prepareAsync() { return doPrepare(true); }

// Serves both prepare calls. A wrong state or an empty address is refused without an event and
// leaves the state alone; a refusal by the instance is also reported to the listener as an error
// event.
int CxxMediaPlayer::doPrepare(bool async) {
    if (_state.load() != kInitialized) {
        VLOGE("instance:%p, State must be INITIALIZED when calling prepare(). Current state is:%d, data source ",
              static_cast<void*>(this), _state.load());
        return -1;
    }
    const std::string uri = this->uri();
    if (uri.empty()) {
        VLOGE("instance:%p data source is empty", static_cast<void*>(this));
        return -1;
    }
    VLOGI("instance:%p is async:%d", static_cast<void*>(this), async ? 1 : 0);
    // Set before the instance is asked: the prepared event may be delivered on the main thread
    // before prepare returns, and storing kPreparing afterwards would overwrite kPrepared.
    _state.store(kPreparing);
    // A setting of "1500" becomes a start position of 1500000 microseconds. An empty, zero or
    // non-numeric setting gives 0, and then no position is set.
    const int64_t playTimeMs = leadingNumber(_instance->getVeloraSetting(kPlayTimeKey, ""));
    if (playTimeMs >= 1) _instance->setInitPlaybackTimeUs(playTimeMs * 1000);
    if (!_instance->prepare(uri, _headers, async)) {
        notifyError(kErrorPrepare);
        return -1;
    }
    return 0;
}

// Sends the code in ext2, with ext1 as 0. The state turns to kError when deliver handles the
// event, so it may still show the old value right after the failing call returns.
void CxxMediaPlayer::notifyError(int extra) {
    callbackEvent(MediaPlayerInstance::kNotifyError, 0, extra, 0, "", nullptr);
}

// What happens depends on the state: a prepared player is started first and then played, a started
// one is just told to play again, and a paused or completed one goes through playFromState. Other
// states are refused without an event.
int CxxMediaPlayer::start() {
    VLOGI("instance:%p", static_cast<void*>(this));
    switch (_state.load()) {
        case kPrepared:
            VLOGD("instance:%p prepared to start", static_cast<void*>(this));
            // The one way to reach the error report below the switch, as the other branches
            // return.
            if (!_instance->start()) break;
            // Registered once the instance has accepted the start. The registry gets a strong
            // reference to this player, which stop and release take out again.
            setVeloraAction(VELORA_ACTION_NOTIFY_SUBTITLE,
                            std::static_pointer_cast<SubtitleVeloraAction>(shared_from_this()));
            VLOGD("instance:%p prepared to play", static_cast<void*>(this));
            return playFromState();
        case kStarted: {
            // The state is already right, so no event is sent, and a refusal returns -1 without an
            // error event.
            const bool played = _instance->play();
            if (played && _subtitleRenderer) _subtitleRenderer->start();
            return played ? 0 : -1;
        }
        case kPaused:
            VLOGD("instance:%p paused to play", static_cast<void*>(this));
            return playFromState();
        case kCompleted: {
            // With less than half a second left, playback starts over: at 9600 of 10000 ms, 400
            // remain and it seeks to 0. At 9000 ms, for instance after the host has sought back,
            // 1000 remain and it goes on from there.
            const int64_t positionMs = _instance->getCurrentPositionUs() / 1000;
            const int64_t durationMs = _instance->getDurationUs() / 1000;
            VLOGD("current position:%lld, duration:%lld", static_cast<long long>(positionMs),
                  static_cast<long long>(durationMs));
            if (durationMs - positionMs < 500) seekTo(0);
            return playFromState();
        }
        default:
            VLOGE("error state:%d", _state.load());
            return -1;
    }
    // The wrapper refused to start.
    VLOGD("_setError(0, MEDIA_ERROR_CANNOT_START), current state: %d", _state.load());
    notifyError(kErrorCannotStart);
    return -1;
}

// Common last step of starting from the prepared, paused and completed states. Success sets
// kStarted and sends event 6; failure sends an error event, apart from the paused case below.
int CxxMediaPlayer::playFromState() {
    if (_instance->play()) {
        if (_subtitleRenderer) _subtitleRenderer->start();
        // Stored before the event is posted, so a listener that reacts to the event finds the
        // player started.
        _state.store(kStarted);
        callbackEvent(6, 0, 0, 0, "", nullptr);
        return 0;
    }
    // This tolerance is for the paused state alone; from prepared or completed, a refused play is
    // reported as an error.
    if (_state.load() == kPaused && _instance->isPlaying()) {
        VLOGD("WORKAROUND: native is already playing. so fail to call start.");
        return 0;
    }
    VLOGD("_setError(0, MEDIA_ERROR_CANNOT_START), current state: %d", _state.load());
    notifyError(kErrorCannotStart);
    return -1;
}

int CxxMediaPlayer::pause() {
    VLOGI("instance:%p", static_cast<void*>(this));
    if (_state.load() != kStarted) {
        VLOGE("error state:%d", _state.load());
        return -1;
    }
    // Passes true for a pause by the host, where pauseToBuffering passes false. If the instance
    // refuses because it is already paused for buffering, the call still succeeds and records
    // kPaused, which keeps the end of buffering from resuming playback.
    if (_instance->pause(true)) {
        if (_subtitleRenderer) _subtitleRenderer->pause();
    } else if (!_pausedForBuffering.load()) {
        VLOGE("can not pause");
        return -1;
    }
    _state.store(kPaused);
    callbackEvent(7, 0, 0, 0, "", nullptr);
    return 0;
}

// Stops the wrappers but does not destroy them, since the pipeline may still hold the shared video
// one. The lock is recursive, so stop can call this while holding it, and a subtitle being
// rendered is finished first.
void CxxMediaPlayer::detachRenderers() {
    std::lock_guard lock(_rendererLock);
    // After this no frame or subtitle reaches the host's renderers.
    if (_subtitleRenderer) _subtitleRenderer->stop();
    if (_videoRenderer) _videoRenderer->stop();
}

int CxxMediaPlayer::stop() {
    VLOGI("instance:%p", static_cast<void*>(this));
    if (_state.load() == kStopped) {
        VLOGW("stop was already called");
        return -1;
    }
    {
        std::lock_guard lock(_rendererLock);
        // Set under the renderer lock because getVideoRenderer and setUpSubtitleRenderer test it
        // under the same lock; after this neither can create a renderer. It is not cleared again.
        _stopCalled.store(true);
        detachRenderers();
    }
    // Outside the renderer lock: the action's group comes from the wrapper,
    // whose lock is held while its core asks for the video renderer.
    setVeloraAction(VELORA_ACTION_NOTIFY_SUBTITLE, nullptr);
    // A refusal leaves the state as it was, but the renderers stay detached and the listener is
    // cleared all the same.
    const bool stopped = _instance->stop();
    if (stopped) _state.store(kStopped);
    {
        // Waits for a listener call running on another thread. When stop is called from inside
        // onNotify, the recursive lock lets the same thread through.
        std::lock_guard lock(_listenerLock);
        _listener = nullptr;
    }
    return stopped ? 0 : -1;
}

bool CxxMediaPlayer::isPlaying() {
    const int state = _state.load();
    if (state == kError) {
        VLOGE("error state:%d", state);
        return false;
    }
    // The host's own pause (or stop) holds at once: the core may still count
    // itself as playing a moment longer, or while it buffers.
    if (state != kStarted) return false;
    return _instance->isPlaying();
}

// A call in the wrong state returns -1 quietly, while a seek refused by the instance also sends an
// error event and so ends in kError.
int CxxMediaPlayer::seekTo(int ms) {
    VLOGI("instance:%p, msec:%d", static_cast<void*>(this), ms);
    const int state = _state.load();
    if (state != kPrepared && state != kStarted && state != kPaused && state != kCompleted) {
        VLOGE("error state:%d", state);
        return -1;
    }
    // Widened before the multiplication: 2200000 ms, about 37 minutes, would be 2200000000
    // microseconds, more than a 32-bit int holds.
    if (!_instance->seekTo(static_cast<int64_t>(ms) * 1000)) {
        VLOGW("seek failed");
        notifyError(kErrorSeek);
        return -1;
    }
    return 0;
}

// Not supported: it returns -1 and changes nothing.
int CxxMediaPlayer::reset() {
    VLOGI("instance:%p", static_cast<void*>(this));
    return -1;
}

int CxxMediaPlayer::release() {
    VLOGI("instance:%p", static_cast<void*>(this));
    // Testing and setting in one step means that two racing calls cannot both reach callRelease.
    if (_released.exchange(true)) return 0;
    _taskQueue->stop();
    // A player released without stop must not pass frames to renderers the
    // host frees next.
    detachRenderers();
    // The registry would otherwise keep this object alive. (Not under the
    // renderer lock, as in stop.)
    setVeloraAction(VELORA_ACTION_NOTIFY_SUBTITLE, nullptr);
    {
        std::lock_guard lock(_listenerLock);
        _listener = nullptr;
    }
    // Last: the instance may delete this object on its release thread.
    _instance->callRelease();
    // Reads no member, because the object may already be gone by now.
    return 0;
}

int CxxMediaPlayer::getCurrentPosition(int* ms) {
    const int state = _state.load();
    if (state == kIdle || state == kError) {
        VLOGE("instance:%p error state:%d", static_cast<void*>(this), state);
        return -1;
    }
    // Whole milliseconds, rounded down: 1999 microseconds give 1.
    if (ms != nullptr) *ms = static_cast<int>(_instance->getCurrentPositionUs() / 1000);
    return 0;
}

// Writes *ms from kPreparing onwards, except in kError; in the other states the caller's value
// stays as it was.
int CxxMediaPlayer::getDuration(int* ms) {
    const int state = _state.load();
    if (state == kIdle || state == kInitialized || state == kError) {
        VLOGE("instance:%p error state:%d", static_cast<void*>(this), state);
        return 0;
    }
    if (ms != nullptr) *ms = static_cast<int>(_instance->getDurationUs() / 1000);
    return 0;
}

int CxxMediaPlayer::getPlayableDuration(int* ms) {
    const int state = _state.load();
    if (state == kIdle || state == kInitialized || state == kError) {
        VLOGE("instance:%p error state:%d", static_cast<void*>(this), state);
        return 0;
    }
    if (ms != nullptr) *ms = static_cast<int>(_instance->getPlayableDurationUs() / 1000);
    return 0;
}

// Looping is stored as an instance setting and not in a member, so setOption with the same key
// reaches the same switch.
int CxxMediaPlayer::setLooping(bool on) {
    VLOGI("instance:%p", static_cast<void*>(this));
    _instance->setVeloraSetting(kLoopingKey, on ? "1" : "0");
    return 0;
}

bool CxxMediaPlayer::isLooping() {
    VLOGI("instance:%p", static_cast<void*>(this));
    // Anything other than exactly "1" counts as off.
    return _instance->getVeloraSetting(kLoopingKey, "") == "1";
}

int CxxMediaPlayer::setVolume(float left, float right) {
    VLOGI("instance:%p", static_cast<void*>(this));
    _instance->setVolume(left, right);
    return 0;
}

int CxxMediaPlayer::setOption(const char* key, const char* value) {
    if (key == nullptr || value == nullptr) return -1;
    return _instance->setVeloraSetting(std::string(key), std::string(value));
}

int CxxMediaPlayer::getOption(const char* key, const char* param, velora::IString& out) {
    // Null pointers are read as empty text, since building a std::string from null is undefined.
    const std::string value = _instance->getVeloraSetting(key != nullptr ? key : "", param != nullptr ? param : "");
    out.setString(value.c_str());
    return 0;
}

int CxxMediaPlayer::getMetaData(velora::IString& out) {
    VLOGI("instance:%p", static_cast<void*>(this));
    std::shared_ptr<VeloraMetaData> metaData = _instance->getVeloraMetaData();
    // Without metadata the output string is left untouched.
    if (!metaData) return -1;
    out.setString(metaData->asJsonString().c_str());
    return 0;
}

// A null action travels on as an empty pointer, which setVeloraAction takes as a request to
// remove.
int CxxMediaPlayer::setAction(velora::VeloraActionType type, velora::IMediaPlayerAction* action) {
    std::shared_ptr<IVeloraAction> wrapped;
    if (action != nullptr) wrapped = std::make_shared<MediaPlayerActionWrapper>(action);
    return setVeloraAction(type, std::move(wrapped));
}

int CxxMediaPlayer::setVeloraAction(int type, std::shared_ptr<IVeloraAction> action) {
    const char* name = type == VELORA_ACTION_NOTIFY_SUBTITLE ? d2::VeloraActionTypeDefinitions::NOTIFY_SUBTITLE
                       : type == VELORA_ACTION_DNS_RESOLVE   ? d2::VeloraActionTypeDefinitions::DNS_RESOLVE
                                                             : "";
    VLOGI("instance:%p, action_type:%s", static_cast<void*>(this), name);
    // The instance id serves as the group, so two players can each register an action of the same
    // name without replacing the other's.
    const std::string group = _instance->getVeloraSetting(kInstanceIdKey, "");
    VeloraActionManager& registry = VeloraActionManager::getInstance();
    const bool accepted =
        action ? registry.setAction(group, name, std::move(action)) : registry.removeAction(group, name);
    return accepted ? 0 : -1;
}

int CxxMediaPlayer::getVideoWidth(int* width) {
    if (width == nullptr) return 0;
    *width = _instance->getVideoWidth();
    // A size below 1 yields -1, but the value has been written to the caller by then.
    return *width < 1 ? -1 : 0;
}

int CxxMediaPlayer::getVideoHeight(int* height) {
    if (height == nullptr) return -1;
    *height = _instance->getVideoHeight();
    return *height < 1 ? -1 : 0;
}

// Asks for the switch and leaves _uri alone; deliver replaces it when the event for a successful
// switch arrives, so uri() names the old source until then.
int CxxMediaPlayer::smoothSwitchVideo(const velora::IDataSource& source) {
    StringImpl uri;
    source.getUri(uri);
    StringMapImpl options;
    source.getOptions(options);
    StringMapImpl headers;
    source.getHeaders(headers);
    return _instance->smoothSwitchVideo(uri.text(), headers.entries(), options.entries()) ? 0 : -1;
}

// The caller's text and map may be gone once this returns, so both are copied before the task is
// queued. A null text becomes empty, while a null map stays null so that the listener can tell it
// from an empty one.
void CxxMediaPlayer::callbackEvent(int what, int ext1, int64_t ext2, int64_t ext3, const char* text,
                                   const std::map<std::string, std::string>* map) {
    std::string textCopy = text != nullptr ? text : "";
    std::shared_ptr<const std::map<std::string, std::string>> mapCopy;
    if (map != nullptr) mapCopy = std::make_shared<const std::map<std::string, std::string>>(*map);
    _taskQueue->postTask(std::make_unique<d2::PlatformTask>(
        [this, what, ext1, ext2, ext3, textCopy = std::move(textCopy), mapCopy = std::move(mapCopy)] {
            deliver(what, ext1, ext2, ext3, textCopy, mapCopy);
        }));
}

// Updates the state before calling the listener, so a host that calls start from the prepared
// notification finds kPrepared and succeeds.
void CxxMediaPlayer::deliver(int what, int ext1, int64_t ext2, int64_t ext3, const std::string& text,
                             const std::shared_ptr<const std::map<std::string, std::string>>& map) {
    switch (what) {
        case MediaPlayerInstance::kNotifyPrepared:
            _state.store(kPrepared);
            break;
        case MediaPlayerInstance::kNotifyCompleted:
            _state.store(kCompleted);
            break;
        case MediaPlayerInstance::kNotifyError:
            _state.store(kError);
            break;
        case MediaPlayerInstance::kNotifyInfo:
            // An ext2 of 0 marks a switch that succeeded, and the text then carries the address
            // now playing.
            if (ext1 == MediaPlayerInstance::kInfoSmoothSwitchEnd && ext2 == 0) {
                std::lock_guard lock(_uriMutex);
                _uri = text;
            } else if (ext1 == MediaPlayerInstance::kInfoBufferingStart) {
                pauseToBuffering();
            } else if (ext1 == MediaPlayerInstance::kInfoBufferingEnd) {
                playFromBuffering();
            }
            break;
        default:
            break;
    }
    // Taken after the state handling, so the state still follows an event when the listener has
    // been cleared.
    std::lock_guard lock(_listenerLock);
    if (_listener == nullptr) return;
    std::unique_ptr<StringMapImpl> copy;
    // The listener gets a copy made for this one call, which is destroyed when onNotify has
    // returned.
    if (map) copy = std::make_unique<StringMapImpl>(*map);
    _listener->onNotify(this, what, ext1, ext2, ext3, text.c_str(), copy.get());
}

// Holds playback while data is missing. The public state stays kStarted throughout, and no pause
// event is sent.
int CxxMediaPlayer::pauseToBuffering() {
    VLOGI("instance:%p", static_cast<void*>(this));
    // A repeated buffering start finds the flag set and does nothing. The flag is set even if the
    // state check below fails, and the next buffering end clears it.
    if (_pausedForBuffering.exchange(true)) return 0;
    if (_state.load() != kStarted) {
        VLOGE("call _pauseToBuffering in error state:%d", _state.load());
        return -1;
    }
    if (!_instance->pause(false)) return -1;
    if (_subtitleRenderer) _subtitleRenderer->pause();
    return 0;
}

// Undoes pauseToBuffering; without a buffering pause before it, there is nothing to resume and it
// returns 0.
int CxxMediaPlayer::playFromBuffering() {
    VLOGI("instance:%p", static_cast<void*>(this));
    if (!_pausedForBuffering.exchange(false)) return 0;
    // If the host calls pause while buffering, the state is kPaused when buffering ends, and
    // playback must not resume against the host's wish.
    if (_state.load() != kStarted) {
        VLOGE("call _playFromBuffering in error state:%d", _state.load());
        return -1;
    }
    if (!_instance->play()) return -1;
    if (_subtitleRenderer) _subtitleRenderer->start();
    VLOGI("play success");
    return 0;
}

// The first look takes the renderer lock alone, so once a renderer exists the pipeline does not
// have to wait for a listener call in progress.
std::shared_ptr<velora::IExternalVideoRenderer> CxxMediaPlayer::getVideoRenderer() {
    {
        std::lock_guard lock(_rendererLock);
        if (_videoRenderer) return _videoRenderer;
    }
    // The renderer lock was given up above so that the two can be taken in the common order.
    std::lock_guard listenerLock(_listenerLock);
    std::lock_guard rendererLock(_rendererLock);
    // Looks again, because another thread may have made the renderer between the two locked
    // sections.
    if (_videoRenderer) return _videoRenderer;
    if (_listener == nullptr || _stopCalled.load()) return nullptr;
    // A null answer is not remembered, so the host is asked again on the next request.
    velora::IVideoRenderer* renderer = _listener->getVideoRenderer(this);
    if (renderer == nullptr) return nullptr;
    _videoRenderer = std::make_shared<ExternalVideoRendererWrapper>(renderer);
    return _videoRenderer;
}

// The host is asked on each call, and the answer is null once stop or release has cleared the
// listener.
void* CxxMediaPlayer::getPlatformContext() {
    std::lock_guard lock(_listenerLock);
    return _listener != nullptr ? _listener->getPlatformContext(this) : nullptr;
}

// Copies the event into the task, so the caller's map may go away at once. The result covers the
// posting, not the drawing.
int CxxMediaPlayer::renderSubtitle(const std::map<std::string, std::string>& event) {
    return _taskQueue->postTask(std::make_unique<d2::PlatformTask>([this, event] {
        // Called before the renderer lock is taken, because it needs the listener lock first.
        setUpSubtitleRenderer();
        std::lock_guard lock(_rendererLock);
        if (!_subtitleRenderer) return;
        VeloraSubtitleBuffer buffer(event);
        _subtitleRenderer->render(&buffer);
    }));
}

// Makes the subtitle renderer when the first subtitle arrives, so a host that plays without
// subtitles is not asked for one.
void CxxMediaPlayer::setUpSubtitleRenderer() {
    if (_state.load() == kStopped) {
        VLOGW("stop was already called");
        return;
    }
    if (_subtitleRenderer || _stopCalled.load()) return;
    std::lock_guard listenerLock(_listenerLock);
    std::lock_guard rendererLock(_rendererLock);
    // Repeats the checks under both locks, since stop may have run after the quick test above.
    if (_listener == nullptr || _stopCalled.load() || _subtitleRenderer) return;
    velora::ISubtitleRenderer* renderer = _listener->getSubtitleRenderer(this);
    // Nothing is stored in this case; the subtitle is dropped and the next one asks the host
    // again.
    if (renderer == nullptr) return;
    _subtitleRenderer = std::make_unique<SubtitleRendererWrapper>(renderer);
    _subtitleRenderer->init();
}

// May be called before any player exists, so it makes sure itself that the acting keys are
// registered.
int CxxMediaPlayer::setGlobalOption(const char* key, const char* value) {
    if (key == nullptr || value == nullptr) return -1;
    registerActingGlobalKeys();
    return MediaPlayerWrapper::setVeloraGlobalSetting(std::string(key), std::string(value));
}

int CxxMediaPlayer::getGlobalOption(const char* key, const char* param, velora::IString* out) {
    if (out == nullptr) return -1;
    registerActingGlobalKeys();
    const std::string value =
        MediaPlayerWrapper::getVeloraGlobalSetting(key != nullptr ? key : "", param != nullptr ? param : "");
    out->setString(value.c_str());
    return 0;
}

// Uses the global group instead of an instance id, so the listener is not bound to one player. An
// empty pointer removes it.
int CxxMediaPlayer::setVeloraLogListener(std::shared_ptr<velora::IVeloraLogListener>& listener) {
    VeloraActionManager& registry = VeloraActionManager::getInstance();
    const char* group = d2::VeloraActionTypeDefinitions::GLOBAL_GROUP_ID;
    const char* name = d2::VeloraActionTypeDefinitions::NOTIFY_VELORA_LOG;
    const bool accepted = listener ? registry.setAction(group, name, std::make_shared<VeloraLogAction>(listener))
                                   : registry.removeAction(group, name);
    // Switched on after the action has been handed to the registry, so log forwarding is not
    // enabled ahead of its receiver.
    MediaPlayerWrapper::setVeloraGlobalSetting(kLogListenerKey, listener ? "1" : "0");
    return accepted ? 0 : -1;
}

}  // namespace r2
