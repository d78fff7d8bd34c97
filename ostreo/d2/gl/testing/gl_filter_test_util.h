#pragma once

// Test support of the filter, blending and smoothing tests: the shared GL
// fixture (gl_test_context.h), frame buffers filled with known RGBA pixels
// and read back, and small video frames that carry only their times. Tests
// only.

#include <GLES2/gl2.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "ostreo/d2/gl/gl_frame_buffer.h"
#include "ostreo/d2/gl/gl_util.h"
#include "ostreo/d2/gl/velora_egl_context.h"
#include "ostreo/d2/gl/testing/gl_test_context.h"
#include "ostreo/r2/src/buffer/media_buffer.h"

namespace d2::filtertest {

using Pixels = std::vector<uint8_t>;  // RGBA, row 0 first as GL stores it

using GlContextFixture = gltest::GlContextTest;

// Makes an RGBA frame buffer of the size and fills it with the pixels.
inline std::unique_ptr<GLResizableFrameBuffer> makeFrame(int width, int height, const Pixels& pixels) {
    auto frame = std::make_unique<GLResizableFrameBuffer>();
    if (!frame->init(width, height, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE)) return nullptr;
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, frame->getBoundTexture());
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return frame;
}

// A 2×2 RGBA video frame with the times and flags; its pixels do not matter.
inline std::unique_ptr<velora::FFmpegVideoBuffer> timedFrame(int64_t timeUs, int64_t durationUs, uint32_t flags = 0) {
    auto frame = std::make_unique<velora::FFmpegVideoBuffer>(AV_PIX_FMT_RGBA, 2, 2, timeUs, durationUs);
    frame->_flags = flags;
    return frame;
}

// A frame buffer filled with one colour.
inline std::unique_ptr<GLFrameBuffer> solidFrame(int width, int height, const Pixels& rgba) {
    auto frame = std::make_unique<GLFrameBuffer>();
    if (!frame->init(width, height, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE)) return nullptr;
    frame->bind(GL_FRAMEBUFFER);
    glClearColor(rgba[0] / 255.f, rgba[1] / 255.f, rgba[2] / 255.f, rgba[3] / 255.f);
    glClear(GL_COLOR_BUFFER_BIT);
    frame->unbind(GL_FRAMEBUFFER);
    return frame;
}

inline Pixels readFrame(GLResizableFrameBuffer& frame) {
    Pixels out(static_cast<size_t>(frame.getWidth()) * static_cast<size_t>(frame.getHeight()) * 4, 0);
    frame.getCurrent()->readPixels(out.data());
    return out;
}

inline Pixels readFrame(GLFrameBuffer& frame) {
    Pixels out(static_cast<size_t>(frame.getWidth()) * static_cast<size_t>(frame.getHeight()) * 4, 0);
    frame.readPixels(out.data());
    return out;
}

// A picture with every channel different across pixels.
inline Pixels gradientPixels(int width, int height) {
    Pixels out;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            out.push_back(static_cast<uint8_t>(20 + x * 50));
            out.push_back(static_cast<uint8_t>(230 - y * 60));
            out.push_back(static_cast<uint8_t>(90 + (x + y) * 25));
            out.push_back(static_cast<uint8_t>(255 - x * 10));
        }
    }
    return out;
}

inline uint8_t toByte(double normalised) {
    const double clamped = normalised < 0 ? 0 : (normalised > 1 ? 1 : normalised);
    return static_cast<uint8_t>(std::lround(clamped * 255.0));
}

// Every channel of actual within tolerance of expected.
inline ::testing::AssertionResult pixelsNear(const Pixels& expected, const Pixels& actual, int tolerance) {
    if (expected.size() != actual.size()) {
        return ::testing::AssertionFailure() << "size " << actual.size() << " != " << expected.size();
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        if (std::abs(static_cast<int>(expected[i]) - static_cast<int>(actual[i])) > tolerance) {
            return ::testing::AssertionFailure()
                   << "byte " << i << " (pixel " << i / 4 << ", channel " << i % 4
                   << "): " << static_cast<int>(actual[i]) << " != " << static_cast<int>(expected[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace d2::filtertest
