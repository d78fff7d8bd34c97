/*
 * Builds a track's decoder and hands it back initialised, or returns null. Video tries the host's
 * hardware decoder first if the rule and the earlier init result allow it, and drops to an FFmpeg
 * decoder when that yields nothing; other track types go straight to FFmpeg. The creation state is
 * both input and output: it carries the hardware result from one call to the next and receives the
 * buffer count that matches the decoder finally chosen.
 */
#include "ostreo/r2/src/track/decoder_creation.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include "ostreo/r2/src/decoder/ffmpeg_decoders.h"
#include "ostreo/turbo/log.h"

namespace velora {

std::shared_ptr<MediaDecoder> createAndInitFFmpegDecoder(const std::shared_ptr<MediaDecoderAssistant>& assistant,
                                                         AVCodecContext* ctx, const AVCodec* codec, int32_t loopFilter,
                                                         size_t trackIndex) {
    // A null result covers a missing context, an unsupported stream type and a failed init alike;
    // only the failed init is logged here.
    if (ctx == nullptr) return nullptr;
    std::shared_ptr<MediaDecoder> decoder;
    switch (ctx->codec_type) {
        case AVMEDIA_TYPE_SUBTITLE:
            decoder = std::make_shared<FFmpegSubtitleDecoder>(assistant, ctx, codec);
            break;
        case AVMEDIA_TYPE_VIDEO:
            decoder = std::make_shared<FFmpegVideoDecoder>(assistant, ctx, codec, loopFilter);
            break;
        case AVMEDIA_TYPE_AUDIO:
            decoder = std::make_shared<FFmpegAudioDecoder>(assistant, ctx, codec);
            break;
        default:
            return nullptr;
    }
    if (decoder->init() < 0) {
        VLOGE("decoder init failed, trackIndex:%zu, type:%d", trackIndex, static_cast<int>(ctx->codec_type));
        return nullptr;
    }
    return decoder;
}

// Software decoding adds the codec delay to the reordering depth: with has_b_frames 2 and delay 3
// the count is 5 for software and 2 for hardware. Negative sums are raised to 0.
int32_t calcMinDecodingBufferCount(const MediaDecoder* decoder, const AVCodecContext* ctx) {
    if (decoder == nullptr || ctx == nullptr) return 0;
    return std::max(0, ctx->has_b_frames + (decoder->isHardwareDecoder() ? 0 : ctx->delay));
}

std::shared_ptr<MediaDecoder> createDecoder(DecoderCreationHost& host,
                                            const std::shared_ptr<MediaDecoderAssistant>& assistant,
                                            AVCodecContext* ctx, const AVCodec* codec, int32_t loopFilter,
                                            size_t trackIndex, DecoderCreationState& state) {
    if (ctx == nullptr) return nullptr;
    // Tracks other than video leave the state untouched, including the buffer count.
    if (ctx->codec_type != AVMEDIA_TYPE_VIDEO) {
        auto decoder = createAndInitFFmpegDecoder(assistant, ctx, codec, loopFilter, trackIndex);
        VLOGI("this:%p, new decoder:%p, type:%d", static_cast<void*>(&host), static_cast<void*>(decoder.get()),
              static_cast<int>(ctx->codec_type));
        if (!decoder) VLOGW("create decoder failed!");
        return decoder;
    }
    // A negative result left by an earlier attempt rules hardware out, so a later call with the
    // same state does not repeat the failed init.
    const bool useHw = state.hwInitResult < 0 ? false : state.useHwByRule;
    std::shared_ptr<MediaDecoder> decoder;
    if (useHw) {
        // This value remains if there is no player or the host returns no decoder; both cases
        // continue to the software path.
        state.hwInitResult = kHwInitPending;
        if (host.hasPlayer()) {
            decoder = host.createVideoHardwareDecoder(assistant);
            if (decoder) {
                // Render mode and rotation are handed over before init, so the decoder already has
                // them when it sets itself up.
                decoder->setNativeRender(state.nativeRender);
                if (state.rotation != 0) {
                    VLOGI("set rotation degrees for decoder:%d", state.rotation);
                    decoder->setRotationDegrees(state.rotation);
                }
                state.hwInitResult = decoder->init();
                // Dropping the pointer is what triggers the software fallback below, which tests
                // only for an empty decoder; the negative result stays in the state.
                if (state.hwInitResult < 0) {
                    decoder->stop();
                    decoder.reset();
                }
            }
            // Checked after the hardware attempt, whether or not it succeeded, so a stopping host
            // gets null and no software decoder is built for it.
            if (host.isStopping()) {
                VLOGD("stopped while creating HW decoder");
                return nullptr;
            }
            VLOGI("hw decoder init, trackIndex:%zu, useHwCodec:%d, result:%d", trackIndex, 1, state.hwInitResult);
        }
    }
    if (!decoder) {
        decoder = createAndInitFFmpegDecoder(assistant, ctx, codec, loopFilter, trackIndex);
        VLOGI("use decoder:sw, this:%p, trackIndex:%zu, pixName:%s, codecName:%s, new decoder:%p",
              static_cast<void*>(&host), trackIndex, av_get_pix_fmt_name(ctx->pix_fmt),
              codec != nullptr ? codec->name : "", static_cast<void*>(decoder.get()));
    }
    if (!decoder) {
        state.minDecodingBufferCount = 0;
        VLOGW("create decoder failed!");
        return nullptr;
    }
    // Computed only once the decoder is final, because a fallback from hardware to software
    // changes the count.
    state.minDecodingBufferCount = calcMinDecodingBufferCount(decoder.get(), ctx);
    return decoder;
}

}  // namespace velora
