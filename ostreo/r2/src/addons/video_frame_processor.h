#pragma once

// Turns video frames into image files: the base of the GIF recorder and the
// JPEG writer. A processor reads its output size from a parameter text of
// "key=value;" items and runs the per-frame work either on its own looper
// "velora_VProcessor" (asynchronous) or in the caller's thread (synchronous).
// Always owned by a shared pointer: queued work and the release hold one.
// The renderer side (constructor, attemptToProcessFrame, processFrame,
// release) is one thread; onProcessFrame and onRelease run on the looper.
//
//   auto jpg = std::make_shared<JpgGenerator>(AV_PIX_FMT_RGBA, w, h, dir, "interval=500;", false);
//   if (jpg->attemptToProcessFrame(ptsUs)) jpg->processFrame(buffer);
//   jpg->release();

#include <cstdint>
#include <memory>
#include <string>

#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/r2/src/buffer/media_buffer_queue.h"
#include "ostreo/turbo/refcount_ptr.h"
#include "ostreo/turbo/task_queue.h"

struct AVFrame;

namespace r2 {

class VideoFrameProcessor {
public:
    static constexpr const char* kLooperName = "velora_VProcessor";
    static constexpr uint64_t kMaxQueuedFrames = 3;
    // Without any size given the images are this many pixels high.
    static constexpr int kDefaultOutputHeight = 480;

    struct Size {
        int width = 0;
        int height = 0;
        bool operator==(const Size&) const = default;
    };

    virtual ~VideoFrameProcessor();
    VideoFrameProcessor(const VideoFrameProcessor&) = delete;
    VideoFrameProcessor& operator=(const VideoFrameProcessor&) = delete;

    // Whether the frame at this presentation time should be processed.
    virtual bool attemptToProcessFrame(int64_t ptsUs) = 0;
    virtual std::shared_ptr<VideoFrameProcessor> sharedFromChildThis() = 0;
    // 0 or more on success, negative on failure; never frees the frame.
    virtual int onProcessFrame(AVFrame* frame, int64_t ptsUs) = 0;
    virtual void onRelease() = 0;

    // Synchronous: the result of onProcessFrame. Asynchronous: queues the
    // buffer (waiting while three are queued), posts its work and returns 0.
    int processFrame(const turbo::refcount_ptr<velora::MediaBuffer>& buffer);
    // onRelease at once (synchronous) or after the work in progress; frames
    // still queued are dropped.
    void release();

    int outputWidth() const { return _outputWidth; }
    int outputHeight() const { return _outputHeight; }

    // The value of "key" (e.g. "width=") read with atoi up to the next ";"
    // behind it; 0 when the key is missing or has no ";" after it.
    static int parameterValue(const std::string& params, const std::string& key);
    // The images' size for frames of the source size: a given width keeps
    // the aspect ratio (height made even) unless a height is given too;
    // otherwise the height (480 by default) sets it and the width follows.
    static Size outputSizeFor(int sourceWidth, int sourceHeight, const std::string& params);

protected:
    VideoFrameProcessor(int sourceWidth, int sourceHeight, const std::string& params, bool synchronous);

private:
    void processQueuedFrame();

    velora::MediaBufferQueue _frameQueue;
    int _outputWidth = 0;
    int _outputHeight = 0;
    const bool _synchronous;
    // Last: its tasks hold the processor itself, but a never-released
    // processor detaches here before the members above go.
    turbo::TaskQueue _taskQueue;
};

// The picture a media buffer holds, as a frame the caller frees with
// av_frame_free: a reference to the buffer's own FFmpeg frame, or a view of
// its planes (valid while the buffer lives). None for other buffers.
AVFrame* frameOfBuffer(const velora::MediaBuffer& buffer);

}  // namespace r2
