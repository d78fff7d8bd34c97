/*
 * Decodes by sending a packet once, pulling out every frame the decoder has ready into a queue,
 * and handing that queue to the caller one frame per call. Audio calls also spread the packet's
 * byte count over its frames, so the caller's own byte arithmetic brings it back for the rest.
 * Encoding needs no queue and passes at most one packet through per call.
 */
#include "ostreo/r2/src/decoder/ff_compat.h"

#include <cerrno>

extern "C" {
#include <libavutil/error.h>
}

namespace velora::ffcompat {

LegacyCodec::~LegacyCodec() { reset(); }

// Clearing _drainSent matters as much as freeing the frames: after a flush the next drain has to
// be sent to the decoder again.
void LegacyCodec::reset() {
    for (AVFrame* f : _frames) av_frame_free(&f);
    _frames.clear();
    _audioBytesLeft = 0;
    _drainSent = false;
}

int LegacyCodec::collectFrames(AVCodecContext* ctx) {
    for (;;) {
        AVFrame* f = av_frame_alloc();
        if (f == nullptr) return AVERROR(ENOMEM);
        const int ret = avcodec_receive_frame(ctx, f);
        if (ret < 0) {
            av_frame_free(&f);
            // Both codes only mean that nothing more is ready now, so they end the loop as
            // success.
            return ret == AVERROR(EAGAIN) || ret == AVERROR_EOF ? 0 : ret;
        }
        _frames.push_back(f);
    }
}

int LegacyCodec::sendAndCollect(AVCodecContext* ctx, const AVPacket* packet) {
    const bool drain = packet == nullptr || packet->size == 0;
    // The decoder needs the null packet once; later drain calls only receive.
    if (drain && _drainSent) return collectFrames(ctx);
    int ret = avcodec_send_packet(ctx, drain ? nullptr : packet);
    if (ret == AVERROR(EAGAIN)) {
        // Output is waiting: take it, then the decoder accepts the packet.
        ret = collectFrames(ctx);
        if (ret < 0) return ret;
        ret = avcodec_send_packet(ctx, drain ? nullptr : packet);
    }
    // The decoder is already draining, which is no failure here: go on and collect what is left.
    if (ret == AVERROR_EOF) ret = 0;
    if (ret < 0) return ret;
    if (drain) _drainSent = true;
    return collectFrames(ctx);
}

int LegacyCodec::decodeAudio(AVCodecContext* ctx, AVFrame* frame, int* gotFrame, const AVPacket* packet) {
    *gotFrame = 0;
    const int size = packet != nullptr ? packet->size : 0;
    // A packet is recognised as the rest of the last one purely by its size, so the caller must
    // shrink it by exactly the returned count.
    if (_frames.empty() || _audioBytesLeft != size) {
        // A new packet (or the caller gave up on the rest of the last one).
        for (AVFrame* f : _frames) av_frame_free(&f);
        _frames.clear();
        if (size > 0) _drainSent = false;
        const int ret = sendAndCollect(ctx, packet);
        if (ret < 0) {
            _audioBytesLeft = 0;
            return ret;
        }
        _audioBytesLeft = size;
        // The packet gave no frame yet; reporting it as fully used lets the caller move on to the
        // next one.
        if (_frames.empty()) {
            _audioBytesLeft = 0;
            return size;
        }
    }
    AVFrame* next = _frames.front();
    _frames.pop_front();
    // av_frame_move_ref overwrites its target without releasing it, so old buffers must be dropped
    // first.
    av_frame_unref(frame);
    av_frame_move_ref(frame, next);
    av_frame_free(&next);
    *gotFrame = 1;
    // Every frame still held back keeps one byte unreported, so the caller
    // comes back for it; the last frame takes the rest.
    const int held = static_cast<int>(_frames.size());
    // For 100 bytes and three frames the calls return 98, 1 and 1. When draining, the count is 0
    // throughout and only *gotFrame tells that a frame came out.
    int used = _audioBytesLeft - held;
    if (used < 0) used = 0;
    // Two bytes holding three frames would give 0 here; reporting 1 keeps the caller advancing.
    if (used == 0 && held > 0 && _audioBytesLeft > 0) used = 1;
    _audioBytesLeft -= used;
    if (_frames.empty()) _audioBytesLeft = 0;
    return used;
}

// Each non-empty packet is sent even if pictures are still queued; extras wait in order for later
// calls. An empty packet reaches the decoder only once the queue has run out.
int LegacyCodec::decodeVideo(AVCodecContext* ctx, AVFrame* frame, int* gotFrame, const AVPacket* packet) {
    *gotFrame = 0;
    const int size = packet != nullptr ? packet->size : 0;
    if (size > 0) {
        _drainSent = false;
        const int ret = sendAndCollect(ctx, packet);
        if (ret < 0) return ret;
    } else if (_frames.empty()) {
        const int ret = sendAndCollect(ctx, nullptr);
        if (ret < 0) return ret;
    }
    if (!_frames.empty()) {
        AVFrame* next = _frames.front();
        _frames.pop_front();
        av_frame_unref(frame);
        av_frame_move_ref(frame, next);
        av_frame_free(&next);
        *gotFrame = 1;
    }
    return size;
}

int LegacyCodec::encodeVideo(AVCodecContext* ctx, AVPacket* packet, const AVFrame* frame, int* gotPacket) {
    *gotPacket = 0;
    int ret = avcodec_send_frame(ctx, frame);
    if (ret == AVERROR_EOF) ret = 0;  // already draining: only receive
    if (ret == AVERROR(EAGAIN)) {
        // A packet is waiting; hand it out and keep the frame for the encoder.
        ret = avcodec_receive_packet(ctx, packet);
        if (ret < 0) return ret;
        *gotPacket = 1;
        ret = avcodec_send_frame(ctx, frame);
        // *gotPacket is already 1 here, so the packet is valid even when the return value is
        // negative; AVERROR(EAGAIN) means the encoder did not take the frame.
        return ret == AVERROR(EAGAIN) ? AVERROR(EAGAIN) : (ret < 0 && ret != AVERROR_EOF ? ret : 0);
    }
    if (ret < 0) return ret;
    ret = avcodec_receive_packet(ctx, packet);
    // The encoder wants more input or has finished: success, with *gotPacket left at 0.
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
    if (ret < 0) return ret;
    *gotPacket = 1;
    return 0;
}

uint64_t channelMask(const AVChannelLayout& layout) {
    // The mask shares a union with the map pointer of custom layouts, so the order must be checked
    // before reading it.
    return layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
}

}  // namespace velora::ffcompat
