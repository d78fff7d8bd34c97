#pragma once

// The hardware video decoder a video track uses in place of the software
// one: a MediaDecoder over one session wrapper. It keeps the packets since
// the last key packet so that a lost session can be rebuilt and refilled,
// rebuilds the wrapper when a key packet fails because the stream's
// parameter sets changed size, and wraps the session's pictures into video
// buffers whose frame carries the pixel buffer (a hardware pixel format, so
// the hardware renderer draws them). Any error it reports makes the track
// fall back to software decoding. Runs on the track's decode queue;
// interruptBlockingCalls may come from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "ostreo/d2/hwdecode/video_session_decoder.h"
#include "ostreo/r2/src/decoder/media_decoder.h"

namespace d2 {

class VideoHardwareDecoder final : public velora::MediaDecoder {
public:
    VideoHardwareDecoder(const std::shared_ptr<velora::MediaDecoderAssistant>& assistant, AVCodecContext* codecContext,
                         bool enablePocReorder,
                         std::shared_ptr<DecodeSessionPlatform> platform = defaultDecodeSessionPlatform());
    ~VideoHardwareDecoder() override;

    int32_t init() override;
    void stop() override;
    void interruptBlockingCalls() override { _interrupted.store(true, std::memory_order_relaxed); }
    void flush() override;
    bool isUsedPocReorder() override { return _session && _session->isUsedPocReorder(); }
    turbo::refcount_ptr<velora::MediaBuffer> getDecodedBuffer() override;
    std::string getDecoderName() const override { return "videotoolbox"; }
    void getStatData(const std::shared_ptr<velora::VeloraStat>& stat) override;
    ReplayGroup takeReplayGroup() override;

    bool isEnablePocReorder() const { return _enablePocReorder; }
    int32_t recreateSuccessCount() const { return _recreateSuccessCount; }
    size_t pendingPacketCount() const { return _pending.size(); }

private:
    int decodeInner(const turbo::refcount_ptr<velora::MediaBuffer>& input, AVFrame* frame, int* gotFrame, int64_t* pts,
                    int64_t* duration);
    turbo::refcount_ptr<velora::MediaBuffer> createVideoBuffer(AVFrame* frame, int64_t pts, int64_t duration);
    void ensureDecoderForDolbyVisionIfNeeded(const AVPacket* packet);

    std::shared_ptr<DecodeSessionPlatform> _platform;
    bool _enablePocReorder;
    std::shared_ptr<VideoSessionDecoder> _session;
    std::vector<turbo::refcount_ptr<velora::MediaBuffer>> _pending;
    // Times of the pictures given out since the last key packet.
    std::vector<int64_t> _shownSinceKeyUs;
    std::atomic<bool> _interrupted{false};
    int32_t _recreateSuccessCount = 0;
    bool _dolbyVisionTried = false;
};

}  // namespace d2
