#pragma once

// Drawing one frame through a renderer into a frame buffer of its own and
// reading it back, and comparing the pixels with expected ones. Call with a
// current context (gl_test_context.h).

#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ostreo/d2/gl/gl_frame_buffer.h"
#include "ostreo/d2/gl/gl_video_renderer.h"
#include "ostreo/d2/gl/testing/gl_test_context.h"

namespace d2::rendertest {

struct DrawResult {
    int32_t prepareCode = -100;
    std::vector<uint8_t> rgba;  // top row first
};

inline DrawResult draw(GLVideoRenderer& renderer, const velora::VideoBuffer& buffer, int outWidth, int outHeight,
                       GLVideoRenderer::ShaderParams params) {
    DrawResult result;
    GLFrameBuffer target;
    if (!target.init(outWidth, outHeight, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE)) return result;
    target.bind(GL_FRAMEBUFFER);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    renderer.init(buffer);
    auto shader = renderer.createShader(buffer, params);
    if (!shader) return result;
    shader->use();
    result.prepareCode = renderer.prepareRenderData(buffer, *shader);
    if (result.prepareCode == 0) renderer.render(buffer, &target, *shader);
    shader->disuse();
    result.rgba = gltest::readBack(target);
    target.unbind(GL_FRAMEBUFFER);
    return result;
}

struct Comparison {
    int maxDiff = 0;
    double psnr = 0;
};

// The largest difference of any byte and the PSNR; sizes that differ give
// a difference of 256.
inline Comparison compare(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    Comparison c;
    if (got.size() != want.size() || got.empty()) {
        c.maxDiff = 256;
        return c;
    }
    double squares = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const int d = std::abs(int{got[i]} - int{want[i]});
        c.maxDiff = std::max(c.maxDiff, d);
        squares += static_cast<double>(d) * d;
    }
    const double mse = squares / static_cast<double>(got.size());
    c.psnr = mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
    return c;
}

}  // namespace d2::rendertest
