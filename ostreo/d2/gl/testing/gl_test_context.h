#pragma once

// A current offscreen EGL context for the GL drawing tests, a fixture that
// makes one for every test of a suite (with no GL error recorded at its
// start or end), and the read-back of a frame buffer. The context is current
// on the test's thread only; the GLES 3 flag it records is cleared again
// when it goes.
//
//   class MyTest : public gltest::GlContextTest {};
//   TEST_F(MyTest, Draws) { GLFrameBuffer fb; ...; auto rgba = gltest::readBack(fb); }

#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ostreo/d2/gl/gl_frame_buffer.h"
#include "ostreo/d2/gl/gl_util.h"
#include "ostreo/d2/gl/velora_egl_context.h"

namespace d2::gltest {

class GlTestContext {
public:
    explicit GlTestContext(bool preferGles2 = false) {
        EglContextOptions options;
        options.preferGles2 = preferGles2;
        _context = std::make_unique<VeloraEGLContext>(options);
        // The context records its GL version for the shader builds.
        _ready = _context->init(16, 16, nullptr) && _context->makeCurrent();
    }
    ~GlTestContext() { GLUtil::setIsGLES3(false); }
    GlTestContext(const GlTestContext&) = delete;
    GlTestContext& operator=(const GlTestContext&) = delete;

    bool ready() const { return _ready; }
    int clientVersion() const { return _context->clientVersion(); }
    VeloraEGLContext& context() { return *_context; }

private:
    std::unique_ptr<VeloraEGLContext> _context;
    bool _ready = false;
};

// A suite's members that hold GL objects go before the context does.
class GlContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        _gl = std::make_unique<GlTestContext>();
        ASSERT_TRUE(_gl->ready());
        GLUtil::resetFirstError();
    }
    void TearDown() override { GLUtil::resetFirstError(); }

    VeloraEGLContext* egl() { return &_gl->context(); }

    std::unique_ptr<GlTestContext> _gl;
};

// The RGBA pixels of `frame`, GL row 0 (the picture's bottom) first.
inline std::vector<uint8_t> readBack(GLFrameBuffer& frame) {
    std::vector<uint8_t> out(static_cast<size_t>(frame.getWidth()) * static_cast<size_t>(frame.getHeight()) * 4, 0);
    EXPECT_TRUE(frame.readPixels(out.data()));
    return out;
}

}  // namespace d2::gltest
