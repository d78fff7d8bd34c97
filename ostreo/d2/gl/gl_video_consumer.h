#pragma once

// The GL video consumer: takes decoded frames from the video track player on
// its render loop "velora_VConsumer", drops the ones it cannot keep up with,
// draws the rest with the software-frame renderer into the back frame buffer
// of its own EGL context, waits for each frame's time through the A/V sync
// record and hands the BGRA output pixel buffer to the host's sink. Every GL
// and EGL call runs on the render loop; control calls come from the player's
// threads and only post or flip flags. getCurrentVideoFrame blocks its caller
// until the render loop has read the picture.
//
//   auto consumer = turbo::make_refcount<d2::GLVideoConsumer>(sink);
//   consumer->setMediaPlayer(player);
//   consumer->init();
//   consumer->start();  // frames then arrive through setMediaBuffer

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ostreo/d2/gl/gl_filter_handler.h"
#include "ostreo/d2/gl/gl_video_frame_interpolator.h"
#include "ostreo/d2/gl/gl_video_render_smoother.h"
#include "ostreo/d2/gl/render_feature_stat_collector.h"
#include "ostreo/d2/gl/render_fps_calculator.h"
#include "ostreo/d2/gl/velora_egl_context.h"
#include "ostreo/r2/src/consumer/threaded_video_consumer.h"

namespace r2 {
class VideoFrameProcessor;
}

namespace velora {
class VeloraSettings;
}

namespace d2 {

class GLFrameBuffer;
class GLQuadShader;
class GLResizableFrameBuffer;
class GLSubtitleRenderer;
class GLVideoRenderer;
class TextRenderer;

// The host's renderer. Called on the render loop when a frame is due; the
// buffer belongs to the consumer, a sink that keeps it retains it.
class PresentedFrameSink {
public:
    virtual ~PresentedFrameSink() = default;
    virtual void onFramePresented(PixelBuffer* buffer, int64_t timeUs) = 0;
};

struct GLVideoConsumerOptions {
    // The option "rw.instance.disable_drop_render_frame" is exactly "1".
    bool dropDisabled = false;
    EglContextOptions egl;
    // Clock of the drop decisions (the steady clock when null).
    std::shared_ptr<const turbo::Clock> timingClock;
    // The player's settings, for the HDR options; none reads as unset.
    std::shared_ptr<velora::VeloraSettings> settings;
    // The platform object factory's makers, installed by whoever builds the
    // consumer (the factory lies above this folder). Called on the render
    // loop. Without a renderer maker the consumer takes this folder's own
    // choice (createVideoRendererForFrame); without a text renderer maker the
    // subtitle overlay draws bitmap subtitles only.
    std::function<std::unique_ptr<GLVideoRenderer>(const velora::VideoBuffer&)> videoRendererMaker;
    std::function<std::unique_ptr<TextRenderer>()> textRendererMaker;
};

class GLVideoConsumer : public velora::ThreadedVideoConsumer {
public:
    // Render error codes, reported to the frame's listener.
    static constexpr int32_t kErrorInterrupted = -7;
    static constexpr int32_t kErrorNoWindow = -8;
    static constexpr int32_t kErrorContextInit = -10;
    static constexpr int32_t kErrorMakeCurrent = -11;
    static constexpr int32_t kErrorBackFrameBuffer = -12;
    static constexpr int32_t kErrorNoShader = -13;
    static constexpr int32_t kErrorPresentNotAllowed = -14;
    static constexpr int32_t kErrorNoContext = -15;
    static constexpr int32_t kErrorNotRenderable = -16;
    // The renderer maker made no renderer for the frame.
    static constexpr int32_t kErrorNoRenderer = -17;
    // Frame flag bits.
    static constexpr uint32_t kFlagDrawn = 0x1000;
    static constexpr uint32_t kFlagPresented = 0x2000;
    // Only in the flags an in-between frame is synchronised with.
    static constexpr uint32_t kFlagInterpolated = 0x800;
    // A snapshot interrupts the wait of a frame at least this long.
    static constexpr int64_t kLongFrameUs = 200001;
    // Feature name of interpolated high-frame-rate rendering.
    static constexpr const char* kFeatureHighFpsRendering = "hifps_render";

    explicit GLVideoConsumer(std::shared_ptr<PresentedFrameSink> sink, GLVideoConsumerOptions options = {},
                             std::shared_ptr<const turbo::Clock> syncClock = nullptr);
    ~GLVideoConsumer() override;

    // Reads the frame rate of the stream and the rendering options.
    int32_t init() override;
    int32_t getConsumerType() const override { return 0; }
    // Filter chain control: each posts its work to the render loop.
    void addFilter(std::shared_ptr<GLFilter> filter);
    void removeFilter(const std::string& name);
    void updateFilterParameters(const std::string& name, const FilterParameters& parameters, bool replace);
    void enableFilter(const std::string& name) { setFilterEnabled(name, true); }
    void disableFilter(const std::string& name) { setFilterEnabled(name, false); }
    // Interpolated high-frame-rate rendering towards fps; 0 turns it off.
    void setTargetFps(int32_t fps) override;
    void setPlaybackSpeed(float speed) override;
    void pause() override;
    void resume() override;
    void flush() override;
    void onMediaBufferReady(turbo::refcount_ptr<velora::MediaBuffer>& buffer) override;
    // Runs on the render loop when a final stop detaches the queue; makes the
    // context current itself before releasing the GL objects.
    void onStop() override;
    // The picture last drawn, as RGBA of that size; none without one.
    turbo::refcount_ptr<velora::VideoBuffer> getCurrentVideoFrame(uint32_t width, uint32_t height) override;
    void onCollectStat(velora::VeloraStat* stat) override;
    // The overlay is made again for the new source before the next frame.
    void setSubtitleBufferSource(std::shared_ptr<velora::SubtitleBufferSource> source) override;
    // A non-empty path starts a JPEG cut (GIF recording), replacing a running
    // one; a null or empty path ends it.
    void postJpgCut(const char* path, std::string info) override;
    void postGifRecord(const char* path, std::string info) override;

    uint32_t droppedFrames() const { return _droppedFrames.load(); }
    uint32_t interpolatedFrames() const { return _interpolatedFrames.load(); }
    std::map<int32_t, int32_t> renderErrorCounts() const;
    // The EGL context in use, or none; render loop only.
    VeloraEGLContext* getGLContext() const { return _eglContext.get(); }
    // Names of the threads that made the EGL context current, one per call.
    std::vector<std::string> glThreadNames() const;

protected:
    virtual bool shouldRenderToOffScreenWindow() { return true; }
    virtual bool canFlushOrPresentRenderBuffer() { return true; }
    // The output is read top row first, so no vertical flip.
    virtual bool shouldRenderToScreen() { return false; }
    // "rw.instance.enable_hdr_tone_mapping" or "rw.instance.enable_hdr" is "1".
    virtual bool isHDREnabled();
    // "rw.instance.render_surface_type" is "1".
    virtual bool isSurfaceSupportHDR();
    virtual bool preRender(velora::VideoBuffer& frame);
    virtual bool presentRenderBuffer(velora::VideoBuffer& frame);

private:
    bool onRenderBuffer(turbo::refcount_ptr<velora::MediaBuffer>& buffer, velora::VideoBuffer& frame);
    bool initRenderFacilitiesIfNeeded(velora::VideoBuffer& frame);
    // Posts a control task when the queue takes tasks; false otherwise.
    bool postControl(std::function<void()> work);
    void setFilterEnabled(const std::string& name, bool enabled);
    void onPause();
    void onResume();
    void applySpeed(float speed);
    // Keeps a second frame buffer of the back frame buffer's shape.
    void createBackFrameBufferIfNeeded();
    // Shows the in-between frames due before this one; _renderMutex held.
    void interpolate(velora::VideoBuffer& frame);
    // Ends a fade and shows the plain picture again.
    void clearSmoothRenderEffect();
    int64_t masterTimeUs();
    bool drawFrame(velora::VideoBuffer& frame);
    // Copies source (the back frame buffer's picture when null) to the output.
    bool copyToOutput(GLFrameBuffer* source = nullptr);
    // Where blends are drawn before they are copied to the output.
    GLFrameBuffer* blendOutput();
    // Presents the output as the picture of timeUs.
    bool presentRenderBufferLocked(velora::VideoBuffer& frame, int64_t timeUs);
    bool makeCurrentOnLoop();
    void recordAndReportErrorCode(int32_t code, velora::VideoBuffer& frame);
    turbo::refcount_ptr<velora::VideoBuffer> takeSnapshot(uint32_t width, uint32_t height);
    bool isInterruptedNow();
    // Keeps the context's count of guard retains taken away by the host.
    void noteEglOverReleases();
    // Drawing add-ons of a drawn frame, with the context current.
    void renderSubtitles(velora::VideoBuffer& frame);
    void captureFrame(velora::VideoBuffer& frame);
    void detectBlackMarginsIfNeeded(velora::VideoBuffer& frame);
    void processVideoFrame(const std::shared_ptr<r2::VideoFrameProcessor>& processor, velora::VideoBuffer& frame);
    void onSetSubtitleBufferSource(std::shared_ptr<velora::SubtitleBufferSource> source);
    void onJpgCut(std::string path, std::string info);
    void onGifRecord(std::string path, std::string info);
    // Drops the capture frame buffer in its own context; _renderMutex held.
    void releaseCaptureFrameBufferLocked();
    // Releases the processors; the GL objects of capture go with the context.
    void releaseFrameProcessors();
    void releaseCaptureGLObjects();

    const std::shared_ptr<PresentedFrameSink> _sink;
    const GLVideoConsumerOptions _options;
    std::atomic<bool> _renderEnvFailed{false};
    std::atomic<int32_t> _renderWidth{-1};
    std::atomic<int32_t> _renderHeight{-1};
    std::atomic<uint32_t> _droppedFrames{0};
    std::atomic<uint32_t> _interpolatedFrames{0};
    // No native window is ever given here: every frame is drawn off screen.
    std::atomic<bool> _hadNativeWindow{false};
    std::atomic<uint32_t> _failedRendersWithoutWindow{0};
    // The frame the context was last made for is BT.2020.
    std::atomic<bool> _hdrContent{false};
    // The largest count of guard retains the host took away, over contexts.
    std::atomic<int32_t> _eglOverReleaseCount{0};
    RenderFeatureStatCollector _featureStats;
    mutable std::mutex _statMutex;
    std::map<int32_t, int32_t> _renderErrorCounts;  // guarded by _statMutex
    std::vector<std::string> _glThreadNames;        // guarded by _statMutex
    std::optional<EglInitError> _eglInitError;      // guarded by _statMutex
    std::string _gpuName;                           // guarded by _statMutex
    std::mutex _renderMutex;
    std::mutex _controlMutex;
    // Render loop only, under _renderMutex.
    std::unique_ptr<GLVideoRenderer> _renderer;
    std::unique_ptr<VeloraEGLContext> _eglContext;
    std::unique_ptr<GLQuadShader> _quadShader;
    std::unique_ptr<GLQuadShader> _copyShader;  // ES 2 only
    std::unique_ptr<GLResizableFrameBuffer> _backFrameBuffer;
    // The picture drawn before, while smoothing or interpolation needs it.
    std::unique_ptr<GLResizableFrameBuffer> _previousFrameBuffer;
    GLFilterHandler _filterHandler;
    GLVideoFrameInterpolator _frameInterpolator;
    GLVideoRenderSmoother _renderSmoother;
    std::unique_ptr<GLFrameBuffer> _blendOutput;
    bool _smoothEffectShown = false;
    bool _playbackStarted = false;           // render loop only
    bool _targetFpsSettingDisabled = false;  // set by init
    bool _paused = false;                    // guarded by _controlMutex
    RenderFpsCalculator _fpsCalculator;
    // Render loop only: subtitles and capture.
    std::shared_ptr<velora::SubtitleBufferSource> _subtitleSource;
    std::unique_ptr<GLSubtitleRenderer> _subtitleRenderer;
    bool _subtitleRendererStale = false;
    std::unique_ptr<GLFrameBuffer> _captureFrameBuffer;
    std::shared_ptr<r2::VideoFrameProcessor> _gifEncoder;
    std::shared_ptr<r2::VideoFrameProcessor> _jpgGenerator;
    bool _blackMarginPrepared = false;
    int32_t _blackMarginPictureWidth = 0;
    int32_t _blackMarginPictureHeight = 0;
    std::unique_ptr<GLFrameBuffer> _blackMarginFrameBuffer;
    turbo::refcount_ptr<velora::VideoBuffer> _blackMarginSample;
};

}  // namespace d2
