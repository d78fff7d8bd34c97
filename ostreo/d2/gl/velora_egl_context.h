#pragma once

// The rendering context of one GL video consumer: an EGL display without a
// window (Mesa's surfaceless platform), an OpenGL ES 3 context with ES 2 as
// fallback, and an off-screen frame buffer of the output size whose pixels
// are read back into a BGRA pixel buffer handed to the host. Every call runs
// on the consumer's render thread; the object takes no lock. The host may
// retain and release the output buffer from any thread.
//
//   VeloraEGLContext context(EglContextOptions::fromOptionValues(protect, copy));
//   if (!context.init(1920, 1080, nullptr)) report(context.getInitError());
//   context.makeCurrent();  // binds the output frame buffer
//   drawFrame();
//   context.presentRenderBuffer();  // reads the pixels back
//   handToHost(context.getOutputBuffer());

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostreo/d2/gl/pixel_buffer.h"

namespace d2 {

struct EglContextOptions {
    // Ten extra retains on the output buffer absorb a host's surplus releases.
    bool protectOutputBuffer = true;
    // Hand out a fresh copy of the output at each getOutputBuffer.
    bool copyOutputBuffer = false;
    bool preferGles2 = false;
    // Test hooks: make the ES 3 context or its configuration fail.
    bool failContextVersion3 = false;
    bool noConfigVersion3 = false;
    // Test hook: ask EGL for the ES 3 context with an attribute it refuses.
    bool badContextAttributeVersion3 = false;

    // From the option texts "vl_enable_protect_out_buf" (exactly "0" turns the
    // guard off) and "vl_enable_copy_out_buf" (exactly "1" turns copying on).
    static EglContextOptions fromOptionValues(std::string_view protectOutBuf, std::string_view copyOutBuf);
};

// The failure status of the last failed set-up step, and one "[file:line]
// function - message" entry per failure, joined by ";". When the EGL driver
// explained a failure through its debug messages during initialisation, the
// last such message follows on a line of its own.
struct EglInitError {
    int64_t code = 0;
    std::string message;
};

class VeloraEGLContext {
public:
    static constexpr int kGuardRetains = 10;
    // Statistics key of the largest count of guard retains found missing.
    static constexpr std::string_view kStatOverReleaseCount = "an_egl_obe_rc";

    explicit VeloraEGLContext(EglContextOptions options = {});
    ~VeloraEGLContext();
    VeloraEGLContext(const VeloraEGLContext&) = delete;
    VeloraEGLContext& operator=(const VeloraEGLContext&) = delete;

    // Display and context only; false when nativeWindow is null.
    bool init(void* nativeWindow, void* sharedContext, bool unused);
    // Display, context and an output of that size.
    bool init(int width, int height, void* sharedContext);
    bool updateNativeWindow(void*, bool) { return true; }
    bool updateRenderBufferSize(int width, int height);
    bool shouldUpdateRenderBufferSize(int width, int height) const;
    bool isSurfaceUsingBT2020PQColorSpace() const { return false; }
    // No HDR output device on this platform.
    static bool isDeviceSupportHDR() { return false; }
    bool isRenderable() const;
    // Makes the context current and binds the output frame buffer.
    bool makeCurrent();
    void cancelCurrent();
    // Reads the drawn frame into the output buffer in BGRA, GL row 0 (the
    // picture's top row, as the off-screen renderers draw it) first.
    void presentRenderBuffer();
    void releaseNativeWindow();
    // The EGLContext, for sharing with another consumer.
    void* getContextHandle() const;
    int getWidth() const;
    int getHeight() const;
    // GL name of the frame buffer to draw into; 0 without an output.
    unsigned getOutputFrameBuffer() const;
    // The buffer of the frame just presented, or in copy mode a copy of it
    // valid until the next call. The context keeps ownership; a host that
    // keeps it retains it.
    PixelBuffer* getOutputBuffer();

    int clientVersion() const;
    // Hands the recorded error over, the driver's last debug message appended;
    // the context keeps none afterwards.
    std::optional<EglInitError> getInitError();
    int32_t exceptionReleaseCount() const;
    void collectStat(std::map<std::string, int64_t, std::less<>>& stats) const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace d2
