/*
 * Holds what the decoders share: one pending packet, a running average of input durations, and the
 * opening and closing of a libavcodec context. A packet enters through setRawBuffer and stays
 * until the next one replaces it or takeRawBuffer removes it. Until the software decoder's init
 * has opened the context, flush and stop leave the codec alone.
 */
#include "ostreo/r2/src/decoder/media_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
}

#include "ostreo/turbo/log.h"

namespace velora {

AVDictionaryWrapper::~AVDictionaryWrapper() { av_dict_free(&_dict); }

// With flags 0 an existing entry of the same key is overwritten; the dictionary copies both
// strings.
void AVDictionaryWrapper::set(const char* key, const char* value) { av_dict_set(&_dict, key, value, 0); }

std::string AVDictionaryWrapper::get(const char* key) const {
    const AVDictionaryEntry* e = av_dict_get(_dict, key, nullptr, 0);
    return e != nullptr && e->value != nullptr ? std::string(e->value) : std::string();
}

// Values are microseconds; 40000 for video equals 25 pictures a second.
int64_t defaultFrameDurationUs(int codecType) {
    switch (codecType) {
        case AVMEDIA_TYPE_VIDEO:
            return 40000;
        case AVMEDIA_TYPE_AUDIO:
            return 21000;
        case AVMEDIA_TYPE_SUBTITLE:
            return 2000000;
        default:
            return 0;
    }
}

MediaDecoder::MediaDecoder(const std::shared_ptr<MediaDecoderAssistant>& assistant, AVCodecContext* codecContext,
                           const AVCodec* codec)
    : _codecContext(codecContext), _codec(codec), _assistant(assistant) {}

MediaDecoder::~MediaDecoder() = default;

int32_t MediaDecoder::init() { return _codecContext != nullptr ? 0 : -1; }

void MediaDecoder::flush() {
    if (_codecContext != nullptr && avcodec_is_open(_codecContext) > 0) avcodec_flush_buffers(_codecContext);
}

std::string MediaDecoder::getDecoderName() const {
    if (_codecContext == nullptr || _codecContext->codec == nullptr || _codecContext->codec->name == nullptr)
        return "unknown";
    return _codecContext->codec->name;
}

void MediaDecoder::setRawBuffer(const turbo::refcount_ptr<MediaBuffer>& buffer) {
    _currentInput = buffer;
    // A packet without a positive duration still becomes the current input but stays out of the
    // average, so it cannot pull the result down.
    if (buffer && buffer->getDurationUs() > 0) {
        _totalInputDurationUs += buffer->getDurationUs();
        _inputCount += 1;
    }
}

turbo::refcount_ptr<MediaBuffer> MediaDecoder::takeRawBuffer() {
    turbo::refcount_ptr<MediaBuffer> taken = std::move(_currentInput);
    // Clearing explicitly makes a second call return null, whatever the move left behind.
    _currentInput = nullptr;
    return taken;
}

int64_t MediaDecoder::getAverageBufferDurationUs() const {
    // Integer mean: inputs of 40000 and 20000 give 30000.
    if (_inputCount > 0) return _totalInputDurationUs / _inputCount;
    return _codecContext != nullptr ? defaultFrameDurationUs(_codecContext->codec_type) : 0;
}

int32_t FFmpegMediaDecoder::init() {
    const int32_t base = MediaDecoder::init();
    if (base != 0) return base;
    if (_codec == nullptr) {
        VLOGE("missing codec");
        return -1;
    }
    AVDictionaryWrapper options;
    if (_codecContext->codec_type == AVMEDIA_TYPE_VIDEO || _codecContext->codec_type == AVMEDIA_TYPE_AUDIO) {
        // Gone from current libavcodec (frames are always counted); an unknown
        // option is left in the dictionary and ignored.
        options.set("refcounted_frames", "1");
    }
    options.set("threads", "auto");
    // Runs after the defaults, so a derived decoder can overwrite "threads" as well as add
    // entries.
    innerInitOptions(options);
    // Takes the dictionary's address because the call replaces it with the options it did not use;
    // the wrapper frees those on return.
    const int ret = avcodec_open2(_codecContext, _codec, options.address());
    if (ret < 0) VLOGW("avcodec_open2 failed for codec_id = %d", static_cast<int>(_codecContext->codec_id));
    return ret;
}

void FFmpegMediaDecoder::stop() {
    // avcodec_close is deprecated but still the only way to close a context
    // that the track keeps and frees itself.
    if (_codecContext != nullptr && avcodec_is_open(_codecContext) > 0) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        // Once closed, the context no longer counts as open, so a repeated stop does nothing.
        avcodec_close(_codecContext);
#pragma GCC diagnostic pop
    }
}

}  // namespace velora
