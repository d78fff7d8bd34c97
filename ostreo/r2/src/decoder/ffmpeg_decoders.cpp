/*
 * Feeds packets to libavcodec and wraps what comes out as MediaBuffers; failures and empty turns
 * come back as flagged marker buffers. The input waits in _currentInput: video keeps it there
 * while the codec is full, while subtitles and audio take it out at once. Audio runs a longer
 * path: decode, retry AAC at other sample rates after repeated failures, measure noise, filter,
 * then queue, since one packet can yield several buffers. init has to succeed before audio can
 * decode, because it allocates the work frame that decoder, filter and buffer building share.
 * flush drops timing state and queued audio so that nothing from the old position leaks into the
 * new one.
 */
#include "ostreo/r2/src/decoder/ffmpeg_decoders.h"
#include "ostreo/r2/src/decoder/noise_gain_estimator.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

#include "ostreo/r2/src/buffer/ffmpeg_packet_buffer.h"
#include "ostreo/r2/src/buffer/media_meta_data.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/r2/src/yuv2rgb/color_format_converter.h"
#include "ostreo/turbo/log.h"

namespace velora {
namespace {

// Callers tell a marker from data by its flags, and _errorCode holds the libav error only for
// FLAG_ERROR; the other markers leave it at 0.
turbo::refcount_ptr<MediaBuffer> decoderMarker(uint32_t flags, int64_t timeUs, int32_t error = 0) {
    turbo::refcount_ptr<MediaBuffer> b = MediaBuffer::createFlagedMediaBuffer(flags, timeUs);
    b->_errorCode = error;
    return b;
}

// An audio buffer over the sample planes of a frame it keeps a reference to,
// so the samples stay valid after the decoder reuses its work frame.
class FrameAudioBuffer : public AudioBuffer {
public:
    // The planes passed to the base belong to the frame, and this object frees that frame. It must
    // therefore be given a reference of its own, as bufferFromFrame does with a clone, not the
    // shared work frame.
    FrameAudioBuffer(const AudioFormat& format, AVFrame* frame, uint64_t planeBytes, int64_t timeUs, int64_t durationUs)
        : AudioBuffer(format, frame->extended_data, planeBytes, static_cast<uint64_t>(frame->nb_samples), timeUs,
                      durationUs),
          _frame(frame) {}
    // Drops one reference only; the samples go when the last frame referring to them is freed.
    ~FrameAudioBuffer() override { av_frame_free(&_frame); }

private:
    AVFrame* _frame;
};

// Colour format of RGBA among the player's colour formats.
constexpr uint32_t kSubtitleRgbaColorFormat = 10;

}  // namespace

// ---- video ----

FFmpegVideoDecoder::FFmpegVideoDecoder(const std::shared_ptr<MediaDecoderAssistant>& assistant,
                                       AVCodecContext* codecContext, const AVCodec* codec, int32_t loopFilter)
    : FFmpegMediaDecoder(assistant, codecContext, codec), _loopFilter(loopFilter) {
    (void)_loopFilter;
}

// Folds any non-negative result of the base into 0, so callers see either 0 or a negative error.
int32_t FFmpegVideoDecoder::init() {
    const int32_t ret = FFmpegMediaDecoder::init();
    return ret < 0 ? ret : 0;
}

// Without the reset, a picture lacking a timestamp after a seek would be timed onward from the old
// position.
void FFmpegVideoDecoder::flush() {
    FFmpegMediaDecoder::flush();
    _lastOutputTimeUs = INT64_MIN;
}

// Ownership of the frame passes on here: getDecodedBuffer does not free it after this call, so an
// override has to take it over too.
turbo::refcount_ptr<MediaBuffer> FFmpegVideoDecoder::createFFmpegVideoBuffer(AVFrame* frame, int64_t timeUs,
                                                                             int64_t durationUs) {
    return turbo::refcount_ptr<MediaBuffer>(new FFmpegVideoBuffer(frame, timeUs, durationUs));
}

// Offers the waiting packet, then asks for one picture. The receive step runs even without input,
// so pictures the codec held back can still come out on later calls.
turbo::refcount_ptr<MediaBuffer> FFmpegVideoDecoder::getDecodedBuffer() {
    int64_t t = INT64_MIN;
    int64_t d = 0;
    if (_currentInput) {
        t = _currentInput->getTimeUs();
        d = _currentInput->getDurationUs();
        // Seeds the clock from the packet for pictures without a timestamp. A packet at 2,000,000
        // us lasting 40,000 us puts such a first picture at 2,040,000 us.
        if (_lastOutputTimeUs == INT64_MIN) _lastOutputTimeUs = t;
        // EAGAIN means the codec takes no more until a picture is read. The receive below makes
        // that room, and the kept packet is offered again on the next call.
        int ret = avcodec_send_packet(_codecContext, packetOf(_currentInput.get()));
        if (ret != AVERROR(EAGAIN)) {
            // EAGAIN keeps the packet for the next call; anything else uses it up.
            _currentInput = nullptr;
            // End of file from the send is no failure of this packet; the receive step then
            // decides what to answer.
            if (ret == AVERROR_EOF) ret = 0;
            if (ret < 0) return decoderMarker(MediaBuffer::FLAG_ERROR, t, ret);
        }
    }
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) return decoderMarker(MediaBuffer::FLAG_ERROR, t, AVERROR(ENOMEM));
    const int ret = avcodec_receive_frame(_codecContext, frame);
    if (ret < 0) {
        av_frame_free(&frame);
        // Needing more input and being fully drained look the same to the caller: no buffer this
        // time, and no error.
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return decoderMarker(MediaBuffer::FLAG_NO_BUFFER, 0);
        return decoderMarker(MediaBuffer::FLAG_ERROR, t, ret);
    }
    const AVRational tb = _codecContext->pkt_timebase;
    // Microseconds per timestamp unit: a 1/1000 time base gives 1000, so pts 2500 becomes
    // 2,500,000 us.
    const double tick = tb.den != 0 ? static_cast<double>(tb.num) * 1000000.0 / tb.den : 0.0;
    int64_t duration = d;
    // A call without input, or a packet without a length, falls back to the mean input duration:
    // 400,000 us over 10 inputs gives 40,000. Before any input is counted, a default for the codec
    // type stands in, which also avoids dividing by zero.
    if (duration < 1) {
        duration =
            _inputCount >= 1 ? _totalInputDurationUs / _inputCount : defaultFrameDurationUs(_codecContext->codec_type);
    }
    int64_t timeUs = 0;
    const int64_t pts = ffcompat::bestEffortTimestamp(frame);
    if (pts != AV_NOPTS_VALUE) {
        timeUs = static_cast<int64_t>(tick * static_cast<double>(pts));
        // Moves the time from the stream's own clock to one that begins at the stream start:
        // 10,000,000 us with a start of 9,000,000 becomes 1,000,000.
        if (auto assistant = getDecoderAssistant()) timeUs -= assistant->assistantGetStreamStartTimeUs();
    } else {
        // INT64_MIN marks "no time known yet" and must not enter the sum, so the first picture
        // then lands at one duration.
        timeUs = _lastOutputTimeUs == INT64_MIN ? duration : _lastOutputTimeUs + duration;
    }
    turbo::refcount_ptr<MediaBuffer> out = createFFmpegVideoBuffer(frame, timeUs, duration);
    // The time is read back from the buffer because an override may have changed it or returned a
    // marker; markers must not move the clock.
    if (out && out->isDataBuffer()) _lastOutputTimeUs = out->getTimeUs();
    return out;
}

// ---- subtitles ----

FFmpegSubtitleDecoder::FFmpegSubtitleDecoder(const std::shared_ptr<MediaDecoderAssistant>& assistant,
                                             AVCodecContext* codecContext, const AVCodec* codec)
    : FFmpegMediaDecoder(assistant, codecContext, codec) {}

// Defined here because the header only forward-declares the converter, and unique_ptr needs the
// complete type to delete it.
FFmpegSubtitleDecoder::~FFmpegSubtitleDecoder() = default;

// Sets both charset options or neither; with no assistant or no configured charset the codec keeps
// its defaults.
void FFmpegSubtitleDecoder::innerInitOptions(AVDictionaryWrapper& options) {
    auto assistant = getDecoderAssistant();
    if (!assistant) return;
    const std::string charset = assistant->getOptionValue("sub_charenc");
    if (charset.empty()) return;
    options.set("sub_charenc", charset.c_str());
    options.set("sub_charenc_mode", "1");
}

turbo::refcount_ptr<MediaBuffer> FFmpegSubtitleDecoder::getDecodedBuffer() {
    if (!_currentInput) return decoderMarker(MediaBuffer::FLAG_NO_BUFFER, 0);
    // The packet is used up whatever the outcome, so a failing one is not tried again. The local
    // reference keeps the packet and its time available until the return.
    turbo::refcount_ptr<MediaBuffer> input = std::move(_currentInput);
    _currentInput = nullptr;
    AVPacket* packet = packetOf(input.get());
    if (packet == nullptr) return decoderMarker(MediaBuffer::FLAG_NO_BUFFER, 0);
    AVSubtitle subtitle{};
    int got = 0;
    const int ret = avcodec_decode_subtitle2(_codecContext, &subtitle, &got, packet);
    if (ret == AVERROR_EOF) return decoderMarker(MediaBuffer::FLAG_END_OF_STREAM, input->getTimeUs());
    if (ret < 0) return decoderMarker(MediaBuffer::FLAG_ERROR, input->getTimeUs(), ret);
    if (got == 0) return decoderMarker(MediaBuffer::FLAG_NO_BUFFER, 0);
    // sub and out are the same object: out owns it, while sub gives access to the
    // subtitle-specific members.
    auto* sub = new SubtitleBuffer(&subtitle, input->getTimeUs());
    turbo::refcount_ptr<MediaBuffer> out(sub);
    // Nothing may read the AVSubtitle from here on; the bitmap conversion below works from the
    // buffer alone.
    avsubtitle_free(&subtitle);
    if (sub->isGraphicSubtitle()) {
        // Built at the first bitmap subtitle and kept for later ones, so text tracks do not pay
        // for it.
        if (!_converter) {
            _converter =
                std::make_unique<PAL8ToRGBFormatConverter>(0, AV_PIX_FMT_PAL8, kSubtitleRgbaColorFormat, false);
            _converter->init();
        }
        sub->convertBitmap(*_converter, turbo::Size{_codecContext->width, _codecContext->height});
        return out;
    }
    // A text event without items has nothing to show and is reported as no buffer; bitmap
    // subtitles have already returned above.
    if (sub->_items.empty()) return decoderMarker(MediaBuffer::FLAG_NO_BUFFER, 0);
    return out;
}

// ---- audio ----

FFmpegAudioDecoder::FFmpegAudioDecoder(const std::shared_ptr<MediaDecoderAssistant>& assistant,
                                       AVCodecContext* codecContext, const AVCodec* codec)
    : FFmpegMediaDecoder(assistant, codecContext, codec) {}

// Buffers already handed out stay valid, as each holds its own clone of the frame.
FFmpegAudioDecoder::~FFmpegAudioDecoder() { av_frame_free(&_frame); }

// Besides opening the codec, this sets a starting _format from the metadata. bufferFromFrame falls
// back on it when a frame's channel layout cannot be mapped.
int32_t FFmpegAudioDecoder::init() {
    const int32_t ret = FFmpegMediaDecoder::init();
    if (ret < 0) return ret;
    if (auto assistant = getDecoderAssistant()) {
        const MediaMetaData& meta = assistant->assistantGetMetaData();
        int32_t sampleFormat = 0;
        int32_t layout = 0;
        int32_t rate = 0;
        // All three values must be present; a partial set leaves _format untouched instead of
        // mixing known and default values.
        if (meta.getInt32(34, sampleFormat) && meta.getInt32(35, layout) && meta.getInt32(32, rate)) {
            _format.set(static_cast<AudioFormat::AudioSampleFormat>(sampleFormat),
                        static_cast<AudioFormat::AudioChannelLayout>(layout), static_cast<uint32_t>(rate));
        }
    }
    _frame = av_frame_alloc();
    if (_frame == nullptr) return -12;
    if (auto assistant = getDecoderAssistant()) _filter.init(assistant->assistantGetMetaData());
    return 0;
}

// Drops decoded audio not yet handed out and forgets where the last frame ended. The error count,
// the retry flags and the filter are not touched here, so a seek does not restart the count
// towards a retry.
void FFmpegAudioDecoder::flush() {
    FFmpegMediaDecoder::flush();
    _legacy.reset();
    _output.clear();
    _nextFrameTimeUs = INT64_MIN;
}

int64_t FFmpegAudioDecoder::frameTimeUs(int64_t packetTimeUs) const {
    const int64_t pts = ffcompat::bestEffortTimestamp(_frame);
    const AVRational tb = _codecContext->pkt_timebase;
    // An unset time base cannot be used for rescaling, hence the test of both parts. With 1/44100,
    // pts 1024 gives 23,219 us.
    if (pts != AV_NOPTS_VALUE && tb.num > 0 && tb.den > 0) {
        // Exact, cut toward zero.
        int64_t timeUs = av_rescale_q_rnd(pts, tb, AVRational{1, 1000000}, AV_ROUND_ZERO);
        if (auto assistant = getDecoderAssistant()) timeUs -= assistant->assistantGetStreamStartTimeUs();
        return timeUs;
    }
    return _nextFrameTimeUs != INT64_MIN ? _nextFrameTimeUs : packetTimeUs;
}

// Reads the work frame as it is now, so after filtering it measures the filtered frame. 1024
// samples at 48000 Hz give 21,333 us; without a rate or samples the packet's duration is used.
int64_t FFmpegAudioDecoder::frameDurationUs(int64_t packetDurationUs) const {
    if (_frame->sample_rate <= 0 || _frame->nb_samples <= 0) return packetDurationUs;
    return av_rescale(_frame->nb_samples, 1000000, _frame->sample_rate);
}

void FFmpegAudioDecoder::setFilterStr(const std::string& filter) { _filter.setFilterStr(filter); }

// Only parks the arguments; processDetectNoise picks them up with the next decoded frame. A second
// call before that replaces the first.
void FFmpegAudioDecoder::setDetectNoiseArgs(const std::string& args) {
    std::lock_guard lock(_argsMutex);
    _pendingNoiseArgs = args;
}

// Returns the bytes used from the packet, or a negative error. getDecodedBuffer advances through
// the packet by this count, and _frame holds new audio only if *gotFrame is non-zero.
int FFmpegAudioDecoder::decodeOnce(AVPacket* packet, int* gotFrame) {
    return _legacy.decodeAudio(_codecContext, _frame, gotFrame, packet);
}

// Tries the failing packet at each other rate on a throwaway decoder and keeps the first frame
// that comes out. The track's own codec context is not changed, so a success covers this packet
// only.
int FFmpegAudioDecoder::retryWithOtherSampleRates(int failure, AVPacket* packet, int* gotFrame) {
    VLOGW("retry by change sample start, rv:%d", failure);
    _retryStarted = true;
    const int remembered = _codecContext->sample_rate;
    // libavcodec takes no sample rate beside the packet: each rate is tried on
    // a scratch decoder whose AudioSpecificConfig carries that rate.
    int ret = AVERROR_INVALIDDATA;
    for (uint32_t rate : kRetrySampleRates) {
        // The current rate is the one that has been failing, so trying it again would gain
        // nothing.
        if (static_cast<int>(rate) == remembered) continue;
        AVCodecContext* probe = avcodec_alloc_context3(_codec);
        if (probe == nullptr) break;
        probe->sample_rate = static_cast<int>(rate);
        probe->ch_layout = _codecContext->ch_layout;
        probe->pkt_timebase = _codecContext->pkt_timebase;
        // The frequency index straddles the first two bytes, so shorter extradata cannot be
        // patched. The patch goes into a zero-padded copy, which is freed together with the probe.
        if (_codecContext->extradata_size >= 2) {
            probe->extradata = static_cast<uint8_t*>(
                av_mallocz(static_cast<size_t>(_codecContext->extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE));
            if (probe->extradata != nullptr) {
                std::memcpy(probe->extradata, _codecContext->extradata,
                            static_cast<size_t>(_codecContext->extradata_size));
                probe->extradata_size = _codecContext->extradata_size;
                static constexpr uint32_t kIndexRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                             22050, 16000, 12000, 11025, 8000,  7350};
                for (int i = 0; i < 13; ++i) {
                    if (kIndexRates[i] != rate) continue;
                    // 5 bits object type, then the 4-bit sampling frequency index.
                    probe->extradata[0] = static_cast<uint8_t>((probe->extradata[0] & 0xF8) | (i >> 1));
                    probe->extradata[1] = static_cast<uint8_t>((probe->extradata[1] & 0x7F) | ((i & 1) << 7));
                }
            }
        }
        int got = 0;
        if (avcodec_open2(probe, _codec, nullptr) >= 0) {
            ffcompat::LegacyCodec scratch;
            ret = scratch.decodeAudio(probe, _frame, &got, packet);
        }
        avcodec_free_context(&probe);
        // got starts at 0 for each rate, so a result left in ret by an earlier rate cannot pass as
        // success when this probe failed to open.
        if (ret >= 0 && got != 0) {
            VLOGW("retry by change sample success:%u", rate);
            _retrySucceeded = true;
            *gotFrame = got;
            // Reports the whole packet as used, which ends the caller's loop after this frame.
            return packet->size;
        }
    }
    // Blocks further retries for the life of this decoder. The last decode on the track's own
    // context makes the returned error its own, not that of a probe.
    _retryFailed = true;
    ret = decodeOnce(packet, gotFrame);
    VLOGW("retry by change sample error");
    return ret;
}

// Starts a detector when new arguments are waiting, then feeds it the current frame until it
// finishes.
void FFmpegAudioDecoder::processDetectNoise(int64_t timeUs) {
    std::string args;
    {
        std::lock_guard lock(_argsMutex);
        // The swap takes the arguments and clears them in one step, so they are handled once, and
        // parsing runs outside the lock without holding up the setter.
        args.swap(_pendingNoiseArgs);
    }
    auto assistant = getDecoderAssistant();
    if (!args.empty() && assistant) {
        NoiseDetectArgs parsed;
        FFmpegAudioNoiseDetect::parseArgs(args, parsed);
        const MediaMetaData& meta = assistant->assistantGetMetaData();
        int64_t durationUs = 0;
        meta.getInt64(2, durationUs);
        // Media shorter than the minimum start no detector: with a 20 s minimum, a 15 s track is
        // skipped and its arguments are gone. A detector already running carries on; otherwise a
        // new one replaces it.
        if (durationUs >= parsed.minDurationUs) {
            // Without a source from the build, our own estimator measures.
            const NoiseGainSourceFactory factory =
                _noiseFactory ? _noiseFactory : NoiseGainSourceFactory(makeSpectralNoiseGainSource);
            _noiseDetect = std::make_unique<FFmpegAudioNoiseDetect>(meta, parsed, factory);
        }
    }
    if (!_noiseDetect) return;
    _noiseDetectionRan = true;
    _noiseDetect->detectFrame(_frame, timeUs);
    if (_noiseDetect->isFinished()) {
        // The result is stored before the listener hears of it. Dropping the detector then makes
        // later frames return early until new arguments arrive, while the result stays for the
        // statistics.
        _noiseResult = _noiseDetect->getResult();
        if (assistant) assistant->assistantNotifyDetectNoiseResult(_noiseResult.load());
        _noiseDetect.reset();
        VLOGD("FFmpegAudioNoiseDetect detect finish:%f", static_cast<double>(_noiseResult.load()));
    }
}

// Describes the work frame in the player's format, checks its planes, and wraps a reference to it.
// An unusable frame becomes an error marker.
turbo::refcount_ptr<MediaBuffer> FFmpegAudioDecoder::bufferFromFrame(int64_t timeUs, int64_t durationUs) {
    bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(_frame->format)) != 0;
    const uint64_t mask = ffcompat::channelMask(_frame->ch_layout);
    const AudioFormat::AudioChannelLayout layout = FFmpegAudioFormat::toAudioChannelLayout(mask);
    if (layout != AudioFormat::CHANNEL_LAYOUT_NONE) {
        _format.set(FFmpegAudioFormat::toAudioSampleFormat(_frame->format), layout,
                    static_cast<uint32_t>(_frame->sample_rate));
    } else {
        // An unmapped layout keeps the last known _format and is treated as interleaved, with all
        // samples in one plane.
        planar = false;
    }
    const int bytes = av_get_bytes_per_sample(
        static_cast<AVSampleFormat>(FFmpegAudioFormat::fromAudioSampleFormat(_format._sampleFormat)));
    const uint64_t channels = _format.channelCount();
    // Stereo 16-bit interleaved with 1024 samples gives 2 * 1024 * 2 = 4096 bytes; planar float
    // gives 4 * 1024 = 4096 for each plane. Clamping the sample size keeps a negative value from
    // wrapping into a huge unsigned one.
    const uint64_t planeBytes = static_cast<uint64_t>(bytes > 0 ? bytes : 0) *
                                static_cast<uint64_t>(_frame->nb_samples) * (planar ? 1 : channels);
    bool valid = true;
    if (!planar) {
        valid = _frame->linesize[0] != 0;
    } else if (static_cast<int>(channels) != ffcompat::channelCount(_frame->ch_layout)) {
        valid = false;
    } else {
        // The planes must exist and neighbours must lie at least one plane size apart: with a line
        // size of 4096, planes 2048 bytes apart overlap and are refused. The channel counts were
        // compared first so that the loop stays within the frame's planes.
        for (uint64_t c = 0; c < channels && valid; ++c) {
            if (_frame->extended_data[c] == nullptr) valid = false;
            if (valid && c > 0 &&
                std::llabs(static_cast<long long>(_frame->extended_data[c] - _frame->extended_data[c - 1])) <
                    _frame->linesize[0])
                valid = false;
        }
    }
    if (!valid) {
        VLOGW("invalid decoded data, realLineSize=%d", _frame->linesize[0]);
        return decoderMarker(MediaBuffer::FLAG_ERROR, timeUs, -1);
    }
    // Adds a reference instead of copying samples, since _frame is overwritten by the next decode
    // or filter read.
    AVFrame* held = av_frame_clone(_frame);
    if (held == nullptr) return decoderMarker(MediaBuffer::FLAG_ERROR, timeUs, AVERROR(ENOMEM));
    return turbo::refcount_ptr<MediaBuffer>(new FrameAudioBuffer(_format, held, planeBytes, timeUs, durationUs));
}

turbo::refcount_ptr<MediaBuffer> FFmpegAudioDecoder::getDecodedBuffer() {
    // Leftovers of an earlier packet go out first, and the new input stays in _currentInput
    // meanwhile. A packet with three frames thus serves three calls before the next one is
    // decoded.
    if (_output.getDataBufferCount() > 0 || !_output._buffers.empty()) {
        turbo::refcount_ptr<MediaBuffer> queued = _output.getNoBlock();
        if (queued && (queued->getFlags() & MediaBuffer::FLAG_NO_BUFFER) == 0) return queued;
    }
    turbo::refcount_ptr<MediaBuffer> input = std::move(_currentInput);
    _currentInput = nullptr;
    AVPacket* source = packetOf(input.get());
    if (source == nullptr || _frame == nullptr) return decoderMarker(MediaBuffer::FLAG_NO_BUFFER, 0);
    // A view of the packet that advances as bytes are used; the data stay the input's.
    AVPacket* packet = av_packet_clone(source);
    if (packet == nullptr) return decoderMarker(MediaBuffer::FLAG_ERROR, input->getTimeUs(), AVERROR(ENOMEM));
    const int64_t timeUs = input->getTimeUs();
    const int64_t durationUs = input->getDurationUs();
    bool filterActive = false;
    bool produced = false;
    for (;;) {
        int got = 0;
        int ret = decodeOnce(packet, &got);
        if (ret < 0) {
            const AVCodecID id = _codecContext->codec_id;
            // The count is tested before this failure is added, so six failures in a row only arm
            // the retry and the seventh runs it. It is limited to AAC because the rate is patched
            // into the AAC configuration.
            if (_consecutiveErrors >= kRetryAfterErrors && !_retryFailed &&
                (id == AV_CODEC_ID_AAC || id == AV_CODEC_ID_AAC_LATM)) {
                ret = retryWithOtherSampleRates(ret, packet, &got);
            }
            if (ret < 0) {
                // Queued instead of returned, so frames already decoded from this packet still
                // come out ahead of the error.
                _output.put(decoderMarker(MediaBuffer::FLAG_ERROR, timeUs, ret), true);
                _consecutiveErrors += 1;
                break;
            }
        }
        if (got == 0) break;
        // Only a decoded frame ends a run of failures; a packet that yields nothing leaves the
        // count alone.
        _consecutiveErrors = 0;
        const int64_t frameUs = frameTimeUs(timeUs);
        const int64_t frameLengthUs = frameDurationUs(durationUs);
        // Must be worked out before the filter runs, because filtered output overwrites _frame and
        // may differ in length.
        _nextFrameTimeUs = frameUs + frameLengthUs;
        // Runs ahead of the filter, so detection hears the decoder's own output.
        processDetectNoise(frameUs);
        filterActive = false;
        _filter.configFilterIfNeeded();
        if (_filter.hasFilter() && _frame->linesize[0] > 0) {
            filterActive = true;
            const int fed = _filter.addFrame(_frame);
            if (fed < 0) {
                VLOGE("FFmpegAudioFilter add frame fail, ret:%d", fed);
                _output.put(decoderMarker(MediaBuffer::FLAG_ERROR, timeUs, fed), true);
                if (_firstFilterError == 0) _firstFilterError = fed;
                break;
            }
        }
        // One pass without a filter; with one, it reads until getFrame gives a negative result, as
        // a single input may yield no frame or several.
        for (;;) {
            if (filterActive) {
                const int read = _filter.getFrame(_frame);
                if (read < 0) {
                    if (_firstFilterError == 0) _firstFilterError = read;
                    break;
                }
            }
            // Filtered frames from one decoded frame share its start time, but the length is taken
            // anew from each.
            turbo::refcount_ptr<MediaBuffer> out = bufferFromFrame(frameUs, frameDurationUs(durationUs));
            if (ret != 0 && ret < packet->size) {
                VLOGD("biexh, pkt size =%d, rv = %d", packet->size, ret);
                _multiFramesInPacket = true;
            }
            _output.put(out, true);
            produced = true;
            if (!filterActive) break;
        }
        // Steps past the used bytes: 400 of 1000 leaves 600 for another round. A count of 0 ends
        // the loop, which would otherwise spin on the same bytes.
        packet->data += ret;
        packet->size -= ret;
        if (packet->size <= 0 || ret <= 0) break;
    }
    // Once 1, the flag stays 1; 0 is written only while it is still unknown, and later output can
    // raise it to 1.
    if (filterActive && (produced || _filterHadOutput == -1)) _filterHadOutput = produced ? 1 : 0;
    av_packet_free(&packet);
    turbo::refcount_ptr<MediaBuffer> queued = _output.getNoBlock();
    if (queued && (queued->getFlags() & MediaBuffer::FLAG_NO_BUFFER) == 0) return queued;
    return decoderMarker(MediaBuffer::FLAG_NO_BUFFER, 0);
}

// Most figures are reported only when they apply. Values both tested and reported are loaded once,
// so a change on the decode thread cannot come between test and report.
void FFmpegAudioDecoder::getStatData(const std::shared_ptr<VeloraStat>& stat) {
    if (!stat) return;
    const std::string appliedIds = _filter.appliedIds();
    stat->setStat(VeloraStat::STAT_KEY_AUDIO_FILTER_INFO, std::string_view(appliedIds), true);
    if (_filterHadOutput.load() == 0)
        stat->setStat(VeloraStat::STAT_KEY_AUDIO_FILTER_NOT_DATA, std::string_view("1"), true);
    if (const int firstFilterError = _firstFilterError.load(); firstFilterError != 0)
        stat->setStat(VeloraStat::STAT_KEY_AUDIO_FILTER_FIRST_ERROR_CODE, firstFilterError, true);
    // A negative result means none has been measured; the second branch separates a detector that
    // ran without finishing from one that was not started.
    if (const float noise = _noiseResult.load(); noise >= 0) {
        stat->setStat(VeloraStat::STAT_KEY_AUDIO_NOISE_DETECT_RESULT, static_cast<double>(noise), true, 6);
    } else if (_noiseDetectionRan.load()) {
        stat->setStat(VeloraStat::STAT_KEY_AUDIO_NOISE_DETECT_NO_RESULT, std::string_view("1"), true);
    }
    stat->setStat(VeloraStat::STAT_KEY_TMP_MULTIAUDIOFRAMESINAPACKET, _multiFramesInPacket.load() ? 1 : 0, true);
    if (_retryStarted.load())
        stat->setStat(VeloraStat::STAT_KEY_AUDIO_DECODE_CONTINUOUS_ERROR, std::string_view("1"), true);
    if (const int errors = _consecutiveErrors.load(); errors > 0)
        stat->setStat(VeloraStat::STAT_KEY_AUDIO_DECODE_CONTINUOUS_ERROR_COUNT, errors, true);
    // Success takes precedence: if one retry worked and a later one failed, "1" is still reported.
    if (_retrySucceeded.load()) {
        stat->setStat(VeloraStat::STAT_KEY_AUDIO_DECODE_RETRY_BY_CHANGE_SAMPLE_RATE_RESULT, std::string_view("1"),
                      true);
    } else if (_retryFailed.load()) {
        stat->setStat(VeloraStat::STAT_KEY_AUDIO_DECODE_RETRY_BY_CHANGE_SAMPLE_RATE_RESULT, std::string_view("2"),
                      true);
    }
}

}  // namespace velora
