#pragma once

// Puts the pictures of a hardware decode session, which arrive in decode
// order, back into display order for H.264 streams with B pictures, as an
// H.264 decoder's output stage does: before a packet is decoded its slice
// header gives the picture order count (POC); when the decoded picture comes
// back, `selectOutputFrame` decides which held picture leaves now, carrying
// the times of its own packet. The session wrapper calls every operation
// under its own lock; the handler takes none. Held pictures keep one
// reference of their pixel buffer each.

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ostreo/d2/hwdecode/h264_parameter_sets.h"

struct AVCodecContext;

namespace d2 {

class PixelBuffer;

class PictureOrderHandler {
public:
    struct IteratorContext {
        const uint8_t* pos = nullptr;
        const uint8_t* end = nullptr;
        int nalLengthSize = 4;
        uint8_t nalType = 0;
        int32_t nalRefIdc = 0;
    };

    virtual ~PictureOrderHandler() = default;
    virtual int init(AVCodecContext* codecContext, const uint8_t* record, size_t size) = 0;
    virtual int addPicture(AVCodecContext* codecContext, const uint8_t* payload, size_t size, int64_t pts,
                           int64_t duration) = 0;
    // Takes the reference of `buffer`; answers a buffer whose reference
    // passes to the caller, or null. On null with *result set, `buffer` was
    // released.
    virtual PixelBuffer* selectOutputFrame(AVCodecContext* codecContext, PixelBuffer* buffer, int64_t* pts,
                                           int64_t* duration, int* result) = 0;
    virtual PixelBuffer* dequeueDelayedOutputFrame(int64_t* pts, int64_t* duration) = 0;
    virtual PixelBuffer* dequeueLastOutputFrame(int64_t* pts, int64_t* duration) = 0;
    virtual void flush(AVCodecContext* codecContext) = 0;
    virtual const H264Sps* getFirstSps() const = 0;
    virtual bool isUsePocReorder() const = 0;
    virtual bool hasSEI() const = 0;
    virtual bool isInterlaced() const = 0;

    static void iteratorInit(IteratorContext& context, const uint8_t* data, size_t size, int nalLengthSize);
    // 1 for a unit with a valid header (payload after the first header
    // byte), -1 for a refused header, 0 at the end.
    static int iteratorNext(IteratorContext& context, const uint8_t** payload, size_t* payloadSize, bool isH264);
    static int hevcParseNalHeader(const uint8_t* data, size_t size, int* type, int* temporalId);
};

class H264PictureOrderHandler final : public PictureOrderHandler {
public:
    static constexpr int kPoolSize = 18;
    static constexpr int kLastPocCount = 16;

    H264PictureOrderHandler();
    ~H264PictureOrderHandler() override;
    H264PictureOrderHandler(const H264PictureOrderHandler&) = delete;
    H264PictureOrderHandler& operator=(const H264PictureOrderHandler&) = delete;

    int init(AVCodecContext* codecContext, const uint8_t* record, size_t size) override;
    int addPicture(AVCodecContext* codecContext, const uint8_t* payload, size_t size, int64_t pts,
                   int64_t duration) override;
    PixelBuffer* selectOutputFrame(AVCodecContext* codecContext, PixelBuffer* buffer, int64_t* pts, int64_t* duration,
                                   int* result) override;
    PixelBuffer* dequeueDelayedOutputFrame(int64_t* pts, int64_t* duration) override;
    PixelBuffer* dequeueLastOutputFrame(int64_t* pts, int64_t* duration) override;
    void flush(AVCodecContext* codecContext) override;
    const H264Sps* getFirstSps() const override;
    bool isUsePocReorder() const override { return _isUsePocReorder; }
    bool hasSEI() const override { return _hasSei; }
    bool isInterlaced() const override;

    // Pictures held for reordering (tests and statistics).
    int delayedCount() const;

private:
    struct Picture {
        int32_t keyFrame = 0;
        int32_t type = 0;
        int32_t recovered = 0;
        PixelBuffer* buffer = nullptr;
        int32_t poc = -1;
        bool inUse = false;
        bool mmcoReset = false;
        int64_t pts = 0;
        int64_t duration = 0;
    };

    struct Context {
        H264ParameterSets sets;
        const H264Sps* sps = nullptr;
        int32_t pocLsb = 0, pocMsb = 0, deltaPocBottom = 0;
        std::array<int32_t, 2> deltaPoc{};
        int32_t frameNum = 0, prevPocMsb = 0, prevPocLsb = 0, frameNumOffset = 0, prevFrameNumOffset = 0,
                prevFrameNum = 0;
        int nalLengthSize = 4;
        std::array<int32_t, kLastPocCount> lastPocs{};
        int32_t pictureStructure = 3;
        int32_t pictureType = 0;
        bool mmcoReset = false;
        int32_t frameRecovered = 0;
        int32_t recoveryFrame = -1;
        std::array<Picture, kPoolSize> pool{};
        std::array<Picture*, kPoolSize + 1> delayed{};
        Picture* current = nullptr;
        int32_t nextOutputPoc = INT_MIN;
        int32_t seiRecoveryFrameCount = -1;
        bool validRecoveryPoint = false;
    };

    int parseNal(AVCodecContext* codecContext, const uint8_t* data, size_t size);
    int parseSliceHeader(AVCodecContext* codecContext, const uint8_t* payload, size_t size, bool idr, int32_t refIdc);
    void computePoc(int32_t refIdc);
    void parseSei(const uint8_t* payload, size_t size);
    void freePicture(Picture* picture);
    void removeDelayed(int index);
    int delayedLength() const;
    PixelBuffer* dequeue(int64_t* pts, int64_t* duration, bool last);

    std::unique_ptr<Context> _ctx;
    bool _isUsePocReorder = false;
    bool _hasSei = false;
    bool _needParsePoc = false;
};

}  // namespace d2
