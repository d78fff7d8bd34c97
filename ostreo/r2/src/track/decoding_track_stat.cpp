// A decoding track's part of the play statistics: its decoder's figures, its
// decode errors, and what the stream and the decode loop say about a video
// or audio track.

#include <cmath>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "ostreo/r2/src/buffer/media_meta_data.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/r2/src/track/decoding_track.h"

namespace velora {

namespace {

// Compared with KEY_TRACK_TYPE in onCollectStat; any other value, 0 included, matches neither
// branch there.
constexpr int32_t kStatTrackVideo = 1;
constexpr int32_t kStatTrackAudio = 2;

// The getter's result is ignored, so value starts at 0: that is what gets reported if the getter
// leaves it untouched.
int32_t statMetaInt(const MediaMetaData& meta, uint32_t key) {
    int32_t value = 0;
    meta.getInt32(key, value);
    return value;
}

// getBool runs before value is read, because && evaluates left to right; a lookup that fails
// counts as false.
bool statMetaFlag(const MediaMetaData& meta, uint32_t key) {
    bool value = false;
    return meta.getBool(key, value) && value;
}

// Maps a codec to the number sent as STAT_KEY_HW_INFO_MIME. The caller passes AV_CODEC_ID_NONE
// when there are no stream parameters, so a missing stream reports 4, just like any codec not
// listed here.
int32_t statMimeOf(AVCodecID id) {
    switch (id) {
        case AV_CODEC_ID_H264:
            return 1;
        case AV_CODEC_ID_HEVC:
            return 2;
        case AV_CODEC_ID_MPEG4:
            return 3;
        default:
            return 4;
    }
}

// The average jump in whole milliseconds.
long long statJumpAverageMs(int32_t count, int64_t totalUs) { return static_cast<long long>(totalUs / count / 1000); }

}  // namespace

// Adds the decoder's own figures first, then the error figures, then those of the track type. A
// track that is neither video nor audio adds only what its decoder supplies, and a null stat ends
// the call before anything is read.
void FFmpegDecodingTrack::onCollectStat(const std::shared_ptr<VeloraStat>& stat) {
    if (!stat) return;
    if (auto current = decoder()) current->getStatData(stat);
    const int32_t type = statMetaInt(_metaData, MediaMetaData::KEY_TRACK_TYPE);
    // A plain pointer that does not keep the loop alive, so _loop has to hold its object until
    // this method returns. It may be null, and the uses below test for that.
    const DecodeLoop* loop = _loop.get();
    const int32_t errors = loop != nullptr ? loop->decodeErrorCount() : 0;
    // A positive count implies that loop is not null, so the calls inside need no further test.
    // The code and time reported are those of the first error, while the count covers them all.
    if (errors > 0) {
        if (type == kStatTrackVideo) {
            stat->setStat(VeloraStat::STAT_KEY_VIDEO_DECODE_ERROR_CODE, loop->firstDecodeErrorCode(), true);
            stat->setStat(VeloraStat::STAT_KEY_VIDEO_DECODE_ERROR_COUNT, errors, true);
            stat->statPlayErrorEventIfNotExist(VeloraStat::STAT_KEY_FIRST_ERROR_EVENT_VIDEO_DECODE,
                                               static_cast<long long>(loop->firstDecodeErrorTimeUs()));
        } else if (type == kStatTrackAudio) {
            stat->setStat(VeloraStat::STAT_KEY_AUDIO_DECODE_ERROR_CODE, loop->firstDecodeErrorCode(), true);
            stat->setStat(VeloraStat::STAT_KEY_AUDIO_DECODE_ERROR_COUNT, errors, true);
            stat->statPlayErrorEventIfNotExist(VeloraStat::STAT_KEY_FIRST_ERROR_EVENT_AUDIO_DECODE,
                                               static_cast<long long>(loop->firstDecodeErrorTimeUs()));
        } else {
            // Neither type branch below would match this track either, so nothing is lost by
            // leaving here.
            return;
        }
    }
    const AVCodecParameters* par = _stream != nullptr ? _stream->codecpar : nullptr;
    // Without an intake both figures stay 0, and the count checks below then leave the jump
    // entries out.
    const int32_t jumpCount = _intake ? _intake->jumps().jumpCount() : 0;
    const int64_t jumpTotalUs = _intake ? _intake->jumps().jumpTotalUs() : 0;
    if (type == kStatTrackVideo) {
        stat->setStat(VeloraStat::STAT_KEY_TMP_MULTIAUDIOFRAMESINAPACKET, 0, true);
        stat->setStat(VeloraStat::STAT_KEY_CWIDTH, statMetaInt(_metaData, MediaMetaData::KEY_CODED_WIDTH), true);
        stat->setStat(VeloraStat::STAT_KEY_CHEIGHT, statMetaInt(_metaData, MediaMetaData::KEY_CODED_HEIGHT), true);
        stat->setStat(VeloraStat::STAT_KEY_WIDTH, statMetaInt(_metaData, MediaMetaData::KEY_DISPLAY_WIDTH), true);
        stat->setStat(VeloraStat::STAT_KEY_HEIGHT, statMetaInt(_metaData, MediaMetaData::KEY_DISPLAY_HEIGHT), true);
        stat->setStat(VeloraStat::STAT_KEY_VIDEO_ROTATION_DEGREES, statMetaInt(_metaData, MediaMetaData::KEY_ROTATION),
                      true);
        // Microseconds to whole milliseconds, cut off rather than rounded: 10500900 becomes 10500.
        stat->setStat(VeloraStat::STAT_KEY_VDURATION, static_cast<long long>(_durationUs / 1000), true);
        if (_codecContext != nullptr) {
            // These go out as FFmpeg's own enum numbers, so their meaning follows the libavutil
            // headers; an unset pixel format is -1 (AV_PIX_FMT_NONE).
            stat->setStat(VeloraStat::STAT_KEY_PIXEL_FORMAT, static_cast<int>(_codecContext->pix_fmt), true);
            stat->setStat(VeloraStat::STAT_KEY_COLOR_PRIMARIES, static_cast<int>(_codecContext->color_primaries), true);
            stat->setStat(VeloraStat::STAT_KEY_COLOR_SPACE, static_cast<int>(_codecContext->colorspace), true);
            stat->setStat(VeloraStat::STAT_KEY_COLOR_TRANSFER_CHARACTERISTIC,
                          static_cast<int>(_codecContext->color_trc), true);
        }
        stat->setStat(VeloraStat::STAT_KEY_FPS, static_cast<double>(getMediaFPS()), true, 2);
        if (par != nullptr) {
            // FFmpeg gives an unknown aspect ratio a numerator of 0, so anything not positive
            // counts as square pixels. Casting before the division keeps the fraction: 16/15 gives
            // about 1.067 and is reported, while 1/1 falls within the 0.001 tolerance and is left
            // out.
            double ratio = 1.0;
            if (par->sample_aspect_ratio.num > 0 && par->sample_aspect_ratio.den > 0) {
                ratio = static_cast<double>(par->sample_aspect_ratio.num) / par->sample_aspect_ratio.den;
            }
            if (std::fabs(ratio - 1.0) > 0.001) stat->setStat(VeloraStat::STAT_KEY_SAMPLE_ASPECT_RATIO, ratio, true, 2);
        }
        // has_b_frames is a reorder depth in FFmpeg, not a yes or no, so the reported value can be
        // above 1.
        if (_codecContext != nullptr && _codecContext->has_b_frames > 0) {
            stat->setStat(VeloraStat::STAT_KEY_VIDEO_B_FRAMES, _codecContext->has_b_frames, true);
        }
        // Sent even when it is 0 or there is no loop, unlike the counters further down, which
        // appear only when they have something to tell.
        stat->setStat(VeloraStat::STAT_KEY_DECODE_VIDEO_FRAME_COUNT,
                      static_cast<long long>(loop != nullptr ? loop->decodedFrameCount() : 0), true);
        // The detector answers true only from the tenth video packet on, so a stream with nine key
        // packets so far is not reported yet.
        if (_intake && _intake->allIntra().isAllIntra()) {
            stat->setStat(VeloraStat::STAT_KEY_VIDEO_ALL_INTRA_FRAME_COMPRESSION, std::string_view("1"), true);
        }
        if (loop != nullptr) {
            if (loop->seekBackStartCount() > 0) {
                stat->setStat(VeloraStat::STAT_KEY_SEEK_BACK_START_COUNT, loop->seekBackStartCount(), true);
            }
            if (loop->seekBackFailCount() > 0) {
                stat->setStat(VeloraStat::STAT_KEY_SEEK_BACK_FAIL_COUNT, loop->seekBackFailCount(), true);
            }
            // Reports only what the decoder held beyond the minimum: a maximum of 7 with a minimum
            // of 4 gives 3. The comparison keeps the difference above zero.
            if (loop->decoderHeldMax() > loop->minDecodingBufferCount()) {
                stat->setStat(VeloraStat::STAT_KEY_VIDEO_FRAME_CACHING_MAX_COUNT,
                              loop->decoderHeldMax() - loop->minDecodingBufferCount(), true);
            }
            if (loop->droppedNonRefPackets() > 0) {
                stat->setStat(VeloraStat::STAT_KEY_COUNT_OF_DROPPED_NON_REF_RAW_PACKET,
                              static_cast<long long>(loop->droppedNonRefPackets()), true);
            }
            // Any non-zero result is passed on, negative ones included; 0 leaves the entry out.
            if (loop->hwInitResult() != 0) {
                stat->setStat(VeloraStat::STAT_KEY_HW_INFO_CREATE_RESULT, loop->hwInitResult(), true);
            }
        }
        if (statMetaFlag(_metaData, MediaMetaData::KEY_FLIP_HORIZONTAL) ||
            statMetaFlag(_metaData, MediaMetaData::KEY_FLIP_VERTICAL)) {
            stat->setStat(VeloraStat::STAT_KEY_VIDEO_FLIP, std::string_view("1"), true);
        }
        stat->setStat(VeloraStat::STAT_KEY_HW_INFO_MIME, statMimeOf(par != nullptr ? par->codec_id : AV_CODEC_ID_NONE),
                      true);
        stat->setStat(VeloraStat::STAT_KEY_DECODER, isUseHardwareDecoder() ? 1 : 0, true);
        // The check also protects statJumpAverageMs, which divides by the count. It cuts off
        // twice: 3 jumps totalling 5000000 µs give 1666666 µs, then 1666 ms.
        if (jumpCount > 0) {
            stat->setStat(VeloraStat::STAT_KEY_PACKET_TIME_VIDEO_JUMPED_COUNT, jumpCount, true);
            stat->setStat(VeloraStat::STAT_KEY_PACKET_TIME_VIDEO_JUMPED_DURATION_AVG,
                          statJumpAverageMs(jumpCount, jumpTotalUs), true);
        }
        if (loop != nullptr && loop->videoSizeChangeCount() > 0) {
            stat->setStat(VeloraStat::STAT_KEY_VIDEO_SIZE_CHANGED_COUNT, loop->videoSizeChangeCount(), true);
        }
    } else if (type == kStatTrackAudio) {
        // The same loop counter feeds the video entry above; the track type alone decides which
        // key it is filed under.
        stat->setStat(VeloraStat::STAT_KEY_DECODE_AUDIO_FRAME_COUNT,
                      static_cast<long long>(loop != nullptr ? loop->decodedFrameCount() : 0), true);
        stat->setStat(VeloraStat::STAT_KEY_ADURATION, static_cast<long long>(_durationUs / 1000), true);
        // Taken from the stream's parameters, not from the codec context. The format is an
        // AVSampleFormat number, with -1 for unknown.
        if (par != nullptr) {
            stat->setStat(VeloraStat::STAT_KEY_AUDIO_SAMPLE_FORMAT, par->format, true);
            stat->setStat(VeloraStat::STAT_KEY_AUDIO_SAMPLE_RATE, par->sample_rate, true);
            stat->setStat(VeloraStat::STAT_KEY_AUDIO_CHANNELS, par->ch_layout.nb_channels, true);
            stat->setStat(VeloraStat::STAT_KEY_AUDIO_FRAME_SIZE, par->frame_size, true);
        }
        if (jumpCount > 0) {
            stat->setStat(VeloraStat::STAT_KEY_PACKET_TIME_AUDIO_JUMPED_COUNT, jumpCount, true);
            stat->setStat(VeloraStat::STAT_KEY_PACKET_TIME_AUDIO_JUMPED_DURATION_AVG,
                          statJumpAverageMs(jumpCount, jumpTotalUs), true);
        }
        // The view points at the name in FFmpeg's static codec description, so it does not depend
        // on the codec context staying open.
        if (_codec != nullptr) {
            stat->setStat(VeloraStat::STAT_KEY_AUDIO_DECODER_NAME, std::string_view(_codec->name), true);
        }
    }
}

}  // namespace velora
