// The player core's instance commands and live queries by option key, the
// target time, the repeat of the last frame and the container's visibility.

#include <cinttypes>
#include <cstdlib>
#include <string>

#include "ostreo/r2/src/player/media_player.h"
#include "ostreo/r2/src/settings/velora_control_cmd.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/subtitle/plugin_subtitle.h"
#include "ostreo/r2/src/track/decoding_track.h"
#include "ostreo/turbo/log.h"

namespace r2 {

using velora::VeloraStat;

namespace {

// A null player, a player without a track and a track of another type all come back as null,
// because dynamic_pointer_cast passes null through. Callers therefore need a single check before
// they use the result, and the returned shared pointer keeps the track alive while they read from
// it.
std::shared_ptr<velora::FFmpegDecodingTrack> decodingTrackOf(velora::MediaTrackPlayer* player) {
    return player != nullptr ? std::dynamic_pointer_cast<velora::FFmpegDecodingTrack>(player->getTrack()) : nullptr;
}

}  // namespace

// Dispatches a command by exact key through one chain, so the first match ends the search and an
// unknown key is dropped silently. Values arrive as text, and where a number is expected, text
// that doesn't start with one parses as 0.
void MediaPlayer::setVeloraSetting(const std::string& key, const std::string& value) {
    if (key == "rw.instance.set_playback_speed") {
        VLOGI("SetPlaybackSpeed this:%p, speed:%s", static_cast<void*>(this), value.c_str());
        setPlaybackSpeed(static_cast<float>(std::atof(value.c_str())), false);
    } else if (key == "rw.instance.start_gif_record") {
        // The pointer itself carries the command: c_str() is never null, so even an empty value
        // means start, while the end key passes nullptr.
        postGifRecord(value.c_str());
    } else if (key == "rw.instance.end_gif_record") {
        postGifRecord(nullptr);
    } else if (key == "rw.instance.start_jpg_cut") {
        (void)postJpgCut(value.c_str());
    } else if (key == "rw.instance.end_jpg_cut") {
        (void)postJpgCut(nullptr);
    } else if (key == "rw.instance.select_subtitle") {
        VLOGI("track_subtitle player:%p select subtitle track:%s", static_cast<void*>(this), value.c_str());
        // An empty value is ignored here because atoi would turn it into 0, which can't be told
        // apart from a request for index 0.
        if (!value.empty()) (void)selectSubtitle(std::atoi(value.c_str()));
    } else if (key == "rw.instance.select_audio") {
        VLOGI("player:%p select audio track:%s", static_cast<void*>(this), value.c_str());
        if (!value.empty()) (void)selectAudioTrack(std::atoi(value.c_str()));
    } else if (key == "rw.instance.add_subtitle") {
        (void)addSubtitle(velora::PluginSubtitle::pluginSubtitleObjectFromJson(value, *_context.clock));
    } else if (key == "rw.instance.subtitle_time_offset_ms" || key == "rw.instance.subtitle_time_diff_ms") {
        // Both spellings of the key do the same. The value is in milliseconds and may be negative:
        // "-250" becomes an offset of -250000 us.
        if (auto subtitle = getSubtitlePlayer())
            subtitle->setTimeOffsetUs(std::strtoll(value.c_str(), nullptr, 10) * 1000);
    } else if (key == "rw.instance.repeat_render_last_frame") {
        // Unlike the keys in milliseconds, this value is passed on unscaled, as microseconds.
        // Unparsable text becomes 0, which the callee rejects.
        repeatRenderLastFrame(std::strtoll(value.c_str(), nullptr, 10));
    } else if (key == "rw.instance.collect_stat") {
        _manualStatCount.fetch_add(1);
        setStatResultAndUpload(0, "manual");
    } else if (key == "rw.instance.set_frame_hidden") {
        // The key speaks of hidden and the method of visible, so the test is inverted: "0" shows
        // the container and any other value hides it.
        setContainerVisible(value == "0");
    } else if (key == "rw.instance.set_video_corner_radius_ratio") {
        if (auto consumer = videoConsumerOf(videoPlayer().get())) {
            consumer->setCornerRadius(static_cast<float>(std::atof(value.c_str())));
        }
    } else if (key == "rw.instance.set_render_delay_ms") {
        if (auto consumer = videoConsumerOf(videoPlayer().get())) {
            // The cast comes before the multiplication so that the product is computed in 64 bits;
            // a delay of 3000000 ms gives 3000000000 us, which no longer fits a 32-bit int.
            consumer->setRenderDelayUs(static_cast<int64_t>(std::atoi(value.c_str())) * 1000);
        }
    } else if (key == "rw.instance.set_target_fps") {
        if (auto consumer = videoConsumerOf(videoPlayer().get())) consumer->setTargetFps(std::atoi(value.c_str()));
    } else if (key == "rw.instance.detect_black_margins") {
        initBlackMarginDetector(value);
    } else if (key == "rw.instance.enable_preview_scheduler") {
        enableNotifyPreviewInfo(value);
    } else if (key == "rw.instance.enable_adaptive_stream") {
        _dataSource->enableAdaptiveStream(value == "1");
    } else if (key == "rw.instance.generate_preview_image") {
        generatePreviewImage(value);
    } else if (key == "rw.instance.pause_preload") {
        stopCaching(std::atoi(value.c_str()) != 0);
    } else if (key == "rw.instance.audio_filters") {
        setAudioFilter(value);
    } else if (key == "rw.instance.detect_noise") {
        setDetectNoiseArgs(value);
    } else if (key == "rw.instance.add_custom_t3_start_event") {
        (void)_stat->addCustomT3Events(value);
    } else if (key == "rw.instance.control_cmd") {
        // The command gets the player's clock as a function that returns milliseconds, nowUs()
        // divided by 1000. A value that can't be parsed into a command leaves the settings and the
        // list unchanged.
        auto cmd = velora::VeloraControlCmd::parseCmd(value, [this] { return nowUs() / 1000; });
        if (!cmd) return;
        if (_settings && !cmd->getVeloraStr().empty()) {
            _settings->setVeloraArgv("rw.instance.velora_str", cmd->getVeloraStr(), true);
            cmd->notifyVeloraStrSet();
        }
        cmd->notifyPlayableDurMsWhenCmdSet(_dataSource->getPlayableDurMsAfterCurPos());
        // The lock covers only the list, so the settings and the data source are called without
        // it. The move empties cmd, which is why this has to stay its last use.
        std::lock_guard lock(_controlCmdMutex);
        _bufferControlCmds.push_back(std::move(cmd));
    }
}

// The command added last is the one in force, and null means that none has been added.
std::shared_ptr<velora::VeloraControlCmd> MediaPlayer::getCurrentBufferControlCmd() {
    std::lock_guard lock(_controlCmdMutex);
    return _bufferControlCmds.empty() ? nullptr : _bufferControlCmds.back();
}

// Answers from live state for the known keys and falls back to the settings store for the rest.
// When the track asked about is missing, codec queries return an empty string and yes/no queries
// return "0".
std::string MediaPlayer::getVeloraSetting(const std::string& key, const std::string& defaultValue) {
    // This matches the substring anywhere in the key and runs before the exact comparisons, so a
    // new key containing it never reaches the branches below.
    if (key.find(".metadata.") != std::string::npos) return _dataSource->getMetaData(key);
    auto video = videoPlayer();
    auto audio = audioPlayer();
    if (key == "ro.instance.decode_video_use_mediacodec") {
        auto track = decodingTrackOf(video.get());
        return track && track->isUseHardwareDecoder() ? "1" : "0";
    }
    // Keep these spellings: applications query them as they stand.
    if (key == "ro.instance.datasouce_video_codec_name") {
        auto track = decodingTrackOf(video.get());
        return track ? track->getStreamCodecName() : std::string();
    }
    if (key == "ro.instance.datasouce_audio_codec_name") {
        auto track = decodingTrackOf(audio.get());
        return track ? track->getStreamCodecName() : std::string();
    }
    if (key == "ro.instance.datasouce_video_codec_profile_name") {
        auto track = decodingTrackOf(video.get());
        return track ? track->getStreamCodecProfileName() : std::string();
    }
    if (key == "ro.instance.decode_video_error_message") {
        auto track = decodingTrackOf(video.get());
        return track ? std::to_string(track->getHwDecodeErrorCode()) : std::string();
    }
    if (key == "ro.instance.current_pts") return std::to_string(getCurrentPts() / 1000);
    if (key == "ro.instance.file_cache_completed") return _dataSource->isFileCacheCompleted() ? "1" : "0";
    // Keep this spelling as well.
    if (key == "ro.instance.datasouce_size") {
        // The zeros are what gets reported when there is no data source, so the caller receives
        // well-formed JSON either way.
        int64_t total = 0;
        int64_t downloaded = 0;
        int64_t headerWrote = 0;
        if (_dataSource) _dataSource->getDataSourceSize(total, downloaded, headerWrote);
        return "{\"total_bytes\":" + std::to_string(total) + ",\"downloaded_bytes\":" + std::to_string(downloaded) +
               ",\"header_wrote_bytes\":" + std::to_string(headerWrote) + "}";
    }
    if (key == "ro.instance.current_audio") {
        auto track = audio ? std::dynamic_pointer_cast<velora::FFmpegMediaTrack>(audio->getTrack()) : nullptr;
        // "-1" marks the absence of an audio track, since 0 is a possible index.
        return track ? std::to_string(track->getTrackIndex()) : "-1";
    }
    if (key == "ro.instance.current_subtitle") return std::to_string(getSubtitlePlayerIndex());
    if (key == "ro.instance.is_using_native_render") {
        auto consumer = videoConsumerOf(video.get());
        return consumer && consumer->getConsumerType() == 1 ? "1" : "0";
    }
    if (key == "ro.instance.audio_buf_duration" || key == "ro.instance.video_buf_duration" ||
        key == "ro.instance.media_buf_duration") {
        const auto bufferedUs = [this](int32_t type) -> int64_t {
            auto track = _dataSource->getSelectedTrack(type);
            return track ? track->getBufferTimeUs() : 0;
        };
        const int64_t a = bufferedUs(velora::FFmpegMediaTrack::kTypeAudio);
        const int64_t v = bufferedUs(velora::FFmpegMediaTrack::kTypeVideo);
        if (key == "ro.instance.audio_buf_duration") return std::to_string(a / 1000);
        if (key == "ro.instance.video_buf_duration") return std::to_string(v / 1000);
        // The smaller buffer decides, unless video has nothing buffered, in which case audio alone
        // counts. With a = 5000000 and v = 3000000 the result is "3000"; with v = 0 it is "5000".
        return std::to_string((v >= 1 && v < a ? v : a) / 1000);
    }
    return _settings ? _settings->getOr(key, defaultValue) : defaultValue;
}

// Only one player receives the target: audio if it exists, otherwise video.
void MediaPlayer::setTargetTimeUs(int64_t timeUs) {
    if (auto audio = audioPlayer()) {
        audio->setTargetTimeUs(timeUs);
    } else if (auto video = videoPlayer()) {
        video->setTargetTimeUs(timeUs);
    }
}

void MediaPlayer::repeatRenderLastFrame(int64_t durationUs) {
    if (durationUs < 1) {
        VLOGW("invalid duration:%" PRId64, durationUs);
        return;
    }
    if (isPlaying()) {
        VLOGD("video is playing, request for repeatedly rendering last frame is ignored");
        return;
    }
    if (auto consumer = videoConsumerOf(videoPlayer().get())) consumer->repeatRenderLastFrame(durationUs);
}

// The first positive time starts the visibility count and later ones don't move it, but the
// statistics take each positive value.
void MediaPlayer::setUserPlayBeginTimeUs(int64_t timeUs) {
    if (timeUs <= 0) return;
    {
        std::lock_guard lock(_visibilityMutex);
        if (_userPlayBeginTimeUs <= 0) {
            _userPlayBeginTimeUs = timeUs;
            _visibilityChangeMs = timeUs / 1000;
        }
    }
    // Negative when the user's start precedes the player's creation: born at 5000000 us and begun
    // at 4200000 us gives -800 ms.
    const int64_t offsetUs = timeUs - getPlayerBornTimeUs();
    _stat->setUserPlayBeginTimeUs(timeUs);
    _stat->setStat(VeloraStat::STAT_KEY_ADJUST_PLAY_BEGIN_TIME_OFFSET, static_cast<long long>(offsetUs / 1000), true);
}

void MediaPlayer::setContainerVisible(bool visible) {
    std::lock_guard lock(_visibilityMutex);
    // Before the user's start, or when nothing changes, only the flag is stored and no period is
    // closed.
    if (_userPlayBeginTimeUs >= 1 && visible != _containerVisible) {
        const int64_t nowMs = nowUs() / 1000;
        // The period must be closed before the flag changes, because it is labelled with the old
        // _containerVisible.
        statVisibilityLocked(nowMs);
        _visibilityChangeMs = nowMs;
    }
    _containerVisible = visible;
}

// Records the running period without moving its start mark, so no new period begins here.
void MediaPlayer::statCurrentVisibilityDuration(int64_t nowMs) {
    std::lock_guard lock(_visibilityMutex);
    statVisibilityLocked(nowMs);
}

// The caller must hold _visibilityMutex. With the mark at 1000 and nowMs at 4500, a visible
// container adds 3500 to the total and appends "v:3500"; a hidden one appends "h:3500" and leaves
// the total alone.
void MediaPlayer::statVisibilityLocked(int64_t nowMs) {
    if (_visibilityChangeMs <= 0) return;
    const int64_t d = nowMs - _visibilityChangeMs;
    const int32_t n = _visibilityPeriodCount++;
    if (_containerVisible) _visibleTotalMs += d;
    // Keep this spelling: the statistics service reads "an_cvisiblity_dur".
    if (n <= 19) _stat->appendStat("an_cvisiblity_dur", (_containerVisible ? "v:" : "h:") + std::to_string(d));
}

// Covers recorded periods only; time since the last mark is not included until it is recorded.
int64_t MediaPlayer::visibleTotalMs() {
    std::lock_guard lock(_visibilityMutex);
    return _visibleTotalMs;
}

VeloraMetaData MediaPlayer::getVeloraMetaData() {
    VeloraMetaData record;
    // Checked once without the lock to return early, then again under it, because the player may
    // have been stopped while this thread waited. Either way the caller gets an empty record.
    if (!_isPrepared.load() || _isStoped.load()) return record;
    std::lock_guard control(_controlMutex);
    if (!_isPrepared.load() || _isStoped.load()) return record;
    // Every track whose set-up succeeded, in the data source's order.
    for (size_t i = 0; i < _dataSource->getTrackCount(); ++i) {
        auto track = _dataSource->getTrack(i);
        // Skipped tracks leave no gap, so a position in the record can differ from the data
        // source's index: if the second of three is invalid, the third lands at position 1.
        if (track && track->isValid()) record.tracks.emplace_back(track->getMetaData());
    }
    _metaData.getInt32(velora::MediaMetaData::KEY_BIT_RATE, record.bitrate);
    _metaData.getString(velora::MediaMetaData::KEY_SERVER_ADDRESS, record.ip);
    _metaData.getString(velora::MediaMetaData::KEY_RESPONSE_HEADER, record.header);
    record.format = _dataSource->getMetaData("ro.metadata.format");
    record.duration = getDurationUs() / 10000;
    return record;
}

}  // namespace r2
