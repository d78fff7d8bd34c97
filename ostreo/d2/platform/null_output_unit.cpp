/*
 * Paces a render callback by a clock on a thread of its own and can record interleaved output as
 * WAV. Format and callback must be set before initialize, which opens the file with a provisional
 * header; start then launches run, and stop clears _running, wakes the thread and joins it. _mutex
 * guards the running flag, the counters and the volume. The thread reads the format and callback
 * and writes the file without that lock, so these must stay unchanged until stop has joined it.
 */
#include "ostreo/d2/platform/null_output_unit.h"

#include <pthread.h>

#include <cstring>
#include <exception>

#include "ostreo/turbo/log.h"

namespace d2 {

namespace {

// Writes the lowest byte first whatever the host's byte order: 44100 (0xAC44) in four bytes
// becomes 44 AC 00 00.
void nullUnitPutLe(std::FILE* file, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) std::fputc(static_cast<int>((value >> (8 * i)) & 0xff), file);
}

// Canonical 44-byte PCM header; interleaved integer samples only.
void nullUnitWriteWavHeader(std::FILE* file, const velora::AudioFormat& format, uint32_t dataBytes) {
    const uint32_t channels = format.channelCount();
    const uint32_t sampleBytes = format.sampleSize();
    // Runs twice per file, first as a placeholder and again from closeWav, so it must overwrite
    // the same 44 bytes at the start.
    std::fseek(file, 0, SEEK_SET);
    std::fwrite("RIFF", 1, 4, file);
    // The RIFF size leaves out its own first eight bytes: 44 - 8 = 36, plus the samples.
    nullUnitPutLe(file, 36 + dataBytes, 4);
    std::fwrite("WAVEfmt ", 1, 8, file);
    nullUnitPutLe(file, 16, 4);
    nullUnitPutLe(file, 1, 2);
    nullUnitPutLe(file, channels, 2);
    nullUnitPutLe(file, format._sampleRate, 4);
    // Bytes per second, then bytes per frame: 16-bit stereo at 44100 Hz gives 176400 and 4.
    nullUnitPutLe(file, format._sampleRate * channels * sampleBytes, 4);
    nullUnitPutLe(file, channels * sampleBytes, 2);
    nullUnitPutLe(file, sampleBytes * 8, 2);
    std::fwrite("data", 1, 4, file);
    nullUnitPutLe(file, dataBytes, 4);
    // Back to the end, so that samples written next follow the header.
    std::fseek(file, 0, SEEK_END);
}

}  // namespace

NullOutputUnit::NullOutputUnit(NullOutputUnitOptions options) : _options(std::move(options)) {
    if (!_options.clock) _options.clock = turbo::steadyClock();
    // With zero frames the due time in run would never advance and the loop would spin without
    // waiting.
    if (_options.periodFrames == 0) _options.periodFrames = 1024;
}

NullOutputUnit::~NullOutputUnit() {
    (void)stop();
    // Only after stop, since the render thread writes to the same file.
    closeWav();
}

int32_t NullOutputUnit::setStreamFormat(const velora::AudioFormat& format) {
    // run divides by the sample rate, so zero must be refused here.
    if (!format || format._sampleRate == 0 || format.channelCount() == 0) return -1;
    _format = format;
    return 0;
}

int32_t NullOutputUnit::setChannelLayoutTag(uint32_t tag) {
    (void)tag;
    return 0;
}

int32_t NullOutputUnit::setRenderCallback(RenderCallback callback) {
    _callback = std::move(callback);
    return 0;
}

int32_t NullOutputUnit::initialize() {
    if (!_format || !_callback) return -1;
    // A repeated initialize keeps the file already open instead of truncating it.
    if (!_options.wavPath.empty() && _wav == nullptr) {
        _wav = std::fopen(_options.wavPath.c_str(), "wb");
        if (_wav == nullptr) return -1;
        nullUnitWriteWavHeader(_wav, _format, 0);
    }
    _initialized = true;
    return 0;
}

int32_t NullOutputUnit::start() {
    if (!_initialized) return -1;
    std::lock_guard lock(_mutex);
    if (_running) return 0;
    if (_thread.joinable()) _thread.join();
    _running = true;
    _thread = std::thread([this] { run(); });
    return 0;
}

int32_t NullOutputUnit::stop() {
    {
        // Clearing the flag under the mutex keeps run from missing the wake between testing
        // _running and going to sleep.
        std::lock_guard lock(_mutex);
        _running = false;
    }
    _wake.notify_all();
    // A thread cannot join itself: when the callback calls stop, only the flag is cleared, and run
    // returns at its next check.
    if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) _thread.join();
    return 0;
}

int32_t NullOutputUnit::uninitialize() {
    (void)stop();
    closeWav();
    _initialized = false;
    return 0;
}

// The value is only kept for volume(); the samples pulled are not scaled by it.
int32_t NullOutputUnit::setVolume(float volume) {
    std::lock_guard lock(_mutex);
    _volume = volume;
    return 0;
}

uint64_t NullOutputUnit::periodsRendered() const {
    std::lock_guard lock(_mutex);
    return _periods;
}

uint64_t NullOutputUnit::underruns() const {
    std::lock_guard lock(_mutex);
    return _underruns;
}

float NullOutputUnit::volume() const {
    std::lock_guard lock(_mutex);
    return _volume;
}

void NullOutputUnit::closeWav() {
    if (_wav == nullptr) return;
    nullUnitWriteWavHeader(_wav, _format, static_cast<uint32_t>(_wavBytes));
    std::fclose(_wav);
    _wav = nullptr;
}

void NullOutputUnit::run() {
    pthread_setname_np(pthread_self(), "velora_null_au");
    // An exception leaving a thread's function would end the process through std::terminate;
    // caught here, it ends only the pulling.
    try {
        const uint32_t planes = _format.isPlanar() ? _format.channelCount() : 1;
        // For 1024 frames of 16-bit stereo, interleaved output is one buffer of 4096 bytes, planar
        // output two of 2048.
        const uint32_t planeBytes =
            _options.periodFrames * _format.sampleSize() * (_format.isPlanar() ? 1 : _format.channelCount());
        std::vector<std::vector<uint8_t>> memory(std::min(planes, AudioOutputBufferList::kMaxBuffers),
                                                 std::vector<uint8_t>(planeBytes));
        // Each period is due at its exact frame position from the start: a
        // period length rounded to whole microseconds would drift (at
        // 44.1 kHz, 2.4 ms a minute).
        const int64_t startUs = _options.clock->nowUs();
        uint64_t pulled = 0;
        // The first period is due at once, without waiting a period's length.
        int64_t dueUs = startUs;
        for (;;) {
            {
                std::unique_lock lock(_mutex);
                while (_running && _options.clock->nowUs() < dueUs) _options.clock->waitUntil(_wake, lock, dueUs);
                // Tested after the wait and right before the pull, so a stop during the wait leads
                // to no further callback.
                if (!_running) return;
            }
            AudioOutputBufferList list;
            list.count = static_cast<uint32_t>(memory.size());
            for (uint32_t i = 0; i < list.count; ++i) {
                // Stale bytes, as a device's memory may hold: the callback must write every byte.
                std::memset(memory[i].data(), 0xA5, memory[i].size());
                list.buffers[i] = AudioOutputBuffer{memory[i].data(), planeBytes};
            }
            // Without a device, a period is played while it is pulled.
            list.delayUs = 0;
            (void)_callback(_options.periodFrames, list);
            // Planar output is never recorded, as WAV samples are interleaved. With an item size
            // of 1, fwrite answers the bytes really written.
            if (_wav != nullptr && !_format.isPlanar()) _wavBytes += std::fwrite(memory[0].data(), 1, planeBytes, _wav);
            {
                std::lock_guard lock(_mutex);
                ++_periods;
                if (list.underrun) ++_underruns;
            }
            ++pulled;
            // Counted from the start, not from the previous due time: at 44100 Hz and 1024 frames
            // the first two steps are 23219 and 46439 us, where adding a rounded step gives 46438.
            // A slow callback does not shift later periods; the loop catches up without waiting.
            dueUs = startUs + static_cast<int64_t>(pulled * _options.periodFrames * 1000000 / _format._sampleRate);
        }
    } catch (const std::exception& e) {
        VLOGE("null output unit failed: %s", e.what());
    } catch (...) {
        VLOGE("null output unit failed");
    }
}

bool NullOutputUnitFactory::hasComponent(uint32_t subType) {
    (void)subType;
    return true;
}

int32_t NullOutputUnitFactory::newInstance(uint32_t subType, std::unique_ptr<AudioOutputUnit>* unit) {
    (void)subType;
    *unit = std::make_unique<NullOutputUnit>(_options);
    return 0;
}

}  // namespace d2
