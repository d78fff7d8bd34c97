/*
 * Turns decoded frames into one animated GIF. A counter-based gate thins the input; an admitted
 * frame then runs through the filter graph, the encoder and the muxer, and the trailer follows on
 * release. Graph and output are set up lazily, the graph from the first incoming frame and the
 * output from the first filtered one. The flags _initFailed and _released are checked ahead of
 * that path, so a half-built or closed output gets no packets.
 */
#include "ostreo/r2/src/addons/gif_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
}

#include "ostreo/r2/src/decoder/ff_compat.h"
#include "ostreo/r2/src/decoder/ffmpeg_video_filters.h"
#include "ostreo/turbo/log.h"

namespace r2 {

namespace {

// One tick is a hundredth of a second, the unit in which GIF stores frame delays.
constexpr AVRational kGifTimeBase{1, 100};

std::string gifErrorText(int code) {
    char text[64] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace

// Defaults come first, then the cap, so the result lies between 1 and the source rate: 60 over a
// 24 fps source gives 24, 0 over a source of 0 gives 10, and -5 gives 1.
int GifEncoder::expectedFpsFor(const std::string& params, int sourceFps) {
    int fps = parameterValue(params, "fps=");
    if (fps == 0) fps = kDefaultExpectedFps;
    if (sourceFps <= 0) sourceFps = kDefaultSourceFps;
    if (fps > sourceFps) fps = sourceFps;
    if (fps <= 0) fps = 1;
    return fps;
}

GifEncoder::GifEncoder(int width, int height, AVRational sampleAspectRatio, AVRational /*timeBase*/, int sourceFps,
                       std::string outputPath, const std::string& params, bool synchronous)
    : VideoFrameProcessor(width, height, params, synchronous),
      _sampleAspectRatio(sampleAspectRatio),
      _outputPath(std::move(outputPath)),
      _filters(std::make_unique<velora::FFmpegFilters>()),
      _legacy(std::make_unique<velora::ffcompat::LegacyCodec>()),
      _expectedFps(expectedFpsFor(params, sourceFps)),
      _sourceFps(sourceFps > 0 ? sourceFps : kDefaultSourceFps) {
    VLOGD("parameters:%s, fps:%d", params.c_str(), _expectedFps);
}

GifEncoder::~GifEncoder() {
    VLOGD("this:%p", static_cast<void*>(this));
    // A recorder dropped without release still lets go of its FFmpeg objects.
    avcodec_free_context(&_codecContext);
    // No trailer is written here. After onRelease the context is already null and this block is
    // skipped.
    if (_formatContext != nullptr) {
        if ((_formatContext->oformat->flags & AVFMT_NOFILE) == 0) avio_closep(&_formatContext->pb);
        avformat_free_context(_formatContext);
        _formatContext = nullptr;
    }
    // onRelease leaves the packet in place, so this is where it is freed.
    av_packet_free(&_packet);
}

bool GifEncoder::attemptToProcessFrame(int64_t /*ptsUs*/) {
    if (_encoded > 0) {
        // Admits a frame once expected fps * attempts / encoded reaches the source rate; _attempts
        // still excludes the current frame. With 10 of 30 fps, frame 1 passes, frames 2 and 3 give
        // 10 and 20 and are dropped, frame 4 gives 30 and passes, and frame 7 gives 10 * 6 / 2 =
        // 30 and passes.
        const float ratio = static_cast<float>(_attempts) / static_cast<float>(_encoded);
        const float value = static_cast<float>(_expectedFps) * ratio;
        ++_attempts;
        if (value < static_cast<float>(_sourceFps)) return false;
    } else {
        ++_attempts;
    }
    // Counts admitted frames, even if filtering or encoding fails later; _frameIndex counts the
    // packets instead.
    ++_encoded;
    VLOGD("will encode gif frame, attempt:%d, encode:%d, expectedFps:%d, origFps:%d", _attempts, _encoded, _expectedFps,
          _sourceFps);
    return true;
}

int GifEncoder::onProcessFrame(AVFrame* frame, int64_t /*ptsUs*/) {
    if (_released || _filterFailures >= kMaxFilterFailures || _initFailed) {
        VLOGE("GifEncoder is mStoped");  // keep this spelling
        return -1;
    }
    if (frame == nullptr) {
        VLOGE("frame is null");
        return -1;
    }
    if (_outputPath.empty()) {
        VLOGE("No output file path");
        return -1;
    }
    // The filtered frame is owned here and must be freed on every exit below; the incoming one
    // stays with the caller.
    AVFrame* filtered = getFilterFrame(frame);
    if (filtered == nullptr) {
        ++_filterFailures;
        VLOGE("filter faild");
        return -1;
    }
    if (_formatContext == nullptr) {
        const int ret = init(filtered);
        if (ret < 0) {
            VLOGE("Init failed");
            // init can fail with _formatContext already set. Without this flag the next frame
            // would skip init and encode into a partial set-up.
            _initFailed = true;
            av_frame_free(&filtered);
            return ret;
        }
    }
    // Only consecutive failures count towards the limit: two bad frames followed by a good one
    // start again from 0.
    _filterFailures = 0;
    if (_packet == nullptr) _packet = av_packet_alloc();
    if (_packet == nullptr) {
        av_frame_free(&filtered);
        return AVERROR(ENOMEM);
    }
    int gotPacket = 0;
    int ret = _legacy->encodeVideo(_codecContext, _packet, filtered, &gotPacket);
    if (ret < 0) {
        VLOGE("Encode frame failed");
        av_frame_free(&filtered);
        return ret;
    }
    if (gotPacket != 0) {
        // Timestamps come from the packet count, not from the source, so playback is evenly paced.
        // At 10 fps the packets get 0, 10, 20; at 15 fps rounding gives 0, 7, 13, 20.
        const int64_t pts = av_rescale_q(_frameIndex, AVRational{1, _expectedFps}, _codecContext->time_base);
        _packet->pts = pts;
        _packet->dts = pts;
        ++_frameIndex;
        ret = save();
        if (ret < 0) VLOGE("Save file failed");
    }
    av_frame_free(&filtered);
    return ret;
}

AVFrame* GifEncoder::getFilterFrame(AVFrame* frame) {
    AVFrame* out = av_frame_alloc();
    if (out == nullptr) return nullptr;
    // Built once, with the size and format of the first frame; the scale size stays 0x0 when that
    // frame already has the output size.
    if (_filters->_graph == nullptr) {
        int scaleWidth = 0;
        int scaleHeight = 0;
        if (frame->width != outputWidth() || frame->height != outputHeight()) {
            VLOGI("will scale dimension, from %dx%d to %dx%d", frame->width, frame->height, outputWidth(),
                  outputHeight());
            scaleWidth = outputWidth();
            scaleHeight = outputHeight();
        }
        const int ret = _filters->init(_sampleAspectRatio, AVRational{1, 1}, frame->width, frame->height, frame->format,
                                       AV_PIX_FMT_RGB8, scaleWidth, scaleHeight);
        if (ret < 0) {
            // A graph that can't be built stops the recorder at once, without waiting for the
            // failure limit.
            _initFailed = true;
            VLOGE("Init filters failed");
            av_frame_free(&out);
            return nullptr;
        }
    }
    // KEEP_REF leaves the caller's reference intact; without it the buffer source would take the
    // frame over and reset it.
    if (_filters->_source == nullptr || _filters->_sink == nullptr ||
        av_buffersrc_add_frame_flags(_filters->_source, frame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) {
        VLOGE("Buffer src add frame failed");
        av_frame_free(&out);
        return nullptr;
    }
    // Any negative result, AVERROR(EAGAIN) included, becomes null and counts as a filter failure
    // in onProcessFrame.
    if (av_buffersink_get_frame(_filters->_sink, out) < 0) {
        VLOGE("Get frame failed");
        av_frame_free(&out);
        return nullptr;
    }
    return out;
}

int GifEncoder::init(const AVFrame* filtered) {
    AVDictionary* options = nullptr;
    // Captures by reference because avcodec_open2 replaces the dictionary with the options it
    // didn't use; that remainder has to be freed on each exit. Other objects stay in members for
    // onRelease or the destructor.
    auto done = [&options](int result) {
        av_dict_free(&options);
        return result;
    };
    avformat_alloc_output_context2(&_formatContext, nullptr, "gif", _outputPath.c_str());
    if (_formatContext == nullptr) {
        VLOGE("Alloc format Context failed");
        return done(-1);
    }
    _stream = avformat_new_stream(_formatContext, nullptr);
    if (_stream == nullptr) {
        VLOGE("Failed allocating output stream");
        return done(-1);
    }
    _codec = avcodec_find_encoder(AV_CODEC_ID_GIF);
    if (_codec == nullptr) {
        VLOGE("Can't find codec");
        return done(-1);
    }
    _codecContext = avcodec_alloc_context3(_codec);
    if (_codecContext == nullptr) return done(AVERROR(ENOMEM));
    _codecContext->codec_type = AVMEDIA_TYPE_VIDEO;
    _codecContext->codec_id = AV_CODEC_ID_GIF;
    _codecContext->width = filtered->width;
    _codecContext->height = filtered->height;
    // Must match the pixel format that getFilterFrame requests from the graph.
    _codecContext->pix_fmt = AV_PIX_FMT_RGB8;
    _codecContext->time_base = kGifTimeBase;
    av_dict_set(&options, "refcounted_frames", "1", 0);
    av_dict_set(&options, "threads", "auto", 0);
    int ret = avcodec_open2(_codecContext, _codec, &options);
    if (ret != 0) {
        VLOGE("Can't open codec, err:%s", gifErrorText(ret).c_str());
        return done(ret);
    }
    // The muxer reads the stream's parameters while writing the header, so they are copied from
    // the opened encoder first.
    ret = avcodec_parameters_from_context(_stream->codecpar, _codecContext);
    if (ret < 0) return done(ret);
    _stream->time_base = kGifTimeBase;
    if ((_formatContext->oformat->flags & AVFMT_NOFILE) == 0) {
        ret = avio_open(&_formatContext->pb, _outputPath.c_str(), AVIO_FLAG_WRITE);
        if (ret < 0) {
            VLOGE("avio_open failed, err:%s, outputFile:%s", gifErrorText(ret).c_str(), _outputPath.c_str());
            return done(ret);
        }
    }
    ret = avformat_write_header(_formatContext, nullptr);
    if (ret < 0) {
        VLOGE("Writer header failed, err:%s", gifErrorText(ret).c_str());
        return done(ret);
    }
    return done(0);
}

int GifEncoder::save() {
    _packet->stream_index = _stream->index;
    // The muxer may change the stream's time base in avformat_write_header, hence the conversion
    // even though both start as 1/100.
    av_packet_rescale_ts(_packet, _codecContext->time_base, _stream->time_base);
    const int ret = av_interleaved_write_frame(_formatContext, _packet);
    // Leaves the shared packet blank for the next frame.
    av_packet_unref(_packet);
    return ret;
}

void GifEncoder::finish() {
    av_write_trailer(_formatContext);
    VLOGD("Gif finish");
}

void GifEncoder::onRelease() {
    if (_released) return;
    // A trailer is valid only after a successful header, and has to be written before the encoder
    // and the file are closed. If no frame got as far as init, there is no context and nothing to
    // finish.
    if (_formatContext != nullptr && !_initFailed) finish();
    avcodec_free_context(&_codecContext);
    if (_formatContext != nullptr) {
        if ((_formatContext->oformat->flags & AVFMT_NOFILE) == 0) avio_closep(&_formatContext->pb);
        avformat_free_context(_formatContext);
        _formatContext = nullptr;
        // The stream belonged to the context just freed.
        _stream = nullptr;
    }
    _released = true;
    VLOGD("released! %p", static_cast<void*>(this));
}

}  // namespace r2
