/*
 * Works out the image size, then brings each media buffer to the subclass's onProcessFrame as an
 * AVFrame. In asynchronous use an accepted buffer goes into the queue together with one posted
 * task, and a task takes at most one buffer out, so the two keep step. Releasing detaches the task
 * queue; from then on processFrame refuses buffers.
 */
#include "ostreo/r2/src/addons/video_frame_processor.h"

#include <climits>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
}

#include "ostreo/turbo/log.h"
#include "ostreo/turbo/looper.h"

namespace r2 {

namespace {

// A rescaled side: rounded to nearest, made even when not negative, and
// kept inside int (a huge given side must not wrap).
int evenScaled(int64_t side, int64_t numerator, int64_t denominator) {
    int64_t value = av_rescale(side, numerator, denominator);
    if (value == INT64_MIN) value = 0;  // av_rescale's answer for a zero denominator
    if (value >= 0 && value % 2 != 0) ++value;
    // INT_MAX is odd, so the cap one below it keeps the side even.
    if (value > INT_MAX - 1) value = INT_MAX - 1;
    if (value < INT_MIN) value = INT_MIN;
    return static_cast<int>(value);
}

}  // namespace

int VideoFrameProcessor::parameterValue(const std::string& params, const std::string& key) {
    // Plain substring search where the first hit wins: in "maxwidth=10;width=20;" the key "width="
    // reads 10, so a new key must not end in an existing one.
    const size_t at = params.find(key);
    if (at == std::string::npos) return 0;
    const size_t begin = at + key.size();
    const size_t end = params.find(';', begin);
    if (end == std::string::npos) return 0;
    return std::atoi(params.substr(begin, end - begin).c_str());
}

VideoFrameProcessor::Size VideoFrameProcessor::outputSizeFor(int sourceWidth, int sourceHeight,
                                                             const std::string& params) {
    Size size{parameterValue(params, "width="), parameterValue(params, "height=")};
    if (size.width > 0) {
        if (size.height >= 1) return size;
        // For a 1920x1080 source "width=720;" gives 405, raised to 406.
        size.height = evenScaled(sourceHeight, size.width, sourceWidth);
    } else {
        // Negative values count as not given. With no size, a 1920x1080 source gives a width of
        // 853.3, rounded to 853 and raised to 854.
        if (size.height < 1) size.height = kDefaultOutputHeight;
        size.width = evenScaled(sourceWidth, size.height, sourceHeight);
    }
    VLOGI("adjusted out dimension to %dx%d", size.width, size.height);
    return size;
}

VideoFrameProcessor::VideoFrameProcessor(int sourceWidth, int sourceHeight, const std::string& params, bool synchronous)
    : _frameQueue(kMaxQueuedFrames, 0, 0),
      _synchronous(synchronous),
      _taskQueue(synchronous ? nullptr : turbo::Looper::create(kLooperName, 0)) {
    const Size size = outputSizeFor(sourceWidth, sourceHeight, params);
    _outputWidth = size.width;
    _outputHeight = size.height;
    if (!_synchronous && !_taskQueue.isDetached()) _taskQueue.start();
}

VideoFrameProcessor::~VideoFrameProcessor() = default;

int VideoFrameProcessor::processFrame(const turbo::refcount_ptr<velora::MediaBuffer>& buffer) {
    if (!buffer) return -1;
    if (_synchronous) {
        // Null when the buffer holds no picture; onProcessFrame has to cope with that, and
        // av_frame_free accepts it.
        AVFrame* frame = frameOfBuffer(*buffer);
        const int result = onProcessFrame(frame, buffer->getTimeUs());
        av_frame_free(&frame);
        return result;
    }
    // Nothing takes frames off the queue once released.
    if (_taskQueue.isDetached()) return -1;
    // Queued before the task is posted, so the task finds its buffer.
    _frameQueue.put(buffer);
    _taskQueue.post(TURBO_HERE, [self = sharedFromChildThis()] { self->processQueuedFrame(); });
    return 0;
}

void VideoFrameProcessor::processQueuedFrame() {
    turbo::refcount_ptr<velora::MediaBuffer> buffer = _frameQueue.getNoBlock();
    // An empty queue answers a marker buffer.
    if (!buffer || !buffer->isDataBuffer()) return;
    // The frame may only view the buffer's planes, so the local buffer reference has to outlive
    // it. The result of onProcessFrame is dropped here: failures do not reach the caller of
    // processFrame.
    AVFrame* frame = frameOfBuffer(*buffer);
    onProcessFrame(frame, buffer->getTimeUs());
    av_frame_free(&frame);
}

void VideoFrameProcessor::release() {
    if (_synchronous) {
        onRelease();
        return;
    }
    // The finalizer holds the processor, so it survives until onRelease has run even if its owner
    // lets go at once.
    _taskQueue.detachFromLooperWithFinalizer(TURBO_HERE, [self = sharedFromChildThis()] { self->onRelease(); });
}

AVFrame* frameOfBuffer(const velora::MediaBuffer& buffer) {
    const auto* video = dynamic_cast<const velora::FFmpegVideoBuffer*>(&buffer);
    if (video == nullptr) return nullptr;
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) return nullptr;
    if (video->_frame != nullptr) {
        // On failure av_frame_free also sets the pointer to null, so the return below answers
        // none.
        if (av_frame_ref(frame, video->_frame) < 0) av_frame_free(&frame);
        return frame;
    }
    if (video->_planes[0] == nullptr) {
        av_frame_free(&frame);
        return nullptr;
    }
    // Only pointers are copied and no buffer reference is set, so freeing the frame leaves the
    // pixels alone.
    for (int i = 0; i < 4; ++i) {
        frame->data[i] = video->_planes[i];
        frame->linesize[i] = video->_lineSizes[i];
    }
    frame->width = static_cast<int>(video->_width);
    frame->height = static_cast<int>(video->_height);
    frame->format = video->_pixFmt;
    return frame;
}

}  // namespace r2
