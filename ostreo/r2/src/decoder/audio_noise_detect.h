#pragma once

// Measures how noisy a stretch of an audio stream is: from a start time on,
// a number of decoded frames go to a gain source that answers, per analysis
// frame, 22 band gains and a 23rd value for every channel; an analysis frame
// counts as noise when every channel looks noisy. The result is the noisy
// share of all analysis frames, or -1 when none came out. Decode queue only.
//
// The gain source is an interface: the stock libavfilter has no gain-only
// mode of its denoiser, so a build may supply one; otherwise the decoder
// uses SpectralNoiseGainSource (tests also use a scripted one).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct AVFrame;

namespace velora {

class MediaMetaData;

struct NoiseDetectArgs {
    std::string modelPath;
    int64_t startTimeUs = 15000000;
    int32_t detectDurationS = 20;
    int32_t minDurationUs = 180000000;
};

using NoiseGains = std::vector<std::array<float, 23>>;

class NoiseGainSource {
public:
    virtual ~NoiseGainSource() = default;
    // Takes one decoded frame; calls `onGains` once per analysis frame that
    // came out, with one 23-value array per channel. Negative on failure.
    virtual int addFrame(const AVFrame* frame, const std::function<void(const NoiseGains&)>& onGains) = 0;
};

// Makes the gain source for a stream (channel count, sample rate) and a
// model path; empty when none can be made.
using NoiseGainSourceFactory =
    std::function<std::unique_ptr<NoiseGainSource>(const std::string& modelPath, int channels, int sampleRate)>;

class FFmpegAudioNoiseDetect {
public:
    static void parseArgs(const std::string& args, NoiseDetectArgs& out);

    FFmpegAudioNoiseDetect(const MediaMetaData& meta, const NoiseDetectArgs& args,
                           const NoiseGainSourceFactory& factory);

    void detectFrame(const AVFrame* frame, int64_t timeUs);
    bool isFinished() const { return _framesFed >= _detectFrameCount; }
    static bool computeResult(const NoiseGains& gains, int channels);
    static bool isValidGain(const std::array<float, 23>& gains);
    float getResult() const;

private:
    std::unique_ptr<NoiseGainSource> _source;
    int _sampleRate = 0;
    int _channels = 0;
    int64_t _startTimeUs;
    int _detectFrameCount = 0;
    int _framesFed = 0;
    int _detectDurationS;
    int _rnnFrames = 0;
    int _noiseFrames = 0;
};

}  // namespace velora
