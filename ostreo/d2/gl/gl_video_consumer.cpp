/*
 * Draws decoded frames into an off-screen back frame buffer, copies the picture to the EGL
 * context's output, waits for its time and hands the output to a sink. A frame enters at
 * onMediaBufferReady, is drawn by preRender, paced in onRenderBuffer and published by
 * presentRenderBufferLocked; subtitles, filters, fades and interpolated pictures come in between
 * draw and present. The context is bound for a stretch of GL work and given up after it. Filter,
 * speed and pause calls are posted to the task queue. _renderMutex covers drawing and
 * _controlMutex pausing and presenting; where both are held, _renderMutex is taken first.
 */
#include "ostreo/d2/gl/gl_video_consumer.h"

#include <GLES3/gl3.h>
#include <pthread.h>

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "ostreo/d2/gl/gl_frame_buffer.h"
#include "ostreo/d2/gl/gl_shader.h"
#include "ostreo/d2/gl/gl_hw_video_renderer.h"
#include "ostreo/d2/gl/gl_subtitle_renderer.h"
#include "ostreo/d2/gl/gl_sw_video_renderer.h"
#include "ostreo/d2/gl/gl_util.h"
#include "ostreo/d2/platform/platform_utils.h"
#include "ostreo/r2/src/decoder/media_decoder.h"
#include "ostreo/r2/src/consumer/media_player.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/log.h"

namespace d2 {
namespace {

// Frame size with the rotation applied.
void glcOrientedSize(const velora::VideoBuffer& frame, int32_t& width, int32_t& height) {
    // A 1920x1080 frame turned by 90 or 270 degrees gives 1080x1920; other angles keep the stored
    // order. The back frame buffer is sized from this, not from the raw frame size.
    width = static_cast<int32_t>(frame.getWidth());
    height = static_cast<int32_t>(frame.getHeight());
    if (frame._rotationDegrees == 90 || frame._rotationDegrees == 270) std::swap(width, height);
}

std::string glcThreadName() {
    // Zero-filled, so a failed name lookup yields an empty string instead of stray bytes.
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof(name));
    return name;
}

}  // namespace

// The calculator takes its clock from the member because the parameter has been moved from by
// then. This needs _options to be declared ahead of _fpsCalculator in the class.
GLVideoConsumer::GLVideoConsumer(std::shared_ptr<PresentedFrameSink> sink, GLVideoConsumerOptions options,
                                 std::shared_ptr<const turbo::Clock> syncClock)
    : velora::ThreadedVideoConsumer(std::move(syncClock)),
      _sink(std::move(sink)),
      _options(std::move(options)),
      _fpsCalculator(_options.timingClock) {}

GLVideoConsumer::~GLVideoConsumer() {
    // No render task may run while this part goes away. GL objects left over
    // without a final stop die with their context, which is not made current.
    detachRenderQueue();
}

// Returns a copy made under the lock, so the caller can walk it while the render thread goes on
// counting.
std::map<int32_t, int32_t> GLVideoConsumer::renderErrorCounts() const {
    std::lock_guard lock(_statMutex);
    return _renderErrorCounts;
}

std::vector<std::string> GLVideoConsumer::glThreadNames() const {
    std::lock_guard lock(_statMutex);
    return _glThreadNames;
}

bool GLVideoConsumer::isInterruptedNow() { return _interrupted.load(); }

// Counts the code first and calls the listener once the lock is dropped, so a listener may ask for
// renderErrorCounts without blocking on _statMutex.
void GLVideoConsumer::recordAndReportErrorCode(int32_t code, velora::VideoBuffer& frame) {
    {
        std::lock_guard lock(_statMutex);
        ++_renderErrorCounts[code];
    }
    if (frame._renderEventListener != nullptr) frame._renderEventListener->onRenderError(code);
}

// False means there is no context or the switch failed. After true the context stays bound to this
// thread until cancelCurrent, so a path that leaves early has to give it up itself.
bool GLVideoConsumer::makeCurrentOnLoop() {
    TURBO_ASSERT_ON_LOOP(_taskQueue);
    if (!_eglContext) return false;
    {
        std::lock_guard lock(_statMutex);
        _glThreadNames.push_back(glcThreadName());
    }
    return _eglContext->makeCurrent();
}

void GLVideoConsumer::onMediaBufferReady(turbo::refcount_ptr<velora::MediaBuffer>& buffer) {
    auto* frame = dynamic_cast<velora::VideoBuffer*>(buffer.get());
    // Buffers that are not video leave before any counter moves, so the start and complete counts
    // speak of video frames alone.
    if (frame == nullptr) return;
    // A pre-rendered frame does not start playback. Filters and the high-fps statistic wait for
    // the first frame without that flag, and the bool keeps this to one time.
    if ((frame->getFlags() & GLVideoFrameInterpolator::kFlagPreRender) == 0 && !_playbackStarted) {
        _playbackStarted = true;
        _filterHandler.activateFilters();
        if (_frameInterpolator.isEnabled()) _featureStats.onFeatureActivated(kFeatureHighFpsRendering);
    }
    _fpsCalculator.onRenderStart(frame->getTimeUs());
    // Counted before the drop decision: a dropped frame raises this count but never the complete
    // count, and onCollectStat works with the gap between the two.
    _renderStartCount.fetch_add(1);
    // A pre-render or a seek's landing frame is the picture asked for: a
    // rate that cannot keep up drops the frames in between, never these.
    if (!_options.dropDisabled && !handedAsPreRender() && !handedAsSeekLanding()) {
        bool drop = false;
        if (_fpsCalculator.isRenderingInLowFps()) {
            int64_t masterUs = 0;
            if (std::shared_ptr<velora::AVSync> sync = avSync()) {
                std::lock_guard lock(sync->_mutex);
                if (sync->_mediaPlayer != nullptr) masterUs = sync->_mediaPlayer->getMasterTimeUs();
            }
            // A master below 0 is no clock at all: nothing is late against it.
            const int64_t limitUs = std::min(-2 * frame->getDurationUs(), int64_t{-2000000});
            // The smaller limit is the more patient one. For a 40 ms frame, -80000 loses to
            // -2000000, so the frame has to be more than 2 s behind the master; a 1.5 s frame may
            // be up to 3 s behind.
            if (masterUs >= 0 && frame->getTimeUs() - masterUs < limitUs) drop = true;
        }
        if (!drop && _fpsCalculator.checkDropFrame()) drop = true;
        // A dropped frame is neither drawn nor synced. The smoother is told of the gap, and
        // onRenderEnd still closes the onRenderStart above.
        if (drop) {
            buffer->dropFrame();
            _droppedFrames.fetch_add(1);
            _renderSmoother.noteSkippedPicture();
            _fpsCalculator.onRenderEnd(true);
            return;
        }
    }
    if (onRenderBuffer(buffer, *frame)) {
        _renderCompleteCount.fetch_add(1);
    } else if (!_hadNativeWindow.load()) {
        _failedRendersWithoutWindow.fetch_add(1);
    }
    _fpsCalculator.onRenderEnd(false);
}

// Draws before it waits, so the picture is ready when its time comes. A frame that could not be
// drawn still goes through the sync and is turned away after it. True means the picture was
// presented.
bool GLVideoConsumer::onRenderBuffer(turbo::refcount_ptr<velora::MediaBuffer>& buffer, velora::VideoBuffer& frame) {
    const bool drawn = preRender(frame);
    if (!drawn) {
        VLOGW("preRender failed, interrupted:%d, context:%p, timeUs:%lli", isInterruptedNow() ? 1 : 0,
              static_cast<void*>(_eglContext.get()), static_cast<long long>(frame.getTimeUs()));
    }
    int64_t durationUs = frame.getDurationUs();
    const float speed = playbackSpeed();
    // At double speed a 40000 us frame lasts 20000 us of real time. Speeds within 0.001 of normal
    // skip the division.
    if (std::fabs(speed - 1.0f) > 0.001f) durationUs = static_cast<int64_t>(static_cast<double>(durationUs) / speed);
    int64_t timeUs = frame.getTimeUs();
    if (_frameInterpolator.isEnabled()) {
        // The frame goes out on the interpolated clock when that is close.
        const int64_t clockUs = _frameInterpolator.getInterpolatedClockTimeUs();
        if (std::llabs(frame.getTimeUs() - clockUs) < 2 * frame.getDurationUs()) timeUs = clockUs;
        // The shorter duration wins: a target step of 16666 us replaces a frame duration of 40000
        // us.
        durationUs = std::min(_frameInterpolator.getTargetFrameDurationUs(), durationUs);
    }
    std::shared_ptr<velora::AVSync> sync = avSync();
    _fpsCalculator.onSyncStart();
    // Without a sync there is nothing to pace against, so the drawn frame is not presented. The
    // sync measurement is closed on this exit too.
    if (!sync) {
        _fpsCalculator.onSyncEnd();
        return false;
    }
    const uint32_t decision = sync->sync(timeUs, durationUs, frame.getFlags());
    _fpsCalculator.onSyncEnd();
    // The sync may have waited a long time, so the state is looked at again after it: first the
    // break condition, then the interrupted flag under the sync's own mutex.
    if (decision != velora::AVSync::kPresent || !drawn || shouldBreakAvSync()) return false;
    {
        std::lock_guard lock(sync->_mutex);
        if (sync->_interrupted) return false;
    }
    if (!presentRenderBuffer(frame)) return false;
    // A faded picture must not stay up when no further frame arrives. The clearing task is posted
    // with twice the duration, already scaled by speed, and preRender removes it when the next
    // faded picture is ready.
    if (_smoothEffectShown) {
        _taskQueue.postRepeatedInternal(TURBO_HERE, velora::TASK_IDENTITY_CLEAR_SMOOTH_RENDER_EFFECT, 2 * durationUs, 0,
                                        &GLVideoConsumer::clearSmoothRenderEffect, this);
    }
    onVideoFrameRendered(buffer);
    return true;
}

// Takes the two locks in the order preRender uses; the reverse order could deadlock against it.
// The sink gets the frame's own time, even when the sync above ran on the interpolated clock.
bool GLVideoConsumer::presentRenderBuffer(velora::VideoBuffer& frame) {
    bool presented = false;
    {
        std::lock_guard renderLock(_renderMutex);
        std::lock_guard controlLock(_controlMutex);
        presented = presentRenderBufferLocked(frame, frame.getTimeUs());
    }
    if (!presented) VLOGW("render failed, context:%p", static_cast<void*>(_eglContext.get()));
    return presented;
}

// The caller holds _renderMutex and _controlMutex. Each refusal records its own code, so the
// statistics tell a missing window from a missing or unusable context. On success the context is
// no longer current when this returns.
bool GLVideoConsumer::presentRenderBufferLocked(velora::VideoBuffer& frame, int64_t timeUs) {
    // Set before the checks, so a refused frame counts as handled too and getCurrentVideoFrame
    // does not post it again.
    frame._flags |= kFlagPresented;
    if (!canFlushOrPresentRenderBuffer()) {
        recordAndReportErrorCode(kErrorPresentNotAllowed, frame);
        return false;
    }
    if (!shouldRenderToOffScreenWindow() || isInterruptedNow()) {
        recordAndReportErrorCode(kErrorNoWindow, frame);
        return false;
    }
    if (!_eglContext) {
        recordAndReportErrorCode(kErrorNoContext, frame);
        return false;
    }
    if (!_eglContext->isRenderable()) {
        recordAndReportErrorCode(kErrorNotRenderable, frame);
        return false;
    }
    if (!makeCurrentOnLoop()) {
        VLOGW("makeCurrent failed");
        recordAndReportErrorCode(kErrorMakeCurrent, frame);
        return false;
    }
    _eglContext->presentRenderBuffer();
    PixelBuffer* output = _eglContext->getOutputBuffer();
    noteEglOverReleases();
    _eglContext->cancelCurrent();
    // The context is given up before the sink runs, but both locks are still held. Slow work in
    // the sink therefore delays pause and resume, which need _controlMutex.
    if (_sink && output != nullptr) _sink->onFramePresented(output, timeUs);
    return true;
}

// Leaves the finished picture in the context's output without showing it. It picks the
// from-picture of a fade or blend, makes sure renderer and buffers fit, draws or reuses the
// picture, adds the effects and copies the result. True means the copy worked; the context is
// given up on the way out.
bool GLVideoConsumer::preRender(velora::VideoBuffer& frame) {
    std::lock_guard renderLock(_renderMutex);
    // Cleared for each frame because onRenderBuffer reads it afterwards; a stale true would post a
    // clearing task for a plain picture.
    _smoothEffectShown = false;
    if (isInterruptedNow()) {
        recordAndReportErrorCode(kErrorInterrupted, frame);
        return false;
    }
    bool interpolating = false;
    // Smoothing goes before interpolation, and a frame gets one of them at most. Both need a
    // second buffer of the same size that holds the picture shown last.
    if (_renderSmoother.isEnabled() && _renderSmoother.needSmoothRender(frame)) {
        createBackFrameBufferIfNeeded();
        // Without a second buffer there is no picture to fade from, so the fade is given up and
        // the frame is shown plainly.
        if (!_previousFrameBuffer) {
            _renderSmoother.reset();
        } else if (_backFrameBuffer && !_renderSmoother.hasStartedSmoothRender()) {
            // The picture shown before the jump is where the fade starts.
            std::swap(_backFrameBuffer, _previousFrameBuffer);
            // After the swap the previous buffer holds the last picture and the new frame is drawn
            // into the other one. Later frames of the same fade do not come through here, so its
            // starting picture stays the same.
            _renderSmoother.startSmoothRender(*_previousFrameBuffer->getCurrent());
        }
    } else if (_frameInterpolator.isEnabled() && _frameInterpolator.needInterpolate(frame)) {
        createBackFrameBufferIfNeeded();
        if (_backFrameBuffer && _previousFrameBuffer) {
            // Keep the last picture as the blend's from-frame.
            std::swap(_backFrameBuffer, _previousFrameBuffer);
            interpolating = true;
        }
    }
    // Has to follow the swaps, so that it acts on the buffer that is about to be drawn into.
    if (_backFrameBuffer) _backFrameBuffer->resetFrameBuffers();
    // Reports its own error and comes back with the context unbound, hence the makeCurrentOnLoop
    // after it.
    if (!initRenderFacilitiesIfNeeded(frame)) return false;
    if (!makeCurrentOnLoop()) {
        VLOGW("makeCurrent failed");
        recordAndReportErrorCode(kErrorMakeCurrent, frame);
        return false;
    }
    bool ok = false;
    // The flag keeps a frame that comes round a second time from being given its subtitles and
    // filters twice.
    if ((frame.getFlags() & kFlagDrawn) != 0) {
        // Drawn before: the back frame buffer still holds it.
        ok = copyToOutput();
    } else {
        // The renderer can ask for a new shader through this even though one exists, for example
        // when the shader no longer suits the frame.
        bool recreate = false;
        _renderer->preRender(frame, &recreate);
        if (!_quadShader || recreate) {
            GLVideoRenderer::ShaderParams params(_metaData);
            params.hdrEnabled = isHDREnabled();
            params.outputIsBT2020PQ = _eglContext->isSurfaceUsingBT2020PQColorSpace();
            params.renderToScreen = shouldRenderToScreen();
            _quadShader = _renderer->createShader(frame, params);
            // From here on a failure just leaves ok false instead of returning, so the
            // cancelCurrent at the end still runs.
            if (!_quadShader) recordAndReportErrorCode(kErrorNoShader, frame);
        }
        if (_quadShader) {
            const float width = static_cast<float>(frame.getWidth());
            // Height over width: 1920x1080 gives 0.5625. A width of 0 gives 0 instead of a
            // division by zero.
            _quadShader->updateAspectRatio(width > 0 ? static_cast<float>(frame.getHeight()) / width : 0.0f);
            _backFrameBuffer->bind(GL_FRAMEBUFFER);
            ok = drawFrame(frame);
            _backFrameBuffer->unbind(GL_FRAMEBUFFER);
            // The order matters: filters run after the subtitles, and the capture follows both but
            // comes ahead of the fade and the blend, so it is taken from the back buffer before
            // those effects.
            if (ok) {
                frame._flags |= kFlagDrawn;
                renderSubtitles(frame);
                if (_filterHandler.hasFilters()) {
                    _filterHandler.applyFilters(_eglContext.get(), *_backFrameBuffer,
                                                _fpsCalculator.getExpectedRenderFps(),
                                                _fpsCalculator.getEstimatedRenderFps());
                }
                captureFrame(frame);
                if (_renderSmoother.hasStartedSmoothRender()) {
                    GLFrameBuffer* blend = blendOutput();
                    _smoothEffectShown =
                        blend != nullptr && _renderSmoother.renderSmoothFrame(*_backFrameBuffer->getCurrent(), blend);
                    // Stays true only if the fade was both rendered and copied. After a failure in
                    // either step the plain copy below puts the unfaded picture in the output.
                    if (_smoothEffectShown) _smoothEffectShown = copyToOutput(blend);
                }
                // Presents pictures of its own and leaves the last of them in the output, so the
                // copyToOutput below is needed to bring the real frame back.
                if (interpolating) interpolate(frame);
                if (_smoothEffectShown) {
                    if (!_taskQueue.isDetached())
                        _taskQueue.removePendingTasks(velora::TASK_IDENTITY_CLEAR_SMOOTH_RENDER_EFFECT);
                } else {
                    ok = copyToOutput();
                }
                // The second full-size buffer is kept just while an effect uses it;
                // createBackFrameBufferIfNeeded makes it again for the next one.
                if (_previousFrameBuffer && !interpolating && !_smoothEffectShown) _previousFrameBuffer.reset();
            }
        }
    }
    {
        // The lock keeps pause and resume from changing _paused between the check and the flush.
        std::lock_guard controlLock(_controlMutex);
        if (canFlushOrPresentRenderBuffer()) glFlush();
        _eglContext->cancelCurrent();
    }
    return ok;
}

// Needs a current context. The buffer is kept from frame to frame and replaced when the back
// buffer's size changes. If init fails nothing is stored, so the next call tries again; callers
// must be ready for null.
GLFrameBuffer* GLVideoConsumer::blendOutput() {
    // The output is the context's own frame buffer: blends go through this
    // one of the back frame buffer's size and are copied on.
    const int32_t width = _backFrameBuffer->getWidth();
    const int32_t height = _backFrameBuffer->getHeight();
    if (_blendOutput && (_blendOutput->getWidth() != width || _blendOutput->getHeight() != height)) {
        _blendOutput.reset();
    }
    if (!_blendOutput) {
        auto target = std::make_unique<GLFrameBuffer>();
        if (!target->init(width, height, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE)) return nullptr;
        _blendOutput = std::move(target);
    }
    return _blendOutput.get();
}

// Needs a current context, and a back frame buffer when source is null. The output is covered
// whole, so a picture of another size is scaled to fit.
bool GLVideoConsumer::copyToOutput(GLFrameBuffer* source) {
    // Into the output frame buffer, which the context reads back at present.
    GLFrameBuffer* back = source != nullptr ? source : _backFrameBuffer->getCurrent();
    const GLuint output = _eglContext->getOutputFrameBuffer();
    if (GLUtil::isGLES3()) {
        glBindFramebuffer(GL_READ_FRAMEBUFFER, back->getFrameBufferObject());
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, output);
        glViewport(0, 0, _eglContext->getWidth(), _eglContext->getHeight());
        glBlitFramebuffer(0, 0, back->getWidth(), back->getHeight(), 0, 0, _eglContext->getWidth(),
                          _eglContext->getHeight(), GL_COLOR_BUFFER_BIT, GL_NEAREST);
        const bool ok = GLUtil::checkError(__FILE__, __LINE__, "glBlitFramebuffer");
        // Binds the output for reading as well as drawing, since the blit left the two targets on
        // different buffers.
        glBindFramebuffer(GL_FRAMEBUFFER, output);
        return ok;
    }
    // ES 2 has no frame-buffer blit: draw the back picture as a texture.
    if (!_copyShader) {
        auto shader = std::make_unique<GLQuadShader>();
        if (!shader->init("", "")) return false;
        // Stored only after a successful init, so a failed attempt is repeated on the next copy
        // and never leaves a half-made shader behind.
        _copyShader = std::move(shader);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, output);
    glViewport(0, 0, _eglContext->getWidth(), _eglContext->getHeight());
    _copyShader->use();
    _copyShader->drawTexture(GL_TEXTURE_2D, back->getBoundTexture());
    _copyShader->disuse();
    return GLUtil::checkError(__FILE__, __LINE__, "copyToOutput");
}

// Three cases: everything fits and nothing is touched; the renderer does not suit the frame, so
// context, renderer and GL objects are rebuilt; or just the size differs, so the context stays and
// the back buffer with its dependants is replaced. On return no context is bound, whatever the
// result.
bool GLVideoConsumer::initRenderFacilitiesIfNeeded(velora::VideoBuffer& frame) {
    int32_t width = 0;
    int32_t height = 0;
    // Since the oriented size is compared, a 1920x1080 frame that starts to be rotated by 90
    // degrees also gets a new back buffer.
    glcOrientedSize(frame, width, height);
    const bool rendererMatches = _renderer && _renderer->isRendererTypeMatched(frame);
    const bool sizeMatches = _backFrameBuffer && _backFrameBuffer->getCurrent() != nullptr &&
                             _backFrameBuffer->getCurrent()->isComplete() && _backFrameBuffer->getWidth() == width &&
                             _backFrameBuffer->getHeight() == height;
    if (rendererMatches && sizeMatches && shouldRenderToOffScreenWindow() && !isInterruptedNow()) return true;
    if (!shouldRenderToOffScreenWindow() || isInterruptedNow()) {
        if (_eglContext) _eglContext->releaseNativeWindow();
        recordAndReportErrorCode(isInterruptedNow() ? kErrorInterrupted : kErrorNoWindow, frame);
        return false;
    }
    if (!rendererMatches || !_eglContext) {
        // A new renderer means a new context: release the old GL objects in
        // the old one first.
        if (_eglContext) _filterHandler.invalidateFilters(_eglContext.get());
        if (_eglContext && makeCurrentOnLoop()) {
            _copyShader.reset();
            _quadShader.reset();
            _backFrameBuffer.reset();
            _previousFrameBuffer.reset();
            _blendOutput.reset();
            _filterHandler.reset();
            _frameInterpolator.resetGLObjects();
            _renderSmoother.resetGLObjects();
            _renderer.reset();
            _subtitleRenderer.reset();
            releaseCaptureGLObjects();
            _eglContext->cancelCurrent();
        }
        // The count lives in the context, so it has to be read before the context is destroyed
        // further down.
        noteEglOverReleases();
        // Run again for the case where the old context could not be made current and the block
        // above was skipped. After a normal release the pointers are already empty and these
        // resets do nothing.
        _copyShader.reset();
        _quadShader.reset();
        _backFrameBuffer.reset();
        _previousFrameBuffer.reset();
        _blendOutput.reset();
        _filterHandler.reset();
        _frameInterpolator.resetGLObjects();
        _renderSmoother.resetGLObjects();
        _renderer.reset();
        // Made again in the new context, for the source it had.
        _subtitleRenderer.reset();
        _subtitleRendererStale = true;
        releaseCaptureGLObjects();
        _eglContext.reset();
        _renderer =
            _options.videoRendererMaker ? _options.videoRendererMaker(frame) : createVideoRendererForFrame(frame);
        if (!_renderer) {
            VLOGW("init renderer failed: no renderer for pixel format %d", frame.getPixFmt());
            recordAndReportErrorCode(kErrorNoRenderer, frame);
            return false;
        }
        // Runs while no context exists, so a renderer's init must not make GL calls. On failure
        // the renderer is dropped, which makes the next frame take this path again.
        GLVideoRenderer::InitResult result = _renderer->init(frame);
        if (result.errorCode != 0) {
            VLOGW("init renderer failed");
            recordAndReportErrorCode(result.errorCode, frame);
            _renderer.reset();
            return false;
        }
        auto context = std::make_unique<VeloraEGLContext>(_options.egl);
        const bool ok = context->init(width, height, nullptr);
        VLOGI("will render to offscreen surface, GLContext initialized:%d", ok ? 1 : 0);
        if (!ok) {
            _renderEnvFailed.store(true);
            {
                std::lock_guard lock(_statMutex);
                // Keeps the first error for the statistics. _renderEnvFailed, in contrast, follows
                // the latest attempt and is cleared by a success.
                if (!_eglInitError) _eglInitError = context->getInitError();
            }
            VLOGE("failed to initialize VeloraEGLContext, dimen:%dx%d", width, height);
            recordAndReportErrorCode(kErrorContextInit, frame);
            _renderer.reset();
            return false;
        }
        _eglContext = std::move(context);
        _renderEnvFailed.store(false);
        // Judged by the colour space of the frame that led to this context and not looked at again
        // until the next rebuild. It decides whether onCollectStat writes the HDR surface values.
        _hdrContent.store(frame.getColorSpace() == AVCOL_SPC_BT2020_NCL ||
                          frame.getColorSpace() == AVCOL_SPC_BT2020_CL);
        _renderWidth.store(_eglContext->getWidth());
        _renderHeight.store(_eglContext->getHeight());
    } else if (!sizeMatches) {
        // The context survives here, so the filters are told while the objects they were set up
        // with still exist.
        _filterHandler.invalidateFilters(_eglContext.get());
    }
    if (_eglContext->shouldUpdateRenderBufferSize(width, height)) _eglContext->updateRenderBufferSize(width, height);
    if (!makeCurrentOnLoop()) {
        VLOGW("makeCurrent failed");
        recordAndReportErrorCode(kErrorMakeCurrent, frame);
        return false;
    }
    {
        // GL answers only where a context is current; the platform query
        // keeps the first name for callers without one.
        std::lock_guard lock(_statMutex);
        if (_gpuName.empty()) {
            const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
            if (renderer != nullptr) {
                _gpuName = renderer;
                PlatformUtils::setGPUName(_gpuName);
            }
        }
    }
    _backFrameBuffer = std::make_unique<GLResizableFrameBuffer>();
    const bool ok = _backFrameBuffer->init(width, height, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE);
    if (ok) {
        VLOGI("initialized GLFrameBuffer, width:%d, height:%d", width, height);
        // These were made for the old buffer or its size. Emptying _quadShader makes preRender
        // build a new one for this frame.
        _quadShader.reset();
        _previousFrameBuffer.reset();
        _blendOutput.reset();
        _frameInterpolator.resetGLObjects();
        _renderSmoother.resetGLObjects();
        _filterHandler.reset();
        _filterHandler.initFilters(_eglContext.get());
        _renderWidth.store(_eglContext->getWidth());
        _renderHeight.store(_eglContext->getHeight());
    } else {
        VLOGE("failed to init GLFrameBuffer, width:%d, height:%d", width, height);
        // With no back buffer the size check fails on the next frame, so creation is tried again.
        _backFrameBuffer.reset();
    }
    _eglContext->cancelCurrent();
    if (!ok) recordAndReportErrorCode(kErrorBackFrameBuffer, frame);
    return ok;
}

// Expects the context to be current and the back frame buffer to be bound; preRender does both.
bool GLVideoConsumer::drawFrame(velora::VideoBuffer& frame) {
    _quadShader->use();
    // This format has an alpha plane, so the target is cleared to transparent first and the
    // picture blended over it. Without the clear the previous picture would show through.
    const bool blending = frame.getPixFmt() == AV_PIX_FMT_YUVA420P;
    if (blending) {
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        GLShader::enableAlphaBlending();
    }
    const int32_t code = _renderer->prepareRenderData(frame, *_quadShader);
    // Blending and the shader are context state that outlives this call, so the failure path
    // undoes them just as the normal one does.
    if (code != 0) {
        if (blending) GLShader::disableAlphaBlending();
        _quadShader->disuse();
        recordAndReportErrorCode(code, frame);
        return false;
    }
    _renderer->render(frame, _backFrameBuffer->getCurrent(), *_quadShader);
    if (blending) GLShader::disableAlphaBlending();
    _quadShader->disuse();
    return true;
}

// Taking _renderMutex lets a draw in progress finish first. The GL objects have to go before the
// context that owns them, and calling it again finds no context and returns.
void GLVideoConsumer::onStop() {
    VLOGD("this:%p", static_cast<void*>(this));
    releaseFrameProcessors();
    std::lock_guard renderLock(_renderMutex);
    if (!_eglContext) return;
    // The finalizer runs on the loop, or on the stopping thread when the loop
    // has ended: either way the GL objects go with their context current.
    const bool current = _eglContext->makeCurrent();
    _filterHandler.clearFilters();
    _copyShader.reset();
    _quadShader.reset();
    _backFrameBuffer.reset();
    _previousFrameBuffer.reset();
    _blendOutput.reset();
    _filterHandler.reset();
    _frameInterpolator.resetGLObjects();
    _renderSmoother.resetGLObjects();
    releaseCaptureGLObjects();
    _renderer.reset();
    _subtitleRenderer.reset();
    if (current) _eglContext->cancelCurrent();
    // Last chance to read the count, as the context is destroyed on the next line.
    noteEglOverReleases();
    _eglContext.reset();
}

// Blocks the caller until the loop has taken the snapshot. The result is null when there is
// nothing to copy, the size is 0 or the task did not run.
turbo::refcount_ptr<velora::VideoBuffer> GLVideoConsumer::getCurrentVideoFrame(uint32_t width, uint32_t height) {
    bool interrupt = false;
    {
        std::lock_guard lock(_bufferMutex);
        // With a long last frame, or none yet, the loop may sit in the sync for a long time.
        // Interrupting that wait lets the snapshot task have its turn.
        interrupt = !_lastBuffer || _lastBuffer->getDurationUs() >= kLongFrameUs;
    }
    if (interrupt) interruptAVSync();
    turbo::refcount_ptr<velora::VideoBuffer> result;
    // The lambda works on this function's locals by reference, so the call has to wait for the
    // task and cannot become a plain post.
    const auto status = _taskQueue.postAndWait(TURBO_HERE, turbo::kLongestWaitUs, [&] {
        result = takeSnapshot(width, height);
        // Cleared on the loop after the snapshot: clearing it in the caller could end the
        // interruption before the loop had left its wait.
        if (interrupt) clearInterruptAVSync();
        turbo::refcount_ptr<velora::MediaBuffer> last;
        {
            std::lock_guard lock(_bufferMutex);
            last = _lastBuffer;
        }
        // The interruption may have cost the last frame its presentation, so it is posted again.
        // Frames that were already handled carry the flag and are left alone.
        if (last && (last->getFlags() & kFlagPresented) == 0) {
            VLOGI("present the interrupted frame:%lli", static_cast<long long>(last->getTimeUs()));
            // Its own task has cued the source already; another cue would put
            // a second frame in flight.
            _taskQueue.postInternal(TURBO_HERE, velora::TASK_IDENTITY_RENDER, true, nullptr,
                                    &GLVideoConsumer::onRenderTask, this, last, false);
        }
    });
    (void)status;
    return result;
}

// Scales the back buffer's picture into a temporary buffer of the asked size and reads it back as
// RGBA. The time is that of the last buffer, or 0 without one.
turbo::refcount_ptr<velora::VideoBuffer> GLVideoConsumer::takeSnapshot(uint32_t width, uint32_t height) {
    std::lock_guard renderLock(_renderMutex);
    if (!_backFrameBuffer || !_eglContext || width == 0 || height == 0) return nullptr;
    if (!makeCurrentOnLoop()) return nullptr;
    turbo::refcount_ptr<velora::VideoBuffer> result;
    int64_t timeUs = 0;
    {
        std::lock_guard lock(_bufferMutex);
        if (_lastBuffer) timeUs = _lastBuffer->getTimeUs();
    }
    {
        // The inner scope destroys the temporary frame buffer while the context is still current;
        // its GL objects could not be released properly after cancelCurrent.
        GLFrameBuffer target;
        if (target.init(static_cast<int32_t>(width), static_cast<int32_t>(height), GL_RGBA, GL_RGBA,
                        GL_UNSIGNED_BYTE)) {
            _backFrameBuffer->blitToFrameBuffer(&target, shouldRenderToScreen());
            auto* picture = new velora::FFmpegVideoBuffer(AV_PIX_FMT_RGBA, width, height, timeUs, 0);
            result = turbo::refcount_ptr<velora::VideoBuffer>(picture);
            target.bind(GL_FRAMEBUFFER);
            // The raw pointer is valid as long as result holds the buffer, so it must not be used
            // after this line has cleared result.
            if (picture->_planes[0] == nullptr || !target.readPixels(picture->_planes[0])) result = nullptr;
            target.unbind(GL_FRAMEBUFFER);
        }
    }
    _eglContext->cancelCurrent();
    return result;
}

int32_t GLVideoConsumer::init() {
    const int32_t result = velora::ThreadedVideoConsumer::init();
    if (result != 0) return result;
    double frameRate = 0;
    const bool hasFrameRate = _metaData.getDouble(velora::MediaMetaData::KEY_FRAME_RATE, frameRate);
    if (hasFrameRate) _filterHandler.setExpectedFps(frameRate);
    const velora::VeloraSettings* settings = _options.settings.get();
    // Missing settings are not an error: the consumer runs with its defaults, and the smoother is
    // left without its init.
    if (settings == nullptr) return 0;
    // Has to be read before the setTargetFps call below, which checks it.
    _targetFpsSettingDisabled = settings->get("vl_disable_setting_target_fps") == "1";
    const std::string target = settings->get("rw.instance.set_target_fps");
    // strtol gives 0 for empty or non-numeric text, so such a setting is ignored by the range
    // test, while "30" becomes 30.
    const long fps = std::strtol(target.c_str(), nullptr, 10);
    if (fps > 0 && fps <= INT32_MAX) setTargetFps(static_cast<int32_t>(fps));
    _renderSmoother.init(settings, hasFrameRate ? static_cast<float>(frameRate) : 0.0f);
    return 0;
}

// False means the queue did not take the work. setTargetFps and setPlaybackSpeed then do it on the
// calling thread; the filter calls simply drop it.
bool GLVideoConsumer::postControl(std::function<void()> work) {
    return _taskQueue.postInternal(TURBO_HERE, velora::TASK_IDENTITY_CONTROL, false, nullptr,
                                   [work = std::move(work)] { work(); });
}

void GLVideoConsumer::addFilter(std::shared_ptr<GLFilter> filter) {
    // A filter may come before playback: the queue then starts for it.
    if (!_taskQueue.isDetached()) _taskQueue.start();
    postControl([this, filter = std::move(filter)] {
        if (filter) _filterHandler.addFilter(filter);
    });
}

void GLVideoConsumer::removeFilter(const std::string& name) {
    // The name is copied into the task, because the caller's string may be gone by the time it
    // runs.
    postControl([this, name] {
        // Removal is handed the EGL context, so it must not overlap a draw or a release of that
        // context.
        std::lock_guard renderLock(_renderMutex);
        _filterHandler.removeFilter(_eglContext.get(), name);
    });
}

void GLVideoConsumer::updateFilterParameters(const std::string& name, const FilterParameters& parameters,
                                             bool replace) {
    postControl(
        [this, name, parameters, replace] { _filterHandler.updateFilterParameters(name, parameters, replace); });
}

void GLVideoConsumer::setFilterEnabled(const std::string& name, bool enabled) {
    postControl([this, name, enabled] { _filterHandler.setFilterEnabled(name, enabled); });
}

void GLVideoConsumer::setTargetFps(int32_t fps) {
    // The setting outranks callers: once it is read in init, later requests have no effect.
    if (_targetFpsSettingDisabled) {
        VLOGD("setTargetFps disabled, %d ignored", fps);
        return;
    }
    // The interpolator is render-loop state: it changes there once the loop
    // runs.
    auto apply = [this, fps] {
        _frameInterpolator.setTargetFps(static_cast<float>(fps));
        // Before playback starts there is no activation to report; onMediaBufferReady reports it
        // with the first real frame.
        if (!_playbackStarted) return;
        if (_frameInterpolator.isEnabled()) {
            _featureStats.onFeatureActivated(kFeatureHighFpsRendering);
        } else {
            _featureStats.onFeatureDeactivated(kFeatureHighFpsRendering);
        }
    };
    if (!postControl(apply)) apply();
}

void GLVideoConsumer::setPlaybackSpeed(float speed) {
    // Speeds close to zero are ignored because the speed is used as a divisor in the frame timing.
    if (speed < 0.01f) return;
    velora::ThreadedVideoConsumer::setPlaybackSpeed(speed);
    if (!postControl([this, speed] { applySpeed(speed); })) applySpeed(speed);
}

// These helpers each keep a speed of their own, so a new one that depends on it has to be added
// here as well.
void GLVideoConsumer::applySpeed(float speed) {
    _filterHandler.setPlaybackSpeed(speed);
    _fpsCalculator.setPlaybackSpeed(speed);
    _frameInterpolator.setPlaybackSpeed(speed);
    _renderSmoother.setPlaybackSpeed(speed);
}

void GLVideoConsumer::pause() {
    velora::ThreadedVideoConsumer::pause();
    // interpolate tests _paused and presents under this same lock, so no blended picture starts to
    // go out once the flag is set. Posting inside the lock also keeps the onPause and onResume
    // tasks in the order in which the flag changed.
    std::lock_guard lock(_controlMutex);
    _paused = true;
    postControl([this] { onPause(); });
}

void GLVideoConsumer::resume() {
    velora::ThreadedVideoConsumer::resume();
    std::lock_guard lock(_controlMutex);
    _paused = false;
    postControl([this] { onResume(); });
}

void GLVideoConsumer::onPause() {
    _filterHandler.deactivateFilters();
    if (_frameInterpolator.isEnabled()) _featureStats.onFeatureDeactivated(kFeatureHighFpsRendering);
    // Otherwise a half-faded picture would stand for the whole pause.
    clearSmoothRenderEffect();
}

void GLVideoConsumer::onResume() {
    _filterHandler.activateFilters();
    if (_frameInterpolator.isEnabled()) _featureStats.onFeatureActivated(kFeatureHighFpsRendering);
}

// After a flush the next frame may come from elsewhere in the stream, so the smoother and
// interpolator drop their history, on the loop where they are used.
void GLVideoConsumer::flush() {
    velora::ThreadedVideoConsumer::flush();
    postControl([this] {
        if (_frameInterpolator.isEnabled()) _frameInterpolator.reset();
        if (_renderSmoother.isEnabled()) _renderSmoother.reset();
    });
}

// Makes the second buffer from the current one. The caller then swaps the two, so the original
// with the last picture becomes the previous buffer and the duplicate is drawn into. Does nothing
// before a first back buffer exists, so callers check the pointer afterwards.
void GLVideoConsumer::createBackFrameBufferIfNeeded() {
    if (_previousFrameBuffer || !_backFrameBuffer || !_eglContext || !makeCurrentOnLoop()) return;
    _previousFrameBuffer = _backFrameBuffer->duplicate();
    if (!_previousFrameBuffer) VLOGW("failed!");
    _eglContext->cancelCurrent();
}

// 0 stands for no sync or no player, and interpolate treats 0 and below as no clock.
int64_t GLVideoConsumer::masterTimeUs() {
    std::shared_ptr<velora::AVSync> sync = avSync();
    if (!sync) return 0;
    std::lock_guard lock(sync->_mutex);
    return sync->_mediaPlayer != nullptr ? sync->_mediaPlayer->getMasterTimeUs() : 0;
}

// Fills the time before a frame is due with blends of the last picture and this one, presenting
// each at its own slot. Called from preRender with _renderMutex held and the context current, and
// returns with the context made current again.
void GLVideoConsumer::interpolate(velora::VideoBuffer& frame) {
    GLFrameBuffer* current = _backFrameBuffer->getCurrent();
    // Done even when no blend is possible yet, so the interpolator has seen this picture when the
    // next frame comes.
    _frameInterpolator.updateTexture(*current);
    if (!_frameInterpolator.canInterpolate()) return;
    const double expected = _fpsCalculator.getExpectedRenderFps();
    const float target = _frameInterpolator.getTargetFps();
    const int64_t stepUs = _frameInterpolator.getTargetFrameDurationUs();
    const int64_t timeUs = frame.getTimeUs();
    // No extra pictures while frames are being dropped, while the source rate is unknown, or when
    // it already reaches the target, such as 60 against 60. The interpolated clock then falls back
    // to the frame's own time.
    if (_fpsCalculator.isDroppingFrames() || std::fabs(expected) <= 0.001 || expected >= target || stepUs <= 0) {
        _frameInterpolator.resetInterpolatedClockTimeUs(timeUs);
        return;
    }
    int64_t remaining = GLVideoFrameInterpolator::frameBudget(expected, target);
    float blend = 0.0f;
    while (true) {
        // Read anew in each round, because the sync below takes up real time. A frame that is
        // already due leaves no room for blends.
        const int64_t masterUs = masterTimeUs();
        const int64_t slotUs = _frameInterpolator.interpolateTimeUs(timeUs);
        if (masterUs <= 0 || timeUs <= masterUs) {
            _frameInterpolator.resetInterpolatedClockTimeUs(timeUs);
            break;
        }
        const auto aheadUs =
            static_cast<int64_t>(static_cast<float>(timeUs - masterUs) / _frameInterpolator.getPlaybackSpeed());
        // Whole steps that still fit before the frame is due. 50000 us ahead at normal speed with
        // a step of 16666 gives 3; at double speed 25000 us are left, which gives 1 and ends the
        // loop, since the last slot belongs to the real frame.
        const int64_t n = std::min(remaining, aheadUs / stepUs);
        if (n < 2) break;
        blend = GLVideoFrameInterpolator::nextBlendFraction(blend, n);
        _interpolatedFrames.fetch_add(1);
        makeCurrentOnLoop();
        // Hides the frame-rate variable of the same name for the rest of the round.
        GLFrameBuffer* target = blendOutput();
        if (target == nullptr ||
            !_frameInterpolator.renderInterpolatedFrame(current->getWidth(), current->getHeight(), blend, target) ||
            !copyToOutput(target)) {
            break;
        }
        std::shared_ptr<velora::AVSync> sync = avSync();
        if (!sync) break;
        if (sync->sync(slotUs, stepUs, frame.getFlags() | kFlagInterpolated) != velora::AVSync::kPresent) break;
        if (shouldBreakAvSync()) break;
        {
            std::lock_guard lock(sync->_mutex);
            if (sync->_interrupted) break;
        }
        {
            std::lock_guard lock(_controlMutex);
            // Calls the locked variant because preRender already holds _renderMutex;
            // presentRenderBuffer would try to take it a second time. The slot's time goes to the
            // sink instead of the frame's.
            if (_paused || !presentRenderBufferLocked(frame, slotUs)) break;
        }
        --remaining;
    }
    // Presenting gave the context up.
    makeCurrentOnLoop();
}

// Replaces a faded picture by the plain one from the back buffer and presents it, either from the
// delayed task or from onPause. It does not look at _paused, and onPause relies on that, since
// pause sets the flag before posting it.
void GLVideoConsumer::clearSmoothRenderEffect() {
    if (!_renderSmoother.hasStartedSmoothRender()) return;
    VLOGD("frame smoothing, reset.");
    _renderSmoother.reset();
    std::lock_guard renderLock(_renderMutex);
    if (!_backFrameBuffer || !_eglContext || !makeCurrentOnLoop()) return;
    copyToOutput();
    _eglContext->presentRenderBuffer();
    PixelBuffer* output = _eglContext->getOutputBuffer();
    _eglContext->cancelCurrent();
    int64_t timeUs = 0;
    {
        std::lock_guard lock(_bufferMutex);
        if (_lastBuffer) timeUs = _lastBuffer->getTimeUs();
    }
    if (_sink && output != nullptr) _sink->onFramePresented(output, timeUs);
}

// Either setting is enough, and the value has to be exactly "1". Without settings HDR counts as
// off.
bool GLVideoConsumer::isHDREnabled() {
    if (!_options.settings) return false;
    return _options.settings->get("rw.instance.enable_hdr_tone_mapping") == "1" ||
           _options.settings->get("rw.instance.enable_hdr") == "1";
}

bool GLVideoConsumer::isSurfaceSupportHDR() {
    return _options.settings && _options.settings->get("rw.instance.render_surface_type") == "1";
}

void GLVideoConsumer::noteEglOverReleases() {
    if (!_eglContext) return;
    const int32_t count = _eglContext->exceptionReleaseCount();
    int32_t kept = _eglOverReleaseCount.load();
    // Keeps the highest count seen, not a sum: with 5 stored, a 3 changes nothing. A failed
    // exchange reloads kept, so a larger value stored meanwhile by another thread ends the loop.
    while (count > kept && !_eglOverReleaseCount.compare_exchange_weak(kept, count)) {
    }
}

void GLVideoConsumer::onCollectStat(velora::VeloraStat* stat) {
    if (stat == nullptr) return;
    velora::ThreadedVideoConsumer::onCollectStat(stat);
    // The error record is emptied once it is written, so each report covers what happened since
    // the one before.
    if (GLUtil::getFirstErrorCode() != 0) {
        stat->setStat("an_gl_err_c", GLUtil::getFirstErrorCode(), true);
        stat->setStat("an_gl_err_count", GLUtil::getErrorCount(), true);
        stat->statPlayPerformanceEventStatIfNotExist("an_gl_err_t",
                                                     static_cast<long long>(GLUtil::getFirstErrorTimestampUs()));
        const std::string line = GLUtil::getFirstErrorLine();
        // The line can be empty when the code came from recordCustomError, which stores no call
        // site.
        if (!line.empty()) stat->setStat("an_gl_err_l", std::string_view(line), true);
        GLUtil::resetFirstError();
    }
    const uint32_t dropped = _droppedFrames.load();
    if (dropped > 0) stat->setStat("an_dp_vb_n", static_cast<unsigned long>(dropped), true);
    if (_renderEnvFailed.load()) stat->setStat("an_vidr_env_f", std::string_view("1"), true);
    if (!_hadNativeWindow.load()) stat->setStat("an_vidr_no_nw", std::string_view("1"), true);
    const uint32_t failedWithoutWindow = _failedRendersWithoutWindow.load();
    if (failedWithoutWindow > 0) {
        stat->setStat("an_vidr_no_nw_c", static_cast<unsigned long>(failedWithoutWindow), true);
    }
    stat->setStat("an_nw_w", _renderWidth.load(), true);
    stat->setStat("an_nw_h", _renderHeight.load(), true);
    stat->setStat("an_dev_sp_hdr", VeloraEGLContext::isDeviceSupportHDR() ? 1 : 0, true);
    const uint32_t interpolated = _interpolatedFrames.load();
    if (interpolated > 0) stat->setStat("an_interp_fc", static_cast<unsigned long>(interpolated), true);
    if (_hdrContent.load()) {
        stat->setStat("an_sf_sp_hdr", isSurfaceSupportHDR() ? 1 : 0, true);
        stat->setStat("an_enabled_hdr", isHDREnabled() ? 1 : 0, true);
    }
    // Copied under the lock, which is released before the platform query and the stat call.
    std::string gpu;
    {
        std::lock_guard lock(_statMutex);
        gpu = _gpuName;
    }
    if (gpu.empty()) gpu = PlatformUtils::getGPUName();
    stat->setStat("an_gpu", std::string_view(gpu), true);
    const auto received = static_cast<int32_t>(_renderStartCount.load());
    const auto rendered = static_cast<int32_t>(_renderCompleteCount.load());
    {
        std::lock_guard lock(_statMutex);
        // Error codes are written once at least 50 started frames were not completed: 120 started
        // and 70 completed are enough, 71 completed are not. Dropped frames count towards the gap.
        if (received - rendered >= 50) {
            for (const auto& [code, count] : _renderErrorCounts) {
                stat->setStat("an_rerr_" + std::to_string(code), count, false);
            }
        }
    }
    _featureStats.onFeatureDeactivated(kFeatureHighFpsRendering);
    _featureStats.onCollectStat(stat);
    {
        std::lock_guard lock(_statMutex);
        // Set when creating a context has failed at least once, even if a later attempt succeeded.
        if (_eglInitError) {
            stat->setStat("an_egl_iec", static_cast<long long>(_eglInitError->code), true);
            stat->setStat("an_egl_iem", std::string_view(_eglInitError->message), true);
        }
    }
    const int32_t overReleases = _eglOverReleaseCount.load();
    if (overReleases > 0) stat->setStat(VeloraEGLContext::kStatOverReleaseCount, overReleases, true);
}

}  // namespace d2
