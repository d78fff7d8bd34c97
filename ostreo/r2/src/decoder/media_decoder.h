#pragma once

// The decoder interface a media track drives (init, start, feed one packet
// with setRawBuffer, pull results with getDecodedBuffer, flush, stop), the
// interface through which a decoder reaches back to its track, and the base
// of the software decoders that opens and closes a libavcodec context.
// Decoders report failures in band as flag-2 (error) or flag-4 (no output)
// buffers. A decoder runs on its track's decode queue; stop, interrupt, play,
// pause and surface updates come from other threads under the track's
// decoder lock. The track reference is weak: a decoder never keeps it alive.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/turbo/refcount_ptr.h"

struct AVCodec;
struct AVCodecContext;
struct AVDictionary;
struct AVStream;

namespace velora {

class MediaMetaData;
class VeloraSettings;
class VeloraStat;

// Render error code the renderer reports through a frame's listener.
using VideoRenderErrorCode = int32_t;

class RenderEventListener {
public:
    virtual void onRenderError(VideoRenderErrorCode code) = 0;

protected:
    ~RenderEventListener() = default;
};

// What a decoder may ask of its track. Implementations are thread-safe.
class MediaDecoderAssistant {
public:
    virtual const MediaMetaData& assistantGetMetaData() const = 0;
    virtual AVStream* assistantGetAVStream() const = 0;
    virtual int64_t assistantGetStreamStartTimeUs() const = 0;
    virtual void assistantNotifyDetectNoiseResult(float result) = 0;
    virtual std::shared_ptr<VeloraSettings> assistantGetVeloraSettings() const = 0;
    // A value of the demux stream's FFmpeg options; empty when unset.
    virtual std::string getOptionValue(const std::string& key) const = 0;

protected:
    ~MediaDecoderAssistant() = default;
};

// Owner of an FFmpeg option dictionary.
class AVDictionaryWrapper {
public:
    AVDictionaryWrapper() = default;
    ~AVDictionaryWrapper();
    AVDictionaryWrapper(const AVDictionaryWrapper&) = delete;
    AVDictionaryWrapper& operator=(const AVDictionaryWrapper&) = delete;

    void set(const char* key, const char* value);
    // Empty when absent.
    std::string get(const char* key) const;
    AVDictionary** address() { return &_dict; }

private:
    AVDictionary* _dict = nullptr;
};

// Default duration of one input when none was seen, by FFmpeg media type.
int64_t defaultFrameDurationUs(int codecType);

class MediaDecoder {
public:
    MediaDecoder(const std::shared_ptr<MediaDecoderAssistant>& assistant, AVCodecContext* codecContext,
                 const AVCodec* codec);
    virtual ~MediaDecoder();
    MediaDecoder(const MediaDecoder&) = delete;
    MediaDecoder& operator=(const MediaDecoder&) = delete;

    virtual int32_t init();
    virtual bool start() { return true; }
    virtual void stop() {}
    virtual void interruptBlockingCalls() {}
    virtual void flush();
    virtual void seek(int64_t) {}
    virtual void play() {}
    virtual void pause() {}
    virtual bool isUsedPocReorder() { return true; }
    virtual bool isReusedDecoder() const { return false; }
    virtual bool isRenderFailed() const { return false; }
    virtual int32_t getDelayedInitFailedCode() const { return 0; }
    virtual bool updateOutputSurface(void*) { return false; }
    virtual void setRotationDegrees(int32_t) {}
    virtual turbo::refcount_ptr<MediaBuffer> getDecodedBuffer() = 0;
    virtual std::string getDecoderName() const;
    virtual bool isHardwareDecoder() const { return true; }
    virtual void getStatData(const std::shared_ptr<VeloraStat>&) {}
    virtual void setFilterStr(const std::string&) {}
    virtual void setDetectNoiseArgs(const std::string&) {}

    // What a decoder taking over from this one decodes again so that no
    // picture is lost: the packets since the last key packet, and the times
    // of the pictures this decoder already gave out of them.
    struct ReplayGroup {
        std::vector<turbo::refcount_ptr<MediaBuffer>> packets;
        std::vector<int64_t> shownTimesUs;
    };
    virtual ReplayGroup takeReplayGroup() { return {}; }

    AVCodecContext* getCodecContext() const { return _codecContext; }
    const AVCodec* getCodec() const { return _codec; }
    std::shared_ptr<MediaDecoderAssistant> getDecoderAssistant() const { return _assistant.lock(); }
    void setRawBuffer(const turbo::refcount_ptr<MediaBuffer>& buffer);
    // The packet handed over and not taken by the codec yet; the decoder
    // lets go of it.
    turbo::refcount_ptr<MediaBuffer> takeRawBuffer();
    int64_t getAverageBufferDurationUs() const;

    void setNativeRender(bool native) { _nativeRender = native; }

protected:
    AVCodecContext* _codecContext;
    const AVCodec* _codec;
    int64_t _totalInputDurationUs = 0;
    int32_t _inputCount = 0;
    std::weak_ptr<MediaDecoderAssistant> _assistant;
    turbo::refcount_ptr<MediaBuffer> _currentInput;
    bool _nativeRender = false;
};

// A software decoder over libavcodec: init opens the codec context, stop
// closes it (the track frees the context).
class FFmpegMediaDecoder : public MediaDecoder {
public:
    using MediaDecoder::MediaDecoder;

    int32_t init() override;
    void stop() override;
    bool isHardwareDecoder() const override { return false; }
    // Lets a derived decoder add options before the codec opens.
    virtual void innerInitOptions(AVDictionaryWrapper&) {}
};

}  // namespace velora
