// The player core's construction, preparation, durations and destruction,
// and its control operations: start, play, pause, stop, volume, speed and
// the position queries.

#include "ostreo/r2/src/player/media_player.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <vector>

#include "ostreo/r2/src/addons/ffmpeg_preview_image_generator.h"
#include "ostreo/r2/src/trackplayer/default_audio_player.h"
#include "ostreo/r2/src/trackplayer/default_video_player.h"
#include "ostreo/r2/src/download/demux/demux_stream_services.h"
#include "ostreo/r2/src/download/utils/url_utils.h"
#include "ostreo/r2/src/player/defer_destruct_helper.h"
#include "ostreo/r2/src/settings/velora_btype_feature.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/track/decoder_choice.h"
#include "ostreo/r2/src/track/decoding_track.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/task_queue_helper.h"

namespace r2 {

using velora::VeloraStat;

// Counts the players alive in this process: the constructor raises it and the destructor lowers it
// as its last step, so a player still being torn down is counted. It is atomic because players
// share it without a common lock.
std::atomic<int32_t> MediaPlayer::_sInstanceCount{0};

namespace {

// Hands applied configuration strings to the data source while it lives.
class DataSourceStrListener final : public velora::VeloraStrUpdateListener {
public:
    // The source is held weakly, so a settings object that outlives the player does not keep the
    // data source alive. An update that arrives after the source is gone is dropped.
    explicit DataSourceStrListener(std::weak_ptr<velora::FFmpegDataSource> source) : _source(std::move(source)) {}
    void onVeloraStrUpdated(const std::string& text) override {
        if (auto source = _source.lock()) source->onVeloraStrUpdated(text);
    }

private:
    std::weak_ptr<velora::FFmpegDataSource> _source;
};

// Missing settings read as an empty string, so callers need no null check; passed through atoi,
// that gives 0.
std::string optionOf(const std::shared_ptr<velora::VeloraSettings>& settings, const std::string& key) {
    return settings ? settings->get(key) : std::string();
}

// Integer division drops the rest: 1999 us gives 1 ms.
int64_t msOf(int64_t us) { return us / 1000; }

}  // namespace

// The clock, looper, queues, track players and preview generator are reached through this context,
// so a caller can replace any of them before handing it to the constructor. The constructor calls
// makeQueue at once, while the player factories are first called during preparation.
MediaPlayerContext MediaPlayerContext::defaults() {
    MediaPlayerContext context;
    context.clock = turbo::steadyClock();
    context.mainLooper = turbo::Looper::defaultLooper();
    context.makeQueue = [](const std::string& name) {
        return turbo::TaskQueueHelper::getInstance().createTaskQueue(name, false, false);
    };
    context.trackFactory = velora::decodingTrackFactory();
    context.makeVideoPlayer = [](std::shared_ptr<velora::MediaTrack> track,
                                 turbo::refcount_ptr<velora::VideoConsumer> consumer) {
        return turbo::refcount_ptr<velora::VideoTrackPlayer>(
            new velora::DefaultVideoPlayer(std::move(track), std::move(consumer)));
    };
    context.makeAudioPlayer = [](std::shared_ptr<velora::MediaTrack> track,
                                 turbo::refcount_ptr<velora::AudioConsumer> consumer) {
        return turbo::refcount_ptr<velora::AudioTrackPlayer>(
            new velora::DefaultAudioPlayer(std::move(track), std::move(consumer)));
    };
    context.makePreviewImageGenerator = [](const std::string& instanceId) -> std::shared_ptr<PreviewImageGenerator> {
        return std::make_shared<FFmpegPreviewImageGenerator>(instanceId);
    };
    return context;
}

// The queue initialisers read _context, and members are initialised in declaration order, so the
// class must keep _context declared ahead of the queues. The body sets up statistics first, then
// the data source, then the values taken over from the settings.
MediaPlayer::MediaPlayer(std::string datasourceName, velora::PlatformDelegate* platformDelegate,
                         velora::StatisticsProvider* statProvider, std::shared_ptr<velora::VeloraSettings> settings,
                         MediaPlayerContext context)
    : _context(std::move(context)),
      _datasourceName(std::move(datasourceName)),
      _settings(std::move(settings)),
      _platformDelegate(platformDelegate),
      _statProvider(statProvider),
      _pluginSubtitleQueue(_context.makeQueue("velora_PluginSubtitle")),
      _prepareQueue(_context.makeQueue("velora_Prepare")),
      _mainQueue(_context.mainLooper) {
    if (_mainQueue.isDetached() || !_mainQueue.start()) VLOGE("assert failed");
    const int32_t count = _sInstanceCount.fetch_add(1) + 1;
    // Signed queries stay out of the log, which reaches the host.
    VLOGD("this:%p, _datasourceName::%s, _sInstanceCount:%d", static_cast<void*>(this),
          dl::URLUtils::getRedactedURL(_datasourceName).c_str(), count);

    // atoi turns an unset or non-numeric level into 0, and anything below 1 becomes 7: "3" stays
    // 3, while "" and "-2" both give 7.
    int level = std::atoi(optionOf(_settings, "vl_stat_level").c_str());
    if (level < 1) level = 7;
    _stat = std::make_shared<VeloraStat>(level);
    _stat->setClock(_context.clock);
    _stat->setURLAndRelativeStat(VeloraStat::STAT_KEY_CITYHASH, VeloraStat::STAT_KEY_URL, VeloraStat::STAT_KEY_HOST,
                                 _datasourceName);
    _createTimeMs = msOf(nowUs());
    _stat->setStat(VeloraStat::STAT_KEY_MEDIAPLAYER_CREATE_TIME, static_cast<long long>(_createTimeMs), true);
    _stat->setCommonParamGetter(this);
    if (_settings) {
        const std::string track =
            _settings->getSettingValue("vl_event_track_enable", "rw.instance.event_track_enable", "", "0");
        // Any nonzero number switches event tracking on; text that is not a number counts as 0 and
        // leaves it off.
        _stat->setEventTrackEnabled(std::atoi(track.c_str()) != 0);
        const std::string proxy = _settings->get("rw.instance.http_proxy");
        if (!proxy.empty()) _stat->setStat(VeloraStat::STAT_KEY_USED_PROXY, std::string_view(proxy), true);
    }

    _dataSource =
        std::make_shared<velora::FFmpegDataSource>(_datasourceName, _settings, _context.trackFactory, _context.clock);
    VLOGI("this:%p, new dataSource:%p", static_cast<void*>(this), static_cast<void*>(_dataSource.get()));
    // The source gets a plain pointer back to this player, which the destructor clears before
    // anything else is taken apart.
    _dataSource->setMediaPlayer(this);
    if (_settings) {
        _strListener = std::make_shared<DataSourceStrListener>(_dataSource);
        _settings->addVeloraStrUpdateListener(_strListener);
    }

    if (_settings) {
        const std::string left = _settings->get("rw.instance.pending_left_volume");
        const std::string right = _settings->get("rw.instance.pending_right_volume");
        // One value is enough to take over both sides, and atof reads an empty one as 0: "0.5" and
        // "" give 0.5 left and 0 right. Both settings are then emptied so that the next player
        // built on the same settings does not pick them up.
        if (!left.empty() || !right.empty()) {
            // A pending volume belongs to one player only.
            _pendingLeftVolume = static_cast<float>(std::atof(left.c_str()));
            _pendingRightVolume = static_cast<float>(std::atof(right.c_str()));
            _settings->set("rw.instance.pending_left_volume", "");
            _settings->set("rw.instance.pending_right_volume", "");
        }
        // Kept for getDurationUs, which asks it whether the source's own duration should win.
        // Without settings it stays unset and that check is skipped.
        _btypeFeature = _settings->getBTypeFeature();
    }
}

// Takes the player apart from the outside in: pointers back to it are cut and queues detached
// first, then the track players are released, and the data source goes last because tracks and
// players work on top of it.
MediaPlayer::~MediaPlayer() {
    VLOGI("this:%p", static_cast<void*>(this));
    if (_dataSource) _dataSource->setMediaPlayer(nullptr);
    _statisticsCollector.onStatEnd();
    // An owner that never called stop() gets a quiet one here: no "play_end" report is uploaded
    // and the observer is not told.
    if (!_isStoped.load()) {
        VLOGE("must call stop before release");
        stop(true);
    }
    _mainQueue.detachFromLooper(TURBO_HERE);
    {
        // prepare() starts the queue and posts to it under this same lock, so the detach cannot
        // fall between those two steps.
        std::lock_guard lock(_prepareQueueMutex);
        _prepareQueue.detachFromLooper(TURBO_HERE);
    }
    _pluginSubtitleQueue.detachFromLooper(TURBO_HERE);
    if (auto generator = previewImageGenerator()) generator->stop();
    {
        // A generation still running on the pool finds no player from now on.
        std::lock_guard lock(_previewInfoMutex);
        if (_previewInfoProcessor) _previewInfoProcessor->setMediaPlayer(nullptr);
    }
    turbo::refcount_ptr<velora::VideoTrackPlayer> video;
    turbo::refcount_ptr<velora::AudioTrackPlayer> audio;
    {
        // The players are moved out under the lock but released further down without it, so their
        // teardown does not run while _playersMutex is held. From here on videoPlayer() and
        // audioPlayer() return null.
        std::lock_guard lock(_playersMutex);
        video = std::move(_videoPlayer);
        audio = std::move(_audioPlayer);
    }
    // Consumers keep a plain pointer back; a video player may be its own clock.
    for (velora::MediaTrackPlayer* player :
         {static_cast<velora::MediaTrackPlayer*>(video.get()), static_cast<velora::MediaTrackPlayer*>(audio.get())}) {
        if (player == nullptr) continue;
        // Others may still hold a reference to a consumer or track player, so both lose their
        // pointer to this object before it goes away, rather than relying on being destroyed here.
        if (auto consumer = player->getConsumer()) consumer->setMediaPlayer(nullptr);
        player->setObserver(nullptr);
    }
    if (video) video->setTimeSource(nullptr);
    video = nullptr;
    audio = nullptr;
    {
        std::lock_guard lock(_subtitleMutex);
        _subtitlePlayer = nullptr;
    }
    _dataSource.reset();
    _sInstanceCount.fetch_sub(1);
}

// The observer is a plain pointer that the player does not own. It must stay valid until it is
// replaced or until stop() clears it after the last report.
void MediaPlayer::setObserver(velora::MediaPlayerObserver* observer) {
    std::lock_guard lock(_observerMutex);
    _observer.store(observer);
}

// Returns a counted copy, so the caller's player stays alive even if another thread replaces or
// drops it meanwhile. Callers take one local copy and work on that without holding _playersMutex.
turbo::refcount_ptr<velora::VideoTrackPlayer> MediaPlayer::videoPlayer() const {
    std::lock_guard lock(_playersMutex);
    return _videoPlayer;
}

turbo::refcount_ptr<velora::AudioTrackPlayer> MediaPlayer::audioPlayer() const {
    std::lock_guard lock(_playersMutex);
    return _audioPlayer;
}

void MediaPlayer::setPlayerBornTimeUs(int64_t timeUs) {
    _playerBornTimeUs.store(timeUs);
    _stat->setPlayerBornTimeUs(timeUs);
}

// For an asynchronous call, 0 means only that the work was queued; the real result arrives through
// onPrepareEnd. A synchronous call runs on the calling thread, returns the result and posts the
// same report as well. kErrorPrepareTask comes back when the queue is already detached, will not
// start or refuses the task.
int MediaPlayer::prepare(bool async, int64_t startTimeUs) {
    _stat->statPlayPerformanceEventStatIfNotExist(VeloraStat::STAT_KEY_PLAY_EVENT_FIRST_PREPARE, nowUs());
    if (!async) return prepareTask(false, startTimeUs);
    {
        std::lock_guard lock(_prepareQueueMutex);
        // A player prepares once: the report detaches this queue.
        if (!_prepareQueue.isDetached() && _prepareQueue.start() &&
            _prepareQueue.post(TURBO_HERE, [this, startTimeUs] { prepareTask(true, startTimeUs); })) {
            return 0;
        }
    }
    VLOGE("prepare task start error");
    return kErrorPrepareTask;
}

int MediaPlayer::prepareTask(bool async, int64_t startTimeUs) {
    const int result = init(startTimeUs);
    // The report is posted rather than called directly, so for both kinds of prepare the observer
    // hears it from the main queue and not from inside init().
    postMain([this, async, result] { _onPrepareEnd(async, result); });
    return result;
}

void MediaPlayer::_onPrepareEnd(bool async, int result) {
    {
        // Detached first, so an owner that reacts to the report finds the
        // player prepared once.
        std::lock_guard lock(_prepareQueueMutex);
        _prepareQueue.detachFromLooper(TURBO_HERE);
    }
    // The observer is read once into a local, so the null check and the call use the same pointer
    // even if it is changed in between.
    if (velora::MediaPlayerObserver* o = observer()) o->onPrepareEnd(this, async, result);
}

// The seek comes after initInternal has returned and released _initMutex and _controlMutex. A
// start time of 0 or less needs no seek, and a seek that fails does not change the result of the
// preparation.
int MediaPlayer::init(int64_t startTimeUs) {
    const int result = initInternal(startTimeUs);
    if (startTimeUs >= 1 && result == 0) {
        (void)seekTo(startTimeUs, true, false);
        VLOGI("initial playback time:%" PRId64 "us", startTimeUs);
    }
    return result;
}

// Records the code as the end of the play and hands it back, so a failing step can report and
// return in one statement.
int MediaPlayer::failPrepare(int code) {
    setStatResultAndUpload(code, "play_end");
    return code;
}

// Returns the first valid track of the type, except that for video a still picture is only
// remembered and used when no moving one follows. With tracks cover art, sound, film the video
// choice is the third; with cover art and sound alone it is the cover art. Null means the source
// has no such track.
std::shared_ptr<velora::FFmpegMediaTrack> MediaPlayer::defaultTypedTrack(int32_t type) {
    if (!_dataSource) return nullptr;
    std::shared_ptr<velora::FFmpegMediaTrack> first;
    for (size_t i = 0; i < _dataSource->getTrackCount(); ++i) {
        auto track = _dataSource->getTrack(i);
        if (!track || !track->isValid() || track->getTrackType() != type) continue;
        if (type != velora::FFmpegMediaTrack::kTypeVideo) return track;
        // A moving picture rather than cover art.
        auto decoding = std::dynamic_pointer_cast<velora::FFmpegDecodingTrack>(track);
        // A video track that is not a decoding track cannot be asked whether it is a still, so it
        // counts as a moving picture.
        if (!decoding || !decoding->isPictureTrack()) return track;
        if (!first) first = track;
    }
    return first;
}

std::shared_ptr<velora::MediaTrack> MediaPlayer::getDefaultVideoTrack() {
    return defaultTypedTrack(velora::FFmpegMediaTrack::kTypeVideo);
}

namespace {

// Accepts null and does nothing when the track is already in the wanted state, so
// onSelectionChanged runs only on a real change.
void selectTrack(const std::shared_ptr<velora::MediaTrack>& track, bool selected) {
    if (track && track->isSelected() != selected) {
        track->setSelected(selected);
        track->onSelectionChanged();
    }
}

}  // namespace

// Opens the source, picks the tracks, builds a consumer and a player for each, publishes the
// players and then initialises them. _initMutex is held throughout, so stop() waits for a running
// preparation to return before it touches the players.
int MediaPlayer::initInternal(int64_t startTimeUs) {
    std::lock_guard initLock(_initMutex);
    _playStatStatus = kPlayStatusInitializing;
    _initStartTimeMs = msOf(nowUs());
    _initialPlaybackTimeUs = startTimeUs;
    // stop() sets this flag while holding _initMutex, so once the check has passed the flag cannot
    // turn true before this method returns.
    if (_isStoped.load()) return kErrorStoppedBeforePrepare;

    // Opening may block for long. stop() interrupts the source before it waits for _initMutex,
    // which is what lets this call return early.
    const int opened = _dataSource->init();
    if (opened != 0) return failPrepare(opened);

    std::shared_ptr<velora::FFmpegMediaTrack> videoTrack;
    // In audio mode videoTrack stays null, so neither a video consumer nor a video player is made.
    // A source that has only video then ends in kErrorNoTrack below.
    if (!optionOf(_settings, "rw.instance.enable_audio_mode").empty() &&
        std::atoi(optionOf(_settings, "rw.instance.enable_audio_mode").c_str()) != 0) {
        VLOGD("audio mode: video ignored");
    } else {
        videoTrack = defaultTypedTrack(velora::FFmpegMediaTrack::kTypeVideo);
    }
    auto audioTrack = defaultTypedTrack(velora::FFmpegMediaTrack::kTypeAudio);

    float speed = _playbackSpeed.load();
    // When the source has settings, their speed takes the place of the one remembered in
    // _playbackSpeed, with 1.0 as the fallback.
    if (auto settings = _dataSource->getVeloraSettings())
        speed = settings->getFloat("rw.instance.set_playback_speed", 1.0f);

    if (!videoTrack && !audioTrack) {
        VLOGD("nativePrepare: Neither video track or nor audio track in data source");
        return failPrepare(kErrorNoTrack);
    }

    // Both players stay in locals until each has been built, so an early return for a missing
    // consumer leaves _videoPlayer and _audioPlayer as they were.
    turbo::refcount_ptr<velora::VideoTrackPlayer> newVideo;
    turbo::refcount_ptr<velora::AudioTrackPlayer> newAudio;
    if (videoTrack) {
        selectTrack(videoTrack, true);
        auto decoding = std::dynamic_pointer_cast<velora::FFmpegDecodingTrack>(videoTrack);
        bool preferNative =
            velora::isNativeRenderPreferred(_settings.get(), true, decoding && decoding->isPictureTrack());
        // HDR can only add a reason for native rendering, never remove one: it is looked at when
        // nothing else asked for it, and both the metadata and the setting must say "1". The
        // choice has to be made now because the consumer is created with it.
        if (!preferNative && _dataSource->getMetaData("ro.metadata.is_hdr") == "1" && _settings &&
            _settings->getSettingValue("prefer_native_render_for_hdr", "") == "1") {
            preferNative = true;
        }
        turbo::refcount_ptr<velora::VideoConsumer> consumer =
            _platformDelegate != nullptr ? _platformDelegate->createAndSetVideoConsumer(this, preferNative) : nullptr;
        VLOGI("this:%p, new videoConsumer:%p", static_cast<void*>(this), static_cast<void*>(consumer.get()));
        if (!consumer) return failPrepare(kErrorNoVideoConsumer);
        consumer->setMediaPlayer(this);
        newVideo = _context.makeVideoPlayer(videoTrack, consumer);
        VLOGI("this:%p, new videoPlayer:%p", static_cast<void*>(this), static_cast<void*>(newVideo.get()));
        int32_t codecId = 0;
        if (_settings && videoTrack->getMetaData().getInt32(velora::MediaMetaData::KEY_CODEC_ID, codecId)) {
            _settings->set("rw.instance.codec_id", std::to_string(codecId));
        }
    }
    if (audioTrack) {
        selectTrack(audioTrack, true);
        turbo::refcount_ptr<velora::AudioConsumer> consumer =
            _platformDelegate != nullptr ? _platformDelegate->createAndSetAudioConsumer(this) : nullptr;
        if (!consumer) return failPrepare(kErrorNoAudioConsumer);
        consumer->setMediaPlayer(this);
        newAudio = _context.makeAudioPlayer(audioTrack, consumer);
        VLOGI("this:%p, new audioConsumer:%p", static_cast<void*>(this), static_cast<void*>(consumer.get()));
    }
    // At least one track was found and a missing consumer has already returned, so this is reached
    // only when the factories gave back null.
    if (!newVideo && !newAudio) {
        VLOGD("nativePrepare: neither video track player nor audio track player created");
        return failPrepare(kErrorPrepareTask);
    }
    // Video is published first because setAudioPlayer makes the new audio player the time source
    // of whatever video player is current. Both calls come before _controlMutex is taken below, as
    // setAudioPlayer locks it itself.
    if (newVideo) setVideoPlayer(newVideo);
    if (newAudio) setAudioPlayer(newAudio);

    // Must be known before setPlaybackSpeed below, which holds a live source at 1.0 unless forced.
    _isLive = _dataSource->isLiveSource();
    if (newVideo && _dataSource->isLiveCatchUpFrameEnabled()) newVideo->_preRenderOnFirstFrame = false;
    setPlaybackSpeed(speed, false);

    auto subtitle = getSubtitlePlayer();
    VLOGD("videoPlayer:%p, audioPlayer:%p, subtitlePlayer:%p", static_cast<void*>(newVideo.get()),
          static_cast<void*>(newAudio.get()), static_cast<void*>(subtitle.get()));
    std::lock_guard control(_controlMutex);
    auto audio = audioPlayer();
    auto video = videoPlayer();
    if (!audio && !video) VLOGE("assert failed");
    // Before the players are initialised no state bit other than buffering is expected.
    if ((_state.load() & ~kStateBuffering) != 0) VLOGE("assert failed");

    if (audio) {
        const int32_t result = audio->init();
        if (result == 0) {
            // The source's times start at 0 where the first of its pictures
            // and sound starts: sound that starts later is led in by silence.
            if (auto* player = dynamic_cast<velora::DefaultAudioPlayer*>(audio.get()))
                player->setBridgesLateStart(true);
            // A value below 0 stands for a volume nobody has set; one side at 0 or more is enough
            // for both to be applied. This carries over a setVolume() call made before any audio
            // player existed.
            if (_pendingRightVolume.load() >= 0 || _pendingLeftVolume.load() >= 0) {
                audio->setVolume(_pendingLeftVolume.load(), _pendingRightVolume.load());
            }
        } else if (result == kErrorNoAudioOutput) {
            // Play on without sound.
            selectTrack(audio->getTrack(), false);
            {
                std::lock_guard lock(_playersMutex);
                _audioPlayer = nullptr;
            }
            if (video) video->setTimeSource(nullptr);
            audio = nullptr;
            // The observer is called on the preparing thread with _initMutex and _controlMutex
            // both held, so its handler must not wait for another thread that needs either lock.
            if (velora::MediaPlayerObserver* o = observer()) o->onAudioNoDriver(this);
            _stat->setStat(VeloraStat::STAT_KEY_AUDIO_PLAYER_INIT_IGNORE_CODE, kErrorNoAudioOutput, true);
        } else {
            return failPrepare(result);
        }
    }
    if (video) {
        const int32_t result = video->init();
        if (result != 0) return failPrepare(result);
    }

    // Set only once every remaining player has initialised; play() refuses to run without this
    // bit.
    setStateBits(kStateInitialized);
    _updateMetaData();
    const int64_t durationUs = getDurationUs();
    _playStatStatus = kPlayStatusPrepared;
    // Two durations are recorded: the first is the one callers get from getDurationUs(), the
    // second is what the data source itself states.
    _stat->setStat(VeloraStat::STAT_KEY_DURATION, static_cast<long long>(msOf(durationUs)), true);
    _stat->setStat(VeloraStat::STAT_KEY_MDURATION, static_cast<long long>(msOf(_dataSource->getDurationUs())), true);
    VLOGD("duration:%" PRId64 ", isLive:%d", durationUs, _isLive.load() ? 1 : 0);
    // Lets startMediaTrackAndDataSource() do its work; until now it returns without starting
    // anything.
    _isPrepared = true;
    _pluginSubtitleReady = true;
    return 0;
}

void MediaPlayer::notifyOnPrepared(int64_t timeUs) {
    _stat->statPlayUserEventStatIfNotExist(VeloraStat::STAT_KEY_PLAY_USER_EVENT_ONPREPARED, timeUs);
    if (_dataSource) _dataSource->notifyOnPrepared();
}

void MediaPlayer::notifyPlayerStopBegin() {
    _dataSource->onPlayMessage(r2::kMediaPlayMessageStopBegin, 0, 0, std::string());
}

// Starts the source and its tracks without starting the track players, so the state bits stay as
// they are. It does nothing before preparation has succeeded or once the player is stopped, and a
// part that fails to start is logged without holding back the others.
void MediaPlayer::startMediaTrackAndDataSource() {
    // _initMutex is always taken before _controlMutex here, as in initInternal() and stop().
    // Taking them the other way round could deadlock with those methods.
    std::lock_guard initLock(_initMutex);
    std::lock_guard control(_controlMutex);
    if (hasState(kStateStopping) || _isStoped.load() || !_isPrepared.load()) return;
    auto video = videoPlayer();
    auto audio = audioPlayer();
    std::shared_ptr<velora::MediaTrack> videoTrack = video ? video->getTrack() : nullptr;
    std::shared_ptr<velora::MediaTrack> audioTrack = audio ? audio->getTrack() : nullptr;
    if (!_dataSource->start()) VLOGW("data source did not start");
    if (audioTrack && !audioTrack->start()) VLOGW("audio track did not start");
    if (videoTrack && !videoTrack->start()) VLOGW("video track did not start");
}

int64_t MediaPlayer::durationOf(velora::MediaTrackPlayer* player) {
    int64_t value = 0;
    if (player != nullptr) player->getMetaData().getInt64(velora::MediaMetaData::KEY_DURATION_US, value);
    return value;
}

// -1 means there is no player or it has presented nothing yet. Callers test for a negative value,
// since 0 is a real position.
int64_t MediaPlayer::lastPositionOf(velora::MediaTrackPlayer* player) {
    int64_t value = -1;
    if (player == nullptr ||
        !player->getMetaData().getInt64(velora::MediaMetaData::KEY_LAST_PRESENTED_TIME_US, value)) {
        return -1;
    }
    return value;
}

// Returns 0 once the player is stopping or stopped. Otherwise the source's duration wins if the
// feature is on and that duration is above 0; failing that, the longer of the two tracks counts:
// 180.02 s of sound with 180.00 s of picture gives 180.02 s.
int64_t MediaPlayer::getDurationUs() {
    if (_isStoped.load() || hasState(kStateStopping)) return 0;
    if (_btypeFeature && _btypeFeature->isEnableFeature(velora::VeloraBTypeFeature::FEATURE_METADATA_DURATION) &&
        _dataSource && _dataSource->getDurationUs() > 0) {
        return _dataSource->getDurationUs();
    }
    auto video = videoPlayer();
    auto audio = audioPlayer();
    int64_t audioUs = durationOf(audio.get());
    if (!video && audioUs < 0) audioUs = 0;
    return std::max(audioUs, durationOf(video.get()));
}

int64_t MediaPlayer::getVideoDurationUs() {
    auto video = videoPlayer();
    return video ? durationOf(video.get()) : 0;
}

int64_t MediaPlayer::getPlayableDurationUs() {
    // The data source keeps its buffered time per track; the larger of the two.
    if (!_dataSource) return 0;
    int64_t playable = 0;
    for (int32_t type : {velora::FFmpegMediaTrack::kTypeVideo, velora::FFmpegMediaTrack::kTypeAudio}) {
        // A type with no selected track is skipped, so a source with nothing selected reports 0.
        if (auto track = _dataSource->getSelectedTrack(type)) playable = std::max(playable, track->getBufferTimeUs());
    }
    return playable;
}

void MediaPlayer::setVideoPlayer(turbo::refcount_ptr<velora::VideoTrackPlayer> player) {
    VLOGD("current:%p, new:%p", static_cast<void*>(videoPlayer().get()), static_cast<void*>(player.get()));
    // The observer is set before the player is published, so anyone who gets it from videoPlayer()
    // finds it already reporting here.
    if (player) player->setObserver(this);
    {
        std::lock_guard lock(_playersMutex);
        _videoPlayer = std::move(player);
    }
    _updateMetaData();
}

// Swaps the sound, also in the middle of playback: it pauses, stops the old player, brings the new
// one up to the same initialised or started state, publishes it, seeks it to the old position,
// gives it out as the clock and resumes. Passing null removes the sound.
void MediaPlayer::setAudioPlayer(turbo::refcount_ptr<velora::AudioTrackPlayer> player) {
    auto old = audioPlayer();
    VLOGD("current:%p, new:%p", static_cast<void*>(old.get()), static_cast<void*>(player.get()));
    const uint32_t remembered = _state.load();
    // Called before _controlMutex is taken below, because pause() takes that lock itself. The
    // false marks the pause as not coming from the user.
    if ((remembered & kStatePlaying) != 0) pause(false);
    int64_t oldPositionUs = -1;
    {
        std::lock_guard control(_controlMutex);
        if (old) {
            // Read before the old player is stopped, as the new one is to carry on from this
            // point.
            oldPositionUs = lastPositionOf(old.get());
            if (hasState(kStateStarted)) old->stop();
            selectTrack(old->getTrack(), false);
        }
        if (player) {
            player->setObserver(this);
            selectTrack(player->getTrack(), true);
            if (_pendingRightVolume.load() >= 0 || _pendingLeftVolume.load() >= 0) {
                player->setVolume(_pendingLeftVolume.load(), _pendingRightVolume.load());
            }
            // The new player catches up with the state the whole player has already reached.
            // During preparation neither bit is set, so both steps are skipped and initInternal()
            // and start() do them later.
            if (hasState(kStateInitialized) && player->init() != 0) return;
            if (hasState(kStateStarted) && !player->start()) return;
            const std::string filters = optionOf(_settings, "rw.instance.audio_filters");
            if (!filters.empty()) {
                if (auto decoding = std::dynamic_pointer_cast<velora::FFmpegDecodingTrack>(player->getTrack())) {
                    decoding->setFilterStr(filters);
                }
            }
        }
        std::lock_guard lock(_playersMutex);
        _audioPlayer = player;
    }
    _updateMetaData();
    // Only a started player has a position to carry over; 0 and the -1 for "nothing presented"
    // both need no seek.
    if (player && hasState(kStateStarted) && oldPositionUs > 0) (void)player->seekTo(oldPositionUs, false);
    // Picture and subtitles follow the sound, so both are moved to the new player; a null one
    // makes them let go of the player that was just stopped.
    if (auto video = videoPlayer()) video->setTimeSource(player);
    if (auto subtitle = getSubtitlePlayer()) subtitle->setTimeSource(player);
    // Uses the state remembered at the top, since the pause above has cleared the playing bit by
    // now. play() takes _controlMutex itself, which the block above has released.
    if ((remembered & kStatePlaying) != 0) play();
}

turbo::refcount_ptr<velora::SubtitleTrackPlayer> MediaPlayer::getSubtitlePlayer() {
    std::lock_guard lock(_subtitleMutex);
    return _subtitlePlayer;
}

// -1 stands for no subtitle player, no track on it, or a track that is not one of the source's
// own.
int32_t MediaPlayer::getSubtitlePlayerIndex() {
    auto subtitle = getSubtitlePlayer();
    auto track = subtitle ? subtitle->getTrack() : nullptr;
    auto media = std::dynamic_pointer_cast<velora::FFmpegMediaTrack>(track);
    return media ? static_cast<int32_t>(media->getTrackIndex()) : -1;
}

void MediaPlayer::destroySubtitlePlayer(const turbo::refcount_ptr<velora::SubtitleTrackPlayer>& player) {
    if (player) {
        // The video consumer lets go of its subtitle source first, so it no longer draws from a
        // player that is being taken down. The player is then paused before its track is removed
        // and stopped last.
        if (auto consumer = videoConsumerOf(videoPlayer().get())) consumer->setSubtitleBufferSource(nullptr);
        if (auto track = player->getTrack()) {
            player->pause();
            selectTrack(track, false);
            player->setTrack(nullptr);
            player->stop();
        }
    }
    std::lock_guard lock(_subtitleMutex);
    _subtitlePlayer = nullptr;
}

// Sound is the preferred clock and video the second choice; with neither, the time source is left
// as it was.
void MediaPlayer::_setTimeSourceForSubtitlePlayerIfNeeded(
    const turbo::refcount_ptr<velora::SubtitleTrackPlayer>& player) {
    if (!player) return;
    if (auto audio = audioPlayer()) {
        player->setTimeSource(audio);
    } else if (auto video = videoPlayer()) {
        player->setTimeSource(video);
    }
}

// Rebuilt from empty rather than patched, so values of a replaced player do not linger. It has to
// run after each change of player, which is why both setters end their swap with it.
void MediaPlayer::_updateMetaData() {
    _metaData.clear();
    auto video = videoPlayer();
    auto audio = audioPlayer();
    auto subtitle = getSubtitlePlayer();
    for (velora::MediaTrackPlayer* player :
         {static_cast<velora::MediaTrackPlayer*>(video.get()), static_cast<velora::MediaTrackPlayer*>(audio.get()),
          static_cast<velora::MediaTrackPlayer*>(subtitle.get())}) {
        if (player != nullptr) _metaData.add(player->getMetaData());
    }
}

// The typed pointer comes from a dynamic_cast and owns nothing, so the result carries the counted
// holder next to it; keep the whole object for as long as the consumer is used. It is empty for a
// null player, a player without a consumer, or a consumer of another kind.
MediaPlayer::VideoConsumerHold MediaPlayer::videoConsumerOf(velora::MediaTrackPlayer* player) {
    VideoConsumerHold hold;
    if (player == nullptr) return hold;
    hold.holder = player->getConsumer();
    hold.consumer = dynamic_cast<velora::VideoConsumer*>(hold.holder.get());
    return hold;
}

// ---- control ----

int32_t MediaPlayer::start() {
    auto subtitle = getSubtitlePlayer();
    std::lock_guard control(_controlMutex);
    if (_isStoped.load()) {
        VLOGW("this:%p, start() called, but already stopped", static_cast<void*>(this));
        return kErrorStart;
    }
    if (!_firstPlayHappened.load()) {
        _stat->statPlayPerformanceEventStatIfNotExist(VeloraStat::STAT_KEY_PLAY_EVENT_FIRST_START, nowUs());
    }
    if (_settings) _settings->set("rw.instance.prepared_sesc", "0");
    _startNetworkBytes = _dataSource->getDownloadNetworkBytes();
    // Measured only when data has already come over the network by now: preparation begun at 1000
    // ms and a start at 1400 ms give 400.
    if (_startNetworkBytes.load() > 0) _startToInitMs = msOf(nowUs()) - _initStartTimeMs.load();
    auto audio = audioPlayer();
    auto video = videoPlayer();
    if (!audio && !video) VLOGE("assert failed");
    const uint32_t s = _state.load();
    VLOGD("_state is initialed:%d, is started:%d, is playing:%d, is stopping:%d", (s & kStateInitialized) ? 1 : 0,
          (s & kStateStarted) ? 1 : 0, (s & kStatePlaying) ? 1 : 0, (s & kStateStopping) ? 1 : 0);
    // Of the low four state bits only the initialised one should be set here; anything else is
    // logged and the start continues.
    if ((s & 0xF) != kStateInitialized) VLOGE("assert failed");
    clearStateBits(kStateEndedBits);
    setStateBits(kStateStarting);
    // A player preload ends when the play starts; until then the inputs stay
    // held at their preload size.
    if (_dataSource) _dataSource->notifyPlayerStart();
    bool ok = true;
    if (audio && !audio->start()) {
        VLOGE("AudioPlayer start() failed");
        ok = false;
    } else if (video && !video->start()) {
        VLOGE("VideoPlayer start() failed");
        ok = false;
    }
    if (!ok) {
        clearStateBits(kStateStarting);
        setStatResultAndUpload(kErrorStart, "play_end");
        return kErrorStart;
    }
    if (subtitle && !subtitle->start()) {
        VLOGW("SubtitlePlayer start() failed");
        destroySubtitlePlayer(subtitle);
        subtitle = nullptr;
    }
    if (video) {
        if (audio) {
            video->setTimeSource(audio);
        } else {
            // With no sound the video player becomes its own clock and so holds a reference to
            // itself. stop() and the destructor clear it, as otherwise the count would never reach
            // zero.
            video->setTimeSource(video);
        }
    }
    _setTimeSourceForSubtitlePlayerIfNeeded(subtitle);
    clearStateBits(kStateStarting);
    // Set last, after the clocks are in place, because play() requires this bit.
    setStateBits(kStateStarted);
    return 0;
}

// Returns whether the request was accepted, which is not the same as running: during buffering it
// answers true but starts no track player and leaves the playing bit clear.
bool MediaPlayer::play() {
    if (_isStoped.load()) return false;
    std::lock_guard control(_controlMutex);
    // Both bits must be present, so the masked value is compared with the full mask and not just
    // tested for nonzero.
    if ((_state.load() & (kStateInitialized | kStateStarted)) != (kStateInitialized | kStateStarted)) return false;
    VLOGD("_state is init:%d, is started:%d, isBuffering %d", 1, 1, hasState(kStateBuffering) ? 1 : 0);
    if (hasState(kStatePlaying | kStateStopping)) return false;
    if (hasState(kStateBuffering)) {
        VLOGD("isBuffering. not start. FIXME: allowing user force start.");
        return true;
    }
    // This method does not set _firstPlayHappened itself, so several calls may see true here; the
    // statistics calls used for it record an event only if it does not exist yet.
    const bool first = !_firstPlayHappened.load();
    if (first) _stat->statPlayPerformanceEventStatIfNotExist(VeloraStat::STAT_KEY_PLAY_EVENT_FIRST_START_PLAY, nowUs());
    auto audio = audioPlayer();
    auto video = videoPlayer();
    auto subtitle = getSubtitlePlayer();
    // Sound, the clock the others follow, goes first here and last in pause(). The playing bit is
    // set only after every player has agreed.
    if (audio && !audio->play()) {
        VLOGE("AudioPlayer play() failed");
        return false;
    }
    if (video && !video->play()) {
        VLOGE("VideoPlayer play() failed");
        return false;
    }
    if (subtitle && !subtitle->play()) {
        VLOGE("SubtitlePlayer play() failed");
        return false;
    }
    setStateBits(kStatePlaying);
    _playStatStatus = kPlayStatusPlaying;
    _dataSource->startTimer();
    _dataSource->notifyRealPlayState(true, first);
    onRealPlayStart();
    if (first) {
        _stat->statPlayPerformanceEventStatIfNotExist(VeloraStat::STAT_KEY_PLAY_EVENT_FIRST_START_PLAY_COMPLETED,
                                                      nowUs());
    }
    return true;
}

// Opens a stretch of real playing time; -1 means none is open. A second call during an open
// stretch changes nothing, so the time already running is not lost.
void MediaPlayer::onRealPlayStart() {
    std::lock_guard timing(_timingMutex);
    if (_realPlayStartUs < 0) _realPlayStartUs = nowUs();
}

bool MediaPlayer::pause(bool fromUser) {
    std::lock_guard control(_controlMutex);
    if (_isStoped.load()) return false;
    // Stored ahead of the state checks, so the reason for a pause is remembered even when nothing
    // is playing at the moment, for instance during buffering.
    _pausedFromUser = fromUser;
    {
        std::lock_guard timing(_timingMutex);
        // Closes the open stretch: begun at 10 s and paused at 14 s it adds 4 s. Resetting the
        // start to -1 keeps a second pause from adding the same time twice.
        if (_realPlayStartUs >= 0) _realPlayDurationUs += nowUs() - _realPlayStartUs;
        _realPlayStartUs = -1;
    }
    if (!hasState(kStateInitialized | kStateStarted)) VLOGE("assert failed");
    if (!hasState(kStatePlaying) || hasState(kStateStopping)) {
        VLOGD("is not playing, return");
        // With nothing to pause, the call still counts as a success during buffering, matching the
        // true that play() gives then.
        return hasState(kStateBuffering);
    }
    auto video = videoPlayer();
    auto audio = audioPlayer();
    auto subtitle = getSubtitlePlayer();
    if (video && !video->pause()) {
        VLOGD("VideoPlayer pause() failed");
        return false;
    }
    if (subtitle && !subtitle->pause()) {
        VLOGD("SubtitlePlayer pause() failed");
        return false;
    }
    if (audio && !audio->pause()) {
        VLOGD("AudioPlayer pause() failed");
        return false;
    }
    clearStateBits(kStatePlaying);
    // A pause during buffering keeps the buffering status, so the status does not hide that data
    // is still awaited.
    if (_playStatStatus.load() != kPlayStatusBuffering) _playStatStatus = kPlayStatusPaused;
    _dataSource->notifyRealPlayState(false);
    return true;
}

// Ends the player for good. The players and source are stopped under _initMutex and then
// _controlMutex; the queues are detached and the observer told after both are released. A quiet
// stop leaves out the statistics and the onStopped call.
void MediaPlayer::stop(bool quiet) {
    // A blocking open, read or wait returns first.
    if (_dataSource) _dataSource->interruptBlockingCalls();
    auto subtitle = getSubtitlePlayer();
    bool stoppedNow = false;
    {
        std::lock_guard initLock(_initMutex);
        auto video = videoPlayer();
        auto audio = audioPlayer();
        VLOGD("this:%p, stop() called. videoPlayer %p, audioPlayer %p, subtitlePlayer %p", static_cast<void*>(this),
              static_cast<void*>(video.get()), static_cast<void*>(audio.get()), static_cast<void*>(subtitle.get()));
        if (!quiet) {
            // Sent before the state turns to stopping, because from then on getDurationUs() and
            // getPositionUs() answer 0.
            setStatResultAndUpload(0, "play_end");
            _statisticsCollector.onStatEnd();
        }
        std::lock_guard control(_controlMutex);
        // Only the call that really stops the player passes this, so a repeated stop() returns
        // early below and onStopped is reported once.
        if (!_isStoped.load() && !hasState(kStateStopping)) {
            setStateBits(kStateStopping);
            _currentPosition = -1;
            _seekTargetUs = -1;
            if (audio) audio->stop();
            if (video) video->stop();
            if (subtitle) subtitle->stop();
            _dataSource->stop();
            // A video-only player is its own clock: break that cycle.
            if (video) video->setTimeSource(nullptr);
            // The initialised bit is not cleared; it is _isStoped that makes start(), play() and a
            // later preparation refuse.
            clearStateBits(kStateStarted | kStatePlaying | kStateStopping);
            _isStoped = true;
            stoppedNow = true;
        }
    }
    if (!stoppedNow) return;
    // The queues are detached with _initMutex already released, since a prepare task on its queue
    // needs that lock to finish.
    _mainQueue.detachFromLooper(TURBO_HERE);
    {
        std::lock_guard lock(_prepareQueueMutex);
        _prepareQueue.detachFromLooper(TURBO_HERE);
    }
    // onStopped is the last report: the observer is called without any of the player's locks held
    // and cleared right after.
    if (!quiet) {
        if (velora::MediaPlayerObserver* o = observer()) o->onStopped(this);
    }
    std::lock_guard lock(_observerMutex);
    _observer.store(nullptr);
}

// Buffering counts as playing, so a wait for data in mid-play does not look like a pause.
// Otherwise one running track player is enough, for example picture going on after the sound has
// ended.
bool MediaPlayer::isPlaying() {
    if (!hasState(kStateStarted)) return false;
    if (hasState(kStateBuffering)) return true;
    if (auto audio = audioPlayer(); audio && audio->isPlaying()) return true;
    if (auto video = videoPlayer(); video && video->isPlaying()) return true;
    auto subtitle = getSubtitlePlayer();
    return subtitle && subtitle->isPlaying();
}

void MediaPlayer::setVolume(float left, float right) {
    VLOGI("left:%f, right:%f", static_cast<double>(left), static_cast<double>(right));
    // Remembered even when there is no audio player yet; initInternal() and setAudioPlayer() apply
    // the values to the player that comes later.
    _pendingLeftVolume = left;
    _pendingRightVolume = right;
    if (auto audio = audioPlayer()) audio->setVolume(left, right);
}

// Speeds from 0.1 to 10 inclusive are accepted; others, such as 0.05 or 12, leave the current
// speed alone. The value stored at the end is the one in force, so 2.0 on a live source without
// forceForLive is kept as 1.0.
void MediaPlayer::setPlaybackSpeed(float speed, bool forceForLive) {
    VLOGI("speed:%.2f, forceForLive:%d", static_cast<double>(speed), forceForLive ? 1 : 0);
    // Written so that NaN ("nan" from a command value) is refused as well.
    if (!(speed >= 0.1f && speed <= 10.0f)) return;
    if (_isLive.load() && !forceForLive) {
        VLOGW("Changing play speed is not supported in live video.");
        speed = 1.0f;
    }
    auto audio = audioPlayer();
    auto video = videoPlayer();
    if (audio) audio->setPlaybackSpeed(speed);
    if (video) video->setPlaybackSpeed(speed);
    if (auto consumer = videoConsumerOf(video.get())) consumer->setPlaybackSpeed(speed);
    _playbackSpeed = speed;
}

// True only at normal speed. The tolerance of 0.001 allows for float rounding, so 1.0005 still
// passes and 1.25 does not.
bool MediaPlayer::isAllowFastBufferEnd() {
    const float diff = _playbackSpeed.load() - 1.0f;
    return diff <= 0.001f && diff >= -0.001f;
}

int64_t MediaPlayer::streamStartTimeOf(velora::MediaTrackPlayer* player) {
    if (player == nullptr) return 0;
    auto track = std::dynamic_pointer_cast<velora::FFmpegMediaTrack>(player->getTrack());
    return track ? track->getStreamStartTimeUs() : 0;
}

int64_t MediaPlayer::getSeekStartTimeUs() {
    std::lock_guard lock(_timingMutex);
    return _seekStartTimeUs;
}

// Takes the seek target if one is pending, else the latest presented time, and then corrects it
// for a finished play and for live sources. With flag set, a live position stays without the
// stream's start offset. Each call also feeds the stall counter, so asking is not free of side
// effects.
int64_t MediaPlayer::getPositionUs(bool flag) {
    if (_isStoped.load() || hasState(kStateStopping)) return 0;
    int64_t position = 0;
    const int64_t seekTarget = _seekTargetUs.load();
    auto audio = audioPlayer();
    auto video = videoPlayer();
    if (seekTarget >= 0) {
        // While a seek is pending its target is reported, so the position does not jump back to
        // the last frame shown before it.
        position = seekTarget;
    } else {
        const int64_t audioUs = audio ? lastPositionOf(audio.get()) : -1;
        int64_t videoUs = video ? lastPositionOf(video.get()) : -1;
        if (!audio && video) {
            // Slide-show-like video: follow the clock, within one frame.
            int64_t frameUs = 40000;
            _metaData.getInt64(velora::MediaMetaData::KEY_FRAME_DURATION_US, frameUs);
            // Only frames longer than one second go this way. With 5 s frames, the last shown at
            // 10 s and the clock at 12.3 s, the answer is 12.3 s; with the clock at 17 s it is
            // held to 15 s.
            if (frameUs >= 1000001) {
                if (video->isPlaying()) {
                    const int64_t master = video->getMasterTimeUs(videoUs);
                    videoUs = std::clamp(master, videoUs - frameUs, videoUs + frameUs);
                    _lastVideoPositionUs = videoUs;
                } else if (_lastVideoPositionUs.load() != -1) {
                    // When paused, the last clock-based value is repeated; the frame's own time
                    // would make the position drop back.
                    videoUs = _lastVideoPositionUs.load();
                }
            }
        }
        if (audioUs < 0 && videoUs < 0) {
            // Nothing has been presented yet, so the start time asked for at preparation is shown,
            // or 0 if there was none.
            position = std::max<int64_t>(_initialPlaybackTimeUs.load(), 0);
        } else {
            position = std::max(audioUs, videoUs);
        }
    }
    if (_playStatStatus.load() == kPlayStatusCompleted) {
        const int64_t duration = getDurationUs();
        // The last frame starts before the end: a finished 60 s play whose last presented time is
        // 59.96 s reports 60 s.
        if (position < duration) position = duration;
    }
    {
        const auto positionMs = static_cast<int32_t>(position / 1000);
        const auto nowS = static_cast<int32_t>(nowUs() / 1000000);
        std::lock_guard lock(_positionMutex);
        // Counts a hidden stall: two queries in a row, at least 5 s apart, gave the same
        // millisecond although the player claims to play and is not buffering. The time compared
        // is that of the previous query, so frequent polling does not add to the count.
        if (positionMs == _lastReportedPositionMs && nowS - _lastPositionCheckS >= 5 && !hasState(kStateBuffering) &&
            isPlaying()) {
            _forceLoadingCount.fetch_add(1);
        }
        _lastReportedPositionMs = positionMs;
        _lastPositionCheckS = nowS;
    }
    if (_isLive.load() && !flag) {
        if (video) {
            // Moves the position onto the stream's own timeline: 2 s played of a stream that began
            // at 3600 s gives 3602 s. A missing audio player adds 0.
            position += std::max(streamStartTimeOf(video.get()), streamStartTimeOf(audio.get()));
        } else {
            position += streamStartTimeOf(audio.get());
        }
    }
    return position;
}

// Unlike getPositionUs(), this adds the stream's start time for every source, live or not, and
// does not look at the stopped or completed state. A pending seek target is returned as it is,
// without the offset.
int64_t MediaPlayer::getCurrentPts() {
    const int64_t seekTarget = _seekTargetUs.load();
    if (seekTarget >= 0) return seekTarget;
    auto audio = audioPlayer();
    auto video = videoPlayer();
    const int64_t initial = std::max<int64_t>(_initialPlaybackTimeUs.load(), 0);
    int64_t base = 0;
    int64_t audioUs = initial;
    if (audio) {
        base = streamStartTimeOf(audio.get());
        // A player that has presented nothing counts as 0, while a missing one keeps the initial
        // time. Sound alone, prepared to start at 5 s, therefore gives 5 s until it gets past that
        // point.
        audioUs = std::max<int64_t>(lastPositionOf(audio.get()), 0);
    }
    int64_t videoUs = initial;
    if (video) {
        base = std::max(base, streamStartTimeOf(video.get()));
        videoUs = std::max<int64_t>(lastPositionOf(video.get()), 0);
    }
    return base + std::max(audioUs, videoUs);
}

// Only the video player is asked, so a sound-only play gives -1.
int64_t MediaPlayer::getMasterTimeUs(int64_t timeUs) {
    auto video = videoPlayer();
    return video ? video->getMasterTimeUs(timeUs) : -1;
}

float MediaPlayer::getMediaFPS() {
    auto video = videoPlayer();
    return video ? video->getMediaFPS() : 0.0f;
}

// Average frames per second over the given time: 250 rendered frames in 10,000,000 us give 25. A
// duration of 0 or less returns 0 before the division.
float MediaPlayer::_calculateRenderFps(int64_t durationUs) {
    auto consumer = videoConsumerOf(videoPlayer().get());
    if (!consumer || durationUs <= 0) return 0.0f;
    return static_cast<float>(static_cast<double>(consumer->getRenderCompleteFrameCount()) * 1000000.0 /
                              static_cast<double>(durationUs));
}

// Takes neither _initMutex nor _controlMutex, so it can be called while a preparation holds them.
// It stops nothing; it only tells the source and the consumers to give up waiting.
void MediaPlayer::interruptBlockingCalls() {
    _dataSource->interruptBlockingCalls();
    for (velora::MediaTrackPlayer* player : {static_cast<velora::MediaTrackPlayer*>(videoPlayer().get()),
                                             static_cast<velora::MediaTrackPlayer*>(audioPlayer().get())}) {
        if (player == nullptr) continue;
        if (auto consumer = player->getConsumer()) consumer->_interrupted = true;
    }
}

bool MediaPlayer::isInterruptBlockingCalls() { return _dataSource->isInterrupted(); }

void MediaPlayer::postGifRecord(const char* path) {
    auto video = videoPlayer();
    const bool playing = isPlaying();
    VLOGD("isPlaying:%s", playing ? "true" : "false");
    auto consumer = videoConsumerOf(video.get());
    // A path is accepted only while the player is playing, but a null path is passed on in any
    // state.
    if (!consumer || (path != nullptr && !playing)) return;
    consumer->postGifRecord(path, optionOf(_settings, "rw.instance.set_gif_parameters"));
}

// True says only that the request reached a video consumer, not that an image has been written. As
// with postGifRecord(), a null path goes through even when nothing is playing.
bool MediaPlayer::postJpgCut(const char* path) {
    auto video = videoPlayer();
    const bool playing = isPlaying();
    VLOGD("isPlaying:%s", playing ? "true" : "false");
    auto consumer = videoConsumerOf(video.get());
    if (!consumer || (path != nullptr && !playing)) return false;
    consumer->postJpgCut(path, optionOf(_settings, "rw.instance.set_jpg_parameters"));
    return true;
}

}  // namespace r2
