// The player core's optional features, whose work is done elsewhere:
// thumbnails, pausing the background download, black-border detection on the
// video output, and the audio filter and noise detection of the audio track.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "ostreo/r2/src/addons/black_margin_detector.h"
#include "ostreo/r2/src/download/demux/demux_stream_services.h"
#include "ostreo/r2/src/player/media_player.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/track/decoding_track.h"
#include "ostreo/turbo/log.h"

namespace r2 {

using velora::VeloraStat;

namespace {

// The detector keeps times as 32-bit microseconds.
constexpr double kMaxDetectorMs = 2147483;

// A null player, a player without a track and a track of another class all come out as null, so
// callers need a single test. The returned pointer keeps the track alive while it is used.
std::shared_ptr<velora::FFmpegDecodingTrack> addonTrackOf(velora::MediaTrackPlayer* player) {
    return player != nullptr ? std::dynamic_pointer_cast<velora::FFmpegDecodingTrack>(player->getTrack()) : nullptr;
}

}  // namespace

// The first request makes the generator and later ones reuse it. If the factory hands back null,
// nothing is kept and the next request tries again.
void MediaPlayer::generatePreviewImage(const std::string& request) {
    std::shared_ptr<PreviewImageGenerator> generator;
    {
        std::lock_guard lock(_previewImageMutex);
        if (!_previewImageGenerator && _context.makePreviewImageGenerator) {
            const std::string instanceId = _settings ? _settings->get("rw.instance.velora_instance_id") : "";
            _previewImageGenerator = _context.makePreviewImageGenerator(instanceId);
        }
        // The copy lets the request run after the mutex is released, so previewImageGenerator()
        // does not wait for it.
        generator = _previewImageGenerator;
    }
    if (!generator) {
        VLOGW("no preview image generator, request dropped");
        return;
    }
    generator->generatePreviewImageAsync(request);
}

// Returns null until generatePreviewImage() has made a generator; asking here does not create one.
std::shared_ptr<PreviewImageGenerator> MediaPlayer::previewImageGenerator() {
    std::lock_guard lock(_previewImageMutex);
    return _previewImageGenerator;
}

void MediaPlayer::stopCaching(bool stop) {
    if (_dataSource) _dataSource->onPlayMessage(kMediaPlayMessageCaching, stop ? 1 : 0, 0, std::string());
}

// Answers false when there is no video player or its track is not an FFmpeg decoding track.
bool MediaPlayer::isUseHardwareDecoder() {
    auto video = videoPlayer();
    auto track = addonTrackOf(video.get());
    return track && track->isUseHardwareDecoder();
}

// Reads name=value pieces joined by '&'. "start_time_ms=500&detect_count=3" gives startTimeUs
// 500000 and detectCount 3, while the other fields keep their defaults. Unknown names and values
// out of range are passed over, and of two valid pieces with the same name the later one wins.
MediaPlayer::BlackMarginParams MediaPlayer::parseBlackMarginParams(const std::string& text) {
    BlackMarginParams params;
    size_t begin = 0;
    // Equality is let in so that empty text makes one empty piece, which is skipped. After the
    // last piece begin is size + 1, which ends the loop.
    while (begin <= text.size()) {
        size_t end = text.find('&', begin);
        if (end == std::string::npos) end = text.size();
        const std::string piece = text.substr(begin, end - begin);
        begin = end + 1;
        const size_t eq = piece.find('=');
        // Without a name or a value the piece says nothing.
        if (piece.empty() || eq == std::string::npos || eq == 0 || piece.back() == '=') continue;
        const std::string name = piece.substr(0, eq);
        // Text that does not start with a number reads as 0, which each range check below refuses.
        const double value = std::atof(piece.c_str() + eq + 1);
        // Whole milliseconds and counts; the comparisons also refuse NaN.
        const double whole = std::trunc(value);
        if (name == "start_time_ms" || name == "interval_ms") {
            // The check is on the truncated value: 0.9 becomes 0 and is refused, 1500.7 becomes
            // 1500 and is stored as 1500000.
            if (!(whole >= 1 && whole <= kMaxDetectorMs)) continue;
            // The upper limit keeps the product inside an int: 2147483 * 1000 is 2147483000, just
            // below 2147483647.
            const int us = static_cast<int>(whole) * 1000;
            (name == "start_time_ms" ? params.startTimeUs : params.intervalUs) = us;
        } else if (name == "detect_count") {
            if (!(whole >= 1 && whole <= INT32_MAX)) continue;
            params.detectCount = static_cast<int>(whole);
        } else if (name == "line_non_black_threshold" || name == "pixel_blackness_threshold") {
            if (!(value > 0 && value <= 1)) continue;
            (name == "line_non_black_threshold" ? params.lineNonBlackThreshold : params.pixelBlacknessThreshold) =
                static_cast<float>(value);
        }
    }
    return params;
}

void MediaPlayer::initBlackMarginDetector(const std::string& parameters) {
    auto video = videoPlayer();
    if (!video) {
        VLOGW("videoPlayer is null, cannot create black margin detector");
        return;
    }
    const BlackMarginParams params = parseBlackMarginParams(parameters);
    if (auto consumer = videoConsumerOf(video.get())) {
        consumer->setBlackMarginDetector(std::make_shared<velora::BlackMarginDetector>(
            params.startTimeUs, params.intervalUs, params.detectCount, params.lineNonBlackThreshold,
            params.pixelBlacknessThreshold));
    }
    // The record gets the text as it was passed in, not the parsed values, and gets it even if no
    // consumer took the detector.
    if (_stat) _stat->setStat(VeloraStat::STAT_KEY_DETECT_BLACK_MARGINS_PARAMS, std::string_view(parameters), true);
}

// Without a detection the text holds the flag alone, so a reader must look at "detected" before
// expecting the other names.
std::string MediaPlayer::blackMarginResultText(const velora::BlackMarginDetector::DetectBlackMarginResult& result) {
    if (!result.detected) return "detected=0";
    char text[256];
    std::snprintf(text, sizeof text,
                  "detected=1&score=%f&top=%d&left=%d&right=%d&bottom=%d&video_width=%d&video_height=%d",
                  static_cast<double>(result.score), result.rect.top, result.rect.left, result.rect.right,
                  result.rect.bottom, result.width, result.height);
    return text;
}

// The observer is called directly on the calling thread, not through the main queue.
void MediaPlayer::notifyDetectingBlackMarginResult(velora::BlackMarginDetector::DetectBlackMarginResult result) {
    const std::string text = blackMarginResultText(result);
    if (velora::MediaPlayerObserver* o = observer()) o->onDetectBlackMarginResult(this, text);
    if (_stat) _stat->setStat(VeloraStat::STAT_KEY_DETECT_BLACK_MARGINS_RESULT, std::string_view(text), true);
}

// The filter goes to the present audio track only; nothing is stored here for a track that comes
// later.
void MediaPlayer::setAudioFilter(const std::string& filter) {
    auto audio = audioPlayer();
    if (auto track = addonTrackOf(audio.get())) track->setFilterStr(filter);
}

void MediaPlayer::setDetectNoiseArgs(const std::string& args) {
    auto audio = audioPlayer();
    if (auto track = addonTrackOf(audio.get())) track->setDetectNoiseArgs(args);
}

void MediaPlayer::notifyDetectNoiseResult(float result) {
    if (velora::MediaPlayerObserver* o = observer()) o->onDetectNoiseResult(this, result);
}

}  // namespace r2
