#pragma once

// The software decoders of a media track: video pictures into
// FFmpegVideoBuffers that own their frame, subtitles into SubtitleBuffers
// (bitmaps converted to RGBA at the codec context's size), audio frames into
// AudioBuffers in the codec's own format. Each takes the packet handed over
// with setRawBuffer and answers one buffer or marker per getDecodedBuffer,
// on its track's decode queue only (setFilterStr and setDetectNoiseArgs from
// any thread).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ostreo/r2/src/buffer/audio_format.h"
#include "ostreo/r2/src/decoder/audio_noise_detect.h"
#include "ostreo/r2/src/decoder/ff_compat.h"
#include "ostreo/r2/src/decoder/ffmpeg_audio_filter.h"
#include "ostreo/r2/src/decoder/media_decoder.h"
#include "ostreo/r2/src/buffer/media_buffer_queue.h"

namespace velora {

class PAL8ToRGBFormatConverter;

class FFmpegVideoDecoder : public FFmpegMediaDecoder {
public:
    FFmpegVideoDecoder(const std::shared_ptr<MediaDecoderAssistant>& assistant, AVCodecContext* codecContext,
                       const AVCodec* codec, int32_t loopFilter);

    int32_t init() override;
    void flush() override;
    turbo::refcount_ptr<MediaBuffer> getDecodedBuffer() override;
    virtual turbo::refcount_ptr<MediaBuffer> createFFmpegVideoBuffer(AVFrame* frame, int64_t timeUs,
                                                                     int64_t durationUs);

private:
    int32_t _loopFilter;
    int64_t _lastOutputTimeUs = INT64_MIN;
};

class FFmpegSubtitleDecoder : public FFmpegMediaDecoder {
public:
    FFmpegSubtitleDecoder(const std::shared_ptr<MediaDecoderAssistant>& assistant, AVCodecContext* codecContext,
                          const AVCodec* codec);
    ~FFmpegSubtitleDecoder() override;

    turbo::refcount_ptr<MediaBuffer> getDecodedBuffer() override;
    void innerInitOptions(AVDictionaryWrapper& options) override;

private:
    std::unique_ptr<PAL8ToRGBFormatConverter> _converter;
};

class FFmpegAudioDecoder : public FFmpegMediaDecoder {
public:
    // Rates tried, in order, when an AAC stream keeps failing to decode.
    static constexpr uint32_t kRetrySampleRates[12] = {44100, 48000, 22050, 32000, 12000, 24000,
                                                       8000,  16000, 96000, 11025, 88200, 64000};
    // Failures in a row after which the rates above are tried.
    static constexpr int kRetryAfterErrors = 6;

    FFmpegAudioDecoder(const std::shared_ptr<MediaDecoderAssistant>& assistant, AVCodecContext* codecContext,
                       const AVCodec* codec);
    ~FFmpegAudioDecoder() override;

    int32_t init() override;
    void flush() override;
    turbo::refcount_ptr<MediaBuffer> getDecodedBuffer() override;
    void getStatData(const std::shared_ptr<VeloraStat>& stat) override;
    void setFilterStr(const std::string& filter) override;
    void setDetectNoiseArgs(const std::string& args) override;

    // Where noise detection gets its band gains; none set: our spectral
    // estimator (detection still needs a model path in its arguments).
    void setNoiseGainSourceFactory(NoiseGainSourceFactory factory) { _noiseFactory = std::move(factory); }
    bool multiFramesInPacket() const { return _multiFramesInPacket.load(); }
    const FFmpegAudioFilter& filter() const { return _filter; }
    int consecutiveErrors() const { return _consecutiveErrors.load(); }

private:
    int decodeOnce(AVPacket* packet, int* gotFrame);
    int retryWithOtherSampleRates(int failure, AVPacket* packet, int* gotFrame);
    turbo::refcount_ptr<MediaBuffer> bufferFromFrame(int64_t timeUs, int64_t durationUs);
    // Time and length of the frame just decoded. A decoder that holds packets
    // back (frame threads) gives frames later than their packets, so the
    // frame's own timestamp counts, else where the last frame ended, else the
    // packet's time.
    int64_t frameTimeUs(int64_t packetTimeUs) const;
    int64_t frameDurationUs(int64_t packetDurationUs) const;
    void processDetectNoise(int64_t timeUs);

    AudioFormat _format;
    AVFrame* _frame = nullptr;
    int64_t _nextFrameTimeUs = INT64_MIN;  // end of the last frame handed out
    MediaBufferQueue _output{0, 0, 0};
    ffcompat::LegacyCodec _legacy;
    // The figures getStatData reports are written on the decode thread and
    // read on the thread that collects the statistics, hence atomic.
    std::atomic<bool> _multiFramesInPacket{false};
    FFmpegAudioFilter _filter;
    // -1 unknown, 0 the filter ran and gave nothing, 1 it gave buffers.
    std::atomic<int> _filterHadOutput{-1};
    std::atomic<int> _firstFilterError{0};
    std::mutex _argsMutex;
    std::string _pendingNoiseArgs;
    NoiseGainSourceFactory _noiseFactory;
    std::unique_ptr<FFmpegAudioNoiseDetect> _noiseDetect;
    std::atomic<float> _noiseResult{-1.0f};
    std::atomic<bool> _noiseDetectionRan{false};
    std::atomic<int> _consecutiveErrors{0};
    std::atomic<bool> _retryStarted{false};
    std::atomic<bool> _retryFailed{false};
    std::atomic<bool> _retrySucceeded{false};
};

}  // namespace velora
