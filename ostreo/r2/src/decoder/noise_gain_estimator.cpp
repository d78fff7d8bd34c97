/*
 * Estimates, per channel and frequency band, how much of the sound stands above a noise floor that
 * it tracks. addFrame converts samples to floats and queues them per channel; each full window is
 * then transformed, averaged into bands and compared with the floors, and the gains go to the
 * callback. Samples short of a window wait for the next frame, so one call may run the callback
 * not at all, once or several times, before it returns.
 */
#include "ostreo/r2/src/decoder/noise_gain_estimator.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
#include <libavutil/tx.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace velora {
namespace {

// Upper band edges in Hz, denser where speech carries its energy.
constexpr std::array<double, SpectralNoiseGainSource::kBands> kBandTopHz = {
    200,  400,  600,  800,  1000, 1200, 1400, 1600,  2000,  2400,  2800,
    3200, 4000, 4800, 5600, 6800, 8000, 9600, 12000, 15600, 20000, 1e9};

// How far a floor may rise per window (about 20 dB a second at 10 ms): it
// comes back up after a dip of the noise within a few windows, while a
// signal that starts stays well above it for the length of a syllable.
constexpr double kFloorRise = 1.05;
// Below this mean band power (full scale 1.0), or 40 dB under the frame's
// strongest band, a band holds nothing worth removing.
constexpr double kSilentPower = 1e-9;
constexpr double kBelowStrongest = 1e-4;

float sampleAt(const AVFrame* frame, int channel, int index) {
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    const int channels = frame->ch_layout.nb_channels;
    const uint8_t* base = planar ? frame->extended_data[channel] : frame->extended_data[0];
    // Interleaved samples share plane 0: with two channels, sample 3 of channel 1 sits at 3 * 2 +
    // 1 = 7.
    const int at = planar ? index : index * channels + channel;
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8:
            // Unsigned samples have their zero at 128, so 0 becomes -1.0 and 128 becomes 0.0.
            return (static_cast<float>(base[at]) - 128.0f) / 128.0f;
        case AV_SAMPLE_FMT_S16: {
            int16_t v = 0;
            // memcpy reads the value without assuming that the plane is aligned for its type.
            std::memcpy(&v, base + static_cast<size_t>(at) * 2, 2);
            return static_cast<float>(v) / 32768.0f;
        }
        case AV_SAMPLE_FMT_S32: {
            int32_t v = 0;
            std::memcpy(&v, base + static_cast<size_t>(at) * 4, 4);
            return static_cast<float>(static_cast<double>(v) / 2147483648.0);
        }
        case AV_SAMPLE_FMT_FLT: {
            float v = 0;
            std::memcpy(&v, base + static_cast<size_t>(at) * 4, 4);
            return v;
        }
        case AV_SAMPLE_FMT_DBL: {
            double v = 0;
            std::memcpy(&v, base + static_cast<size_t>(at) * 8, 8);
            return static_cast<float>(v);
        }
        default:
            return 0.0f;
    }
}

// Has to list the same formats as sampleAt, which would turn one it does not know into silence.
bool analysable(int format) {
    switch (av_get_packed_sample_fmt(static_cast<AVSampleFormat>(format))) {
        case AV_SAMPLE_FMT_U8:
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_DBL:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::unique_ptr<SpectralNoiseGainSource> SpectralNoiseGainSource::create(int channels, int sampleRate) {
    if (channels < 1 || channels > 64 || sampleRate < 8000 || sampleRate > 768000) return nullptr;
    // Doubles until the window covers at least 10 ms, keeping a power of two for the transform:
    // 48000 Hz needs 480 samples and gets 512.
    int window = 64;
    while (window < sampleRate / 100) window *= 2;
    std::unique_ptr<SpectralNoiseGainSource> source(new SpectralNoiseGainSource(channels, sampleRate, window));
    const float scale = 1.0f;
    av_tx_fn fn = nullptr;
    if (av_tx_init(&source->_tx, &fn, AV_TX_FLOAT_FFT, 0, window, &scale, 0) < 0 || fn == nullptr) return nullptr;
    source->_fft = fn;
    return source;
}

SpectralNoiseGainSource::SpectralNoiseGainSource(int channels, int sampleRate, int window)
    : _channels(channels),
      _window(window),
      _hann(static_cast<size_t>(window)),
      _pending(static_cast<size_t>(channels)),
      _floor(static_cast<size_t>(channels)),
      _fftIn(static_cast<size_t>(window) * 2),
      _fftOut(static_cast<size_t>(window) * 2) {
    // The Hann curve rises from 0 at the first sample to 1 in the middle, so the cut edges of a
    // window do not spread energy across the bands.
    for (int i = 0; i < window; ++i)
        _hann[static_cast<size_t>(i)] =
            static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / static_cast<double>(window)));
    const double binHz = static_cast<double>(sampleRate) / window;
    const int bins = window / 2;
    // Every band gets at least one bin; bands past the Nyquist bin are empty.
    _bandStart[0] = 1;
    // At 48000 Hz a bin is 93.75 Hz wide: 200 Hz rounds to bin 2 and 400 Hz to bin 4, so band 0
    // holds bin 1 and band 1 holds bins 2 and 3. Bin 0, the constant offset, is in no band.
    for (int b = 0; b < kBands; ++b) {
        const int top = static_cast<int>(std::lround(kBandTopHz[static_cast<size_t>(b)] / binHz));
        _bandStart[static_cast<size_t>(b) + 1] = std::min(bins, std::max(_bandStart[static_cast<size_t>(b)] + 1, top));
    }
}

SpectralNoiseGainSource::~SpectralNoiseGainSource() { av_tx_uninit(&_tx); }

int SpectralNoiseGainSource::addFrame(const AVFrame* frame, const std::function<void(const NoiseGains&)>& onGains) {
    // The checks come before any sample is queued, so a refused frame leaves the queues and floors
    // as they were.
    if (frame == nullptr || frame->nb_samples < 0 || !analysable(frame->format) ||
        frame->ch_layout.nb_channels != _channels)
        return -1;
    // Each channel gains the same number of samples, which lets the loop below test the first
    // queue alone.
    for (int c = 0; c < _channels; ++c) {
        auto& pending = _pending[static_cast<size_t>(c)];
        for (int i = 0; i < frame->nb_samples; ++i) pending.push_back(sampleAt(frame, c, i));
    }
    while (static_cast<int>(_pending[0].size()) >= _window) analyse(onGains);
    return 0;
}

// Needs a full window in each channel's queue and removes exactly that many samples, so windows do
// not overlap.
void SpectralNoiseGainSource::analyse(const std::function<void(const NoiseGains&)>& onGains) {
    NoiseGains gains(static_cast<size_t>(_channels));
    std::vector<std::array<double, kBands>> power(static_cast<size_t>(_channels));
    for (int c = 0; c < _channels; ++c) {
        auto& pending = _pending[static_cast<size_t>(c)];
        for (int i = 0; i < _window; ++i) {
            _fftIn[static_cast<size_t>(2 * i)] = pending[static_cast<size_t>(i)] * _hann[static_cast<size_t>(i)];
            _fftIn[static_cast<size_t>(2 * i + 1)] = 0.0f;
        }
        pending.erase(pending.begin(), pending.begin() + _window);
        // The stride is one complex value, a real and an imaginary float, matching the interleaved
        // buffers.
        _fft(_tx, _fftOut.data(), _fftIn.data(), sizeof(float) * 2);
        auto& p = power[static_cast<size_t>(c)];
        for (int b = 0; b < kBands; ++b) {
            const int from = _bandStart[static_cast<size_t>(b)];
            const int to = _bandStart[static_cast<size_t>(b) + 1];
            double sum = 0;
            for (int k = from; k < to; ++k) {
                const double re = _fftOut[static_cast<size_t>(2 * k)];
                const double im = _fftOut[static_cast<size_t>(2 * k + 1)];
                sum += re * re + im * im;
            }
            // Dividing by the window squared undoes the growth of the unscaled transform, so the
            // fixed power limits fit any window size. An empty band gets 0 instead of a division
            // by zero.
            p[static_cast<size_t>(b)] = to > from ? sum / (to - from) / (static_cast<double>(_window) * _window) : 0;
        }
    }
    for (int c = 0; c < _channels; ++c) {
        const auto& p = power[static_cast<size_t>(c)];
        auto& floor = _floor[static_cast<size_t>(c)];
        auto& g = gains[static_cast<size_t>(c)];
        double total = 0;
        double above = 0;
        const double silent = std::max(kSilentPower, *std::max_element(p.begin(), p.end()) * kBelowStrongest);
        for (int b = 0; b < kBands; ++b) {
            const double e = p[static_cast<size_t>(b)];
            double& f = floor[static_cast<size_t>(b)];
            // The first window sets the floor outright; later the floor drops at once to a lower
            // power but rises by at most 5 percent. With a floor of 0.010 and a power of 0.040 it
            // becomes 0.0105, and the gain is 1 - 0.0105 / 0.040 = 0.7375. The lower limit on f
            // lets a floor of 0 climb again.
            f = _floorsSet ? std::min(e, std::max(f, kSilentPower) * kFloorRise) : e;
            // A band under the silence limit is passed unchanged; that limit is above zero, so e
            // cannot be 0 in the division.
            g[static_cast<size_t>(b)] = e < silent ? 1.0f : static_cast<float>(std::clamp(1.0 - f / e, 0.0, 1.0));
            total += e;
            above += std::max(e - f, 0.0);
        }
        // The entry after the bands is the share of all power that lies above the floors, or 0
        // when the whole window is near silence.
        g[kBands] = total < kSilentPower * kBands ? 0.0f : static_cast<float>(above / total);
    }
    // Set after the loop, so that every channel takes its first floor from its own power and not
    // just channel 0.
    _floorsSet = true;
    onGains(gains);
}

// The model path has no effect here; the result is null when create refuses the channel count or
// rate, or the transform cannot be set up.
std::unique_ptr<NoiseGainSource> makeSpectralNoiseGainSource(const std::string& /*modelPath*/, int channels,
                                                             int sampleRate) {
    return SpectralNoiseGainSource::create(channels, sampleRate);
}

}  // namespace velora
