/*
 * Decodes H.264 and HEVC samples through libavcodec and hands the pictures to a callback as NV12
 * or P010 pixel buffers, in decode order. The platform object validates a format description,
 * opens a decoder from its configuration record and wraps that decoder in a session. For a sample,
 * the session feeds the decoder, notes the frame allocated through the buffer hook, discards the
 * decoder's own output and copies the noted frame. An optional fault plan, shared between the
 * platform and its sessions, can replace results with failures at several of these steps and
 * counts the sessions and samples that got through.
 */
#include "ostreo/d2/hwdecode/decode_session.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cstring>
#include <utility>

#include "ostreo/turbo/log.h"

namespace d2 {

// Statuses are used up in the order queued, one per decode call. Queueing 0 and then
// kSessionBadData lets the first sample through and fails the second.
void DecodeFaultPlan::queueDecodeStatus(int32_t status) {
    std::lock_guard lock(_mutex);
    _decodeStatuses.push_back(status);
}

// Kept apart from the decode statuses because it is consumed later: an entry is taken when a
// sample has produced a picture, so samples without one leave the queue untouched.
void DecodeFaultPlan::queueCallbackStatus(int32_t status) {
    std::lock_guard lock(_mutex);
    _callbackStatuses.push_back(status);
}

// Replaces the remaining count instead of adding to it; passing 0 cancels failures still pending.
void DecodeFaultPlan::failNextSessionCreations(int count) {
    std::lock_guard lock(_mutex);
    _sessionFailures = count;
}

// A switch, not a countdown: it stays in force until it is set back to false.
void DecodeFaultPlan::failFormatDescriptions(bool fail) {
    std::lock_guard lock(_mutex);
    _formatFails = fail;
}

void DecodeFaultPlan::setHevcSupported(bool supported) {
    std::lock_guard lock(_mutex);
    _hevcSupported = supported;
}

// An empty queue gives 0, the same answer as a queued 0, so callers need no separate test for an
// empty plan.
int32_t DecodeFaultPlan::takeDecodeStatus() {
    std::lock_guard lock(_mutex);
    if (_decodeStatuses.empty()) return 0;
    const int32_t status = _decodeStatuses.front();
    _decodeStatuses.pop_front();
    return status;
}

int32_t DecodeFaultPlan::takeCallbackStatus() {
    std::lock_guard lock(_mutex);
    if (_callbackStatuses.empty()) return 0;
    const int32_t status = _callbackStatuses.front();
    _callbackStatuses.pop_front();
    return status;
}

// Counts down under the lock, so each planned failure is handed out once even with several threads
// asking. With a count of 2, two calls return true and the third returns false.
bool DecodeFaultPlan::takeSessionCreationFailure() {
    std::lock_guard lock(_mutex);
    if (_sessionFailures <= 0) return false;
    --_sessionFailures;
    return true;
}

bool DecodeFaultPlan::formatDescriptionsFail() const {
    std::lock_guard lock(_mutex);
    return _formatFails;
}

bool DecodeFaultPlan::hevcSupported() const {
    std::lock_guard lock(_mutex);
    return _hevcSupported;
}

int DecodeFaultPlan::sessionsCreated() const {
    std::lock_guard lock(_mutex);
    return _sessionsCreated;
}

int DecodeFaultPlan::samplesDecoded() const {
    std::lock_guard lock(_mutex);
    return _samplesDecoded;
}

void DecodeFaultPlan::noteSessionCreated() {
    std::lock_guard lock(_mutex);
    ++_sessionsCreated;
}

void DecodeFaultPlan::noteSampleDecoded() {
    std::lock_guard lock(_mutex);
    ++_samplesDecoded;
}

namespace {

// Planar or semi-planar 4:2:0 into the two planes of the output buffer.
PixelBuffer* sessionCopyPicture(const AVFrame* source, PixelFormat wanted) {
    // A view of the picture with its cropping applied (the decoder's own
    // picture keeps its coded size until it is output).
    // A picture the decoder gave up on mid-sample has been released again.
    if (source->buf[0] == nullptr || source->data[0] == nullptr || source->width <= 0 || source->height <= 0)
        return nullptr;
    // This frame is a view: it borrows the source's plane pointers and sets no buffer references.
    // Cropping can then move its pointers and shrink its size without touching the decoder's
    // frame, and freeing it releases the struct but not the pixels.
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) return nullptr;
    // Frees the view on every return path below, including the early failures.
    struct FrameFree {
        AVFrame* f;
        ~FrameFree() { av_frame_free(&f); }
    } frameFree{frame};
    frame->format = source->format;
    frame->width = source->width;
    frame->height = source->height;
    frame->colorspace = source->colorspace;
    frame->color_range = source->color_range;
    // Three planes cover the accepted layouts: Y, U and V for planar input, Y and interleaved UV
    // for NV12.
    for (int i = 0; i < 3; ++i) {
        frame->data[i] = source->data[i];
        frame->linesize[i] = source->linesize[i];
    }
    frame->crop_left = source->crop_left;
    frame->crop_right = source->crop_right;
    frame->crop_top = source->crop_top;
    frame->crop_bottom = source->crop_bottom;
    // The unaligned flag asks for the exact crop. Without it libavcodec's helper may round the
    // left crop to keep the data pointers aligned, which would leave unwanted columns in the copy.
    if (av_frame_apply_cropping(frame, AV_FRAME_CROP_UNALIGNED) < 0) return nullptr;
    const auto format = static_cast<AVPixelFormat>(frame->format);
    const bool tenBit = format == AV_PIX_FMT_YUV420P10LE;
    // Other layouts, such as 4:2:2 or 4:4:4, are refused here because the loops below assume 4:2:0
    // chroma.
    if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P && format != AV_PIX_FMT_NV12 && !tenBit)
        return nullptr;
    // Ten-bit input goes to P010 whatever was asked for, so no precision is dropped. Eight-bit
    // input goes to P010 if requested and to NV12 for any other request.
    const PixelFormat outFormat =
        tenBit ? PixelFormat::kP010 : (wanted == PixelFormat::kP010 ? wanted : PixelFormat::kNV12);
    PixelBuffer* out = PixelBuffer::create(frame->width, frame->height, outFormat);
    if (out == nullptr) return nullptr;
    const int w = frame->width;
    const int h = frame->height;
    // Rounds up so that an odd last column or row keeps its chroma: a width of 1919 gives 960
    // chroma pairs, which fill 1920 bytes of an NV12 row.
    const int cw = (w + 1) / 2;
    const int ch = (h + 1) / 2;
    const bool wide = outFormat == PixelFormat::kP010;
    // Rows are copied one at a time because source and destination strides can differ. The signed
    // cast on the source side keeps the offset right for a negative linesize, which libavcodec
    // permits.
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
        uint8_t* dst = out->planeData(0) + static_cast<size_t>(y) * out->planeStride(0);
        if (tenBit) {
            const auto* s = reinterpret_cast<const uint16_t*>(src);
            auto* d = reinterpret_cast<uint16_t*>(dst);
            // P010 keeps its ten bits at the top of each 16-bit word, while the source keeps them
            // at the bottom: 1023 becomes 65472.
            for (int x = 0; x < w; ++x) d[x] = static_cast<uint16_t>(s[x] << 6);
        } else if (wide) {
            auto* d = reinterpret_cast<uint16_t*>(dst);
            // Eight-bit samples move to the high byte, so 255 becomes 65280 and the scale matches
            // P010.
            for (int x = 0; x < w; ++x) d[x] = static_cast<uint16_t>(src[x] << 8);
        } else {
            std::memcpy(dst, src, static_cast<size_t>(w));
        }
    }
    for (int y = 0; y < ch; ++y) {
        uint8_t* dst = out->planeData(1) + static_cast<size_t>(y) * out->planeStride(1);
        // The chroma is already interleaved here, so each row is 2 * cw samples of U and V and
        // needs no weaving.
        if (format == AV_PIX_FMT_NV12) {
            const uint8_t* src = frame->data[1] + static_cast<ptrdiff_t>(y) * frame->linesize[1];
            if (wide) {
                auto* d = reinterpret_cast<uint16_t*>(dst);
                for (int x = 0; x < 2 * cw; ++x) d[x] = static_cast<uint16_t>(src[x] << 8);
            } else {
                std::memcpy(dst, src, static_cast<size_t>(2 * cw));
            }
            continue;
        }
        const uint8_t* u = frame->data[1] + static_cast<ptrdiff_t>(y) * frame->linesize[1];
        const uint8_t* v = frame->data[2] + static_cast<ptrdiff_t>(y) * frame->linesize[2];
        if (tenBit) {
            const auto* su = reinterpret_cast<const uint16_t*>(u);
            const auto* sv = reinterpret_cast<const uint16_t*>(v);
            auto* d = reinterpret_cast<uint16_t*>(dst);
            // Weaves two planes into one: U goes to the even positions and V to the odd ones, the
            // order both output formats use.
            for (int x = 0; x < cw; ++x) {
                d[2 * x] = static_cast<uint16_t>(su[x] << 6);
                d[2 * x + 1] = static_cast<uint16_t>(sv[x] << 6);
            }
        } else if (wide) {
            auto* d = reinterpret_cast<uint16_t*>(dst);
            for (int x = 0; x < cw; ++x) {
                d[2 * x] = static_cast<uint16_t>(u[x] << 8);
                d[2 * x + 1] = static_cast<uint16_t>(v[x] << 8);
            }
        } else {
            for (int x = 0; x < cw; ++x) {
                dst[2 * x] = u[x];
                dst[2 * x + 1] = v[x];
            }
        }
    }
    // A stream that names no matrix, or one not listed here, is labelled BT.601 by the default
    // case.
    switch (frame->colorspace) {
        case AVCOL_SPC_BT709:
            out->setAttachment(kAttachmentYCbCrMatrix, std::string(kMatrixItuR709));
            break;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            out->setAttachment(kAttachmentYCbCrMatrix, std::string(kMatrixItuR2020));
            break;
        default:
            out->setAttachment(kAttachmentYCbCrMatrix, std::string(kMatrixItuR601));
            break;
    }
    // The YUVJ420P format itself means full range, so it counts even when the range field says
    // nothing.
    const bool full = frame->color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P;
    out->setAttachment(kAttachmentColorRange, std::string(full ? kRangeFull : kRangeVideo));
    return out;
}

// Owns the codec context, packet and frame, and borrows one frame pointer from the decoder during
// a decode call. Copying is disabled because the context's opaque field holds this object's
// address and the destructor frees the raw pointers.
class FFmpegDecodeSession final : public DecodeSession {
public:
    // Takes ownership of an opened context. The packet or frame allocation may fail here;
    // decodeFrame checks for that and answers kSessionInvalidated.
    FFmpegDecodeSession(AVCodecContext* context, SessionOutputAttributes attributes, SessionOutputCallback callback,
                        std::shared_ptr<DecodeFaultPlan> faults)
        : _context(context),
          _attributes(attributes),
          _callback(std::move(callback)),
          _faults(std::move(faults)),
          _packet(av_packet_alloc()),
          _frame(av_frame_alloc()) {}

    ~FFmpegDecodeSession() override {
        av_frame_free(&_frame);
        av_packet_free(&_packet);
        avcodec_free_context(&_context);
    }

    FFmpegDecodeSession(const FFmpegDecodeSession&) = delete;
    FFmpegDecodeSession& operator=(const FFmpegDecodeSession&) = delete;

    // The decoder allocates the picture of a sample while it decodes it; the
    // sample's picture is read from there, so pictures leave in decode order
    // whatever order the decoder would output them in.
    static int recordAllocation(AVCodecContext* context, AVFrame* frame, int flags) {
        // The default allocator does the real work; the hook just remembers the frame. If one
        // sample causes several allocations, the last one wins.
        const int ret = avcodec_default_get_buffer2(context, frame, flags);
        if (ret >= 0 && context->opaque != nullptr)
            static_cast<FFmpegDecodeSession*>(context->opaque)->_allocated = frame;
        return ret;
    }

    // Must run before the first decodeFrame. Until then opaque is null, the hook records nothing,
    // and samples would decode without ever reaching the callback.
    void attach() { _context->opaque = this; }

    int32_t decodeFrame(const uint8_t* data, size_t size) override {
        if (_invalid || _packet == nullptr || _frame == nullptr) return kSessionInvalidated;
        // An injected status returns before the decoder sees the sample, so the decoder's
        // reference pictures do not advance either.
        if (_faults) {
            const int32_t injected = _faults->takeDecodeStatus();
            if (injected != 0) return injected;
        }
        // av_new_packet takes an int and adds padding to it, so the limit keeps the sum within int
        // range.
        if (data == nullptr || size == 0 || size > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)
            return kSessionParameterError;
        if (av_new_packet(_packet, static_cast<int>(size)) < 0) return kSessionMalfunction;
        std::memcpy(_packet->data, data, size);
        // Cleared first so that a sample that allocates no picture cannot deliver the one left
        // from an earlier call.
        _allocated = nullptr;
        const int sent = avcodec_send_packet(_context, _packet);
        av_packet_unref(_packet);
        // The decoder's own output order is not the session's: drop it.
        int received = 0;
        while ((received = avcodec_receive_frame(_context, _frame)) >= 0) av_frame_unref(_frame);
        // A drained decoder ends the loop with EAGAIN or EOF; any other code is a decoding error.
        // On this path the callback does not run, and the return value carries the failure.
        if (sent < 0 || (received != AVERROR(EAGAIN) && received != AVERROR_EOF)) return kSessionBadData;
        if (_faults) _faults->noteSampleDecoded();
        // Still owned by the decoder's picture buffer until the next sample.
        const AVFrame* picture = std::exchange(_allocated, nullptr);
        // A sample holding, for instance, just parameter sets succeeds without a callback.
        if (picture == nullptr) return 0;
        // Taken after real decoding, so the decoder's state has moved on and later samples still
        // find their references.
        const int32_t injected = _faults ? _faults->takeCallbackStatus() : 0;
        if (injected != 0) {
            _callback(injected, nullptr);
        } else if (PixelBuffer* copy = sessionCopyPicture(picture, _attributes.format)) {
            _callback(0, copy);
            // Drops the reference obtained from create. A callback that wants the picture beyond
            // its own run must have retained it by now.
            copy->release();
        } else {
            // The sample did decode, so the copy failure is reported through the callback while
            // the call itself returns 0.
            _callback(kSessionMalfunction, nullptr);
        }
        return 0;
    }

    // Nothing to wait for: the callback has already run when decodeFrame returns.
    void waitForAsynchronousFrames() override {}

    // Sets a flag that is never cleared; later decodes are refused, while the decoder itself lives
    // until the destructor.
    void invalidate() override { _invalid = true; }

private:
    AVCodecContext* _context;
    SessionOutputAttributes _attributes;
    SessionOutputCallback _callback;
    std::shared_ptr<DecodeFaultPlan> _faults;
    AVPacket* _packet;
    AVFrame* _frame;
    // Borrowed from the decoder, never freed here.
    const AVFrame* _allocated = nullptr;
    bool _invalid = false;
};

}  // namespace

FFmpegDecodeSessionPlatform::FFmpegDecodeSessionPlatform(std::shared_ptr<DecodeFaultPlan> faults)
    : _faults(std::move(faults)) {}

// Answers whether libavcodec has a decoder for the codec. The plan can hide HEVC but has no say
// over H.264.
bool FFmpegDecodeSessionPlatform::isHardwareDecodeSupported(SessionCodec codec) {
    if (codec == SessionCodec::kHevc && _faults && !_faults->hevcSupported()) return false;
    return avcodec_find_decoder(codec == SessionCodec::kH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC) != nullptr;
}

// Requires a non-empty record under the codec's own key. Negative sizes are refused but 0 is
// accepted. The result is a copy of the request, so later changes to the request do not affect it,
// and *out is left alone on failure.
int32_t FFmpegDecodeSessionPlatform::createFormatDescription(const FormatDescription& request,
                                                             std::shared_ptr<const FormatDescription>* out) {
    if (_faults && _faults->formatDescriptionsFail()) return kSessionParameterError;
    const char* key = request.codec == SessionCodec::kH264 ? "avcC" : "hvcC";
    const auto it = request.atoms.find(key);
    if (it == request.atoms.end() || it->second.empty() || request.width < 0 || request.height < 0)
        return kSessionParameterError;
    *out = std::make_shared<const FormatDescription>(request);
    return 0;
}

std::unique_ptr<DecodeSession> FFmpegDecodeSessionPlatform::createSession(
    const std::shared_ptr<const FormatDescription>& format, const SessionOutputAttributes& attributes,
    SessionOutputCallback callback, int32_t* status) {
    *status = 0;
    // The null test comes first, so a missing format does not use up a planned failure.
    if (!format || (_faults && _faults->takeSessionCreationFailure())) {
        *status = kSessionUnsupported;
        return nullptr;
    }
    const AVCodec* codec =
        avcodec_find_decoder(format->codec == SessionCodec::kH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    const auto record = format->atoms.find(format->codec == SessionCodec::kH264 ? "avcC" : "hvcC");
    AVCodecContext* context = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    if (context == nullptr || record == format->atoms.end()) {
        // Also reached with a null context, which avcodec_free_context accepts.
        avcodec_free_context(&context);
        *status = kSessionUnsupported;
        return nullptr;
    }
    const size_t size = record->second.size();
    // libavcodec requires zeroed padding behind extradata, as its readers may run past the end. It
    // must come from the av_malloc family because the context takes ownership and frees it.
    context->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (context->extradata != nullptr) {
        std::memcpy(context->extradata, record->second.data(), size);
        context->extradata_size = static_cast<int>(size);
    }
    // Pictures leave in decode order, as the platform session gives them.
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // One thread: the picture of a sample is complete when its decode call returns.
    context->thread_count = 1;
    context->thread_type = 0;
    // Must be set before the decoder is opened and used, since decodeFrame finds its picture
    // through this hook alone.
    context->get_buffer2 = &FFmpegDecodeSession::recordAllocation;
    context->width = format->width;
    context->height = format->height;
    if (context->extradata == nullptr || avcodec_open2(context, codec, nullptr) < 0) {
        avcodec_free_context(&context);
        *status = kSessionUnsupported;
        return nullptr;
    }
    // Counted after a successful open, so failed attempts do not show in sessionsCreated.
    if (_faults) _faults->noteSessionCreated();
    auto session = std::make_unique<FFmpegDecodeSession>(context, attributes, std::move(callback), _faults);
    session->attach();
    return session;
}

// Built on the first call, with thread-safe initialisation by the language, and shared afterwards.
// It has no fault plan, so the plan checks are skipped.
std::shared_ptr<DecodeSessionPlatform> defaultDecodeSessionPlatform() {
    static const std::shared_ptr<DecodeSessionPlatform> platform = std::make_shared<FFmpegDecodeSessionPlatform>();
    return platform;
}

}  // namespace d2
