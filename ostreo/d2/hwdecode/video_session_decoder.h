#pragma once

// Turns one H.264 or HEVC stream (its codec context and packets) into decoded
// pixel buffers through a platform decode session: builds the format
// description from the stream's configuration record or in-band parameter
// sets, opens the session, rewrites packets into 4-byte length-prefixed form,
// decodes synchronously and hands each picture out with the times that belong
// to it. For H.264 with reordering enabled the pictures pass through the
// picture-order handler so that they leave in display order. Owned by the
// hardware decoder and called on its track's decode queue only; the handler
// lock guards the handler against the output callback and the queries.
// Negative answers are the wrapper's codes (-1 to -16, -100 to -104) or the
// session's statuses.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ostreo/d2/hwdecode/decode_session.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace velora {
class MediaDecoderAssistant;
}

namespace d2 {

class PictureOrderHandler;

// Answer of `decode` when the session was rebuilt: replay from the last key packet.
inline constexpr int kSessionRebuilt = -100;

class VideoSessionDecoder {
public:
    VideoSessionDecoder(const std::weak_ptr<velora::MediaDecoderAssistant>& assistant, AVCodecContext* codecContext,
                        bool enablePocReorder, int width, int height,
                        std::shared_ptr<DecodeSessionPlatform> platform = defaultDecodeSessionPlatform());
    ~VideoSessionDecoder();
    VideoSessionDecoder(const VideoSessionDecoder&) = delete;
    VideoSessionDecoder& operator=(const VideoSessionDecoder&) = delete;

    // 0 opened (or deferred to the first packet), 1 deferred after Annex B
    // sets failed, negative refused. The caller's data is never changed.
    int init(const uint8_t* extradata, int size);
    // 1 with a picture in `frame` (*gotFrame = 1), 0 without, or negative.
    // A packet without data drains one held picture.
    int decode(const AVPacket* packet, AVFrame* frame, int* gotFrame, bool isKeyPacket, int flags, int64_t* pts,
               int64_t* duration);
    // A newly allocated frame with the next picture held back for display
    // order, or null.
    AVFrame* dequeueDelayedFrame(int64_t* pts, int64_t* duration);
    void flush();
    void stop();

    bool isUsedPocReorder();
    bool hasSEI();
    bool isEnablePocReorder() const { return _enablePocReorder; }
    int getWidth() const { return _width; }
    int getHeight() const { return _height; }
    bool shouldDecodeAsDolbyVision() const;
    bool isValidDolbyVisionDecoder() const { return _validDolbyVision; }
    bool hasSession() const { return _session != nullptr; }

private:
    int createFormatFromAnnexB(const uint8_t* data, size_t size);
    std::shared_ptr<const FormatDescription> createFormat(const std::vector<uint8_t>& record);
    std::shared_ptr<const FormatDescription> createDolbyVisionFormat(const std::vector<uint8_t>& record);
    bool createSession();
    void onOutput(int32_t status, PixelBuffer* picture);
    int outputPending(AVFrame* frame, int* gotFrame, int64_t* pts, int64_t* duration);
    void releasePending();
    bool isH264() const;

    std::weak_ptr<velora::MediaDecoderAssistant> _assistant;
    AVCodecContext* _codecContext;
    std::shared_ptr<DecodeSessionPlatform> _platform;
    PixelBuffer* _pending = nullptr;
    std::shared_ptr<const FormatDescription> _format;
    std::unique_ptr<DecodeSession> _session;
    bool _annexB = false;
    bool _threeByteLengths = false;
    int32_t _errorCount = 0;
    int32_t _successCount = 0;
    int32_t _recreateSessionCount = 0;
    int32_t _callbackStatus = 0;
    int32_t _callbackErrorCount = 0;
    int _width;
    int _height;
    std::shared_ptr<PictureOrderHandler> _handler;
    std::mutex _handlerMutex;
    bool _enablePocReorder;
    int64_t _pts;
    int64_t _duration;
    int32_t _doviProfile = 0;
    bool _nativeRender = false;
    bool _validDolbyVision = false;
};

// Parameter sets of a packet: its new-extradata side data, else the sets
// found in it (Annex B, or converted from length-prefixed form and then
// turned into a configuration record). 0 on success.
int generateExtradataFromPacket(AVCodecContext* codecContext, const AVPacket* packet, std::vector<uint8_t>& out);
// An avcC (H.264) or hvcC (HEVC) record from Annex B sets; -1 for other codecs.
int convertExtradataToDecoderConfigRecord(int codecId, const uint8_t* data, size_t size, std::vector<uint8_t>& out);
// Makes video buffers release the pixel buffer a frame carries in its
// opaque field. Idempotent.
void installPixelBufferOpaqueReleaser();

}  // namespace d2
