#pragma once

// A noise-gain source that needs no trained model: every window of about
// 10 ms is split into 22 frequency bands; each band's noise floor follows
// its quietest recent energy, and the band's gain is the share of its
// energy above that floor (1 for a band with no energy, nothing to remove).
// The 23rd value is the frame's share of energy above the floors, near 0 in
// silence and in steady noise alike. Steady noise therefore shows low and
// scattered gains, a clean signal over silence gains near 1.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostreo/r2/src/decoder/audio_noise_detect.h"

struct AVTXContext;

namespace velora {

class SpectralNoiseGainSource : public NoiseGainSource {
public:
    static constexpr int kBands = 22;

    // Empty when the stream format cannot be analysed.
    static std::unique_ptr<SpectralNoiseGainSource> create(int channels, int sampleRate);
    ~SpectralNoiseGainSource() override;
    SpectralNoiseGainSource(const SpectralNoiseGainSource&) = delete;
    SpectralNoiseGainSource& operator=(const SpectralNoiseGainSource&) = delete;

    int addFrame(const AVFrame* frame, const std::function<void(const NoiseGains&)>& onGains) override;

    int windowSize() const { return _window; }

private:
    SpectralNoiseGainSource(int channels, int sampleRate, int window);
    void analyse(const std::function<void(const NoiseGains&)>& onGains);

    int _channels;
    int _window;
    AVTXContext* _tx = nullptr;
    void (*_fft)(AVTXContext*, void*, void*, ptrdiff_t) = nullptr;
    std::vector<float> _hann;
    // Bin range of each band: [_bandStart[b], _bandStart[b + 1]).
    std::array<int, kBands + 1> _bandStart{};
    std::vector<std::vector<float>> _pending;  // per channel, samples not yet analysed
    std::vector<std::array<double, kBands>> _floor;
    bool _floorsSet = false;
    std::vector<float> _fftIn;
    std::vector<float> _fftOut;
};

// The source a decoder uses when the build supplies none; the model path
// is not read.
std::unique_ptr<NoiseGainSource> makeSpectralNoiseGainSource(const std::string& modelPath, int channels,
                                                             int sampleRate);

}  // namespace velora
