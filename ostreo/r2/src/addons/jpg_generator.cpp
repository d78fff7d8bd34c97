/*
 * Saves selected frames as separate image files. A time gate picks frames by their distance from
 * the last cut; for each one a muxer and an encoder are built, used for a single picture and torn
 * down again. Only the scaler is carried over between frames, until release or destruction. An
 * empty _outputDir marks the generator as unusable and makes onProcessFrame refuse its input.
 */
#include "ostreo/r2/src/addons/jpg_generator.h"

#include <sys/time.h>

#include <cstdlib>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "ostreo/r2/src/decoder/ff_compat.h"
#include "ostreo/r2/src/utils/file_utils.h"
#include "ostreo/turbo/log.h"

namespace r2 {

namespace {

constexpr int kJpegBitRate = 400000;

// Milliseconds since the epoch, used in file names: 1700000000 s and 250000 µs give 1700000000250.
int64_t wallClockMs() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

}  // namespace

JpgGenerator::JpgGenerator(int sourcePixelFormat, int width, int height, std::string outputDir,
                           const std::string& params, bool synchronous)
    : VideoFrameProcessor(width, height, params, synchronous),
      _sourcePixelFormat(sourcePixelFormat),
      _outputDir(std::move(outputDir)) {
    const int interval = parameterValue(params, "interval=");
    // A value of 0 keeps the interval the member was initialised with.
    if (interval != 0) _intervalMs = interval;
    // File names are appended directly to this path, so "/t" has to become "/t/".
    if (!_outputDir.empty() && _outputDir.back() != '/') _outputDir += '/';
    if (!_outputDir.empty() && !FileUtils::isDirectory(_outputDir.c_str()) && FileUtils::makeDir(_outputDir) != 0) {
        // onProcessFrame tests for the empty path and returns -1.
        _outputDir.clear();
    }
    VLOGD("params:%s, dimen:%dx%d, interval:%d, path:%s", params.c_str(), width, height, _intervalMs,
          _outputDir.c_str());
}

JpgGenerator::~JpgGenerator() {
    VLOGD("this:%p", static_cast<void*>(this));
    cleanUp(false);
    sws_freeContext(_scaler);
}

bool JpgGenerator::attemptToProcessFrame(int64_t ptsUs) {
    const int64_t timeMs = ptsUs / 1000;
    // While the stored time is 0 the distance test is skipped, which lets a frame through whatever
    // its time.
    if (_lastCutTimeMs != 0) {
        // The absolute distance keeps cuts coming after a jump backwards. With an interval of 1000
        // and a last cut at 5000 ms, a frame at 5900 is refused, while one at 3000 is 2000 away
        // and passes.
        const int64_t distance = timeMs >= _lastCutTimeMs ? timeMs - _lastCutTimeMs : _lastCutTimeMs - timeMs;
        if (distance < _intervalMs) return false;
    }
    // Stored on admission, so a picture that fails later still starts a new interval.
    _lastCutTimeMs = timeMs;
    ++_cutCount;
    VLOGD("will cut frame, count:%d", _cutCount);
    return true;
}

int JpgGenerator::onProcessFrame(AVFrame* frame, int64_t /*ptsUs*/) {
    if (frame == nullptr || _outputDir.empty()) return -1;
    // The extension matters: init lets FFmpeg choose the output format from this name. A fixed
    // _fileName gives the same path for each picture.
    _outputFilePath = _outputDir + (!_fileName.empty() ? _fileName : "snap" + std::to_string(wallClockMs()) + ".jpg");
    int result = init();
    if (result < 0) {
        cleanUp(false);
        return -1;
    }
    // Kept in a local because cleanUp needs the answer. A muxer with AVFMT_NOFILE, such as
    // FFmpeg's image2, opens its files itself and must not be given a pb.
    const bool ownsFile = (_outputFormat->flags & AVFMT_NOFILE) == 0;
    if (ownsFile) {
        result = avio_open(&_formatContext->pb, _outputFilePath.c_str(), AVIO_FLAG_READ_WRITE);
        if (result < 0) {
            VLOGD("Couldn't open output file:[%s]", _outputFilePath.c_str());
            cleanUp(false);
            return result;
        }
    }
    // The header's result does not stop the image: the packet write reports.
    if (avformat_write_header(_formatContext, nullptr) < 0) VLOGD("write header failed:[%s]", _outputFilePath.c_str());
    AVFrame* converted = getFilterFrame(frame);
    if (converted == nullptr) {
        cleanUp(ownsFile);
        return -1;
    }
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) {
        result = AVERROR(ENOMEM);
    } else {
        velora::ffcompat::LegacyCodec legacy;
        int gotPacket = 0;
        result = legacy.encodeVideo(_codecContext, packet, converted, &gotPacket);
        if (result >= 0 && gotPacket != 0) {
            packet->stream_index = _stream->index;
            result = av_interleaved_write_frame(_formatContext, packet);
            // The trailer follows only a successful write, and its result then becomes the
            // method's.
            if (result == 0) result = av_write_trailer(_formatContext);
        }
        av_packet_free(&packet);
    }
    // getFilterFrame may hand back the caller's own frame, which must not be freed here.
    if (converted != frame) av_frame_free(&converted);
    cleanUp(ownsFile);
    return result;
}

// Sets up everything except the file. On failure the members stay partly filled, and the caller
// has to run cleanUp.
int JpgGenerator::init() {
    int ret = avformat_alloc_output_context2(&_formatContext, nullptr, nullptr, _outputFilePath.c_str());
    if (ret < 0 || _formatContext == nullptr) return ret < 0 ? ret : -1;
    _outputFormat = _formatContext->oformat;
    if (_outputFormat == nullptr) return -1;
    // One picture per file name, not a numbered sequence.
    if (_formatContext->priv_data != nullptr) (void)av_opt_set_int(_formatContext->priv_data, "update", 1, 0);
    _stream = avformat_new_stream(_formatContext, nullptr);
    if (_stream == nullptr) return -1;
    _codec = avcodec_find_encoder(_outputFormat->video_codec);
    if (_codec == nullptr) return -1;
    // A size the image helpers refuse would only fail deeper down.
    if (av_image_check_size(static_cast<unsigned>(outputWidth()), static_cast<unsigned>(outputHeight()), 0, nullptr) <
        0) {
        return -1;
    }
    _codecContext = avcodec_alloc_context3(_codec);
    if (_codecContext == nullptr) return -1;
    _codecContext->codec_id = _outputFormat->video_codec;
    _codecContext->codec_type = AVMEDIA_TYPE_VIDEO;
    // getFilterFrame delivers exactly this format and the output size; change them together.
    _codecContext->pix_fmt = AV_PIX_FMT_YUVJ420P;
    _codecContext->width = outputWidth();
    _codecContext->height = outputHeight();
    _codecContext->time_base = AVRational{1, 25};
    _codecContext->bit_rate = kJpegBitRate;
    ret = avcodec_open2(_codecContext, _codec, nullptr);
    if (ret < 0) return ret;
    _stream->time_base = _codecContext->time_base;
    return avcodec_parameters_from_context(_stream->codecpar, _codecContext);
}

AVFrame* JpgGenerator::getFilterFrame(AVFrame* frame) {
    // A frame that names its own format is read in that format: reading its
    // planes in another one could run past them.
    const int sourceFormat = frame->format >= 0 ? frame->format : _sourcePixelFormat;
    if (sourceFormat < 0 || frame->width <= 0 || frame->height <= 0) return nullptr;
    // Already in the encoder's format and size, so the frame is passed on without a copy.
    if (sourceFormat == AV_PIX_FMT_YUVJ420P && frame->width == outputWidth() && frame->height == outputHeight()) {
        return frame;
    }
    AVFrame* out = av_frame_alloc();
    if (out == nullptr) return nullptr;
    out->format = AV_PIX_FMT_YUVJ420P;
    out->width = outputWidth();
    out->height = outputHeight();
    if (av_frame_get_buffer(out, 0) < 0) {
        av_frame_free(&out);
        return nullptr;
    }
    // Reuses the scaler while sizes and formats stay the same, otherwise frees it and creates
    // another. The old pointer may be gone after the call, so the result must be stored even when
    // it is null.
    _scaler = sws_getCachedContext(_scaler, frame->width, frame->height, static_cast<AVPixelFormat>(sourceFormat),
                                   outputWidth(), outputHeight(), AV_PIX_FMT_YUVJ420P, SWS_FAST_BILINEAR, nullptr,
                                   nullptr, nullptr);
    if (_scaler == nullptr) {
        av_frame_free(&out);
        return nullptr;
    }
    sws_scale(_scaler, frame->data, frame->linesize, 0, frame->height, out->data, out->linesize);
    return out;
}

// Works on a set-up of any stage, since the members not reached yet are null. Pass true only if
// avio_open succeeded here.
void JpgGenerator::cleanUp(bool fileOpened) {
    avcodec_free_context(&_codecContext);
    if (_formatContext != nullptr) {
        if (fileOpened) avio_closep(&_formatContext->pb);
        avformat_free_context(_formatContext);
        _formatContext = nullptr;
    }
    // These pointed into the freed context or at FFmpeg's static tables, so they are reset but not
    // freed.
    _outputFormat = nullptr;
    _stream = nullptr;
    _codec = nullptr;
}

void JpgGenerator::onRelease() {
    sws_freeContext(_scaler);
    // Keeps the destructor from freeing it twice; a later frame would simply get a new scaler.
    _scaler = nullptr;
}

}  // namespace r2
