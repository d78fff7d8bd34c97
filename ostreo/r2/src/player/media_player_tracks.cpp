// The player core's track choice: subtitle and audio track selection, the
// subtitle player made on demand, plug-in subtitles added by the application,
// and carrying a choice over to the player that takes over the same media.

#include <cstdlib>
#include <string>

#include "ostreo/r2/src/player/media_player.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/subtitle/plugin_subtitle.h"
#include "ostreo/turbo/log.h"

namespace r2 {

using velora::FFmpegMediaTrack;
using velora::MediaMetaData;

namespace {

// Reported when addSubtitle turns a request down itself, before anything is queued.
constexpr int kPluginSubtitleInvalid = -2;
// Reported from the queue when the data source did not accept the subtitle.
constexpr int kPluginSubtitleAddFailed = -1;

// A null track gives an empty string. The outcome of the lookup is ignored, so callers cannot tell
// a missing entry from an empty one.
std::string stringMeta(const std::shared_ptr<velora::MediaTrack>& track, uint32_t key) {
    std::string value;
    if (track) (void)track->getMetaData().getString(key, value);
    return value;
}

int32_t intMeta(const std::shared_ptr<velora::MediaTrack>& track, uint32_t key, int32_t fallback) {
    int32_t value = fallback;
    // The fallback is set again after a failed lookup, so the result does not depend on what
    // getInt32 leaves in its output. A null track keeps the fallback from the start.
    if (track && !track->getMetaData().getInt32(key, value)) value = fallback;
    return value;
}

bool isPluginTrack(const std::shared_ptr<velora::MediaTrack>& track) {
    return intMeta(track, MediaMetaData::KEY_IS_PLUGIN, 0) != 0;
}

// "und" and "unknown" name nothing.
std::string settingText(const std::shared_ptr<velora::VeloraSettings>& settings, const std::string& key) {
    return settings ? settings->get(key) : std::string();
}

// Keeps two tracks from matching merely because neither has a name. The comparison is exact, so
// "Unknown" would count as a name.
bool isMeaningfulName(const std::string& name) { return !name.empty() && name != "und" && name != "unknown"; }

// Acts only on a real change, so repeated calls send no second onSelectionChanged. Null is
// accepted, which lets callers pass a previous track that may not exist.
void setSelected(const std::shared_ptr<velora::MediaTrack>& track, bool selected) {
    if (track && track->isSelected() != selected) {
        track->setSelected(selected);
        track->onSelectionChanged();
    }
}

}  // namespace

// ---- plug-in subtitles ----

bool MediaPlayer::ensurePluginSubtitleQueue() {
    // Starts the queue on first use. A detached queue is refused first, even if it was started
    // earlier.
    if (_pluginSubtitleQueue.isDetached()) return false;
    // The quick way out without the lock. The flag is tested again under the mutex, because two
    // threads may both get past this line and only one may start the queue.
    if (_pluginSubtitleQueueStarted.load()) return true;
    std::lock_guard lock(_pluginSubtitleMutex);
    if (!_pluginSubtitleQueueStarted.load()) {
        if (!_pluginSubtitleQueue.start()) return false;
        // Set only after a successful start, so a failed start can be tried again by the next
        // call.
        _pluginSubtitleQueueStarted = true;
    }
    return true;
}

// True means the subtitle is already a track or its work was queued, not that the data source took
// it. That outcome comes later through onAddPluginSubtitle, called on the queue.
bool MediaPlayer::addSubtitle(std::shared_ptr<velora::PluginSubtitle> subtitle) {
    // Counts every request, including the null and invalid ones turned down below.
    _pluginSubtitleAddCount.fetch_add(1);
    if (!subtitle) return false;
    // Either content or a URL is enough; a subtitle is refused only when it has neither.
    const bool noContent = !subtitle->content || subtitle->content->empty();
    if (subtitle->id.empty() || (noContent && subtitle->url.empty()) || !_pluginSubtitleReady.load()) {
        onAddPluginSubtitle(subtitle, kPluginSubtitleInvalid);
        return false;
    }
    VLOGI("track_subtitle_plugin id:%s", subtitle->id.c_str());
    std::shared_ptr<velora::PluginSubtitle> found;
    {
        // The lock covers just the lookup. It is released before onAddPluginSubtitle and before
        // addPluginSubtitle, which takes the same mutex itself.
        std::lock_guard lock(_pluginSubtitleMutex);
        auto it = _pluginSubtitleMap.find(subtitle->id);
        if (it != _pluginSubtitleMap.end()) found = it->second;
    }
    // An index of 0 is treated as not yet a track. A known id in that state is stored and queued
    // again, so an add that did not succeed can be repeated with the same id.
    if (found && found->index != 0) {
        // Already a track of the data source.
        onAddPluginSubtitle(found, 0);
        return true;
    }
    // Stored before the work is queued, so the id can already be found when the queue runs.
    addPluginSubtitle(subtitle);
    if (!ensurePluginSubtitleQueue()) return false;
    // The work holds its own reference to the subtitle but a plain this, so the player and its
    // _dataSource must outlive whatever is still queued.
    return _pluginSubtitleQueue.post(TURBO_HERE, [this, subtitle] {
        const bool added = _dataSource->addPluginSubtitle(subtitle);
        onAddPluginSubtitle(subtitle, added ? 0 : kPluginSubtitleAddFailed);
    });
}

// The returned value says only whether the call was posted; what addSubtitle answers on the main
// looper is dropped.
bool MediaPlayer::postAddSubtitle(std::shared_ptr<velora::PluginSubtitle> subtitle) {
    return postMain([this, subtitle = std::move(subtitle)] { (void)addSubtitle(subtitle); });
}

void MediaPlayer::addPluginSubtitle(const std::shared_ptr<velora::PluginSubtitle>& subtitle) {
    if (!subtitle) return;
    std::lock_guard lock(_pluginSubtitleMutex);
    // A second subtitle with the same id replaces the first.
    _pluginSubtitleMap[subtitle->id] = subtitle;
}

void MediaPlayer::selectPluginTrackAfterPluginsAdded(const std::string& pluginId, unsigned trackType) {
    // Behind every add queued before: the track exists once this runs.
    if (!_pluginSubtitleQueueStarted.load() || _pluginSubtitleQueue.isDetached()) {
        VLOGW("plug-in subtitle queue not running, id:%s dropped", pluginId.c_str());
        return;
    }
    (void)_pluginSubtitleQueue.post(TURBO_HERE, [this, pluginId, trackType] {
        // If a subtitle has been chosen while this waited in the queue, that choice stands and the
        // carried one is dropped.
        if (getSubtitlePlayerIndex() != -1) return;
        const size_t count = _dataSource->getTrackCount();
        for (size_t i = 0; i < count; ++i) {
            auto track = _dataSource->getTrack(i);
            if (!track || !track->isValid() || track->getTrackType() != static_cast<int32_t>(trackType)) continue;
            // The track is found by its resource id, not by an index, because the id is what the
            // two players have in common.
            if (stringMeta(track, MediaMetaData::KEY_RESOURCE_ID) != pluginId) continue;
            VLOGI("track_subtitle_plugin switch select plugin track id:%s, index:%d", pluginId.c_str(),
                  static_cast<int>(i));
            // The search runs on the queue, but the selection itself is handed back to the main
            // looper. If no track matches, nothing happens and nothing is reported.
            postSelectPlugin(static_cast<int>(i));
            return;
        }
    });
}

void MediaPlayer::postSelectPlugin(int trackIndex) {
    (void)postMain([this, trackIndex] { (void)selectSubtitle(trackIndex); });
}

// ---- subtitle selection ----

turbo::refcount_ptr<velora::SubtitleTrackPlayer> MediaPlayer::createAndInitSubtitlePlayer() {
    // The new player is only returned, not stored; selectSubtitle puts it into _subtitlePlayer
    // once the selection has worked.
    turbo::refcount_ptr<velora::SubtitleTrackPlayer> player(
        new velora::DefaultSubtitlePlayer(settingText(_settings, "rw.instance.velora_instance_id")));
    VLOGI("this:%p, new subtitlePlayer:%p", static_cast<void*>(this), static_cast<void*>(player.get()));
    // Observer, time source and metadata are set up before init, so the player has them from its
    // first step.
    player->setObserver(this);
    _setTimeSourceForSubtitlePlayerIfNeeded(player);
    _updateMetaData();
    const int32_t result = player->init();
    if (result != 0) {
        VLOGD("init SubtitlePlayer failed:%d", result);
        // Returning null releases the only reference held here, and the caller gives up the
        // selection.
        return nullptr;
    }
    std::string offset = settingText(_settings, "rw.instance.subtitle_time_offset_ms");
    // The second setting is read only if the first is empty. A first value of "0" is not empty, so
    // it ends the search and leaves the player without an offset.
    if (offset.empty()) offset = settingText(_settings, "rw.instance.subtitle_time_diff_ms");
    if (!offset.empty()) {
        // Text that is not a number becomes 0 and is ignored. Negative values are allowed: "-250"
        // sets -250000 us.
        const long long ms = std::atoll(offset.c_str());
        if (ms != 0) player->setTimeOffsetUs(ms * 1000);
    }
    VLOGD("created DefaultSubtitlePlayer:%p, this:%p", static_cast<void*>(player.get()), static_cast<void*>(this));
    return player;
}

// Starts and marks the new track before letting go of the old one, so that failures up to that
// point leave the current subtitle in place. After the switch a failing player is torn down
// altogether.
bool MediaPlayer::selectSubtitle(int trackIndex) {
    VLOGI("track_subtitle trackIndex:%d", trackIndex);
    const size_t count = _dataSource->getTrackCount();
    // -1 means no subtitle: the player is destroyed, and the call is not counted as a selection.
    if (trackIndex == -1) {
        destroySubtitlePlayer(getSubtitlePlayer());
        return true;
    }
    // Raised before the checks, so the count includes requests that fail.
    _subtitleSelectCount.fetch_add(1);
    if (trackIndex < 0 || static_cast<size_t>(trackIndex) >= count) {
        VLOGW("track_subtitle invalid trackIndex:%d, count:%zu", trackIndex, count);
        return false;
    }
    auto track = _dataSource->getTrack(static_cast<size_t>(trackIndex));
    if (!track || track->getTrackType() != FFmpegMediaTrack::kTypeSubtitle || !track->isValid()) {
        VLOGW("track_subtitle trackIndex(%d) does not locate a valid subtitle track, type:%d, isValid:%d", trackIndex,
              track && track->getTrackType() == FFmpegMediaTrack::kTypeSubtitle ? 1 : 0,
              track && track->isValid() ? 1 : 0);
        return false;
    }
    // Tried before a player is made, so a track that cannot start costs no new player.
    if (!track->start()) return false;
    auto player = getSubtitlePlayer();
    const bool created = !player;
    if (created) {
        player = createAndInitSubtitlePlayer();
        if (!player) return false;
    }
    auto previous = player->getTrack();
    // Selecting the current track again succeeds without a restart or a seek.
    if (previous == track) {
        VLOGD("track_subtitle old track equals new track");
        return true;
    }
    // Remembered so that a failed start undoes only what this call changed; a track that was
    // selected before stays selected.
    const bool wasSelected = track->isSelected();
    setSelected(track, true);
    if (!track->start()) {
        if (!wasSelected) setSelected(track, false);
        return false;
    }
    // The old track loses its mark only now, when the new one has started.
    setSelected(previous, false);
    player->setTrack(track);
    if (!player->start()) {
        {
            // Store it first so that the teardown empties the same player.
            std::lock_guard lock(_subtitleMutex);
            _subtitlePlayer = player;
        }
        destroySubtitlePlayer(player);
        return false;
    }
    // While paused or buffering, the new player is started but not set to play.
    if (isPlaying() && !hasState(kStateBuffering)) player->play();
    if (auto consumer = videoConsumerOf(videoPlayer().get())) {
        auto source = player->getSubtitleBufferSource();
        VLOGD("track_subtitle setSubtitleBufferSource consumer:%p, source:%p", static_cast<void*>(consumer.consumer),
              static_cast<void*>(source.get()));
        consumer->setSubtitleBufferSource(source);
    }
    // A track that cannot switch smoothly makes the whole player seek to its present position, so
    // that reading begins again there with the new choice.
    if (!track->isSmoothSwitch()) (void)seekTo(getCurrentPts(), true, false);
    VLOGI("track_subtitle selected subtitle, trackIndex:%d", trackIndex);
    // From here on getSubtitlePlayer can return the new player. An existing one is already stored
    // and needs no second write.
    if (created) {
        std::lock_guard lock(_subtitleMutex);
        _subtitlePlayer = player;
    }
    return true;
}

// ---- audio selection ----

bool MediaPlayer::selectAudioTrack(int trackIndex) {
    VLOGI("trackIndex:%d", trackIndex);
    // Unlike the subtitle side, no player is made on demand: without an audio player even -1
    // fails.
    auto audio = audioPlayer();
    if (!audio) {
        VLOGW("there is no audio player");
        return false;
    }
    const size_t count = _dataSource->getTrackCount();
    if (trackIndex == -1) {
        // Turning audio off pauses first and then detaches the track, but keeps the audio player,
        // so a later selection can use it again.
        if (auto current = audio->getTrack()) {
            audio->pause();
            setSelected(current, false);
            audio->setTrack(nullptr);
        }
        return true;
    }
    _audioSelectCount.fetch_add(1);
    if (trackIndex < 0 || static_cast<size_t>(trackIndex) >= count) {
        VLOGW("invalid trackIndex:%d, count:%zu", trackIndex, count);
        return false;
    }
    auto track = _dataSource->getTrack(static_cast<size_t>(trackIndex));
    const bool isAudio = track && track->getTrackType() == FFmpegMediaTrack::kTypeAudio;
    if (!isAudio || !track->isValid()) {
        VLOGW("trackIndex(%d) does not locate a valid audio track, type:%d, isValid:%d", trackIndex, isAudio ? 1 : 0,
              track && track->isValid() ? 1 : 0);
        return false;
    }
    auto previous = audio->getTrack();
    if (previous == track) return true;
    // The wanted format has to reach the track before it starts. Consumers that are not an
    // AudioConsumer are passed over, and the track then starts without one.
    if (auto consumer = audio->getConsumer()) {
        if (auto* audioConsumer = dynamic_cast<velora::AudioConsumer*>(consumer.get()))
            track->setDesiredTargetAudioFormat(audioConsumer->_targetFormat);
    }
    if (!track->start()) {
        VLOGW("trackIndex(%d) audio track start failed, type:%d, isValid:%d", trackIndex, 1, track->isValid() ? 1 : 0);
        return false;
    }
    // Done only after the new track has started; a failed start above leaves the previous track
    // selected and attached.
    setSelected(previous, false);
    setSelected(track, true);
    audio->setTrack(track);
    if (isPlaying() && !hasState(kStateBuffering)) audio->play();
    // The same rule as for subtitles: without a smooth switch, playback seeks to where it already
    // is.
    if (!track->isSmoothSwitch()) (void)seekTo(getCurrentPts(), true, true);
    // Multichannel output is never offered here (the delegate answers no);
    // a consumer made for another layout would be rebuilt by the delegate.
    if (_platformDelegate != nullptr && _platformDelegate->isMultiChannelAudioOutputSupported() && _settings &&
        _settings->getSettingValue("prefer_multich_audio", "") == "1") {
        if (auto consumer = audio->getConsumer()) {
            auto* audioConsumer = dynamic_cast<velora::AudioConsumer*>(consumer.get());
            int32_t channels = 0;
            (void)track->getMetaData().getInt32(MediaMetaData::KEY_CHANNEL_COUNT, channels);
            const uint32_t have = audioConsumer != nullptr ? audioConsumer->_sourceFormat.channelCount() : 0;
            // A rebuild needs six or eight channels on either side and differing counts. A
            // 6-channel track on a 2-channel consumer qualifies, and so does the way back; going
            // from 2 channels to 1 does not.
            const bool multi = channels == 6 || channels == 8 || have == 6 || have == 8;
            if (audioConsumer != nullptr && multi && static_cast<uint32_t>(channels) != have)
                _platformDelegate->recreateAndSetAudioConsumerAsync(true);
        }
    }
    return true;
}

// ---- carrying a choice over ----

int MediaPlayer::calcMatchScore(const std::shared_ptr<velora::MediaTrack>& candidate,
                                const std::shared_ptr<velora::MediaTrack>& last) {
    // The same plug-in subtitle is a sure match, so the names are not compared.
    if (isPluginTrack(candidate) && isPluginTrack(last) &&
        stringMeta(candidate, MediaMetaData::KEY_RESOURCE_ID) == stringMeta(last, MediaMetaData::KEY_RESOURCE_ID)) {
        return 100;
    }
    int score = 0;
    const std::string title = stringMeta(candidate, MediaMetaData::KEY_TITLE);
    // The title weighs more than the language: title alone gives 75, language alone 25, both
    // together 100. A track with the right title in another language therefore beats one that
    // shares only the language.
    if (isMeaningfulName(title) && title == stringMeta(last, MediaMetaData::KEY_TITLE)) score = 75;
    const std::string language = stringMeta(candidate, MediaMetaData::KEY_LANGUAGE);
    if (isMeaningfulName(language) && language == stringMeta(last, MediaMetaData::KEY_LANGUAGE)) score += 25;
    return score;
}

// Takes the track chosen in the earlier player and selects its closest match here. Plug-in tracks
// go through the subtitle queue, all others are scored against the tracks that exist now.
bool MediaPlayer::selectBestMatchTrack(const std::shared_ptr<velora::MediaTrack>& last) {
    const int32_t type = intMeta(last, MediaMetaData::KEY_TRACK_TYPE, -1);
    VLOGI("last trackType:%d, trackName:%s", type, stringMeta(last, MediaMetaData::KEY_TITLE).c_str());
    const std::string pluginId = stringMeta(last, MediaMetaData::KEY_RESOURCE_ID);
    // A plug-in track may still be waiting to be added, so the search is put behind the queued
    // adds. True then means only that the search was handed on, not that a track was selected.
    if (isPluginTrack(last) && !pluginId.empty()) {
        VLOGI("track_subtitle_plugin last selected plugin track id:%s", pluginId.c_str());
        (void)postMain(
            [this, pluginId, type] { selectPluginTrackAfterPluginsAdded(pluginId, static_cast<unsigned>(type)); });
        return true;
    }
    // Starting at 0 with a strict comparison means that a track sharing neither title nor language
    // is never picked, and that among equal scores the lowest index wins. Scores of 25, 75 and 75
    // choose the second track.
    int bestScore = 0;
    int bestIndex = -1;
    bool any = false;
    const size_t count = _dataSource->getTrackCount();
    for (size_t i = 0; i < count; ++i) {
        auto track = _dataSource->getTrack(i);
        if (!track || !track->isValid() || track->getTrackType() != type) continue;
        // Tells "no track of this type" from "tracks, but none alike"; both return false and
        // differ only in the log.
        any = true;
        const int score = calcMatchScore(track, last);
        VLOGD("curr track name:%s, score:%d", stringMeta(track, MediaMetaData::KEY_TITLE).c_str(), score);
        if (score > bestScore) {
            bestScore = score;
            bestIndex = static_cast<int>(i);
        }
    }
    if (!any) {
        VLOGW("no this type track, type:%zu", static_cast<size_t>(type));
        return false;
    }
    if (bestIndex < 0) {
        VLOGW("can't find best track");
        return false;
    }
    // The selection methods check the index and the track again, and their answer becomes the
    // result here.
    if (type == FFmpegMediaTrack::kTypeAudio) return selectAudioTrack(bestIndex);
    if (type == FFmpegMediaTrack::kTypeSubtitle) return selectSubtitle(bestIndex);
    VLOGE("dont support this track type:%d", type);
    return false;
}

}  // namespace r2
