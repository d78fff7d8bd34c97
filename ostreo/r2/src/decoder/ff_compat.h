#pragma once

// The older one-call decoding and encoding contract (bytes consumed and a
// got-frame flag per call, several frames out of one audio packet, a null or
// empty packet drains) rebuilt over libavcodec's send/receive calls, plus the
// small field accessors that FFmpeg 5.1 turned into plain fields. One
// LegacyCodec per codec context, used by one thread at a time.
//
//   LegacyCodec legacy;
//   int got = 0;
//   int used = legacy.decodeAudio(ctx, frame, &got, packet);  // < 0: error

#include <cstdint>
#include <deque>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace velora::ffcompat {

class LegacyCodec {
public:
    LegacyCodec() = default;
    ~LegacyCodec();
    LegacyCodec(const LegacyCodec&) = delete;
    LegacyCodec& operator=(const LegacyCodec&) = delete;

    // One audio frame per call. Returns the bytes of `packet` used up (the
    // caller advances past them and calls again while bytes remain and a
    // frame came out), 0 when draining, or a negative FFmpeg error. A packet
    // holding k frames is reported as k calls whose counts add up to its size.
    int decodeAudio(AVCodecContext* ctx, AVFrame* frame, int* gotFrame, const AVPacket* packet);
    // One picture per call; a packet is always used up whole. A null or empty
    // packet drains the decoder, one picture per call.
    int decodeVideo(AVCodecContext* ctx, AVFrame* frame, int* gotFrame, const AVPacket* packet);
    // One packet per call; a null frame drains the encoder.
    int encodeVideo(AVCodecContext* ctx, AVPacket* packet, const AVFrame* frame, int* gotPacket);
    // Drops frames held back for the caller (after avcodec_flush_buffers).
    void reset();

private:
    int sendAndCollect(AVCodecContext* ctx, const AVPacket* packet);
    int collectFrames(AVCodecContext* ctx);

    std::deque<AVFrame*> _frames;
    // Bytes of the current audio packet not reported as used yet.
    int _audioBytesLeft = 0;
    bool _drainSent = false;
};

inline int64_t bestEffortTimestamp(const AVFrame* frame) { return frame->best_effort_timestamp; }
inline void setPktTimebase(AVCodecContext* ctx, AVRational timeBase) { ctx->pkt_timebase = timeBase; }
inline int channelCount(const AVChannelLayout& layout) { return layout.nb_channels; }
// The channel mask of a native-order layout; 0 for an unspecified or custom
// order (a stream whose channels carry no positions).
uint64_t channelMask(const AVChannelLayout& layout);

}  // namespace velora::ffcompat
