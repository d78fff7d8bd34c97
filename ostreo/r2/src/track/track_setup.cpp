/*
 * Turns what FFmpeg knows about a stream into the track's metadata and queue limits. For video,
 * fillTrackMetaData first gets rotation and flips from parseVideoTransformInfo, then passes the
 * rotation to trackDisplaySize, which needs it to swap the sides. The duration comes in as an
 * argument, in the microseconds that trackDurationUs returns. The functions share no state and
 * leave the stream and codec context unchanged; results go to the return value, the output
 * pointers or meta.
 */
#include "ostreo/r2/src/track/track_setup.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
}

#include "ostreo/r2/src/buffer/audio_format.h"
#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/buffer/media_meta_data.h"
#include "ostreo/r2/src/yuv2rgb/ffmpeg_color_format.h"
#include "ostreo/turbo/log.h"

namespace velora {
namespace {

// Returns a copy, so the text outlives the stream's dictionary. With AV_DICT_IGNORE_SUFFIX the key
// is matched as a prefix, so "title" also finds "title-eng". def must not be null.
std::string setupTag(const AVStream* stream, const char* key, const char* def, int flags) {
    const AVDictionaryEntry* e = av_dict_get(stream->metadata, key, nullptr, flags);
    return e != nullptr && e->value != nullptr ? std::string(e->value) : std::string(def);
}

// Matrix entries are fixed-point numbers; only their direction matters for finding flips, so the
// scale is dropped.
int setupSign(int32_t v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

}  // namespace

// The display matrix has priority; the "rotate" tag is read only while the rotation is still 0.
// Flips can come only from the matrix.
VideoTransform parseVideoTransformInfo(const AVStream* stream) {
    VideoTransform t;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const auto* matrix =
        reinterpret_cast<const int32_t*>(av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
#pragma GCC diagnostic pop
    if (matrix != nullptr) {
        // FFmpeg reports the angle counterclockwise, so the sign is turned to get a clockwise one.
        // The next step moves it into 0 to 359: an FFmpeg angle of 90 becomes -90, then 270.
        double theta = -std::round(av_display_rotation_get(matrix));
        theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
        // An angle such as 45 is more than two degrees from every quarter turn, so it is only
        // logged and the "rotate" tag gets its chance below.
        if (std::fabs(theta - 90 * std::round(theta / 90)) > 2) {
            VLOGW("odd rotation angle:%f, ignored, (%d %d) (%d %d)", theta, matrix[0], matrix[1], matrix[3], matrix[4]);
        } else {
            t.rotation = static_cast<int32_t>(theta);
        }
        float s[2][2] = {{static_cast<float>(setupSign(matrix[0])), static_cast<float>(setupSign(matrix[1]))},
                         {static_cast<float>(setupSign(matrix[3])), static_cast<float>(setupSign(matrix[4]))}};
        float m[2][2] = {{s[0][0], s[0][1]}, {s[1][0], s[1][1]}};
        // Multiplying by the rotation takes the turn out of the signs, so that a minus left over
        // means mirroring. Rows (0 1) and (-1 0) give rotation 90 and multiply out to the
        // identity, so no flip; rows (0 1) and (1 0) also give 90 but leave -1 at the top left, so
        // hflip is set.
        if (t.rotation != 0) {
            const float r = static_cast<float>(t.rotation) * 0.017453292f;
            const float rot[2][2] = {{std::cos(r), -std::sin(r)}, {std::sin(r), std::cos(r)}};
            for (int i = 0; i < 2; ++i) {
                for (int j = 0; j < 2; ++j) m[i][j] = rot[i][0] * s[0][j] + rot[i][1] * s[1][j];
            }
        }
        // The margin is needed because the float sine and cosine of a quarter turn are not exactly
        // 0, and a tiny negative rest would pass for a flip. A plain left-right mirror, rows (-1
        // 0) and (0 1), comes out as rotation 180 with vflip, which shows the same picture.
        t.hflip = m[0][0] < -0.1f || m[1][0] < -0.1f;
        t.vflip = m[0][1] < -0.1f || m[1][1] < -0.1f;
        VLOGI("rotation degrees:%f, hflip:%d, vflip:%d", theta, t.hflip ? 1 : 0, t.vflip ? 1 : 0);
    }
    if (t.rotation == 0) {
        const AVDictionaryEntry* e = av_dict_get(stream->metadata, "rotate", nullptr, 0);
        if (e != nullptr && e->value != nullptr) {
            const std::string v = e->value;
            // Only these exact strings are taken, so a value such as "-90" is logged and ignored.
            if (v == "90" || v == "180" || v == "270") {
                t.rotation = std::atoi(v.c_str());
            } else if (v != "0") {
                VLOGW("odd rotation angle:%s, ignored", v.c_str());
            }
        }
    }
    return t;
}

// Corrects the width for the pixel shape first and swaps the sides afterwards, since the aspect
// ratio applies to the unrotated picture. For 720x480 at 32/27 the width becomes 853, then 854 to
// be even; with rotation 90 the result is 480x854.
void trackDisplaySize(int32_t w, int32_t h, int32_t sarNum, int32_t sarDen, int32_t rotation, int32_t* dw,
                      int32_t* dh) {
    int32_t corrected = w;
    // A ratio within five percent of square, or one that is not positive, leaves the width as
    // coded.
    if (sarNum > 0 && sarDen > 0 && std::fabs(static_cast<double>(sarNum) / sarDen - 1.0) > 0.05) {
        corrected = static_cast<int32_t>(static_cast<double>(sarNum) / sarDen * w);
        if (corrected >= 0 && corrected % 2 != 0) ++corrected;
    }
    if (rotation == 90 || rotation == 270) {
        *dw = h;
        *dh = corrected;
    } else {
        *dw = corrected;
        *dh = h;
    }
}

int64_t trackDurationUs(const AVStream* stream, int64_t formatDurationUs) {
    // An unset duration is AV_NOPTS_VALUE, a large negative number, so it fails this test and the
    // container's duration is used, already in microseconds. 450000 ticks at 1/90000 give 5000000.
    if (stream->duration >= 1) {
        const int64_t us = stream->duration * stream->time_base.num * 1000000 / stream->time_base.den;
        if (us < 0) {
            VLOGW("duration error streamDuration:%lld, durationUs:%lld", static_cast<long long>(stream->duration),
                  static_cast<long long>(us));
            return 0;
        }
        return us;
    }
    return formatDurationUs >= 1 ? formatDurationUs : 0;
}

// Returns 0, or an error for audio without a usable format. That error leaves early, so meta then
// lacks the title, language and all the common entries set after the switch. ctx is read for video
// and audio only.
int32_t fillTrackMetaData(const AVStream* stream, const AVCodecContext* ctx, uint64_t trackIndex, int64_t durationUs,
                          MediaMetaData& meta) {
    const AVCodecParameters* par = stream->codecpar;
    meta.setString(kMetaCodecName, avcodec_get_name(par->codec_id));
    switch (par->codec_type) {
        case AVMEDIA_TYPE_VIDEO: {
            const VideoTransform t = parseVideoTransformInfo(stream);
            int32_t dw = 0;
            int32_t dh = 0;
            trackDisplaySize(par->width, par->height, par->sample_aspect_ratio.num, par->sample_aspect_ratio.den,
                             t.rotation, &dw, &dh);
            meta.setInt32(kMetaWidth, par->width);
            meta.setInt32(kMetaHeight, par->height);
            meta.setInt32(kMetaDisplayWidth, dw);
            meta.setInt32(kMetaDisplayHeight, dh);
            // Packs both numbers into one value, numerator in the upper half: 4/3 gives
            // 17179869187. The unsigned cast keeps a negative denominator from spreading its sign
            // bits over the numerator.
            meta.setInt64(kMetaSampleAspectRatio, (static_cast<int64_t>(par->sample_aspect_ratio.num) << 32) |
                                                      static_cast<uint32_t>(par->sample_aspect_ratio.den));
            meta.setInt32(kMetaRotation, t.rotation);
            meta.setInt32(kMetaHorizontalFlip, t.hflip ? 1 : 0);
            meta.setInt32(kMetaVerticalFlip, t.vflip ? 1 : 0);
            meta.setInt32(kMetaGopSize, ctx->gop_size);
            meta.setInt32(kMetaColorFormat,
                          static_cast<int32_t>(FFmpegColorFormat::colorFormatFromPixelFormat(ctx->pix_fmt)));
            meta.setInt32(kMetaMediaType, 1);
            meta.setInt32(kMetaPixelFormat, ctx->pix_fmt);
            meta.setInt32(kMetaIsHdr,
                          par->color_space == AVCOL_SPC_BT2020_NCL || par->color_space == AVCOL_SPC_BT2020_CL);
            break;
        }
        case AVMEDIA_TYPE_AUDIO: {
            const AudioFormat::AudioSampleFormat sampleFormat = FFmpegAudioFormat::toAudioSampleFormat(ctx->sample_fmt);
            const int channels = par->ch_layout.nb_channels;
            // mask shares a union with other members and is valid only in native order, hence the
            // order test before reading it.
            const uint64_t mask = par->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? par->ch_layout.u.mask : 0;
            AudioFormat::AudioChannelLayout layout = AudioFormat::CHANNEL_LAYOUT_NONE;
            // A mask is used only if its bit count agrees with the channel count; otherwise the
            // layout is derived from the count alone.
            if (mask != 0 && av_popcount64(mask) == channels) {
                layout = FFmpegAudioFormat::toAudioChannelLayout(mask);
            } else if (channels == 1) {
                layout = static_cast<AudioFormat::AudioChannelLayout>(0);
            } else if (channels == 2) {
                layout = static_cast<AudioFormat::AudioChannelLayout>(1);
            } else if (channels > 0) {
                // FFmpeg's default layout for the count, 5.1 for six channels. Counts it has no
                // layout for come back in unspecified order, and 0 is passed on instead of a mask.
                AVChannelLayout def{};
                av_channel_layout_default(&def, channels);
                layout = FFmpegAudioFormat::toAudioChannelLayout(def.order == AV_CHANNEL_ORDER_NATIVE ? def.u.mask : 0);
            }
            meta.setInt32(kMetaSampleRate, par->sample_rate);
            meta.setInt32(kMetaChannels, channels);
            meta.setInt32(kMetaSampleFormat, sampleFormat);
            meta.setInt32(kMetaChannelLayout, layout);
            meta.setInt32(kMetaMediaType, 2);
            if (par->sample_rate < 1 || channels == 0 || sampleFormat == -1) return velora::status::kErrorNoAudioFormat;
            meta.setString(kMetaTitle, setupTag(stream, "title", "Unknown", AV_DICT_IGNORE_SUFFIX));
            meta.setString(kMetaLanguage, setupTag(stream, "language", "", AV_DICT_IGNORE_SUFFIX));
            break;
        }
        case AVMEDIA_TYPE_SUBTITLE: {
            meta.setInt32(kMetaMediaType, 3);
            meta.setString(kMetaTitle, setupTag(stream, "title", "", AV_DICT_IGNORE_SUFFIX));
            meta.setString(kMetaLanguage, setupTag(stream, "language", "", AV_DICT_IGNORE_SUFFIX));
            const AVCodecDescriptor* desc = avcodec_descriptor_get(par->codec_id);
            // 2 marks bitmap subtitles; text and codecs without a descriptor get 1.
            meta.setInt32(kMetaSubtitleType, desc != nullptr && (desc->props & AV_CODEC_PROP_BITMAP_SUB) != 0 ? 2 : 1);
            break;
        }
        default:
            meta.setInt32(kMetaMediaType, -1);
            break;
    }
    meta.setInt32(kMetaTrackIndex, static_cast<int32_t>(trackIndex));
    meta.setInt32(kMetaCodecId, par->codec_id);
    meta.setInt32(kMetaBitrate, static_cast<int32_t>(par->bit_rate));
    AVRational rate = stream->avg_frame_rate;
    // Falls back when the average rate is unknown. If neither rate is usable, both entries are
    // left out; 30000/1001 gives a frame duration of 33366 µs.
    if (rate.num <= 0 || rate.den <= 0) rate = stream->r_frame_rate;
    if (rate.num > 0 && rate.den > 0 && av_q2d(rate) > 0) {
        meta.setDouble(kMetaFps, av_q2d(rate));
        meta.setInt64(kMetaFrameDuration, static_cast<int64_t>(1000000.0 / av_q2d(rate)));
    }
    meta.setInt64(kMetaDuration, durationUs);
    return 0;
}

TrackQueueLimits trackQueueLimits(const AVStream* stream, const AVCodecContext* ctx, const char* rawBufferTimeMs) {
    TrackQueueLimits l;
    int64_t timeUs = 8000000;
    // The text is in milliseconds. Text that is not a number reads as 0, which the one-second
    // minimum below lifts to 1000000, as it does for "500".
    if (rawBufferTimeMs != nullptr && rawBufferTimeMs[0] != '\0') timeUs = std::atoll(rawBufferTimeMs) * 1000;
    timeUs = std::max<int64_t>(timeUs, 1000000);
    switch (stream->codecpar->codec_type) {
        case AVMEDIA_TYPE_VIDEO: {
            // Three seconds of data at the codec's bit rate, held between 10 and 30 MiB: 40 Mbit/s
            // gives 15000000 bytes, while 8 Mbit/s gives 3000000 and is raised to 10485760, as is
            // an unknown rate of 0.
            const auto bytes = static_cast<uint64_t>(ctx->bit_rate / 8 * 3);
            l.rawBytes = std::clamp<uint64_t>(bytes, 10485760, 31457280);
            l.rawTimeUs = timeUs;
            l.decodedCount = 4;
            break;
        }
        case AVMEDIA_TYPE_AUDIO:
            l.rawBytes = 10485760;
            l.rawTimeUs = timeUs;
            l.decodedCount = 30;
            l.decodedTimeUs = 120000;
            break;
        // Sets no time limits, so those keep their defaults. Bitmap subtitles decode to images and
        // get a queue of 6; text, or a codec without a descriptor, gets 10000.
        case AVMEDIA_TYPE_SUBTITLE: {
            l.rawBytes = 10485760;
            const AVCodecDescriptor* desc = avcodec_descriptor_get(stream->codecpar->codec_id);
            l.decodedCount = desc != nullptr && (desc->props & AV_CODEC_PROP_BITMAP_SUB) != 0 ? 6 : 10000;
            break;
        }
        default:
            break;
    }
    return l;
}

}  // namespace velora
