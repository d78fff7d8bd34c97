/*
 * Checks the GL helpers against a real context: error recording, the ES version flag, the GLSL
 * fallback, reuse of named buffers and textures, corner rounding and the order of transforms.
 * Tests on GlFixture get their context from the fixture, while the version test creates its own.
 * Rendering is checked by drawing into a frame buffer and reading pixels back.
 */
#include "ostreo/d2/gl/gl_shader.h"

#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "ostreo/d2/gl/gl_frame_buffer.h"
#include "ostreo/d2/gl/gl_util.h"
#include "ostreo/d2/gl/testing/gl_test_context.h"
#include "ostreo/d2/gl/velora_egl_context.h"

namespace d2 {
namespace {

using GlFixture = gltest::GlContextTest;

TEST(GLUtilTest, PixelStoreAlignmentIsTheWidestDivisor) {
    struct Case {
        int64_t value;
        int alignment;
    };
    // The expected value is the largest of 1, 2, 4 and 8, the alignments GL accepts, that divides
    // the number: 12 gives 4, and 24 gives 8. Zero is divisible by all of them and gives 8.
    for (const Case& c : {Case{6, 2}, Case{8, 8}, Case{5, 1}, Case{12, 4}, Case{24, 8}, Case{0, 8}}) {
        EXPECT_EQ(GLUtil::pixelStoreAlignmentFor(c.value), c.alignment) << c.value;
    }
}

// The sign changes when the flag is false; true returns the value as it is.
TEST(GLUtilTest, FlipYConditionally) {
    EXPECT_EQ(GLUtil::flipYConditionally(0.5f, true), 0.5f);
    EXPECT_EQ(GLUtil::flipYConditionally(0.5f, false), -0.5f);
}

TEST_F(GlFixture, FirstErrorKeepsItsLineAndCustomErrorsOverwriteTheCode) {
    glBindTexture(0x1234, 0);  // invalid enum
    // Points at the next line, where checkError is called, so the two statements have to stay
    // adjacent.
    const int line = __LINE__ + 1;
    EXPECT_FALSE(GLUtil::checkError(__FILE__, line, ""));
    EXPECT_EQ(GLUtil::getFirstErrorCode(), static_cast<int32_t>(GL_INVALID_ENUM));
    EXPECT_EQ(GLUtil::getFirstErrorLine(), "gl_shader_test.cpp:" + std::to_string(line));
    glBindTexture(0x1234, 0);
    EXPECT_FALSE(D2_GL_CHECK());
    EXPECT_EQ(GLUtil::getFirstErrorLine(), "gl_shader_test.cpp:" + std::to_string(line));
    // The second error is counted although the stored code and line still describe the first. The
    // custom error below replaces the code but not the line, and raises the count to 3.
    EXPECT_EQ(GLUtil::getErrorCount(), 2);
    GLUtil::recordCustomError(GLUtil::kErrorShaderCompile);
    EXPECT_EQ(GLUtil::getFirstErrorCode(), GLUtil::kErrorShaderCompile);
    EXPECT_EQ(GLUtil::getFirstErrorLine(), "gl_shader_test.cpp:" + std::to_string(line));
    EXPECT_EQ(GLUtil::getErrorCount(), 3);
    GLUtil::resetFirstError();
    EXPECT_EQ(GLUtil::getFirstErrorCode(), 0);
    EXPECT_TRUE(D2_GL_CHECK());
}

TEST(GLUtilTest, TheContextRecordsWhetherItIsGles3) {
    for (const bool gles2 : {true, false}) {
        EglContextOptions options;
        options.preferGles2 = gles2;
        VeloraEGLContext context(options);
        ASSERT_TRUE(context.init(4, 4, nullptr));
        EXPECT_EQ(GLUtil::isGLES3(), !gles2);
    }
    // The flag is static and outlives both contexts, so it is put back for the tests that follow.
    GLUtil::setIsGLES3(false);
}

TEST_F(GlFixture, Version100VertexSourceBuildsBothStagesAs100WithoutRetry) {
    ASSERT_TRUE(GLUtil::isGLES3());
    const std::string vs100 = GLQuadShader::toGlsl100(GLQuadShader::builtInVertexSource());
    ASSERT_NE(vs100.find("#version 100"), std::string::npos);
    GLQuadShader shader;
    EXPECT_TRUE(shader.init(vs100, ""));
    // One attempt, because the fragment source is converted up front to match the 1.00 vertex
    // source.
    EXPECT_EQ(shader.lastBuildAttempts(), 1);
    EXPECT_TRUE(shader.isInitialized());
    EXPECT_NE(shader.buffer("vbo"), 0u);
}

TEST_F(GlFixture, FailingSourcesAreRetriedOnceAs100) {
    const std::string broken = "#version 300 es\nvoid main() { this does not compile; }\n";
    GLQuadShader shader;
    // The syntax error is invalid in both versions. The first build fails as 3.00 and the second
    // as 1.00, after which no retry is allowed.
    EXPECT_FALSE(shader.init("", broken));
    EXPECT_EQ(shader.lastBuildAttempts(), 2);
    EXPECT_FALSE(shader.isInitialized());
    EXPECT_FALSE(shader.use());
    EXPECT_EQ(GLUtil::getFirstErrorCode(), GLUtil::kErrorShaderCompile);
}

TEST_F(GlFixture, NamedBuffersAndTexturesFollowTheirSize) {
    GLQuadShader shader;
    ASSERT_TRUE(shader.init("", ""));
    const uint32_t vbo = shader.buffer("vbo");
    EXPECT_TRUE(shader.genBuffer("vbo", GL_ARRAY_BUFFER, GL_STATIC_DRAW, 64));
    EXPECT_EQ(shader.buffer("vbo"), vbo);

    // 64 bytes cover the largest upload, 4x4 pixels of 4 bytes; the smaller ones read only the
    // beginning.
    std::vector<uint8_t> pixels(4 * 4 * 4, 200);
    ASSERT_TRUE(shader.bindTexture("inTexture", 1, 2, 2, 4, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data()));
    const auto* small = shader.internalTexture("inTexture");
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->width, 2);
    // The size change destroys the 2x2 texture, so small dangles from here on and must not be
    // read.
    ASSERT_TRUE(shader.bindTexture("inTexture", 1, 4, 4, 4, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data()));
    const auto* large = shader.internalTexture("inTexture");
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(large->width, 4);
    const uint32_t name = large->name();
    ASSERT_TRUE(shader.bindTexture("inTexture", 1, 4, 4, 4, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data()));
    EXPECT_EQ(shader.internalTexture("inTexture")->name(), name);

    GLint alignment = 0;
    // A row of 6 one-byte pixels needs alignment 2, and the 5-pixel row below needs 1. Any larger
    // alignment would make GL expect padding between rows.
    ASSERT_TRUE(shader.bindTexture("plane", 2, 6, 1, 1, GL_LUMINANCE, GL_LUMINANCE, GL_UNSIGNED_BYTE, pixels.data()));
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    EXPECT_EQ(alignment, 2);
    ASSERT_TRUE(shader.bindTexture("plane", 2, 5, 1, 1, GL_LUMINANCE, GL_LUMINANCE, GL_UNSIGNED_BYTE, pixels.data()));
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    EXPECT_EQ(alignment, 1);
}

// Reads the corner pixel's alpha after drawing a white texture with rounded
// corners into a 64×64 frame buffer.
std::array<uint8_t, 4> drawCorner(float radius, float aspect) {
    const std::string fs = GLQuadShader::fragmentSourceHead() +
                           "uniform sampler2D inTexture;\nvoid main() {\n"
                           "    vec4 c = TEXTURE(inTexture, texCoor);\n"
                           "    FragColor = vec4(c.rgb, velora_corner_alpha(c.a));\n}\n";
    GLQuadShader shader;
    EXPECT_TRUE(shader.init("", fs));
    GLFrameBuffer target;
    EXPECT_TRUE(target.init(64, 64, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE));
    target.bind(GL_FRAMEBUFFER);
    std::vector<uint8_t> white(8 * 8 * 4, 255);
    // use() precedes bindTexture so that the sampler uniform reaches this program. The corner
    // values are only stored here and are sent by drawQuad.
    shader.use();
    shader.updateCornerRadius(radius);
    shader.updateAspectRatio(aspect);
    EXPECT_TRUE(shader.bindTexture("inTexture", 1, 8, 8, 4, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, white.data()));
    shader.drawQuad();
    const std::vector<uint8_t> out = gltest::readBack(target);
    target.unbind(GL_FRAMEBUFFER);
    // The first four bytes are one corner pixel. With no exceeded margins all four corners are cut
    // alike, so the row order of the readback does not matter.
    return {out[0], out[1], out[2], out[3]};
}

TEST_F(GlFixture, CornerAlphaCutsTheCornerOnlyForAValidRadius) {
    EXPECT_EQ(drawCorner(0.6f, 0.5625f)[3], 255);
    // The corner pixel's centre is at 0.5 / 64 = 0.0078 in both directions, and y scales to
    // 0.0044. Its squared distance from the arc centre, 0.0922² + 0.0956² = 0.0176, exceeds 0.1² =
    // 0.01, so alpha becomes 0. Radii 0.6 and 0 fall outside the accepted range and leave alpha at
    // 255.
    EXPECT_EQ(drawCorner(0.1f, 0.5625f)[3], 0);
    EXPECT_EQ(drawCorner(0.0f, 0.5625f)[3], 255);
}

TEST_F(GlFixture, TransformComposesNewAfterOld) {
    GLQuadShader shader;
    // Works without init because transform updates touch only the stored matrix.
    shader.updateVertexTransformMatrix(translationMat4(1, 0, 0));
    shader.flipCoordinates(true, false);
    // x' = -(x + 1): the flip applies after the translation.
    const GLMat4& m = shader.transform();
    EXPECT_FLOAT_EQ(m[0], -1.f);
    EXPECT_FLOAT_EQ(m[12], -1.f);
    shader.resetVertexTransformMatrix();
    EXPECT_EQ(shader.transform(), identityMat4());
}

}  // namespace
}  // namespace d2
