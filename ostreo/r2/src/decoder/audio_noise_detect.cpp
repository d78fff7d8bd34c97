/*
 * Reads settings from a query-style argument string, then scores decoded audio by passing a
 * limited run of frames to a gain source. The first frame with samples fixes how many frames will
 * be fed. Frames from the start time on are handed over, and the callback judges each set of gains
 * and updates two counters. The score is the quotient of those counters, so it can be read at any
 * point.
 */
#include "ostreo/r2/src/decoder/audio_noise_detect.h"

#include <algorithm>
#include <cstdlib>

extern "C" {
#include <libavutil/frame.h>
}

#include "ostreo/r2/src/buffer/media_meta_data.h"
#include "ostreo/turbo/log.h"

namespace velora {
namespace {

std::string noiseTrim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

// A key that is absent leaves its field in `out` as it was, so defaults survive. Pieces without
// '=' and unknown keys are skipped, and a repeated key takes its last value.
void FFmpegAudioNoiseDetect::parseArgs(const std::string& args, NoiseDetectArgs& out) {
    size_t start = 0;
    while (start <= args.size()) {
        const size_t amp = args.find('&', start);
        const std::string pair = args.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        const size_t eq = pair.find('=');
        if (eq != std::string::npos) {
            const std::string key = noiseTrim(pair.substr(0, eq));
            const std::string value = noiseTrim(pair.substr(eq + 1));
            if (key == "m") out.modelPath = value;
            // Widened before multiplying: 3000 s is 3,000,000,000 us, more than a signed 32-bit
            // integer holds.
            if (key == "start_time_s") out.startTimeUs = static_cast<int64_t>(std::atoi(value.c_str())) * 1000000;
            if (key == "duration_s") out.detectDurationS = std::atoi(value.c_str());
            if (key == "min_duration_s") {
                // A 32-bit product, as stored; unsigned to keep large values defined.
                out.minDurationUs = static_cast<int32_t>(static_cast<uint32_t>(std::atoi(value.c_str())) * 1000000u);
            }
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    VLOGD("args str:%s, m:%s, start time us:%lld, detect duration s:%d, min duration s:%d", args.c_str(),
          out.modelPath.c_str(), static_cast<long long>(out.startTimeUs), out.detectDurationS,
          out.minDurationUs / 1000000);
}

FFmpegAudioNoiseDetect::FFmpegAudioNoiseDetect(const MediaMetaData& meta, const NoiseDetectArgs& args,
                                               const NoiseGainSourceFactory& factory)
    : _startTimeUs(args.startTimeUs), _detectDurationS(args.detectDurationS) {
    meta.getInt32(32, _sampleRate);
    meta.getInt32(33, _channels);
    // Without a model path or factory _source stays null; detectFrame then feeds nothing and
    // getResult stays at -1.
    if (!args.modelPath.empty() && factory) _source = factory(args.modelPath, _channels, _sampleRate);
    VLOGD("ret:%d", _source ? 0 : -1);
}

void FFmpegAudioNoiseDetect::detectFrame(const AVFrame* frame, int64_t timeUs) {
    if (!_source) {
        VLOGD("mRnndnFilter is null");
        return;
    }
    if (_detectFrameCount == 0 && frame->nb_samples > 0) {
        // Integer division comes first: 44100 / 1024 gives 43, times 20 s makes 860 frames.
        _detectFrameCount = (_sampleRate / frame->nb_samples) * _detectDurationS;
        VLOGD("mDetectFrameCount:%d, mSampleRate:%d, nb_samples:%d", _detectFrameCount, _sampleRate, frame->nb_samples);
    }
    if (_framesFed >= _detectFrameCount || _startTimeUs > timeUs) return;
    // Counted before the outcome is known, so a frame the source rejects still uses up one of the
    // planned frames.
    ++_framesFed;
    const int ret = _source->addFrame(frame, [this](const NoiseGains& gains) {
        ++_rnnFrames;
        if (computeResult(gains, _channels)) ++_noiseFrames;
    });
    if (ret < 0) VLOGD("add frame fail:%d", ret);
}

bool FFmpegAudioNoiseDetect::isValidGain(const std::array<float, 23>& gains) {
    // Checks the 22 band gains only; the value at index 22 has its own threshold in computeResult.
    return std::any_of(gains.begin(), gains.begin() + 22, [](float g) { return g > 0; });
}

bool FFmpegAudioNoiseDetect::computeResult(const NoiseGains& gains, int channels) {
    int noisy = 0;
    for (int c = 0; c < channels && c < static_cast<int>(gains.size()); ++c) {
        const auto& g = gains[static_cast<size_t>(c)];
        // A channel skipped here is not counted as noisy, which is enough to keep the whole
        // analysis frame from counting as noise.
        if (!isValidGain(g) || !(static_cast<double>(g[22]) > 0.03)) continue;
        float maxGain = 0;
        float minGain = 1;
        for (int b = 1; b <= 12; ++b) {
            maxGain = std::max(maxGain, g[static_cast<size_t>(b)]);
            minGain = std::min(minGain, g[static_cast<size_t>(b)]);
        }
        // Bands 1 to 12 spanning 0.3 to 0.7 meet none of these tests; a span of 0.2 to 0.8 differs
        // by 0.6 and is noisy.
        if (static_cast<double>(minGain) < 0.1 || static_cast<double>(maxGain) < 0.4 || maxGain - minGain > 0.5f)
            ++noisy;
    }
    return noisy == channels;
}

float FFmpegAudioNoiseDetect::getResult() const {
    const float result = _rnnFrames < 1 ? -1.0f : static_cast<float>(_noiseFrames) / static_cast<float>(_rnnFrames);
    VLOGD("result: %f, mRNNFrameNB:%d, mNoiseFrameNB:%d", result, _rnnFrames, _noiseFrames);
    return result;
}

}  // namespace velora
