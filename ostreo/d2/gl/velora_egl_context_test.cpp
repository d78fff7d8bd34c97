/*
 * Drives a context through its life on a real EGL display: initialise, make current, draw, read
 * back, resize, release. A four-quadrant picture drawn with GL and probed in the resulting pixel
 * buffer proves size, orientation and channel order together. Other tests force the ES 3 attempt
 * to fail, and count retains on the output buffer to see who still holds it. The display cache is
 * tested at the end with a context of this kind current. Tests that need a display skip themselves
 * where none can be opened.
 */
#include "ostreo/d2/gl/velora_egl_context.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "ostreo/d2/gl/egl_display_cache.h"

namespace d2 {
namespace {

// Whether this machine can open any EGL display at all; past that point a
// failure to make a context is a test failure, not a reason to skip.
bool eglDisplayAvailable() {
    // Evaluated once per process; later calls reuse the answer. The display is left initialised,
    // since EGL hands out the same display to later callers and terminating it would pull it from
    // under them.
    static const bool available = [] {
        auto getPlatformDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        EGLDisplay display = getPlatformDisplay
                                 ? getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr)
                                 : EGL_NO_DISPLAY;
        // Reached both when the extension function is missing and when it offers no surfaceless
        // display.
        if (display == EGL_NO_DISPLAY) display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
        return display != EGL_NO_DISPLAY && eglInitialize(display, nullptr, nullptr) == EGL_TRUE;
    }();
    return available;
}

// A macro because GTEST_SKIP returns from the function it is expanded in; inside a helper function
// it would leave just the helper and the test would run on.
#define SKIP_WITHOUT_EGL() \
    if (!eglDisplayAvailable()) GTEST_SKIP() << "no EGL display can be made here"

using Bgra = std::array<uint8_t, 4>;

// Returns the four bytes in memory order: blue, green, red, alpha. Rows are stepped by the stride,
// which may exceed width * 4: with a stride of 256 bytes, pixel (2, 1) starts at byte 256 + 8 =
// 264.
Bgra pixelAt(const PixelBuffer& buffer, int x, int y) {
    const uint8_t* p =
        buffer.planeData(0) + buffer.planeStride(0) * static_cast<size_t>(y) + static_cast<size_t>(x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// A compile error marks the test as failed but still returns the shader, because a fatal assertion
// cannot be used in a function with a return value. The link check in drawTestPattern then stops
// the drawing. The caller deletes the shader.
GLuint compile(GLenum type, const char* source) {
    GLuint shader = glCreateShader(type);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    EXPECT_EQ(ok, GL_TRUE);
    return shader;
}

// Clears to red, clears the top-left quadrant green with a scissor and draws
// the bottom-right quadrant blue with a program that runs on ES 2 and 3. The
// output is off-screen: GL row 0 is the picture's top row, as the renderers
// draw it.
void drawTestPattern(int width, int height) {
    // glClear honours the scissor, so one left enabled would confine the red to part of the
    // output.
    glDisable(GL_SCISSOR_TEST);
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_SCISSOR_TEST);
    // For 64x36 this covers columns 0 to 31 and rows 0 to 17.
    glScissor(0, 0, width / 2, height / 2);
    glClearColor(0, 1, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);

    // Without a version directive the source is GLSL ES 1.00, which ES 3 contexts accept as well;
    // attribute and gl_FragColor no longer exist in 3.00.
    GLuint vertex = compile(GL_VERTEX_SHADER, "attribute vec2 p; void main() { gl_Position = vec4(p, 0.0, 1.0); }");
    GLuint fragment = compile(GL_FRAGMENT_SHADER,
                              "precision mediump float; void main() { gl_FragColor = vec4(0.0, 0.0, 1.0, 1.0); }");
    GLuint program = glCreateProgram();
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    // Takes effect at the next link, so it has to come before glLinkProgram.
    glBindAttribLocation(program, 0, "p");
    glLinkProgram(program);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    ASSERT_EQ(linked, GL_TRUE);
    glUseProgram(program);
    // Clip space runs from -1 to 1, so 0 to 1 on both axes is the half with the higher columns and
    // rows: 32 to 63 and 18 to 35 for 64x36. This relies on a viewport covering the whole output,
    // which is not set here.
    const float quad[] = {0, 0, 1, 0, 0, 1, 1, 1};
    // With a buffer bound, the pointer below would be read as an offset into it instead of the
    // address of quad. The array must stay alive until the draw call has returned.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, quad);
    glEnableVertexAttribArray(0);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDisableVertexAttribArray(0);
    glUseProgram(0);
    glDeleteProgram(program);
    glDeleteShader(vertex);
    glDeleteShader(fragment);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Expects the picture left by drawTestPattern. The probes sit at the outer corners and on both
// sides of the quadrant borders, for 64x36 at (31, 17) green and (32, 18) blue, so a border off by
// one pixel shows. A vertical flip would put red at (0, 0).
void expectTestPattern(const PixelBuffer& buffer) {
    const int w = buffer.width();
    const int h = buffer.height();
    // Written in BGRA order; swapped channels in the read-back would turn the red areas blue.
    const Bgra red{0, 0, 255, 255}, green{0, 255, 0, 255}, blue{255, 0, 0, 255};
    struct Probe {
        int x, y;
        Bgra expected;
    };
    const Probe probes[] = {
        {0, 0, green},        {w / 2 - 1, h / 2 - 1, green}, {w - 1, 0, red}, {0, h - 1, red},
        {w / 2, h / 2, blue}, {w - 1, h - 1, blue},          {w / 2, 0, red}, {w / 2 - 1, h / 2, red},
    };
    for (const Probe& probe : probes) {
        EXPECT_EQ(pixelAt(buffer, probe.x, probe.y), probe.expected) << "at " << probe.x << "," << probe.y;
    }
}

TEST(VeloraEGLContextTest, OptionTextsAreExact) {
    struct Row {
        const char* protect;
        const char* copy;
        bool protectOn, copyOn;
    };
    // Near misses such as "00", "01" or a text with a space keep the default, so the texts are
    // compared whole, neither trimmed nor parsed as numbers.
    const Row rows[] = {
        {"0", "1", false, true},  {"00", "true", true, false}, {"", "", true, false},
        {"1", "01", true, false}, {"0 ", " 1", true, false},
    };
    for (const Row& row : rows) {
        const EglContextOptions options = EglContextOptions::fromOptionValues(row.protect, row.copy);
        EXPECT_EQ(options.protectOutputBuffer, row.protectOn) << "'" << row.protect << "'";
        EXPECT_EQ(options.copyOutputBuffer, row.copyOn) << "'" << row.copy << "'";
    }
}

// Has no display check: the refusals are expected on machines without EGL too. A width of -1 and a
// null buffer are how a context without an output answers.
TEST(VeloraEGLContextTest, InvalidSizeFailsWithoutRecordingAnError) {
    const int sizes[][2] = {{0, 720}, {1280, 0}, {-1, -1}};
    for (const auto& size : sizes) {
        VeloraEGLContext context;
        EXPECT_FALSE(context.init(size[0], size[1], nullptr));
        EXPECT_FALSE(context.getInitError().has_value());
        EXPECT_FALSE(context.isRenderable());
        EXPECT_EQ(context.getWidth(), -1);
        EXPECT_EQ(context.getOutputBuffer(), nullptr);
    }
    VeloraEGLContext windowless;
    EXPECT_FALSE(windowless.init(nullptr, nullptr, false));
}

TEST(VeloraEGLContextTest, DrawsAndReadsBackBothVersions) {
    SKIP_WITHOUT_EGL();
    for (bool preferGles2 : {false, true}) {
        SCOPED_TRACE(preferGles2 ? "ES 2" : "ES 3");
        EglContextOptions options;
        options.preferGles2 = preferGles2;
        VeloraEGLContext context(options);
        ASSERT_TRUE(context.init(64, 36, nullptr));
        EXPECT_EQ(context.clientVersion(), preferGles2 ? 2 : 3);
        EXPECT_FALSE(context.getInitError().has_value());
        EXPECT_TRUE(context.isRenderable());
        EXPECT_NE(context.getOutputFrameBuffer(), 0u);
        // Must precede the drawing, which goes to whatever frame buffer is bound.
        ASSERT_TRUE(context.makeCurrent());
        drawTestPattern(64, 36);
        context.presentRenderBuffer();
        PixelBuffer* output = context.getOutputBuffer();
        ASSERT_NE(output, nullptr);
        EXPECT_EQ(output->format(), PixelFormat::kBGRA);
        EXPECT_EQ(output->width(), 64);
        EXPECT_EQ(output->height(), 36);
        expectTestPattern(*output);
        context.cancelCurrent();
    }
}

TEST(VeloraEGLContextTest, Version3FailuresFallBackToVersion2) {
    SKIP_WITHOUT_EGL();
    {
        EglContextOptions options;
        options.failContextVersion3 = true;
        VeloraEGLContext context(options);
        ASSERT_TRUE(context.init(8, 8, nullptr));
        EXPECT_EQ(context.clientVersion(), 2);
        // The version 3 failure stays recorded.
        const std::optional<EglInitError> error = context.getInitError();
        ASSERT_TRUE(error.has_value());
        // EGL_BAD_MATCH is 0x3009, the number the message shows in hexadecimal without its prefix.
        EXPECT_EQ(error->code, EGL_BAD_MATCH);
        EXPECT_NE(error->message.find("] createContext - eglCreateContext failed:3009, version:3"), std::string::npos)
            << error->message;
        EXPECT_FALSE(context.getInitError().has_value());  // handed over
    }
    {
        EglContextOptions options;
        // Finding no ES 3 configuration leads to ES 2 without an error entry, unlike a refused
        // context creation.
        options.noConfigVersion3 = true;
        VeloraEGLContext context(options);
        ASSERT_TRUE(context.init(8, 8, nullptr));
        EXPECT_EQ(context.clientVersion(), 2);
        EXPECT_FALSE(context.getInitError().has_value());
    }
}

// The driver's own explanation of a failure during initialisation follows
// the recorded error; errors after initialisation are not captured.
TEST(VeloraEGLContextTest, InitErrorCarriesTheDriversLastDebugMessage) {
    SKIP_WITHOUT_EGL();
    auto queryDebug = reinterpret_cast<PFNEGLQUERYDEBUGKHRPROC>(eglGetProcAddress("eglQueryDebugKHR"));
    if (!queryDebug) GTEST_SKIP() << "the EGL client library offers no debug messages";
    EglContextOptions options;
    options.badContextAttributeVersion3 = true;
    VeloraEGLContext context(options);
    ASSERT_TRUE(context.init(8, 8, nullptr));
    EXPECT_EQ(context.clientVersion(), 2);

    EGLAttrib callback = 1;
    ASSERT_EQ(queryDebug(EGL_DEBUG_CALLBACK_KHR, &callback), EGL_TRUE);
    EXPECT_EQ(callback, 0) << "the callback outlived initialisation";
    // An error on this thread now must not reach the context.
    EXPECT_EQ(eglGetConfigAttrib(EGL_NO_DISPLAY, nullptr, EGL_WIDTH, nullptr), EGL_FALSE);
    // Reading the error also resets it, so it does not linger for later EGL calls. The failing
    // call sits between init and getInitError on purpose: a capture still active would make it the
    // last debug message.
    EXPECT_EQ(eglGetError(), EGL_BAD_DISPLAY);

    const std::optional<EglInitError> error = context.getInitError();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, EGL_BAD_ATTRIBUTE);
    const std::string recorded = "] createContext - eglCreateContext failed:3004, version:3";
    const size_t entry = error->message.find(recorded);
    ASSERT_NE(entry, std::string::npos) << error->message;
    // Searched from the recorded entry onwards, so what follows is the driver's text.
    const size_t lineBreak = error->message.find('\n', entry);
    ASSERT_NE(lineBreak, std::string::npos) << "no debug message: " << error->message;
    const std::string debugMessage = error->message.substr(lineBreak + 1);
    // Mesa names the refused call.
    EXPECT_NE(debugMessage.find("eglCreateContext"), std::string::npos) << debugMessage;
    EXPECT_EQ(debugMessage.find("eglGetConfigAttrib"), std::string::npos) << debugMessage;
    EXPECT_FALSE(context.getInitError().has_value());
}

TEST(VeloraEGLContextTest, SizeChangesReplaceTheOutput) {
    SKIP_WITHOUT_EGL();
    VeloraEGLContext context;
    ASSERT_TRUE(context.init(32, 16, nullptr));
    PixelBuffer* first = context.getOutputBuffer();
    EXPECT_FALSE(context.shouldUpdateRenderBufferSize(32, 16));
    EXPECT_TRUE(context.shouldUpdateRenderBufferSize(16, 32));
    ASSERT_TRUE(context.updateRenderBufferSize(32, 16));
    // An unchanged size keeps the very same buffer, not an equal new one.
    EXPECT_EQ(context.getOutputBuffer(), first);

    first->retain();  // a host still holding the old picture
    ASSERT_TRUE(context.updateRenderBufferSize(16, 32));
    // The count was 12: the context's own retain, ten guard retains and the host's. Replacing the
    // output gives up the first eleven.
    EXPECT_EQ(first->retainCount(), 1);  // only the host's retain is left
    first->release();
    PixelBuffer* second = context.getOutputBuffer();
    EXPECT_EQ(second->width(), 16);
    EXPECT_EQ(second->height(), 32);
    EXPECT_EQ(context.getWidth(), 16);
    EXPECT_EQ(context.getHeight(), 32);
    // The size change replaced the frame buffer, so the new one is bound before drawing.
    ASSERT_TRUE(context.makeCurrent());
    drawTestPattern(16, 32);
    context.presentRenderBuffer();
    expectTestPattern(*context.getOutputBuffer());

    context.releaseNativeWindow();
    EXPECT_FALSE(context.isRenderable());
    EXPECT_EQ(context.getOutputBuffer(), nullptr);
    // Only the output was given up; the context can build a new one without another init.
    ASSERT_TRUE(context.updateRenderBufferSize(8, 8));
    EXPECT_TRUE(context.isRenderable());
}

TEST(VeloraEGLContextTest, GuardAbsorbsAndCountsSurplusReleases) {
    SKIP_WITHOUT_EGL();
    VeloraEGLContext context;
    ASSERT_TRUE(context.init(8, 8, nullptr));
    PixelBuffer* output = context.getOutputBuffer();
    EXPECT_EQ(output->retainCount(), 1 + VeloraEGLContext::kGuardRetains);
    // The count goes from 11 to 12, back to 11, then to 10, which leaves one guard retain missing.
    output->retain();
    output->release();
    output->release();  // one more than the host retained
    std::map<std::string, int64_t, std::less<>> stats;
    context.collectStat(stats);
    // Missing retains are counted when the buffer is given up, so nothing is reported while it is
    // still in use.
    EXPECT_TRUE(stats.empty());

    // Gives up the 8x8 buffer and finds nine guard retains instead of ten.
    ASSERT_TRUE(context.updateRenderBufferSize(9, 9));
    EXPECT_EQ(context.exceptionReleaseCount(), 1);
    ASSERT_TRUE(context.updateRenderBufferSize(10, 10));  // a clean change does not lower it
    EXPECT_EQ(context.exceptionReleaseCount(), 1);
    context.collectStat(stats);
    // Indexing inserts a 0 for a missing key, so an absent statistic fails here as well.
    EXPECT_EQ(stats[std::string(VeloraEGLContext::kStatOverReleaseCount)], 1);
}

TEST(VeloraEGLContextTest, WithoutGuardNoRetainsAndNoStatistic) {
    SKIP_WITHOUT_EGL();
    VeloraEGLContext context(EglContextOptions::fromOptionValues("0", ""));
    ASSERT_TRUE(context.init(8, 8, nullptr));
    // Just the context's own retain, without the guard's ten.
    EXPECT_EQ(context.getOutputBuffer()->retainCount(), 1);
    ASSERT_TRUE(context.updateRenderBufferSize(9, 9));
    std::map<std::string, int64_t, std::less<>> stats;
    context.collectStat(stats);
    EXPECT_TRUE(stats.empty());
    EXPECT_EQ(context.exceptionReleaseCount(), 0);
}

TEST(VeloraEGLContextTest, CopyModeHandsOutFreshCopies) {
    SKIP_WITHOUT_EGL();
    VeloraEGLContext context(EglContextOptions::fromOptionValues("", "1"));
    ASSERT_TRUE(context.init(20, 10, nullptr));
    ASSERT_TRUE(context.makeCurrent());
    drawTestPattern(20, 10);
    context.presentRenderBuffer();
    PixelBuffer* first = context.getOutputBuffer();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->width(), 20);
    EXPECT_EQ(first->height(), 10);
    EXPECT_EQ(first->format(), PixelFormat::kBGRA);
    expectTestPattern(*first);
    first->retain();  // the host keeps this one past the next call
    // Drops the context's hold on the first copy, leaving the host's retain as the last one.
    // Because that copy is still alive, its address cannot be reused and comparing the pointers is
    // meaningful.
    PixelBuffer* second = context.getOutputBuffer();
    EXPECT_NE(second, first);
    EXPECT_EQ(first->retainCount(), 1);
    // No frame was presented in between, so both copies show the same picture.
    expectTestPattern(*second);
    first->release();
}

TEST(EglDisplayCacheTest, ErrorCodes) {
    SKIP_WITHOUT_EGL();
    {
        // Runs before any context is made current in this test, as the error expected here depends
        // on there being no current display.
        EglDisplayCache cache;
        EXPECT_EQ(cache.cacheDisplayIfNeeded(), kRenderErrorNoCurrentDisplay);
        EXPECT_EQ(cache.cachedDisplay(), nullptr);
    }
    VeloraEGLContext context;
    ASSERT_TRUE(context.init(4, 4, nullptr));
    ASSERT_TRUE(context.makeCurrent());
    struct Row {
        EglDisplayCacheFaults faults;
        int32_t first;
    };
    const Row rows[] = {
        {{}, kRenderOk},
        {{.noDevice = true}, kRenderErrorNoDevice},
        {{.textureCacheFails = true}, kRenderErrorTextureCache},
    };
    for (const Row& row : rows) {
        // A fresh cache per row, since a cache that remembers its display no longer reports the
        // fault.
        EglDisplayCache cache(row.faults);
        EXPECT_EQ(cache.cacheDisplayIfNeeded(), row.first);
        EXPECT_EQ(cache.cachedDisplay(), eglGetCurrentDisplay());
        // Reported once: the display is remembered.
        EXPECT_EQ(cache.cacheDisplayIfNeeded(), kRenderOk);
        // The second call's kRenderOk does not mean that textures work: after a fault at the first
        // call, texture still gives 0.
        EXPECT_EQ(cache.texture(0) != 0, row.first == kRenderOk);
    }
    context.cancelCurrent();
}

}  // namespace
}  // namespace d2
