#pragma once

// The platform's hardware decode session as the session wrapper uses it:
// whether a codec is supported, a format description from a configuration
// record, a session created with output attributes, synchronous decoding
// whose output callback runs before the decode call returns (pictures in
// decode order, never reordered), wait and invalidate. This platform has no
// such session: `FFmpegDecodeSessionPlatform` stands in for it over
// libavcodec in low-delay mode and copies every picture into an NV12 (or
// P010) pixel buffer. A `DecodeFaultPlan` makes it answer the session's
// failure statuses on demand. A session is used from one thread at a time;
// the fault plan is thread-safe.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/d2/gl/pixel_buffer.h"

namespace d2 {

// Session statuses, as the platform numbers them.
inline constexpr int32_t kSessionBadData = -12909;
inline constexpr int32_t kSessionMalfunction = -12911;
inline constexpr int32_t kSessionInvalidated = -12903;
inline constexpr int32_t kSessionReferenceMissing = -17694;
inline constexpr int32_t kSessionParameterError = -12902;
inline constexpr int32_t kSessionUnsupported = -12906;

enum class SessionCodec { kH264, kHevc };

struct FormatDescription {
    SessionCodec codec = SessionCodec::kH264;
    int width = 0;
    int height = 0;
    // The configuration record ("avcC" or "hvcC") and any further atoms.
    std::map<std::string, std::vector<uint8_t>, std::less<>> atoms;
    std::string colorPrimaries;
    std::string yCbCrMatrix;
    std::string transferFunction;
    bool fullRange = false;
};

struct SessionOutputAttributes {
    PixelFormat format = PixelFormat::kNV12;
    int width = 0;
    int height = 0;
};

// Status and the decoded picture (null on failure). The picture is lent:
// the callback retains it to keep it.
using SessionOutputCallback = std::function<void(int32_t status, PixelBuffer* picture)>;

class DecodeSession {
public:
    virtual ~DecodeSession() = default;
    // One sample of length-prefixed NAL units; the callback has run for
    // every picture it gives before the call returns. 0 or a status.
    virtual int32_t decodeFrame(const uint8_t* data, size_t size) = 0;
    virtual void waitForAsynchronousFrames() = 0;
    virtual void invalidate() = 0;
};

// What the next calls answer instead of decoding. Queued decode statuses
// replace whole decode calls (0 decodes normally); queued callback statuses
// make the callback report a failure for a decoded sample instead of its
// picture.
class DecodeFaultPlan {
public:
    void queueDecodeStatus(int32_t status);
    void queueCallbackStatus(int32_t status);
    void failNextSessionCreations(int count);
    void failFormatDescriptions(bool fail);
    void setHevcSupported(bool supported);

    int32_t takeDecodeStatus();
    int32_t takeCallbackStatus();
    bool takeSessionCreationFailure();
    bool formatDescriptionsFail() const;
    bool hevcSupported() const;
    // Sessions created so far, and samples decoded by all of them.
    int sessionsCreated() const;
    int samplesDecoded() const;
    void noteSessionCreated();
    void noteSampleDecoded();

private:
    mutable std::mutex _mutex;
    std::deque<int32_t> _decodeStatuses;
    std::deque<int32_t> _callbackStatuses;
    int _sessionFailures = 0;
    bool _formatFails = false;
    bool _hevcSupported = true;
    int _sessionsCreated = 0;
    int _samplesDecoded = 0;
};

// The session operations of the platform.
class DecodeSessionPlatform {
public:
    virtual ~DecodeSessionPlatform() = default;
    virtual bool isHardwareDecodeSupported(SessionCodec codec) = 0;
    // 0 and a description, or a status.
    virtual int32_t createFormatDescription(const FormatDescription& request,
                                            std::shared_ptr<const FormatDescription>* out) = 0;
    // Null with *status set on failure.
    virtual std::unique_ptr<DecodeSession> createSession(const std::shared_ptr<const FormatDescription>& format,
                                                         const SessionOutputAttributes& attributes,
                                                         SessionOutputCallback callback, int32_t* status) = 0;
};

class FFmpegDecodeSessionPlatform final : public DecodeSessionPlatform {
public:
    explicit FFmpegDecodeSessionPlatform(std::shared_ptr<DecodeFaultPlan> faults = nullptr);

    bool isHardwareDecodeSupported(SessionCodec codec) override;
    int32_t createFormatDescription(const FormatDescription& request,
                                    std::shared_ptr<const FormatDescription>* out) override;
    std::unique_ptr<DecodeSession> createSession(const std::shared_ptr<const FormatDescription>& format,
                                                 const SessionOutputAttributes& attributes,
                                                 SessionOutputCallback callback, int32_t* status) override;

    const std::shared_ptr<DecodeFaultPlan>& faults() const { return _faults; }

private:
    std::shared_ptr<DecodeFaultPlan> _faults;
};

// The process-wide platform the hardware decoder uses unless given another.
std::shared_ptr<DecodeSessionPlatform> defaultDecodeSessionPlatform();

}  // namespace d2
