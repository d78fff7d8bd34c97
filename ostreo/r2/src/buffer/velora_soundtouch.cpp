#include "ostreo/r2/src/buffer/velora_soundtouch.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <SoundTouch.h>

#include "ostreo/turbo/log.h"

namespace {

// Debian's SoundTouch processes float samples: 16-bit samples are converted
// on the way in and out.
struct VeloraTempoChanger {
    soundtouch::SoundTouch touch;
    std::vector<float> floats;
};

int16_t tempoFloatToS16(float value) {
    float scaled = std::nearbyint(value * 32768.0f);
    return static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

}  // namespace

extern "C" {

velora_soundtouch_handle velora_soundtouch_create(void) { return new VeloraTempoChanger(); }

int32_t velora_soundtouch_translate(velora_soundtouch_handle handle, int16_t* buffer, float rate, float pitch,
                                    int32_t frames, int32_t bytesPerSample, int32_t channels, int32_t sampleRate,
                                    uint32_t capacityBytes) {
    if (handle == nullptr || buffer == nullptr || channels <= 0 || sampleRate <= 0 || frames < 0 ||
        bytesPerSample != static_cast<int32_t>(sizeof(int16_t))) {
        return 0;
    }
    auto* changer = static_cast<VeloraTempoChanger*>(handle);
    try {
        changer->touch.setPitch(pitch);
        changer->touch.setRate(rate);
        changer->touch.setSampleRate(static_cast<unsigned>(sampleRate));
        changer->touch.setChannels(static_cast<unsigned>(channels));

        size_t inSamples = static_cast<size_t>(frames) * channels;
        uint32_t batchFrames = static_cast<uint32_t>(sampleRate / channels);
        changer->floats.resize(std::max(inSamples, static_cast<size_t>(batchFrames) * channels));
        for (size_t i = 0; i < inSamples; ++i) changer->floats[i] = static_cast<float>(buffer[i]) / 32768.0f;
        if (frames > 0) changer->touch.putSamples(changer->floats.data(), static_cast<unsigned>(frames));

        // Each batch lands after the previous one, never past the capacity.
        uint32_t frameBytes = static_cast<uint32_t>(bytesPerSample * channels);
        uint32_t capacityFrames = capacityBytes / frameBytes;
        uint32_t written = 0;
        while (written < capacityFrames) {
            uint32_t want = std::min(batchFrames, capacityFrames - written);
            unsigned got = changer->touch.receiveSamples(changer->floats.data(), want);
            if (got == 0) break;
            int16_t* out = buffer + static_cast<size_t>(written) * channels;
            for (size_t i = 0; i < static_cast<size_t>(got) * channels; ++i)
                out[i] = tempoFloatToS16(changer->floats[i]);
            written += got;
        }
        return static_cast<int32_t>(written * frameBytes);
    } catch (const std::exception& e) {
        VLOGE("tempo change failed: %s", e.what());
        return 0;
    }
}

int32_t velora_soundtouch_drain(velora_soundtouch_handle handle, int16_t* buffer, int32_t bytesPerSample,
                                int32_t channels, uint32_t capacityBytes) {
    if (handle == nullptr || buffer == nullptr || channels <= 0 ||
        bytesPerSample != static_cast<int32_t>(sizeof(int16_t))) {
        return 0;
    }
    auto* changer = static_cast<VeloraTempoChanger*>(handle);
    try {
        if (changer->touch.numUnprocessedSamples() > 0) changer->touch.flush();
        const uint32_t frameBytes = static_cast<uint32_t>(bytesPerSample * channels);
        const uint32_t capacityFrames = capacityBytes / frameBytes;
        changer->floats.resize(
            std::max<size_t>(changer->floats.size(), static_cast<size_t>(capacityFrames) * channels));
        const unsigned got = changer->touch.receiveSamples(changer->floats.data(), capacityFrames);
        for (size_t i = 0; i < static_cast<size_t>(got) * channels; ++i)
            buffer[i] = tempoFloatToS16(changer->floats[i]);
        return static_cast<int32_t>(got * frameBytes);
    } catch (const std::exception& e) {
        VLOGE("tempo drain failed: %s", e.what());
        return 0;
    }
}

void velora_soundtouch_clear(velora_soundtouch_handle handle) {
    if (handle != nullptr) static_cast<VeloraTempoChanger*>(handle)->touch.clear();
}

void velora_soundtouch_destroy(velora_soundtouch_handle handle) {
    if (handle == nullptr) return;
    auto* changer = static_cast<VeloraTempoChanger*>(handle);
    changer->touch.clear();
    delete changer;
}

int32_t velora_soundtouch_numUnprocessedSamples(velora_soundtouch_handle handle) {
    if (handle == nullptr) return 0;
    return static_cast<int32_t>(static_cast<VeloraTempoChanger*>(handle)->touch.numUnprocessedSamples());
}

}  // extern "C"
