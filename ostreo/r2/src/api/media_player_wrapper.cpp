/*
 * Drives one core player through its life: it is built and configured in prepare(), controlled
 * under _playerLock, interrupted by stop() and dropped in the destructor. Control calls test the
 * atomic stop flags, take the lock, test again and then forward to the core. Reports from the core
 * come back through the on... entries, which update state, close a running switch where needed and
 * pass the news to the callOn... hooks. Shutdown has two stages: stop() raises _interrupted and
 * uploads the statistics, then stopInternal() stops the cores and raises _stopped. Deferred
 * destruction waits for both flags and for _isReleased. Calls that may come back into the wrapper,
 * such as the core's prepare and stop, are made with _playerLock released, because std::mutex is
 * not recursive.
 */
#include "ostreo/r2/src/api/media_player_wrapper.h"
#include "ostreo/r2/src/api/media_player_wrapper_switch.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "ostreo/d2/platform/platform_utils.h"
#include "ostreo/r2/src/action/velora_action_manager.h"
#include "ostreo/r2/src/api/log_redaction.h"
#include "ostreo/r2/src/download/net/stream/stream_manager.h"
#include "ostreo/r2/src/consumer/media_consumer.h"
#include "ostreo/r2/src/buffer/media_meta_data.h"
#include "ostreo/r2/src/player/media_player.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/task_queue_helper.h"

namespace r2 {

namespace {

// Settings key for this wrapper's own id. The constructor writes it and the destructor reads it
// back to clear the actions filed under that id.
constexpr char kInstanceIdKey[] = "rw.instance.velora_instance_id";

// Monotonic time, so a change of the wall clock cannot move it backwards. It has no calendar
// meaning and suits differences and ids.
int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

MediaPlayerWrapper::MediaPlayerWrapper()
    : _clock(turbo::steadyClock()),
      _settings(std::make_shared<velora::VeloraSettings>()),
      _taskQueue(turbo::TaskQueueHelper::getInstance().createTaskQueue("velora_MPI", false, true)) {
    // One clock reading serves both values: 5000123456 ns gives a born time of 5000123 us and the
    // id string "5000123456". The id keeps the nanoseconds, so wrappers created within the same
    // microsecond can still differ.
    const int64_t bornNs = steadyNowNs();
    _instanceBornTimeUs = bornNs / 1000;
    _settings->set(kInstanceIdKey, std::to_string(bornNs));
    VLOGI("this:%p, pthread_self:%lld, instanceBornTimeUs:%lld", static_cast<void*>(this),
          static_cast<long long>(pthread_self()), static_cast<long long>(_instanceBornTimeUs));
}

// Empties the members under the locks but lets go of the objects after the locks are released.
// Whatever a core does while it is torn down can then still take _playerLock without a deadlock.
MediaPlayerWrapper::~MediaPlayerWrapper() {
    VLOGI("entry, this:%p", static_cast<void*>(this));
    // Comes first, so that no queued task meets a wrapper whose players and consumers have already
    // been moved out.
    _taskQueue.detachFromLooper(TURBO_HERE);
    std::shared_ptr<MediaPlayer> player;
    std::shared_ptr<MediaPlayer> second;
    turbo::refcount_ptr<velora::VideoConsumer> video;
    turbo::refcount_ptr<velora::AudioConsumer> audio;
    {
        std::lock_guard lock(_playerLock);
        player = std::move(_mediaPlayer);
        second = std::move(_switchPlayer);
        std::lock_guard consumerLock(_consumerLock);
        video = std::move(_videoConsumer);
        audio = std::move(_audioConsumer);
    }
    // Another shared_ptr, such as one returned by mediaPlayer(), may keep the core alive past the
    // reset. Clearing the observer first keeps it from reporting to a destroyed wrapper.
    if (player) player->setObserver(nullptr);
    player.reset();
    if (second) second->setObserver(nullptr);
    second.reset();
    if (video) video->setMediaPlayer(nullptr);
    video = nullptr;
    audio = nullptr;
    // The id is still readable here because _settings is a member and outlives the destructor's
    // body.
    VeloraActionManager::getInstance().clearActions(_settings->get(kInstanceIdKey));
}

// Returns a shared_ptr copy, so the caller's core stays alive after the lock is released, even if
// the wrapper moves on to another one. It is null before prepare().
std::shared_ptr<MediaPlayer> MediaPlayerWrapper::mediaPlayer() {
    std::lock_guard lock(_playerLock);
    return _mediaPlayer;
}

turbo::refcount_ptr<velora::VideoConsumer> MediaPlayerWrapper::videoConsumer() {
    std::lock_guard lock(_consumerLock);
    return _videoConsumer;
}

turbo::refcount_ptr<velora::AudioConsumer> MediaPlayerWrapper::audioConsumer() {
    std::lock_guard lock(_consumerLock);
    return _audioConsumer;
}

int64_t MediaPlayerWrapper::userPlayBeginTimeUs() {
    std::lock_guard lock(_playerLock);
    return _userPlayBeginTimeUs;
}

// Reads two atomics and needs no lock, so a false answer may be out of date at once. Callers that
// go on to use the core test again under _playerLock.
bool MediaPlayerWrapper::isStopping() const {
    if (_interrupted.load() || _stopped.load()) {
        VLOGW("stopping\xEF\xBC\x8C this:%p", static_cast<const void*>(this));  // full-width comma
        return true;
    }
    return false;
}

bool MediaPlayerWrapper::isPlayerInvalid() const {
    if (isStopping()) return true;
    if (!_mediaPlayer) {
        VLOGW("player is null, this:%p", static_cast<const void*>(this));
        return true;
    }
    return false;
}

// The flag counts as much as the code: once a stop has begun even result 0 reads as interrupted.
// Before that, just the two listed codes do.
bool MediaPlayerWrapper::isInterrupted(int result) const {
    return result == kResultInterrupted || result == kResultFFmpegExit || _interrupted.load();
}

// ---------------------------------------------------------------------------
// Prepare

void MediaPlayerWrapper::setInitPlaybackTimeUs(int64_t us) {
    // prepare() hands this value to the core, so it has to be set before prepare() to count as the
    // start position.
    VLOGD("initialPlaybackTimeUs:%lld", static_cast<long long>(us));
    _initPlaybackTimeUs = us;
}

// Works once per core: with a core present it refuses. A source already held in _url wins, and
// then uri and headers are ignored. An empty uri is an error just when _url is empty too.
bool MediaPlayerWrapper::prepare(const std::string& uri, const StringMap& headers, bool async) {
    VLOGD("this:%p, isAsync:%d", static_cast<void*>(this), async ? 1 : 0);
    if (_interrupted.load()) {
        VLOGW("already interrupted");
        return false;
    }
    {
        std::lock_guard lock(_playerLock);
        if (_mediaPlayer) {
            VLOGW("player already inited");
            return false;
        }
        if (_url.empty()) {
            if (uri.empty()) {
                VLOGE("data source is null");
                return false;
            }
            _url = uri;
            _headers = headers;
        }
    }
    // The settings must be filled before the core is created, since the core receives them in its
    // constructor and the low-memory option is read right after.
    initConfig();
    StringMap headersCopy;
    {
        // Copied in a short locked block because initMediaPlayer() takes _playerLock itself.
        std::lock_guard lock(_playerLock);
        headersCopy = _headers;
    }
    if (initMediaPlayer(headersCopy) < 0) {
        VLOGE("init player failed");
        return false;
    }
    // A stop() may have come in while the core was being built; preparing it now would start work
    // that nobody interrupts again.
    if (_interrupted.load()) {
        VLOGE("interrupt return false");
        return false;
    }
    std::shared_ptr<MediaPlayer> player;
    {
        std::lock_guard lock(_playerLock);
        player = _mediaPlayer;
        _preparedAsync = async;
    }
    if (!player) return false;
    // Set before the call, because the core may report through onPrepareEnd() before prepare()
    // returns. Setting it afterwards could overwrite kPrepared with kPreparing and leave the
    // getters at their neutral values.
    _prepareState = kPreparing;
    // Called without _playerLock, which onPrepareSuccess() takes.
    return player->prepare(async, _initPlaybackTimeUs.load()) == 0;
}

// The host's extension string is parsed first and _veloraArgv is applied after it. Either one is
// skipped when empty.
void MediaPlayerWrapper::initConfig() {
    if (_interrupted.load()) return;
    const std::string ext = getStringExtValue("velora_str");
    if (!ext.empty()) _settings->parseExtArg(ext);
    if (!_veloraArgv.empty()) _settings->setVeloraArgv("rw.instance.velora_str", _veloraArgv, false);
}

// Returns 0 on success. The core is published and configured in one locked step, so another thread
// cannot pick it up without its headers and born time. The observer is attached after that, and
// just when the set-up succeeded.
int MediaPlayerWrapper::initMediaPlayer(const StringMap& headers) {
    if (_interrupted.load()) return kResultInterrupted;
    std::shared_ptr<MediaPlayer> player;
    {
        std::lock_guard lock(_playerLock);
        player = createCorePlayer(_url);
        _mediaPlayer = player;
        const int result = initMediaPlayerBaseLocked(player, headers);
        if (result != 0) return result;
    }
    player->setObserver(this);
    return 0;
}

// The core receives plain pointers to this wrapper and a share of its settings, so it does not
// keep the wrapper alive.
std::shared_ptr<MediaPlayer> MediaPlayerWrapper::createCorePlayer(const std::string& url) {
    return std::make_shared<MediaPlayer>(url, this, this, _settings);
}

int MediaPlayerWrapper::initMediaPlayerBaseLocked(const std::shared_ptr<MediaPlayer>& player,
                                                  const StringMap& headers) {
    if (!player) {
        VLOGW("Cannot instantiate MediaPlayer");
        return kResultNoPlayer;
    }
    VLOGI("this:%p, new mediaPlayer:%p", static_cast<void*>(this), static_cast<void*>(player.get()));
    player->setPlayerBornTimeUs(_instanceBornTimeUs);
    // The field starts at -1, which means no begin time is known; the core is then left without
    // one.
    if (_userPlayBeginTimeUs > 0) player->setUserPlayBeginTimeUs(_userPlayBeginTimeUs);
    // atoi turns the empty default into 0, as it does any text that does not start with a number.
    const int lowMemory = std::atoi(_settings->getSettingValue("vl_low_memory", "").c_str());
    player->setLowMemory(d2::PlatformUtils::isLowMemoryDevice(lowMemory));
    // Headers have to be on the data source before prepare() runs, which is why they are added
    // during set-up.
    if (const auto& source = player->dataSource()) {
        for (const auto& [name, value] : headers) source->addHTTPHeader(name.c_str(), value.c_str());
    }
    return 0;
}

// A synchronous prepare answers through its return value, so a failure is dropped here and a
// success skips callOnPrepared(). An asynchronous one has no other way to answer and notifies the
// host in both cases, unless a stop interfered.
void MediaPlayerWrapper::onPrepareEnd(MediaPlayer* player, bool isAsync, int result) {
    if (!isAsync) {
        if (result == 0 && !_interrupted.load()) onPrepareSuccess(player, false);
        return;
    }
    if (_interrupted.load()) return;
    if (result == 0) {
        onPrepareSuccess(player, true);
        return;
    }
    const bool blocked = player != nullptr && player->isInterruptBlockingCalls();
    // A failure caused by interruption is not an error for the host. For example,
    // kResultFFmpegExit after interruptBlockingCalls() ends here, without callOnErrorOfStream()
    // and with the state still kPreparing.
    if (isInterrupted(result) || blocked) {
        VLOGE("assert failed");
        return;
    }
    _prepareState = kPrepareFailed;
    // A running switch is closed before the error goes out, so the host hears of the switch's end
    // first.
    if (switchPlayer()) onSwitchEnd("", -10, 0, false);
    callOnErrorOfStream(0, result);
}

void MediaPlayerWrapper::onPrepareSuccess(MediaPlayer* player, bool notify) {
    if (isStopping()) return;
    std::shared_ptr<MediaPlayer> current;
    {
        std::lock_guard lock(_playerLock);
        // The report may come from a core that is no longer the current one; comparing the
        // pointers drops it, so it cannot mark the current core as prepared.
        if (isPlayerInvalid() || _mediaPlayer.get() != player) return;
        if (_mediaPlayer->isInterruptBlockingCalls()) return;
        // Set before the host is told, so that getters called from callOnPrepared() already answer
        // with real values.
        _prepareState = kPrepared;
        if (auto video = _mediaPlayer->videoPlayer()) {
            // Nested inside _playerLock, in the order the whole class keeps. The cast below yields
            // null for a consumer of another kind, which then keeps its scale mode.
            std::lock_guard consumerLock(_consumerLock);
            if (auto consumer = video->getConsumer()) {
                if (auto* videoConsumer = dynamic_cast<velora::VideoConsumer*>(consumer.get())) {
                    videoConsumer->setScaleMode(static_cast<velora::VideoRenderingScaleMode>(kScaleMode));
                }
            }
        }
        current = _mediaPlayer;
    }
    // Outside the wrapper's lock: the core takes its own set-up lock here,
    // and its preparation asks the wrapper for consumers while holding it.
    if (_interrupted.load()) return;
    current->notifyOnPrepared(nowUs());
    current->startMediaTrackAndDataSource();
    // The callback comes last and with no lock held, so the host may call start() or play()
    // straight from it.
    if (notify) {
        VLOGD("callNativeCallback callOnPrepared, this:%p", static_cast<void*>(this));
        callOnPrepared();
    }
}

// ---------------------------------------------------------------------------
// Controls

bool MediaPlayerWrapper::start() {
    VLOGI("this:%p", static_cast<void*>(this));
    if (isStopping()) return false;
    std::lock_guard lock(_playerLock);
    // Second test, now under the lock: stop() raises _interrupted while holding _playerLock, so it
    // cannot begin between this test and the call to the core.
    if (isPlayerInvalid()) return false;
    if (_mediaPlayer->start() != 0) {
        VLOGE("failed");
        return false;
    }
    return true;
}

bool MediaPlayerWrapper::play() {
    VLOGI("this:%p", static_cast<void*>(this));
    if (isStopping()) return false;
    std::lock_guard lock(_playerLock);
    if (isPlayerInvalid()) return false;
    if (!_mediaPlayer->play()) VLOGE("failed");
    return true;
}

bool MediaPlayerWrapper::pause(bool fromUser) {
    VLOGI("this:%p, fromUser:%d", static_cast<void*>(this), fromUser ? 1 : 0);
    if (isStopping()) return false;
    // A unique_lock, because it has to be released before the possible switch below. The value
    // returned is the first core's answer to the pause, whatever the switch does.
    std::unique_lock lock(_playerLock);
    if (isPlayerInvalid()) return false;
    const bool paused = _mediaPlayer->pause(fromUser);
    if (!paused) VLOGE("failed");
    lock.unlock();
    // A pause while a prepared second player waits switches at once.
    if (_switchPrepareState.load() == 2) (void)doSwitchPlayer(false, -1);
    return paused;
}

bool MediaPlayerWrapper::seekTo(int64_t us) {
    VLOGI("this:%p, timeUs:%lld", static_cast<void*>(this), static_cast<long long>(us));
    // A seek while a prepared second player waits switches there at once.
    if (_switchPrepareState.load() == 2 && doSwitchPlayer(false, us)) return true;
    if (isStopping()) return false;
    std::lock_guard lock(_playerLock);
    if (isPlayerInvalid()) return false;
    if (!_mediaPlayer->seekTo(us, false, false)) {
        VLOGE("failed");
        return false;
    }
    return true;
}

bool MediaPlayerWrapper::isPlaying() {
    // Tests the flags directly instead of through isStopping(), which would write a warning each
    // time the host polls after a stop.
    if (_interrupted.load() || _stopped.load()) return false;
    std::lock_guard lock(_playerLock);
    if (isPlayerInvalid()) return false;
    return _mediaPlayer->isPlaying();
}

// Runs fn on the core, or returns neutral when the core is not prepared or a stop has begun. fn
// runs with _playerLock held, so it must not call wrapper methods that take that lock. The type of
// neutral is fixed by what fn returns, hence int64_t{0} rather than 0 in the callers. The test
// before the lock spares waiting; the one after it decides.
template <class Fn>
auto MediaPlayerWrapper::whenPrepared(Fn&& fn, decltype(fn(std::declval<MediaPlayer&>())) neutral) {
    if (_prepareState.load() != kPrepared || _interrupted.load() || _stopped.load()) return neutral;
    std::lock_guard lock(_playerLock);
    if (_prepareState.load() != kPrepared || isPlayerInvalid()) return neutral;
    return fn(*_mediaPlayer);
}

int64_t MediaPlayerWrapper::getCurrentPositionUs() {
    return whenPrepared([](MediaPlayer& p) { return p.getPositionUs(false); }, int64_t{0});
}

int64_t MediaPlayerWrapper::getDurationUs() {
    return whenPrepared([](MediaPlayer& p) { return p.getDurationUs(); }, int64_t{0});
}

int64_t MediaPlayerWrapper::getPlayableDurationUs() {
    return whenPrepared([](MediaPlayer& p) { return p.getPlayableDurationUs(); }, int64_t{0});
}

// Builds a new object from the core's metadata, so the caller can keep it after the core has gone.
// The pointer is null until prepared.
std::shared_ptr<VeloraMetaData> MediaPlayerWrapper::getVeloraMetaData() {
    return whenPrepared([](MediaPlayer& p) { return std::make_shared<VeloraMetaData>(p.getVeloraMetaData()); },
                        std::shared_ptr<VeloraMetaData>());
}

// The zeros in the lambda are written as int32_t{0} because a lambda without a declared return
// type needs the same type at each return, and that type must also match the neutral value.
int32_t MediaPlayerWrapper::videoSizeEntry(int32_t key) {
    return whenPrepared(
        [key](MediaPlayer& p) {
            auto video = p.videoPlayer();
            if (!video) return int32_t{0};
            auto track = video->getTrack();
            int32_t value = 0;
            // Unknown reads as 0, never as a made-up size.
            if (!track || !track->getMetaData().getInt32(static_cast<uint32_t>(key), value)) return int32_t{0};
            return value;
        },
        int32_t{0});
}

int32_t MediaPlayerWrapper::getVideoWidth() { return videoSizeEntry(velora::MediaMetaData::KEY_DISPLAY_WIDTH); }

int32_t MediaPlayerWrapper::getVideoHeight() { return videoSizeEntry(velora::MediaMetaData::KEY_DISPLAY_HEIGHT); }

bool MediaPlayerWrapper::setVolume(float left, float right) {
    if (_interrupted.load()) return false;
    std::lock_guard lock(_playerLock);
    if (_interrupted.load()) return false;
    // Needs a core but not a prepared one, so the volume can be set while preparation is still
    // running.
    if (_mediaPlayer) {
        _mediaPlayer->setVolume(left, right);
        return true;
    }
    char leftText[32];
    char rightText[32];
    // Stored as text with six decimals, so 0.5 becomes "0.500000". snprintf cuts longer text off
    // at the buffer's end.
    std::snprintf(leftText, sizeof leftText, "%f", static_cast<double>(left));
    std::snprintf(rightText, sizeof rightText, "%f", static_cast<double>(right));
    _settings->set("rw.instance.pending_left_volume", leftText);
    _settings->set("rw.instance.pending_right_volume", rightText);
    VLOGD("volume string, left:%s, right:%s", leftText, rightText);
    return true;
}

// ---------------------------------------------------------------------------
// Stop and release

bool MediaPlayerWrapper::stop() {
    if (_interrupted.load()) {
        VLOGW("stop was already called");
        return false;
    }
    {
        // Taken just for the log line and released before _playerLock is taken; holding it any
        // longer would reverse the lock order.
        std::lock_guard lock(_consumerLock);
        VLOGI("this:%p, _videoConsumer:%p", static_cast<void*>(this), static_cast<void*>(_videoConsumer.get()));
    }
    {
        std::lock_guard lock(_playerLock);
        VLOGD("this:%p, entry lock, _interrupted:%d", static_cast<void*>(this), _interrupted.load() ? 1 : 0);
        // Two threads may both pass the first test. The later one waits for the lock, finds the
        // flag raised and returns false, so the internal stop is started once.
        if (_interrupted.load()) return false;
        if (_mediaPlayer) _mediaPlayer->notifyPlayerStopBegin();
        // Raised before the upload below, because upload() adds the switch figures just when this
        // flag is set.
        _interrupted = true;
        if (_mediaPlayer) {
            // Also has to precede the upload, which works out its cost time from this value.
            _stopTimeUs = nowUs();
            _mediaPlayer->setStatResultAndUpload(0, "play_end");
            // The record went out: no second upload from the core's stop.
            _mediaPlayer->setDisableStat(true);
            // Wakes a core stuck in blocking work, so that the stop queued below does not wait
            // behind it.
            _mediaPlayer->interruptBlockingCalls();
        }
        if (_switchPlayer) _switchPlayer->interruptBlockingCalls();
    }
    bool posted = false;
    // The loop is started on demand. The posted task holds a plain this, which is sound since
    // destruction through the deferred helper waits for _stopped.
    if (!_taskQueue.isDetached() && _taskQueue.start()) {
        posted = _taskQueue.post(TURBO_HERE, [this] { (void)stopInternal(); });
    }
    // Without the loop the stop runs here, so the wrapper can still go.
    if (!posted) (void)stopInternal();
    return true;
}

bool MediaPlayerWrapper::stopInternal() {
    VLOGD("will stop, %p", static_cast<void*>(this));
    if (_stopped.load()) {
        VLOGW("Calling stop() on a not started MediaPlayer");
        return false;
    }
    std::shared_ptr<MediaPlayer> player;
    std::shared_ptr<MediaPlayer> second;
    std::string url;
    {
        // Copies are taken so that the calls below run unlocked and the cores stay alive until
        // they have stopped.
        std::lock_guard lock(_playerLock);
        player = _mediaPlayer;
        second = _switchPlayer;
        url = _url;
    }
    if (!url.empty()) {
        if (stream::StreamManager* streams = stream::StreamManager::getInstance()) streams->removeStreamByUrl(url);
    }
    // The core's stop reports to the observer; no wrapper lock is held then,
    // since the report may come back into the wrapper.
    if (player) player->stop(false);
    if (second) second->stop(true);
    // Must stay the last access to a member: once released, the wrapper passes readyForDestroy()
    // from here on and may be deleted by another thread.
    _stopped = true;
    return true;
}

void MediaPlayerWrapper::release() {
    if (_isReleased.load()) return;
    // The result is ignored, as false merely means that a stop had already begun.
    stop();
    // Raised before the hand-off, since readyForDestroy() asks for it. After the hand-off the
    // wrapper may be deleted as soon as its internal stop is over, so nothing may touch it below
    // that call.
    _isReleased = true;
    handOffForDestruction();
}

void MediaPlayerWrapper::handOffForDestruction() {
    DeferDestructHelper::drainAtExit();
    DeferDestructHelper::getInstance().addObject(this);
}

// Asks for a stop begun, an internal stop finished and a release. After release() with the loop
// still stopping the cores, the log shows _stopped:0, _isReleased:1 and the answer is false.
bool MediaPlayerWrapper::readyForDestroy() {
    VLOGI("_stopped:%d, _isReleased:%d", _stopped.load() ? 1 : 0, _isReleased.load() ? 1 : 0);
    return _interrupted.load() && _stopped.load() && _isReleased.load();
}

std::string MediaPlayerWrapper::getDescribeInfo() {
    std::lock_guard lock(_playerLock);
    return _url;
}

// ---------------------------------------------------------------------------
// Observer entries

void MediaPlayerWrapper::onEndOfStream(MediaPlayer* /*player*/) {
    // An open switch is ended first, with an empty url and not as perfect, so its end reaches the
    // host before the end of the stream.
    if (switchPlayer()) onSwitchEnd("", -10, 0, false);
    callOnEndOfStream();
}

void MediaPlayerWrapper::onErrorOfStream(MediaPlayer* /*player*/, int what, int extra) {
    if (switchPlayer()) onSwitchEnd("", -10, 0, false);
    callOnErrorOfStream(what, extra);
}

void MediaPlayerWrapper::onBufferingStateUpdate(MediaPlayer* /*player*/, bool start) {
    // Logged before the store, so the line shows the change: _isBuffering:0 with start buffer:1
    // when buffering begins.
    VLOGD("_isBuffering:%d, start buffer:%d", _isBuffering.load() ? 1 : 0, start ? 1 : 0);
    _isBuffering.store(start);
    callOnBufferingStateUpdate(start);
}

// ---------------------------------------------------------------------------
// Statistics

void MediaPlayerWrapper::upload(const std::shared_ptr<velora::VeloraStat>& stat) { upload(stat.get()); }

// May run inside stop() with _playerLock held, so it must not take that lock. A null stat skips
// the figures but still reaches callUploadStat().
void MediaPlayerWrapper::upload(velora::VeloraStat* stat) {
    if (stat != nullptr) {
        if (!_extInfo.empty()) stat->setStat(velora::VeloraStat::STAT_KEY_EXTERNAL_INFO, _extInfo, true);
        // Switch totals go out just once a stop has begun, when they cover the whole play.
        // Counters at zero are left out of the record.
        if (_interrupted.load()) {
            std::lock_guard lock(_switchStatLock);
            const std::pair<std::string_view, int32_t> counters[] = {
                {velora::VeloraStat::STAT_KEY_SWITCH_COUNT, _switchCount.load()},
                {velora::VeloraStat::STAT_KEY_SWITCH_SUCCESS_COUNT, _switchSuccessCount.load()},
                {velora::VeloraStat::STAT_KEY_SWITCH_SUCCESS_PERFECT_COUNT, _switchSuccessPerfectCount.load()},
                {velora::VeloraStat::STAT_KEY_SWITCH_INTERRUPT_COUNT, _switchInterruptCount.load()},
                {velora::VeloraStat::STAT_KEY_SWITCH_IN_BUFFERING_COUNT, _switchInBufferingCount.load()}};
            for (const auto& [key, value] : counters) {
                if (value > 0) stat->setStat(key, value, true);
            }
            if (!_switchErrorCodes.empty()) {
                stat->setStat(velora::VeloraStat::STAT_KEY_SWITCH_ERROR_CODES, _switchErrorCodes, true);
            }
        }
        // The exchange hands the stop time to a single upload; a later one finds -1 and adds no
        // cost. With a stop at 1000000 us and an upload at 1250000 us the figure is 250 ms.
        const int64_t stopTimeUs = _stopTimeUs.exchange(-1);
        if (stopTimeUs > 0) {
            stat->setStat(velora::VeloraStat::STAT_KEY_STAT_COST_TIME_MS,
                          static_cast<long long>((nowUs() - stopTimeUs) / 1000), true);
        }
    }
    if (!callUploadStat(stat)) VLOGW("callUploadStat returns fail");
}

}  // namespace r2
