// The drawing add-ons of the GL video consumer: the subtitle overlay, and the
// read-backs of drawn pictures for JPEG cuts, GIF recordings and the
// black-border search. Everything here runs on the render loop, inside the
// drawing pass (render lock held, context current) or as posted tasks.

#include <GLES2/gl2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

#include "ostreo/d2/gl/gl_frame_buffer.h"
#include "ostreo/d2/gl/gl_subtitle_renderer.h"
#include "ostreo/d2/gl/gl_video_consumer.h"
#include "ostreo/r2/src/addons/black_margin_detector.h"
#include "ostreo/r2/src/addons/gif_encoder.h"
#include "ostreo/r2/src/addons/jpg_generator.h"
#include "ostreo/r2/src/buffer/media_meta_data.h"
#include "ostreo/r2/src/consumer/media_player.h"
#include "ostreo/turbo/log.h"

namespace d2 {

namespace {

// The longest side that is read back unscaled for the black-border search. A larger picture is
// first blitted down to fit, which keeps both the pixel read and the scan small.
constexpr int32_t kBlackMarginSampleMax = 240;

// An absent key reads as 0, just like a stored 0, so a stream without a rotation entry counts as
// not turned.
int32_t captureMetaInt(const velora::MediaMetaData& metadata, uint32_t key) {
    int32_t value = 0;
    return metadata.getInt32(key, value) ? value : 0;
}

// The stream's picture size as shown: swapped for a quarter turn.
void captureOrientedSize(const velora::MediaMetaData& metadata, int32_t& width, int32_t& height) {
    width = captureMetaInt(metadata, velora::MediaMetaData::KEY_CODED_WIDTH);
    height = captureMetaInt(metadata, velora::MediaMetaData::KEY_CODED_HEIGHT);
    const int32_t rotation = captureMetaInt(metadata, velora::MediaMetaData::KEY_ROTATION);
    // Any other value, including the 0 of a missing key, keeps the order: 64x32 with rotation 90
    // becomes 32x64, with 180 it stays 64x32.
    if (rotation == 90 || rotation == 270) std::swap(width, height);
}

// An odd value goes up by one (135 gives 136) and an even one stays.
int32_t evenCeil(int32_t value) { return value % 2 == 0 ? value : value + 1; }

}  // namespace

// Nothing is changed on the calling thread: the source is moved into a task, which swaps it in on
// the render loop under the render lock.
void GLVideoConsumer::setSubtitleBufferSource(std::shared_ptr<velora::SubtitleBufferSource> source) {
    if (!_taskQueue.isDetached()) _taskQueue.start();
    _taskQueue.postInternal(TURBO_HERE, velora::TASK_IDENTITY_CONTROL, false, nullptr,
                            &GLVideoConsumer::onSetSubtitleBufferSource, this, std::move(source));
}

// Only marks the overlay stale. It is rebuilt in renderSubtitles, where the context is current and
// the picture size is known; this task has neither. A null source is valid: the next pass drops
// the overlay and makes no other.
void GLVideoConsumer::onSetSubtitleBufferSource(std::shared_ptr<velora::SubtitleBufferSource> source) {
    std::lock_guard renderLock(_renderMutex);
    _subtitleSource = std::move(source);
    _subtitleRendererStale = true;
}

// Draws into the back frame buffer over what it already holds, so the picture itself has to be
// there first.
void GLVideoConsumer::renderSubtitles(velora::VideoBuffer& frame) {
    const int32_t width = _backFrameBuffer->getWidth();
    const int32_t height = _backFrameBuffer->getHeight();
    // An overlay is laid out for the size given to its init, so a picture of another size needs a
    // new one.
    if (_subtitleRenderer && (_subtitleRenderer->getWidth() != width || _subtitleRenderer->getHeight() != height)) {
        _subtitleRendererStale = true;
    }
    // The flag is cleared even when there is no source or init fails. A failed overlay is
    // therefore not tried again on every frame, and frames simply go on without subtitles.
    if (_subtitleRendererStale) {
        _subtitleRenderer.reset();
        if (_subtitleSource) {
            auto overlay = std::make_unique<GLSubtitleRenderer>(_options.textRendererMaker);
            if (overlay->init(_subtitleSource, width, height, shouldRenderToScreen())) {
                _subtitleRenderer = std::move(overlay);
            }
        }
        _subtitleRendererStale = false;
    }
    if (!_subtitleRenderer) return;
    _backFrameBuffer->bind(GL_FRAMEBUFFER);
    _subtitleRenderer->renderSubtitleForTimeSpan(frame.getTimeUs(), frame.getDurationUs());
    _backFrameBuffer->unbind(GL_FRAMEBUFFER);
}

void GLVideoConsumer::captureFrame(velora::VideoBuffer& frame) {
    detectBlackMarginsIfNeeded(frame);
    if (_gifEncoder) processVideoFrame(_gifEncoder, frame);
    if (_jpgGenerator) processVideoFrame(_jpgGenerator, frame);
}

// The path is copied into a string before posting, since the caller's pointer need not outlive
// this call. Null becomes the empty string, which onJpgCut takes as the order to stop.
void GLVideoConsumer::postJpgCut(const char* path, std::string info) {
    _taskQueue.postInternal(TURBO_HERE, velora::TASK_IDENTITY_CONTROL, false, nullptr, &GLVideoConsumer::onJpgCut, this,
                            std::string(path != nullptr ? path : ""), std::move(info));
}

void GLVideoConsumer::postGifRecord(const char* path, std::string info) {
    _taskQueue.postInternal(TURBO_HERE, velora::TASK_IDENTITY_CONTROL, false, nullptr, &GLVideoConsumer::onGifRecord,
                            this, std::string(path != nullptr ? path : ""), std::move(info));
}

// The caller holds _renderMutex. GL objects can only be deleted with their context current, and
// the tasks calling this run outside the drawing pass, so the context is made current just for the
// reset. The second reset covers a missing context or one that can't be made current, and does
// nothing otherwise. If the other processor is still at work, processVideoFrame makes the buffer
// again for its next picture.
void GLVideoConsumer::releaseCaptureFrameBufferLocked() {
    if (_captureFrameBuffer && _eglContext && makeCurrentOnLoop()) {
        _captureFrameBuffer.reset();
        _eglContext->cancelCurrent();
    }
    _captureFrameBuffer.reset();
}

void GLVideoConsumer::onJpgCut(std::string path, std::string info) {
    std::lock_guard renderLock(_renderMutex);
    // A running generator is released before anything else, so the same task serves to start,
    // replace and stop the cuts.
    if (_jpgGenerator) {
        _jpgGenerator->release();
        _jpgGenerator.reset();
    }
    if (path.empty()) {
        releaseCaptureFrameBufferLocked();
        return;
    }
    int32_t width = 0;
    int32_t height = 0;
    captureOrientedSize(_metaData, width, height);
    // The generator is given the stream's upright size, not the size of the pictures it wants.
    // Those are read at its outputWidth and outputHeight: a 64x32 stream with
    // "width=32;height=16;" is read at 32x16.
    _jpgGenerator = std::make_shared<r2::JpgGenerator>(AV_PIX_FMT_RGBA, width, height, path, info, false);
    VLOGD("cutJpg, dimension:%dx%d, param:%s", width, height, info.c_str());
}

void GLVideoConsumer::onGifRecord(std::string path, std::string info) {
    std::lock_guard renderLock(_renderMutex);
    if (_gifEncoder) {
        _gifEncoder->release();
        _gifEncoder.reset();
    }
    if (path.empty()) {
        releaseCaptureFrameBufferLocked();
        return;
    }
    int32_t width = 0;
    int32_t height = 0;
    captureOrientedSize(_metaData, width, height);
    int64_t packedAspect = 0;
    // 0/1 is FFmpeg's notation for an unknown ratio and stays in place when the key is absent.
    AVRational aspect{0, 1};
    if (_metaData.getInt64(velora::MediaMetaData::KEY_SAMPLE_ASPECT_RATIO, packedAspect)) {
        // The numerator sits in the upper 32 bits and the denominator in the lower:
        // 0x0000000400000003 is 4/3. The value is made unsigned first, so that the shift brings in
        // zeros and not copies of the sign bit.
        aspect.num = static_cast<int32_t>(static_cast<uint64_t>(packedAspect) >> 32);
        aspect.den = static_cast<int32_t>(static_cast<uint64_t>(packedAspect) & 0xffffffffu);
    }
    double fps = 0.0;
    if (!_metaData.getDouble(velora::MediaMetaData::KEY_FRAME_RATE, fps)) fps = 0.0;
    // A fractional rate is rounded up, so 23.976 becomes 24; an unknown rate is passed as 0.
    _gifEncoder = std::make_shared<r2::GifEncoder>(width, height, aspect, AVRational{1, 1},
                                                   static_cast<int>(std::ceil(fps)), path, info);
    VLOGD("recordGif, fps:%f, dimension:%dx%d, sampleAspectRatio:%d/%d, param:%s", fps, width, height, aspect.num,
          aspect.den, info.c_str());
}

void GLVideoConsumer::processVideoFrame(const std::shared_ptr<r2::VideoFrameProcessor>& processor,
                                        velora::VideoBuffer& frame) {
    // Asked before any GL work, so a frame the processor doesn't want costs neither a blit nor a
    // read-back.
    if (!processor->attemptToProcessFrame(frame.getTimeUs())) return;
    const int32_t width = processor->outputWidth();
    const int32_t height = processor->outputHeight();
    // Both processors share the frame buffer; one of another size is made
    // again, since the read takes the frame buffer's size into the
    // processor's picture.
    if (_captureFrameBuffer &&
        (_captureFrameBuffer->getWidth() != width || _captureFrameBuffer->getHeight() != height)) {
        _captureFrameBuffer.reset();
    }
    if (!_captureFrameBuffer) {
        auto made = std::make_unique<GLFrameBuffer>();
        // The new buffer becomes the member only after init succeeds. A failure skips this
        // picture, and the next accepted one tries again.
        if (!made->init(width, height, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE)) return;
        _captureFrameBuffer = std::move(made);
    }
    // The blit also scales, from the drawn picture's size to the processor's.
    if (_backFrameBuffer->getCurrent() != nullptr) {
        _backFrameBuffer->blitToFrameBuffer(_captureFrameBuffer.get(), shouldRenderToScreen());
    }
    turbo::refcount_ptr<velora::VideoBuffer> picture =
        readAsFFmpegVideoBuffer(*_captureFrameBuffer, width, height, frame.getTimeUs());
    if (!picture) return;
    const turbo::refcount_ptr<velora::MediaBuffer> buffer(picture);
    processor->processFrame(buffer);
}

void GLVideoConsumer::detectBlackMarginsIfNeeded(velora::VideoBuffer& frame) {
    // The local reference keeps the detector alive to the end of this call, even after
    // setBlackMarginDetector(nullptr) below.
    std::shared_ptr<velora::BlackMarginDetector> detector = blackMarginDetector();
    if (!detector || !detector->shouldDetect(frame)) return;
    GLFrameBuffer* current = _backFrameBuffer->getCurrent();
    if (current == nullptr) return;
    const int32_t pictureWidth = current->getWidth();
    const int32_t pictureHeight = current->getHeight();
    // A picture of another size (a stream switching resolution) is sampled
    // afresh at its own size.
    if (_blackMarginPrepared &&
        (pictureWidth != _blackMarginPictureWidth || pictureHeight != _blackMarginPictureHeight)) {
        _blackMarginPrepared = false;
        _blackMarginFrameBuffer.reset();
    }
    // The flag is kept apart from the buffer because a small picture needs no scaled buffer:
    // prepared with a null buffer means that the picture is read directly.
    if (!_blackMarginPrepared) {
        _blackMarginPrepared = true;
        _blackMarginPictureWidth = pictureWidth;
        _blackMarginPictureHeight = pictureHeight;
        if (pictureWidth > kBlackMarginSampleMax || pictureHeight > kBlackMarginSampleMax) {
            // One scale serves both sides and keeps the shape: 1280x720 gives 0.1875, hence
            // 240x135, and the odd side goes up to 240x136. A side of exactly 240 is not scaled.
            const float scale =
                static_cast<float>(kBlackMarginSampleMax) / static_cast<float>(std::max(pictureWidth, pictureHeight));
            const int32_t sw = evenCeil(static_cast<int32_t>(static_cast<float>(pictureWidth) * scale));
            const int32_t sh = evenCeil(static_cast<int32_t>(static_cast<float>(pictureHeight) * scale));
            _blackMarginFrameBuffer = std::make_unique<GLFrameBuffer>();
            const bool complete = _blackMarginFrameBuffer->init(sw, sh, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE);
            VLOGI("created scaled GLFrameBuffer, %dx%d, isComplete:%d", sw, sh, complete ? 1 : 0);
        }
    }
    // The incomplete buffer is kept on purpose as a mark of the failure, so init is not repeated
    // for each frame. The search pauses until the picture changes size or the GL objects are
    // released.
    if (_blackMarginFrameBuffer && !_blackMarginFrameBuffer->isComplete()) {
        VLOGW("failed to initialize scaled GLFrameBuffer for detecting black margins");
        return;
    }
    GLFrameBuffer* target = current;
    if (_blackMarginFrameBuffer) {
        current->blitToFrameBuffer(_blackMarginFrameBuffer.get(), shouldRenderToScreen());
        target = _blackMarginFrameBuffer.get();
    }
    // The sample always has the target's size: reading a larger picture into
    // a smaller sample would write past its end.
    if (_blackMarginSample && (static_cast<int32_t>(_blackMarginSample->getWidth()) != target->getWidth() ||
                               static_cast<int32_t>(_blackMarginSample->getHeight()) != target->getHeight())) {
        _blackMarginSample = nullptr;
    }
    if (!_blackMarginSample) {
        auto* sample = new velora::FFmpegVideoBuffer(AV_PIX_FMT_RGBA, static_cast<uint32_t>(target->getWidth()),
                                                     static_cast<uint32_t>(target->getHeight()), frame.getTimeUs(), 0);
        _blackMarginSample = turbo::refcount_ptr<velora::VideoBuffer>(sample);
    }
    auto* sample = static_cast<velora::FFmpegVideoBuffer*>(_blackMarginSample.get());
    // Without pixel memory the sample is dropped, so that the next frame allocates a new one.
    if (sample->_planes[0] == nullptr) {
        _blackMarginSample = nullptr;
        return;
    }
    // The sample is reused from frame to frame, so its time has to be renewed each time.
    sample->_timeUs = frame.getTimeUs();
    if (!target->readPixels(sample->_planes[0])) return;
    velora::MediaPlayer* player = mediaPlayer();
    // The order matters: the picture is measured and stored first, even when there is no player to
    // tell or the search is not finished.
    if (!detector->detectAndSaveResult(*sample) || player == nullptr || !detector->isFinished()) return;
    velora::BlackMarginDetector::DetectBlackMarginResult result = detector->getFinalResult();
    if (result.detected) {
        int32_t frameWidth = static_cast<int32_t>(frame.getWidth());
        int32_t frameHeight = static_cast<int32_t>(frame.getHeight());
        // The drawn sample is upright, so a quarter-turned frame's sides are swapped before the
        // two are compared.
        if (frame._rotationDegrees == 90 || frame._rotationDegrees == 270) std::swap(frameWidth, frameHeight);
        const float ratio = static_cast<float>(sample->getWidth()) / static_cast<float>(frameWidth);
        if (ratio != 1.0f) {
            auto back = [ratio](int value) { return static_cast<int>(std::ceil(static_cast<float>(value) / ratio)); };
            result.rect.left = back(result.rect.left);
            result.rect.top = back(result.rect.top);
            // The rectangle's edges are inclusive pixel positions. Right and bottom are scaled as
            // distances from the far edge: at ratio 0.125, right 229 of 240 lies 10 from the end,
            // which gives 1919 - 80 = 1839. An edge without a border thus lands exactly on the
            // frame's last pixel.
            result.rect.right = (frameWidth - 1) - back(result.width - 1 - result.rect.right);
            result.rect.bottom = (frameHeight - 1) - back(result.height - 1 - result.rect.bottom);
            result.width = frameWidth;
            result.height = frameHeight;
        }
    }
    VLOGI("detect black margins result, score:%f, origBufferSize:%dx%d, result:[%d,%d,%d,%d]",
          static_cast<double>(result.score), result.width, result.height, result.rect.left, result.rect.top,
          result.rect.right, result.rect.bottom);
    player->notifyDetectingBlackMarginResult(result);
    // The answer is given once. Dropping the detector and the sampling state lets a later detector
    // start afresh.
    setBlackMarginDetector(nullptr);
    _blackMarginSample = nullptr;
    _blackMarginFrameBuffer.reset();
    _blackMarginPrepared = false;
}

// The pointers stay set, and onJpgCut or onGifRecord releases the same object again before
// replacing it, so release() has to bear a second call.
void GLVideoConsumer::releaseFrameProcessors() {
    std::lock_guard renderLock(_renderMutex);
    if (_jpgGenerator) _jpgGenerator->release();
    if (_gifEncoder) _gifEncoder->release();
}

// Takes no lock and makes no context current; both are up to the caller. The prepared flag must
// fall together with its buffer, or a large picture would next be read at full size as if it
// needed no scaling.
void GLVideoConsumer::releaseCaptureGLObjects() {
    _blackMarginFrameBuffer.reset();
    _blackMarginPrepared = false;
    _captureFrameBuffer.reset();
}

}  // namespace d2
