#include "ostreo/d2/platform/alsa_output_unit.h"

#include <alsa/asoundlib.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "ostreo/turbo/log.h"

namespace d2 {

namespace {

// Four periods of device buffer: enough to ride out a late callback without
// adding much latency to a volume change or a stop.
constexpr uint32_t kAlsaPeriodsBuffered = 4;

// ALSA prints its own diagnostics to standard error; the library's lines go
// through its log sink instead, at debug level, since every failure that
// matters is also returned and logged by the caller.
void alsaLogError(const char* file, int line, const char* function, int err, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    VLOGD("alsa %s:%d %s: %s (%d)", file, line, function, text, err);
}

void alsaRouteErrors() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&alsaLogError); });
}

void alsaApplyVolume(int16_t* samples, size_t count, float volume) {
    for (size_t i = 0; i < count; ++i) {
        const float scaled = std::round(static_cast<float>(samples[i]) * volume);
        samples[i] = static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
    }
}

}  // namespace

AlsaOutputUnit::AlsaOutputUnit(AlsaOutputUnitOptions options) : _options(std::move(options)) {
    if (_options.periodFrames == 0) _options.periodFrames = 1024;
    if (!_options.clock) _options.clock = turbo::steadyClock();
}

AlsaOutputUnit::~AlsaOutputUnit() { (void)uninitialize(); }

bool AlsaOutputUnit::deviceOpens(const std::string& device) {
    alsaRouteErrors();
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return false;
    snd_pcm_close(pcm);
    return true;
}

int32_t AlsaOutputUnit::setStreamFormat(const velora::AudioFormat& format) {
    const uint32_t channels = format.channelCount();
    if (format._sampleFormat != velora::AudioFormat::SAMPLE_FMT_S16 || channels == 0 || channels > 2 ||
        format._sampleRate == 0)
        return -1;
    _format = format;
    _channels = channels;
    return 0;
}

int32_t AlsaOutputUnit::setChannelLayoutTag(uint32_t tag) {
    (void)tag;
    return 0;
}

int32_t AlsaOutputUnit::setRenderCallback(RenderCallback callback) {
    _callback = std::move(callback);
    return 0;
}

int32_t AlsaOutputUnit::initialize() {
    if (_pcm != nullptr) return 0;
    if (_channels == 0 || !_callback) return -1;
    alsaRouteErrors();
    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, _options.device.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) {
        VLOGE("cannot open audio device %s: %s", _options.device.c_str(), snd_strerror(err));
        return err;
    }
    const uint64_t periodUs = static_cast<uint64_t>(_options.periodFrames) * 1000000 / _format._sampleRate;
    err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, _channels, _format._sampleRate, 1,
                             static_cast<unsigned int>(periodUs * kAlsaPeriodsBuffered));
    if (err < 0) {
        VLOGE("cannot configure audio device %s: %s", _options.device.c_str(), snd_strerror(err));
        snd_pcm_close(pcm);
        return err;
    }
    _pcm = pcm;
    return 0;
}

int32_t AlsaOutputUnit::start() {
    if (_pcm == nullptr) return -1;
    std::lock_guard lock(_mutex);
    if (_running) return 0;
    if (_thread.joinable()) _thread.join();
    const int err = snd_pcm_prepare(_pcm);
    if (err < 0) {
        VLOGE("cannot prepare audio device: %s", snd_strerror(err));
        return err;
    }
    _running = true;
    _thread = std::thread([this] { run(); });
    return 0;
}

int32_t AlsaOutputUnit::stop() {
    {
        std::lock_guard lock(_mutex);
        _running = false;
    }
    _wake.notify_all();
    // A stop from inside the callback cannot wait for itself; the thread
    // leaves after this period.
    if (!_thread.joinable() || _thread.get_id() == std::this_thread::get_id()) return 0;
    _thread.join();
    if (_pcm != nullptr) (void)snd_pcm_drop(_pcm);
    return 0;
}

int32_t AlsaOutputUnit::uninitialize() {
    (void)stop();
    if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) _thread.join();
    if (_pcm != nullptr) {
        snd_pcm_close(_pcm);
        _pcm = nullptr;
    }
    return 0;
}

int32_t AlsaOutputUnit::setVolume(float volume) {
    if (std::isnan(volume)) return -1;
    _volume.store(std::clamp(volume, 0.0f, 1.0f));
    return 0;
}

uint64_t AlsaOutputUnit::periodsRendered() const { return _periods.load(); }

int64_t AlsaOutputUnit::deviceDelayUs() {
    // The frames written and not yet heard: the device's own buffer and, for
    // a sound server, what the server and its sink still hold.
    snd_pcm_sframes_t frames = 0;
    if (snd_pcm_delay(_pcm, &frames) < 0 || frames < 0) return -1;
    return static_cast<int64_t>(frames) * 1000000 / _format._sampleRate;
}

void AlsaOutputUnit::run() {
    pthread_setname_np(pthread_self(), "velora_alsa_au");
    try {
        const uint32_t frames = _options.periodFrames;
        std::vector<int16_t> period(static_cast<size_t>(frames) * _channels);
        const int64_t startUs = _options.clock->nowUs();
        uint64_t written = 0;  // frames handed to the device since the start
        for (;;) {
            {
                // A device that never blocks would otherwise be fed (with
                // silence, once the stream runs dry) as fast as the loop spins.
                const uint64_t lead = uint64_t{kLeadPeriods} * frames;
                const int64_t dueUs =
                    written <= lead ? startUs
                                    : startUs + static_cast<int64_t>((written - lead) * 1000000 / _format._sampleRate);
                std::unique_lock lock(_mutex);
                while (_running && _options.clock->nowUs() < dueUs) _options.clock->waitUntil(_wake, lock, dueUs);
                if (!_running) return;
            }
            AudioOutputBufferList list;
            list.count = 1;
            list.buffers[0] = AudioOutputBuffer{reinterpret_cast<uint8_t*>(period.data()),
                                                static_cast<uint32_t>(period.size() * sizeof(int16_t))};
            list.delayUs = deviceDelayUs();
            if (_callback(frames, list) != 0) std::fill(period.begin(), period.end(), 0);
            _periods.fetch_add(1);
            const float volume = _volume.load();
            if (volume != 1.0f) alsaApplyVolume(period.data(), period.size(), volume);
            uint32_t done = 0;
            while (done < frames) {
                const snd_pcm_sframes_t n = snd_pcm_writei(_pcm, period.data() + done * _channels, frames - done);
                if (n >= 0) {
                    done += static_cast<uint32_t>(n);
                    written += static_cast<uint64_t>(n);
                    continue;
                }
                // An underrun or a suspend is recovered; anything else ends playback.
                const int err = snd_pcm_recover(_pcm, static_cast<int>(n), 1);
                if (err < 0) {
                    VLOGE("audio device write failed: %s", snd_strerror(err));
                    std::lock_guard lock(_mutex);
                    _running = false;  // a later start prepares the device again
                    return;
                }
            }
        }
    } catch (const std::exception& e) {
        VLOGE("alsa output unit failed: %s", e.what());
    } catch (...) {
        VLOGE("alsa output unit failed");
    }
}

bool AlsaOutputUnitFactory::hasComponent(uint32_t subType) {
    (void)subType;
    return true;
}

int32_t AlsaOutputUnitFactory::newInstance(uint32_t subType, std::unique_ptr<AudioOutputUnit>* unit) {
    (void)subType;
    if (AlsaOutputUnit::deviceOpens(_alsa.device)) {
        *unit = std::make_unique<AlsaOutputUnit>(_alsa);
    } else {
        VLOGI("no audio device %s, playing to the null unit", _alsa.device.c_str());
        *unit = std::make_unique<NullOutputUnit>(_fallback);
    }
    return 0;
}

}  // namespace d2
