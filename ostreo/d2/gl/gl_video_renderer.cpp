#include "ostreo/d2/gl/gl_video_renderer.h"

#include <cmath>

#include "ostreo/d2/gl/gl_frame_buffer.h"
#include "ostreo/d2/gl/velora_egl_context.h"
#include "ostreo/d2/platform/platform_utils.h"
#include "ostreo/r2/src/media_meta_data.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/utils/device_info_checker.h"
#include "ostreo/turbo/log.h"

namespace d2 {

namespace {

constexpr float kDegreesToRadians = 0.017453292f;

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

GLVideoRenderer::~GLVideoRenderer() = default;

std::unique_ptr<GLQuadShader> GLVideoRenderer::createQuadShader(const std::string& fragmentSource,
                                                                const velora::VideoBuffer& buffer,
                                                                const ShaderParams& params) {
    // Tone mapping of HDR streams splices in here; without a tone-mapping
    // stage the colour hook stays the identity.
    return createQuadShaderInternal(fragmentSource, buffer, params);
}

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
    const bool flipY = params.renderToScreen != params.mirrorVertical;
    if (params.mirrorHorizontal || flipY) shader->flipCoordinates(params.mirrorHorizontal, flipY);
    scaleVideoFrame(buffer, *shader, params);
    return shader;
}

void GLVideoRenderer::render(const velora::VideoBuffer& /*buffer*/, GLFrameBuffer* /*frameBuffer*/,
                             GLQuadShader& shader) {
    shader.drawQuad();
}

void GLVideoRenderer::scaleVideoFrame(const velora::VideoBuffer& buffer, GLQuadShader& shader,
                                      const ShaderParams& params) const {
    const uint32_t width = buffer.getWidth();
    const uint32_t alignedWidth = buffer.getAlignedWidth();
    const uint32_t height = buffer.getHeight();
    const uint32_t alignedHeight = buffer.getAlignedHeight();
    if (width == alignedWidth && height == alignedHeight) return;
    if (_settings) {
        const std::string rule =
            _settings->getSettingValue("vl_disable_hw_green_edge_fix_cfg", "rw.instance.disable_hw_green_edge_fix_cfg",
                                       "rw.global.disable_hw_green_edge_fix_cfg", "");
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

void GLVideoRenderer::scaleVideoFrameAxis(float visibleLength, float alignedLength, bool isXAxis, GLQuadShader& shader,
                                          const ShaderParams& params) const {
    const float exceeded = (alignedLength - visibleLength) / alignedLength;
    const float base = 1.0f + exceeded;
    const float extraPixels = std::trunc(alignedLength) - std::trunc(base * visibleLength);
    const float extra = extraPixels > 0 ? extraPixels / visibleLength : 0.0f;
    const float scale = base + extra;
    const int32_t rotation = params.rotationDegrees;
    if (rotation == 90 || rotation == 270) isXAxis = !isXAxis;
    const float sx = isXAxis ? scale : 1.0f;
    const float sy = isXAxis ? 1.0f : scale;
    auto f = [&](float v) { return params.renderToScreen ? v : -v; };
    float ax = -1.0f;
    float ay = f(1.0f);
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
    shader.updateVertexTransformMatrix(
        multiplyMat4(translationMat4(ax, ay, 0), multiplyMat4(scaleMat4(sx, sy, 1), translationMat4(-ax, -ay, 0))));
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
