/*
 * Builds the quad shader for a video frame and binds what it needs at draw time. createQuadShader
 * may splice a tone mapping function into the fragment source; createQuadShaderInternal then
 * initialises the shader and applies rotation, mirroring and the scaling that pushes alignment
 * padding out of view. The ToneMapping made on the way stays in _toneMapping, because render has
 * to bind its textures for each draw. Creation therefore comes before render, and both need a
 * current GL context.
 */
#include "ostreo/d2/gl/gl_video_renderer.h"

#include <GLES3/gl3.h>

#include <cmath>
#include <string_view>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "ostreo/d2/gl/gl_frame_buffer.h"
#include "ostreo/d2/gl/gl_util.h"
#include "ostreo/d2/gl/tone_mapping.h"
#include "ostreo/d2/gl/velora_egl_context.h"
#include "ostreo/d2/platform/platform_utils.h"
#include "ostreo/r2/src/buffer/media_meta_data.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/utils/device_info_checker.h"
#include "ostreo/turbo/log.h"

namespace d2 {

namespace {

constexpr float kDegreesToRadians = 0.017453292f;

// Accepts a flag stored as a 32-bit or a 64-bit integer. A 32-bit entry decides alone, even when
// it is 0; a key found as neither reads as false.
bool metadataFlag(const velora::MediaMetaData& metadata, uint32_t key) {
    int32_t value = 0;
    if (metadata.getInt32(key, value)) return value != 0;
    int64_t wide = 0;
    return metadata.getInt64(key, wide) && wide != 0;
}

}  // namespace

GLVideoRenderer::ShaderParams::ShaderParams(const velora::MediaMetaData& metadata) {
    int32_t rotation = 0;
    if (metadata.getInt32(velora::MediaMetaData::KEY_ROTATION, rotation)) rotationDegrees = rotation;
    mirrorHorizontal = metadataFlag(metadata, velora::MediaMetaData::KEY_FLIP_HORIZONTAL);
    mirrorVertical = metadataFlag(metadata, velora::MediaMetaData::KEY_FLIP_VERTICAL);
}

GLVideoRenderer::GLVideoRenderer() = default;
// ToneMapping is a complete type here, which destroying the owned _toneMapping requires.
GLVideoRenderer::~GLVideoRenderer() = default;

std::unique_ptr<GLQuadShader> GLVideoRenderer::createQuadShader(const std::string& fragmentSource,
                                                                const velora::VideoBuffer& buffer,
                                                                const ShaderParams& params) {
    // Tone mapping is tried only with HDR enabled on GLES 3; otherwise the fragment source is used
    // as given.
    if (!params.hdrEnabled || !GLUtil::isGLES3()) return createQuadShaderInternal(fragmentSource, buffer, params);
    std::string source = fragmentSource;
    const int32_t colorSpace = buffer.getColorSpace();
    const int32_t transfer = buffer.getTransferCharacteristic();
    // A negative value means no conversion. It stays so for content that is not BT.2020, for other
    // transfer curves, and for PQ content when the output is itself BT.2020 PQ.
    int mapFrom = -1;
    int mapTo = ToneMapping::kBt709;
    if (colorSpace == AVCOL_SPC_BT2020_NCL || colorSpace == AVCOL_SPC_BT2020_CL) {
        if (transfer == AVCOL_TRC_SMPTE2084) {
            if (!params.outputIsBT2020PQ) mapFrom = ToneMapping::kHdr10;
        } else if (transfer == AVCOL_TRC_ARIB_STD_B67) {
            // HLG is converted in either case: to PQ when the output takes it, otherwise down to
            // BT.709.
            mapFrom = ToneMapping::kBt2020Hlg;
            if (params.outputIsBT2020PQ) {
                VLOGI("will convert HLG to PQ");
                mapTo = ToneMapping::kHdr10;
            }
        }
    }
    if (mapFrom >= 0) {
        _toneMapping = std::make_unique<ToneMapping>();
        const std::string_view hook = GLQuadShader::kColorHookLine;
        const size_t at = source.find(hook);
        // If the mapping cannot be set up or the source has no hook line, the source stays
        // unchanged and a shader is still built from it.
        if (_toneMapping->init(mapFrom, mapTo) && at != std::string::npos) {
            const std::string& text = _toneMapping->getShaderStr();
            const std::string name = _toneMapping->getMainGLSLFunctionName();
            if (!text.empty() && !name.empty()) {
                // The generated function's name can vary, so a wrapper with the fixed name
                // velora_convert_color is put behind its text. The wrapper must follow that text,
                // since GLSL needs a function declared before it is called.
                source.replace(at, hook.size(),
                               text + "vec4 velora_convert_color(vec4 color) { return " + name + "(color); }\n");
            }
        }
    }
    std::unique_ptr<GLQuadShader> shader = createQuadShaderInternal(source, buffer, params);
    // Uniforms belong to a linked program, so the values can be handed over only after the shader
    // has been built.
    if (shader && _toneMapping) {
        GLQuadShader& built = *shader;
        _toneMapping->enumerateVariables(
            [&built](ToneMapping::UniformType type, const std::string& name, const float* values) {
                switch (type) {
                    case ToneMapping::kMat2:
                        built.uniformMatrix2fv(name, 1, false, values);
                        break;
                    case ToneMapping::kMat3:
                        built.uniformMatrix3fv(name, 1, false, values);
                        break;
                    case ToneMapping::kMat4:
                        built.uniformMatrix4fv(name, 1, false, values);
                        break;
                    case ToneMapping::kFloat:
                        built.uniform1f(name, values[0]);
                        break;
                    case ToneMapping::kVec2:
                        built.uniform2f(name, values[0], values[1]);
                        break;
                    case ToneMapping::kVec3:
                        built.uniform3f(name, values[0], values[1], values[2]);
                        break;
                    case ToneMapping::kVec4:
                        built.uniform4f(name, values[0], values[1], values[2], values[3]);
                        break;
                }
            });
    }
    return shader;
}

// Returns null when the shader cannot be initialised; createQuadShader passes that on, so callers
// must check for it.
std::unique_ptr<GLQuadShader> GLVideoRenderer::createQuadShaderInternal(const std::string& fragmentSource,
                                                                        const velora::VideoBuffer& buffer,
                                                                        const ShaderParams& params) {
    auto shader = std::make_unique<GLQuadShader>();
    if (!shader->init(GLQuadShader::builtInVertexSource(), fragmentSource)) {
        VLOGE("failed to init GLQuadShader");
        return nullptr;
    }
    if (params.rotationDegrees != 0) {
        shader->updateVertexTransformMatrix(
            rotationZMat4(static_cast<float>(params.rotationDegrees) * kDegreesToRadians));
        VLOGI("rotate the content by %d degrees", params.rotationDegrees);
    }
    // Drawing to the screen needs one vertical flip, and a vertical mirror cancels it. On screen
    // unmirrored flips, on screen mirrored does not; off screen it is the other way round.
    const bool flipY = params.renderToScreen != params.mirrorVertical;
    if (params.mirrorHorizontal || flipY) shader->flipCoordinates(params.mirrorHorizontal, flipY);
    scaleVideoFrame(buffer, *shader, params);
    return shader;
}

void GLVideoRenderer::render(const velora::VideoBuffer& /*buffer*/, GLFrameBuffer* /*frameBuffer*/,
                             GLQuadShader& shader) {
    if (_toneMapping) {
        _toneMapping->enumerateSamplers([&shader](const std::string& name, int index, unsigned texture, unsigned target,
                                                  int dimensions, int filter, int wrap) {
            // Binding comes first because glTexParameteri changes whichever texture is bound to
            // the target. Units count up from kToneMappingTextureUnit.
            shader.bindTexture(name, kToneMappingTextureUnit + index, target, texture);
            glTexParameteri(target, GL_TEXTURE_MIN_FILTER, filter);
            glTexParameteri(target, GL_TEXTURE_MAG_FILTER, filter);
            // Wrap modes are set just for the axes the texture has; a 2D table gets S and T but no
            // R.
            if (dimensions >= 1) glTexParameteri(target, GL_TEXTURE_WRAP_S, wrap);
            if (dimensions >= 2) glTexParameteri(target, GL_TEXTURE_WRAP_T, wrap);
            if (dimensions >= 3) glTexParameteri(target, GL_TEXTURE_WRAP_R, wrap);
        });
    }
    shader.drawQuad();
}

void GLVideoRenderer::scaleVideoFrame(const velora::VideoBuffer& buffer, GLQuadShader& shader,
                                      const ShaderParams& params) const {
    const uint32_t width = buffer.getWidth();
    const uint32_t alignedWidth = buffer.getAlignedWidth();
    const uint32_t height = buffer.getHeight();
    const uint32_t alignedHeight = buffer.getAlignedHeight();
    // Equal sizes mean there is no padding to hide, and the geometry stays untouched.
    if (width == alignedWidth && height == alignedHeight) return;
    if (_settings) {
        const std::string rule =
            _settings->getSettingValue("vl_disable_hw_green_edge_fix_cfg", "rw.instance.disable_hw_green_edge_fix_cfg",
                                       "rw.global.disable_hw_green_edge_fix_cfg", "");
        // A matching device rule turns the scaling off for both axes, so the whole aligned picture
        // is drawn.
        if (r2::DeviceInfoChecker::matchCurrentDeviceInfo(rule, true)) {
            VLOGI("green edge fix disabled, brand:%s, gpu:%s", PlatformUtils::getDeviceBrand().c_str(),
                  PlatformUtils::getGPUName().c_str());
            return;
        }
    }
    if (width != alignedWidth) {
        scaleVideoFrameAxis(static_cast<float>(width), static_cast<float>(alignedWidth), true, shader, params);
    }
    if (height != alignedHeight) {
        scaleVideoFrameAxis(static_cast<float>(height), static_cast<float>(alignedHeight), false, shader, params);
    }
}

// Enlarges the quad along one axis so that the padding lands beyond its far edge. With 1080
// visible of 1088 aligned rows, exceeded is 8 / 1088 = 0.00735 and base is 1.00735.
void GLVideoRenderer::scaleVideoFrameAxis(float visibleLength, float alignedLength, bool isXAxis, GLQuadShader& shader,
                                          const ShaderParams& params) const {
    const float exceeded = (alignedLength - visibleLength) / alignedLength;
    const float base = 1.0f + exceeded;
    // base alone falls just short: 1.00735 * 1080 is 1087.94, truncated to 1087, one less than
    // 1088. The missing pixel adds 1 / 1080, for a scale of about 1.00828, and the visible part
    // then covers slightly more than the full length instead of leaving a sliver of padding.
    const float extraPixels = std::trunc(alignedLength) - std::trunc(base * visibleLength);
    const float extra = extraPixels > 0 ? extraPixels / visibleLength : 0.0f;
    const float scale = base + extra;
    const int32_t rotation = params.rotationDegrees;
    // After a quarter turn the frame's width runs along the output's Y axis and its height along
    // X. The swap also decides which exceeded value is updated below.
    if (rotation == 90 || rotation == 270) isXAxis = !isXAxis;
    const float sx = isXAxis ? scale : 1.0f;
    const float sy = isXAxis ? 1.0f : scale;
    // Off screen the Y direction is reversed, so the anchor's Y sign changes with it.
    auto f = [&](float v) { return params.renderToScreen ? v : -v; };
    float ax = -1.0f;
    float ay = f(1.0f);
    // Picks the corner that stays fixed. On screen it moves with the rotation: (-1, 1) for 0, (1,
    // 1) for 90, (1, -1) for 180 and (-1, -1) for 270. Other angles keep the anchor of 0.
    switch (rotation) {
        case 90:
            ax = 1.0f;
            ay = f(1.0f);
            break;
        case 180:
            ax = 1.0f;
            ay = f(-1.0f);
            break;
        case 270:
            ax = -1.0f;
            ay = f(-1.0f);
            break;
        default:
            break;
    }
    // Moves the anchor to the origin, scales, and moves it back, so that growth goes entirely to
    // the opposite side. With the anchor at Y = 1 and a scale of 1.00828, the edge at -1 moves to
    // about -1.0166, outside the clip range.
    shader.updateVertexTransformMatrix(
        multiplyMat4(translationMat4(ax, ay, 0), multiplyMat4(scaleMat4(sx, sy, 1), translationMat4(-ax, -ay, 0))));
    // The shader receives the plain padding share, without the extra pixel correction that went
    // into the scale.
    if (isXAxis) {
        shader.updateExceededX(exceeded);
    } else {
        shader.updateExceededY(exceeded);
    }
    VLOGI(
        "scale video content for mismatched length(%f) and alignedLength(%f), scale:%f, exceeded:%f, axis:%c, "
        "rotation:%d",
        static_cast<double>(visibleLength), static_cast<double>(alignedLength), static_cast<double>(scale),
        static_cast<double>(exceeded), isXAxis ? 'X' : 'Y', rotation);
}

}  // namespace d2
