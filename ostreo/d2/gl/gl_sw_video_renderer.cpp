#include "ostreo/d2/gl/gl_sw_video_renderer.h"

#include <GLES2/gl2.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <mutex>
#include <vector>

#include "ostreo/r2/src/yuv2rgb/color_format_converter.h"
#include "ostreo/turbo/log.h"

namespace d2 {

namespace {

// Upload rule of a planar format: per plane Y, U, V the texture height is
// frame height × hNum / hDen and the width line size × wNum / wDen.
struct RenderParams {
    int32_t hNum[3];
    int32_t hDen[3];
    int32_t wNum[3];
    int32_t wDen[3];
    GLenum internalFormat;
    GLenum format;
    GLenum type;
};

struct FormatInfo {
    AVPixelFormat format;
    GLSwVideoRenderer::Program program;
    int yuvBitType;  // 0, 1 (10-bit) or 2 (12-bit); planar only
    bool hasAlpha;
    RenderParams params;
};

constexpr RenderParams k420{{1, 1, 1}, {1, 2, 2}, {1, 1, 1}, {1, 1, 1}, GL_LUMINANCE, GL_LUMINANCE, GL_UNSIGNED_BYTE};
constexpr RenderParams kFull{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, GL_LUMINANCE, GL_LUMINANCE, GL_UNSIGNED_BYTE};
constexpr RenderParams k420Wide{{1, 1, 1},          {1, 2, 2},          {1, 1, 1},       {2, 2, 2},
                                GL_LUMINANCE_ALPHA, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE};
constexpr RenderParams kFullWide{{1, 1, 1},          {1, 1, 1},          {1, 1, 1},       {2, 2, 2},
                                 GL_LUMINANCE_ALPHA, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE};
constexpr RenderParams kNoParams{};

using P = GLSwVideoRenderer::Program;

const FormatInfo kFormats[] = {
    {AV_PIX_FMT_YUV420P, P::kPlanarYuv, 0, false, k420},
    {AV_PIX_FMT_YUV422P, P::kPlanarYuv, 0, false, kFull},
    {AV_PIX_FMT_YUV444P, P::kPlanarYuv, 0, false, kFull},
    {AV_PIX_FMT_YUVJ420P, P::kPlanarYuv, 0, false, k420},
    {AV_PIX_FMT_YUVJ422P, P::kPlanarYuv, 0, false, kFull},
    {AV_PIX_FMT_YUVA420P, P::kPlanarYuv, 0, true, k420},
    {AV_PIX_FMT_YUVA422P, P::kPlanarYuv, 0, true, kFull},
    {AV_PIX_FMT_YUVA444P, P::kPlanarYuv, 0, true, kFull},
    {AV_PIX_FMT_YUV420P10LE, P::kPlanarYuv, 1, false, k420Wide},
    {AV_PIX_FMT_YUV422P10LE, P::kPlanarYuv, 1, false, kFullWide},
    {AV_PIX_FMT_YUV444P10LE, P::kPlanarYuv, 1, false, kFullWide},
    {AV_PIX_FMT_YUV420P12LE, P::kPlanarYuv, 2, false, k420Wide},
    {AV_PIX_FMT_NV12, P::kSemiPlanar, 0, false, kNoParams},
    {AV_PIX_FMT_NV21, P::kSemiPlanar, 0, false, kNoParams},
    {AV_PIX_FMT_ARGB, P::kPackedRgba, 0, false, kNoParams},
    {AV_PIX_FMT_RGBA, P::kPackedRgba, 0, false, kNoParams},
    {AV_PIX_FMT_ABGR, P::kPackedRgba, 0, false, kNoParams},
    {AV_PIX_FMT_BGRA, P::kPackedRgba, 0, false, kNoParams},
};

const FormatInfo* formatInfo(int32_t pixelFormat) {
    for (const FormatInfo& info : kFormats) {
        if (info.format == pixelFormat) return &info;
    }
    return nullptr;
}

bool isFullRangeFormat(int32_t pixelFormat) {
    return pixelFormat == AV_PIX_FMT_YUVJ420P || pixelFormat == AV_PIX_FMT_YUVJ422P ||
           pixelFormat == AV_PIX_FMT_YUVJ444P || pixelFormat == AV_PIX_FMT_YUVJ440P ||
           pixelFormat == AV_PIX_FMT_YUVJ411P;
}

bool isRgbFormat(int32_t pixelFormat) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(pixelFormat));
    return descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_RGB) != 0;
}

const velora::FFmpegVideoBuffer* asFFmpeg(const velora::VideoBuffer& buffer) {
    return dynamic_cast<const velora::FFmpegVideoBuffer*>(&buffer);
}

// Full range comes from the format (yuvj) or the decoded frame's colour range.
bool frameIsFullRange(const velora::VideoBuffer& buffer) {
    if (isFullRangeFormat(buffer.getPixFmt())) return true;
    const velora::FFmpegVideoBuffer* frame = asFFmpeg(buffer);
    return frame != nullptr && frame->_frame != nullptr && frame->_frame->color_range == AVCOL_RANGE_JPEG;
}

// Packed swizzles: output component i is byte colorFormat[i] of the pixel.
std::array<int, 4> swizzleFor(int32_t pixelFormat) {
    switch (pixelFormat) {
        case AV_PIX_FMT_ARGB:
            return {1, 2, 3, 0};
        case AV_PIX_FMT_ABGR:
            return {3, 2, 1, 0};
        case AV_PIX_FMT_BGRA:
            return {2, 1, 0, 3};
        default:
            return {0, 1, 2, 3};
    }
}

// Wide samples keep their low byte in the first channel and the high byte in
// alpha. Filtering the two bytes apart loses the high byte's fraction, and
// samplers that filter in 8 bits round subsampled chroma (by up to 4 in the
// output on llvmpipe), so chroma planes (and wide luma) are sampled nearest
// and interpolated here in float. The 8-bit and wide paths are separate
// programs: a branch per pixel costs on a software rasteriser. The planes are
// as wide as their rows in memory; samples never reach past the visible
// texels into the row padding, which holds no picture.
//
// Chroma positions follow the luma position at exactly the subsampling:
// "chromaSpan" is the luma texture's size over it, in chroma texels. Chroma
// texel k covers luma 2k and 2k+1, the last of an odd row only 2k, so the
// chroma texture's own extent (rounded up, or padded apart from the luma
// rows) is not the picture's: stretched over the quad it would shift chroma
// by up to a texel towards the far edges.
//
// 8-bit chroma comes as one RGBA texture of pairs (U[k], V[k], U[k+1],
// V[k+1]), the last visible column paired with itself: a fetch brings both
// horizontal taps of both planes, so the bilinear upsample is two fetches
// instead of eight. On llvmpipe every fetch is a vector gather per plane,
// and those gathers were most of a frame's draw.
const char* const kPlanarBody = R"(uniform sampler2D textureY;
#ifdef VELORA_PLANE_ALPHA
uniform sampler2D textureA;
#endif
uniform mat3 mat3YuvToRGB;
uniform vec3 yuvOffset;
uniform vec2 chromaSpan;
#ifndef VELORA_WIDE_SAMPLES
uniform sampler2D textureUV;
uniform vec2 pairSizeUV;
vec2 velora_uv_pair(vec2 coord, float fx) {
    vec4 texel = TEXTURE(textureUV, coord) * 255.0;
    return mix(texel.rg, texel.ba, fx);
}
vec2 velora_sample_uv() {
    vec2 pos = texCoor * chromaSpan - 0.5;
    vec2 base = floor(pos);
    vec2 f = pos - base;
    // Left of the first column both taps are that column: the edge clamp
    // gives the first pair, whose second half must not count.
    float fx = base.x < 0.0 ? 0.0 : f.x;
    float x = (base.x + 0.5) / pairSizeUV.x;
    vec2 top = velora_uv_pair(vec2(x, (base.y + 0.5) / pairSizeUV.y), fx);
    vec2 bottom = velora_uv_pair(vec2(x, (base.y + 1.5) / pairSizeUV.y), fx);
    return mix(top, bottom, f.y) / 255.0;
}
#else
uniform sampler2D textureU;
uniform sampler2D textureV;
uniform int yuvBitType;
uniform vec2 planeSizeY;
uniform vec2 planeSizeUV;
uniform vec2 visibleSizeY;
uniform vec2 visibleSizeUV;
vec2 velora_last_texel(vec2 size, vec2 visible) {
    return (visible.x > 0.0 ? visible : size) - 0.5;
}
float velora_wide_texel(sampler2D plane, vec2 coord) {
    vec4 texel = TEXTURE(plane, coord);
    return texel.r * 255.0 + texel.a * 255.0 * 256.0;
}
float velora_wide_sample(sampler2D plane, vec2 size, vec2 span, vec2 visible, float range) {
    vec2 pos = texCoor * span - 0.5;
    vec2 base = floor(pos);
    vec2 f = pos - base;
    vec2 last = velora_last_texel(size, visible);
    vec2 c0 = min(base + 0.5, last) / size;
    vec2 c1 = min(base + 1.5, last) / size;
    float top = mix(velora_wide_texel(plane, c0), velora_wide_texel(plane, vec2(c1.x, c0.y)), f.x);
    float bottom = mix(velora_wide_texel(plane, vec2(c0.x, c1.y)), velora_wide_texel(plane, c1), f.x);
    return mix(top, bottom, f.y) / range;
}
#endif
void main() {
#ifdef VELORA_WIDE_SAMPLES
    float range = yuvBitType == 2 ? 4095.0 : 1023.0;
    vec3 yuv = vec3(velora_wide_sample(textureY, planeSizeY, planeSizeY, visibleSizeY, range),
                    velora_wide_sample(textureU, planeSizeUV, chromaSpan, visibleSizeUV, range),
                    velora_wide_sample(textureV, planeSizeUV, chromaSpan, visibleSizeUV, range));
#else
    vec3 yuv = vec3(TEXTURE(textureY, texCoor).r, velora_sample_uv());
#endif
    vec3 rgb = mat3YuvToRGB * (yuv - yuvOffset);
#ifdef VELORA_PLANE_ALPHA
    float alpha = TEXTURE(textureA, texCoor).r;
#else
    float alpha = 1.0;
#endif
    alpha = velora_corner_alpha(alpha);
    FragColor = velora_convert_color(vec4(rgb, alpha));
}
)";

const char* const kSemiPlanarBody = R"(uniform sampler2D textureY;
uniform sampler2D textureUV;
uniform mat3 mat3YuvToRGB;
uniform vec3 yuvOffset;
uniform vec2 planeSizeUV;
uniform vec2 visibleSizeUV;
uniform vec2 chromaSpan;
uniform bool uvSwapped;
vec2 velora_uv_texel(vec2 coord) {
    return TEXTURE(textureUV, coord).ra;
}
void main() {
    vec2 pos = texCoor * chromaSpan - 0.5;
    vec2 base = floor(pos);
    vec2 f = pos - base;
    vec2 last = (visibleSizeUV.x > 0.0 ? visibleSizeUV : planeSizeUV) - 0.5;
    vec2 c0 = min(base + 0.5, last) / planeSizeUV;
    vec2 c1 = min(base + 1.5, last) / planeSizeUV;
    vec2 top = mix(velora_uv_texel(c0), velora_uv_texel(vec2(c1.x, c0.y)), f.x);
    vec2 bottom = mix(velora_uv_texel(vec2(c0.x, c1.y)), velora_uv_texel(c1), f.x);
    vec2 uv = mix(top, bottom, f.y);
    vec3 yuv = uvSwapped ? vec3(TEXTURE(textureY, texCoor).r, uv.y, uv.x)
                         : vec3(TEXTURE(textureY, texCoor).r, uv.x, uv.y);
    FragColor = vec4(mat3YuvToRGB * (yuv - yuvOffset), 1.0);
}
)";

// The byte order as a permutation matrix ("colorFormat" names the same
// order for filters that read it): a product instead of per-pixel branches.
const char* const kPackedBody = R"(uniform sampler2D textureRgba;
uniform ivec4 colorFormat;
uniform mat4 mat4ColorSwizzle;
void main() {
    FragColor = mat4ColorSwizzle * TEXTURE(textureRgba, texCoor);
}
)";

// For the texture bound on the active unit.
void setFilter(GLint filter) {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
}

// Where the program interpolates the texture itself.
void setNearest() { setFilter(GL_NEAREST); }

// The chroma pairs texture of the 8-bit planar program (see kPlanarBody):
// texel k of a row holds U[k], V[k], U[k+1], V[k+1], the last of width
// columns paired with itself.
void packChromaPairs(const uint8_t* u, const uint8_t* v, int32_t strideU, int32_t strideV, int32_t width,
                     int32_t height, std::vector<uint8_t>& out) {
    out.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* ur = u + static_cast<ptrdiff_t>(y) * strideU;
        const uint8_t* vr = v + static_cast<ptrdiff_t>(y) * strideV;
        uint8_t* o = out.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 4;
        const int32_t last = width - 1;
        for (int32_t x = 0; x < last; ++x) {
            o[4 * x] = ur[x];
            o[4 * x + 1] = vr[x];
            o[4 * x + 2] = ur[x + 1];
            o[4 * x + 3] = vr[x + 1];
        }
        o[4 * last] = o[4 * last + 2] = ur[last];
        o[4 * last + 1] = o[4 * last + 3] = vr[last];
    }
}

void setConversion(GLQuadShader& shader, const YuvToRgbConversion& conversion) {
    shader.uniformMatrix3fv("mat3YuvToRGB", 1, false, conversion.matrix.data());
    shader.uniform3f("yuvOffset", conversion.offset[0], conversion.offset[1], conversion.offset[2]);
}

}  // namespace

YuvMatrix yuvMatrixForColorSpace(int32_t colorSpace, int32_t height) {
    switch (colorSpace) {
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
        case AVCOL_SPC_SMPTE240M:
        case AVCOL_SPC_FCC:
            return YuvMatrix::kBT601;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return YuvMatrix::kBT2020;
        case AVCOL_SPC_BT709:
            return YuvMatrix::kBT709;
        default:
            return height < 720 ? YuvMatrix::kBT601 : YuvMatrix::kBT709;
    }
}

LumaWeights lumaWeights(YuvMatrix matrix) {
    switch (matrix) {
        case YuvMatrix::kBT601:
            return {0.299, 0.114};
        case YuvMatrix::kBT2020:
            return {0.2627, 0.0593};
        case YuvMatrix::kBT709:
            break;
    }
    return {0.2126, 0.0722};
}

YuvToRgbConversion yuvToRgbConversion(YuvMatrix matrix, bool fullRange, int bitDepth) {
    const auto [kr, kb] = lumaWeights(matrix);
    const double kg = 1.0 - kr - kb;
    // Samples arrive normalised by the largest code (255 at 8 bits). Wider
    // samples count as 8-bit values with fraction bits, as FFmpeg's scaler
    // and the decoders' output expect: video range spans 219 and 224 steps
    // of 2^(bits-8), full range 255 of them.
    const double maxCode = static_cast<double>((1 << bitDepth) - 1);
    const double step = static_cast<double>(1 << (bitDepth - 8));
    const double yScale = maxCode / ((fullRange ? 255.0 : 219.0) * step);
    const double cScale = maxCode / ((fullRange ? 255.0 : 224.0) * step);
    const double yOffset = fullRange ? 0.0 : 16.0 * step / maxCode;
    const double cOffset = 128.0 * step / maxCode;
    YuvToRgbConversion out;
    // Columns: Y, U, V.
    out.matrix = {static_cast<float>(yScale),
                  static_cast<float>(yScale),
                  static_cast<float>(yScale),
                  0.0f,
                  static_cast<float>(-cScale * 2.0 * (1.0 - kb) * kb / kg),
                  static_cast<float>(cScale * 2.0 * (1.0 - kb)),
                  static_cast<float>(cScale * 2.0 * (1.0 - kr)),
                  static_cast<float>(-cScale * 2.0 * (1.0 - kr) * kr / kg),
                  0.0f};
    out.offset = {static_cast<float>(yOffset), static_cast<float>(cOffset), static_cast<float>(cOffset)};
    return out;
}

GLSwVideoRenderer::GLSwVideoRenderer() { VLOGI("using sw video renderer, this:%p", static_cast<void*>(this)); }

GLSwVideoRenderer::~GLSwVideoRenderer() {
    _conversionTarget.reset();
    _converter.reset();
    VLOGD("this:%p", static_cast<void*>(this));
}

GLSwVideoRenderer::Program GLSwVideoRenderer::programFor(int32_t pixelFormat) {
    const FormatInfo* info = formatInfo(pixelFormat);
    return info != nullptr ? info->program : Program::kNone;
}

const std::string& GLSwVideoRenderer::fragmentSource(Program program) {
    static const std::string planar = GLQuadShader::fragmentSourceHead() + kPlanarBody;
    static const std::string planarAlpha =
        GLQuadShader::fragmentSourceHead() + "#define VELORA_PLANE_ALPHA\n" + kPlanarBody;
    static const std::string planarWide =
        GLQuadShader::fragmentSourceHead() + "#define VELORA_WIDE_SAMPLES\n" + kPlanarBody;
    static const std::string semiPlanar = GLQuadShader::fragmentSourceHead() + kSemiPlanarBody;
    static const std::string packed = GLQuadShader::fragmentSourceHead() + kPackedBody;
    switch (program) {
        case Program::kSemiPlanar:
            return semiPlanar;
        case Program::kPackedRgba:
            return packed;
        case Program::kPlanarYuvWide:
            return planarWide;
        case Program::kPlanarYuvAlpha:
            return planarAlpha;
        default:
            return planar;
    }
}

bool GLSwVideoRenderer::isRendererTypeMatched(const velora::VideoBuffer& buffer) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(buffer.getPixFmt()));
    return descriptor == nullptr || (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL) == 0;
}

GLVideoRenderer::InitResult GLSwVideoRenderer::init(const velora::VideoBuffer& buffer) {
    _currentPixelFormat = buffer.getPixFmt();
    return {};
}

std::unique_ptr<GLQuadShader> GLSwVideoRenderer::createShader(const velora::VideoBuffer& buffer, ShaderParams params) {
    const int32_t pixelFormat = buffer.getPixFmt();
    const FormatInfo* info = formatInfo(pixelFormat);
    Program program = info != nullptr ? info->program : Program::kNone;
    int yuvBitType = info != nullptr ? info->yuvBitType : 0;
    if (info == nullptr) {
        VLOGI("unsupported pixel_format:%d, will use sws_scale", pixelFormat);
        VLOGI("will use ffmpeg converter for pixel format:%d", pixelFormat);
        program = Program::kPlanarYuv;
        yuvBitType = 0;
        const auto width = static_cast<int32_t>(buffer.getWidth());
        const auto height = static_cast<int32_t>(buffer.getHeight());
        _converter =
            std::make_unique<velora::FFmpegVideoFormatConverter>(pixelFormat, AV_PIX_FMT_YUV420P, width, height);
        _conversionTarget = std::make_unique<velora::FFmpegVideoBuffer>(AV_PIX_FMT_YUV420P, buffer.getWidth(),
                                                                        buffer.getHeight(), buffer._timeUs, 0);
        _converterSourceFormat = pixelFormat;
        _converterWidth = buffer.getWidth();
        _converterHeight = buffer.getHeight();
    }
    Program source = program;
    if (program == Program::kPlanarYuv && yuvBitType != 0) source = Program::kPlanarYuvWide;
    if (program == Program::kPlanarYuv && info != nullptr && info->hasAlpha) source = Program::kPlanarYuvAlpha;
    auto shader = createQuadShader(fragmentSource(source), buffer, params);
    if (!shader) return nullptr;
    _currentPixelFormat = pixelFormat;

    const YuvMatrix matrix = yuvMatrixForColorSpace(buffer.getColorSpace(), static_cast<int32_t>(buffer.getHeight()));
    switch (program) {
        case Program::kPlanarYuv: {
            shader->uniform1i("yuvBitType", yuvBitType);
            const int bitDepth = yuvBitType == 1 ? 10 : yuvBitType == 2 ? 12 : 8;
            if (_converter) {
                // The scaler writes video range; from RGB it uses the BT.601
                // matrix, from YUV it keeps the source's.
                const bool rgbSource = isRgbFormat(pixelFormat);
                const bool keepsFullRange = !rgbSource && !isFullRangeFormat(pixelFormat) && frameIsFullRange(buffer);
                setConversion(*shader, yuvToRgbConversion(rgbSource ? YuvMatrix::kBT601 : matrix, keepsFullRange, 8));
            } else {
                setConversion(*shader, yuvToRgbConversion(matrix, frameIsFullRange(buffer), bitDepth));
            }
            break;
        }
        case Program::kSemiPlanar:
            setConversion(*shader, yuvToRgbConversion(matrix, frameIsFullRange(buffer), 8));
            shader->uniform1i("uvSwapped", pixelFormat == AV_PIX_FMT_NV21 ? 1 : 0);
            break;
        case Program::kPackedRgba: {
            const auto swizzle = swizzleFor(pixelFormat);
            shader->uniform4i("colorFormat", swizzle[0], swizzle[1], swizzle[2], swizzle[3]);
            // Column j holds the weights of input byte j: output i takes byte swizzle[i].
            std::array<float, 16> matrix{};
            for (size_t i = 0; i < 4; ++i) matrix[static_cast<size_t>(swizzle[i]) * 4 + i] = 1.0f;
            shader->uniformMatrix4fv("mat4ColorSwizzle", 1, false, matrix.data());
            break;
        }
        case Program::kPlanarYuvWide:  // chosen above from kPlanarYuv, never a format's own
        case Program::kPlanarYuvAlpha:
        case Program::kNone:
            break;
    }
    return shader;
}

void GLSwVideoRenderer::preRender(const velora::VideoBuffer& buffer, bool* recreateShader) {
    const int32_t pixelFormat = buffer.getPixFmt();
    if (_converter) {
        if (_converterWidth == buffer.getWidth() && _converterHeight == buffer.getHeight() &&
            _converterSourceFormat == pixelFormat && _currentPixelFormat == pixelFormat) {
            return;
        }
        VLOGW(
            "pixel format or buffer dimension changed, will recreate shader and yuv converter, oldDimen:%dx%d, "
            "newDimen:%dx%d, oldPixelFormat:%d, newPixelFormat:%d",
            _converterWidth, _converterHeight, buffer.getWidth(), buffer.getHeight(), _converterSourceFormat,
            pixelFormat);
        _conversionTarget.reset();
        _converter.reset();
        if (recreateShader != nullptr) *recreateShader = true;
        return;
    }
    if (_currentPixelFormat == pixelFormat) return;
    VLOGW("pixel format or buffer dimension changed, will recreate shader, dimen:%dx%d, format:%d", buffer.getWidth(),
          buffer.getHeight(), pixelFormat);
    if (recreateShader != nullptr) *recreateShader = true;
}

int32_t GLSwVideoRenderer::uploadPlanar(int32_t pixelFormat, uint8_t* const* planes, const int32_t* lineSizes,
                                        int32_t width, int32_t height, GLQuadShader& shader) {
    const FormatInfo* info = formatInfo(pixelFormat);
    if (info == nullptr || info->program != Program::kPlanarYuv) return kErrorNoUploadRule;
    const RenderParams& rule = info->params;
    static const char* const kNames[3] = {"textureY", "textureU", "textureV"};
    static const int kUnits[3] = {kUnitY, kUnitU, kUnitV};
    const int32_t lumaTexels = lineSizes[0] * rule.wNum[0] / rule.wDen[0];
    // An odd last luma row or column still has a chroma sample of its own.
    const int chromaShiftX = av_pix_fmt_desc_get(info->format)->log2_chroma_w;
    const int32_t chromaHeight = (height * rule.hNum[1] + rule.hDen[1] - 1) / rule.hDen[1];
    const int32_t chromaVisible = std::max((width + (1 << chromaShiftX) - 1) >> chromaShiftX, 1);
    shader.uniform2f("chromaSpan", static_cast<float>(lumaTexels) / static_cast<float>(1 << chromaShiftX),
                     static_cast<float>(height * rule.hNum[1]) / static_cast<float>(rule.hDen[1]));
    if (info->yuvBitType == 0) {
        const int32_t visible = std::min(chromaVisible, std::max(lineSizes[1], 1));
        if (!shader.bindTexture("textureY", kUnitY, lumaTexels, height, 1, rule.internalFormat, rule.format, rule.type,
                                planes[0])) {
            return kErrorTexture;
        }
        setNearest();
        packChromaPairs(planes[1], planes[2], lineSizes[1], lineSizes[2], visible, chromaHeight, _chromaPairs);
        if (!shader.bindTexture("textureUV", kUnitUV, visible, chromaHeight, 4, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE,
                                _chromaPairs.data())) {
            return kErrorTexture;
        }
        setNearest();
        shader.uniform2f("pairSizeUV", static_cast<float>(visible), static_cast<float>(chromaHeight));
        return 0;
    }
    for (int p = 0; p < 3; ++p) {
        const int32_t w = lineSizes[p] * rule.wNum[p] / rule.wDen[p];
        const int32_t h = p == 0 ? height * rule.hNum[0] / rule.hDen[0] : chromaHeight;
        if (!shader.bindTexture(kNames[p], kUnits[p], w, h, 1, rule.internalFormat, rule.format, rule.type,
                                planes[p])) {
            return kErrorTexture;
        }
        // The picture is drawn texel for texel: nearest luma is exact where
        // the filter would blend in a neighbour on a rounding of the position.
        setNearest();
        if (p < 2) {
            const int32_t visible = std::min(p == 0 ? width : chromaVisible, w);
            shader.uniform2f(p == 0 ? "planeSizeY" : "planeSizeUV", static_cast<float>(w), static_cast<float>(h));
            shader.uniform2f(p == 0 ? "visibleSizeY" : "visibleSizeUV", static_cast<float>(visible),
                             static_cast<float>(h));
        }
    }
    return 0;
}

int32_t GLSwVideoRenderer::prepareRenderData(const velora::VideoBuffer& buffer, GLQuadShader& shader) {
    const velora::FFmpegVideoBuffer* frame = asFFmpeg(buffer);
    if (frame == nullptr) return kErrorNoUploadRule;
    if (_converter) {
        if (_converter->convert(*frame, *_conversionTarget) < 0) return kErrorTexture;
        const auto* planes = reinterpret_cast<uint8_t* const*>(_conversionTarget->getData());
        return uploadPlanar(AV_PIX_FMT_YUV420P, planes, _conversionTarget->lineSizes(),
                            static_cast<int32_t>(_conversionTarget->getWidth()),
                            static_cast<int32_t>(_conversionTarget->getHeight()), shader);
    }
    const int32_t pixelFormat = buffer.getPixFmt();
    const auto* planes = reinterpret_cast<uint8_t* const*>(frame->getData());
    const int32_t* lineSizes = frame->lineSizes();
    const auto height = static_cast<int32_t>(frame->getHeight());
    const FormatInfo* info = formatInfo(pixelFormat);
    if (info == nullptr) return kErrorNoUploadRule;
    switch (info->program) {
        case Program::kPlanarYuv:
            if (info->hasAlpha) {
                const RenderParams& rule = info->params;
                if (!shader.bindTexture("textureA", kUnitA, lineSizes[3] * rule.wNum[0] / rule.wDen[0],
                                        height * rule.hNum[0] / rule.hDen[0], 1, rule.internalFormat, rule.format,
                                        rule.type, planes[3])) {
                    return kErrorTexture;
                }
            }
            return uploadPlanar(pixelFormat, planes, lineSizes, static_cast<int32_t>(frame->getWidth()), height,
                                shader);
        case Program::kSemiPlanar: {
            // Chroma rows round up as in the planar formats (see kPlanarBody).
            const int32_t chromaHeight = (height + 1) / 2;
            if (!shader.bindTexture("textureY", kUnitY, lineSizes[0], height, 1, GL_LUMINANCE, GL_LUMINANCE,
                                    GL_UNSIGNED_BYTE, planes[0]) ||
                !shader.bindTexture("textureUV", kUnitUV, lineSizes[1] / 2, chromaHeight, 2, GL_LUMINANCE_ALPHA,
                                    GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, planes[1])) {
                return kErrorTexture;
            }
            setNearest();
            shader.uniform2f("planeSizeUV", static_cast<float>(lineSizes[1] / 2), static_cast<float>(chromaHeight));
            shader.uniform2f("visibleSizeUV", static_cast<float>((frame->getWidth() + 1) / 2),
                             static_cast<float>(chromaHeight));
            shader.uniform2f("chromaSpan", static_cast<float>(lineSizes[0]) / 2.0f, static_cast<float>(height) / 2.0f);
            return 0;
        }
        case Program::kPackedRgba:
            if (!shader.bindTexture("textureRgba", kUnitRgba, lineSizes[0] / 4, height, 4, GL_RGBA, GL_RGBA,
                                    GL_UNSIGNED_BYTE, planes[0])) {
                return kErrorTexture;
            }
            // Texel for texel the filter adds nothing but three more fetches
            // per pixel; a row stretched over its padding still needs it.
            setFilter(lineSizes[0] / 4 == static_cast<int32_t>(frame->getWidth()) ? GL_NEAREST : GL_LINEAR);
            return 0;
        case Program::kPlanarYuvWide:
        case Program::kPlanarYuvAlpha:
        case Program::kNone:
            break;
    }
    return kErrorNoUploadRule;
}

void GLSwVideoRenderer::scaleVideoFrame(const velora::VideoBuffer& buffer, GLQuadShader& shader,
                                        const ShaderParams& params) const {
    if (_converter) return;
    const FormatInfo* info = formatInfo(buffer.getPixFmt());
    const velora::FFmpegVideoBuffer* frame = asFFmpeg(buffer);
    if (info == nullptr || frame == nullptr) return;
    // Every program samples plane 0 across its whole stored row, so a row
    // longer than the picture is cut off by the quad for all of them.
    const int32_t lineSize = frame->lineSizes()[0];
    int32_t aligned = lineSize;
    if (info->program == Program::kPlanarYuv) aligned = lineSize * info->params.wNum[0] / info->params.wDen[0];
    if (info->program == Program::kPackedRgba) aligned = lineSize / 4;
    const auto visible = static_cast<int32_t>(buffer.getWidth());
    if (aligned > visible) {
        scaleVideoFrameAxis(static_cast<float>(visible), static_cast<float>(aligned), true, shader, params);
    }
}

}  // namespace d2
