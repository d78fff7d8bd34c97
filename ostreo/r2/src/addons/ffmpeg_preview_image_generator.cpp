#include "ostreo/r2/src/addons/ffmpeg_preview_image_generator.h"

#include <climits>
#include <cstdlib>
#include <map>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <nlohmann/json.hpp>

#include "ostreo/r2/src/action/velora_action.h"
#include "ostreo/r2/src/action/velora_action_manager.h"
#include "ostreo/r2/src/addons/jpg_generator.h"
#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/task_queue_helper.h"

namespace r2 {

namespace {

// Pixel formats past this are not the decoder's own answer.
constexpr int kLastKnownPixelFormat = 360;
// Empty packets fed to get a picture out of a decoder that holds it back.
constexpr int kMaxDrainTries = 10;

std::string requestText(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// atoll and atoi, without their undefined results on overflow.
int64_t requestInt64(const std::string& text) { return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10)); }

int requestInt(const std::string& text) {
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace

FFmpegPreviewImageGenerator::Request FFmpegPreviewImageGenerator::parseRequest(const std::string& json) {
    Request request;
    const nlohmann::json object = nlohmann::json::parse(json, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return request;
    request.id = requestText(object, "id");
    request.path = requestText(object, "path");
    request.timeMs = requestInt64(requestText(object, "time"));
    request.pos = requestInt64(requestText(object, "pos"));
    request.imagePath = requestText(object, "image_path");
    request.width = requestInt(requestText(object, "width"));
    request.height = requestInt(requestText(object, "height"));
    request.key = requestText(object, "key");
    request.iv = requestText(object, "iv");
    return request;
}

int64_t FFmpegPreviewImageGenerator::seekTargetFor(int64_t timeMs, int64_t startTimeUs, int timeBaseNum,
                                                   int timeBaseDen) {
    if (timeBaseNum <= 0 || timeBaseDen <= 0) return 0;
    // A request's time is any 64-bit number: wide arithmetic, then held
    // inside int64, where the plain formula would overflow.
    const __int128 start = startTimeUs > 0 ? startTimeUs : 0;
    const __int128 value = static_cast<__int128>(timeBaseDen) * (start + static_cast<__int128>(timeMs) * 1000) /
                           (static_cast<__int128>(timeBaseNum) * 1000000);
    if (value > INT64_MAX) return INT64_MAX;
    if (value < INT64_MIN) return INT64_MIN;
    return static_cast<int64_t>(value);
}

FFmpegPreviewImageGenerator::FFmpegPreviewImageGenerator(std::string groupId)
    : _groupId(std::move(groupId)),
      _taskQueue(turbo::TaskQueueHelper::getInstance().createTaskQueue(kLooperName, false, false)) {}

FFmpegPreviewImageGenerator::~FFmpegPreviewImageGenerator() {
    _taskQueue.detachFromLooper(TURBO_HERE);
    closeInput();
}

void FFmpegPreviewImageGenerator::generatePreviewImageAsync(const std::string& request) {
    if (request.empty()) return;
    generatePreviewImageAsync(parseRequest(request));
}

void FFmpegPreviewImageGenerator::generatePreviewImageAsync(const Request& request) {
    ++_requestCount;
    _taskQueue.start();
    _taskQueue.post(TURBO_HERE, [self = shared_from_this(), request] {
        ++self->_runCount;
        self->generatePreviewImage(request);
    });
}

void FFmpegPreviewImageGenerator::generatePreviewImage(const Request& request) {
    int result = 0;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    if (_stopped.load()) return;
    result = initInputIfNeeded(request.path, request.key, request.iv);
    if (result < 0) {
        VLOGD("init input error");
    } else {
        if (_stopped.load()) return;
        result = readKeyPacket(request.timeMs, request.pos, &packet);
        if (result < 0) {
            VLOGD("readKeyPacket error");
        } else {
            if (_stopped.load()) {
                av_packet_free(&packet);
                return;
            }
            const int decoded = decodeKeyPacket(packet, &frame);
            if (decoded < 0) {
                VLOGD("decodeKeyPacket error:%d", decoded);
                result = kErrorNoPicture;
            } else {
                if (_stopped.load()) {
                    av_frame_free(&frame);
                    av_packet_free(&packet);
                    return;
                }
                // The frame goes to the image step, which frees it.
                result = generateImage(frame, request.imagePath, request.width, request.height);
                if (result < 0) VLOGD("generateImage error");
            }
        }
    }
    if (result != AVERROR_EXIT) {
        _lastSucceeded = result == 0;
        // Recorded before the application hears of it, so figures asked for
        // after the result already hold it.
        if (result != 0) _lastError.store(result);
        notifyGenerateImageResult(request.id, result);
    }
    av_packet_free(&packet);
}

int FFmpegPreviewImageGenerator::initInputIfNeeded(const std::string& path, const std::string& key,
                                                   const std::string& iv) {
    const std::string location = key.empty() ? path : "crypto:/" + path;
    if (location == _currentInput && _lastSucceeded) return 0;
    closeInput();
    _currentInput = location;
    _lastSucceeded = false;

    AVDictionary* options = nullptr;
    if (!key.empty()) av_dict_set(&options, "key", key.c_str(), 0);
    if (!iv.empty()) av_dict_set(&options, "iv", iv.c_str(), 0);
    av_dict_set(&options, "ignore_file_size_check", "1", 0);
    auto fail = [this, &options](int result) {
        av_dict_free(&options);
        avcodec_free_context(&_codecContext);
        avformat_close_input(&_inputContext);
        _codec = nullptr;
        _videoStream = nullptr;
        _videoStreamIndex = -1;
        return result;
    };

    _inputContext = avformat_alloc_context();
    if (_inputContext == nullptr) return fail(AVERROR(ENOMEM));
    if (!_interruptOpaque) _interruptOpaque = std::make_unique<PreviewImageGeneratorOpaque>(weak_from_this());
    _inputContext->interrupt_callback.callback = &FFmpegPreviewImageGenerator::interruptCallback;
    _inputContext->interrupt_callback.opaque = static_cast<InterruptCallbackOpaque*>(_interruptOpaque.get());
    ++_openCount;
    // The build-specific option is left over here; the dictionary is freed.
    int ret = avformat_open_input(&_inputContext, location.c_str(), nullptr, &options);
    if (ret < 0) {
        VLOGD("openinput:%d", ret);
        return fail(ret);
    }
    ret = avformat_find_stream_info(_inputContext, nullptr);
    if (ret < 0) {
        VLOGD("avformat_find_stream_info:%d", ret);
        return fail(ret);
    }
    for (unsigned i = 0; i < _inputContext->nb_streams; ++i) {
        AVStream* stream = _inputContext->streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            _videoStream = stream;
            _videoStreamIndex = static_cast<int>(i);
        } else {
            stream->discard = AVDISCARD_ALL;
        }
    }
    if (_videoStream == nullptr) {
        VLOGD("ERROR_NO_VIDEO_STREAM");
        return fail(kErrorNoVideoStream);
    }
    _codecContext = avcodec_alloc_context3(nullptr);
    if (_codecContext == nullptr) return fail(kErrorNoDecoderContext);
    ret = avcodec_parameters_to_context(_codecContext, _videoStream->codecpar);
    if (ret < 0) return fail(ret);
    _codec = avcodec_find_decoder(_codecContext->codec_id);
    if (_codec == nullptr) {
        VLOGD("ERROR_FIND_CODEC_NONE");
        return fail(kErrorNoDecoder);
    }
    ret = avcodec_open2(_codecContext, _codec, nullptr);
    if (ret < 0) return fail(ret);
    av_dict_free(&options);
    return ret;
}

int FFmpegPreviewImageGenerator::readKeyPacket(int64_t timeMs, int64_t pos, AVPacket** packetOut) {
    if (_inputContext == nullptr || _videoStream == nullptr || _videoStreamIndex < 0) {
        VLOGD("param error");
        return kErrorMissingInput;
    }
    if (pos > 0) {
        // The byte hint is for demuxers that take it; others have no such option.
        (void)av_opt_set_int(_inputContext, "seek_byte", pos, AV_OPT_SEARCH_CHILDREN);
        const int64_t startUs = _inputContext->start_time != AV_NOPTS_VALUE ? _inputContext->start_time : 0;
        const int64_t target = seekTargetFor(timeMs, startUs, _videoStream->time_base.num, _videoStream->time_base.den);
        const int ret = av_seek_frame(_inputContext, _videoStreamIndex, target, 0);
        if (ret < 0) {
            VLOGD("av_seek_frame error:%d", ret);
            return ret;
        }
    }
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) return AVERROR(ENOMEM);
    for (;;) {
        const int ret = av_read_frame(_inputContext, packet);
        if (ret == AVERROR_EOF) {
            VLOGD("av_read_frame:eof");
            av_packet_free(&packet);
            return ret;
        }
        if (ret < 0) {
            VLOGD("av_read_frame:%d", ret);
            av_packet_free(&packet);
            return ret;
        }
        if (packet->stream_index == _videoStreamIndex && (packet->flags & AV_PKT_FLAG_KEY) != 0) break;
        av_packet_unref(packet);
    }
    *packetOut = packet;
    return 0;
}

int FFmpegPreviewImageGenerator::decodeKeyPacket(AVPacket* packet, AVFrame** frameOut) {
    if (packet == nullptr || _codecContext == nullptr) {
        VLOGD("param error");
        return kErrorMissingInput;
    }
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) return AVERROR(ENOMEM);
    int gotPicture = 0;
    int ret = _legacy.decodeVideo(_codecContext, frame, &gotPicture, packet);
    // A decoder that holds pictures back gives them up when drained.
    AVPacket* empty = av_packet_alloc();
    for (int tries = 0; gotPicture == 0 && ret >= 0 && empty != nullptr && tries < kMaxDrainTries; ++tries) {
        empty->stream_index = _videoStreamIndex;
        ret = _legacy.decodeVideo(_codecContext, frame, &gotPicture, empty);
    }
    av_packet_free(&empty);
    // The next request starts clean.
    avcodec_flush_buffers(_codecContext);
    _legacy.reset();
    if (gotPicture != 0 && ret >= 0) {
        *frameOut = frame;
        return 0;
    }
    VLOGD("avcodec_decode_video2:%d, gotPicture:%d", ret, gotPicture);
    av_frame_free(&frame);
    return ret < -1 ? ret : -1;
}

int FFmpegPreviewImageGenerator::generateImage(AVFrame* frame, const std::string& imagePath, int width, int height) {
    if (frame == nullptr || _videoStream == nullptr) {
        VLOGD("param error");
        av_frame_free(&frame);
        return kErrorMissingInput;
    }
    // Only items closed by ";" count: the width sets the size, the height
    // follows the picture.
    const std::string params = "width=" + std::to_string(width) + ";height=" + std::to_string(height);
    const size_t slash = imagePath.rfind('/');
    if (slash == std::string::npos || slash + 1 == imagePath.size()) {
        VLOGD("targetFilePath error");
        av_frame_free(&frame);
        return kErrorNoPicture;
    }
    int pixelFormat = frame->format;
    if (pixelFormat < 0 || pixelFormat > kLastKnownPixelFormat) pixelFormat = _videoStream->codecpar->format;
    if (pixelFormat < 0) {
        av_frame_free(&frame);
        return kErrorNoPixelFormat;
    }
    auto generator = std::make_shared<JpgGenerator>(pixelFormat, frame->width, frame->height,
                                                    imagePath.substr(0, slash), params, true);
    generator->setFileName(imagePath.substr(slash + 1));
    int result = 0;
    {
        turbo::refcount_ptr<velora::MediaBuffer> buffer(new velora::FFmpegVideoBuffer(frame, 0, 0));
        result = generator->processFrame(buffer);
    }
    generator->release();
    return result;
}

void FFmpegPreviewImageGenerator::notifyGenerateImageResult(const std::string& id, int result) {
    if (!_resultAction) {
        _resultAction =
            VeloraActionManager::getInstance().getAction(_groupId, d2::VeloraActionTypeDefinitions::NOTIFY_PREVIEW);
    }
    if (result == 0) {
        ++_successCount;
    } else {
        ++_failureCount;
    }
    if (_resultAction) {
        std::map<std::string, std::string> values{{"type", "generate"}, {"id", id}, {"result", std::to_string(result)}};
        _resultAction->execute(&values, nullptr);
    }
}

void FFmpegPreviewImageGenerator::onCollectStat(const std::shared_ptr<velora::VeloraStat>& stat) {
    if (!stat || _requestCount.load() < 1) return;
    using velora::VeloraStat;
    stat->setStat(VeloraStat::STAT_KEY_GENERATE_PREVIEW_IMAGE_ERROR_CODE, _lastError.load(), true);
    stat->setStat(VeloraStat::STAT_KEY_PREVIEW_IMAGE_GENERATOR_COUNT, _requestCount.load(), true);
    stat->setStat(VeloraStat::STAT_KEY_PREVIEW_IMAGE_GENERATOR_INNER_COUNT, _runCount.load(), true);
    if (_successCount.load() > 0) {
        stat->setStat(VeloraStat::STAT_KEY_PREVIEW_IMAGE_GENERATOR_SUCCEED_COUNT, _successCount.load(), true);
    }
    if (_failureCount.load() > 0) {
        stat->setStat(VeloraStat::STAT_KEY_PREVIEW_IMAGE_GENERATOR_FAILED_COUNT, _failureCount.load(), true);
    }
}

void FFmpegPreviewImageGenerator::stop() {
    _stopped.store(true);
    // Drops waiting requests and waits for the one running, whose reads end
    // through the interrupt callback.
    _taskQueue.detachFromLooper(TURBO_HERE);
    closeInput();
}

void FFmpegPreviewImageGenerator::closeInput() {
    avcodec_free_context(&_codecContext);
    avformat_close_input(&_inputContext);
    _legacy.reset();
    _codec = nullptr;
    _videoStream = nullptr;
    _videoStreamIndex = -1;
    _interruptOpaque.reset();
}

int FFmpegPreviewImageGenerator::interruptCallback(void* opaque) {
    if (opaque == nullptr) return 0;
    auto* base = static_cast<InterruptCallbackOpaque*>(opaque);
    if (base->getType() != PreviewImageGeneratorOpaque::kType) return 0;
    auto generator = static_cast<PreviewImageGeneratorOpaque*>(base)->generator.lock();
    return generator && generator->_stopped.load() ? 1 : 0;
}

}  // namespace r2
