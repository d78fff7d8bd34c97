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
#include "ostreo/d2/gl/gl_subtitle_renderer.h"
#include "ostreo/d2/gl/gl_sw_video_renderer.h"
#include "ostreo/d2/gl/gl_util.h"
#include "ostreo/d2/platform/platform_utils.h"
#include "ostreo/r2/src/decoder/media_decoder.h"
#include "ostreo/r2/src/media_player.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/log.h"

namespace d2 {
namespace {

// Frame size with the rotation applied.
void glcOrientedSize(const velora::VideoBuffer& frame, int32_t& width, int32_t& height) {
    width = static_cast<int32_t>(frame.getWidth());
    height = static_cast<int32_t>(frame.getHeight());
    if (frame._rotationDegrees == 90 || frame._rotationDegrees == 270) std::swap(width, height);
}

std::string glcThreadName() {
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof(name));
    return name;
}

}  // namespace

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

std::map<int32_t, int32_t> GLVideoConsumer::renderErrorCounts() const {
    std::lock_guard lock(_statMutex);
    return _renderErrorCounts;
}

std::vector<std::string> GLVideoConsumer::glThreadNames() const {
    std::lock_guard lock(_statMutex);
    return _glThreadNames;
}

bool GLVideoConsumer::isInterruptedNow() { return _interrupted.load(); }

void GLVideoConsumer::recordAndReportErrorCode(int32_t code, velora::VideoBuffer& frame) {
    {
        std::lock_guard lock(_statMutex);
        ++_renderErrorCounts[code];
    }
    if (frame._renderEventListener != nullptr) frame._renderEventListener->onRenderError(code);
}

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
    if (frame == nullptr) return;
    _fpsCalculator.onRenderStart(frame->getTimeUs());
    _renderStartCount.fetch_add(1);
    if (!_options.dropDisabled) {
        bool drop = false;
        if (_fpsCalculator.isRenderingInLowFps()) {
            int64_t masterUs = 0;
            if (std::shared_ptr<velora::AVSync> sync = avSync()) {
                std::lock_guard lock(sync->_mutex);
                if (sync->_mediaPlayer != nullptr) masterUs = sync->_mediaPlayer->getMasterTimeUs();
            }
            // A master below 0 is no clock at all: nothing is late against it.
            const int64_t limitUs = std::min(-2 * frame->getDurationUs(), int64_t{-2000000});
            if (masterUs >= 0 && frame->getTimeUs() - masterUs < limitUs) drop = true;
        }
        if (!drop && _fpsCalculator.checkDropFrame()) drop = true;
        if (drop) {
            buffer->dropFrame();
            _droppedFrames.fetch_add(1);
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

bool GLVideoConsumer::onRenderBuffer(turbo::refcount_ptr<velora::MediaBuffer>& buffer, velora::VideoBuffer& frame) {
    const bool drawn = preRender(frame);
    if (!drawn) {
        VLOGW("preRender failed, interrupted:%d, context:%p, timeUs:%lli", isInterruptedNow() ? 1 : 0,
              static_cast<void*>(_eglContext.get()), static_cast<long long>(frame.getTimeUs()));
    }
    int64_t durationUs = frame.getDurationUs();
    const float speed = playbackSpeed();
    if (std::fabs(speed - 1.0f) > 0.001f) durationUs = static_cast<int64_t>(static_cast<double>(durationUs) / speed);
    std::shared_ptr<velora::AVSync> sync = avSync();
    _fpsCalculator.onSyncStart();
    if (!sync) {
        _fpsCalculator.onSyncEnd();
        return false;
    }
    sync->sync(frame.getTimeUs(), durationUs, frame.getFlags());
    _fpsCalculator.onSyncEnd();
    if (!drawn || shouldBreakAvSync()) return false;
    {
        std::lock_guard lock(sync->_mutex);
        if (sync->_interrupted) return false;
    }
    if (!presentRenderBuffer(frame)) return false;
    onVideoFrameRendered(buffer);
    return true;
}

bool GLVideoConsumer::presentRenderBuffer(velora::VideoBuffer& frame) {
    bool presented = false;
    {
        std::lock_guard renderLock(_renderMutex);
        std::lock_guard controlLock(_controlMutex);
        presented = presentRenderBufferLocked(frame);
    }
    if (!presented) VLOGW("render failed, context:%p", static_cast<void*>(_eglContext.get()));
    return presented;
}

bool GLVideoConsumer::presentRenderBufferLocked(velora::VideoBuffer& frame) {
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
    if (_sink && output != nullptr) _sink->onFramePresented(output, frame.getTimeUs());
    return true;
}

bool GLVideoConsumer::preRender(velora::VideoBuffer& frame) {
    std::lock_guard renderLock(_renderMutex);
    if (isInterruptedNow()) {
        recordAndReportErrorCode(kErrorInterrupted, frame);
        return false;
    }
    if (_backFrameBuffer) _backFrameBuffer->resetFrameBuffers();
    if (!initRenderFacilitiesIfNeeded(frame)) return false;
    if (!makeCurrentOnLoop()) {
        VLOGW("makeCurrent failed");
        recordAndReportErrorCode(kErrorMakeCurrent, frame);
        return false;
    }
    bool ok = false;
    if ((frame.getFlags() & kFlagDrawn) != 0) {
        // Drawn before: the back frame buffer still holds it.
        ok = true;
    } else {
        bool recreate = false;
        _renderer->preRender(frame, &recreate);
        if (!_quadShader || recreate) {
            GLVideoRenderer::ShaderParams params(_metaData);
            params.hdrEnabled = isHDREnabled();
            params.outputIsBT2020PQ = _eglContext->isSurfaceUsingBT2020PQColorSpace();
            params.renderToScreen = shouldRenderToScreen();
            _quadShader = _renderer->createShader(frame, params);
            if (!_quadShader) recordAndReportErrorCode(kErrorNoShader, frame);
        }
        if (_quadShader) {
            const float width = static_cast<float>(frame.getWidth());
            _quadShader->updateAspectRatio(width > 0 ? static_cast<float>(frame.getHeight()) / width : 0.0f);
            _backFrameBuffer->bind(GL_FRAMEBUFFER);
            ok = drawFrame(frame);
            _backFrameBuffer->unbind(GL_FRAMEBUFFER);
            if (ok) {
                frame._flags |= kFlagDrawn;
                renderSubtitles(frame);
                captureFrame(frame);
            }
        }
    }
    if (ok) ok = copyToOutput();
    {
        std::lock_guard controlLock(_controlMutex);
        if (canFlushOrPresentRenderBuffer()) glFlush();
        _eglContext->cancelCurrent();
    }
    return ok;
}

bool GLVideoConsumer::copyToOutput() {
    // Into the output frame buffer, which the context reads back at present.
    GLFrameBuffer* back = _backFrameBuffer->getCurrent();
    const GLuint output = _eglContext->getOutputFrameBuffer();
    if (GLUtil::isGLES3()) {
        glBindFramebuffer(GL_READ_FRAMEBUFFER, back->getFrameBufferObject());
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, output);
        glViewport(0, 0, _eglContext->getWidth(), _eglContext->getHeight());
        glBlitFramebuffer(0, 0, back->getWidth(), back->getHeight(), 0, 0, _eglContext->getWidth(),
                          _eglContext->getHeight(), GL_COLOR_BUFFER_BIT, GL_NEAREST);
        const bool ok = GLUtil::checkError(__FILE__, __LINE__, "glBlitFramebuffer");
        glBindFramebuffer(GL_FRAMEBUFFER, output);
        return ok;
    }
    // ES 2 has no frame-buffer blit: draw the back picture as a texture.
    if (!_copyShader) {
        auto shader = std::make_unique<GLQuadShader>();
        if (!shader->init("", "")) return false;
        _copyShader = std::move(shader);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, output);
    glViewport(0, 0, _eglContext->getWidth(), _eglContext->getHeight());
    _copyShader->use();
    _copyShader->drawTexture(GL_TEXTURE_2D, back->getBoundTexture());
    _copyShader->disuse();
    return GLUtil::checkError(__FILE__, __LINE__, "copyToOutput");
}

bool GLVideoConsumer::initRenderFacilitiesIfNeeded(velora::VideoBuffer& frame) {
    int32_t width = 0;
    int32_t height = 0;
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
        if (_eglContext && makeCurrentOnLoop()) {
            _copyShader.reset();
            _quadShader.reset();
            _backFrameBuffer.reset();
            _renderer.reset();
            _subtitleRenderer.reset();
            releaseCaptureGLObjects();
            _eglContext->cancelCurrent();
        }
        noteEglOverReleases();
        _copyShader.reset();
        _quadShader.reset();
        _backFrameBuffer.reset();
        _renderer.reset();
        // Made again in the new context, for the source it had.
        _subtitleRenderer.reset();
        _subtitleRendererStale = true;
        releaseCaptureGLObjects();
        _eglContext.reset();
        _renderer = std::make_unique<GLSwVideoRenderer>();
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
                if (!_eglInitError) _eglInitError = context->getInitError();
            }
            VLOGE("failed to initialize VeloraEGLContext, dimen:%dx%d", width, height);
            recordAndReportErrorCode(kErrorContextInit, frame);
            _renderer.reset();
            return false;
        }
        _eglContext = std::move(context);
        _renderEnvFailed.store(false);
        _hdrContent.store(frame.getColorSpace() == AVCOL_SPC_BT2020_NCL ||
                          frame.getColorSpace() == AVCOL_SPC_BT2020_CL);
        _renderWidth.store(_eglContext->getWidth());
        _renderHeight.store(_eglContext->getHeight());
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
        _quadShader.reset();
        _renderWidth.store(_eglContext->getWidth());
        _renderHeight.store(_eglContext->getHeight());
    } else {
        VLOGE("failed to init GLFrameBuffer, width:%d, height:%d", width, height);
        _backFrameBuffer.reset();
    }
    _eglContext->cancelCurrent();
    if (!ok) recordAndReportErrorCode(kErrorBackFrameBuffer, frame);
    return ok;
}

bool GLVideoConsumer::drawFrame(velora::VideoBuffer& frame) {
    _quadShader->use();
    const bool blending = frame.getPixFmt() == AV_PIX_FMT_YUVA420P;
    if (blending) {
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        GLShader::enableAlphaBlending();
    }
    const int32_t code = _renderer->prepareRenderData(frame, *_quadShader);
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

void GLVideoConsumer::onStop() {
    VLOGD("this:%p", static_cast<void*>(this));
    releaseFrameProcessors();
    std::lock_guard renderLock(_renderMutex);
    if (!_eglContext) return;
    // The finalizer runs on the loop, or on the stopping thread when the loop
    // has ended: either way the GL objects go with their context current.
    const bool current = _eglContext->makeCurrent();
    _copyShader.reset();
    _quadShader.reset();
    _backFrameBuffer.reset();
    releaseCaptureGLObjects();
    _renderer.reset();
    _subtitleRenderer.reset();
    if (current) _eglContext->cancelCurrent();
    noteEglOverReleases();
    _eglContext.reset();
}

turbo::refcount_ptr<velora::VideoBuffer> GLVideoConsumer::getCurrentVideoFrame(uint32_t width, uint32_t height) {
    bool interrupt = false;
    {
        std::lock_guard lock(_bufferMutex);
        interrupt = !_lastBuffer || _lastBuffer->getDurationUs() >= kLongFrameUs;
    }
    if (interrupt) interruptAVSync();
    turbo::refcount_ptr<velora::VideoBuffer> result;
    const auto status = _taskQueue.postAndWait(TURBO_HERE, turbo::kLongestWaitUs, [&] {
        result = takeSnapshot(width, height);
        if (interrupt) clearInterruptAVSync();
        turbo::refcount_ptr<velora::MediaBuffer> last;
        {
            std::lock_guard lock(_bufferMutex);
            last = _lastBuffer;
        }
        if (last && (last->getFlags() & kFlagPresented) == 0) {
            VLOGI("present the interrupted frame:%lli", static_cast<long long>(last->getTimeUs()));
            _taskQueue.postInternal(TURBO_HERE, velora::TASK_IDENTITY_RENDER, true, nullptr,
                                    &GLVideoConsumer::onRenderBufferInternal, this, last);
        }
    });
    (void)status;
    return result;
}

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
        GLFrameBuffer target;
        if (target.init(static_cast<int32_t>(width), static_cast<int32_t>(height), GL_RGBA, GL_RGBA,
                        GL_UNSIGNED_BYTE)) {
            _backFrameBuffer->blitToFrameBuffer(&target, shouldRenderToScreen());
            auto* picture = new velora::FFmpegVideoBuffer(AV_PIX_FMT_RGBA, width, height, timeUs, 0);
            result = turbo::refcount_ptr<velora::VideoBuffer>(picture);
            target.bind(GL_FRAMEBUFFER);
            if (picture->_planes[0] == nullptr || !target.readPixels(picture->_planes[0])) result = nullptr;
            target.unbind(GL_FRAMEBUFFER);
        }
    }
    _eglContext->cancelCurrent();
    return result;
}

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
    while (count > kept && !_eglOverReleaseCount.compare_exchange_weak(kept, count)) {
    }
}

void GLVideoConsumer::onCollectStat(velora::VeloraStat* stat) {
    if (stat == nullptr) return;
    velora::ThreadedVideoConsumer::onCollectStat(stat);
    if (GLUtil::getFirstErrorCode() != 0) {
        stat->setStat("an_gl_err_c", GLUtil::getFirstErrorCode(), true);
        stat->setStat("an_gl_err_count", GLUtil::getErrorCount(), true);
        stat->statPlayPerformanceEventStatIfNotExist("an_gl_err_t",
                                                     static_cast<long long>(GLUtil::getFirstErrorTimestampUs()));
        const std::string line = GLUtil::getFirstErrorLine();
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
        if (_eglInitError) {
            stat->setStat("an_egl_iec", static_cast<long long>(_eglInitError->code), true);
            stat->setStat("an_egl_iem", std::string_view(_eglInitError->message), true);
        }
    }
    const int32_t overReleases = _eglOverReleaseCount.load();
    if (overReleases > 0) stat->setStat(VeloraEGLContext::kStatOverReleaseCount, overReleases, true);
}

}  // namespace d2
