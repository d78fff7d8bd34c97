/*
 * Passes audio through two separate stages that share one target format and one mutex. The first
 * stage resamples with libswresample and notes where each input ended. The second changes the
 * tempo of interleaved 16-bit audio and keeps its own clock in media time, because its output lags
 * behind the input. Either stage may hold samples back between calls, so the end of a stream needs
 * both drains: the resampler's tail goes through the tempo stage before that stage is drained. A
 * seek needs a flush, or old audio and the old clock carry over.
 */
#include "ostreo/r2/src/buffer/audio_format_converter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/buffer/velora_soundtouch.h"
#include "ostreo/turbo/log.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/common.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace velora {
namespace {

// Makes and initialises a resampler; nullptr with the step that failed.
SwrContext* converterMakeResampler(uint64_t outMask, const AudioFormat& out, uint64_t inMask, const AudioFormat& in,
                                   int* initResult) {
    *initResult = 0;
    // Zeroed so that the uninit calls below stay valid even when a mask yields no layout.
    AVChannelLayout outLayout{};
    AVChannelLayout inLayout{};
    av_channel_layout_from_mask(&outLayout, outMask);
    av_channel_layout_from_mask(&inLayout, inMask);
    SwrContext* context = nullptr;
    // The output side comes first, then the input side. The context takes its own copy of both
    // layouts, so they can be released straight after the call.
    int ret = swr_alloc_set_opts2(
        &context, &outLayout, static_cast<AVSampleFormat>(FFmpegAudioFormat::fromAudioSampleFormat(out._sampleFormat)),
        static_cast<int>(out._sampleRate), &inLayout,
        static_cast<AVSampleFormat>(FFmpegAudioFormat::fromAudioSampleFormat(in._sampleFormat)),
        static_cast<int>(in._sampleRate), 0, nullptr);
    av_channel_layout_uninit(&outLayout);
    av_channel_layout_uninit(&inLayout);
    // initResult is still 0 here; that is how callers tell a failed allocation from a failed
    // swr_init, which is negative.
    if (ret < 0 || context == nullptr) {
        swr_free(&context);
        return nullptr;
    }
    *initResult = swr_init(context);
    // swr_free also nulls the pointer, so the return below hands out nullptr.
    if (*initResult < 0) swr_free(&context);
    return context;
}

}  // namespace

// Only stores the formats; the resampler is made by init, or by convert at the first buffer that
// needs one.
AudioFormatConverter::AudioFormatConverter(const AudioFormat& source, const AudioFormat& target)
    : _source(source), _target(target) {}

// Each of these calls accepts null, so a converter that never resampled or changed tempo is
// destroyed the same way.
AudioFormatConverter::~AudioFormatConverter() {
    swr_free(&_swrContext);
    av_free(_tempoBuffer);
    velora_soundtouch_destroy(_tempo);
}

int32_t AudioFormatConverter::init() {
    if (!_source || !_target) {
        VLOGW(
            "init: Invalid parameter. sourceSampleFormat %d, sourceChannelLayout %d, sourceSampleRate %u"
            "destSampleFormat %d, destChannelLayout %d, destSampleRate %u",
            _source._sampleFormat, _source._channelLayout, _source._sampleRate, _target._sampleFormat,
            _target._channelLayout, _target._sampleRate);
        return velora::status::kErrorInvalidAudioFormat;
    }
    // With equal formats the context stays null: convert then copies buffers and drainConvert has
    // nothing to give.
    if (_source == _target) return 0;
    int initResult = 0;
    _swrContext =
        converterMakeResampler(FFmpegAudioFormat::fromAudioChannelLayout(_target._channelLayout), _target,
                               FFmpegAudioFormat::fromAudioChannelLayout(_source._channelLayout), _source, &initResult);
    if (_swrContext == nullptr) {
        if (initResult < 0) {
            VLOGW("swr_init() failed %d", initResult);
        } else {
            VLOGE("swr_alloc_set_opts failed");
        }
        return velora::status::kErrorResamplerInit;
    }
    return 0;
}

// Keeps the resampler in step with the format of the arriving buffers, which may change in
// mid-stream. convert calls it with the mutex held.
int32_t AudioFormatConverter::updateSwrCtx(const AudioFormat& format) {
    // A null context with differing formats, as after a failed rebuild, falls through, so the next
    // buffer tries again.
    if (format == _source && (_swrContext != nullptr || _source == _target)) return 0;
    VLOGD("SwrContext updated");
    uint64_t inMask = FFmpegAudioFormat::fromAudioChannelLayout(format._channelLayout);
    uint32_t channels = format.channelCount();
    // A mask has one bit per channel. If it is missing or its bit count disagrees with the channel
    // count, FFmpeg's default layout for that count is used: 2 channels without a layout become
    // stereo, mask 3.
    if (inMask == 0 || static_cast<uint32_t>(av_popcount64(inMask)) != channels) {
        AVChannelLayout fallback{};
        av_channel_layout_default(&fallback, static_cast<int>(channels));
        // The union holds a mask only in native order; in other orders it must not be read as one.
        inMask = fallback.order == AV_CHANNEL_ORDER_NATIVE ? fallback.u.mask : 0;
        av_channel_layout_uninit(&fallback);
    }
    // Must precede the rebuild, which reads the sample format and rate from _source. The layout is
    // passed separately as a mask, so it need not have an entry in the enumeration.
    _source.set(format._sampleFormat, FFmpegAudioFormat::toAudioChannelLayout(inMask), format._sampleRate);
    // Samples still delayed in the old context are dropped with it.
    swr_free(&_swrContext);
    int initResult = 0;
    _swrContext = converterMakeResampler(FFmpegAudioFormat::fromAudioChannelLayout(_target._channelLayout), _target,
                                         inMask, _source, &initResult);
    if (_swrContext == nullptr) {
        if (initResult < 0) {
            VLOGW("update: swr_init() failed %d", initResult);
        } else {
            VLOGW("update: swr_alloc_set_opts failed");
        }
        return velora::status::kErrorResamplerUpdate;
    }
    return 0;
}

// Sizes the output from an estimate, lets the resampler fill it, then cuts the sample count and
// line size down to what was written. The buffer must be an AudioBuffer, as the cast is unchecked.
turbo::refcount_ptr<MediaBuffer> AudioFormatConverter::convert(const turbo::refcount_ptr<MediaBuffer>& buffer) {
    if (!buffer) return nullptr;
    std::lock_guard<std::mutex> lock(_mutex);
    const auto& in = static_cast<const AudioBuffer&>(*buffer);
    // This path bypasses the resampler and leaves _convertEndUs as it was.
    if (in._format == _target) return turbo::refcount_ptr<MediaBuffer>(new AudioBuffer(in));
    if (updateSwrCtx(in._format) != 0) {
        VLOGW("swrContex updating is failed");
        return nullptr;
    }
    auto sourceRate = static_cast<int64_t>(_source._sampleRate);
    auto targetRate = static_cast<int64_t>(_target._sampleRate);
    // With the source rate as time base the delay comes in input samples and can be added to the
    // input count.
    auto delay = static_cast<int32_t>(swr_get_delay(_swrContext, sourceRate));
    int64_t inSamples = static_cast<int64_t>(in._sampleCount) + delay;
    // Example: 1024 samples from 48000 to 44100 Hz with no delay give 940.8, rounded up to 941,
    // and 1197 with the margin below.
    int64_t outSamples = av_rescale_rnd(inSamples, targetRate, sourceRate, AV_ROUND_UP);
    // The delay only widens the output estimate: asking the resampler to
    // compensate it each call would stretch every buffer by the delay and
    // lower the pitch.
    outSamples += 256;
    // Only ever grows, so the allocation below is at least outSamples long.
    _maxOutSamples = std::max(_maxOutSamples, static_cast<int32_t>(outSamples));

    int lineSize = 0;
    int channels = static_cast<int>(_target.channelCount());
    auto avTargetFormat = static_cast<AVSampleFormat>(FFmpegAudioFormat::fromAudioSampleFormat(_target._sampleFormat));
    // The size is only a plausibility check: packed audio has one line holding everything, planar
    // audio one line per channel. Failing here leaves the input unconsumed.
    int size = av_samples_get_buffer_size(&lineSize, channels, static_cast<int>(outSamples), avTargetFormat, 0);
    bool planar = _target.isPlanar();
    if (size < 0 || (!planar && lineSize != size) || (planar && lineSize * channels != size)) {
        VLOGD("av_samples_get_buffer_size() failed");
        return nullptr;
    }
    turbo::refcount_ptr<MediaBuffer> output =
        MediaBuffer::createAudioBuffer(_target, static_cast<uint32_t>(_maxOutSamples), in._timeUs, in._durationUs);
    auto& out = static_cast<AudioBuffer&>(*output);
    int converted = swr_convert(_swrContext, out._planes, static_cast<int>(outSamples),
                                const_cast<const uint8_t**>(in._planes), static_cast<int>(in._sampleCount));
    if (converted < 0) return nullptr;
    // Set only after a successful conversion; drainConvert stamps the tail with it.
    _convertEndUs = in._timeUs + in._durationUs;
    out._sampleCount = static_cast<uint64_t>(converted);
    // 941 stereo 16-bit samples give 941 * 2 * 2 = 3764 bytes; for planar audio the line covers
    // one channel.
    out._lineSize = static_cast<uint64_t>(converted) * _target.sampleSize() * (planar ? 1 : channels);
    return output;
}

turbo::refcount_ptr<MediaBuffer> AudioFormatConverter::convertSpeedBuffer(
    const turbo::refcount_ptr<MediaBuffer>& buffer, float speed) {
    if (!buffer) return buffer;
    // A filling tempo changer is drained at the speed it was filled with.
    if (_tempoPending) {
        speed = _speed;
    } else if (std::fabs(speed - 1.0f) <= 0.001f) {
        // Speeds within 0.001 of 1 count as normal, so 1.0005 passes through. Unsetting the clock
        // makes the next stretch start at the time of its own first buffer.
        _nextTempoTimeUs = kTempoTimeUnset;
        // What the changer still holds is old audio: a later stretch must
        // not start with it.
        if (_tempo != nullptr && velora_soundtouch_numUnprocessedSamples(_tempo) > 0) {
            std::lock_guard<std::mutex> lock(_mutex);
            velora_soundtouch_clear(_tempo);
        }
        return buffer;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    const auto& in = static_cast<const AudioBuffer&>(*buffer);
    // Kept for later calls: the next one while filling, and the drain, which scales its duration
    // by it.
    _speed = speed;
    if (_tempo == nullptr) {
        _nextTempoTimeUs = in._timeUs;
        _tempo = velora_soundtouch_create();
    } else if (_nextTempoTimeUs == kTempoTimeUnset || in._timeUs - _nextTempoTimeUs > 1000000) {
        // An input over one second ahead of the clock restarts it; smaller gaps are absorbed. The
        // test is one-sided, so a jump back needs flush.
        _nextTempoTimeUs = in._timeUs;
    }

    int64_t sampleSize = _target.sampleSize();
    int64_t channels = _target.channelCount();
    if (channels <= 0 || sampleSize <= 0) return buffer;
    // The sample rate rounded down to a multiple of the channel count, times the sample size:
    // 88200 bytes for 16-bit stereo at 44100 Hz.
    int64_t one = sampleSize * (static_cast<int64_t>(_target._sampleRate) / channels) * channels;
    auto lineSize = static_cast<int64_t>(in._lineSize);
    int64_t capacity = std::max(one, lineSize);
    // Slower speeds yield more output: 88200 bytes become 176400 at speed 0.5, while at 0.1 the
    // cap of 524288 applies. Output that does not fit stays queued in the tempo changer.
    if (speed < 1.0f && capacity < 0x80000) {
        capacity = std::min(static_cast<int64_t>(static_cast<double>(capacity) / speed), static_cast<int64_t>(0x80000));
    }
    // Reuses the block when it is large enough and does not keep its contents. The real size may
    // exceed capacity, so _tempoBufferSize is the bound used below.
    av_fast_malloc(&_tempoBuffer, &_tempoBufferSize, static_cast<size_t>(capacity));
    if (_tempoBuffer == nullptr) return buffer;

    int64_t frames = (lineSize / 2) / channels;
    // Read before the new input goes in; the share computed below needs the queue length from both
    // before and after.
    int64_t pending = velora_soundtouch_numUnprocessedSamples(_tempo);
    // The tempo changer writes its output over its input, so it works on a copy and the caller's
    // buffer stays intact.
    std::memcpy(_tempoBuffer, in._planes[0], static_cast<size_t>(lineSize / 2) * 2);
    int32_t bytes = velora_soundtouch_translate(_tempo, reinterpret_cast<int16_t*>(_tempoBuffer), speed, 1.0f / speed,
                                                static_cast<int32_t>(frames), static_cast<int32_t>(sampleSize),
                                                static_cast<int32_t>(channels),
                                                static_cast<int32_t>(_target._sampleRate), _tempoBufferSize);
    // No output means the input was queued, not lost. The flag pins the speed until output
    // arrives.
    if (bytes <= 0) {
        _tempoPending = true;
        return nullptr;
    }
    uint64_t outFrames = static_cast<uint64_t>(bytes) / static_cast<uint64_t>(channels * sampleSize);
    // Stamped from the clock, not from the input, since the output may begin with audio queued by
    // earlier calls.
    turbo::refcount_ptr<MediaBuffer> output =
        MediaBuffer::createAudioBuffer(_target, static_cast<uint32_t>(outFrames), _nextTempoTimeUs, 0);
    auto& out = static_cast<AudioBuffer&>(*output);
    size_t copyBytes = std::min({static_cast<uint64_t>(_tempoBufferSize), static_cast<uint64_t>(bytes), out._size});
    if (out._planes[0] != nullptr) std::memcpy(out._planes[0], _tempoBuffer, copyBytes);
    out._lineSize = static_cast<uint64_t>(bytes);

    // The media time from the clock to the end of this input is spread over all queued and new
    // frames, and the output gets the share consumed. With a span of 40000 us, 600 pending, 1000
    // new and 400 left, 1200 of 1600 frames were used, so the clock moves 30000 us.
    int64_t span = in._timeUs + in._durationUs - _nextTempoTimeUs;
    int64_t after = velora_soundtouch_numUnprocessedSamples(_tempo);
    int64_t used = pending + frames - after;
    int64_t duration = 0;
    if (span > 0 && used > 0) {
        duration =
            std::llround(static_cast<double>(span) * static_cast<double>(used) / static_cast<double>(pending + frames));
        _nextTempoTimeUs += duration;
    } else {
        // Reached when the input ends at or before the clock or no frames were consumed, so no
        // share exists. The output's own length serves instead: 22050 frames at 44100 Hz are
        // 500000 us.
        duration = static_cast<int64_t>(outFrames) * 1000000 / static_cast<int64_t>(_target._sampleRate);
        _nextTempoTimeUs =
            static_cast<int64_t>(static_cast<float>(_nextTempoTimeUs) + static_cast<float>(duration) * _speed);
    }
    out._durationUs = duration;
    _tempoPending = false;
    return output;
}

turbo::refcount_ptr<MediaBuffer> AudioFormatConverter::drainConvert() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_swrContext == nullptr) return nullptr;
    const auto targetRate = static_cast<int64_t>(_target._sampleRate);
    // An upper bound for the output without new input; it sizes the buffer, and the real count
    // comes from swr_convert.
    const int64_t pending = swr_get_out_samples(_swrContext, 0);
    if (pending <= 0 || targetRate <= 0) return nullptr;
    turbo::refcount_ptr<MediaBuffer> output =
        MediaBuffer::createAudioBuffer(_target, static_cast<uint32_t>(pending), _convertEndUs, 0);
    auto& out = static_cast<AudioBuffer&>(*output);
    // Null input with a count of 0 tells the resampler to flush what it holds back.
    const int converted = swr_convert(_swrContext, out._planes, static_cast<int>(pending), nullptr, 0);
    if (converted <= 0) return nullptr;
    const bool planar = _target.isPlanar();
    out._sampleCount = static_cast<uint64_t>(converted);
    out._lineSize = static_cast<uint64_t>(converted) * _target.sampleSize() * (planar ? 1 : _target.channelCount());
    out._durationUs = converted * 1000000 / targetRate;
    // Moves the end past the tail, as drainSpeedBuffer falls back on this time when the tempo
    // clock is unset.
    _convertEndUs += out._durationUs;
    return output;
}

turbo::refcount_ptr<MediaBuffer> AudioFormatConverter::drainSpeedBuffer() {
    std::lock_guard<std::mutex> lock(_mutex);
    const int64_t sampleSize = _target.sampleSize();
    const int64_t channels = _target.channelCount();
    const auto rate = static_cast<int64_t>(_target._sampleRate);
    if (_tempo == nullptr || channels <= 0 || sampleSize <= 0 || rate <= 0) return nullptr;
    const int64_t queued = velora_soundtouch_numUnprocessedSamples(_tempo);
    if (queued <= 0 && !_tempoPending) return nullptr;
    // The queued input comes out shortened by the speed; room for all of it.
    const int64_t capacity = (queued + rate) * channels * sampleSize;
    av_fast_malloc(&_tempoBuffer, &_tempoBufferSize, static_cast<size_t>(capacity));
    if (_tempoBuffer == nullptr) return nullptr;
    const int32_t bytes =
        velora_soundtouch_drain(_tempo, reinterpret_cast<int16_t*>(_tempoBuffer), static_cast<int32_t>(sampleSize),
                                static_cast<int32_t>(channels), _tempoBufferSize);
    // Cleared even when nothing comes out, so the next buffer can take a new speed.
    _tempoPending = false;
    if (bytes <= 0) return nullptr;
    const auto frames = static_cast<uint64_t>(bytes) / static_cast<uint64_t>(channels * sampleSize);
    const int64_t startUs = _nextTempoTimeUs == kTempoTimeUnset ? _convertEndUs : _nextTempoTimeUs;
    turbo::refcount_ptr<MediaBuffer> output =
        MediaBuffer::createAudioBuffer(_target, static_cast<uint32_t>(frames), startUs, 0);
    auto& out = static_cast<AudioBuffer&>(*output);
    const size_t copyBytes = std::min({static_cast<uint64_t>(bytes), out._size});
    if (out._planes[0] != nullptr) std::memcpy(out._planes[0], _tempoBuffer, copyBytes);
    out._lineSize = static_cast<uint64_t>(bytes);
    // Media time the tail stands for: its output length at the speed it ran.
    out._durationUs =
        static_cast<int64_t>(static_cast<double>(frames) * 1000000.0 / static_cast<double>(rate) * _speed);
    // Audio fed after the drain starts a new stretch with its own time.
    _nextTempoTimeUs = kTempoTimeUnset;
    return output;
}

// Keeps the tempo changer, its scratch buffer and _speed for reuse, and leaves the resampler with
// its delayed samples alone.
void AudioFormatConverter::flush() {
    _nextTempoTimeUs = kTempoTimeUnset;
    velora_soundtouch_clear(_tempo);
    _tempoPending = false;
}

}  // namespace velora
