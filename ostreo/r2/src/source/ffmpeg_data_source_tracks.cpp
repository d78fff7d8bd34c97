// What the data source answers its tracks (TrackSource): the demux stream's
// format answers, the player's services relayed, the reports of the decode
// loops, and the download-buffer limit that the selected video track decides.

#include <cstdlib>
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "ostreo/r2/src/source/ffmpeg_data_source.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/log.h"

namespace velora {

// The upper limit is settled first because the lower one is checked against it. With an upper
// limit of 8000000 the lower one must lie above 3000000 and below 6500000, so 4000000 is taken as
// it is, while 7000000 or an empty setting gives 6500000.
void FFmpegDataSource::initDLBufferLimit() {
    const std::string max = _settings->get("rw.instance.dl_buffer_max_time_us");
    // A value of 5 s or less, or an empty one, leaves the limit that the member already had.
    if (!max.empty() && std::atoll(max.c_str()) > 5000000) _dlBufferLimitMaxUs = std::atoll(max.c_str());
    const std::string min = _settings->get("rw.instance.dl_buffer_min_time_us");
    const int64_t minUs = std::atoll(min.c_str());
    _dlBufferLimitMinUs = !min.empty() && minUs > 3000000 && minUs < _dlBufferLimitMaxUs - 1500000
                              ? minUs
                              : _dlBufferLimitMaxUs - 1500000;
    _dlBufferLimitOpen = std::atoi(_settings->get("rw.instance.dl_buffer_limit_open").c_str()) > 0;
}

int64_t FFmpegDataSource::getCurrentPositionUs() {
    // The pointer is read once, so the null test and the call work on the same player; the other
    // relays to the player do likewise.
    DataSourcePlayer* player = _mediaPlayer;
    return player != nullptr ? player->getCurrentPositionUs() : 0;
}

int64_t FFmpegDataSource::formatDurationUs(FFmpegMediaStream* stream) {
    const AVFormatContext* context = stream != nullptr ? stream->getFormatCtx() : nullptr;
    // The container's duration is in AV_TIME_BASE units: microseconds.
    return context != nullptr && context->duration != AV_NOPTS_VALUE ? context->duration : 0;
}

std::string FFmpegDataSource::inputFormatName(FFmpegMediaStream* stream) {
    return stream != nullptr ? stream->getIFormatName() : std::string();
}

std::string FFmpegDataSource::getFFmpegOptionValue(FFmpegMediaStream* stream, const std::string& key) {
    return stream != nullptr ? stream->getFFmpegOptionValue(key) : std::string();
}

// Without a stream the answer is -1, since 0 would be a valid position.
int64_t FFmpegDataSource::findMatchPositionMs(FFmpegMediaStream* stream, int64_t bytePosition) {
    return stream != nullptr ? stream->findMatchPosition(bytePosition, true, -1) : -1;
}

std::shared_ptr<MediaDecoder> FFmpegDataSource::createVideoHardwareDecoder(
    const std::shared_ptr<MediaDecoderAssistant>& assistant, AVCodecContext* ctx, const AVCodec* codec) {
    DataSourcePlayer* player = _mediaPlayer;
    return player != nullptr ? player->createVideoHardwareDecoder(assistant, ctx, codec) : nullptr;
}

std::shared_ptr<RenderFpsCalculator> FFmpegDataSource::createRenderFpsCalculator() {
    DataSourcePlayer* player = _mediaPlayer;
    return player != nullptr ? player->createRenderFpsCalculator() : nullptr;
}

void FFmpegDataSource::notifyDetectNoiseResult(float result) {
    if (DataSourcePlayer* player = _mediaPlayer) player->notifyDetectNoiseResult(result);
}

bool FFmpegDataSource::seekToInner(int64_t timeUs) {
    DataSourcePlayer* player = _mediaPlayer;
    return player != nullptr && player->seekToInner(timeUs);
}

void FFmpegDataSource::notifyFirstDecodedFrameTimeUs(int64_t timeUs, bool isVideo) {
    if (DataSourcePlayer* player = _mediaPlayer) player->notifyFirstDecodedFrameTimeUs(timeUs, isVideo);
}

// Counts the reports and acts on the last one: with two tracks the first call gets 1 and returns,
// the second gets 2 and lifts the stop on the decoded queues of the selected tracks together. The
// count is kept in a local, so a later report cannot alter the number this call is judged by.
void FFmpegDataSource::onAVTrackDroppingFinished() {
    const int32_t finished = ++_droppingFinishedCount;
    VLOGD("droppingFinishedCount:%d, avTrackCount:%d", finished, _avTrackCount.load());
    if (finished < _avTrackCount) return;
    for (const auto& track : tracksSnapshot()) {
        if (track && track->isValid() && track->isSelected()) track->setDecodedQueueGetStopped(false);
    }
}

// Returns 1 to pause and 0 to go on. The decision belongs to a valid, selected video track fed by
// the asking stream, so a stream that carries just audio is not held here. While the player is
// buffering nothing is held, because a pause would prolong its wait for data.
int FFmpegDataSource::onCheckDLBufferLimitPause(const std::shared_ptr<FFmpegMediaStream>& stream,
                                                int64_t bytePosition) {
    if (!_dlBufferLimitOpen || _isBuffering) return 0;
    for (const auto& track : tracksSnapshot()) {
        if (track && track->isValid() && track->isSelected() && track->getTrackType() == FFmpegMediaTrack::kTypeVideo &&
            track->getStream() == stream && track->onCheckDLBufferLimitPause(bytePosition)) {
            return 1;
        }
    }
    return 0;
}

// Offered to every stream; a stream passes it on when its observer says that the limit has paused
// it.
void FFmpegDataSource::onCheckDLBufferLimitResume(int64_t timeUs, bool force) {
    if (!_dlBufferLimitOpen) return;
    for (const auto& stream : getStreams()) stream->onBufferLimitResumed(timeUs, _dlBufferLimitMinUs, force);
}

}  // namespace velora
